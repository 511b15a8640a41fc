// Typed-array items on the read side: resolving a field for reading, the
// anchor maps of its items (from an inline Track or a bounded walk of a paged
// one), single-item reads by anchor and the audit of every item of a field.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/schema.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct DatasetView;

namespace iter {

// The first reservation of a whole walk never exceeds this many items,
// whatever total_items declares; the list grows as leaves arrive.
inline constexpr uint64_t kArrayWalkMaxReserve = 1048576;

// One located item: an Unbucketed entry (Item) or a TimeBatch entry (Batch).
struct ArrayItemRef {
  enum class Form : uint8_t { Item, Batch };
  Form form = Form::Item;
  // item_hash, or batch_address.
  Multihash address;
  // time_anchor, or t_start.
  uint64_t anchor = 0;
  // Batch form only.
  uint64_t time_bucket = 0;
  friend bool operator==(const ArrayItemRef&, const ArrayItemRef&) = default;
};

using ArrayItemMap = std::unordered_map<uint64_t, ArrayItemRef>;

// A non-constant typed-array field resolved for reading.
struct ArrayFieldTrack {
  std::string name;
  ArrayFieldKind kind;
  FieldTrack binding;
  ModalityTag modality;
  std::shared_ptr<const Track> track;
};

// Anchors wanted by a range walk: [start_ns, end_ns).
struct AnchorRange {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
};

// What a walk of one Track collected. `summaries_match` tells whether every
// page below the root matched its parent's descriptor (bounds and summary);
// only whole walks compare, and nothing fails on a mismatch.
struct ArrayTrackItems {
  std::vector<ArrayItemRef> items;
  bool summaries_match = true;
};

// One served field and its anchor map.
struct ArrayFieldItems {
  ArrayFieldTrack field;
  ArrayItemMap items;
  bool summaries_match = true;
};

// None for a field that is not a typed array or is a constant one. Protocol
// when the field has no binding or a malformed stored modality; errors of
// the Track load pass unchanged.
//
// The readers here read through `view`, a view of `dataset` pinned for a
// whole read; the forms without one pin the installed view.
Result<std::optional<ArrayFieldTrack>, DatasetError> array_field_track(const Dataset& dataset, const DatasetView& view,
                                                                       const SchemaField& field);

// The items of `field`'s Track: every inline entry whatever the range, or
// the pages of a paged index read depth first, never more than page_count.
// Without a range the whole tree is read and must end with exactly the
// declared item count, page count and height; with one, only subtrees whose
// bounds meet it are read, and every entry of each leaf read is returned.
Result<ArrayTrackItems, DatasetError> array_track_items(const Dataset& dataset, const ArrayFieldTrack& field,
                                                        const std::optional<AnchorRange>& range);
Result<ArrayTrackItems, DatasetError> array_track_items(const DatasetView& view, const ArrayFieldTrack& field,
                                                        const std::optional<AnchorRange>& range);

// The anchor maps of the Schema's non-constant typed-array fields (those in
// `fields` when given), in field-name order. An anchor met twice in one
// field is Protocol.
Result<std::vector<ArrayFieldItems>, DatasetError> array_item_maps(const std::optional<AnchorRange>& range,
                                                                   const Dataset& dataset,
                                                                   const std::optional<FieldNameSet>& fields);
Result<std::vector<ArrayFieldItems>, DatasetError> array_item_maps(const std::optional<AnchorRange>& range,
                                                                   const Dataset& dataset, const DatasetView& view,
                                                                   const std::optional<FieldNameSet>& fields);

// The stored bytes of `item`, checked against its address and the field's
// declaration; whole batch objects for the batch form.
Result<Bytes, DatasetError> fetch_array_item(const DatasetView& view, const ArrayFieldTrack& field,
                                             const ArrayItemRef& item);

// None when `anchor` is not in `items`; otherwise fetch_array_item.
Result<std::optional<Bytes>, DatasetError> read_array_item(const DatasetView& view, const ArrayFieldTrack& field,
                                                           const ArrayItemMap& items, uint64_t anchor);

// The item of field `name` at `anchor`, or none when there is none or the
// anchor is tombstoned. Config for a name that is not a non-constant
// typed-array field.
Result<std::optional<Bytes>, DatasetError> get_array_item_bytes(const Dataset& dataset, std::string_view name,
                                                                uint64_t anchor);

// One typed-array item found by anchor in an inline Track.
struct InlineArrayItem {
  enum class Found : uint8_t { None, Unbucketed, TimeBatch };
  Found found = Found::None;
  // The item's hash (Unbucketed) or its batch's address (TimeBatch).
  std::optional<Multihash> address;
  uint64_t anchor = 0;
  // TimeBatch only.
  std::optional<uint64_t> time_bucket;
  friend bool operator==(const InlineArrayItem&, const InlineArrayItem&) = default;
};

// The entry of `anchor` in the inline index of `track`, which must hold
// Unbucketed entries for `storage` Unbucketed or TimeBatch entries for
// TimeBucketedBatch. Every entry is scanned: an anchor repeated anywhere is
// refused, whichever anchor was asked for.
Result<InlineArrayItem, DatasetError> find_inline_array_item(std::string_view field, ObjectKind storage,
                                                             const Track& track, uint64_t anchor);

}  // namespace iter
}  // namespace kelvora
