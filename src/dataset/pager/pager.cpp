/*
 * Lays index entries out as a tree of size-bounded pages named by the hash of their bytes, and
 * checks the tree before handing it out. Encoded lengths are worked out by arithmetic, so the
 * trial sizes tried while packing seldom need real encoding; encode_kept compares the arithmetic
 * with the actual bytes of pages that are kept. build_paged cuts the leaves, calls
 * build_internal_levels until one root remains, and has audit_tree walk the result from that root.
 * The level builder, the run search and the convergence check also serve copy-on-write appends.
 */
#include "dataset/pager/pager.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "connector/object_read.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"

namespace kelvora::pager {
namespace {

using std::to_string;

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// Equal addresses have equal digests, so hashing the digest bytes is enough; equality itself is
// left to Multihash.
struct MultihashHasher {
  size_t operator()(const Multihash& h) const {
    const ByteView d = h.digest();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
};

using cbor::head_len;

// A hash costs its CBOR head plus kLength raw bytes, the same for each hash.
constexpr uint64_t kHashLen = head_len(Multihash::kLength) + Multihash::kLength;

// A CBOR text string is a head and its bytes: 4 bytes take 1 + 4 = 5, and 30 bytes take 2 + 30 =
// 32, because lengths from 24 up need a longer head.
uint64_t text_len(uint64_t size) { return head_len(size) + size; }

// Length of a leaf entry's time pair, or none when the encoder refuses it.
std::optional<uint64_t> times_len(uint64_t t_start, uint64_t t_end, uint64_t t_min) {
  // The differences below are unsigned; turning away bad orders first keeps them from wrapping
  // around.
  if (t_start >= t_end || t_start < t_min) return std::nullopt;
  // The start is counted from the page's t_min and the end from the start. On a page with t_min
  // 1000, the span 1010 to 1100 costs the heads of 10 and 90, which is 1 + 2 = 3 bytes.
  return head_len(t_start - t_min) + head_len(t_end - t_start);
}

std::optional<uint64_t> spatial_entries_len(std::span<const SpatialBucketEntry> entries, uint64_t t_min) {
  uint64_t sum = 0;
  for (const SpatialBucketEntry& e : entries) {
    const auto times = times_len(e.t_start, e.t_end, t_min);
    if (!times) return std::nullopt;
    // The leading 1 is the head of the entry's array, a single byte for fewer than 24 items.
    sum += 1 + text_len(e.spatial_key.size()) + *times + head_len(e.byte_size) + kHashLen;
    // The optional fields go by position: a rerank hash without a table_id still pays one byte for
    // a 0 in the table_id's place. With neither set, the entry ends early.
    if (e.table_id || e.rerank_storage_hash) sum += head_len(e.table_id.value_or(0));
    if (e.rerank_storage_hash) sum += kHashLen;
  }
  return sum;
}

std::optional<uint64_t> children_len(std::span<const IndexChild> children) {
  uint64_t sum = 0;
  for (const IndexChild& c : children) {
    // Keys come as a pair or not at all, which is also what makes reading max_key below valid once
    // min_key is set.
    if (c.t_start >= c.t_end || c.min_key.has_value() != c.max_key.has_value()) return std::nullopt;
    // Unlike leaf entries, children carry absolute times, so the page's t_min plays no part here.
    sum += 1 + head_len(c.t_start) + head_len(c.t_end) + kHashLen + head_len(c.item_count);
    if (c.min_key) sum += text_len(c.min_key->size()) + text_len(c.max_key->size());
  }
  return sum;
}

// The length of a page around `entries` bytes of `count` entry items.
std::optional<uint64_t> framed_len(size_t modality_size, bool internal, uint64_t t_min, uint64_t t_max, size_t count,
                                   std::optional<uint64_t> entries) {
  // For a leaf with a 5-byte modality, times 0 to 10 and 2 entries, the frame is 1 + 5 + 5 + 9 + 6
  // + 6 + 1 + 6 + 1 + 8 + 1 = 49 bytes, and the entries come on top.
  if (t_min >= t_max || !entries) return std::nullopt;
  // A map of five pairs; the keys "type", "modality", "t_min", "t_max" and
  // "entries".
  return 1 + text_len(4) + text_len(internal ? 8 : 4) + text_len(8) + text_len(modality_size) + text_len(5) +
         head_len(t_min) + text_len(5) + head_len(t_max) + text_len(7) + head_len(count) + *entries;
}

// The extent a page built over a non-empty run gives itself.
template <class Entry>
std::pair<uint64_t, uint64_t> run_extent(std::span<const Entry> run) {
  // front() requires a non-empty run, which the callers test first. The latest end may belong to
  // any entry, so the whole run is scanned.
  std::pair<uint64_t, uint64_t> out{run.front().t_start, run.front().t_end};
  for (const Entry& e : run) {
    out.first = std::min(out.first, e.t_start);
    out.second = std::max(out.second, e.t_end);
  }
  return out;
}

// Sum of the encoded entry items of a page, mirroring IndexPage::encode;
// none for a page the encoder refuses and for VideoItem leaves.
std::optional<uint64_t> entries_len(const IndexPage& page) {
  uint64_t sum = 0;
  // The case numbers are positions in the entries variant and must follow its order.
  switch (page.entries.index()) {
    case 0:
      for (const FragmentEntry& e : std::get<0>(page.entries)) {
        const auto times = times_len(e.t_start, e.t_end, page.t_min);
        if (!times) return std::nullopt;
        sum += 1 + *times + head_len(e.byte_size) + kHashLen;
        // A manifest adds one byte. Otherwise a pack offset adds one byte and the offset itself;
        // for a manifest an offset is not counted.
        if (e.is_manifest) {
          sum += 1;
        } else if (e.pack_offset) {
          sum += 1 + head_len(*e.pack_offset);
        }
      }
      return sum;
    // Without a length from here, measure_page encodes the page and encode_kept skips its
    // comparison.
    case 1: return std::nullopt;
    case 2: return spatial_entries_len(std::get<2>(page.entries), page.t_min);
    case 3:
      for (const TimeBatchEntry& e : std::get<3>(page.entries)) {
        const auto times = times_len(e.t_start, e.t_end, page.t_min);
        if (!times) return std::nullopt;
        sum += 1 + *times + head_len(e.time_bucket) + kHashLen;
      }
      return sum;
    case 4:
      for (const UnbucketedEntry& e : std::get<4>(page.entries)) {
        // An unbucketed entry stores one anchor relative to t_min instead of a time pair; an
        // anchor below t_min would wrap in the subtraction.
        if (e.time_anchor < page.t_min) return std::nullopt;
        sum += 1 + kHashLen + head_len(e.time_anchor - page.t_min);
      }
      return sum;
    // Each entry is a one-byte head and one hash, so the count alone gives the length.
    case 5: return std::get<5>(page.entries).size() * (1 + kHashLen);
    case 6: return children_len(std::get<6>(page.entries));
  }
  return std::nullopt;
}

}  // namespace

// No value is not an error in itself: measure_page then encodes the page, and it is the encoder
// that reports what is wrong.
std::optional<uint64_t> page_encoded_len(const IndexPage& page) {
  if (page.t_min >= page.t_max) return std::nullopt;
  return framed_len(page.modality.size(), page.kind() == PageKind::Internal, page.t_min, page.t_max, page.size(),
                    entries_len(page));
}

// Measures a run straight from the span, without copying it into a page. The figure holds for a
// leaf whose extent is exactly that of the run.
std::optional<uint64_t> spatial_leaf_len(const std::string& modality, std::span<const SpatialBucketEntry> run) {
  if (run.empty()) return std::nullopt;
  const auto [t_min, t_max] = run_extent(run);
  if (t_min >= t_max) return std::nullopt;
  return framed_len(modality.size(), false, t_min, t_max, run.size(), spatial_entries_len(run, t_min));
}

// The counterpart for internal pages, called by build_internal_levels for each trial count. An
// empty extent is left for framed_len to turn away.
std::optional<uint64_t> internal_len(const std::string& modality, std::span<const IndexChild> run) {
  if (run.empty()) return std::nullopt;
  const auto [t_min, t_max] = run_extent(run);
  return framed_len(modality.size(), true, t_min, t_max, run.size(), children_len(run));
}

Result<uint64_t, DatasetError> measure_page(const IndexPage& page) {
  if (const auto len = page_encoded_len(page)) return *len;
  return KV_TRY(encode_page(page)).size();
}

Result<std::vector<uint8_t>, DatasetError> encode_page(const IndexPage& page) {
  auto bytes = page.encode();
  if (!bytes) return std::unexpected(protocol("encoding an index page: ", bytes.error()));
  return std::move(bytes).value();
}

namespace {

// The bytes of a page a build keeps. Probes were measured without encoding,
// so the measure must agree with the encoder; a mismatch is a defect of
// page_encoded_len and would let pages break the bound.
Result<std::vector<uint8_t>, DatasetError> encode_kept(const IndexPage& page) {
  std::vector<uint8_t> bytes = KV_TRY(encode_page(page));
  const auto measured = page_encoded_len(page);
  // A page without a measure has nothing to compare. A mismatch is thrown and not returned, so it
  // does not pass for an ordinary dataset error.
  if (measured && *measured != bytes.size()) {
    throw std::logic_error("page_encoded_len measured " + to_string(*measured) + " bytes for a page that encodes to " +
                           to_string(bytes.size()));
  }
  return bytes;
}

}  // namespace

DatasetError child_count_overflow_error() { return protocol("Index Page child item count overflowed"); }

// For a level of 5 pages, 2 pages above it pass and 5 are refused. A level stops shrinking when
// each page can take only one child, and the loops that build upwards would then run on.
Result<void, DatasetError> check_level_converges(uint64_t level_size, uint64_t produced) {
  if (produced < level_size) return {};
  return std::unexpected(protocol("an index level of " + to_string(level_size) + " pages produced " +
                                  to_string(produced) +
                                  " above it; the build is not converging and would never reach a single root"));
}

// The order is kept, so summary i describes node i and the list can serve directly as the children
// of the next level.
Result<std::vector<IndexChild>, DatasetError> level_summaries(const std::vector<LevelNode>& level) {
  std::vector<IndexChild> out;
  out.reserve(level.size());
  for (const LevelNode& node : level) {
    auto summary = node.page.child_summary(node.address);
    if (!summary) return std::unexpected(child_count_overflow_error());
    out.push_back(std::move(*summary));
  }
  return out;
}

// Builds a single level above children; repeating it up to a root is the caller's part. Neighbours
// share a page, so the order of the children carries over. target decides how many are placed
// together, cap whether a finished page is refused.
Result<InternalLevel, DatasetError> build_internal_levels(const std::string& modality,
                                                          const std::vector<IndexChild>& children, uint32_t fanout,
                                                          uint64_t target, uint64_t cap) {
  auto make_page = [&](size_t start, size_t count) -> Result<IndexPage, DatasetError> {
    if (count == 0) return std::unexpected(protocol("an internal page cannot be empty"));
    IndexPage page;
    page.modality = modality;
    page.t_min = children[start].t_start;
    page.t_max = children[start].t_end;
    std::vector<IndexChild> entries(children.begin() + static_cast<ptrdiff_t>(start),
                                    children.begin() + static_cast<ptrdiff_t>(start + count));
    // The extent has to span all the children on the page, and the latest end need not be the last
    // child's.
    for (const IndexChild& c : entries) {
      page.t_min = std::min(page.t_min, c.t_start);
      page.t_max = std::max(page.t_max, c.t_end);
    }
    page.entries = std::move(entries);
    return page;
  };

  InternalLevel out;
  size_t pos = 0;
  while (pos < children.size()) {
    const size_t r = children.size() - pos;
    // No page takes more than fanout children. With fewer than two candidates there is nothing to
    // search and k stays 1.
    const size_t m = std::min<size_t>(fanout, r);
    size_t k = 1;
    if (m >= 2) {
      k = KV_TRY(largest_fitting_between(1, m, [&](size_t n) -> Result<bool, DatasetError> {
        // Arithmetic settles the usual case. When it gives no length, the trial page is built and
        // encoded, and a refusal by the encoder ends the build.
        if (const auto len = internal_len(modality, std::span(children).subspan(pos, n))) return *len <= target;
        const IndexPage probe = KV_TRY(make_page(pos, n));
        return KV_TRY(measure_page(probe)) <= target;
      }));
    }
    // Evens the pages out. With 300 children left, a fanout of 256 and all of them small, k is
    // 256, p is 2 and t is 150, which gives two pages of 150 instead of 256 and 44.
    const size_t p = (r + k - 1) / k;
    const size_t t = (r + p - 1) / p;
    IndexPage page = KV_TRY(make_page(pos, t));
    std::vector<uint8_t> bytes = KV_TRY(encode_kept(page));
    // A page with one child can exceed target, since nothing is measured when m is below 2; cap is
    // the firm limit.
    if (bytes.size() > cap) {
      return std::unexpected(protocol("one internal child encodes to " + to_string(bytes.size()) + " bytes, over the " +
                                      to_string(cap) + " byte page bound"));
    }
    // Tested ahead of the narrowing cast to the u32 widest.
    if (t > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("an internal page has too many children to represent"));
    }
    // The address is computed first, because the bytes are moved into the PageBody on the next
    // line.
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    out.pages.push_back(PageBody{address, std::move(bytes)});
    out.level.push_back(LevelNode{std::move(page), address});
    out.widest = std::max(out.widest, static_cast<uint32_t>(t));
    pos += t;
  }
  return out;
}

// Each trial has leaf build a page of k entries and measures that page, so the builder must cope
// with any count from 1 to n.
Result<size_t, DatasetError> longest_leaf_run(size_t n, const RunBuilder& leaf) {
  return longest_measured_run(n, [&](size_t k) -> Result<uint64_t, DatasetError> {
    return measure_page(KV_TRY(leaf(k)));
  });
}

Result<size_t, DatasetError> longest_measured_run(size_t n, const RunMeasure& measure) {
  // n must be at least 1, as one entry is measured before n is looked at. Success here also gives
  // the searches below a lower bound that is known to fit.
  const uint64_t first_len = KV_TRY(measure(1));
  if (first_len > PAGE_BOUND) {
    return std::unexpected(protocol("a single Track entry encodes to " + to_string(first_len) + " bytes, over the " +
                                    to_string(PAGE_BOUND) + " byte page bound; it cannot be placed on any page"));
  }
  auto fits = [&](size_t k) -> Result<bool, DatasetError> {
    return KV_TRY(measure(k)) <= PAGE_BOUND;
  };
  if (n <= 1) return size_t{1};
  if (n == 2) return largest_fitting_between(1, 2, fits);
  // Doubles k until a run no longer fits or the end is near, so a long list is not measured whole
  // for a short page. With n = 100 and room for 11 entries, 2, 4 and 8 fit, 16 does not, and the
  // search covers 8 to 15. With n = 20 and room for all, 16 fits and the search covers 16 to 20.
  size_t k = 2;
  while (KV_TRY(fits(k))) {
    if (2 * k >= n) return largest_fitting_between(k, n, fits);
    k *= 2;
  }
  // k failed and k / 2 fitted, so the answer lies between k / 2 and k - 1. The two meet only at k
  // = 2, where the answer is 1 without another trial.
  return k / 2 == k - 1 ? k / 2 : largest_fitting_between(k / 2, k - 1, fits);
}

Result<BuiltIndex, DatasetError> build_paged(const std::string& modality, size_t count, const LeafBuilder& leaf) {
  if (count == 0) {
    return std::unexpected(DatasetError::config(
        "an empty index is never paged: the inline form encodes to a few bytes and a paged tree with no leaves has "
        "no root to name"));
  }
  // bodies and pages grow in step, so equal positions describe the same page, and audit_tree
  // relies on that. Leaves come first and the root last.
  std::vector<PageBody> bodies;
  std::vector<IndexPage> pages;
  std::vector<LevelNode> level;

  size_t start = 0;
  while (start < count) {
    // Leaves are filled to the limit and the last one takes what remains: 10 entries at 4 to a
    // leaf give 4, 4 and 2. run is at least 1, so the loop advances.
    const size_t run = KV_TRY(
        longest_leaf_run(count - start, [&](size_t k) -> Result<IndexPage, DatasetError> { return leaf(start, k); }));
    IndexPage page = KV_TRY(leaf(start, run));
    std::vector<uint8_t> bytes = KV_TRY(encode_kept(page));
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    bodies.push_back(PageBody{address, std::move(bytes)});
    // A copy, since the next line moves the page into level.
    pages.push_back(page);
    level.push_back(LevelNode{std::move(page), address});
    start += run;
  }

  // A lone leaf is its own root, with height 1 and a fanout of 0 because no internal page exists.
  uint32_t height = 1;
  uint32_t widest = 0;
  while (level.size() >= 2) {
    const std::vector<IndexChild> children = KV_TRY(level_summaries(level));
    // target and cap are equal here, so even a page with a single child must stay within
    // PAGE_BOUND.
    InternalLevel next = KV_TRY(build_internal_levels(modality, children, INITIAL_FANOUT, PAGE_BOUND, PAGE_BOUND));
    KV_TRY(check_level_converges(level.size(), next.level.size()));
    for (PageBody& body : next.pages) bodies.push_back(std::move(body));
    for (const LevelNode& node : next.level) pages.push_back(node.page);
    widest = std::max(widest, next.widest);
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("paged index tree height overflowed u32"));
    }
    ++height;
    level = std::move(next.level);
  }

  // The root address and the page count are read before bodies is moved into the result.
  PagedReference reference{level.front().address, bodies.size(), count, height, widest};
  KV_TRY(audit_tree(reference, bodies, pages, count));
  return BuiltIndex{ObjectIndex(reference), std::move(bodies)};
}

// Works in two passes. The first checks each page by itself and fills by_address; the second walks
// from the root through that map and compares what it meets with the reference.
Result<void, DatasetError> audit_tree(const PagedReference& reference, const std::vector<PageBody>& bodies,
                                      const std::vector<IndexPage>& pages, uint64_t supplied_items) {
  if (bodies.size() != pages.size()) {
    return std::unexpected(protocol("the pager produced a different number of pages and page bodies"));
  }
  if (bodies.size() != reference.page_count) {
    return std::unexpected(protocol("the tree holds " + to_string(bodies.size()) +
                                    " pages but the reference declares page_count=" + to_string(reference.page_count)));
  }
  std::unordered_map<Multihash, const IndexPage*, MultihashHasher> by_address;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const PageBody& body = bodies[i];
    if (!check_address(ByteView(body.bytes.data(), body.bytes.size()), body.address)) {
      return std::unexpected(
          protocol("page " + body.address.to_base32() + " does not hash to the bytes recorded for it"));
    }
    // The walk below reads the decoded pages while callers receive the bytes, so the two must be
    // shown to say the same.
    if (KV_TRY(encode_page(pages[i])) != body.bytes) {
      return std::unexpected(
          protocol("page " + body.address.to_base32() + " was recorded with bytes its own body does not encode to"));
    }
    // emplace keeps the first of two pages with the same address. The distinct pages are then
    // fewer than the bodies, so such a duplicate fails in the walk or at the count after it.
    by_address.emplace(body.address, &pages[i]);
  }

  // The produced pages stand in for the store: a page is found by its
  // address among the bodies checked above, and one met twice is refused.
  // The budget comes first, so a walk longer than declared is named so
  // before the repeat that made it longer.
  std::unordered_set<Multihash, MultihashHasher> visited;
  using Cursor = fetch::TreeCursor<fetch::IndexPageForm, DatasetError>;
  Cursor cursor(reference.root, std::nullopt,
                Cursor::Descent{.order = fetch::TreeOrder::BreadthFirst,
                                .budget = reference.page_count,
                                .over_budget =
                                    [&] {
                                      return protocol("walking from the root visited more than the " +
                                                      to_string(reference.page_count) +
                                                      " pages declared; the tree contains a cycle or repeats a page");
                                    }},
                [&](const Multihash& address, uint32_t, const std::optional<IndexChild>&) -> Result<Cursor::Loaded, DatasetError> {
                  // insert reports whether the address is new, and the finished set gives the
                  // number of reachable pages compared after the walk.
                  if (!visited.insert(address).second) {
                    return std::unexpected(
                        protocol("page " + address.to_base32() + " is reachable more than once; the tree is not a tree"));
                  }
                  auto found = by_address.find(address);
                  if (found == by_address.end()) {
                    return std::unexpected(protocol("page " + address.to_base32() +
                                                    " is named as a child but was never produced; the tree has a hole "
                                                    "and a reader would fail to fetch it"));
                  }
                  // Shared without ownership: the pages outlive the walk.
                  return Cursor::Loaded(std::shared_ptr<const IndexPage>(std::shared_ptr<void>(), found->second));
                });
  uint64_t items = 0;
  uint64_t widest = 0;
  uint64_t depth = 0;
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    // Levels count from 0 at the root while tree_height counts pages along the path, so a lone
    // leaf at level 0 has depth 1.
    depth = std::max<uint64_t>(depth, uint64_t{visit->level} + 1);
    // Only leaves add to items; adding the children of internal pages too would mix page
    // references into the entry count.
    if (const std::vector<IndexChild>* children = visit->children()) {
      widest = std::max<uint64_t>(widest, children->size());
    } else if (__builtin_add_overflow(items, visit->page->size(), &items)) {
      return std::unexpected(child_count_overflow_error());
    }
  }

  if (visited.size() != bodies.size()) {
    return std::unexpected(protocol(to_string(visited.size()) + " pages are reachable from the root but " +
                                    to_string(bodies.size()) +
                                    " were produced; the difference is unreachable from the root a reader is given"));
  }
  // Three figures must agree: the entries found in the leaves, the entries supplied to the build
  // and the total in the reference.
  if (items != supplied_items || supplied_items != reference.total_items) {
    return std::unexpected(
        protocol("the reachable leaves hold " + to_string(items) + " entries and the reference declares total_items=" +
                 to_string(reference.total_items) + ", from " + to_string(supplied_items) + " supplied"));
  }
  // For a lone leaf both sides are 0, as the walk meets no internal page.
  if (widest != reference.fanout) {
    return std::unexpected(protocol("the widest internal page reachable from the root has " + to_string(widest) +
                                    " children but the reference declares fanout=" + to_string(reference.fanout)));
  }
  if (depth != reference.tree_height) {
    return std::unexpected(protocol("walking from the root reached depth " + to_string(depth) +
                                    " but the reference declares tree_height=" + to_string(reference.tree_height)));
  }
  return {};
}

}  // namespace kelvora::pager
