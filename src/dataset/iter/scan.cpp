#include "dataset/iter/scan.h"

namespace kelvora::iter {

Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>&,
                                                      const std::vector<const Filter::Where*>&, const Dataset&,
                                                      uint64_t,
                                                      const std::optional<std::set<std::string, std::less<>>>&) {
  return std::unexpected(DatasetError::not_yet_implemented("Phase 2.2", "bucket stream"));
}

}  // namespace kelvora::iter
