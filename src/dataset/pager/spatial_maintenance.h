// Budgeted maintenance of paged SpatialBucket directories: the page ledger
// one maintenance call draws on, the per-directory walk context and its page
// reader, the cell identity of an entry, the checks and routing of
// cell-partitioned pages, and the rewrite of the pages on the paths to
// replaced cells. The payload read budget of paged compaction is in
// connector/read_budget.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/read_budget.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/fetch/page_reads.h"
#include "dataset/pager/pager.h"
#include "protocol/registry/registry.h"
#include "protocol/track/index_page.h"
#include "protocol/track/track.h"

namespace kelvora {

struct DatasetView;
struct SpatialMaintenance;

namespace pager {

// The longest run from the front of `sorted` (at least one entry) whose
// SpatialBucket leaf page fits PAGE_BOUND.
Result<size_t, DatasetError> spatial_leaf_run(const std::string& modality, std::span<const SpatialBucketEntry> sorted);

// Children whose key ranges partition the key space in order; neighbours
// may share a boundary key. Config otherwise.
Result<void, DatasetError> check_cell_partition(const std::vector<IndexChild>& children);
// The last child whose smallest key is at or below `key`, or the first.
size_t route_by_spatial_key(const std::vector<IndexChild>& children, const SpatialKey& key);

}  // namespace pager

// The budget of index-page GETs and bytes of one maintenance call, shared by
// every context and task of the call. Usage only grows.
class PageLedger {
 public:
  PageLedger(uint64_t max_gets, uint64_t max_bytes) : max_gets_(max_gets), max_bytes_(max_bytes) {}
  PageLedger(const PageLedger&) = delete;
  PageLedger& operator=(const PageLedger&) = delete;

  static std::shared_ptr<PageLedger> create(uint64_t max_gets, uint64_t max_bytes) {
    return std::make_shared<PageLedger>(max_gets, max_bytes);
  }

  // Counts one more page GET, unless the GET limit is reached or a page of
  // the read ceiling would take the bytes past their limit.
  bool admit_get();
  // Adds the length of a fetched page (saturating).
  void charge_read(uint64_t bytes);
  // Adds the encoded length of a produced page to the ledger of `context`;
  // Config, with nothing charged, when it would pass the byte limit.
  static Result<void, DatasetError> charge_written(const SpatialMaintenance& context, uint64_t bytes);
  Result<void, DatasetError> charge_written(uint64_t bytes);
  // (gets_used, bytes_used).
  std::pair<uint64_t, uint64_t> usage() const;
  uint64_t max_gets() const { return max_gets_; }
  uint64_t max_bytes() const { return max_bytes_; }

  // The Config error of a walk whose next GET was not admitted, for `phase`.
  DatasetError exhausted_error(std::string_view phase) const;

 private:
  mutable std::mutex mutex_;
  uint64_t gets_used_ = 0;
  uint64_t bytes_used_ = 0;
  const uint64_t max_gets_;
  const uint64_t max_bytes_;
};

// A spatial cell: its key and, in a multi-table modality, its table.
struct CellId {
  SpatialKey key;
  std::optional<uint32_t> table;
  friend bool operator==(const CellId&, const CellId&) = default;
};

struct CellIdHash {
  size_t operator()(const CellId& cell) const;
};
struct SpatialBucketEntryHash {
  size_t operator()(const SpatialBucketEntry& entry) const;
};

// How often each very entry occurs.
using EntryMultiset = std::unordered_map<SpatialBucketEntry, uint64_t, SpatialBucketEntryHash>;
using CellMultisets = std::unordered_map<CellId, EntryMultiset, CellIdHash>;

// One walk over one SpatialBucket directory: where its pages live, the
// shared ledger, and the pages already read in this call.
struct SpatialMaintenance {
  ConnectorHandle connector;
  // The Track whose index this is; every page read is decoded against it.
  ResolvedTrackEntry track;
  Multihash timeline;
  ModalityTag modality;
  std::shared_ptr<PageLedger> ledger;
  std::unordered_map<Multihash, std::shared_ptr<const IndexPage>> page_cache;
  uint32_t table_count = 1;
  // The bounds and entry count leaves passed check_spatial_leaf under, by
  // address: a leaf checked so once is not checked again.
  struct CheckedLeaf {
    std::optional<std::pair<SpatialKey, SpatialKey>> bounds;
    uint64_t expected = 0;
  };
  std::unordered_map<Multihash, CheckedLeaf> checked_leaves;

  // A context with a ledger of its own, on the handle's connector and
  // Timeline and the binding's modality.
  static Result<SpatialMaintenance, DatasetError> create(const DatasetView& view, const FieldTrack& binding,
                                                         ResolvedTrackEntry track, uint64_t max_gets,
                                                         uint64_t max_bytes);
  // A context drawing on an existing ledger.
  static SpatialMaintenance with_ledger(ConnectorHandle connector, ResolvedTrackEntry track, Multihash timeline,
                                        ModalityTag modality, uint32_t table_count, std::shared_ptr<PageLedger> ledger);
};

// The result of rewriting one subtree: the pages now standing where its root
// stood (none when it vanished), the pages written (children first), the
// pages read and replaced, and the widest internal page written.
struct SubtreeRewrite {
  std::vector<pager::LevelNode> nodes;
  std::vector<pager::PageBody> pages;
  uint64_t replaced = 0;
  uint32_t widest = 0;
};

// What a rewrite starts from: the directory, the cells it replaces with
// the entries expected of each, and the entries it inserts.
struct RewriteRequest {
  const PagedReference& reference;
  Multihash address;
  // Height of the page: 1 at the leaves.
  uint32_t level = 0;
  // The parent's summary of the page; none at the root.
  std::optional<IndexChild> parent;
  std::vector<CellId> cells;
  // In SpatialBucket leaf order.
  std::vector<SpatialBucketEntry> entries;
  const CellMultisets& expected;
  uint32_t write_fanout = 0;
  // Remove only the entries `expected` counts, not whole cells.
  bool subset = false;
};

namespace spatial_maintenance {

// The page at `address`: from the context's cache without charge, else
// through an admitted GET whose bytes are charged before decoding. None when
// the ledger does not admit the GET.
Result<std::optional<IndexPage>, DatasetError> read_page(SpatialMaintenance& context, const Multihash& address);
// The same page shared with the cache, not copied; null when the ledger does
// not admit the GET.
Result<std::shared_ptr<const IndexPage>, DatasetError> read_shared_page(SpatialMaintenance& context,
                                                                        const Multihash& address);

Result<CellId, DatasetError> cell_of_entry(const SpatialBucketEntry& entry, uint32_t table_count);
// The key as a string of 0 and 1 digits.
std::string key_text(const SpatialKey& key);
// A cell's table as messages print it: Some(n), or None.
std::string table_text(const std::optional<uint32_t>& table);

// A page reached at the declared leaf level: a SpatialBucket leaf holding
// the declared number of entries, each within the parent's bounds.
Result<std::span<const SpatialBucketEntry>, DatasetError> check_spatial_leaf(
    const IndexPage& page, const Multihash& address, const std::optional<std::pair<SpatialKey, SpatialKey>>& bounds,
    uint64_t expected);
// An internal page above the leaf level: children present, within the
// declared fanout, cell-partitioned, and holding the declared item count.
Result<void, DatasetError> check_spatial_children(const PagedReference& reference, const Multihash& address,
                                                  const std::vector<IndexChild>& children, uint64_t expected);

EntryMultiset count_entries(std::span<const SpatialBucketEntry> entries);

// Rewrites the pages on the paths to `request.cells` and to the places of
// `request.entries`, removing the replaced cells' entries (or, in subset
// mode, the expected ones) and inserting the new entries. Every removed
// entry is counted in `found` under its cell; every replaced cell met gets
// an entry there. Pages are read through the context and every page
// produced is charged to its ledger.
Result<SubtreeRewrite, DatasetError> rewrite_subtree(SpatialMaintenance& context, const RewriteRequest& request,
                                                     CellMultisets& found);

}  // namespace spatial_maintenance
}  // namespace kelvora
