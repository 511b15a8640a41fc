// Typed hot overlays of scalar fields: the payload codec of a typed HotShard,
// the registry lookups and error conversions of overlay resolution, and the
// resolution itself. A scalar field with buffered values is bound to a
// hot-overlay Track (cold base + TypedHotShard) while its modality's registry
// entry names the same HotShard; readers go through here to see that pair
// consistently, and writers to find the cold Track beneath it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/scalar_value.h"
#include "protocol/registry/registry.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct DatasetView;

namespace hot_shard {

// One buffered payload as the value `type` fixes: 8 bytes little-endian for
// int and timestamp, 8 bytes of a finite double for float (negative zero and
// subnormals pass), one byte 0 or 1 for bool, UTF-8 of any length for string
// and categorical. Anything else is Protocol "hot-shard: field typed payload
// has wrong type".
Result<ScalarValue, DatasetError> decode_typed_payload(ScalarType type, ByteView payload);

// The values of the entries of a registry map whose key is the text
// "hot_shard", in entry order; keys of other CBOR types never match.
std::vector<const CborValue*> registry_hot_shard_values(const CborValue::Map& entries);

// A success unchanged; a failure as Protocol carrying its display text.
Result<Multihash, DatasetError> overlay_multihash_error(Result<Multihash, MultihashError> read);
Result<ResolvedTrackEntry, DatasetError> overlay_kind_error(Result<ResolvedTrackEntry, RegistrationError> resolved);

// A validated overlay of a scalar field.
struct TypedOverlay {
  Multihash base_track;
  Multihash hot_shard;
  // Sorted by anchor, one per anchor.
  std::vector<TypedHotShardItem> items;
  uint64_t published_at = 0;
  uint32_t flush_threshold = 1;
  uint32_t ttl_seconds = 0;
  ScalarType value_type = ScalarType::Int;
};

// The overlay of scalar field `field`, checked against the registry, its cold
// base, its HotShard, the Schema and the coverage rules; none for a field
// that is not a scalar field of the Schema or is bound to a cold Track that
// the registry names no HotShard for.
// Each reader here has a form reading through `view`, a view of `dataset`
// pinned for a whole read, and one pinning the installed view.
Result<std::optional<TypedOverlay>, DatasetError> resolve_typed_overlay(const Dataset& dataset, std::string_view field);
Result<std::optional<TypedOverlay>, DatasetError> resolve_typed_overlay(const Dataset& dataset, const DatasetView& view,
                                                                        std::string_view field);

// The cold base Track `base` of an overlay of `modality`: it must be bound in
// the current Manifest (active or lineage-only) on the handle's Timeline
// under that modality. Read verified, bypassing the object cache.
Result<Track, DatasetError> overlay_cold_base(const DatasetView& view, const Multihash& base,
                                              const ModalityTag& modality);

// The field bound to the Track at `track` with `modality`; none when no
// field is.
std::optional<std::string> field_bound_to(const DatasetView& view, const Multihash& track, const ModalityTag& modality);

// The Track a scalar binding reads cold data from: the Track at `track`
// itself when it is cold (nothing else is read), else the base of the
// overlay, which must be a field's current binding and valid.
Result<std::shared_ptr<const Track>, DatasetError> active_scalar_overlay(const Dataset& dataset, const Multihash& track,
                                                                         const ModalityTag& modality);
Result<std::shared_ptr<const Track>, DatasetError> active_scalar_overlay(const Dataset& dataset,
                                                                         const DatasetView& view,
                                                                         const Multihash& track,
                                                                         const ModalityTag& modality);

// The buffered values of `field` by anchor; none without an overlay.
Result<std::optional<std::map<uint64_t, ScalarValue>>, DatasetError> typed_values_by_anchor(const Dataset& dataset,
                                                                                            std::string_view field);
Result<std::optional<std::map<uint64_t, ScalarValue>>, DatasetError> typed_values_by_anchor(const Dataset& dataset,
                                                                                            const DatasetView& view,
                                                                                            std::string_view field);

}  // namespace hot_shard
}  // namespace kelvora
