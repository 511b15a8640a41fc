/*
 * Selects, compares and rewrites cells (a spatial key plus a table index or none) in directories
 * held as an inline entry list or a paged tree. The tree walks here share check_item_page, which
 * holds each page read to what its parent or the reference declares, and they treat visiting more
 * pages than declared as an error. Selection can stop early when the read allowance is spent and
 * then reports where to resume, while comparison and changed-cell reading turn the same event into
 * an error. Comparison folds both sides into one map of signed counts, where equal entries cancel
 * out. Replacement rewrites the tree, confirms that the cells held exactly the expected entries,
 * and only then stacks internal levels until a single root remains.
 */
#include "dataset/pager/spatial_cells.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>

#include "core/panic.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/pager/builds.h"
#include "dataset/pager/checks.h"
#include "dataset/text_cat.h"

namespace kelvora {

// Key first, then table. An empty optional sorts before any value, so CellId{key, nullopt} is the
// lowest cell of a key; select_cells relies on this to find the first cell still to be read.
bool operator<(const CellId& a, const CellId& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.table < b.table;
}

namespace spatial_maintenance {

// Used in error messages: table 3 gives "Some(3)", an absent table gives "None".
std::string table_text(const std::optional<uint32_t>& table) {
  return table ? text::cat("Some(", *table, ")") : std::string("None");
}

namespace {

// Ceiling for the saturating totals in the mismatch message of replace_cells.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

// Runs before a tree is walked or rewritten, since levels are computed from tree_height. The
// smallest tree accepted is height 1 with one page, a lone leaf.
Result<void, DatasetError> check_declared(const PagedReference& reference) {
  if (reference.tree_height >= 1 && reference.page_count >= 1) return {};
  return std::unexpected(protocol(
      text::cat("a paged index declares tree_height=", reference.tree_height, " page_count=", reference.page_count)));
}

// Reports a page whose kind does not fit its level; the kind printed is the one found.
DatasetError before_leaf_level(const Multihash& address, PageKind kind) {
  return protocol(text::cat("index page ", address.to_base32(), " is ", kind == PageKind::Leaf ? "Leaf" : "Internal",
                            " before the declared leaf level"));
}

// The page `depth` pages below the root, as its parent's entry (none for
// the root) describes it.
FrontierItem item_at(const PagedReference& reference, uint32_t depth, const std::optional<IndexChild>& descriptor) {
  // The root has no parent to describe it, so the reference's total stands in for the item count
  // and there are no key bounds. Levels count down with depth: in a tree of height 3 the root is
  // level 3 and a page at depth 2 is level 1, a leaf.
  if (!descriptor) return FrontierItem{reference.tree_height, reference.root, reference.total_items, std::nullopt};
  // Cell-partition checks on the parent guarantee both bounds.
  return FrontierItem{reference.tree_height - depth, descriptor->child_address, descriptor->item_count,
                      std::make_pair(*descriptor->min_key, *descriptor->max_key)};
}

// A tree holds each declared page once, so a walk meeting more has met a
// cycle or a page repeated under one parent.
DatasetError visited_past_page_count(const PagedReference& reference) {
  return protocol(text::cat("walking from the root visited more than the ", reference.page_count,
                            " pages declared; the tree contains a cycle or repeats a page"));
}

// Checks the page read for `item`: the children of an internal page, or
// null with `entries` set to the leaf's entries.
Result<const std::vector<IndexChild>*, DatasetError> check_item_page(const PagedReference& reference,
                                                                     const FrontierItem& item, const IndexPage& page,
                                                                     std::span<const SpatialBucketEntry>& entries) {
  // The level comes from the declared height and the kind from the page itself, and the two must
  // agree: leaves at level 1 only, internal pages above it only.
  const PageKind kind = page.kind();
  if (item.level == 1 && kind == PageKind::Leaf) {
    // The span owns nothing, so the walks use the entries before they move on to the next page.
    entries = KV_TRY(check_spatial_leaf(page, item.address, item.bounds, item.item_count));
    return nullptr;
  }
  if (item.level > 1 && kind == PageKind::Internal) {
    const auto* children = &std::get<std::vector<IndexChild>>(page.entries);
    KV_TRY(check_spatial_children(reference, item.address, *children, item.item_count));
    return children;
  }
  return std::unexpected(before_leaf_level(item.address, kind));
}

// Whether some key of `keys` lies in [lo, hi].
bool any_key_within(const std::set<SpatialKey>& keys, const SpatialKey& lo, const SpatialKey& hi) {
  // The lower bound is the smallest key not below lo, so testing that one key is enough. With keys
  // 3 and 9 and the range [4, 8] it finds 9, which is past hi, and the answer is false.
  const auto it = keys.lower_bound(lo);
  return it != keys.end() && *it <= hi;
}

// The keys of `keys` a page described by `descriptor` can hold: those within
// its bounds, which check_spatial_leaf holds every entry of a leaf to; all
// of them at the root.
std::pair<std::set<SpatialKey>::const_iterator, std::set<SpatialKey>::const_iterator> keys_within(
    const std::set<SpatialKey>& keys, const std::optional<IndexChild>& descriptor) {
  // Returns a half-open iterator range, empty when no key falls inside. With keys 3, 5 and 9 and
  // bounds [4, 8] it spans just 5.
  if (!descriptor || !descriptor->min_key || !descriptor->max_key) return {keys.begin(), keys.end()};
  const auto first = keys.lower_bound(*descriptor->min_key);
  return {first, first == keys.end() ? first : keys.upper_bound(*descriptor->max_key)};
}

// The collected cells whose key sorts strictly before `resume`.
std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> cells_before(ChangedCells& collected,
                                                                             const SpatialKey* resume) {
  std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> out;
  // Stopping at the first key not below `resume` needs ascending iteration. A cell at the resume
  // key itself is left out because the unread page may hold more of its entries. The entry lists
  // are moved out, so `collected` is spent afterwards.
  for (auto& [cell, entries] : collected) {
    if (resume != nullptr && !(cell.key < *resume)) break;
    out.emplace_back(cell, std::move(entries));
  }
  return out;
}

// --- Comparison ------------------------------------------------------------

using SignedCounts = std::unordered_map<SpatialBucketEntry, int64_t, SpatialBucketEntryHash>;
using CellMap = std::map<SpatialKey, SignedCounts>;

// Entries of the left directory count -1 and those of the right +1, so an entry held equally often
// by both ends at zero. Copies matter: two on the left and three on the right leave +1.
void fold_entry(CellMap& map, const SpatialBucketEntry& entry, int64_t sign) {
  SignedCounts& counts = map[entry.spatial_key];
  int64_t& count = counts[entry];
  if (__builtin_add_overflow(count, sign, &count)) panic("cell map entry count overflowed i64");
  // Zero counts are erased so that an empty inner map means "this key did not change", which is
  // what settle tests. `count` refers into the map and must not be used after this.
  if (count == 0) counts.erase(entry);
}

// Moves the cells with keys before `limit` (all without one) out of the map,
// keeping the changed ones.
void settle(CellMap& map, const SpatialKey* limit, std::vector<SpatialKey>& changed) {
  // The limit is exclusive: a page still unread may begin with entries of that very key, so its
  // cell has to stay in the map.
  const auto end = limit == nullptr ? map.end() : map.lower_bound(*limit);
  for (auto it = map.begin(); it != end; ++it) {
    // Map order makes each batch ascending, and later batches hold only keys at or above earlier
    // limits, so `changed` stays sorted without repeats.
    if (!it->second.empty()) changed.push_back(it->first);
  }
  map.erase(map.begin(), end);
}

// What two directories must share to be comparable. The timeline is borrowed from the
// DirectorySide, which has to outlive this.
struct Namespace {
  const Multihash* timeline;
  std::string modality;
  ObjectKind kind;
};

Namespace namespace_of(const DirectorySide& side) {
  if (const auto* in = std::get_if<DirectorySide::Inline>(&side.form)) {
    return Namespace{&in->timeline, in->modality.to_string(), in->object_kind};
  }
  const auto& paged = std::get<DirectorySide::Paged>(side.form);
  return Namespace{&paged.context->timeline, paged.context->modality.to_string(), paged.context->track.object_kind};
}

// One side of a comparison: an inline directory, folded whole at the start,
// or a depth-first walk of a paged one, leaves left to right, whose next
// unread page is its frontier.
struct Side {
  // Left null on an inline side, as is the cursor, so top() gives null from the start and the
  // comparison treats that side as fully read.
  const PagedReference* reference = nullptr;
  std::optional<fetch::IndexTreeCursor> cursor;
  // The entries of the leaf last read.
  std::span<const SpatialBucketEntry> entries;

  const fetch::IndexTreeCursor::Pending* top() const { return cursor ? cursor->peek() : nullptr; }
  // The level of the unread page `top`, counted up from the leaves (1).
  uint32_t level(const fetch::IndexTreeCursor::Pending& top) const { return reference->tree_height - top.level; }
};

// Whether the two unread pages are one subtree in both trees: the same page
// at the same level, described alike.
bool same_subtree(const Side& a, const fetch::IndexTreeCursor::Pending& at, const Side& b,
                  const fetch::IndexTreeCursor::Pending& bt) {
  // An equal address alone is not enough. If the level or the parents' descriptions differ, the
  // pages are not dropped as a pair, so the walk does not skip them on the strength of the hash.
  if (a.level(at) != b.level(bt) || at.address != bt.address) return false;
  if (at.descriptor.has_value() != bt.descriptor.has_value()) return false;
  // Both pages are roots here, so the totals in the references take the place of the missing
  // descriptors.
  if (!at.descriptor) return a.reference->total_items == b.reference->total_items;
  const IndexChild& x = *at.descriptor;
  const IndexChild& y = *bt.descriptor;
  return x.item_count == y.item_count && *x.min_key == *y.min_key && *x.max_key == *y.max_key;
}

// Folds an inline side at once, or prepares the walk of a paged one. The cursor's callbacks hold
// references to `side` and to the input's reference and context, so `side` must not move and the
// input must live as long as the walk.
Result<void, DatasetError> start_side(const DirectorySide& input, int64_t sign, CellMap& map, Side& side) {
  if (const auto* in = std::get_if<DirectorySide::Inline>(&input.form)) {
    for (const SpatialBucketEntry& e : in->entries) fold_entry(map, e, sign);
    return {};
  }
  const auto& paged = std::get<DirectorySide::Paged>(input.form);
  KV_TRY(check_declared(paged.reference));
  const PagedReference& reference = paged.reference;
  SpatialMaintenance& context = *paged.context;
  side.reference = &reference;
  fetch::IndexTreeCursor::Descent descent{
      .order = fetch::TreeOrder::DepthFirst,
      .budget = reference.page_count,
      .over_budget = [&reference] { return visited_past_page_count(reference); },
      .check = [&reference, &side](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        // Cleared on each page because an internal page sets no entries; otherwise those of the
        // previous leaf would linger.
        side.entries = {};
        auto checked =
            check_item_page(reference, item_at(reference, visit.level, visit.descriptor), *visit.page, side.entries);
        if (!checked) return std::unexpected(std::move(checked.error()));
        return {};
      }};
  side.cursor.emplace(reference.root, std::nullopt, std::move(descent),
                      [&context](const Multihash& address, uint32_t,
                                 const std::optional<IndexChild>&) -> Result<fetch::LoadedPage, DatasetError> {
                        std::shared_ptr<const IndexPage> page = KV_TRY(read_shared_page(context, address));
                        // No page means the read allowance is spent. That is an error here,
                        // because a comparison cut short would silently miss changes.
                        if (!page) return std::unexpected(context.ledger->exhausted_error("discovering changed cells"));
                        return fetch::LoadedPage(std::move(page));
                      });
  return {};
}

}  // namespace

// Accepts an inline list of spatial entries or a paged reference. An inline list of another entry
// kind falls through to the error; the page kind of a paged index shows only when its pages are
// read.
Result<SpatialBinding, DatasetError> check_spatial_binding(const ObjectIndex& index) {
  if (const auto* entries = index.get<TrackEntries>()) {
    if (const auto* list = entries->get<std::vector<SpatialBucketEntry>>()) return SpatialBinding(*list);
  }
  if (const auto* paged = index.get<PagedReference>()) return SpatialBinding(*paged);
  return std::unexpected(protocol("a SpatialBucket binding resolved to another index kind"));
}

Result<std::set<CellId>, DatasetError> resolve_named_cells(uint32_t table_count, const std::vector<CellId>& cells) {
  std::set<CellId> out;
  for (const CellId& cell : cells) {
    const std::optional<uint32_t> table = KV_TRY(modality::entry_table_index(cell.table, table_count));
    // Duplicates collapse after the table is resolved, so two names that resolve to the same table
    // of one key give one cell.
    out.insert(CellId{cell.key, table});
  }
  return out;
}

Result<std::set<CellId>, DatasetError> resolve_named_cells(const SpatialMaintenance& context,
                                                           const std::vector<CellId>& cells) {
  return resolve_named_cells(context.table_count, cells);
}

// Collects the entries of the selected cells, given either as exact cells or as keys covering
// every table. A complete walk returns all cells found. A stopped one returns only whole cells
// below the resume key and, for named cells, lists the rest in `remaining`; a selection by keys
// leaves `remaining` empty and the caller has the resume key to go on from.
Result<SelectedCells, DatasetError> select_cells(SpatialMaintenance& context, const PagedReference& reference,
                                                 const CellSelection& selection) {
  KV_TRY(check_declared(reference));
  const auto* named_input = std::get_if<CellSelection::Named>(&selection.value);
  std::set<CellId> named;
  std::set<SpatialKey> named_keys;
  if (named_input != nullptr) {
    named = KV_TRY(resolve_named_cells(context, named_input->cells));
    // Page ranges are known by key only, so the walk is steered by keys, and the table is compared
    // later, entry by entry.
    for (const CellId& cell : named) named_keys.insert(cell.key);
  }
  const std::set<SpatialKey>& keys =
      named_input != nullptr ? named_keys : std::get<CellSelection::Keys>(selection.value).keys;

  // Depth first, leaves left to right, into the children whose key range
  // holds a selected key. A spent read allowance ends the walk at the page
  // it could not read; the walk resumes from that page's lower key.
  std::span<const SpatialBucketEntry> entries;
  fetch::IndexTreeCursor::Descent descent{
      .order = fetch::TreeOrder::DepthFirst,
      .budget = reference.page_count,
      .over_budget = [&reference] { return visited_past_page_count(reference); },
      .check = [&](const fetch::PageVisit& visit) -> Result<void, DatasetError> {
        entries = {};
        FrontierItem item = item_at(reference, visit.level, visit.descriptor);
        auto checked = check_item_page(reference, item, *visit.page, entries);
        if (!checked) return std::unexpected(std::move(checked.error()));
        // A leaf: a rewrite of it need not check it again.
        if (*checked == nullptr) {
          // Bounds and count are stored along with the address because the check holds only for
          // that description of the leaf. `item.bounds` is moved away, so `item` must not be used
          // after this.
          context.checked_leaves.insert_or_assign(
              item.address, SpatialMaintenance::CheckedLeaf{std::move(item.bounds), item.item_count});
        }
        return {};
      },
      .descend = [&keys](const fetch::PageVisit&, const IndexChild& child) -> Result<bool, DatasetError> {
        return any_key_within(keys, *child.min_key, *child.max_key);
      }};
  fetch::IndexTreeCursor cursor(
      reference.root, std::nullopt, std::move(descent),
      [&context](const Multihash& address, uint32_t,
                 const std::optional<IndexChild>&) -> Result<fetch::LoadedPage, DatasetError> {
        // A null page is passed on to the cursor instead of becoming an error as in start_side;
        // the stop then shows up as cursor.unread() after the loop.
        return fetch::LoadedPage(KV_TRY(read_shared_page(context, address)));
      });

  ChangedCells collected;
  while (const fetch::PageVisit* visit = KV_TRY(cursor.next())) {
    // For a leaf, `entries` was filled by the check callback when the cursor read this page.
    if (!visit->leaf()) continue;
    // Usually one selected key falls within a leaf, or none: it is compared
    // directly.
    const auto [first, last] = keys_within(keys, visit->descriptor);
    // Set only when exactly one key falls in the leaf's range: with keys 5 and 9 and a leaf
    // covering 4 to 6 it points at 5. It is null both for no key and for several, so the test
    // below looks at the empty range first.
    const SpatialKey* only = first != last && std::next(first) == last ? &*first : nullptr;
    for (const SpatialBucketEntry& e : entries) {
      // Every entry's table is checked; a cell is made only for a selected
      // key, which every named cell's key is.
      const std::optional<uint32_t> table = KV_TRY(modality::entry_table_index(e.table_id, context.table_count));
      if (first == last || (only != nullptr ? e.spatial_key != *only : !keys.contains(e.spatial_key))) continue;
      CellId cell{e.spatial_key, table};
      // The key matched, but another table of the same key may not have been asked for.
      if (named_input != nullptr && !named.contains(cell)) continue;
      collected[std::move(cell)].push_back(e);
    }
  }
  CellSelectionStatus status{CellSelectionStatus::Complete{}};
  // An unread page is left only if the walk stopped early.
  if (const auto* unread = cursor.unread()) {
    const std::optional<IndexChild>& child = unread->descriptor;
    // No resume key means the walk stopped at the root, before a single entry was seen.
    status.value = CellSelectionStatus::BudgetStopped{child ? child->min_key : std::nullopt};
  }

  SelectedCells out{status, {}, {}};
  const auto* stopped = std::get_if<CellSelectionStatus::BudgetStopped>(&status.value);
  if (stopped == nullptr) {
    out.cells = cells_before(collected, nullptr);
    return out;
  }
  // Nothing was read, so every named cell is still to do and there are no cells to return.
  if (!stopped->resume_key) {
    if (named_input != nullptr) out.remaining.assign(named.begin(), named.end());
    return out;
  }
  const SpatialKey& resume = *stopped->resume_key;
  out.cells = cells_before(collected, &resume);
  if (named_input != nullptr) {
    // With resume key 7 and named cells (5, 0), (7, none) and (7, 2), the last two remain. A named
    // cell below the resume key that is missing from `cells` was looked for and has no entries; it
    // is not listed here.
    for (auto it = named.lower_bound(CellId{resume, std::nullopt}); it != named.end(); ++it) {
      out.remaining.push_back(*it);
    }
  }
  return out;
}

// Returns, in ascending order, the keys whose entries differ between the two directories, counting
// copies. Either side may be inline or paged.
Result<std::vector<SpatialKey>, DatasetError> diff_directories(const DirectorySide& left, const DirectorySide& right) {
  const Namespace l = namespace_of(left);
  const Namespace r = namespace_of(right);
  // Entries of different timelines or modalities do not describe the same cells, so comparing them
  // is refused before any page is read.
  if (*l.timeline != *r.timeline || l.modality != r.modality || l.kind != ObjectKind::SpatialBucket ||
      r.kind != ObjectKind::SpatialBucket) {
    return std::unexpected(
        protocol(text::cat("cannot compare paged directories across namespaces: ", l.timeline->to_base32(), "/",
                           l.modality, " (", object_kind_name(l.kind), ") and ", r.timeline->to_base32(), "/",
                           r.modality, " (", object_kind_name(r.kind), ")")));
  }
  CellMap map;
  Side sides[2];
  KV_TRY(start_side(left, -1, map, sides[0]));
  KV_TRY(start_side(right, +1, map, sides[1]));
  // Must match the signs passed to start_side, or entries of an inline side and a paged side would
  // not cancel.
  const int64_t signs[2] = {-1, +1};

  // Both walks advance together, the one whose next page holds the smaller
  // keys first; a subtree next on both sides is dropped unread, and the
  // cells before both frontiers are settled.
  std::vector<SpatialKey> changed;
  for (;;) {
    const fetch::IndexTreeCursor::Pending* tops[2] = {sides[0].top(), sides[1].top()};
    // Every entry below such a pair would be counted once as -1 and once as +1, so skipping both
    // changes nothing. The next pair may match too, hence the loop, and the tops are fetched anew
    // after each drop.
    while (tops[0] != nullptr && tops[1] != nullptr && same_subtree(sides[0], *tops[0], sides[1], *tops[1])) {
      sides[0].cursor->drop();
      sides[1].cursor->drop();
      tops[0] = sides[0].top();
      tops[1] = sides[1].top();
    }
    // Neither side has anything left to add, so all remaining counts are final.
    if (tops[0] == nullptr && tops[1] == nullptr) {
      settle(map, nullptr, changed);
      break;
    }
    // The smallest bound of the unread pages, when all have bounds.
    const SpatialKey* limit = nullptr;
    // An unread root has no bounds and could hold any key, so no cell may be settled until it has
    // been read. A finished side sets no limit.
    bool bounded = true;
    for (const auto* top : tops) {
      if (top == nullptr) continue;
      if (!top->descriptor) {
        bounded = false;
        break;
      }
      const SpatialKey& first = *top->descriptor->min_key;
      if (limit == nullptr || first < *limit) limit = &first;
    }
    // At least one top is present here, so a bounded limit is never null and this cannot clear the
    // whole map by accident. With unread pages starting at 12 and 20, cells below 12 are final
    // while cell 12 waits.
    if (bounded) settle(map, limit, changed);

    size_t chosen = 0;
    if (tops[0] == nullptr) {
      chosen = 1;
    } else if (tops[1] != nullptr) {
      const auto& a = *tops[0];
      const auto& b = *tops[1];
      // A root is opened first, since settling is blocked until its children supply bounds.
      if (!a.descriptor) {
        chosen = 0;
      } else if (!b.descriptor) {
        chosen = 1;
      } else if (*a.descriptor->min_key != *b.descriptor->min_key) {
        chosen = *a.descriptor->min_key < *b.descriptor->min_key ? 0 : 1;
      } else {
        // On equal first keys the higher page is opened, which brings both walks to the same level
        // where shared subtrees can line up. With a level 3 page against a level 2 page, opening
        // the first puts its level 2 child next to the other. A tie goes to the left side.
        chosen = sides[0].level(a) >= sides[1].level(b) ? 0 : 1;
      }
    }
    Side& side = sides[chosen];
    const fetch::PageVisit* visit = KV_TRY(side.cursor->next());
    // The chosen top was present, so the cursor must yield a page or an error.
    if (visit == nullptr) panic("a directory walk ended with a page queued");
    // Internal pages carry no entries; reading one only replaces it on the frontier with its
    // children.
    if (visit->leaf()) {
      for (const SpatialBucketEntry& e : side.entries) fold_entry(map, e, signs[chosen]);
    }
  }
  return changed;
}

// Groups the entries of the changed keys by cell, taking every table of each key. Unlike
// select_cells it returns no partial result.
Result<ChangedCells, DatasetError> read_changed_cells(const std::set<SpatialKey>& changed, const DirectorySide& side) {
  ChangedCells out;
  if (const auto* in = std::get_if<DirectorySide::Inline>(&side.form)) {
    for (const SpatialBucketEntry& e : in->entries) {
      if (!changed.contains(e.spatial_key)) continue;
      const CellId cell = KV_TRY(cell_of_entry(e, in->table_count));
      out[cell].push_back(e);
    }
    return out;
  }
  // With no keys the walk would still read the root for nothing.
  if (changed.empty()) return out;
  const auto& paged = std::get<DirectorySide::Paged>(side.form);
  SelectedCells selected =
      KV_TRY(select_cells(*paged.context, paged.reference, CellSelection{CellSelection::Keys{changed}}));
  // A missing cell would look like an empty one to the caller, so a partial selection is refused.
  if (!selected.status.complete()) {
    return std::unexpected(paged.context->ledger->exhausted_error("reading the changed cells"));
  }
  for (auto& [cell, entries] : selected.cells) out.emplace(cell, std::move(entries));
  return out;
}

// Reads t_min and t_max back from the root page just written. A replacement that emptied the
// directory has no reference and ends in the error, so callers need to handle that case first.
Result<std::pair<uint64_t, uint64_t>, DatasetError> replaced_root_extent(const ReplacedDirectory& replaced,
                                                                         const std::string& modality) {
  for (const pager::PageBody& page : replaced.pages) {
    if (!replaced.reference || page.address != replaced.reference->root) continue;
    // replace_cells names every page by the hash of its bytes.
    const IndexPage root = KV_TRY(fetch::page_form::hash_checked(ObjectKind::SpatialBucket, modality, page.address,
                                                                 ByteView(page.bytes.data(), page.bytes.size())));
    return std::pair{root.t_min, root.t_max};
  }
  return std::unexpected(protocol(text::cat("the rewritten directory's root ",
                                            replaced.reference ? replaced.reference->root.to_base32() : "(none)",
                                            " is not among its pages")));
}

// Swaps the entries of the given cells for new ones, provided the directory still holds exactly
// the expected ones. An empty `expected` adds a cell and an empty `entries` removes it. If nothing
// is left, the result has neither a reference nor pages.
Result<ReplacedDirectory, DatasetError> replace_cells(SpatialMaintenance& context, const PagedReference& reference,
                                                      const std::vector<CellReplacement>& replacements,
                                                      uint32_t write_fanout, bool subset) {
  KV_TRY(check_declared(reference));
  // With a fanout of 1 each internal level would be as long as the one below it and no root would
  // ever be reached.
  if (write_fanout < 2) {
    return std::unexpected(DatasetError::config(text::cat("index fanout must be at least 2, got ", write_fanout)));
  }
  if (replacements.empty()) {
    return std::unexpected(DatasetError::config("a cell replacement requires at least one cell"));
  }

  CellMultisets expected;
  std::vector<SpatialBucketEntry> added_entries;
  uint64_t removed = 0;
  uint64_t added = 0;
  for (const CellReplacement& r : replacements) {
    // Old and new entries alike must belong to the cell they are filed under; a stray one would
    // slip past the per-cell comparison below.
    for (const auto* list : {&r.expected, &r.entries}) {
      for (const SpatialBucketEntry& e : *list) {
        const CellId cell = KV_TRY(cell_of_entry(e, context.table_count));
        if (cell == r.cell) continue;
        return std::unexpected(DatasetError::config(
            text::cat("a replacement for cell ", key_text(r.cell.key), " (table ", table_text(r.cell.table),
                      ") names an entry of cell ", key_text(cell.key), " (table ", table_text(cell.table), ")")));
      }
    }
    if (__builtin_add_overflow(removed, r.expected.size(), &removed) ||
        __builtin_add_overflow(added, r.entries.size(), &added)) {
      panic("cell replacement item totals overflowed u64");
    }
    // Counted as a multiset, so the order of the expected entries does not matter but the number
    // of copies does.
    if (!expected.emplace(r.cell, count_entries(r.expected)).second) {
      return std::unexpected(DatasetError::config(text::cat(
          "cell ", key_text(r.cell.key), " (table ", table_text(r.cell.table), ") is replaced twice in one pass")));
    }
    added_entries.insert(added_entries.end(), r.entries.begin(), r.entries.end());
  }
  // Replacements arrive in the caller's order, while leaves need their entries in leaf order
  // across all cells.
  pager::sort_spatial_leaf_order(added_entries);

  std::vector<CellId> cells;
  cells.reserve(expected.size());
  for (const auto& [cell, _] : expected) cells.push_back(cell);
  std::sort(cells.begin(), cells.end());

  CellMultisets found;
  // The rewrite starts at the root, which is at the level of the tree height and has no key
  // bounds.
  const RewriteRequest request{reference,    reference.root, reference.tree_height,
                               std::nullopt, cells,          std::move(added_entries),
                               expected,     write_fanout,   subset};
  // Also fills `found` with what the tree held for the cells, which is compared next, before any
  // result is returned.
  SubtreeRewrite rewrite = KV_TRY(rewrite_subtree(context, request, found));

  // Ascending order, so the cell a mismatch names does not depend on hashing.
  for (const CellId& cell : cells) {
    const EntryMultiset& want = expected.at(cell);
    // A cell absent from `found` counts as empty, so adding a new cell with no expected entries
    // passes.
    static const EntryMultiset kNone;
    const auto hit = found.find(cell);
    const EntryMultiset& have = hit == found.end() ? kNone : hit->second;
    // Whole multisets are compared, so equal totals with different entries still fail.
    if (want == have) continue;
    uint64_t have_total = 0;
    uint64_t want_total = 0;
    // Saturates instead of wrapping, as the totals serve only the message.
    for (const auto& [_, n] : have) have_total = n > kMax - have_total ? kMax : have_total + n;
    for (const auto& [_, n] : want) want_total = n > kMax - want_total ? kMax : want_total + n;
    return std::unexpected(
        protocol(text::cat("cell ", key_text(cell.key), " (table ", table_text(cell.table), "): the directory holds ",
                           have_total, " entries where the replacement expected ", want_total,
                           " matching ones; it changed since selection, or a summary on the path is not exact")));
  }

  std::vector<pager::PageBody> pages = std::move(rewrite.pages);
  uint32_t widest = rewrite.widest;
  uint32_t height = reference.tree_height;
  std::vector<pager::LevelNode> top = std::move(rewrite.nodes);
  // The rewrite can leave several nodes at the old root's level. With a fanout of 4, six nodes
  // that fit make two pages and then one root, raising height 3 to 5. A single node is already the
  // root and the height stays as it was.
  while (top.size() >= 2) {
    std::vector<IndexChild> children;
    children.reserve(top.size());
    for (const pager::LevelNode& node : top) {
      auto summary = node.page.child_summary(node.address);
      if (!summary) return std::unexpected(pager::child_count_overflow_error());
      children.push_back(std::move(*summary));
    }
    pager::InternalLevel level = KV_TRY(pager::build_internal_levels(context.track.modality, children, write_fanout,
                                                                     pager::PAGE_BOUND, pager::COPY_ON_WRITE_PAGE_CAP));
    // Guarantees that the loop ends: a level that does not shrink is an error.
    KV_TRY(pager::check_level_converges(top.size(), level.level.size()));
    // The whole level is charged before any body is moved out, since the sizes are read from the
    // bodies.
    for (const pager::PageBody& body : level.pages) KV_TRY(PageLedger::charge_written(context, body.bytes.size()));
    // Levels are appended from the bottom up, so a root built here comes last.
    for (pager::PageBody& body : level.pages) pages.push_back(std::move(body));
    widest = std::max(widest, level.widest);
    if (height == std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(protocol("paged index tree height overflowed u32"));
    }
    ++height;
    top = std::move(level.level);
  }
  // Every entry was removed, so there is no root to refer to.
  if (top.empty()) return ReplacedDirectory{std::nullopt, {}};
  // The page count is taken here because `pages` is moved into the result right after.
  const PagedReference next = KV_TRY(pager::copy_on_write_reference(reference, top.front().address, rewrite.replaced,
                                                                    pages.size(), removed, added, height, widest));
  return ReplacedDirectory{next, std::move(pages)};
}

}  // namespace spatial_maintenance
}  // namespace kelvora
