/*
 * Builds, audits and rewrites the two outer indexes of a VideoItem Track, one tree ordered by item
 * key and one by start time, and builds the relative Fragment index of an item. A build checks and
 * sorts its entries and keeps them inline when they measure within INLINE_INDEX_BOUND; otherwise
 * it pages them, for the outer indexes by packing leaves, stacking internal levels up to one root
 * and auditing the tree. An update walks down from a stored page through run_update, with KeyTree
 * or TimeTree supplying the index's own rules, and yields the descriptors that replace that page.
 * Pages are collected children first, since a parent holds its children's addresses.
 */
#include "dataset/pager/video_item.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/cbor.h"
#include "core/checked.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/checks.h"
#include "dataset/pager/copy_on_write.h"
#include "dataset/pager/spatial_maintenance.h"
#include "dataset/text_cat.h"

namespace kelvora::pager {
namespace {

// Shortens the refusals below; the arguments pass through unchanged, so a text can be followed by
// the lower-level error it wraps.
template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

using video_item::key_less;

// Hashes the digest bytes in place through a string_view, without copying them.
struct AddressHash {
  size_t operator()(const Multihash& h) const {
    const ByteView d = h.digest();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
};

// Limits the number of elements to 1 through kMaxItemKeyLength; the element values are not looked
// at.
bool valid_key(const ItemKey& key) { return !key.empty() && key.size() <= video_item::kMaxItemKeyLength; }

// The largest k in [1, n] for which fits(k) holds, fits(1) being known true
// and fits monotone: probes of 2, 4, 8, ... bound the answer, then a binary
// search (midpoint rounded up) finds it, so no probe builds a page much
// larger than the one kept.
Result<size_t, DatasetError> largest_fitting(size_t n, const std::function<Result<bool, DatasetError>(size_t)>& fits) {
  // Throughout, fits(lo) holds and the answer is at most hi. With n = 10 and an answer of 5, the
  // probes 2 and 4 fit and 8 does not, which leaves 4 to 7 for the binary search.
  size_t lo = 1;
  size_t hi = n;
  while (lo < n) {
    // Comparing with n / 2 before doubling keeps lo * 2 from overflowing and stops the last probe
    // at n: with n = 10 and lo = 8 the probe is 10, not 16.
    const size_t probe = lo > n / 2 ? n : lo * 2;
    if (!KV_TRY(fits(probe))) {
      hi = probe - 1;
      break;
    }
    lo = probe;
  }
  // If the probes fitted all the way up, or n was 1 from the start, lo and hi are both n and the
  // range holds a single value.
  return largest_fitting_between(lo, hi, fits);
}

Result<std::vector<uint8_t>, DatasetError> encode_key_page(const VideoItemKeyPage& page) {
  auto bytes = page.encode();
  if (!bytes) return std::unexpected(protocol("encoding VideoItem key page: ", bytes.error()));
  return std::move(*bytes);
}

// The address is the hash of the encoded bytes, so a parent can be encoded only once the bytes of
// its children are final.
Multihash address_of(const std::vector<uint8_t>& bytes) {
  return Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
}

// Shared by leaf packing and internal levels. The size is that of a whole page holding one entry,
// so it includes the page's own framing.
DatasetError single_key_entry_error(uint64_t size, uint64_t bound) {
  return protocol(
      text::cat("one VideoItem key-index entry encodes to ", size, " bytes, over the ", bound, " byte page bound"));
}

// Key leaves of `sorted` (checked, in key order), greedy at `target`, each
// also within `cap`.
Result<VideoItemKeyLevel, DatasetError> pack_key_leaves(const std::vector<VideoItemKeyEntry>& sorted, uint64_t target,
                                                        std::optional<uint64_t> cap) {
  VideoItemKeyLevel out;
  size_t start = 0;
  // Captures start by reference, so the same lambda cuts the next run after start has moved on.
  auto leaf = [&](size_t count) {
    return VideoItemKeyPage::leaf(std::vector<VideoItemKeyEntry>(
        sorted.begin() + static_cast<ptrdiff_t>(start), sorted.begin() + static_cast<ptrdiff_t>(start + count)));
  };
  while (start < sorted.size()) {
    const size_t n = sorted.size() - start;
    // largest_fitting takes it as given that one entry fits, so that is proved first. Without this
    // test an entry over the target would still come out as a leaf of its own.
    const std::vector<uint8_t> first = KV_TRY(encode_key_page(leaf(1)));
    if (first.size() > target) return std::unexpected(single_key_entry_error(first.size(), target));
    const size_t k = KV_TRY(largest_fitting(
        n, [&](size_t c) -> Result<bool, DatasetError> { return KV_TRY(encode_key_page(leaf(c))).size() <= target; }));
    // The search gives back a count and keeps no bytes, so the chosen page is encoded once more.
    std::vector<uint8_t> bytes = KV_TRY(encode_key_page(leaf(k)));
    // An update packs to the target of its context and sets VIDEO_ITEM_PAGE_CAP here, so a target
    // above the cap ends in an error and not in an oversized page. The full build passes no cap.
    if (cap && bytes.size() > *cap) {
      return std::unexpected(protocol(
          text::cat("a VideoItem key leaf encodes to ", bytes.size(), " bytes, over the ", *cap, " byte cap")));
    }
    const Multihash address = address_of(bytes);
    // The ends of the run are its smallest and largest key because the input is in strict key
    // order. The descriptor must equal what key_range derives from the page, as the audit and
    // later updates compare the two.
    out.children.push_back(KeyChild{sorted[start].item_key, sorted[start + k - 1].item_key, k, address});
    out.pages.push_back(PageBody{address, std::move(bytes)});
    start += k;
  }
  return out;
}

// With a fanout of 1 each child would get a parent of its own and no level would ever narrow to a
// root. This is a Config error because the number comes from the caller, not from stored pages.
DatasetError fanout_config_error(uint32_t fanout) {
  return DatasetError::config(text::cat("VideoItem key-index fanout must be at least 2, got ", fanout));
}

// Builds internal key levels above `level` until one child is left.
Result<void, DatasetError> grow_key_tree(std::vector<KeyChild>& level, std::vector<PageBody>& pages, uint32_t fanout,
                                         uint32_t& height, uint32_t& widest) {
  // With a fanout of 4 and no page cut short by the byte target, 10 children become 3 and then 1,
  // so the height rises by 2. A level of one child is already the root and adds nothing.
  while (level.size() > 1) {
    VideoItemKeyLevel next = KV_TRY(build_video_item_key_level(level, fanout, PAGE_BOUND));
    // A fanout of 2 or more does not ensure progress by itself: if the byte target leaves room for
    // one child per page, the new level is as wide as the old. Both widths are therefore compared
    // before the level is adopted.
    KV_TRY(check_level_converges(level.size(), next.children.size()));
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("VideoItem key-index height overflowed"));
    }
    ++height;
    widest = std::max(widest, next.widest);
    for (PageBody& body : next.pages) pages.push_back(std::move(body));
    // The old descriptors can be dropped here, as they now live inside the encoded pages of the
    // new level.
    level = std::move(next.children);
  }
  return {};
}

}  // namespace

// --- Key index --------------------------------------------------------------

Result<KeyRange, DatasetError> key_range(const VideoItemKeyPage& page) {
  // The range is read from the two ends of the page, which covers the whole page only if it is in
  // key order. That order is not checked here.
  if (const auto* leaf = page.as_leaf()) {
    // Tested before front() and back(), which are undefined on an empty vector. The internal
    // branch below does the same.
    if (leaf->entries.empty()) return std::unexpected(protocol("VideoItem key leaf cannot be empty"));
    return KeyRange{leaf->entries.front().item_key, leaf->entries.back().item_key, leaf->entries.size()};
  }
  const auto& children = page.as_internal()->children;
  if (children.empty()) return std::unexpected(protocol("VideoItem key internal page cannot be empty"));
  // Adds up the counts the children declare without opening them: children of 3 and 4 items give
  // 7. The sum is therefore as good as the descriptors, which are compared with their pages one
  // level further down.
  uint64_t count = 0;
  for (const KeyChild& c : children) {
    if (__builtin_add_overflow(count, c.item_count, &count)) {
      return std::unexpected(protocol("VideoItem key child count overflowed"));
    }
  }
  return KeyRange{children.front().first_key, children.back().last_key, count};
}

// Takes the list by value and returns it in strict key order, so the caller must go on with the
// returned list. An empty list passes, which rewrite_leaf relies on when a removal takes the last
// entry.
Result<std::vector<VideoItemKeyEntry>, DatasetError> check_video_item_key_entries(
    std::vector<VideoItemKeyEntry> entries, uint64_t base) {
  const auto by_key = [](const VideoItemKeyEntry& a, const VideoItemKeyEntry& b) {
    return key_less(a.item_key, b.item_key);
  };
  // A writer's list is sorted but for its new entry; sorting a sorted list
  // would only cost a buffer the size of the list.
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) std::stable_sort(entries.begin(), entries.end(), by_key);
  for (size_t i = 0; i < entries.size(); ++i) {
    const VideoItemKeyEntry& e = entries[i];
    uint64_t end = 0;
    // A start of 2^64 - 1 with duration 1 has an end that overflows and is refused. Because the
    // list is sorted, equal keys are neighbours, so comparing each entry with the one before it is
    // enough to find duplicates. Overlaps in time are not looked for here; the time index refuses
    // those.
    const bool ok = valid_key(e.item_key) && e.duration >= 1 && e.t_start >= base &&
                    !__builtin_add_overflow(e.t_start, e.duration, &end) &&
                    (i == 0 || key_less(entries[i - 1].item_key, e.item_key));
    if (!ok) return std::unexpected(protocol("VideoItem key entries are invalid or not strictly ordered"));
  }
  return entries;
}

// Ranges may have gaps between them but may not share a key: if one child ends at a key, the next
// must start strictly after it. An empty list passes, so callers that need at least one child test
// for that themselves.
Result<void, DatasetError> check_video_item_key_children(const std::vector<KeyChild>& children) {
  for (size_t i = 0; i < children.size(); ++i) {
    const KeyChild& c = children[i];
    const bool ok = valid_key(c.first_key) && valid_key(c.last_key) && !key_less(c.last_key, c.first_key) &&
                    c.item_count >= 1 && (i == 0 || key_less(children[i - 1].last_key, c.first_key));
    if (!ok) return std::unexpected(protocol("VideoItem key-index child ranges are not strictly ordered and disjoint"));
  }
  return {};
}

// Produces one level, cutting the children from left to right into pages. grow_key_tree repeats it
// up to the root, while an update calls it once for a rewritten internal page and may get several
// siblings back.
Result<VideoItemKeyLevel, DatasetError> build_video_item_key_level(const std::vector<KeyChild>& children,
                                                                   uint32_t fanout, uint64_t target) {
  KV_TRY(check_video_item_key_children(children));
  if (fanout < 2) return std::unexpected(fanout_config_error(fanout));
  VideoItemKeyLevel out;
  size_t start = 0;
  auto page = [&](size_t count) {
    return VideoItemKeyPage::internal(std::vector<KeyChild>(children.begin() + static_cast<ptrdiff_t>(start),
                                                            children.begin() + static_cast<ptrdiff_t>(start + count)));
  };
  while (start < children.size()) {
    // The fanout limit goes in before the byte search, so no probe encodes more children than a
    // page may hold: with fanout 4 and 10 children left, m is 4.
    const size_t m = std::min<size_t>(fanout, children.size() - start);
    const std::vector<uint8_t> first = KV_TRY(encode_key_page(page(1)));
    // As with leaves, one child must be known to fit before largest_fitting may be called.
    if (first.size() > target) return std::unexpected(single_key_entry_error(first.size(), target));
    const size_t k = KV_TRY(largest_fitting(
        m, [&](size_t c) -> Result<bool, DatasetError> { return KV_TRY(encode_key_page(page(c))).size() <= target; }));
    std::vector<uint8_t> bytes = KV_TRY(encode_key_page(page(k)));
    // Internal key pages are held to the cap in full builds and updates alike, whereas for key
    // leaves the caller decides.
    if (bytes.size() > VIDEO_ITEM_PAGE_CAP) {
      return std::unexpected(protocol(text::cat("a VideoItem key internal page encodes to ", bytes.size(),
                                                " bytes, over the ", VIDEO_ITEM_PAGE_CAP, " byte cap")));
    }
    // The new descriptor carries the sum over its group, and overflow is refused before a wrapped
    // count could be written into a parent.
    uint64_t count = 0;
    for (size_t i = start; i < start + k; ++i) {
      if (__builtin_add_overflow(count, children[i].item_count, &count)) {
        return std::unexpected(protocol("VideoItem key subtree item count overflowed"));
      }
    }
    const Multihash address = address_of(bytes);
    out.children.push_back(KeyChild{children[start].first_key, children[start + k - 1].last_key, count, address});
    out.pages.push_back(PageBody{address, std::move(bytes)});
    // The cast loses nothing, since k is at most fanout, which is itself 32 bits wide.
    out.widest = std::max(out.widest, static_cast<uint32_t>(k));
    // k is at least 1, so each round consumes a child and the loop ends.
    start += k;
  }
  return out;
}

Result<VideoItemKeyBuild, DatasetError> build_video_item_key_index(std::vector<VideoItemKeyEntry> entries,
                                                                   uint64_t base, uint32_t fanout) {
  // Entries are put in order before they are measured, since the sorted list is also what the
  // inline form returns.
  entries = KV_TRY(check_video_item_key_entries(std::move(entries), base));
  auto measured = video_item::key_entries_len(entries, base);
  if (!measured) return std::unexpected(protocol("measuring VideoItem key index: ", measured.error()));
  // The measured length decides, not the number of entries, and a length equal to the bound still
  // stays inline.
  if (*measured <= INLINE_INDEX_BOUND) return VideoItemKeyBuild{std::move(entries), {}};
  // Tested on the paged path alone, so an inline index is accepted with whatever fanout was
  // passed. It comes before the leaves because a tree of one leaf never reaches the same test in
  // build_video_item_key_level.
  if (fanout < 2) return std::unexpected(fanout_config_error(fanout));

  VideoItemKeyLevel leaves = KV_TRY(pack_key_leaves(entries, PAGE_BOUND, std::nullopt));
  std::vector<PageBody> pages = std::move(leaves.pages);
  std::vector<KeyChild> level = std::move(leaves.children);
  // Height counts the leaves as 1, and widest stays 0 when a single leaf is the root. The audit
  // recomputes both by the same convention.
  uint32_t height = 1;
  uint32_t widest = 0;
  KV_TRY(grow_key_tree(level, pages, fanout, height, widest));
  // One descriptor is left, and its address is the root. The last field records the widest
  // internal page really built, not the limit passed in: a tree built with limit 64 whose widest
  // page has 3 children declares 3.
  const PagedReference reference{level.front().child_address, pages.size(), entries.size(), height, widest};
  // Runs before the pages are moved out, so a tree that contradicts its reference ends in an error
  // and is not returned.
  KV_TRY(audit_video_item_key_tree(reference, pages, pages.size(), entries.size()));
  return VideoItemKeyBuild{reference, std::move(pages)};
}

// Works in two stages. Each body is first checked by itself, then the tree is walked from the root
// and its height, width and item count are computed afresh for comparison with the reference.
Result<void, DatasetError> audit_video_item_key_tree(const PagedReference& reference,
                                                     const std::vector<PageBody>& bodies, uint64_t produced,
                                                     uint64_t entry_count) {
  if (produced != bodies.size() || bodies.size() != reference.page_count) {
    return std::unexpected(protocol("VideoItem key pager produced inconsistent page counts"));
  }
  std::vector<std::pair<Multihash, VideoItemKeyPage>> pages;
  pages.reserve(bodies.size());
  for (const PageBody& body : bodies) {
    const auto disagrees = [&] {
      return protocol(
          text::cat("VideoItem key page ", body.address.to_base32(), " does not agree with its address or body"));
    };
    // Three tests share one message: the bytes hash to the address, they decode as a key page, and
    // encoding that page again gives the same bytes. The last one catches bytes that decode but
    // are not what the encoder writes.
    if (address_of(body.bytes) != body.address) return std::unexpected(disagrees());
    auto page = fetch::VideoItemKeyPageForm::decode_content(ByteView(body.bytes.data(), body.bytes.size()));
    if (!page) return std::unexpected(disagrees());
    auto again = page->encode();
    if (!again || *again != body.bytes) return std::unexpected(disagrees());
    pages.emplace_back(body.address, std::move(*page));
  }
  // The pointers are taken once the vector is complete, since growth could move the pages and
  // leave them dangling. Of two bodies with one address emplace keeps the first; the walk then
  // reads fewer pages than there are bodies and the final comparison refuses the tree.
  std::unordered_map<Multihash, const VideoItemKeyPage*, AddressHash> by_address;
  for (const auto& [a, p] : pages) by_address.emplace(a, &p);

  // The produced pages stand in for the store: a page is found by its
  // address among the bodies checked above, one met twice is refused before
  // it is looked up, and a child is checked against its descriptor (the
  // children of a page right to left) before the walk goes below.
  using Cursor = fetch::TreeCursor<fetch::VideoItemKeyPageForm, DatasetError>;
  const auto hole = [](const Multihash& address) {
    return protocol(text::cat("VideoItem key tree has a hole at ", address.to_base32()));
  };
  const auto repeated = [] { return protocol("VideoItem key tree contains a cycle or repeated page"); };
  // The budget and the revisit rule report the same error, because there are just page_count
  // bodies to find and a walk that needs more reads than that must have met one of them twice.
  Cursor cursor(
      reference.root, std::nullopt,
      Cursor::Descent{.order = fetch::TreeOrder::DepthFirst,
                      .budget = reference.page_count,
                      .over_budget = repeated,
                      .revisit = fetch::Revisit::Refuse,
                      .revisited = [&](const Multihash&) { return repeated(); },
                      .check = [&](const Cursor::Visit& visit) -> Result<void, DatasetError> {
                        // A leaf has no children and nothing below it to compare.
                        const std::vector<KeyChild>* children = visit.children();
                        if (children == nullptr) return {};
                        for (auto it = children->rbegin(); it != children->rend(); ++it) {
                          const auto child = by_address.find(it->child_address);
                          if (child == by_address.end()) return std::unexpected(hole(it->child_address));
                          // Comparing one level at a time is enough: the count of an internal
                          // child is the sum of its own descriptors, and those are compared in
                          // turn when the walk visits that child.
                          const KeyRange range = KV_TRY(key_range(*child->second));
                          if (range != KeyRange{it->first_key, it->last_key, it->item_count}) {
                            return std::unexpected(protocol("VideoItem key child descriptor disagrees with its child"));
                          }
                        }
                        return {};
                      }},
      [&](const Multihash& address, uint32_t, const std::optional<KeyChild>&) -> Result<Cursor::Loaded, DatasetError> {
        const auto found = by_address.find(address);
        if (found == by_address.end()) return std::unexpected(hole(address));
        // Shared without ownership: the pages outlive the walk.
        return Cursor::Loaded(std::shared_ptr<const VideoItemKeyPage>(std::shared_ptr<void>(), found->second));
      });
  // These are gathered from the pages themselves. The root is at level 0, so a lone leaf gives
  // depth 1 and widest 0.
  uint64_t items = 0;
  uint64_t depth = 0;
  uint64_t widest = 0;
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    depth = std::max<uint64_t>(depth, uint64_t{visit->level} + 1);
    if (const std::vector<KeyChild>* children = visit->children()) {
      widest = std::max<uint64_t>(widest, children->size());
    } else if (__builtin_add_overflow(items, visit->page->as_leaf()->entries.size(), &items)) {
      return std::unexpected(protocol("VideoItem key item count overflowed"));
    }
  }
  // Fewer pages read than bodies means a body the root does not reach. The items found in the
  // leaves and the declared total are both held against entry_count, so the reference cannot agree
  // with the tree while both miss an entry.
  if (cursor.pages_read() != bodies.size() || reference.total_items != entry_count || items != entry_count ||
      reference.tree_height != depth || reference.fanout != widest) {
    return std::unexpected(protocol("VideoItem key tree facts do not match the tree produced"));
  }
  return {};
}

// --- Time index and relative Fragments ----------------------------------

namespace {

// A list that passes check_video_item_time_entries has no two equal starts, so the ties on key and
// address merely give a list about to be refused a definite order.
bool time_less(const VideoItemEntry& a, const VideoItemEntry& b) {
  if (a.t_start != b.t_start) return a.t_start < b.t_start;
  if (a.item_key != b.item_key) return key_less(a.item_key, b.item_key);
  return a.item_address < b.item_address;
}

// Time leaves of `sorted` (checked, in time order), greedy at PAGE_BOUND.
Result<std::vector<IndexChild>, DatasetError> pack_time_leaves(const std::string& modality,
                                                               const std::vector<VideoItemEntry>& sorted,
                                                               std::vector<PageBody>& bodies,
                                                               std::vector<IndexPage>* pages,
                                                               std::optional<uint64_t> cap) {
  // Descriptors are returned while bodies are appended to the caller's list. The decoded pages are
  // kept as well when a list for them is passed, which the full build does because audit_tree
  // takes both.
  std::vector<IndexChild> out;
  size_t start = 0;
  const std::span<const VideoItemEntry> all(sorted);
  while (start < sorted.size()) {
    const size_t run = KV_TRY(longest_leaf_run(sorted.size() - start, [&](size_t k) -> Result<IndexPage, DatasetError> {
      return video_item_time_leaf(modality, all.subspan(start, k));
    }));
    // longest_leaf_run yields a length, so the page of that length is built again here.
    IndexPage page = video_item_time_leaf(modality, all.subspan(start, run));
    std::vector<uint8_t> bytes = KV_TRY(encode_index_page(page));
    if (cap && bytes.size() > *cap) {
      return std::unexpected(protocol(
          text::cat("a VideoItem time leaf encodes to ", bytes.size(), " bytes, over the ", *cap, " byte cap")));
    }
    const Multihash address = address_of(bytes);
    // The summary must be taken before the page is moved into the caller's list below.
    auto summary = page.child_summary(address);
    if (!summary) return std::unexpected(child_count_overflow_error());
    out.push_back(std::move(*summary));
    bodies.push_back(PageBody{address, std::move(bytes)});
    if (pages != nullptr) pages->push_back(std::move(page));
    start += run;
  }
  return out;
}

}  // namespace

// Intervals may touch but not overlap: after a start of 10 and duration 5, a start of 15 passes
// and 14 is refused. Gaps and an empty list are accepted. One key used in two separate intervals
// is not noticed here; the strict key order of the key index catches that.
Result<std::vector<VideoItemEntry>, DatasetError> check_video_item_time_entries(std::vector<VideoItemEntry> entries) {
  if (!std::is_sorted(entries.begin(), entries.end(), time_less)) {
    std::stable_sort(entries.begin(), entries.end(), time_less);
  }
  uint64_t previous_end = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const VideoItemEntry& e = entries[i];
    uint64_t end = 0;
    // The end is checked for overflow before it is used, since a wrapped, small end would let the
    // next entry pass the overlap test.
    if (__builtin_add_overflow(e.t_start, e.duration, &end)) {
      return std::unexpected(protocol("VideoItem time entry extent overflowed"));
    }
    if (e.duration == 0 || !valid_key(e.item_key) || (i > 0 && e.t_start < previous_end)) {
      return std::unexpected(protocol("VideoItem time entries have an empty or overlapping interval"));
    }
    previous_end = end;
  }
  return entries;
}

// Derives the bounds from the entries by scanning them, so it does not depend on their order. An
// empty run leaves the bounds at the defaults of IndexPage.
IndexPage video_item_time_leaf(const std::string& modality, std::span<const VideoItemEntry> entries) {
  IndexPage page;
  page.modality = modality;
  if (!entries.empty()) {
    // Seeded from an entry so that the default value of the field cannot win the minimum below.
    page.t_min = entries.front().t_start;
    for (const VideoItemEntry& e : entries) {
      page.t_min = std::min(page.t_min, e.t_start);
      // There is no error to return from here, so an overflowing end is held at the maximum.
      // Entries that passed check_video_item_time_entries do not get that far.
      page.t_max = std::max(page.t_max, saturating_add(e.t_start, e.duration));
    }
  }
  page.entries = std::vector<VideoItemEntry>(entries.begin(), entries.end());
  return page;
}

// Follows the same path as build_video_item_key_index, but the internal levels come from the
// general index pager and the decoded pages are kept beside the bodies for the audit.
Result<VideoItemTimeBuild, DatasetError> build_video_item_time_index(const std::string& modality, uint64_t base,
                                                                     std::vector<VideoItemEntry> entries,
                                                                     uint32_t fanout) {
  entries = KV_TRY(check_video_item_time_entries(std::move(entries)));
  auto measured = video_item::time_entries_len(entries, base);
  if (!measured) return std::unexpected(protocol("measuring VideoItem time index: ", measured.error()));
  if (*measured <= INLINE_INDEX_BOUND) return VideoItemTimeBuild{std::move(entries), {}};
  // Tested before packing, as the loop below is not entered when one leaf holds the whole index.
  if (fanout < 2) {
    return std::unexpected(DatasetError::config(text::cat(
        "index fanout must be at least 2, got ", fanout,
        "; grouping one child at a time leaves each level as wide as the last and the build would not terminate")));
  }

  std::vector<PageBody> bodies;
  std::vector<IndexPage> pages;
  std::vector<IndexChild> level = KV_TRY(pack_time_leaves(modality, entries, bodies, &pages, std::nullopt));
  uint32_t height = 1;
  uint32_t widest = 0;
  while (level.size() > 1) {
    // A full build passes PAGE_BOUND for both size arguments, whereas an update passes the target
    // of its context and VIDEO_ITEM_PAGE_CAP.
    InternalLevel next = KV_TRY(build_internal_levels(modality, level, fanout, PAGE_BOUND, PAGE_BOUND));
    KV_TRY(check_level_converges(level.size(), next.level.size()));
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("paged index tree height overflowed u32"));
    }
    ++height;
    widest = std::max(widest, next.widest);
    for (PageBody& body : next.pages) bodies.push_back(std::move(body));
    // The page is copied, not moved, because level_summaries still reads the same nodes on the
    // next line.
    for (const LevelNode& node : next.level) pages.push_back(node.page);
    level = KV_TRY(level_summaries(next.level));
  }
  const PagedReference reference{level.front().child_address, bodies.size(), entries.size(), height, widest};
  // The pages are compared with the reference while both lists are still here; the bodies are
  // moved out right after.
  KV_TRY(audit_tree(reference, bodies, pages, entries.size()));
  return VideoItemTimeBuild{reference, std::move(bodies)};
}

Result<VideoItemFragmentBuild, DatasetError> build_video_item_fragment_index(const std::string& modality,
                                                                             uint64_t duration,
                                                                             std::vector<FragmentEntry> fragments) {
  // Sorting by start alone is enough. Two Fragments with the same start cannot both pass the
  // checks below, since each must be non-empty and begin at or after the end of the one before.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });
  for (size_t i = 0; i < fragments.size(); ++i) {
    const FragmentEntry& f = fragments[i];
    uint64_t pack_end = 0;
    // Times count from the start of the item, so the last end is bounded by duration. With
    // duration 100, extents 0 to 40 and 40 to 100 pass, while 0 to 40 and 39 to 100 do not. A
    // manifest may not carry a pack offset, and pack_end is computed just to refuse an offset plus
    // size that overflows.
    const bool ok = f.t_start < f.t_end && f.t_end <= duration && (i == 0 || f.t_start >= fragments[i - 1].t_end) &&
                    !(f.is_manifest && f.pack_offset) &&
                    (!f.pack_offset || !__builtin_add_overflow(uint64_t{*f.pack_offset}, f.byte_size, &pack_end));
    if (!ok) return std::unexpected(protocol("VideoItem relative Fragments have an invalid or overlapping extent"));
  }
  // A copy, so that the original list is still there for the pager if the inline form turns out
  // too long.
  VideoItemFragments inline_form = fragments;
  // The length is measured on the canonical CBOR of the Fragment list alone, not of a whole
  // VideoItem.
  auto value = VideoItem::encode_fragment_entries(inline_form);
  if (!value) return std::unexpected(protocol("measuring VideoItem Fragment index: ", value.error()));
  auto measured = cbor::canonical_len(*value);
  if (!measured) return std::unexpected(protocol("measuring VideoItem Fragment index: ", measured.error()));
  if (measured->len <= INLINE_INDEX_BOUND) return VideoItemFragmentBuild{std::move(inline_form), {}};
  BuiltIndex built = KV_TRY(build_fragment_index(modality, fragments));
  const auto* reference = built.index.get<PagedReference>();
  // The pager's result can hold other forms than a paged reference. The length measured above has
  // already ruled out the inline form, so another form is refused.
  if (reference == nullptr) return std::unexpected(protocol("the Fragment pager returned no paged reference"));
  // reference points into built.index, which stays untouched while built.pages is moved out.
  return VideoItemFragmentBuild{*reference, std::move(built.pages)};
}

// Here fanout is the width the tree's reference declares. A single child is accepted; a page
// without children is not.
Result<void, DatasetError> check_video_item_time_children(const Multihash& address,
                                                          const std::vector<IndexChild>& children, uint32_t fanout) {
  if (children.empty() || children.size() > fanout) {
    return std::unexpected(protocol(
        text::cat("VideoItem time internal page ", address.to_base32(), " has invalid fanout ", children.size())));
  }
  for (size_t i = 1; i < children.size(); ++i) {
    // A child covering 10 to 20 may be followed by one starting at 20 but not at 19. The strict
    // test on starts is needed for empty ranges: two children both covering 10 to 10 would pass
    // the second test alone.
    if (children[i].t_start <= children[i - 1].t_start || children[i].t_start < children[i - 1].t_end) {
      return std::unexpected(protocol("VideoItem time-index child ranges are not strictly ordered and disjoint"));
    }
  }
  return {};
}

// Holds a page against whatever names it. Without a descriptor it is the root and must match the
// Track's bounds and the declared total; otherwise it must match its parent's descriptor in bounds
// and count.
Result<void, DatasetError> check_video_item_time_page(const IndexPage& page, const Multihash& address,
                                                      const KeyedTrack& track, const PagedReference& reference,
                                                      const std::optional<IndexChild>& descriptor) {
  uint64_t count = page.size();
  if (const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries)) {
    // For an internal page the items below are what counts, so the initial size is dropped and the
    // children's declared counts are summed.
    count = 0;
    for (const IndexChild& c : *children) {
      if (__builtin_add_overflow(count, c.item_count, &count)) return std::unexpected(child_count_overflow_error());
    }
  }
  if (!descriptor) {
    if (page.t_min != track.t_min || page.t_max != track.t_max) {
      return std::unexpected(protocol(text::cat("VideoItem time root covers (", page.t_min, ", ", page.t_max,
                                                ") but the Track declares (", track.t_min, ", ", track.t_max, ")")));
    }
    if (count != reference.total_items) {
      return std::unexpected(protocol(
          text::cat("VideoItem time root describes ", count, " items but the Track declares ", reference.total_items)));
    }
  } else if (page.t_min != descriptor->t_start || page.t_max != descriptor->t_end || count != descriptor->item_count) {
    return std::unexpected(
        protocol(text::cat("VideoItem time child descriptor disagrees with page ", address.to_base32())));
  }
  return {};
}

}  // namespace kelvora::pager

namespace kelvora::video_item {

// Prints elements as numbers: a key of 1 and 2 gives "[1, 2]", and an empty key gives "[]".
std::string key_text(const ItemKey& key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(key[i]);
  }
  return out + "]";
}

// The two entries must match in key, start, duration and item address. The message shows the key
// from the key index, also when it is the keys that differ.
Result<void, DatasetError> check_outer_indexes_agree(const VideoItemEntry& by_key, const VideoItemEntry& by_time) {
  if (by_key.item_key == by_time.item_key && by_key.t_start == by_time.t_start && by_key.duration == by_time.duration &&
      by_key.item_address == by_time.item_address) {
    return {};
  }
  return std::unexpected(
      DatasetError::protocol("VideoItem outer indexes disagree for key " + key_text(by_key.item_key)));
}

}  // namespace kelvora::video_item

// --- Copy-on-write updates ------------------------------------------------

namespace kelvora::pager {
namespace {

// On overflow the total has already been overwritten with the wrapped value, so the caller must
// give up its step, as the KV_TRY around the calls here does.
Result<void, DatasetError> add_count(uint64_t& total, uint64_t more, std::string_view tree, std::string_view what) {
  if (__builtin_add_overflow(total, more, &total)) {
    return std::unexpected(protocol(text::cat("VideoItem ", tree, " ", what, " count overflowed")));
  }
  return {};
}

// The key-index rules that run_update is written against. On the way down it calls read,
// check_descriptor, check_children and route, at a leaf rewrite_leaf, and on the way up rebuild.
// TimeTree offers the same names and signatures, so a change to this interface must be made in
// both.
struct KeyTree {
  using Form = fetch::VideoItemKeyPageForm;
  using Descriptor = KeyChild;
  using Page = VideoItemKeyPage;
  static constexpr std::string_view kName = "key";

  static Result<Page, DatasetError> read(const VideoItemUpdateContext& ctx, const ModalityTag& tag,
                                         const Multihash& address) {
    const std::string key = ObjectKey::video_item_key_index(ctx.track.timeline, tag, address).to_path();
    const Bytes bytes = KV_TRY(read_video_item_page_bytes(ctx.connector, key, address, "VideoItem key page"));
    // The audit hashes its bodies itself and uses decode_content; a page from the store goes
    // through decode, which is also given the Track and the address it was asked for.
    auto page = fetch::VideoItemKeyPageForm::decode(ctx.track, address, bytes.view());
    if (!page) {
      return std::unexpected(
          protocol(text::cat("decode VideoItem key page ", address.to_base32(), ": "), page.error()));
    }
    return std::move(*page);
  }

  // Without a descriptor the page is taken as the root of the index. Its item count must then
  // equal the declared total, while its key range has no declared range to be compared with.
  static Result<void, DatasetError> check_descriptor(const VideoItemUpdateContext& ctx, const Page& page,
                                                     const Multihash& address,
                                                     const std::optional<Descriptor>& expected) {
    const KeyRange range = KV_TRY(key_range(page));
    if (expected) {
      if (range != KeyRange{expected->first_key, expected->last_key, expected->item_count}) {
        return std::unexpected(
            protocol(text::cat("VideoItem key child descriptor disagrees with page ", address.to_base32())));
      }
    } else if (range.item_count != ctx.reference.total_items) {
      return std::unexpected(protocol(text::cat("VideoItem key root describes ", range.item_count,
                                                " items but the Track declares ", ctx.reference.total_items)));
    }
    return {};
  }

  static Result<void, DatasetError> check_children(const VideoItemUpdateContext& ctx, const Multihash& address,
                                                   const std::vector<Descriptor>& children) {
    // The reference declares the width of the widest page in the tree, so a wider page contradicts
    // it. Order and disjoint ranges are tested here, before route relies on them.
    if (children.empty() || children.size() > ctx.reference.fanout) {
      return std::unexpected(protocol(
          text::cat("VideoItem key internal page ", address.to_base32(), " has invalid fanout ", children.size())));
    }
    return check_video_item_key_children(children);
  }

  // The one child whose range holds the operation, or where an insertion
  // goes; none for a removal that no child can hold.
  static Result<size_t, DatasetError> route(const Multihash& address, const std::vector<Descriptor>& children,
                                            const VideoItemUpdate& op) {
    // Take children covering b to d and h to i. An operation on c goes to the first. Inserting f
    // also goes to the first, the last child starting at or below it, and so does inserting a,
    // which lies below both. Removing f is refused, because no child can hold it.
    const ItemKey& k = op.entry.item_key;
    std::optional<size_t> found;
    size_t at_or_below = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      if (!key_less(k, children[i].first_key)) ++at_or_below;
      if (!key_less(k, children[i].first_key) && !key_less(children[i].last_key, k)) {
        // check_children has already refused overlapping ranges, so a second match is not
        // expected; if one appears, the update stops and does not pick a child by position.
        if (found) {
          return std::unexpected(
              protocol(text::cat("VideoItem key child ranges overlap below page ", address.to_base32())));
        }
        found = i;
      }
    }
    if (found) return *found;
    if (op.kind == VideoItemUpdate::Kind::Remove) {
      return std::unexpected(protocol(text::cat("VideoItem key tuple is absent below page ", address.to_base32())));
    }
    // The children are in order, so the number starting at or below the key, less one, is the
    // index of the last of them.
    return at_or_below == 0 ? 0 : at_or_below - 1;
  }

  static Result<std::vector<Descriptor>, DatasetError> rewrite_leaf(const VideoItemUpdateContext& ctx, const Page& page,
                                                                    const std::vector<VideoItemUpdate>& ops,
                                                                    VideoItemKeyStep& step) {
    // Works on a copy, because the page read is const and shared with the cursor.
    std::vector<VideoItemKeyEntry> entries = page.as_leaf()->entries;
    for (const VideoItemUpdate& op : ops) {
      const VideoItemKeyEntry entry{op.entry.item_key, op.entry.t_start, op.entry.duration, op.entry.item_address};
      if (op.kind == VideoItemUpdate::Kind::Remove) {
        // The removal is given the whole tuple with start, duration and item address, not just the
        // key.
        KV_TRY(video_item::replace_key_tuple(entries, entry));
        KV_TRY(add_count(step.removed, 1, kName, "removal"));
      } else {
        entries.push_back(entry);
        KV_TRY(add_count(step.inserted, 1, kName, "insertion"));
      }
    }
    // Insertions were appended at the end, so this restores the order and refuses a key that now
    // occurs twice. Removing a key and then inserting it again leaves one entry and passes. With a
    // base of 0 the lower bound on start times holds for every entry.
    entries = KV_TRY(check_video_item_key_entries(std::move(entries), 0));
    // Returning no descriptors tells the parent that this leaf is gone.
    if (entries.empty()) return std::vector<Descriptor>{};
    // A leaf that has grown past the target comes back as several siblings, which the parent takes
    // in place of the one old child.
    VideoItemKeyLevel leaves = KV_TRY(pack_key_leaves(entries, ctx.target, VIDEO_ITEM_PAGE_CAP));
    for (PageBody& body : leaves.pages) step.pages.push_back(std::move(body));
    return std::move(leaves.children);
  }

  static Result<std::vector<Descriptor>, DatasetError> rebuild(const VideoItemUpdateContext& ctx,
                                                               std::vector<Descriptor> children,
                                                               VideoItemKeyStep& step) {
    // Replacements already stand where the old child stood. The sort makes the order explicit, and
    // the check after it proves that rewritten children are still disjoint from the untouched
    // ones.
    std::stable_sort(children.begin(), children.end(), [](const KeyChild& a, const KeyChild& b) {
      if (a.first_key != b.first_key) return key_less(a.first_key, b.first_key);
      return key_less(a.last_key, b.last_key);
    });
    KV_TRY(check_video_item_key_children(children));
    // When the last child has vanished this page vanishes too, and the empty result travels on to
    // the parent.
    if (children.empty()) return children;
    // New pages are cut to write_fanout, which need not equal the fanout the stored tree declares.
    VideoItemKeyLevel level = KV_TRY(build_video_item_key_level(children, ctx.write_fanout, ctx.target));
    for (PageBody& body : level.pages) step.pages.push_back(std::move(body));
    // Covers the pages written by this update alone. A new reference must also allow for the
    // untouched pages, since check_children refuses pages wider than its fanout.
    step.widest = std::max(step.widest, level.widest);
    return std::move(level.children);
  }
};

// The time-index rules for run_update. Ranges are half-open here, from t_start up to but not
// including t_end, and pages are read under the Track's index-page key.
struct TimeTree {
  using Form = fetch::IndexPageForm;
  using Descriptor = IndexChild;
  using Page = IndexPage;
  static constexpr std::string_view kName = "time";

  static Result<Page, DatasetError> read(const VideoItemUpdateContext& ctx, const ModalityTag& tag,
                                         const Multihash& address) {
    const std::string key = ObjectKey::track_index_page(ctx.track.timeline, tag, address).to_path();
    const Bytes bytes = KV_TRY(read_video_item_page_bytes(ctx.connector, key, address, "VideoItem time page"));
    return fetch::page_form::video_item_time(ctx.track, address, bytes.view());
  }

  // A leaf counts its own entries; an internal page adds up what its children declare.
  static Result<uint64_t, DatasetError> item_count(const Page& page) {
    const auto* children = std::get_if<std::vector<IndexChild>>(&page.entries);
    if (children == nullptr) return uint64_t{page.size()};
    uint64_t count = 0;
    for (const IndexChild& c : *children) {
      if (__builtin_add_overflow(count, c.item_count, &count)) return std::unexpected(child_count_overflow_error());
    }
    return count;
  }

  static Result<void, DatasetError> check_descriptor(const VideoItemUpdateContext& ctx, const Page& page,
                                                     const Multihash& address,
                                                     const std::optional<Descriptor>& expected) {
    // The root must cover exactly the declared bounds. This comes before the count, so a root that
    // is wrong in both is reported for its coverage.
    if (!expected) {
      if (page.t_min != ctx.coverage.first || page.t_max != ctx.coverage.second) {
        return std::unexpected(
            protocol(text::cat("VideoItem time root covers (", page.t_min, ", ", page.t_max,
                               ") but the Track declares (", ctx.coverage.first, ", ", ctx.coverage.second, ")")));
      }
    }
    const uint64_t count = KV_TRY(item_count(page));
    // A child must match its parent's descriptor in count and in both bounds.
    if (expected) {
      if (count != expected->item_count || page.t_min != expected->t_start || page.t_max != expected->t_end) {
        return std::unexpected(
            protocol(text::cat("VideoItem time child descriptor disagrees with page ", address.to_base32())));
      }
    } else if (count != ctx.reference.total_items) {
      return std::unexpected(protocol(text::cat("VideoItem time root describes ", count,
                                                " items but the Track declares ", ctx.reference.total_items)));
    }
    return {};
  }

  static Result<void, DatasetError> check_children(const VideoItemUpdateContext& ctx, const Multihash& address,
                                                   const std::vector<Descriptor>& children) {
    return check_video_item_time_children(address, children, ctx.reference.fanout);
  }

  static Result<size_t, DatasetError> route(const Multihash& address, const std::vector<Descriptor>& children,
                                            const VideoItemUpdate& op) {
    // Routes by the start alone. With children covering 0 to 10 and 10 to 20, a start of 10
    // belongs to the second, as ends are exclusive. Where the item ends plays no part here, so an
    // item reaching into the next child is found later, in rebuild.
    const uint64_t start = op.entry.t_start;
    std::optional<size_t> found;
    size_t at_or_below = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      if (children[i].t_start <= start) ++at_or_below;
      if (children[i].t_start <= start && start < children[i].t_end) {
        if (found) return std::unexpected(protocol(text::cat("VideoItem time child ranges overlap at ", start)));
        found = i;
      }
    }
    if (found) return *found;
    if (op.kind == VideoItemUpdate::Kind::Remove) {
      return std::unexpected(protocol(text::cat("VideoItem time tuple is absent below page ", address.to_base32())));
    }
    // An insertion into a gap goes to the child before the gap, and one ahead of the first child
    // goes to the first.
    return at_or_below == 0 ? 0 : at_or_below - 1;
  }

  static Result<std::vector<Descriptor>, DatasetError> rewrite_leaf(const VideoItemUpdateContext& ctx, const Page& page,
                                                                    const std::vector<VideoItemUpdate>& ops,
                                                                    VideoItemTimeStep& step) {
    const auto* stored = std::get_if<std::vector<VideoItemEntry>>(&page.entries);
    // An IndexPage can hold other kinds of entries, so the kind is tested before they are used.
    if (stored == nullptr) return std::unexpected(protocol("VideoItem time index reached a leaf of another kind"));
    std::vector<VideoItemEntry> entries = *stored;
    for (const VideoItemUpdate& op : ops) {
      if (op.kind == VideoItemUpdate::Kind::Remove) {
        KV_TRY(video_item::replace_time_tuple(entries, op.entry));
        KV_TRY(add_count(step.removed, 1, kName, "removal"));
      } else {
        entries.push_back(op.entry);
        KV_TRY(add_count(step.inserted, 1, kName, "insertion"));
      }
    }
    // Restores time order after the appended insertions and refuses overlaps, but sees no further
    // than this leaf.
    entries = KV_TRY(check_video_item_time_entries(std::move(entries)));
    if (entries.empty()) return std::vector<Descriptor>{};
    // pack_time_leaves takes no target, so ctx.target governs just the internal pages of this
    // tree. The decoded pages are not asked for, since an update runs no audit_tree.
    return pack_time_leaves(ctx.track.modality, entries, step.pages, nullptr, VIDEO_ITEM_PAGE_CAP);
  }

  static Result<std::vector<Descriptor>, DatasetError> rebuild(const VideoItemUpdateContext& ctx,
                                                               std::vector<Descriptor> children,
                                                               VideoItemTimeStep& step) {
    std::stable_sort(children.begin(), children.end(), [](const IndexChild& a, const IndexChild& b) {
      if (a.t_start != b.t_start) return a.t_start < b.t_start;
      if (a.t_end != b.t_end) return a.t_end < b.t_end;
      return a.child_address < b.child_address;
    });
    // An insertion that runs into a neighbouring leaf shows up here. With children covering 0 to
    // 10 and 20 to 30, an item at 15 of duration 10 is routed to the first, whose end becomes 25;
    // the next start, 20, is below that and the update is refused. Leaves under different parents
    // meet in the same way at their common ancestor.
    for (size_t i = 1; i < children.size(); ++i) {
      if (children[i].t_start <= children[i - 1].t_start || children[i].t_start < children[i - 1].t_end) {
        return std::unexpected(protocol("VideoItem time-index child ranges are not strictly ordered and disjoint"));
      }
    }
    if (children.empty()) return children;
    InternalLevel level =
        KV_TRY(build_internal_levels(ctx.track.modality, children, ctx.write_fanout, ctx.target, VIDEO_ITEM_PAGE_CAP));
    for (PageBody& body : level.pages) step.pages.push_back(std::move(body));
    step.widest = std::max(step.widest, level.widest);
    return level_summaries(level.level);
  }
};

// A page of an update open on the way up: its children, the updates routed
// to each, the next child to pass over or rewrite, and what stands in place
// of the children so far.
template <class Tree>
struct Frame {
  using Descriptor = typename Tree::Descriptor;
  // Serves the messages of check_children and route; the rewritten pages get addresses of their
  // own.
  Multihash address;
  std::vector<Descriptor> children;
  // Runs parallel to children, index by index. An empty list marks a child that is kept without
  // being read.
  std::vector<std::vector<VideoItemUpdate>> routed;
  // Children before this index are settled: they were copied into results, or handed to the walk
  // to be replaced.
  size_t next = 0;
  std::vector<Descriptor> results;
};

// The tree cursor hands the routed paths' pages over depth first, each read
// through the Tree's own verified read and counted against the declared
// page_count. The rewrite is post-order, so the internal pages on the path
// stay on a stack of their own; a page is closed once the next page the
// cursor would read sits no deeper than it, before that read, so refusals
// come in the order of a plain descent.
template <class Tree>
Result<VideoItemStep<typename Tree::Descriptor>, DatasetError> run_update(
    const VideoItemUpdateContext& ctx, const Multihash& root, uint32_t height,
    const std::optional<typename Tree::Descriptor>& expected, std::vector<VideoItemUpdate> updates) {
  using Descriptor = typename Tree::Descriptor;
  using Cursor = fetch::TreeCursor<typename Tree::Form, DatasetError>;
  const std::string tree = text::cat("VideoItem ", Tree::kName, " page ");
  const ModalityTag& tag = ctx.track.tag;
  VideoItemStep<Descriptor> step;
  // Holds the open internal pages from the given page downwards, so its size is the level of a
  // page whose parent is on top.
  std::vector<Frame<Tree>> stack;
  std::optional<std::vector<Descriptor>> finished;
  // Hands what stands in place of a finished page to its parent, or keeps it
  // as the result when it is the page the update was given.
  const auto finish = [&](std::vector<Descriptor> descriptors) {
    // A leaf gets here with its parent on top of the stack, and close pops its own frame first, so
    // back() is the parent in both cases.
    if (stack.empty()) {
      finished = std::move(descriptors);
    } else {
      for (Descriptor& d : descriptors) stack.back().results.push_back(std::move(d));
    }
  };
  const auto close = [&]() -> Result<void, DatasetError> {
    Frame<Tree>& frame = stack.back();
    // The children after the last rewritten one are kept as they are.
    for (; frame.next < frame.children.size(); ++frame.next) frame.results.push_back(frame.children[frame.next]);
    // The result is held outside the frame, because the pop that follows destroys the frame and
    // finish must then find the parent on top.
    std::vector<Descriptor> rebuilt = KV_TRY(Tree::rebuild(ctx, std::move(frame.results), step));
    stack.pop_back();
    finish(std::move(rebuilt));
    return {};
  };
  // Runs as the cursor's check of a page just read: it claims the updates routed there, verifies
  // the page, and then either rewrites a leaf or opens a frame that the descend rule below
  // consults.
  const auto visit = [&](const typename Cursor::Visit& page) -> Result<void, DatasetError> {
    std::vector<VideoItemUpdate> ops;
    if (stack.empty()) {
      // The stack is empty just for the page the update was given, which takes the whole list.
      ops = std::move(updates);
    } else {
      // The children passed over before this one stay as they are.
      Frame<Tree>& parent = stack.back();
      while (parent.next < parent.children.size() && parent.routed[parent.next].empty()) {
        parent.results.push_back(parent.children[parent.next++]);
      }
      // The cursor follows the same routed lists, so a mismatch is a bug in this code and not bad
      // stored data, hence a panic and not an error.
      if (parent.next == parent.children.size()) panic("the tree cursor read a child no update was routed to");
      ops = std::move(parent.routed[parent.next++]);
    }
    // An internal page at the leaf level is refused before its children are
    // queued, so no page is read below the declared height.
    if (page.level > height) panic("the tree cursor read a page below the declared height");
    // The check above keeps this unsigned subtraction from wrapping. Given a height of 3, the
    // first page is at height 3 and a page at level 2 is at height 1, where leaves belong.
    const uint32_t at_height = height - page.level;
    // Counts each page read on the routed paths, whether or not its replacement turns out to have
    // the same bytes.
    KV_TRY(add_count(step.replaced, 1, Tree::kName, "replaced-page"));
    KV_TRY(Tree::check_descriptor(ctx, *page.page, page.address, page.descriptor));
    const bool leaf = page.leaf();
    // Together the two tests also refuse a given height of 0: an internal page fails here and a
    // leaf fails the next one.
    if (at_height <= 1 && !leaf) {
      return std::unexpected(
          protocol(text::cat(tree, page.address.to_base32(), " is internal at the declared leaf level")));
    }
    if (at_height != 1 && leaf) {
      return std::unexpected(
          protocol(text::cat(tree, page.address.to_base32(), " is leaf before the declared leaf level")));
    }
    if (leaf) {
      finish(KV_TRY(Tree::rewrite_leaf(ctx, *page.page, ops, step)));
      return {};
    }
    // The children are copied, since the frame stays open while the cursor moves on to other
    // pages.
    Frame<Tree> frame{page.address, *page.children(), {}, 0, {}};
    KV_TRY(Tree::check_children(ctx, frame.address, frame.children));
    frame.routed.resize(frame.children.size());
    // Updates for the same child keep their relative order, so a removal listed ahead of an
    // insertion is also applied ahead of it in the leaf.
    for (VideoItemUpdate& op : ops) {
      const size_t to = KV_TRY(Tree::route(frame.address, frame.children, op));
      frame.routed[to].push_back(std::move(op));
    }
    stack.push_back(std::move(frame));
    return {};
  };
  // Each page is read once in a tree: more reads than declared pages is a
  // cycle or a repeated page, stopped before it costs another GET.
  const uint64_t declared = ctx.reference.page_count;
  // A declared page_count of 0 sets no budget; otherwise the read after the last declared page is
  // refused.
  Cursor cursor(
      root, expected,
      typename Cursor::Descent{
          .order = fetch::TreeOrder::DepthFirst,
          .budget = declared != 0 ? declared : UINT64_MAX,
          .over_budget =
              [&] {
                // In a tree declared with 5 pages the message speaks of 6; the saturating sum
                // keeps that number from wrapping at the maximum.
                return protocol(text::cat("copy-on-write page accounting cannot replace ", saturating_add(declared, 1),
                                          " pages in a tree of ", declared));
              },
          .check = visit,
          // Only the children updates were routed to are read.
          .descend = [&](const typename Cursor::Visit& parent, const Descriptor& child) -> Result<bool, DatasetError> {
            // The child is a reference into the parent's own vector, so the pointer difference is
            // its index. This needs the cursor to pass the element itself and not a copy. The
            // frame copied the children in order, so the index fits routed as well.
            const size_t i = static_cast<size_t>(&child - parent.children()->data());
            // Holds only while the parent's frame is on top of the stack, that is, straight after
            // visit pushed it.
            return !stack.back().routed[i].empty();
          }},
      [&](const Multihash& address, uint32_t,
          const std::optional<Descriptor>&) -> Result<typename Cursor::Loaded, DatasetError> {
        return typename Cursor::Loaded(KV_TRY(Tree::read(ctx, tag, address)));
      });
  while (true) {
    // peek names the next page without reading it. A page at level L has L open ancestors, so
    // frames beyond that are finished: after a leaf at level 2, an upcoming page at level 1 leaves
    // just the first frame open. With nothing upcoming, keep is 0 and the whole stack is closed.
    const auto* upcoming = cursor.peek();
    const size_t keep = upcoming != nullptr ? upcoming->level : 0;
    while (stack.size() > keep) KV_TRY(close());
    // This is where the read takes place and visit runs. Null means the walk is over, and by then
    // the loop above has closed the remaining frames.
    if (KV_TRY(cursor.next()) == nullptr) break;
  }
  if (!finished) panic("a VideoItem update ended without rewriting the page it was given");
  // May be empty when nothing is left, or hold several siblings when the given page was split. No
  // level is built above them here, so the caller must join them under a parent.
  step.descriptors = std::move(*finished);
  return step;
}

}  // namespace

// The height is that of the page at the given address, with leaves at 1. Passing no descriptor
// makes the page answer to the reference as the root, so it must be left out for the root alone.
Result<VideoItemKeyStep, DatasetError> update_video_item_key_index(const VideoItemUpdateContext& context,
                                                                   const Multihash& address, uint32_t height,
                                                                   const std::optional<KeyChild>& expected,
                                                                   std::vector<VideoItemUpdate> updates) {
  return run_update<KeyTree>(context, address, height, expected, std::move(updates));
}

// Takes the same kind of update list as the key index. A change must be applied to both trees, or
// check_outer_indexes_agree will refuse the item when its two entries are compared.
Result<VideoItemTimeStep, DatasetError> update_video_item_time_index(const VideoItemUpdateContext& context,
                                                                     const Multihash& address, uint32_t height,
                                                                     const std::optional<IndexChild>& expected,
                                                                     std::vector<VideoItemUpdate> updates) {
  return run_update<TimeTree>(context, address, height, expected, std::move(updates));
}

}  // namespace kelvora::pager
