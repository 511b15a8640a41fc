// Cell-level reads and writes of SpatialBucket directories: selecting the
// entries of chosen cells from a paged directory, finding the cells that
// differ between two directories of one namespace, reading the entries of
// changed cells, and replacing the entries of cells copy-on-write. Every
// page is read through the context's bounded reader and ledger.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "dataset/error.h"
#include "dataset/pager/pager.h"
#include "dataset/pager/spatial_maintenance.h"
#include "protocol/track/track.h"

namespace kelvora {

// By key bytes (a key before its extensions), then by table, none first.
bool operator<(const CellId& a, const CellId& b);

// Which cells a selection collects.
struct CellSelection {
  // These cells; duplicates collapse.
  struct Named {
    std::vector<CellId> cells;
  };
  // Every table of each of these keys.
  struct Keys {
    std::set<SpatialKey> keys;
  };
  std::variant<Named, Keys> value;
};

// One pending page of a walk. Every page but the root carries the bounds its
// parent declares for it; the root's count is the reference's total_items.
struct FrontierItem {
  uint32_t level = 0;
  Multihash address;
  uint64_t item_count = 0;
  std::optional<std::pair<SpatialKey, SpatialKey>> bounds;
  friend bool operator==(const FrontierItem&, const FrontierItem&) = default;
};

struct CellSelectionStatus {
  struct Complete {
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  // The smallest key of the page whose GET was refused; none for the root.
  struct BudgetStopped {
    std::optional<SpatialKey> resume_key;
    friend bool operator==(const BudgetStopped&, const BudgetStopped&) = default;
  };
  std::variant<Complete, BudgetStopped> value;
  bool complete() const { return std::holds_alternative<Complete>(value); }
  friend bool operator==(const CellSelectionStatus&, const CellSelectionStatus&) = default;
};

struct SelectedCells {
  CellSelectionStatus status;
  // Ascending by cell; each cell's entries in directory order.
  std::vector<std::pair<CellId, std::vector<SpatialBucketEntry>>> cells;
  // Named cells a stopped selection neither returned nor passed, ascending.
  std::vector<CellId> remaining;
};

// A field's SpatialBucket directory: inline entries or a paged reference.
using SpatialBinding = std::variant<std::vector<SpatialBucketEntry>, PagedReference>;

// One directory of a comparison or a changed-cell read.
struct DirectorySide {
  // Entries held in the Track, with the namespace they belong to.
  struct Inline {
    std::vector<SpatialBucketEntry> entries;
    Multihash timeline;
    ModalityTag modality;
    ObjectKind object_kind = ObjectKind::SpatialBucket;
    uint32_t table_count = 1;
  };
  // A tree read through `context`, which outlives the call.
  struct Paged {
    SpatialMaintenance* context = nullptr;
    PagedReference reference;
  };
  std::variant<Inline, Paged> form;
};

using ChangedCells = std::map<CellId, std::vector<SpatialBucketEntry>>;

// The entries of one cell as the caller found them and as they shall be.
struct CellReplacement {
  CellId cell;
  std::vector<SpatialBucketEntry> expected;
  std::vector<SpatialBucketEntry> entries;
};

// The new reference and the pages to store (children before parents), or
// emptied: no entry left, no reference and no pages.
struct ReplacedDirectory {
  std::optional<PagedReference> reference;
  std::vector<pager::PageBody> pages;
  bool emptied() const { return !reference.has_value(); }
};

namespace spatial_maintenance {

// Inline when the index is an inline SpatialBucket list, paged when paged.
Result<SpatialBinding, DatasetError> check_spatial_binding(const ObjectIndex& index);

// The named cells validated against the context's tables, as a set.
Result<std::set<CellId>, DatasetError> resolve_named_cells(const SpatialMaintenance& context,
                                                           const std::vector<CellId>& cells);
// The same against a modality's `table_count`; the first refusal is returned.
Result<std::set<CellId>, DatasetError> resolve_named_cells(uint32_t table_count, const std::vector<CellId>& cells);

// Collects the entries of the selected cells, visiting in key order only
// pages whose key range can hold a selected key; stops cleanly when the
// ledger refuses a GET.
Result<SelectedCells, DatasetError> select_cells(SpatialMaintenance& context, const PagedReference& reference,
                                                 const CellSelection& selection);

// The spatial keys whose entries differ between the two directories, in
// ascending order; subtrees the two trees share are not read.
Result<std::vector<SpatialKey>, DatasetError> diff_directories(const DirectorySide& left, const DirectorySide& right);

// The entries of the cells whose keys are in `changed`, by cell.
Result<ChangedCells, DatasetError> read_changed_cells(const std::set<SpatialKey>& changed, const DirectorySide& side);

// (t_min, t_max) of a replaced directory's root page, as the page declares it.
Result<std::pair<uint64_t, uint64_t>, DatasetError> replaced_root_extent(const ReplacedDirectory& replaced,
                                                                      const std::string& modality);

// Replaces the entries of the given cells copy-on-write, checking that the
// directory still holds what each replacement expected. Nothing is stored.
Result<ReplacedDirectory, DatasetError> replace_cells(SpatialMaintenance& context, const PagedReference& reference,
                                                      const std::vector<CellReplacement>& replacements,
                                                      uint32_t write_fanout, bool subset);

}  // namespace spatial_maintenance
}  // namespace kelvora
