// Index objects a Manifest names by address, loaded with the verified read
// (the SpatialIndex on every call, the VectorCompressor through the handle's
// cache), the text-index binding of a field checked against the field's
// current Track, and the checks the query paths run before they read: a
// field's text index against its registry entry, a text index's identity,
// and one typed-array item of an inline Track.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/index_binding.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct DatasetView;
struct SpatialIndex;
struct VectorCompressor;
struct TextIndex;

namespace fetch {

// The SpatialIndex at `address`, read verified ("SpatialIndex") and decoded
// ("decode SI: {}"). Never cached.
Result<SpatialIndex, DatasetError> load_spatial_index(const DatasetView& view, const Multihash& address);

// The VectorCompressor at `address` from the view's cache, or read
// verified ("VectorCompressor"), decoded ("VectorCompressor decode: {}") and
// cached at its stored length.
Result<std::shared_ptr<const VectorCompressor>, DatasetError> load_vector_compressor(const DatasetView& view,
                                                                                     const Multihash& address);

// A field's text-index binding with its key parsed.
struct ResolvedTextBinding {
  IndexBinding binding;
  ModalityTag key;
};

// The binding of `field` in `family` in the current Manifest, once its
// source Track is confirmed as one of the field's active Tracks. None for a
// handle that never published and for a Legacy Manifest; Config when the
// field has no binding of the family.
Result<std::optional<ResolvedTextBinding>, DatasetError> resolve_text_index_binding(const Dataset& dataset,
                                                                                    std::string_view field,
                                                                                    TextIndexFamily family);

// The algorithm of the registry entry under `registry_key` when its
// text_index is `resolved`; none without a current Manifest, without a
// decodable entry or without a text_index; Protocol when the entry binds
// another index.
Result<std::optional<std::string>, DatasetError> registry_text_index_algorithm(const Dataset& dataset,
                                                                               std::string_view field,
                                                                               std::string_view registry_key,
                                                                               const Multihash& resolved);

}  // namespace fetch

namespace text {

// Refuses a text index whose algorithm differs from the registry's (when
// given), that has no tokenizer id, or whose tokenizer is not utf8-words.
// Both comparisons ignore everything up to the first ".".
Result<void, DatasetError> check_text_index_identity(std::string_view field, const TextIndex& index,
                                                     const std::optional<std::string>& registry_algorithm);

}  // namespace text

}  // namespace kelvora
