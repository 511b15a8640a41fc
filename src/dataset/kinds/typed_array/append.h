// Growing one typed-array field's Track during a cold append: one stored
// Item per value at the extent [anchor, anchor + 1), the Track's index
// rebuilt (inline) or extended copy-on-write (paged), then the new Track.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"

namespace kelvora {

class Dataset;
struct WriteContext;
using DrainGuard = WriteContext;

namespace append {

// Item writes in flight at once within one field.
inline constexpr size_t kTypedArrayItemsInFlight = 64;
// Fan-out of the internal levels written when a paged index is extended.
inline constexpr uint32_t kTypedArrayAppendFanout = 256;

// One value of the field: its Sample's anchor and its payload, stored as is.
struct TypedArrayPair {
  uint64_t anchor = 0;
  Bytes payload;
};

// The field's inputs, as the cold append hands them over.
struct TypedArrayFieldJob {
  std::string field;
  ArrayFieldKind kind;
  FieldTrack binding;
  // In batch order; anchors distinct.
  std::span<const TypedArrayPair> pairs;
};

// The grown Track and the field's new binding (same modality, no index).
struct TypedArrayFieldResult {
  Multihash track;
  ResolvedTrackEntry::Coverage coverage;
  FieldTrack binding;
};

// Grows the field's Track. An anchor the field already holds is refused
// before anything is written; Items, index pages and the Track go through
// WriteQueue::put_direct under `guard`. Nothing of `dataset` changes.
Result<TypedArrayFieldResult, DatasetError> append_typed_array_field(const Dataset& dataset, DrainGuard& guard,
                                                                     const TypedArrayFieldJob& job);

// Schema "typed-array append repeats time_anchor {}, which field `{}` already
// holds; the Dataset row model cannot address two array Items at one anchor".
DatasetError repeat_held(uint64_t anchor, std::string_view field);

// The first pair of neighbouring entries with one anchor in a list sorted by
// anchor: Protocol "typed-array field `{}` already repeats time anchor {};
// refusing to extend an index every read refuses".
Result<void, DatasetError> repeated_time_anchor_error(std::string_view field, std::span<const TimeBatchEntry> sorted);
Result<void, DatasetError> repeated_time_anchor_error_2(std::string_view field,
                                                        std::span<const UnbucketedEntry> sorted);

}  // namespace append
}  // namespace kelvora
