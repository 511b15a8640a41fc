// The v1 HotShard of an embedding modality: found through the `hot_shard`
// reference of the modality's registry entry in a given Manifest, read
// verified against that address, and handed to vector queries as extra
// candidates so buffered values are found before they are flushed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/manifest.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/vector/query_resolved.h"

namespace kelvora {

struct DatasetView;

namespace hot_shard {

// The decoded HotShard `manifest` names for `modality`, or none when its
// registry entry has no `hot_shard`. A paged-form Manifest is refused with
// NotYetImplemented before the registry is read.
Result<std::optional<HotShard>, DatasetError> resolve_registry_entry(const DatasetView& view, const Manifest& manifest,
                                                                     const ModalityTag& modality);

// One candidate per buffered item, in buffer order (repeated anchors give
// one each): the payload moved in as it was stored, the time span
// [anchor, anchor + 1) saturating, and the address of the empty byte string
// as the holding object, which marks a candidate as hot. Every item must
// hold exactly 4 x `dim` bytes, else nothing is returned but the error.
Result<std::vector<ResolvedRecord>, DatasetError> load_for_query(const DatasetView& view, const Manifest& manifest,
                                                                 const ModalityTag& modality, uint32_t dim);

// The address hot candidates carry: the Multihash of zero bytes.
const Multihash& hot_candidate_address();

}  // namespace hot_shard
}  // namespace kelvora
