#include "dataset/pager/spatial_maintenance.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "connector/object_read.h"
#include "core/checked.h"
#include "core/hash_mix.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "dataset/fetch/page_cursor.h"
#include "dataset/object_reads.h"
#include "dataset/pager/builds.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora {
namespace {

template <class... A>
DatasetError protocol(A&&... args) {
  return DatasetError::protocol(std::forward<A>(args)...);
}

uint64_t key_hash(const SpatialKey& key) {
  uint64_t h = seeded_mix64(key.size());
  uint64_t word = 0;
  size_t bits = 0;
  const std::span<const uint8_t> all = key.bits();
  size_t i = 0;
  // Eight bits at a time, the first one highest, as the loop below would
  // shift them in one by one.
  for (; i + 8 <= all.size(); i += 8) {
    uint64_t eight = 0;
    std::memcpy(&eight, all.data() + i, 8);
    eight &= 0x0101010101010101ULL;
    word = (word << 8) | ((eight * 0x8040201008040201ULL) >> 56);
    bits += 8;
    if (bits == 64) {
      h = fmix64(h ^ word) + 0x9e3779b97f4a7c15ULL;
      word = 0;
      bits = 0;
    }
  }
  for (; i < all.size(); ++i) {
    word = (word << 1) | (all[i] & 1u);
    if (++bits == 64) {
      h = fmix64(h ^ word) + 0x9e3779b97f4a7c15ULL;
      word = 0;
      bits = 0;
    }
  }
  return fmix64(h ^ word);
}

uint64_t combine(uint64_t h, uint64_t v) { return fmix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))); }

bool leaf_less(const SpatialBucketEntry& a, const SpatialBucketEntry& b) {
  if (a.spatial_key != b.spatial_key) return a.spatial_key < b.spatial_key;
  if (a.table_id != b.table_id) return a.table_id < b.table_id;
  return a.t_start < b.t_start;
}

// Leaves of `entries` (in leaf order) evened out: each takes
// ceil(n / ceil(n / k)) of the n entries left, k the longest run that fits.
// Each leaf is charged to the ledger before it joins the result. A leaf
// takes its entries over; only the entries after it are measured again.
Result<void, DatasetError> pack_even_leaves(const SpatialMaintenance& context, std::vector<SpatialBucketEntry> entries,
                                            SubtreeRewrite& out) {
  const std::span<const SpatialBucketEntry> all(entries);
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t left = all.size() - pos;
    const auto rest = all.subspan(pos);
    const size_t k = KV_TRY(pager::spatial_leaf_run(context.track.modality, rest));
    const size_t leaves = (left + k - 1) / k;
    const size_t take = (left + leaves - 1) / leaves;
    // spatial_leaf_page's page of the run, its entries moved in.
    const auto first = entries.begin() + static_cast<ptrdiff_t>(pos);
    const auto last = first + static_cast<ptrdiff_t>(take);
    IndexPage page{{}, context.track.modality, first->t_start, first->t_end};
    for (auto e = first; e != last; ++e) {
      page.t_min = std::min(page.t_min, e->t_start);
      page.t_max = std::max(page.t_max, e->t_end);
    }
    // A run of every entry, the usual case, takes the vector itself.
    if (take == all.size()) {
      page.entries = std::move(entries);
    } else {
      page.entries = std::vector<SpatialBucketEntry>(std::make_move_iterator(first), std::make_move_iterator(last));
    }
    std::vector<uint8_t> bytes = KV_TRY(pager::encode_page(page));
    KV_TRY(PageLedger::charge_written(context, bytes.size()));
    const Multihash address = Multihash::hash_bytes(ByteView(bytes.data(), bytes.size()));
    out.pages.push_back(pager::PageBody{address, std::move(bytes)});
    out.nodes.push_back(pager::LevelNode{std::move(page), address});
    pos += take;
  }
  return {};
}

}  // namespace

namespace pager {

Result<size_t, DatasetError> spatial_leaf_run(const std::string& modality, std::span<const SpatialBucketEntry> sorted) {
  // A leaf grows with every entry it takes, so when the whole run fits the
  // search below would end on all of it: measured once instead. The search
  // still makes the refusals (a first entry alone over the bound).
  if (sorted.size() > 2) {
    const auto whole = spatial_leaf_len(modality, sorted);
    const auto first = spatial_leaf_len(modality, sorted.first(1));
    if (whole && first && *whole <= PAGE_BOUND && *first <= PAGE_BOUND) return sorted.size();
  }
  return longest_measured_run(sorted.size(), [&](size_t count) -> Result<uint64_t, DatasetError> {
    if (const auto len = spatial_leaf_len(modality, sorted.first(count))) return *len;
    return measure_page(spatial_leaf_page(modality, sorted, count));
  });
}

Result<void, DatasetError> check_cell_partition(const std::vector<IndexChild>& children) {
  const SpatialKey* previous_max = nullptr;
  for (const IndexChild& child : children) {
    if (!child.min_key || !child.max_key) {
      return std::unexpected(
          DatasetError::config("spatial append needs cell-partitioned pages; convert the old directory explicitly"));
    }
    if (*child.min_key > *child.max_key || (previous_max != nullptr && *child.min_key < *previous_max)) {
      return std::unexpected(
          DatasetError::config("spatial page ranges overlap out of order; convert the old directory explicitly"));
    }
    previous_max = &*child.max_key;
  }
  return {};
}

size_t route_by_spatial_key(const std::vector<IndexChild>& children, const SpatialKey& key) {
  // A page without a low key starts at the empty key, which sorts first.
  const auto at_or_below = std::partition_point(children.begin(), children.end(),
                                                [&](const IndexChild& c) { return !c.min_key || *c.min_key <= key; });
  const size_t count = static_cast<size_t>(at_or_below - children.begin());
  return count == 0 ? 0 : count - 1;
}

}  // namespace pager

bool PageLedger::admit_get() {
  std::lock_guard lock(mutex_);
  if (gets_used_ >= max_gets_) return false;
  if (saturating_add(bytes_used_, pager::INDEX_PAGE_READ_CEILING) > max_bytes_) return false;
  ++gets_used_;
  return true;
}

void PageLedger::charge_read(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  bytes_used_ = saturating_add(bytes_used_, bytes);
}

Result<void, DatasetError> PageLedger::charge_written(const SpatialMaintenance& context, uint64_t bytes) {
  return context.ledger->charge_written(bytes);
}

Result<void, DatasetError> PageLedger::charge_written(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  const uint64_t total = saturating_add(bytes_used_, bytes);
  if (total > max_bytes_) {
    return std::unexpected(DatasetError::config(
        text::cat("paged spatial maintenance budget exhausted while producing the replacement pages: page bytes "
                  "would reach ",
                  total, ", over the limit of ", max_bytes_, "; nothing was produced")));
  }
  bytes_used_ = total;
  return {};
}

std::pair<uint64_t, uint64_t> PageLedger::usage() const {
  std::lock_guard lock(mutex_);
  return {gets_used_, bytes_used_};
}

DatasetError PageLedger::exhausted_error(std::string_view phase) const {
  const auto [gets, bytes] = usage();
  return DatasetError::config(text::cat("paged spatial maintenance budget exhausted while ", phase, ": ", gets, " of ",
                                        max_gets_, " page GETs and ", bytes, " of ", max_bytes_,
                                        " page bytes used, and the next GET is not admitted; nothing was produced"));
}

size_t CellIdHash::operator()(const CellId& cell) const {
  return combine(key_hash(cell.key), cell.table ? uint64_t{*cell.table} + 1 : 0);
}

size_t SpatialBucketEntryHash::operator()(const SpatialBucketEntry& e) const {
  uint64_t h = key_hash(e.spatial_key);
  h = combine(h, e.t_start);
  h = combine(h, e.t_end);
  h = combine(h, e.byte_size);
  h = combine(h, std::hash<Multihash>{}(e.bucket_address));
  h = combine(h, e.table_id ? uint64_t{*e.table_id} + 1 : 0);
  h = combine(h, e.rerank_storage_hash ? std::hash<Multihash>{}(*e.rerank_storage_hash) : 0);
  return h;
}

Result<SpatialMaintenance, DatasetError> SpatialMaintenance::create(const DatasetView& view, const FieldTrack& binding,
                                                                    ResolvedTrackEntry track, uint64_t max_gets,
                                                                    uint64_t max_bytes) {
  ModalityTag modality = KV_TRY(bound_modality(binding));
  const uint32_t tables = KV_TRY(modality::table_count(modality));
  return with_ledger(view.connector, std::move(track), view.timeline, std::move(modality), tables,
                     PageLedger::create(max_gets, max_bytes));
}

SpatialMaintenance SpatialMaintenance::with_ledger(ConnectorHandle connector, ResolvedTrackEntry track,
                                                   Multihash timeline, ModalityTag modality, uint32_t table_count,
                                                   std::shared_ptr<PageLedger> ledger) {
  return SpatialMaintenance{std::move(connector), std::move(track),
                            std::move(timeline),  std::move(modality),
                            std::move(ledger),    {},
                            table_count,          {}};
}

namespace spatial_maintenance {

Result<std::shared_ptr<const IndexPage>, DatasetError> read_shared_page(SpatialMaintenance& context,
                                                                        const Multihash& address) {
  if (auto hit = context.page_cache.find(address); hit != context.page_cache.end()) return hit->second;
  if (!context.ledger->admit_get()) return nullptr;
  const Bytes bytes =
      KV_TRY(pager::read_index_page_bytes(*context.connector, context.timeline, context.modality, address));
  context.ledger->charge_read(bytes.size());
  auto page = std::make_shared<const IndexPage>(
      KV_TRY(fetch::page_form::hash_checked(context.track, address, bytes.view())));
  context.page_cache.insert_or_assign(address, page);
  return page;
}

Result<std::optional<IndexPage>, DatasetError> read_page(SpatialMaintenance& context, const Multihash& address) {
  const std::shared_ptr<const IndexPage> page = KV_TRY(read_shared_page(context, address));
  if (!page) return std::optional<IndexPage>();
  return std::optional<IndexPage>(*page);
}

Result<CellId, DatasetError> cell_of_entry(const SpatialBucketEntry& entry, uint32_t table_count) {
  const std::optional<uint32_t> table = KV_TRY(modality::entry_table_index(entry.table_id, table_count));
  return CellId{entry.spatial_key, table};
}

std::string key_text(const SpatialKey& key) {
  std::string out;
  out.reserve(key.size());
  for (uint8_t b : key.bits()) out.push_back(static_cast<char>(b | 0x30));
  return out;
}

Result<std::span<const SpatialBucketEntry>, DatasetError> check_spatial_leaf(
    const IndexPage& page, const Multihash& address, const std::optional<std::pair<SpatialKey, SpatialKey>>& bounds,
    uint64_t expected) {
  const auto* entries = std::get_if<std::vector<SpatialBucketEntry>>(&page.entries);
  if (entries == nullptr) return std::unexpected(protocol("expected SpatialBucket leaf at declared leaf level"));
  if (entries->size() != expected) {
    return std::unexpected(protocol(text::cat("leaf index page ", address.to_base32(), " holds ", entries->size(),
                                              " entries, but ", expected, " were declared")));
  }
  if (bounds) {
    for (const SpatialBucketEntry& e : *entries) {
      if (e.spatial_key < bounds->first || bounds->second < e.spatial_key) {
        return std::unexpected(protocol(text::cat("leaf index page ", address.to_base32(), " holds spatial key ",
                                                  key_text(e.spatial_key), " outside its declared bounds")));
      }
    }
  }
  return std::span<const SpatialBucketEntry>(*entries);
}

Result<void, DatasetError> check_spatial_children(const PagedReference& reference, const Multihash& address,
                                                  const std::vector<IndexChild>& children, uint64_t expected) {
  if (children.empty()) {
    return std::unexpected(protocol(text::cat("internal index page ", address.to_base32(), " has no children")));
  }
  if (children.size() > reference.fanout) {
    return std::unexpected(protocol(text::cat("internal index page ", address.to_base32(), " has ", children.size(),
                                              " children over declared fanout=", reference.fanout)));
  }
  KV_TRY(pager::check_cell_partition(children));
  uint64_t held = 0;
  for (const IndexChild& c : children) {
    if (__builtin_add_overflow(held, c.item_count, &held)) {
      return std::unexpected(protocol("child item counts overflow u64"));
    }
  }
  if (held != expected) {
    return std::unexpected(protocol(text::cat("internal index page ", address.to_base32(), " children hold ", held,
                                              " items, but ", expected, " were declared for it")));
  }
  return {};
}

EntryMultiset count_entries(std::span<const SpatialBucketEntry> entries) {
  EntryMultiset out;
  for (const SpatialBucketEntry& e : entries) ++out[e];
  return out;
}

namespace {

// One page on the rewrite's path. Internal pages stay on the stack while
// their routed children are rewritten one after another.
struct Frame {
  Frame(Multihash address, uint32_t level, std::optional<IndexChild> parent, std::vector<CellId> cells,
        std::vector<SpatialBucketEntry> entries)
      : address(std::move(address)),
        level(level),
        parent(std::move(parent)),
        cells(std::move(cells)),
        entries(std::move(entries)) {}

  Multihash address;
  uint32_t level = 0;
  std::optional<IndexChild> parent;
  std::vector<CellId> cells;
  std::vector<SpatialBucketEntry> entries;

  // The page's own children, held with the page, not copied.
  std::shared_ptr<const IndexPage> page;
  std::span<const IndexChild> children;
  std::vector<std::vector<CellId>> child_cells;
  std::vector<std::vector<SpatialBucketEntry>> child_entries;
  size_t next = 0;
  // The Internal entries standing in place of the children so far.
  std::vector<IndexChild> kept;
  SubtreeRewrite result;
};

// check_spatial_leaf, unless the leaf at `address` passed it under the same
// bounds and count; then its entries. A page is hash-checked against its
// address, so the same address holds the same entries.
Result<std::span<const SpatialBucketEntry>, DatasetError> check_leaf_once(
    SpatialMaintenance& context, const IndexPage& page, const Multihash& address,
    const std::optional<std::pair<SpatialKey, SpatialKey>>& bounds, uint64_t expected) {
  const auto checked = context.checked_leaves.find(address);
  if (checked != context.checked_leaves.end() && checked->second.expected == expected &&
      checked->second.bounds == bounds) {
    if (const auto* entries = std::get_if<std::vector<SpatialBucketEntry>>(&page.entries)) {
      return std::span<const SpatialBucketEntry>(*entries);
    }
  }
  auto entries = KV_TRY(check_spatial_leaf(page, address, bounds, expected));
  context.checked_leaves.insert_or_assign(address, SpatialMaintenance::CheckedLeaf{bounds, expected});
  return entries;
}

// `replaced_keys`: the keys of the cells request.expected names, sorted.
Result<SubtreeRewrite, DatasetError> rewrite_leaf(SpatialMaintenance& context, const RewriteRequest& request,
                                                  std::span<const SpatialKey> replaced_keys, Frame& frame,
                                                  const IndexPage& page, CellMultisets& found) {
  std::optional<std::pair<SpatialKey, SpatialKey>> bounds;
  if (frame.parent && frame.parent->min_key && frame.parent->max_key) {
    bounds.emplace(*frame.parent->min_key, *frame.parent->max_key);
  }
  const uint64_t expected = frame.parent ? frame.parent->item_count : request.reference.total_items;
  const auto entries = KV_TRY(check_leaf_once(context, page, frame.address, bounds, expected));
  // The checked entries lie within the bounds: only the replaced keys there
  // can match, usually one or none.
  std::span<const SpatialKey> candidates = replaced_keys;
  if (bounds) {
    const auto first = std::ranges::lower_bound(replaced_keys, bounds->first);
    const auto last = std::upper_bound(first, replaced_keys.end(), bounds->second);
    candidates = std::span<const SpatialKey>(first, last);
  }

  // The kept entries merged with the routed ones (sorted) into leaf order as
  // they are met, a kept entry before an equal routed one.
  std::vector<SpatialBucketEntry> merged;
  merged.reserve(entries.size() + frame.entries.size());
  auto routed = frame.entries.begin();
  const auto keep = [&](const SpatialBucketEntry& e) {
    for (; routed != frame.entries.end() && leaf_less(*routed, e); ++routed) merged.push_back(std::move(*routed));
    merged.push_back(e);
  };
  // The replaced cell of the entry before, with its expected and found
  // entries: a cell's entries lie next to each other in leaf order.
  const CellId* last_cell = nullptr;
  const EntryMultiset* last_wanted = nullptr;
  EntryMultiset* last_seen = nullptr;
  for (const SpatialBucketEntry& e : entries) {
    // Every entry's table is checked; a cell is made only for the key of a
    // replaced cell.
    const std::optional<uint32_t> table = KV_TRY(modality::entry_table_index(e.table_id, context.table_count));
    const bool replaced = candidates.size() == 1 ? e.spatial_key == candidates.front()
                                                 : std::ranges::binary_search(candidates, e.spatial_key);
    if (!replaced) {
      keep(e);
      continue;
    }
    if (last_cell == nullptr || last_cell->table != table || last_cell->key != e.spatial_key) {
      const CellId cell{e.spatial_key, table};
      const auto wanted = request.expected.find(cell);
      if (wanted == request.expected.end()) {
        keep(e);
        continue;
      }
      // Map nodes stay put as other cells are added: the pointers hold.
      last_cell = &wanted->first;
      last_wanted = &wanted->second;
      last_seen = &found[cell];
    }
    EntryMultiset& seen = *last_seen;
    bool remove = true;
    if (request.subset) {
      const auto want = last_wanted->find(e);
      const auto have = seen.find(e);
      remove = (want == last_wanted->end() ? 0 : want->second) > (have == seen.end() ? 0 : have->second);
    }
    if (!remove) {
      keep(e);
      continue;
    }
    uint64_t& count = seen[e];
    if (count == std::numeric_limits<uint64_t>::max()) panic("found entry count overflowed u64");
    ++count;
  }
  for (; routed != frame.entries.end(); ++routed) merged.push_back(std::move(*routed));
  SubtreeRewrite out;
  out.replaced = 1;
  KV_TRY(pack_even_leaves(context, std::move(merged), out));
  return out;
}

Result<void, DatasetError> open_internal(const RewriteRequest& request, Frame& frame,
                                         std::shared_ptr<const IndexPage> page) {
  const auto* children = std::get_if<std::vector<IndexChild>>(&page->entries);
  if (children == nullptr) {
    return std::unexpected(
        protocol(text::cat("index page ", frame.address.to_base32(), " is Leaf before the declared leaf level")));
  }
  const uint64_t expected = frame.parent ? frame.parent->item_count : request.reference.total_items;
  KV_TRY(check_spatial_children(request.reference, frame.address, *children, expected));
  frame.page = std::move(page);
  frame.children = *children;
  const size_t n = frame.children.size();
  frame.child_cells.resize(n);
  frame.child_entries.resize(n);
  // A cell on a boundary shared by neighbours goes to each of them.
  for (const CellId& cell : frame.cells) {
    for (size_t i = 0; i < n; ++i) {
      const IndexChild& c = frame.children[i];
      if (*c.min_key <= cell.key && cell.key <= *c.max_key) frame.child_cells[i].push_back(cell);
    }
  }
  for (SpatialBucketEntry& e : frame.entries) {
    frame.child_entries[pager::route_by_spatial_key(*children, e.spatial_key)].push_back(std::move(e));
  }
  frame.entries.clear();
  frame.result.replaced = 1;
  return {};
}

Result<void, DatasetError> absorb_child(Frame& frame, SubtreeRewrite child) {
  if (__builtin_add_overflow(frame.result.replaced, child.replaced, &frame.result.replaced)) {
    return std::unexpected(protocol("replaced page count overflowed u64"));
  }
  frame.result.widest = std::max(frame.result.widest, child.widest);
  for (pager::PageBody& body : child.pages) frame.result.pages.push_back(std::move(body));
  for (const pager::LevelNode& node : child.nodes) {
    auto summary = node.page.child_summary(node.address);
    if (!summary) return std::unexpected(pager::child_count_overflow_error());
    frame.kept.push_back(std::move(*summary));
  }
  return {};
}

Result<SubtreeRewrite, DatasetError> close_internal(const SpatialMaintenance& context, const RewriteRequest& request,
                                                    Frame& frame) {
  SubtreeRewrite out = std::move(frame.result);
  if (frame.kept.empty()) return out;
  pager::InternalLevel level = KV_TRY(pager::build_internal_levels(
      context.track.modality, frame.kept, request.write_fanout, pager::PAGE_BOUND, pager::COPY_ON_WRITE_PAGE_CAP));
  for (const pager::PageBody& body : level.pages) KV_TRY(PageLedger::charge_written(context, body.bytes.size()));
  for (pager::PageBody& body : level.pages) out.pages.push_back(std::move(body));
  out.nodes = std::move(level.level);
  out.widest = std::max(out.widest, level.widest);
  return out;
}

}  // namespace

// The tree cursor hands the routed pages over depth first, each read once
// through the ledger's page reads and counted against the declared
// page_count. The rewrite is post-order (a page is rebuilt from its
// rewritten children), so the pages on the path stay on a stack of their
// own; a page is closed once the next page the cursor would read sits no
// deeper than it, before that read, so refusals come in the order of a
// plain descent.
Result<SubtreeRewrite, DatasetError> rewrite_subtree(SpatialMaintenance& context, const RewriteRequest& request,
                                                     CellMultisets& found) {
  std::vector<SpatialKey> replaced_keys;
  replaced_keys.reserve(request.expected.size());
  for (const auto& [cell, _] : request.expected) replaced_keys.push_back(cell.key);
  std::ranges::sort(replaced_keys);
  std::vector<Frame> stack;
  std::vector<CellId> root_cells = request.cells;
  std::vector<SpatialBucketEntry> root_entries = request.entries;
  std::optional<SubtreeRewrite> finished;
  // Hands a rewritten child to its parent, or keeps it as the result when
  // it is the page the rewrite started from.
  const auto finish = [&](SubtreeRewrite rewritten) -> Result<void, DatasetError> {
    if (stack.empty()) {
      finished = std::move(rewritten);
      return {};
    }
    return absorb_child(stack.back(), std::move(rewritten));
  };
  const auto close = [&]() -> Result<void, DatasetError> {
    Frame& frame = stack.back();
    for (; frame.next < frame.children.size(); ++frame.next) frame.kept.push_back(frame.children[frame.next]);
    SubtreeRewrite rewritten = KV_TRY(close_internal(context, request, frame));
    stack.pop_back();
    return finish(std::move(rewritten));
  };
  // A page read: a leaf takes the cells and entries routed to it, an
  // internal page routes them on to its children.
  const auto visit = [&](const fetch::PageVisit& page) -> Result<void, DatasetError> {
    std::vector<CellId> cells;
    std::vector<SpatialBucketEntry> entries;
    if (stack.empty()) {
      cells = std::move(root_cells);
      entries = std::move(root_entries);
    } else {
      // The children passed over before this one stay as they are.
      Frame& parent = stack.back();
      while (parent.next < parent.children.size() && parent.child_cells[parent.next].empty() &&
             parent.child_entries[parent.next].empty()) {
        parent.kept.push_back(parent.children[parent.next++]);
      }
      if (parent.next == parent.children.size()) panic("the tree cursor read a child nothing was routed to");
      cells = std::move(parent.child_cells[parent.next]);
      entries = std::move(parent.child_entries[parent.next]);
      ++parent.next;
    }
    Frame frame(page.address, request.level - page.level, page.descriptor, std::move(cells), std::move(entries));
    if (frame.level <= 1) return finish(KV_TRY(rewrite_leaf(context, request, replaced_keys, frame, *page.page, found)));
    KV_TRY(open_internal(request, frame, page.page));
    stack.push_back(std::move(frame));
    return {};
  };
  fetch::IndexTreeCursor cursor(
      request.address, request.parent,
      fetch::IndexTreeCursor::Descent{
          .order = fetch::TreeOrder::DepthFirst,
          // A tree holds each of its declared pages once; a walk that meets
          // more has met a cycle or a repeated page.
          .budget = request.reference.page_count,
          .over_budget =
              [&] {
                return protocol(text::cat("walking from the root visited more than the ", request.reference.page_count,
                                          " pages declared; the tree contains a cycle or repeats a page"));
              },
          .check = visit,
          // Only the children cells or entries were routed to are rewritten.
          .descend = [&](const fetch::PageVisit& parent, const IndexChild& child) -> Result<bool, DatasetError> {
            const size_t i = static_cast<size_t>(&child - parent.children()->data());
            return !stack.back().child_cells[i].empty() || !stack.back().child_entries[i].empty();
          }},
      [&context](const Multihash& address, uint32_t,
                 const std::optional<IndexChild>&) -> Result<fetch::LoadedPage, DatasetError> {
        // No page when the ledger admits no further GET.
        return fetch::LoadedPage(KV_TRY(read_shared_page(context, address)));
      });
  while (true) {
    const auto* upcoming = cursor.peek();
    const size_t keep = upcoming != nullptr ? upcoming->level : 0;
    while (stack.size() > keep) KV_TRY(close());
    if (KV_TRY(cursor.next()) == nullptr) break;
  }
  if (cursor.unread() != nullptr) return std::unexpected(context.ledger->exhausted_error("reading the replacement paths"));
  if (!finished) panic("a subtree rewrite ended without rewriting its top page");
  return std::move(*finished);
}

}  // namespace spatial_maintenance
}  // namespace kelvora
