// The filtered-read planner: one entry for every road.
#include "dataset/iter/filter.h"

namespace kelvora {

Result<std::vector<Batch>, DatasetError> Filter::iter(Filter, const Dataset&, uint64_t,
                                                      std::optional<std::set<std::string, std::less<>>>,
                                                      std::optional<uint64_t>, std::optional<uint64_t>, RerankMode) {
  return std::unexpected(DatasetError::not_yet_implemented("Phase 2.2", "filter iteration planner"));
}

Result<std::vector<Batch>, DatasetError> Filter::iter_future(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                             std::optional<std::set<std::string, std::less<>>> fields,
                                                             std::optional<uint64_t> nprobe) {
  return iter(std::move(filter), dataset, batch_size, std::move(fields), nprobe, std::nullopt, RerankMode::Inherit);
}

Result<std::vector<Batch>, DatasetError> Filter::collect_all(Filter filter, const Dataset& dataset, uint64_t batch_size,
                                                             std::optional<std::set<std::string, std::less<>>> fields) {
  return iter_future(std::move(filter), dataset, batch_size, std::move(fields), std::nullopt);
}

}  // namespace kelvora
