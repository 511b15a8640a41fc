#include "dataset/scalar_btree/tree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/cbor.h"
#include "core/multihash_set.h"
#include "core/object_key.h"
#include "dataset/fetch/tree_cursor.h"
#include "dataset/fetch/tree_forms.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora {

namespace {

// Keys order as scalar_btree::compare_keys orders them; two 8-byte keys
// (every numeric key) as big-endian words, without a call.
inline std::strong_ordering key_cmp(ByteView a, ByteView b) {
  if (a.size() == 8 && b.size() == 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    return __builtin_bswap64(x) <=> __builtin_bswap64(y);
  }
  return scalar_btree::compare_keys(a, b);
}

}  // namespace

bool ScalarKeyRange::contains(uint8_t op, const ScalarKeyRange& bounds, ByteView q) {
  switch (op) {
    case scalar_btree::kOpEq: return key_cmp(bounds.key_min, q) <= 0 && key_cmp(q, bounds.key_max) <= 0;
    case scalar_btree::kOpNe: return true;
    case scalar_btree::kOpLt: return key_cmp(bounds.key_min, q) < 0;
    case scalar_btree::kOpLe: return key_cmp(bounds.key_min, q) <= 0;
    case scalar_btree::kOpGt: return key_cmp(bounds.key_max, q) > 0;
    case scalar_btree::kOpGe: return key_cmp(bounds.key_max, q) >= 0;
    default: return false;
  }
}

namespace scalar_btree {
namespace {

constexpr std::string_view kPageLabel = "scalar B-tree page";
constexpr uint64_t kPageLimit = ScalarBTreePage::kMaxEncodedLen;

template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

Bytes bytes_of(ByteView v) { return Bytes::copy_from(v); }

std::strong_ordering rest_order(const ScalarBTreeLeafEntry& a, const ScalarBTreeLeafEntry& b);

// The canonical order of leaf entries, given their typed keys.
std::strong_ordering leaf_order(const ScalarBTreeLeafEntry& a, ByteView ka, const ScalarBTreeLeafEntry& b,
                                ByteView kb) {
  if (auto c = key_cmp(ka, kb); c != 0) return c;
  return rest_order(a, b);
}

// The leaf order of two entries with equal keys.
std::strong_ordering rest_order(const ScalarBTreeLeafEntry& a, const ScalarBTreeLeafEntry& b) {
  if (auto c = key_cmp(a.value.view(), b.value.view()); c != 0) return c;
  if (auto c = a.t_start <=> b.t_start; c != 0) return c;
  if (auto c = a.t_end <=> b.t_end; c != 0) return c;
  if (auto c = a.bucket_address <=> b.bucket_address; c != 0) return c;
  if (auto c = a.pack_offset <=> b.pack_offset; c != 0) return c;
  return a.byte_size <=> b.byte_size;
}

// The canonical order of internal entries: key_min, key_max, address.
bool summary_less(const ChildSummary& a, const ChildSummary& b) {
  if (auto c = key_cmp(a.key_min.view(), b.key_min.view()); c != 0) return c < 0;
  if (auto c = key_cmp(a.key_max.view(), b.key_max.view()); c != 0) return c < 0;
  return a.address < b.address;
}

// The encoded length of a page of `count` entries whose entries encode to
// `entries_len` bytes in all: the same arithmetic as the page codec's.
uint64_t page_len(bool internal, uint32_t level, uint64_t count, size_t algorithm_len, uint64_t entries_len) {
  const uint64_t word = internal ? 8 : 4;
  return 1 + 5 + 1 + word + 6 + cbor::head_len(level) + 8 + cbor::head_len(count) + 10 + cbor::head_len(algorithm_len) +
         algorithm_len + entries_len;
}

// The end of the longest run from `start`, at most `limit`, whose page fits
// the page limit; `start` itself when one item does not.
size_t fitting_end(const std::vector<uint64_t>& lens, size_t start, size_t limit, bool internal, uint32_t level,
                   size_t algorithm_len) {
  uint64_t sum = 0;
  size_t end = start;
  while (end < limit) {
    uint64_t next = 0;
    if (__builtin_add_overflow(sum, lens[end], &next)) break;
    if (page_len(internal, level, end - start + 1, algorithm_len, next) > kPageLimit) break;
    sum = next;
    ++end;
  }
  return end;
}

bool too_large(const ScalarBTreePageError& e) { return e.kind() == ScalarBTreePageError::Kind::PageTooLarge; }

// What a packed level reports.
struct PackTexts {
  // The single item too large for a page, and whether that is the input's
  // fault (Schema) rather than the tree's.
  std::string_view single_too_large;
  bool single_is_schema;
  std::string_view encode_prefix;
};

constexpr PackTexts kLeafTexts{"one scalar value cannot fit in a 64-KiB B-tree leaf", true,
                               "encode scalar B-tree leaf: "};
constexpr PackTexts kInternalTexts{"one scalar B-tree child cannot fit in an internal page", false,
                                   "encode scalar B-tree internal page: "};

std::unexpected<DatasetError> pack_failure(const PackTexts& texts, const ScalarBTreePageError& e, bool single) {
  if (single && too_large(e)) {
    return std::unexpected(texts.single_is_schema ? DatasetError::schema(std::string(texts.single_too_large))
                                                  : DatasetError::protocol(std::string(texts.single_too_large)));
  }
  return protocol(text::cat(texts.encode_prefix), e);
}

// Packs `items` (in order) into pages from the left: each page takes the
// longest run of at most `fanout` items that encodes within the page limit.
// `make(begin, end)` builds the page of items [begin, end), and
// `unmake(page, begin)` gives the items of a page not taken back; `done(begin,
// end, page, bytes)` receives each page in order.
template <class Make, class Unmake, class Done>
Result<void, DatasetError> pack(const std::vector<uint64_t>& lens, uint32_t fanout, bool internal, uint32_t level,
                                size_t algorithm_len, const PackTexts& texts, Make&& make, Unmake&& unmake,
                                Done&& done) {
  const size_t n = lens.size();
  size_t start = 0;
  while (start < n) {
    const size_t limit = start + std::min<size_t>(fanout, n - start);
    size_t end = fitting_end(lens, start, limit, internal, level, algorithm_len);
    if (end == start) {
      // Not even one item fits: encode it alone for the codec's own word.
      ScalarBTreePage one = make(start, start + 1);
      auto bytes = ScalarBTreePage::to_canonical_cbor(one);
      if (!bytes) return pack_failure(texts, bytes.error(), true);
      unmake(std::move(one), start);
      end = start + 1;  // the lengths disagreed with the codec; trust the codec
    }
    for (;;) {
      ScalarBTreePage page = make(start, end);
      auto bytes = ScalarBTreePage::to_canonical_cbor(page);
      if (bytes) {
        KV_TRY(done(start, end, std::move(page), std::move(*bytes)));
        break;
      }
      if (!too_large(bytes.error()) || end == start + 1) return pack_failure(texts, bytes.error(), end == start + 1);
      unmake(std::move(page), start);
      --end;
    }
    start = end;
  }
  return {};
}

// The leaf of entries [begin, end), moved out of `entries`.
ScalarBTreePage take_leaf(std::vector<ScalarBTreeLeafEntry>& entries, size_t begin, size_t end,
                          std::string_view algorithm) {
  std::vector<ScalarBTreeLeafEntry> run(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(begin)),
                                        std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
  return ScalarBTreePage{std::move(run), std::string(algorithm), 0};
}

// Moves the entries of a leaf not kept back to where take_leaf found them.
void give_back(std::vector<ScalarBTreeLeafEntry>& entries, ScalarBTreePage page, size_t begin) {
  auto& run = *page.entries.leaf();
  std::move(run.begin(), run.end(), entries.begin() + static_cast<ptrdiff_t>(begin));
}

// The encoded lengths of `n` leaf entries, the i-th being `at(i)`.
template <class At>
Result<std::vector<uint64_t>, DatasetError> leaf_lens(size_t n, At&& at) {
  std::vector<uint64_t> lens;
  lens.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto len = ScalarBTreeLeafEntry::encoded(at(i));
    if (!len) return pack_failure(kLeafTexts, len.error(), false);
    lens.push_back(*len);
  }
  return lens;
}

uint64_t internal_len(const Bytes& key_min, const Bytes& key_max) {
  return 1 + cbor::head_len(key_min.size()) + key_min.size() + cbor::head_len(key_max.size()) + key_max.size() + 2 +
         Multihash::kLength;
}

Result<ScalarKeyType, DatasetError> key_type_of(std::string_view algorithm, std::string_view prefix) {
  auto type = parse_key_type(algorithm);
  if (!type) return protocol(text::cat(prefix), type.error());
  return *type;
}

// The first entry whose key is not below q (or not above q, when `upper`).
Result<size_t, DatasetError> key_partition(ScalarKeyType type, const std::vector<ScalarBTreeLeafEntry>& list,
                                           ByteView q, bool upper) {
  size_t lo = 0;
  size_t hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    auto key = key_of(type, list[mid].value.view());
    if (!key) return protocol("scalar B-tree leaf key: ", key.error());
    const auto c = key_cmp(key->bytes(), q);
    if (c < 0 || (upper && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The run [begin, end) of a key-ordered leaf whose keys equal q.
Result<std::pair<size_t, size_t>, DatasetError> equal_run(ScalarKeyType type,
                                                          const std::vector<ScalarBTreeLeafEntry>& list, ByteView q) {
  const size_t begin = KV_TRY(key_partition(type, list, q, false));
  const size_t end = KV_TRY(key_partition(type, list, q, true));
  return std::pair{begin, end};
}

}  // namespace

bool key_matches(uint8_t op, ByteView key, ByteView q) {
  const auto c = key_cmp(key, q);
  switch (op) {
    case kOpEq: return c == 0;
    case kOpNe: return c != 0;
    case kOpLt: return c < 0;
    case kOpLe: return c <= 0;
    case kOpGt: return c > 0;
    case kOpGe: return c >= 0;
    default: return false;
  }
}

TreeSource TreeSource::of(const DatasetView& view, ModalityTag modality) {
  return TreeSource{*view.cache, *view.connector, view.timeline, std::move(modality)};
}

std::string TreeSource::page_key(const Multihash& address) const {
  return ObjectKey::track_index_page(timeline, modality, address).to_path();
}

// ---------------------------------------------------------------------------
// Page load and walk

namespace {

// The page at `address`, read verified and decoded.
Result<ScalarBTreePage, DatasetError> read_page(const TreeSource& source, const Multihash& address, Bytes& bytes) {
  const std::string key = source.page_key(address);
  bytes = KV_TRY(fetch::get_verified_object(source.connector, key, address, kPageLabel));
  auto decoded = fetch::ScalarBTreePageForm::decode(bytes);
  if (!decoded) return protocol(text::cat("decode scalar B-tree page ", address.display(), ": "), decoded.error());
  return std::move(*decoded);
}

Result<void, DatasetError> check_algorithm(const LoadContext& context, const ScalarBTreePage& page) {
  if (page.algorithm != context.algorithm) {
    return protocol(
        text::cat("scalar B-tree page algorithm `", page.algorithm, "` does not match `", context.algorithm, "`"));
  }
  return {};
}

// The checks every loaded page meets: its level and its fanout.
Result<void, DatasetError> check_placed(const LoadContext& context, const ScalarBTreePage& page, uint32_t level) {
  if (page.level != level) {
    return protocol(text::cat("scalar B-tree page level ", page.level, " does not match expected ", level));
  }
  if (page.type() == ScalarBTreePageType::Internal) {
    if (page.entries.size() > context.params.internal_fanout) {
      return protocol("scalar B-tree internal page exceeds internal_fanout");
    }
  } else if (page.entries.size() > context.params.leaf_fanout) {
    return protocol("scalar B-tree leaf exceeds leaf_fanout");
  }
  return {};
}

}  // namespace

Result<PageHandle, DatasetError> load_page(const LoadContext& context, const Multihash& address, uint32_t level) {
  PageHandle page;
  if (context.produced != nullptr) {
    if (auto it = context.produced->find(address); it != context.produced->end()) page = it->second;
  }
  if (!page && context.read != nullptr) {
    if (auto it = context.read->find(address); it != context.read->end()) page = it->second;
  }
  if (!page) {
    page = context.source.cache.get<ScalarBTreePage>(address);
    if (!page) {
      Bytes bytes;
      page = std::make_shared<const ScalarBTreePage>(KV_TRY(read_page(context.source, address, bytes)));
      context.source.cache.insert<ScalarBTreePage>(address, page, bytes.size());
    }
    KV_TRY(check_algorithm(context, *page));
    if (context.read != nullptr) context.read->emplace(address, page);
  }
  KV_TRY(check_placed(context, *page, level));
  return page;
}

namespace {

using Cursor = fetch::TreeCursor<fetch::ScalarBTreePageForm, DatasetError>;

// How a walk gets its pages: through the source's cache, or (`own`) read
// and decoded for this walk alone, so its leaves can be moved out.
struct WalkPages {
  bool own = false;
};

// Reads of a whole walk taken from the queue together, and how many of them
// run at once when the caller is on a runtime (none: one by one).
constexpr size_t kWholeWalkWindow = 256;
constexpr size_t kWholeWalkInFlight = 16;
// The most pages a whole walk's revisit set is sized for up front (a ranged
// walk reads a few paths and sizes nothing): the declared page_count is the
// tree's own word, so a larger tree grows the set as it is read.
constexpr uint64_t kReservedPages = uint64_t{1} << 18;

// The run [begin, end) of a key-ordered leaf whose keys meet `condition`,
// given the run of keys equal to its q; Ne, whose matches are two runs, is
// not asked here.
std::pair<size_t, size_t> condition_run(uint8_t op, std::pair<size_t, size_t> equal, size_t size) {
  switch (op) {
    case kOpEq: return equal;
    case kOpLt: return {0, equal.first};
    case kOpLe: return {0, equal.second};
    case kOpGt: return {equal.second, size};
    case kOpGe: return {equal.first, size};
    default: return {0, 0};
  }
}

// The entries of one leaf whose keys meet every condition, appended to
// `found` in leaf order.
Result<void, DatasetError> take_matching(ScalarKeyType type, const std::vector<ScalarBTreeLeafEntry>& list,
                                         std::span<const KeyCondition> conditions,
                                         std::vector<ScalarBTreeLeafEntry>& found) {
  const auto take = [&](size_t begin, size_t end) {
    if (begin < end) {
      found.insert(found.end(), list.begin() + static_cast<ptrdiff_t>(begin),
                   list.begin() + static_cast<ptrdiff_t>(end));
    }
  };
  // Every decoded page is in key order, so the matches of each comparison
  // are the entries before, at or after the run of keys equal to its q.
  if (conditions.size() == 1 && conditions.front().op == kOpNe) {
    const auto [equal_begin, equal_end] = KV_TRY(equal_run(type, list, conditions.front().q));
    take(0, equal_begin);
    take(equal_end, list.size());
    return {};
  }
  if (std::ranges::any_of(conditions, [](const KeyCondition& c) { return c.op == kOpNe; })) {
    for (const ScalarBTreeLeafEntry& entry : list) {
      auto key = key_of(type, entry.value.view());
      if (!key) return protocol("scalar B-tree leaf key: ", key.error());
      const bool all =
          std::ranges::all_of(conditions, [&](const KeyCondition& c) { return key_matches(c.op, key->bytes(), c.q); });
      if (all) found.push_back(entry);
    }
    return {};
  }
  size_t begin = 0;
  size_t end = list.size();
  for (const KeyCondition& c : conditions) {
    const auto [b, e] = condition_run(c.op, KV_TRY(equal_run(type, list, c.q)), list.size());
    begin = std::max(begin, b);
    end = std::min(end, e);
  }
  take(begin, end);
  return {};
}

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_pages(const TreeSource& source, std::string_view algorithm,
                                                                   const BTreeParams& params,
                                                                   const ScalarBTreeReference& reference,
                                                                   std::span<const KeyCondition> conditions,
                                                                   WalkPages pages) {
  if (reference.tree_height == 0 || reference.page_count == 0 || reference.total_entries == 0) {
    return protocol("scalar B-tree reference contains a zero count");
  }
  const LoadContext context{source, algorithm, params};
  const bool everything = conditions.empty();
  std::vector<ScalarBTreeLeafEntry> found;
  // The leaves of a whole walk, concatenated once all are read into a list
  // of their exact size: shared pages are copied, the walk's own moved (a
  // walk's pages are all of one kind, so one of the two stays empty).
  std::vector<PageHandle> leaves;
  std::vector<std::vector<ScalarBTreeLeafEntry>> taken;
  size_t whole_leaves = 0;
  const auto type = parse_key_type(algorithm);
  // A whole walk reads breadth first: every leaf sits at level 0 (each page
  // is held to its level), so the leaves still come in tree order, and the
  // reads of a window can overlap.
  Cursor::Descent descent{
      .order = everything ? fetch::TreeOrder::BreadthFirst : fetch::TreeOrder::DepthFirst,
      .budget = reference.page_count,
      .over_budget = [] { return DatasetError::protocol("scalar B-tree exceeds its declared page_count"); },
      .revisit = fetch::Revisit::Refuse,
      .revisited = [](const Multihash&) { return DatasetError::protocol("scalar B-tree repeats a page address"); },
      .descend = [&](const Cursor::Visit&, const ScalarBTreeInternalEntry& child) -> Result<bool, DatasetError> {
        const ScalarKeyRange bounds{child.key_min.view(), child.key_max.view()};
        return std::ranges::all_of(conditions,
                                   [&](const KeyCondition& c) { return ScalarKeyRange::contains(c.op, bounds, c.q); });
      },
      .window = everything ? kWholeWalkWindow : 1,
      .in_flight = everything ? kWholeWalkInFlight : 1,
      .expected = everything ? std::min(reference.page_count, kReservedPages) : 0};
  // Levels count down from tree_height - 1 at the root.
  Cursor cursor(reference.root, std::nullopt, std::move(descent),
                [&](const Multihash& address, uint32_t depth,
                    const std::optional<ScalarBTreeInternalEntry>&) -> Result<Cursor::Loaded, DatasetError> {
                  const uint32_t level = reference.tree_height - 1 - depth;
                  if (!pages.own) return load_page(context, address, level);
                  Bytes bytes;
                  ScalarBTreePage page = KV_TRY(read_page(source, address, bytes));
                  KV_TRY(check_algorithm(context, page));
                  KV_TRY(check_placed(context, page, level));
                  return Cursor::Loaded(std::move(page));
                });
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    const PageHandle& page = visit->page;
    if (page->entries.leaf() == nullptr) continue;
    const auto& list = *page->entries.leaf();
    if (everything) {
      whole_leaves += list.size();
      if (visit->owned != nullptr) {
        taken.push_back(std::move(*visit->owned->entries.leaf()));
      } else {
        leaves.push_back(page);
      }
      continue;
    }
    if (std::ranges::any_of(conditions, [](const KeyCondition& c) { return c.op > kOpGe; })) continue;
    if (!type) return protocol("scalar B-tree leaf key: ", type.error());
    KV_TRY(take_matching(*type, list, conditions, found));
  }
  if (everything) {
    found.reserve(whole_leaves);
    for (const PageHandle& leaf : leaves) {
      const auto& list = *leaf->entries.leaf();
      found.insert(found.end(), list.begin(), list.end());
    }
    for (auto& list : taken) {
      found.insert(found.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    leaves.clear();
    taken.clear();
    if (cursor.pages_read() != reference.page_count) {
      return protocol(
          text::cat("scalar B-tree declared ", reference.page_count, " pages but contains ", cursor.pages_read()));
    }
    if (found.size() != reference.total_entries) {
      return protocol(
          text::cat("scalar B-tree declared ", reference.total_entries, " entries but contains ", found.size()));
    }
  }
  return found;
}

}  // namespace

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk(const TreeSource& source, std::string_view algorithm,
                                                             const BTreeParams& params,
                                                             const ScalarBTreeReference& reference, uint8_t op,
                                                             ByteView q) {
  if (op == kNoPredicate) return walk_pages(source, algorithm, params, reference, {}, WalkPages{});
  const KeyCondition condition{op, q};
  return walk_pages(source, algorithm, params, reference, std::span(&condition, 1), WalkPages{});
}

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_conditions(const TreeSource& source,
                                                                        std::string_view algorithm,
                                                                        const BTreeParams& params,
                                                                        const ScalarBTreeReference& reference,
                                                                        std::span<const KeyCondition> conditions) {
  if (conditions.empty()) return std::unexpected(DatasetError::protocol("scalar B-tree walk without a condition"));
  return walk_pages(source, algorithm, params, reference, conditions, WalkPages{});
}

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_future(const TreeSource& source,
                                                                    std::string_view algorithm,
                                                                    const BTreeParams& params,
                                                                    const ScalarBTreeReference& reference) {
  return walk(source, algorithm, params, reference, kNoPredicate, {});
}

namespace {

// A whole-tree walk as cached under the tree's root, with what it was
// checked against: a read under other parameters walks again.
struct WalkedTree {
  std::string algorithm;
  BTreeParams params;
  ScalarBTreeReference reference;
  std::string modality;
  std::vector<ScalarBTreeLeafEntry> entries;
};

}  // namespace

Result<std::shared_ptr<const std::vector<ScalarBTreeLeafEntry>>, DatasetError> walk_whole_shared(
    const TreeSource& source, std::string_view algorithm, const BTreeParams& params,
    const ScalarBTreeReference& reference) {
  using Entries = std::vector<ScalarBTreeLeafEntry>;
  const auto same = [&](const WalkedTree& walked) {
    return walked.algorithm == algorithm && walked.params == params && walked.reference == reference &&
           walked.modality == source.modality.text();
  };
  if (auto cached = source.cache.get<WalkedTree>(reference.root); cached && same(*cached)) {
    return std::shared_ptr<const Entries>(cached, &cached->entries);
  }
  // The walk is kept whole under the root, so its pages are read for it
  // alone rather than also kept one by one.
  Entries entries = KV_TRY(walk_pages(source, algorithm, params, reference, {}, WalkPages{.own = true}));
  uint64_t size = entries.size() * sizeof(ScalarBTreeLeafEntry);
  for (const ScalarBTreeLeafEntry& e : entries) size += e.value.size();
  auto walked = source.cache.insert(
      reference.root,
      WalkedTree{std::string(algorithm), params, reference, std::string(source.modality.text()), std::move(entries)},
      size);
  return std::shared_ptr<const Entries>(walked, &walked->entries);
}

Result<std::vector<ScalarBTreeLeafEntry>, DatasetError> walk_range_future(const TreeSource& source,
                                                                          std::string_view algorithm,
                                                                          const BTreeParams& params,
                                                                          const ScalarBTreeReference& reference,
                                                                          uint8_t op, ByteView q) {
  return walk(source, algorithm, params, reference, op, q);
}

// ---------------------------------------------------------------------------
// Bulk build

namespace {

// A page the builder made, as its parent will describe it.
struct BuildSummary {
  ChildSummary child;
  uint64_t count = 0;
};

// The entries a build takes, by position: `at(i)` reads one, `take(i)`
// gives it to a leaf and `put_back(i, e)` returns one a leaf did not keep.
// A list the build owns hands its entries over.
struct OwnedEntries {
  std::vector<ScalarBTreeLeafEntry>& list;
  size_t size() const { return list.size(); }
  const ScalarBTreeLeafEntry& at(size_t i) const { return list[i]; }
  ScalarBTreeLeafEntry take(size_t i) { return std::move(list[i]); }
  void put_back(size_t i, ScalarBTreeLeafEntry&& e) { list[i] = std::move(e); }
  void clear() { list.clear(); }
};

// Entries held elsewhere are copied into the leaves.
struct BorrowedEntries {
  std::span<const ScalarBTreeLeafEntry* const> list;
  size_t size() const { return list.size(); }
  const ScalarBTreeLeafEntry& at(size_t i) const { return *list[i]; }
  ScalarBTreeLeafEntry take(size_t i) const { return *list[i]; }
  void put_back(size_t, ScalarBTreeLeafEntry&&) const {}
  void clear() const {}
};

template <class Entries>
Result<BuiltTree, DatasetError> build_tree(std::string_view algorithm, uint32_t leaf_fanout, uint32_t internal_fanout,
                                           Entries entries) {
  if (entries.size() == 0) return protocol("cannot build a scalar B-tree with no leaf entries");
  const size_t n = entries.size();

  // Keys once, in input order; text keys point into the values' storage,
  // which moving an entry does not move.
  const ScalarKeyType type = KV_TRY(key_type_of(algorithm, "scalar B-tree key: "));
  struct Keyed {
    ScalarKeyRef key;
    size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto key = key_of(type, entries.at(i).value.view());
    if (!key) return protocol("scalar B-tree key: ", key.error());
    keyed.push_back(Keyed{*key, i});
  }
  const auto in_order = [&](const Keyed& a, const Keyed& b) {
    return leaf_order(entries.at(a.index), a.key.bytes(), entries.at(b.index), b.key.bytes()) < 0;
  };
  // Every field takes part in the order, so entries it ties are equal and
  // any sorted arrangement builds the same pages. Input that is already two
  // sorted runs (the two sides of a merge) is merged rather than sorted.
  const auto split = std::is_sorted_until(keyed.begin(), keyed.end(), in_order);
  if (split != keyed.end()) {
    if (std::is_sorted(split, keyed.end(), in_order)) {
      std::inplace_merge(keyed.begin(), split, keyed.end(), in_order);
    } else {
      std::sort(keyed.begin(), keyed.end(), in_order);
    }
  }

  if (leaf_fanout < 2 || internal_fanout < 2) return protocol("scalar B-tree fanouts must be at least two");

  // The leaves take their entries straight from `entries` in key order.
  const std::vector<uint64_t> lens =
      KV_TRY(leaf_lens(n, [&](size_t i) -> const ScalarBTreeLeafEntry& { return entries.at(keyed[i].index); }));
  std::vector<BuiltPage> pages;
  std::vector<BuildSummary> level_nodes;
  KV_TRY(pack(
      lens, leaf_fanout, false, 0, algorithm.size(), kLeafTexts,
      [&](size_t begin, size_t end) {
        std::vector<ScalarBTreeLeafEntry> run;
        run.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) run.push_back(entries.take(keyed[i].index));
        return ScalarBTreePage{std::move(run), std::string(algorithm), 0};
      },
      [&](ScalarBTreePage page, size_t begin) {
        auto& run = *page.entries.leaf();
        for (size_t i = 0; i < run.size(); ++i) entries.put_back(keyed[begin + i].index, std::move(run[i]));
      },
      [&](size_t begin, size_t end, ScalarBTreePage page, std::vector<uint8_t> bytes) -> Result<void, DatasetError> {
        const Multihash address = Multihash::hash_bytes(ByteView(bytes));
        ChildSummary child{bytes_of(keyed[begin].key.bytes()), bytes_of(keyed[end - 1].key.bytes()), 0, address};
        level_nodes.push_back(BuildSummary{std::move(child), end - begin});
        pages.push_back(BuiltPage{address, std::make_shared<const ScalarBTreePage>(std::move(page)), std::move(bytes)});
        return {};
      }));
  keyed.clear();
  entries.clear();

  while (level_nodes.size() > 1) {
    const uint32_t level = level_nodes.front().child.level;
    // Leaves whose keys are all equal have equal bounds; a page lists such
    // children by address, as every internal page must.
    std::stable_sort(level_nodes.begin(), level_nodes.end(),
                     [](const BuildSummary& a, const BuildSummary& b) { return summary_less(a.child, b.child); });
    std::vector<uint64_t> child_lens;
    child_lens.reserve(level_nodes.size());
    for (const BuildSummary& s : level_nodes) child_lens.push_back(internal_len(s.child.key_min, s.child.key_max));
    std::vector<BuildSummary> next;
    KV_TRY(pack(
        child_lens, internal_fanout, true, level + 1, algorithm.size(), kInternalTexts,
        [&](size_t begin, size_t end) {
          std::vector<ScalarBTreeInternalEntry> run;
          run.reserve(end - begin);
          for (size_t i = begin; i < end; ++i) {
            const ChildSummary& c = level_nodes[i].child;
            run.push_back(ScalarBTreeInternalEntry{c.key_min, c.key_max, c.address});
          }
          return ScalarBTreePage{std::move(run), std::string(algorithm), level + 1};
        },
        [](ScalarBTreePage, size_t) {},
        [&](size_t begin, size_t end, ScalarBTreePage page, std::vector<uint8_t> bytes) -> Result<void, DatasetError> {
          uint64_t count = 0;
          for (size_t i = begin; i < end; ++i) {
            if (level_nodes[i].child.level != level) return protocol("scalar B-tree builder mixed child levels");
            count += level_nodes[i].count;
          }
          const Multihash address = Multihash::hash_bytes(ByteView(bytes));
          ChildSummary child{level_nodes[begin].child.key_min, level_nodes[end - 1].child.key_max, level + 1, address};
          next.push_back(BuildSummary{std::move(child), count});
          pages.push_back(
              BuiltPage{address, std::make_shared<const ScalarBTreePage>(std::move(page)), std::move(bytes)});
          return {};
        }));
    if (next.size() == level_nodes.size()) return protocol("scalar B-tree internal pages cannot fit a branching node");
    level_nodes = std::move(next);
  }

  const BuildSummary& root = level_nodes.front();
  const ScalarBTreeReference reference{root.child.address, pages.size(), root.count, root.child.level + 1};
  return BuiltTree{std::move(pages), reference};
}

}  // namespace

Result<BuiltTree, DatasetError> build(std::string_view algorithm, uint32_t leaf_fanout, uint32_t internal_fanout,
                                      std::vector<ScalarBTreeLeafEntry> entries) {
  return build_tree(algorithm, leaf_fanout, internal_fanout, OwnedEntries{entries});
}

Result<BuiltTree, DatasetError> build(std::string_view algorithm, uint32_t leaf_fanout, uint32_t internal_fanout,
                                      std::span<const ScalarBTreeLeafEntry* const> entries) {
  return build_tree(algorithm, leaf_fanout, internal_fanout, BorrowedEntries{entries});
}

// ---------------------------------------------------------------------------
// Copy-on-write insert

namespace {

// Repacks a leaf's sorted entries into new produced leaves.
Result<std::vector<ChildSummary>, DatasetError> pack_leaves(BatchContext& batch, ScalarKeyType type,
                                                            std::vector<ScalarBTreeLeafEntry> entries) {
  const std::vector<uint64_t> lens =
      KV_TRY(leaf_lens(entries.size(), [&](size_t i) -> const ScalarBTreeLeafEntry& { return entries[i]; }));
  std::vector<ChildSummary> out;
  KV_TRY(pack(
      lens, batch.params.leaf_fanout, false, 0, batch.algorithm.size(), kLeafTexts,
      [&](size_t begin, size_t end) { return take_leaf(entries, begin, end, batch.algorithm); },
      [&](ScalarBTreePage page, size_t begin) { give_back(entries, std::move(page), begin); },
      [&](size_t, size_t, ScalarBTreePage page, std::vector<uint8_t> bytes) -> Result<void, DatasetError> {
        const Multihash address = Multihash::hash_bytes(ByteView(bytes));
        const auto& run = *page.entries.leaf();
        auto first = key_of(type, run.front().value.view());
        if (!first) return protocol("scalar B-tree page bounds: ", first.error());
        auto last = key_of(type, run.back().value.view());
        if (!last) return protocol("scalar B-tree page bounds: ", last.error());
        out.push_back(ChildSummary{bytes_of(first->bytes()), bytes_of(last->bytes()), 0, address});
        batch.produced.insert_or_assign(address, std::make_shared<const ScalarBTreePage>(std::move(page)));
        return {};
      }));
  return out;
}

// One internal page on the way down: where it is, whether the batch made
// it, and which child the entry goes to.
struct PathStep {
  Multihash address;
  uint32_t level;
  PageHandle page;
  bool produced;
  size_t chosen;
};

// The path from `address` to the leaf `entry` belongs in, one page a level:
// at each internal page the last child whose key_min is at most the entry's
// key (the first when none is). Pages are loaded as the walks load them,
// each held to its level and to the bounds its parent records, and the
// path is held to `level` + 1 pages. The leaf is last.
Result<std::vector<PathStep>, DatasetError> descend_to_leaf(BatchContext& batch, const Multihash& address,
                                                            uint32_t level, const ScalarBTreeLeafEntry& entry) {
  using Cursor = fetch::TreeCursor<fetch::ScalarBTreePageForm, DatasetError>;
  const LoadContext loader = batch.loader();
  std::optional<ScalarKeyRef> key;
  // The child of the page last checked that the descent follows.
  size_t chosen = 0;
  Cursor::Descent descent{
      .order = fetch::TreeOrder::DepthFirst,
      .levels = uint64_t{level} + 1,
      .too_deep = [](const Multihash&,
                     uint32_t) { return DatasetError::protocol("scalar B-tree is deeper than its height"); },
      .revisit = fetch::Revisit::Refuse,
      .revisited = [](const Multihash&) { return DatasetError::protocol("scalar B-tree repeats a page address"); },
      .check = [&](const Cursor::Visit& visit) -> Result<void, DatasetError> {
        if (const auto& child = visit.descriptor) {
          auto bounds = ScalarBTreePage::key_bounds(*visit.page);
          if (!bounds) return protocol("scalar child bounds: ", bounds.error());
          if (key_cmp(ByteView(bounds->first), child->key_min.view()) != 0 ||
              key_cmp(ByteView(bounds->second), child->key_max.view()) != 0) {
            return protocol("scalar B-tree child bounds do not match the addressed page");
          }
        }
        const auto* children = visit.children();
        if (children == nullptr) return {};
        if (!key) {
          const ScalarKeyType type = KV_TRY(key_type_of(batch.algorithm, "scalar B-tree key: "));
          auto k = key_of(type, entry.value.view());
          if (!k) return protocol("scalar B-tree key: ", k.error());
          key = *k;
        }
        if (children->empty()) return protocol("scalar B-tree internal page is empty");
        chosen = 0;
        for (size_t i = children->size(); i-- > 0;) {
          if (key_cmp((*children)[i].key_min.view(), key->bytes()) <= 0) {
            chosen = i;
            break;
          }
        }
        return {};
      },
      .descend = [&chosen](const Cursor::Visit& parent, const ScalarBTreeInternalEntry& child)
          -> Result<bool, DatasetError> { return &child == &(*parent.children())[chosen]; }};
  Cursor cursor(address, std::nullopt, std::move(descent),
                [&](const Multihash& at, uint32_t depth, const std::optional<ScalarBTreeInternalEntry>&) {
                  return load_page(loader, at, level - depth);
                });
  std::vector<PathStep> path;
  while (const Cursor::Visit* visit = KV_TRY(cursor.next())) {
    path.push_back(PathStep{visit->address, level - visit->level, visit->page, batch.produced.contains(visit->address),
                            visit->leaf() ? 0 : chosen});
  }
  if (path.empty() || path.back().page->entries.leaf() == nullptr) {
    return protocol("scalar B-tree descent reached no leaf");
  }
  return path;
}

}  // namespace

Result<UpdateStep, DatasetError> update(BatchContext& batch, const Multihash& address, uint32_t level,
                                        const ScalarBTreeLeafEntry& entry) {
  std::vector<PathStep> path = KV_TRY(descend_to_leaf(batch, address, level, entry));
  const Multihash current = path.back().address;
  const bool current_produced = path.back().produced;
  PageHandle page = std::move(path.back().page);
  path.pop_back();

  // The leaf: the new entry joins the others in canonical order (a stored
  // or produced page is already in it), after any equal entry.
  const ScalarKeyType type = KV_TRY(key_type_of(batch.algorithm, "scalar B-tree key: "));
  auto new_key = key_of(type, entry.value.view());
  if (!new_key) return protocol("scalar B-tree key: ", new_key.error());
  const std::vector<ScalarBTreeLeafEntry>& old = *page->entries.leaf();
  size_t lo = 0;
  size_t hi = old.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    auto mid_key = key_of(type, old[mid].value.view());
    if (!mid_key) return protocol("scalar B-tree key: ", mid_key.error());
    if (leaf_order(entry, new_key->bytes(), old[mid], mid_key->bytes()) < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  std::vector<ScalarBTreeLeafEntry> merged;
  merged.reserve(old.size() + 1);
  merged.insert(merged.end(), old.begin(), old.begin() + static_cast<ptrdiff_t>(lo));
  merged.push_back(entry);
  merged.insert(merged.end(), old.begin() + static_cast<ptrdiff_t>(lo), old.end());
  if (current_produced) batch.produced.erase(current);
  page.reset();

  UpdateStep step;
  step.summaries = KV_TRY(pack_leaves(batch, type, std::move(merged)));
  step.delta = step.summaries.size() - 1;

  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const auto& entries = *it->page->entries.internal();
    std::vector<ChildSummary> children;
    children.reserve(entries.size() + step.summaries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i == it->chosen) {
        for (ChildSummary& s : step.summaries) children.push_back(std::move(s));
      } else {
        children.push_back(
            ChildSummary{entries[i].key_min, entries[i].key_max, it->level - 1, entries[i].child_address});
      }
    }
    if (it->produced) batch.produced.erase(it->address);
    step.summaries = KV_TRY(path_copy_internal(batch, it->level, std::move(children)));
    if (__builtin_add_overflow(step.delta, step.summaries.size() - 1, &step.delta)) {
      return protocol("scalar B-tree page count overflow");
    }
  }
  return step;
}

Result<std::vector<ChildSummary>, DatasetError> path_copy_internal(BatchContext& batch, uint32_t level,
                                                                   std::vector<ChildSummary> children) {
  for (const ChildSummary& c : children) {
    if (c.level != level - 1) return protocol("scalar B-tree path-copy mixed child levels");
  }
  std::sort(children.begin(), children.end(), summary_less);
  std::vector<uint64_t> lens;
  lens.reserve(children.size());
  for (const ChildSummary& c : children) lens.push_back(internal_len(c.key_min, c.key_max));
  std::vector<ChildSummary> out;
  KV_TRY(pack(
      lens, batch.params.internal_fanout, true, level, batch.algorithm.size(), kInternalTexts,
      [&](size_t begin, size_t end) {
        std::vector<ScalarBTreeInternalEntry> run;
        run.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
          run.push_back(ScalarBTreeInternalEntry{children[i].key_min, children[i].key_max, children[i].address});
        }
        return ScalarBTreePage{std::move(run), batch.algorithm, level};
      },
      [](ScalarBTreePage, size_t) {},
      [&](size_t begin, size_t end, ScalarBTreePage page, std::vector<uint8_t> bytes) -> Result<void, DatasetError> {
        const Multihash address = Multihash::hash_bytes(ByteView(bytes));
        batch.produced.insert_or_assign(address, std::make_shared<const ScalarBTreePage>(std::move(page)));
        out.push_back(ChildSummary{children[begin].key_min, children[end - 1].key_max, level, address});
        return {};
      }));
  return out;
}

Result<std::vector<std::pair<Multihash, PageHandle>>, DatasetError> collect_path_copy_pages(BatchContext& batch,
                                                                                            const Multihash& root) {
  std::vector<Multihash> stack{root};
  MultihashSet visited;
  std::vector<std::pair<Multihash, PageHandle>> records;
  while (!stack.empty()) {
    const Multihash address = stack.back();
    stack.pop_back();
    if (visited.insert(address)) return protocol("scalar B-tree path-copy produced a repeated page address");
    auto it = batch.produced.find(address);
    if (it == batch.produced.end()) continue;  // an unchanged page of the old tree
    PageHandle page = std::move(it->second);
    batch.produced.erase(it);
    if (const auto* children = page->entries.internal()) {
      for (const ScalarBTreeInternalEntry& c : *children) stack.push_back(c.child_address);
    }
    records.emplace_back(address, std::move(page));
  }
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return records;
}

Result<InsertedTree, DatasetError> insert_entries(BatchContext& batch, ScalarBTreeReference reference,
                                                  const std::vector<ScalarBTreeLeafEntry>& entries) {
  // Fanouts below two could never reduce a split level to one root.
  if (batch.params.leaf_fanout < 2 || batch.params.internal_fanout < 2) {
    return protocol("scalar B-tree fanouts must be at least two");
  }
  constexpr uint32_t kTopLevel = std::numeric_limits<uint32_t>::max();
  for (const ScalarBTreeLeafEntry& entry : entries) {
    UpdateStep step = KV_TRY(update(batch, reference.root, reference.tree_height - 1, entry));
    if (__builtin_add_overflow(reference.page_count, step.delta, &reference.page_count)) {
      return protocol("scalar B-tree page count overflow");
    }
    if (__builtin_add_overflow(reference.total_entries, uint64_t{1}, &reference.total_entries)) {
      return protocol("scalar B-tree entry count overflow");
    }
    std::vector<ChildSummary> summaries = std::move(step.summaries);
    while (summaries.size() > 1) {
      const uint32_t level = summaries.front().level;
      if (level == kTopLevel) return protocol("scalar B-tree height overflow");
      summaries = KV_TRY(path_copy_internal(batch, level + 1, std::move(summaries)));
      if (__builtin_add_overflow(reference.page_count, summaries.size(), &reference.page_count)) {
        return protocol("scalar B-tree page count overflow");
      }
    }
    if (summaries.empty()) return protocol("scalar B-tree insert produced no root");
    if (summaries.front().level == kTopLevel) return protocol("scalar B-tree height overflow");
    reference.root = summaries.front().address;
    reference.tree_height = summaries.front().level + 1;
  }

  auto collected = KV_TRY(collect_path_copy_pages(batch, reference.root));
  if (collected.size() > reference.page_count) {
    return protocol("scalar B-tree path-copy wrote more pages than the resulting tree contains");
  }
  InsertedTree out{reference, {}};
  out.pages.reserve(collected.size());
  for (auto& [address, page] : collected) {
    auto bytes = ScalarBTreePage::to_canonical_cbor(*page);
    if (!bytes) {
      return pack_failure(page->type() == ScalarBTreePageType::Leaf ? kLeafTexts : kInternalTexts, bytes.error(),
                          false);
    }
    out.pages.push_back(BuiltPage{address, std::move(page), std::move(*bytes)});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Batch merge

namespace {

constexpr size_t kNoParent = std::numeric_limits<size_t>::max();

// What a page of one level may hold.
struct PageShape {
  bool internal = false;
  uint32_t level = 0;
  uint32_t fanout = 0;
  size_t algorithm_len = 0;

  // Whether a page of `count` items encoding to `entries_len` bytes fits.
  bool fits(uint64_t count, uint64_t entries_len) const {
    return count <= fanout && page_len(internal, level, count, algorithm_len, entries_len) <= kPageLimit;
  }
  // How far such a page is towards its count or its byte limit, whichever
  // it is nearer: a page at either limit scores full(). For pages that fit.
  uint64_t fill(uint64_t count, uint64_t entries_len) const {
    return std::max(count * kPageLimit, page_len(internal, level, count, algorithm_len, entries_len) * fanout);
  }
  uint64_t full() const { return kPageLimit * fanout; }
  bool under_half(uint64_t count, uint64_t entries_len) const { return fill(count, entries_len) * 2 < full(); }
};

// Where to split the items of two neighbouring pages, [0, first) and
// [first, lens.size()), when the second is under half full: the split that
// leaves the fuller of the two least full (`first` when none is better).
size_t even_split(const std::vector<uint64_t>& lens, size_t first, const PageShape& shape) {
  const size_t n = lens.size();
  uint64_t total = 0;
  for (uint64_t len : lens) total += len;
  uint64_t left = 0;
  for (size_t i = 0; i < first; ++i) left += lens[i];
  if (!shape.under_half(n - first, total - left)) return first;
  size_t best = first;
  uint64_t best_fill = std::max(shape.fill(first, left), shape.fill(n - first, total - left));
  left = 0;
  for (size_t split = 1; split < n; ++split) {
    left += lens[split - 1];
    if (!shape.fits(split, left) || !shape.fits(n - split, total - left)) continue;
    const uint64_t fill = std::max(shape.fill(split, left), shape.fill(n - split, total - left));
    if (fill < best_fill) {
      best = split;
      best_fill = fill;
    }
  }
  return best;
}

// The ends of the pages a run of items (their encoded lengths `lens`) is
// packed into as the bulk build packs: each page the longest run from the
// left within the fanout and the page limit. Empty when one item alone does
// not fit.
std::vector<size_t> greedy_pages(const std::vector<uint64_t>& lens, const PageShape& shape) {
  std::vector<size_t> ends;
  size_t start = 0;
  while (start < lens.size()) {
    const size_t limit = start + std::min<size_t>(shape.fanout, lens.size() - start);
    const size_t end = fitting_end(lens, start, limit, shape.internal, shape.level, shape.algorithm_len);
    if (end == start) return {};
    ends.push_back(end);
    start = end;
  }
  return ends;
}

// Evens the last two of those pages when the last is under half full.
void even_last(const std::vector<uint64_t>& lens, const PageShape& shape, std::vector<size_t>& ends) {
  if (ends.size() < 2) return;
  const size_t begin = ends.size() > 2 ? ends[ends.size() - 3] : 0;
  const std::vector<uint64_t> last_two(lens.begin() + static_cast<ptrdiff_t>(begin), lens.end());
  ends[ends.size() - 2] = begin + even_split(last_two, ends[ends.size() - 2] - begin, shape);
}

// The child of an internal page a key goes to: the last whose key_min is at
// most the key, the first when none is.
size_t child_for(const std::vector<ScalarBTreeInternalEntry>& children, ByteView key) {
  const auto after = std::partition_point(children.begin(), children.end(), [&](const ScalarBTreeInternalEntry& c) {
    return key_cmp(c.key_min.view(), key) <= 0;
  });
  return after == children.begin() ? 0 : static_cast<size_t>(after - children.begin()) - 1;
}

ChildSummary summary_of(const ScalarBTreeInternalEntry& entry, uint32_t level) {
  return ChildSummary{entry.key_min, entry.key_max, level, entry.child_address};
}

// Leaf entries with their typed keys (which borrow from the entries' values)
// and their encoded lengths.
struct LeafUnits {
  std::vector<ScalarBTreeLeafEntry> entries;
  std::vector<ScalarKeyRef> keys;
  std::vector<uint64_t> lens;
  uint64_t bytes = 0;

  void clear() {
    entries.clear();
    keys.clear();
    lens.clear();
    bytes = 0;
  }
};

// The children of one run of internal pages.
struct InternalUnits {
  std::vector<ChildSummary> children;
};

// Puts entries and their keys in leaf order.
void order_leaves(std::vector<ScalarBTreeLeafEntry>& entries, std::vector<ScalarKeyRef>& keys) {
  const size_t n = entries.size();
  const auto before = [&](size_t a, size_t b) {
    return leaf_order(entries[a], keys[a].bytes(), entries[b], keys[b].bytes()) < 0;
  };
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), before);
  std::vector<ScalarBTreeLeafEntry> sorted_entries;
  std::vector<ScalarKeyRef> sorted_keys;
  sorted_entries.reserve(n);
  sorted_keys.reserve(n);
  for (size_t i : order) {
    sorted_entries.push_back(std::move(entries[i]));
    sorted_keys.push_back(keys[i]);
  }
  entries = std::move(sorted_entries);
  keys = std::move(sorted_keys);
}

// The merge of a batch of new entries into one stored tree: the pages the
// entries reach are found level by level from the root, then each level is
// rebuilt from the leaves up.
class TreeMerge {
 public:
  TreeMerge(const TreeSource& source, std::string_view algorithm, const BTreeParams& params, ScalarKeyType type)
      : source_(source), algorithm_(algorithm), params_(params), type_(type), loader_{source_, algorithm_, params_} {}
  TreeMerge(const TreeMerge&) = delete;
  TreeMerge& operator=(const TreeMerge&) = delete;

  Result<InsertedTree, DatasetError> run(const ScalarBTreeReference& reference,
                                         std::vector<ScalarBTreeLeafEntry> entries);

 private:
  // A page the new entries reach: its parent (an index into the level
  // above) and its place among the parent's children, the new entries
  // routed below it ([begin, end) of added_), and, once its level below is
  // rebuilt, an internal page's new children.
  struct Node {
    Multihash address;
    PageHandle page;
    size_t parent = kNoParent;
    size_t slot = 0;
    size_t begin = 0;
    size_t end = 0;
    std::vector<ChildSummary> children;
  };
  // The untouched pages a run may take in: a parent's children from `next`
  // up to `limit`.
  struct Absorb {
    const std::vector<ScalarBTreeInternalEntry>* siblings = nullptr;
    size_t next = 0;
    size_t limit = 0;
  };
  class LeafPacker;

  Result<void, DatasetError> key_added(std::vector<ScalarBTreeLeafEntry> entries);
  Result<void, DatasetError> route(const ScalarBTreeReference& reference);
  // A child page, loaded and held to its parent's entry; load_child also
  // counts it as replaced.
  Result<PageHandle, DatasetError> peek_child(const ScalarBTreeInternalEntry& child, uint32_t level);
  Result<PageHandle, DatasetError> load_child(const ScalarBTreeInternalEntry& child, uint32_t level);
  Result<void, DatasetError> push_leaves(LeafPacker& packer, std::span<const ScalarBTreePage* const> pages,
                                         size_t begin, size_t end);
  Result<std::vector<ChildSummary>, DatasetError> rebuild_leaves(std::span<const ScalarBTreePage* const> pages,
                                                                 size_t begin, size_t end, Absorb& absorb);
  Result<void, DatasetError> rebuild_level(size_t depth, uint32_t level);
  Result<std::vector<ChildSummary>, DatasetError> rebuild_run(std::span<Node> nodes, uint32_t level, Absorb& absorb);
  Result<ChildSummary, DatasetError> rebuild_root(uint32_t top);
  Result<std::vector<ChildSummary>, DatasetError> pack_run(InternalUnits& run, uint32_t level, Absorb& absorb);
  Result<void, DatasetError> place(ChildSummary summary, ScalarBTreePage page, std::vector<uint8_t> bytes,
                                   std::vector<ChildSummary>& out);
  Result<void, DatasetError> emit_leaf(LeafUnits& page, std::vector<ChildSummary>& out);
  Result<std::vector<ChildSummary>, DatasetError> emit_internal(const InternalUnits& run, uint32_t level,
                                                                const std::vector<uint64_t>& lens,
                                                                const std::vector<size_t>& ends);
  uint64_t bulk_estimate(uint64_t total_entries) const;

  const TreeSource& source_;
  std::string algorithm_;
  BTreeParams params_;
  ScalarKeyType type_;
  LoadContext loader_;
  std::vector<ScalarBTreeLeafEntry> added_;
  std::vector<ScalarKeyRef> added_keys_;
  // The reached pages by depth, the root's level first.
  std::vector<std::vector<Node>> levels_;
  MultihashSet seen_;
  // The pages made, in the order made.
  std::vector<BuiltPage> pages_;
  // Pages of the stored tree the new one no longer holds.
  uint64_t replaced_ = 0;
  // The entries of every rebuilt leaf and their encoded bytes.
  uint64_t leaf_count_ = 0;
  uint64_t leaf_bytes_ = 0;
};

// Packs leaf entries given in leaf order into leaves as the bulk build
// does, page by page as they come: the last full page is held back, so that
// a last page under half full can be evened with it.
class TreeMerge::LeafPacker {
 public:
  explicit LeafPacker(TreeMerge& merge)
      : merge_(merge), shape_{false, 0, merge.params_.leaf_fanout, merge.algorithm_.size()} {}

  Result<void, DatasetError> push(ScalarBTreeLeafEntry entry, ScalarKeyRef key) {
    auto len = ScalarBTreeLeafEntry::encoded(entry);
    if (!len) return pack_failure(kLeafTexts, len.error(), false);
    if (!current_.entries.empty() && !shape_.fits(current_.entries.size() + 1, current_.bytes + *len)) {
      if (holding_) KV_TRY(merge_.emit_leaf(held_, out_));
      std::swap(held_, current_);
      holding_ = true;
      current_.clear();
      current_.entries.reserve(held_.entries.size());
    }
    current_.entries.push_back(std::move(entry));
    current_.keys.push_back(key);
    current_.lens.push_back(*len);
    current_.bytes += *len;
    ++merge_.leaf_count_;
    merge_.leaf_bytes_ += *len;
    return {};
  }

  // Whether the last page so far is under half full.
  bool tail_under_half() const { return shape_.under_half(current_.entries.size(), current_.bytes); }
  // Whether the last page would still fit with `count` more entries of
  // `bytes` bytes.
  bool fits_with(uint64_t count, uint64_t bytes) const {
    return shape_.fits(current_.entries.size() + count, current_.bytes + bytes);
  }
  // Takes back the entries of the last page.
  LeafUnits take() {
    merge_.leaf_count_ -= current_.entries.size();
    merge_.leaf_bytes_ -= current_.bytes;
    return std::exchange(current_, LeafUnits{});
  }

  Result<std::vector<ChildSummary>, DatasetError> finish() {
    if (holding_ && !current_.entries.empty()) {
      const size_t split = even_split(joined_lens(), held_.entries.size(), shape_);
      move_front(split);
    }
    if (holding_) KV_TRY(merge_.emit_leaf(held_, out_));
    if (!current_.entries.empty()) KV_TRY(merge_.emit_leaf(current_, out_));
    return std::move(out_);
  }

 private:
  std::vector<uint64_t> joined_lens() const {
    std::vector<uint64_t> lens(held_.lens);
    lens.insert(lens.end(), current_.lens.begin(), current_.lens.end());
    return lens;
  }
  // Moves the held page's entries from `split` on to the front of the
  // current one.
  void move_front(size_t split) {
    const size_t moved = held_.entries.size() - split;
    if (moved == 0) return;
    LeafUnits next;
    next.entries.reserve(moved + current_.entries.size());
    for (size_t i = split; i < held_.entries.size(); ++i) {
      next.entries.push_back(std::move(held_.entries[i]));
      next.keys.push_back(held_.keys[i]);
      next.lens.push_back(held_.lens[i]);
      next.bytes += held_.lens[i];
    }
    for (size_t i = 0; i < current_.entries.size(); ++i) {
      next.entries.push_back(std::move(current_.entries[i]));
      next.keys.push_back(current_.keys[i]);
      next.lens.push_back(current_.lens[i]);
    }
    next.bytes += current_.bytes;
    held_.entries.resize(split, held_.entries.front());
    held_.keys.resize(split, held_.keys.front());
    held_.lens.resize(split);
    held_.bytes -= next.bytes - current_.bytes;
    current_ = std::move(next);
  }

  TreeMerge& merge_;
  PageShape shape_;
  LeafUnits held_;
  LeafUnits current_;
  bool holding_ = false;
  std::vector<ChildSummary> out_;
};

Result<void, DatasetError> TreeMerge::key_added(std::vector<ScalarBTreeLeafEntry> entries) {
  std::vector<ScalarKeyRef> keys;
  keys.reserve(entries.size());
  for (const ScalarBTreeLeafEntry& e : entries) {
    auto key = key_of(type_, e.value.view());
    if (!key) return protocol("scalar B-tree key: ", key.error());
    keys.push_back(*key);
  }
  order_leaves(entries, keys);
  added_ = std::move(entries);
  added_keys_ = std::move(keys);
  return {};
}

Result<PageHandle, DatasetError> TreeMerge::load_child(const ScalarBTreeInternalEntry& child, uint32_t level) {
  PageHandle page = KV_TRY(peek_child(child, level));
  ++replaced_;
  return page;
}

Result<PageHandle, DatasetError> TreeMerge::peek_child(const ScalarBTreeInternalEntry& child, uint32_t level) {
  if (seen_.insert(child.child_address)) return protocol("scalar B-tree repeats a page address");
  PageHandle page = KV_TRY(load_page(loader_, child.child_address, level));
  auto bounds = ScalarBTreePage::key_bounds(*page);
  if (!bounds) return protocol("scalar child bounds: ", bounds.error());
  if (key_cmp(ByteView(bounds->first), child.key_min.view()) != 0 ||
      key_cmp(ByteView(bounds->second), child.key_max.view()) != 0) {
    return protocol("scalar B-tree child bounds do not match the addressed page");
  }
  return page;
}

Result<void, DatasetError> TreeMerge::route(const ScalarBTreeReference& reference) {
  const uint32_t top = reference.tree_height - 1;
  PageHandle root = KV_TRY(load_page(loader_, reference.root, top));
  seen_.insert(reference.root);
  ++replaced_;
  levels_.push_back({});
  levels_.back().push_back(Node{reference.root, std::move(root), kNoParent, 0, 0, added_.size(), {}});
  for (uint32_t level = top; level > 0; --level) {
    std::vector<Node> below;
    const std::vector<Node>& nodes = levels_.back();
    for (size_t n = 0; n < nodes.size(); ++n) {
      const auto* children = nodes[n].page->entries.internal();
      if (children == nullptr || children->empty()) return protocol("scalar B-tree internal page is empty");
      for (size_t i = nodes[n].begin; i < nodes[n].end;) {
        const size_t slot = child_for(*children, added_keys_[i].bytes());
        // The entries after i below the next child's key_min go here too.
        size_t end = nodes[n].end;
        if (slot + 1 < children->size()) {
          const ByteView next = (*children)[slot + 1].key_min.view();
          size_t lo = i + 1;
          while (lo < end) {
            const size_t mid = lo + (end - lo) / 2;
            if (key_cmp(added_keys_[mid].bytes(), next) < 0) {
              lo = mid + 1;
            } else {
              end = mid;
            }
          }
        }
        const ScalarBTreeInternalEntry& child = (*children)[slot];
        PageHandle page = KV_TRY(load_child(child, level - 1));
        below.push_back(Node{child.child_address, std::move(page), n, slot, i, end, {}});
        i = end;
      }
    }
    levels_.push_back(std::move(below));
  }
  return {};
}

Result<void, DatasetError> TreeMerge::place(ChildSummary summary, ScalarBTreePage page, std::vector<uint8_t> bytes,
                                            std::vector<ChildSummary>& out) {
  pages_.push_back(
      BuiltPage{summary.address, std::make_shared<const ScalarBTreePage>(std::move(page)), std::move(bytes)});
  out.push_back(std::move(summary));
  return {};
}

Result<void, DatasetError> TreeMerge::emit_leaf(LeafUnits& leaf, std::vector<ChildSummary>& out) {
  // The summary's keys are copied before the entries move into the page.
  const auto summary = [&](size_t begin, size_t end, const std::vector<uint8_t>& bytes) {
    return ChildSummary{bytes_of(leaf.keys[begin].bytes()), bytes_of(leaf.keys[end - 1].bytes()), 0,
                        Multihash::hash_bytes(ByteView(bytes))};
  };
  const size_t n = leaf.entries.size();
  ScalarBTreePage page{std::move(leaf.entries), algorithm_, 0};
  auto bytes = ScalarBTreePage::to_canonical_cbor(page);
  if (bytes) {
    ChildSummary made = summary(0, n, *bytes);
    KV_TRY(place(std::move(made), std::move(page), std::move(*bytes), out));
    leaf.clear();
    return {};
  }
  if (!too_large(bytes.error()) || n == 1) return pack_failure(kLeafTexts, bytes.error(), n == 1);
  // The lengths disagreed with the codec: the page is packed by the codec.
  leaf.entries = std::move(*page.entries.leaf());
  KV_TRY(pack(
      leaf.lens, params_.leaf_fanout, false, 0, algorithm_.size(), kLeafTexts,
      [&](size_t b, size_t e) { return take_leaf(leaf.entries, b, e, algorithm_); },
      [&](ScalarBTreePage p, size_t b) { give_back(leaf.entries, std::move(p), b); },
      [&](size_t b, size_t e, ScalarBTreePage p, std::vector<uint8_t> encoded) -> Result<void, DatasetError> {
        ChildSummary made = summary(b, e, encoded);
        return place(std::move(made), std::move(p), std::move(encoded), out);
      }));
  leaf.clear();
  return {};
}

Result<std::vector<ChildSummary>, DatasetError> TreeMerge::emit_internal(const InternalUnits& run, uint32_t level,
                                                                         const std::vector<uint64_t>& lens,
                                                                         const std::vector<size_t>& ends) {
  const auto internal = [&](size_t begin, size_t end) {
    std::vector<ScalarBTreeInternalEntry> list;
    list.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      const ChildSummary& c = run.children[i];
      list.push_back(ScalarBTreeInternalEntry{c.key_min, c.key_max, c.address});
    }
    return ScalarBTreePage{std::move(list), algorithm_, level};
  };
  const auto summary = [&](size_t begin, size_t end, const std::vector<uint8_t>& bytes) {
    return ChildSummary{run.children[begin].key_min, run.children[end - 1].key_max, level,
                        Multihash::hash_bytes(ByteView(bytes))};
  };
  const size_t first_page = pages_.size();
  std::vector<ChildSummary> out;
  size_t begin = 0;
  for (const size_t end : ends) {
    ScalarBTreePage page = internal(begin, end);
    auto bytes = ScalarBTreePage::to_canonical_cbor(page);
    if (!bytes) {
      if (!too_large(bytes.error())) return pack_failure(kInternalTexts, bytes.error(), false);
      break;
    }
    ChildSummary made = summary(begin, end, *bytes);
    KV_TRY(place(std::move(made), std::move(page), std::move(*bytes), out));
    begin = end;
  }
  if (!ends.empty() && begin == ends.back()) return out;
  // A plan is missing (one child alone is too large) or the codec refused a
  // planned page: the greedy packing names what does not fit.
  pages_.erase(pages_.begin() + static_cast<ptrdiff_t>(first_page), pages_.end());
  out.clear();
  KV_TRY(pack(
      lens, params_.internal_fanout, true, level, algorithm_.size(), kInternalTexts, internal,
      [](ScalarBTreePage, size_t) {},
      [&](size_t b, size_t e, ScalarBTreePage page, std::vector<uint8_t> bytes) -> Result<void, DatasetError> {
        ChildSummary made = summary(b, e, bytes);
        return place(std::move(made), std::move(page), std::move(bytes), out);
      }));
  return out;
}

Result<void, DatasetError> TreeMerge::push_leaves(LeafPacker& packer, std::span<const ScalarBTreePage* const> pages,
                                                  size_t begin, size_t end) {
  // Each page is in leaf order; so is a run of them unless a tree another
  // writer left has two pages of equal keys out of it.
  bool ordered = true;
  for (size_t i = 1; i < pages.size() && ordered; ++i) {
    const ScalarBTreeLeafEntry& last = pages[i - 1]->entries.leaf()->back();
    const ScalarBTreeLeafEntry& first = pages[i]->entries.leaf()->front();
    auto a = key_of(type_, last.value.view());
    auto b = key_of(type_, first.value.view());
    if (!a || !b) return protocol("scalar B-tree key: ", a ? b.error() : a.error());
    ordered = leaf_order(last, a->bytes(), first, b->bytes()) <= 0;
  }
  std::vector<ScalarBTreeLeafEntry> unordered;
  std::vector<ScalarKeyRef> unordered_keys;
  size_t next = begin;
  for (const ScalarBTreePage* page : pages) {
    for (const ScalarBTreeLeafEntry& e : *page->entries.leaf()) {
      auto key = key_of(type_, e.value.view());
      if (!key) return protocol("scalar B-tree key: ", key.error());
      if (!ordered) {
        unordered.push_back(e);
        unordered_keys.push_back(*key);
        continue;
      }
      for (; next < end && leaf_order(added_[next], added_keys_[next].bytes(), e, key->bytes()) < 0; ++next) {
        KV_TRY(packer.push(added_[next], added_keys_[next]));
      }
      KV_TRY(packer.push(e, *key));
    }
  }
  if (ordered) {
    for (; next < end; ++next) KV_TRY(packer.push(added_[next], added_keys_[next]));
    return {};
  }
  unordered.insert(unordered.end(), added_.begin() + static_cast<ptrdiff_t>(begin),
                   added_.begin() + static_cast<ptrdiff_t>(end));
  unordered_keys.insert(unordered_keys.end(), added_keys_.begin() + static_cast<ptrdiff_t>(begin),
                        added_keys_.begin() + static_cast<ptrdiff_t>(end));
  order_leaves(unordered, unordered_keys);
  for (size_t i = 0; i < unordered.size(); ++i) KV_TRY(packer.push(std::move(unordered[i]), unordered_keys[i]));
  return {};
}

Result<std::vector<ChildSummary>, DatasetError> TreeMerge::rebuild_leaves(std::span<const ScalarBTreePage* const> pages,
                                                                          size_t begin, size_t end, Absorb& absorb) {
  LeafPacker packer(*this);
  KV_TRY(push_leaves(packer, pages, begin, end));
  // While the last page is under half full and the page after the run fits
  // in with it, the run takes that page in: one page fewer, none more.
  while (packer.tail_under_half() && absorb.next < absorb.limit) {
    PageHandle next = KV_TRY(peek_child((*absorb.siblings)[absorb.next], 0));
    uint64_t bytes = 0;
    for (const ScalarBTreeLeafEntry& e : *next->entries.leaf()) {
      auto len = ScalarBTreeLeafEntry::encoded(e);
      if (!len) return pack_failure(kLeafTexts, len.error(), false);
      bytes += *len;
    }
    if (!packer.fits_with(next->entries.size(), bytes)) break;
    ++absorb.next;
    ++replaced_;
    LeafUnits run = packer.take();
    for (const ScalarBTreeLeafEntry& e : *next->entries.leaf()) {
      auto key = key_of(type_, e.value.view());
      if (!key) return protocol("scalar B-tree key: ", key.error());
      run.entries.push_back(e);
      run.keys.push_back(*key);
    }
    order_leaves(run.entries, run.keys);
    for (size_t i = 0; i < run.entries.size(); ++i) KV_TRY(packer.push(std::move(run.entries[i]), run.keys[i]));
  }
  return packer.finish();
}

Result<std::vector<ChildSummary>, DatasetError> TreeMerge::pack_run(InternalUnits& run, uint32_t level,
                                                                    Absorb& absorb) {
  const PageShape shape{true, level, params_.internal_fanout, algorithm_.size()};
  for (;;) {
    for (const ChildSummary& c : run.children) {
      if (c.level != level - 1) return protocol("scalar B-tree path-copy mixed child levels");
    }
    if (!std::is_sorted(run.children.begin(), run.children.end(), summary_less)) {
      std::sort(run.children.begin(), run.children.end(), summary_less);
    }
    std::vector<uint64_t> lens;
    lens.reserve(run.children.size());
    for (const ChildSummary& c : run.children) lens.push_back(internal_len(c.key_min, c.key_max));
    std::vector<size_t> ends = greedy_pages(lens, shape);
    // While the last page is under half full and the page after the run fits
    // in with it, the run takes that page in.
    if (!ends.empty() && absorb.next < absorb.limit) {
      const size_t last = ends.size() > 1 ? ends[ends.size() - 2] : 0;
      uint64_t tail = 0;
      for (size_t i = last; i < lens.size(); ++i) tail += lens[i];
      if (shape.under_half(lens.size() - last, tail)) {
        PageHandle page = KV_TRY(peek_child((*absorb.siblings)[absorb.next], level));
        const auto& children = *page->entries.internal();
        uint64_t more = 0;
        for (const ScalarBTreeInternalEntry& e : children) more += internal_len(e.key_min, e.key_max);
        if (shape.fits(lens.size() - last + children.size(), tail + more)) {
          ++absorb.next;
          ++replaced_;
          for (const ScalarBTreeInternalEntry& e : children) run.children.push_back(summary_of(e, level - 1));
          continue;
        }
      }
    }
    even_last(lens, shape, ends);
    return emit_internal(run, level, lens, ends);
  }
}

Result<std::vector<ChildSummary>, DatasetError> TreeMerge::rebuild_run(std::span<Node> nodes, uint32_t level,
                                                                       Absorb& absorb) {
  if (level == 0) {
    std::vector<const ScalarBTreePage*> pages;
    pages.reserve(nodes.size());
    for (const Node& node : nodes) pages.push_back(node.page.get());
    return rebuild_leaves(pages, nodes.front().begin, nodes.back().end, absorb);
  }
  InternalUnits run;
  for (Node& node : nodes) {
    run.children.insert(run.children.end(), std::make_move_iterator(node.children.begin()),
                        std::make_move_iterator(node.children.end()));
  }
  return pack_run(run, level, absorb);
}

Result<void, DatasetError> TreeMerge::rebuild_level(size_t depth, uint32_t level) {
  std::vector<Node>& nodes = levels_[depth];
  std::vector<Node>& parents = levels_[depth - 1];
  for (size_t i = 0; i < nodes.size();) {
    const size_t p = nodes[i].parent;
    const auto& siblings = *parents[p].page->entries.internal();
    std::vector<ChildSummary> rebuilt;
    rebuilt.reserve(siblings.size());
    // The first child of the parent not yet placed.
    size_t next = 0;
    while (i < nodes.size() && nodes[i].parent == p) {
      size_t run_end = i + 1;
      while (run_end < nodes.size() && nodes[run_end].parent == p &&
             nodes[run_end].slot == nodes[run_end - 1].slot + 1) {
        ++run_end;
      }
      for (; next < nodes[i].slot; ++next) rebuilt.push_back(summary_of(siblings[next], level));
      const bool more = run_end < nodes.size() && nodes[run_end].parent == p;
      Absorb absorb{&siblings, nodes[run_end - 1].slot + 1, more ? nodes[run_end].slot : siblings.size()};
      std::vector<ChildSummary> made =
          KV_TRY(rebuild_run(std::span<Node>(nodes).subspan(i, run_end - i), level, absorb));
      rebuilt.insert(rebuilt.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
      next = absorb.next;
      i = run_end;
    }
    for (; next < siblings.size(); ++next) rebuilt.push_back(summary_of(siblings[next], level));
    std::sort(rebuilt.begin(), rebuilt.end(), summary_less);
    parents[p].children = std::move(rebuilt);
  }
  return {};
}

Result<ChildSummary, DatasetError> TreeMerge::rebuild_root(uint32_t top) {
  Node& root = levels_.front().front();
  Absorb none;
  std::vector<ChildSummary> tops;
  if (top == 0) {
    const ScalarBTreePage* page = root.page.get();
    tops = KV_TRY(rebuild_leaves(std::span(&page, 1), 0, added_.size(), none));
  } else {
    InternalUnits run{std::move(root.children)};
    tops = KV_TRY(pack_run(run, top, none));
  }
  while (tops.size() > 1) {
    const uint32_t level = tops.front().level;
    if (level == std::numeric_limits<uint32_t>::max()) return protocol("scalar B-tree height overflow");
    InternalUnits run{std::move(tops)};
    tops = KV_TRY(pack_run(run, level + 1, none));
  }
  if (tops.empty()) return protocol("scalar B-tree insert produced no root");
  // A root made here with a single child gives way to that child.
  while (tops.front().level > 0) {
    const auto made = std::find_if(pages_.rbegin(), pages_.rend(),
                                   [&](const BuiltPage& p) { return p.address == tops.front().address; });
    if (made == pages_.rend() || made->page->entries.size() != 1) break;
    const ScalarBTreeInternalEntry only = made->page->entries.internal()->front();
    tops.front() = summary_of(only, tops.front().level - 1);
    pages_.erase(std::next(made).base());
  }
  return tops.front();
}

// The pages of a bulk build of `total_entries` entries of the size the
// merge saw, leaves and internal pages of small keys.
uint64_t TreeMerge::bulk_estimate(uint64_t total_entries) const {
  if (leaf_count_ == 0) return 0;
  const uint64_t entry_len = std::max<uint64_t>(1, (leaf_bytes_ + leaf_count_ - 1) / leaf_count_);
  const uint64_t room =
      kPageLimit - std::min(kPageLimit, page_len(false, 0, params_.leaf_fanout, algorithm_.size(), 0));
  const uint64_t per_leaf = std::clamp<uint64_t>(room / entry_len, 1, params_.leaf_fanout);
  uint64_t level = (total_entries + per_leaf - 1) / per_leaf;
  uint64_t pages = level;
  while (level > 1) {
    level = (level + params_.internal_fanout - 1) / params_.internal_fanout;
    pages += level;
  }
  return pages;
}

Result<InsertedTree, DatasetError> TreeMerge::run(const ScalarBTreeReference& reference,
                                                  std::vector<ScalarBTreeLeafEntry> entries) {
  if (params_.leaf_fanout < 2 || params_.internal_fanout < 2) {
    return protocol("scalar B-tree fanouts must be at least two");
  }
  if (reference.tree_height == 0 || reference.page_count == 0 || reference.total_entries == 0) {
    return protocol("scalar B-tree reference contains a zero count");
  }
  if (entries.empty()) return InsertedTree{reference, {}};
  ScalarBTreeReference out = reference;
  if (__builtin_add_overflow(out.total_entries, entries.size(), &out.total_entries)) {
    return protocol("scalar B-tree entry count overflow");
  }
  KV_TRY(key_added(std::move(entries)));
  KV_TRY(route(reference));
  for (size_t depth = levels_.size() - 1; depth > 0; --depth) {
    KV_TRY(rebuild_level(depth, reference.tree_height - 1 - static_cast<uint32_t>(depth)));
  }
  const ChildSummary root = KV_TRY(rebuild_root(reference.tree_height - 1));
  if (replaced_ > reference.page_count) return protocol("scalar B-tree exceeds its declared page_count");
  if (__builtin_add_overflow(reference.page_count - replaced_, pages_.size(), &out.page_count)) {
    return protocol("scalar B-tree page count overflow");
  }
  if (pages_.size() > out.page_count) {
    return protocol("scalar B-tree path-copy wrote more pages than the resulting tree contains");
  }
  out.root = root.address;
  out.tree_height = root.level + 1;

  // The bulk build of the whole tree, when it could write fewer pages.
  if (pages_.size() > bulk_estimate(out.total_entries)) {
    std::vector<ScalarBTreeLeafEntry> all = KV_TRY(walk_future(source_, algorithm_, params_, reference));
    all.insert(all.end(), std::make_move_iterator(added_.begin()), std::make_move_iterator(added_.end()));
    BuiltTree bulk = KV_TRY(build(algorithm_, params_.leaf_fanout, params_.internal_fanout, std::move(all)));
    if (bulk.pages.size() < pages_.size()) return InsertedTree{bulk.reference, std::move(bulk.pages)};
  }
  // Two equal pages are one object.
  MultihashSet written;
  std::erase_if(pages_, [&](const BuiltPage& p) { return written.insert(p.address); });
  return InsertedTree{out, std::move(pages_)};
}

}  // namespace

Result<InsertedTree, DatasetError> merge_entries(const TreeSource& source, std::string_view algorithm,
                                                 const BTreeParams& params, const ScalarBTreeReference& reference,
                                                 std::vector<ScalarBTreeLeafEntry> entries) {
  const ScalarKeyType type = KV_TRY(key_type_of(algorithm, "scalar B-tree key: "));
  TreeMerge merge(source, algorithm, params, type);
  return merge.run(reference, std::move(entries));
}

Result<void, DatasetError> queue_pages(WriteQueue& queue, std::span<BuiltPage> pages, const Multihash& timeline,
                                       const ModalityTag& modality) {
  const QueuedKey key = QueuedKey::index_page(timeline, modality);
  for (BuiltPage& page : pages) {
    const Multihash queued = KV_TRY(queue.queue_put(Bytes(std::move(page.bytes)), key));
    if (queued != page.address) {
      return std::unexpected(DatasetError::protocol(
          text::cat("scalar B-tree page queued as ", queued.to_base32(), ", expected ", page.address.to_base32())));
    }
  }
  return {};
}

Result<ObjectIndex, DatasetError> queue_build(WriteQueue& queue, const Multihash& timeline, const ModalityTag& modality,
                                              std::string_view algorithm, const BTreeParams& params,
                                              std::vector<ScalarBTreeLeafEntry> entries) {
  BuiltTree tree = KV_TRY(build(algorithm, params.leaf_fanout, params.internal_fanout, std::move(entries)));
  KV_TRY(queue_pages(queue, tree.pages, timeline, modality));
  return ObjectIndex(tree.reference);
}

}  // namespace scalar_btree
}  // namespace kelvora
