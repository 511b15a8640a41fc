// The operations the Python Dataset methods block on. Each takes ownership of
// the arguments its method converted, runs one core operation and hands the
// result back unchanged. Also the names of the paged-compaction budgets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/iter/filter.h"

namespace kelvora {

class Dataset;

namespace iter {

using BlockFieldSet = std::set<std::string, std::less<>>;

// Filter::iter with exactly these options (Dataset.iter_vector).
Result<std::vector<Batch>, DatasetError> iter_vector_py(const Dataset& dataset, Filter filter,
                                                        std::optional<BlockFieldSet> fields, uint64_t batch_size,
                                                        std::optional<uint64_t> nprobe,
                                                        std::optional<uint64_t> rerank_pool_size,
                                                        RerankMode rerank_mode);
// Filter::iter_future with every field, no nprobe (Dataset.iter_scalar).
Result<std::vector<Batch>, DatasetError> iter_scalar_py(const Dataset& dataset, Filter filter, uint64_t batch_size);
// Filter::collect_all over the one clause TimeRange {start_ns, end_ns}
// (Dataset.iter_all_batches).
Result<std::vector<Batch>, DatasetError> iter_all_batches_py(const Dataset& dataset, int64_t start_ns, int64_t end_ns,
                                                             std::optional<BlockFieldSet> fields, uint64_t batch_size);
// The streaming batch iterator over [start_ns, end_ns), drained inline: every
// batch in arrival order, or the first error (the batches collected before it
// are dropped) (Dataset.iter_stream_batches).
Result<std::vector<Batch>, DatasetError> iter_stream_batches_py(std::shared_ptr<const Dataset> dataset,
                                                                uint64_t batch_size,
                                                                std::optional<BlockFieldSet> fields, int64_t start_ns,
                                                                int64_t end_ns);

}  // namespace iter

// How Dataset.merge joins another Ref: fast-forward, or the three-way union
// merge for both other values.
enum class MergeStrategy : uint8_t { FastForward, RefuseOnSiConflict, UnionTracks };

// What a compaction run did; `manifest` is absent when no work was needed.
struct CompactReport {
  std::optional<Multihash> manifest;
  uint64_t cells_examined = 0;
  uint64_t cells_compacted = 0;
  uint64_t fragments_collapsed = 0;
};

namespace blocks {

// The merge of Ref `other_ref_name` into the handle's Ref (Dataset.merge).
// This build has no merge yet: NotYetImplemented, nothing read.
Result<Multihash, DatasetError> merge_py(Dataset& dataset, std::string other_ref_name, MergeStrategy strategy);
// The compaction of one modality's fragmented cells (Dataset.compact). This
// build has no compaction yet: NotYetImplemented, nothing read.
Result<CompactReport, DatasetError> compact_py(Dataset& dataset, std::optional<std::string> modality,
                                               uint32_t threshold, uint32_t max_cells);

}  // namespace blocks

// The limit that stopped a paged compaction run.
enum class BudgetKind : uint8_t { IndexPageBudget, PayloadReadBudget, OutputBudget };

// "index_page_budget", "payload_read_budget", "output_budget".
std::string_view as_str(BudgetKind kind);

}  // namespace kelvora
