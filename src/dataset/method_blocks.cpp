/*
 * Thin forwarding functions that turn argument lists into calls on Filter and Dataset, plus the
 * text names of the budget kinds. The iteration functions return whole vectors of batches, so a
 * caller gets the complete result or an error.
 */
#include "dataset/method_blocks.h"

#include <utility>

#include "dataset/dataset.h"
#include "dataset/iter/stream.h"

namespace kelvora {
namespace iter {

Result<std::vector<Batch>, DatasetError> iter_vector_py(const Dataset& dataset, Filter filter,
                                                        std::optional<BlockFieldSet> fields, uint64_t batch_size,
                                                        std::optional<uint64_t> nprobe,
                                                        std::optional<uint64_t> rerank_pool_size,
                                                        RerankMode rerank_mode) {
  // Filter::iter takes the batch size before the field set, the reverse of this function's own
  // parameter order.
  return Filter::iter(std::move(filter), dataset, batch_size, std::move(fields), nprobe, rerank_pool_size, rerank_mode);
}

Result<std::vector<Batch>, DatasetError> iter_scalar_py(const Dataset& dataset, Filter filter, uint64_t batch_size) {
  return Filter::iter_future(std::move(filter), dataset, batch_size, std::nullopt, std::nullopt);
}

Result<std::vector<Batch>, DatasetError> iter_all_batches_py(const Dataset& dataset, int64_t start_ns, int64_t end_ns,
                                                             std::optional<BlockFieldSet> fields, uint64_t batch_size) {
  // The time range is the whole filter here; no further condition can be passed in.
  return Filter::collect_all(Filter::time_range(start_ns, end_ns), dataset, batch_size, std::move(fields));
}

Result<std::vector<Batch>, DatasetError> iter_stream_batches_py(std::shared_ptr<const Dataset> dataset,
                                                                uint64_t batch_size,
                                                                std::optional<BlockFieldSet> fields, int64_t start_ns,
                                                                int64_t end_ns) {
  // The stream factory is given the caller's shared pointer to the Dataset, not a plain reference
  // as in the functions above.
  BatchStream stream =
      Dataset::iter_stream(std::move(dataset), Filter::time_range(start_ns, end_ns), batch_size, std::move(fields));
  std::vector<Batch> out;
  // Each pull has three outcomes: an empty optional ends the loop, an error ends the function, and
  // a batch is moved onto the result.
  while (std::optional<Result<Batch, DatasetError>> item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace iter

namespace blocks {

Result<Multihash, DatasetError> merge_py(Dataset&, std::string, MergeStrategy) {
  return std::unexpected(DatasetError::not_yet_implemented("merge", "Dataset.merge in this build"));
}

Result<CompactReport, DatasetError> compact_py(Dataset&, std::optional<std::string>, uint32_t, uint32_t) {
  return std::unexpected(DatasetError::not_yet_implemented("compaction", "Dataset.compact in this build"));
}

}  // namespace blocks

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// The last return is reached only by a value outside the enumerators. The views point at string
// literals and stay valid for the whole program.
std::string_view as_str(BudgetKind kind) {
  switch (kind) {
    case BudgetKind::IndexPageBudget: return "index_page_budget";
    case BudgetKind::PayloadReadBudget: return "payload_read_budget";
    case BudgetKind::OutputBudget: return "output_budget";
  }
  return "unknown_budget";
}

}  // namespace kelvora
