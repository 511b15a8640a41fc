/*
 * Finds which entry supplies each anchor in a window, checking bucket bytes against their address
 * before decoding them. Entries in the window are grouped by address, and the reader picks a path
 * per group: a small prefix hashed as a whole object, a whole read, or merged runs checked against
 * an outboard, with single-entry reads as the fallback. The anchors of all groups are then joined
 * and reduced to one pick each, from which the value map is built. A separate entry point skips
 * the grouping and reads each entry on its own into an AnchorMap.
 */
#include "dataset/kinds/scalar/proof_packs.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "dataset/record_checks.h"

namespace kelvora::scalar_packs {
namespace {

// Reads of one pack, and the prefix a whole small pack may span, stay within this.
constexpr uint64_t kMaxRead = uint64_t{1} << 20;

// Names a pack in the error of a failed whole read.
constexpr std::string_view kPackLabel = "scalar pack";

// Borrows the entry from the caller's span, which must outlive it. The ordinal is the position in
// that full span and survives regrouping, since it later decides which entry wins an anchor.
struct Item {
  const ScalarBucketEntry* entry;
  uint64_t ordinal;

  bool packed() const { return entry->pack_offset && entry->byte_size; }
  // Call only when packed() is true, because both optionals are dereferenced.
  ByteRange range() const {
    const uint64_t offset = *entry->pack_offset;
    return ByteRange{offset, offset + *entry->byte_size};
  }
};

// Holds references only, so it must not outlive the call that builds it. The found pointer selects
// the output: null merges values into result, otherwise (anchor, ordinal) pairs are appended.
struct Reader {
  Connector& connector;
  const Multihash& timeline;
  const ModalityTag& modality;
  uint64_t start;
  uint64_t end;
  AnchorMap& result;
  // When set, every (anchor, entry position) met is listed here instead of
  // a copy of the value merged into `result`.
  std::vector<std::pair<uint64_t, uint64_t>>* found = nullptr;

  std::string key(const Multihash& address) const { return ObjectKey::bucket(timeline, modality, address).to_path(); }
  void decode(const Item& item, ByteView bucket) const {
    if (found == nullptr) {
      merge_pack_group(result, item.ordinal, item.entry->value, bucket, start, end);
      return;
    }
    // A bucket may list anchors beyond the window, so each one is tested against the half-open
    // [start, end).
    for (const uint64_t anchor : postings::decode_lenient(bucket)) {
      if (anchor >= start && anchor < end) found->emplace_back(anchor, item.ordinal);
    }
  }

  // Makes one read per item, even when items share an object, and stops at the first failure.
  // Items decoded before that stay in the output.
  Result<void, DatasetError> fallback(std::span<const Item> items) const {
    for (const Item& item : items) {
      const Multihash& address = item.entry->bucket_address;
      if (item.packed()) {
        auto got = verified_range::get_verified_range(connector, key(address), address, item.range());
        if (!got) return std::unexpected(verified_pack_error(got.error()));
        decode(item, got->view());
        continue;
      }
      auto got = object_read::get(connector, key(address), address, kPackLabel);
      if (!got) return std::unexpected(verified_pack_error(verified_range::whole_read_error(got.error())));
      decode(item, got->view());
    }
    return {};
  }

  // Cuts each item's bucket out of `whole`, the object's bytes checked
  // against its address.
  Result<void, DatasetError> decode_whole(const Bytes& whole, std::span<const Item> items) const {
    // Only packed items add a range, so next advances only for them: for packed, unpacked, packed
    // the items take cut 0, the whole object and cut 1.
    std::vector<ByteRange> ranges;
    ranges.reserve(items.size());
    for (const Item& item : items) {
      if (item.packed()) ranges.push_back(item.range());
    }
    auto cut = verified_range::cut_ranges(whole, ranges);
    if (!cut) return std::unexpected(verified_pack_error(cut.error()));
    size_t next = 0;
    for (const Item& item : items) decode(item, item.packed() ? (*cut)[next++].view() : whole.view());
    return {};
  }

  // The prefix [0, end) the group's ranges tile, when they tile one within kMaxRead.
  static std::optional<uint64_t> tiled_prefix(std::span<const Item> items) {
    // A single unpacked item rules the prefix out, since its entry gives no length to add to the
    // tiling.
    std::vector<ByteRange> ranges;
    ranges.reserve(items.size());
    for (const Item& item : items) {
      if (!item.packed()) return std::nullopt;
      ranges.push_back(item.range());
    }
    std::ranges::sort(ranges, [](const ByteRange& a, const ByteRange& b) {
      return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    // reach is the end of the bytes covered so far. Ranges [0, 40) and [40, 100) give 100, while
    // [0, 40) and [50, 100) fail because 50 lies past 40. Overlaps are fine, but an empty range or
    // an end above kMaxRead gives up.
    uint64_t reach = 0;
    for (const ByteRange& r : ranges) {
      if (r.start > reach || r.start >= r.end || r.end > kMaxRead) return std::nullopt;
      reach = std::max(reach, r.end);
    }
    if (ranges.empty() || ranges.front().start != 0) return std::nullopt;
    return reach;
  }

  // True when the prefix read settled the group.
  Result<bool, DatasetError> try_small_pack(const Multihash& address, uint64_t prefix,
                                            std::span<const Item> items) const {
    // A failed request is not reported, because the caller still has other reads to try for the
    // group.
    auto got = connector.get(key(address), ByteRange{0, prefix});
    if (!got) return false;
    // A prefix the store calls the whole object must be it; any other
    // prefix that is not the whole object leaves the group to the other
    // reads.
    if (auto checked = check_address(*got, address); !checked) {
      // A prefix hashes to the address only if it is the full object. With 60 bytes received of a
      // 100-byte object the mismatch just means more data follows, but when the reported size is
      // also 60 the content itself is wrong.
      const bool whole_by_size = got->size && *got->size == got->bytes.size();
      if (!whole_by_size) return false;
      return std::unexpected(verified_pack_error(VerifiedReadError::content_mismatch(address, checked.error().actual)));
    }
    KV_TRY(decode_whole(got->bytes, items));
    return true;
  }

  Result<void, DatasetError> read_whole(const Multihash& address, std::span<const Item> items) const {
    auto got = object_read::get(connector, key(address), address, kPackLabel);
    if (!got) {
      // A storage failure gets a second chance entry by entry. A failure of any other kind is
      // returned as final.
      if (got.error().connector() != nullptr) return fallback(items);
      return std::unexpected(verified_pack_error(verified_range::whole_read_error(got.error())));
    }
    return decode_whole(*got, items);
  }

  Result<void, DatasetError> read_group(const Multihash& address, std::span<const Item> items,
                                        bool shared_with_skipped) const {
    // A skipped entry in the same object suggests bytes outside these ranges, in which case the
    // prefix would not hash to the address and the request would be wasted.
    if (!shared_with_skipped) {
      if (auto prefix = tiled_prefix(items)) {
        if (KV_TRY(try_small_pack(address, *prefix, items))) return {};
      }
    }
    // An unpacked item needs the whole object anyway, so one whole read also serves the packed
    // items of the group.
    if (!std::ranges::all_of(items, &Item::packed)) return read_whole(address, items);

    auto outboard = connector.get(verified_range::outboard_path(address), std::nullopt);
    if (!outboard) {
      // Without an outboard there is nothing to check ranges against, so the object is read and
      // hashed whole. Other storage errors go to the single-entry reads.
      if (outboard.error().is_not_found()) return read_whole(address, items);
      return fallback(items);
    }
    // Owns the outboard bytes that the runs below view, so it must stay alive until the last run
    // is verified.
    const Bytes tree = std::move(outboard->bytes);
    auto subject_len = verified_range::check_outboard_len(FetchedOutboard::whole(tree));
    if (!subject_len) return std::unexpected(verified_pack_error(subject_len.error()));

    std::vector<ByteRange> ranges;
    ranges.reserve(items.size());
    for (const Item& item : items) ranges.push_back(item.range());
    // Ranges are checked against the length taken from the outboard before any pack bytes are
    // requested.
    auto spans = verified_range::validate_ranges(ranges, *subject_len);
    if (!spans) return std::unexpected(verified_pack_error(spans.error()));

    // Positions are sorted instead of the spans, so that one index keeps naming the same item,
    // range and span.
    std::vector<size_t> order(items.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::ranges::sort(order, [&](size_t a, size_t b) {
      return std::pair((*spans)[a].start, (*spans)[a].end) < std::pair((*spans)[b].start, (*spans)[b].end);
    });

    // Grows a run while the next span touches or overlaps it. Spans [0, 1024), [1024, 3072) and
    // [5120, 6144) make two runs, [0, 3072) and [5120, 6144). kMaxRead limits growth only, so a
    // single span longer than that is still read as one run.
    size_t at = 0;
    while (at < order.size()) {
      ByteRange run = (*spans)[order[at]];
      size_t stop = at + 1;
      for (; stop < order.size(); ++stop) {
        const ByteRange& next = (*spans)[order[stop]];
        const uint64_t grown = std::max(run.end, next.end);
        if (next.start > run.end || grown - run.start > kMaxRead) break;
        run.end = grown;
      }
      KV_TRY(read_run(address, tree.view(), run, items, std::span(order).subspan(at, stop - at)));
      at = stop;
    }
    return {};
  }

  Result<void, DatasetError> read_run(const Multihash& address, ByteView tree, ByteRange run,
                                      std::span<const Item> items, std::span<const size_t> members) const {
    auto got = connector.get(key(address), run);
    // Only the members of this run are retried one by one; the other runs are unaffected. Bytes
    // that arrive but do not verify are an error with no retry.
    if (!got) {
      std::vector<Item> rest;
      rest.reserve(members.size());
      for (size_t i : members) rest.push_back(items[i]);
      return fallback(rest);
    }
    auto verified = verified_range::verify_in_memory(address, tree, run.start, got->bytes, run.start, run.end);
    if (!verified) return std::unexpected(verified_pack_error(VerifiedReadError(verified.error())));
    for (size_t i : members) {
      // The run can be wider than the item, so the item's own range is cut out relative to the
      // run's start: with run [1024, 3072) and range [1500, 1600), that is offset 476, length 100.
      const ByteRange r = items[i].range();
      decode(items[i], verified->view().subspan(r.start - run.start, r.end - r.start));
    }
    return {};
  }
};

}  // namespace

// Entries are not filtered by window here: each is read, and start and end are passed on to the
// merge.
Result<void, DatasetError> read_entries_verified(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality,
                                                 std::span<const ScalarBucketEntry> entries, uint64_t start,
                                                 uint64_t end, AnchorMap& result) {
  std::vector<Item> items;
  items.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) items.push_back(Item{&entries[i], i});
  const Reader reader{connector, timeline, modality, start, end, result};
  return reader.fallback(items);
}

Result<std::vector<AnchorPick>, DatasetError> read_proof_backed_picks(Connector& connector, const Multihash& timeline,
                                                                      const ModalityTag& modality,
                                                                      std::span<const ScalarBucketEntry> entries,
                                                                      uint64_t start, uint64_t end) {
  // Only fills the reader's result reference; nothing is written to it, as found is set for each
  // group.
  AnchorMap unused;
  // Groups keyed by address bytes, each with the position of its first entry
  // and whether an entry outside the window shares its object.
  struct Group {
    std::vector<Item> items;
    bool shared_with_skipped = false;
  };
  std::map<Multihash, Group> groups;
  // An entry with t_end equal to start still counts as inside. For window [10, 20), an entry [5,
  // 10) is read and its anchors are dropped during decoding, while [20, 25) is skipped.
  const auto outside = [&](const ScalarBucketEntry& entry) { return entry.t_end < start || entry.t_start >= end; };
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!outside(entries[i])) groups[entries[i].bucket_address].items.push_back(Item{&entries[i], i});
  }
  if (!groups.empty()) {
    // A window over a long Track skips most entries, and few of them share
    // an object with it: the addresses' hashes rule the others out before a
    // full compare.
    const std::hash<Multihash> hash;
    std::vector<size_t> hashes;
    hashes.reserve(groups.size());
    for (const auto& [address, group] : groups) hashes.push_back(hash(address));
    std::ranges::sort(hashes);
    for (const ScalarBucketEntry& entry : entries) {
      // Different addresses can share a hash, so a hit here is confirmed by the map lookup before
      // the group is marked.
      if (!outside(entry) || !std::ranges::binary_search(hashes, hash(entry.bucket_address))) continue;
      if (auto it = groups.find(entry.bucket_address); it != groups.end()) it->second.shared_with_skipped = true;
    }
  }
  // Packs are read in address order; the anchors each gives are kept apart
  // and joined in the order of the groups' first entries, which for packs
  // laid out in time order lists the anchors ascending already.
  struct Found {
    uint64_t first_ordinal;
    std::vector<std::pair<uint64_t, uint64_t>> anchors;
  };
  std::vector<Found> per_group;
  per_group.reserve(groups.size());
  size_t total = 0;
  for (const auto& [address, group] : groups) {
    // Items were added in entry order, so the front one has the group's smallest ordinal. The
    // reader appends straight into this element's own list.
    Found& found = per_group.emplace_back(Found{group.items.front().ordinal, {}});
    const Reader reader{connector, timeline, modality, start, end, unused, &found.anchors};
    KV_TRY(reader.read_group(address, group.items, group.shared_with_skipped));
    total += found.anchors.size();
  }
  std::ranges::sort(per_group, {}, &Found::first_ordinal);
  std::vector<std::pair<uint64_t, uint64_t>> found;
  found.reserve(total);
  for (const Found& f : per_group) found.insert(found.end(), f.anchors.begin(), f.anchors.end());

  // Of the entries giving one anchor, the latest in Track order wins.
  if (!std::ranges::is_sorted(found)) std::ranges::sort(found);
  std::vector<AnchorPick> out;
  out.reserve(found.size());
  // Pairs are ordered by anchor, then ordinal, so the last of an equal run is the latest entry:
  // (5, 0), (5, 3), (8, 1) gives picks (5, 3) and (8, 1).
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + 1 < found.size() && found[i + 1].first == found[i].first) continue;
    out.push_back(AnchorPick{found[i].first, found[i].second});
  }
  return out;
}

Result<AnchorValues, DatasetError> read_proof_backed(Connector& connector, const Multihash& timeline,
                                                     const ModalityTag& modality,
                                                     std::span<const ScalarBucketEntry> entries, uint64_t start,
                                                     uint64_t end) {
  const std::vector<AnchorPick> picks =
      KV_TRY(read_proof_backed_picks(connector, timeline, modality, entries, start, end));
  AnchorValues out;
  // Picks ascend by anchor, so the end is the right hint and each insertion avoids a search.
  for (const AnchorPick& p : picks) out.emplace_hint(out.end(), p.anchor, entries[p.entry].value);
  return out;
}

}  // namespace kelvora::scalar_packs
