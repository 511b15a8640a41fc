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
