// The scalar field path of the cold append: for every distinct value of a
// field in a batch, the anchors carrying it as a Roaring bitmap, all bitmaps
// of the field packed into one bucket object, and the values indexed in the
// field's Track, either inline (categorical bitmap index) or in a scalar
// B-tree grown copy-on-write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/scalar_value.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/container.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/session/cache.h"
#include "protocol/track/track.h"

namespace kelvora::append {

// The Samples of a batch that carry one value of a field.
struct ScalarValueGroup {
  ScalarValue value;
  // ScalarValue::to_cbor_bytes of `value`.
  std::vector<uint8_t> key;
  // In sample order; repeats allowed.
  std::vector<uint64_t> anchors;
};

// The B-tree a field's ScalarIndex declares.
struct ScalarBTreeIndex {
  // One of the kelvora.btree-* tags.
  std::string algorithm;
  uint32_t leaf_fanout = 4096;
  uint32_t internal_fanout = 256;
};

// One scalar field of a cold append, as the core prepares it.
struct ScalarFieldJob {
  std::string field;
  // One group per distinct value, in any order.
  std::vector<ScalarValueGroup> groups;
  // The field's binding in the handle; its modality and index binding carry
  // over to the grown field.
  FieldTrack field_track;
  // The binding's resolved entry: the grown Track is checked against it.
  ResolvedTrackEntry entry;
  // The cold Track to grow (beneath a typed hot overlay, if any): an inline
  // ScalarBucket list (empty for a B-tree index) or a scalar B-tree.
  std::shared_ptr<const Track> cold_track;
  // None for the categorical bitmap index.
  std::optional<ScalarBTreeIndex> btree;
  ModalityTag modality;
  Multihash timeline;
  // Page reads of an existing B-tree.
  std::shared_ptr<ObjectCache> cache;
};

// The grown field: its new binding and the Manifest entry to stage.
struct ScalarFieldResult {
  FieldTrack field_track;
  TrackEntry entry;
};

// Grows the field's Track by the job's values: writes the pack(s), the new
// B-tree pages and the new Track through `guard` (label "append"), each at
// once and create-only. Objects written before a failure stay unreferenced.
Result<ScalarFieldResult, DatasetError> append_scalar_field(const ScalarFieldJob& job, DrainGuard& guard);

// Holds every entry's value against the key type of `algorithm` (Protocol
// "scalar B-tree key: {}") and orders the entries by key, equal keys by
// value bytes.
Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> decode_btree_entries(std::string_view algorithm,
                                                                             std::vector<ScalarBucketEntry> entries);

namespace detail {

// Offsets and sizes of a pack are u32: no pack grows past this many bytes.
inline constexpr uint64_t kMaxPackBytes = 0xFFFFFFFFull;

// append_scalar_field with packs bounded by `pack_limit` bytes.
Result<ScalarFieldResult, DatasetError> append_scalar_field(const ScalarFieldJob& job, DrainGuard& guard,
                                                            uint64_t pack_limit);

// Writes planned B-tree pages under the index key of `timeline` and
// `modality`, each checked against its planned address first.
Result<void, DatasetError> write_btree_pages(DrainGuard& guard, const Multihash& timeline, const ModalityTag& modality,
                                             const std::vector<scalar_btree::BuiltPage>& pages);

}  // namespace detail
}  // namespace kelvora::append
