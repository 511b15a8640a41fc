// Reading part of one VideoItem: its init segment and every whole Fragment
// that overlaps a time range relative to the item's start, each verified
// against its content address. Neighbouring Fragments of one FragmentPack
// are read with one verified range request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/item/video_item_read.h"
#include "protocol/track/video_item.h"

namespace kelvora {

class Dataset;
struct DatasetView;

// One Fragment of a range read, its times relative to the item's start.
struct RangeFragment {
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  Bytes bytes;
};

// The item, the range as requested, its verified init segment and the
// overlapping Fragments in ascending start order.
struct VideoItemRange {
  VideoItemRecord item;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  Bytes init;
  std::vector<RangeFragment> fragments;
};

namespace cmaf {

// Bytes [start, start + length) of the FragmentPack `pack` stored at `key`,
// verified against the pack's outboard. An empty or overflowing range is
// Protocol; a failed read is "{label}: {}", Connector for the store and
// Protocol for the verification.
Result<Bytes, DatasetError> read_pack_range(Connector& connector, std::string_view key, const Multihash& pack,
                                            uint64_t start, uint64_t length, std::string_view label);

}  // namespace cmaf

namespace video_item_read {

// The Fragments of the item keyed `item_key` that overlap
// [relative_start, relative_end); none when no item bears the key. Key
// length and an empty range are refused before anything is read.
Result<std::optional<VideoItemRange>, DatasetError> read_video_item_range(const Dataset& dataset,
                                                                          std::string_view field,
                                                                          const ItemKey& item_key,
                                                                          uint64_t relative_start,
                                                                          uint64_t relative_end);

// The range read of a found item: `object` is its decoded VideoItem object.
Result<VideoItemRange, DatasetError> read_fragments(const DatasetView& view, const ResolvedVideoItemTrack& resolved,
                                                    const VideoItemRecord& item, const VideoItem& object,
                                                    uint64_t relative_start, uint64_t relative_end);

}  // namespace video_item_read
}  // namespace kelvora
