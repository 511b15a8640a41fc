// Reads of scalar packs: the anchor lists scalar index entries point at
// inside ScalarBucket objects.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {

struct DatasetView;

namespace fetch {

// The ScalarBucket at `address` of the field `modality`, checked against
// its address (label "scalar bucket"). A failed get is Connector
// "GET scalar bucket: {}".
Result<Bytes, DatasetError> get_scalar_bucket(const DatasetView& view, const ModalityTag& modality,
                                              const Multihash& address);

// The bytes of the ScalarBucket at `address` when the view's object cache
// holds them.
std::optional<Bytes> cached_scalar_bucket(const DatasetView& view, const Multihash& address);
// Keeps `bytes`, already checked against `address`, in that cache.
void cache_scalar_bucket(const DatasetView& view, const Multihash& address, Bytes bytes);

// The same bucket when the cache holds it or it can be read whole and
// checked within `limit` bytes; none otherwise (the cause is dropped: a
// caller reading it piecewise meets it again).
std::optional<Bytes> scalar_bucket_within(const DatasetView& view, const ModalityTag& modality,
                                          const Multihash& address, uint64_t limit);

// The anchors of every entry's pack, reading each bucket once: buckets in
// order of first appearance, entries of one bucket in input order. Not
// sorted, duplicates kept. A pack is [pack_offset, pack_offset + byte_size)
// when both are set and byte_size is not zero, else the whole bucket; an
// empty pack holds no anchors, any other unreadable pack is a Protocol error.
Result<std::vector<uint64_t>, DatasetError> read_scalar_packs(const DatasetView& view, const ModalityTag& modality,
                                                              std::vector<ScalarBucketEntry> entries);

}  // namespace fetch
}  // namespace kelvora
