#include "dataset/append/frame.h"

#include <atomic>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora {

Result<uint64_t, DatasetError> Dataset::append_many_entry(std::vector<Sample> samples) {
  return append_many_with_commit(std::move(samples), true);
}

Result<uint64_t, DatasetError> Dataset::append_many_with_commit(std::vector<Sample> samples, bool commit) {
  return append_many_with_commit_and_specs(std::move(samples), commit, nullptr);
}

Result<uint64_t, DatasetError> Dataset::append_many_with_embedding_specs(std::vector<Sample> samples,
                                                                         const IdentityMap& embedding_specs) {
  return append_many_with_commit_and_specs(std::move(samples), true, &embedding_specs);
}

Result<uint64_t, DatasetError> Dataset::append_many_staged_with_embedding_specs(std::vector<Sample> samples,
                                                                                const IdentityMap& embedding_specs) {
  return append_many_with_commit_and_specs(std::move(samples), false, &embedding_specs);
}

Result<uint64_t, DatasetError> Dataset::append_many_with_commit_and_specs(std::vector<Sample> samples, bool commit,
                                                                          const IdentityMap* embedding_specs) {
  return append_samples(std::move(samples), embedding_specs, AppendOrigin::Plain, commit);
}

Result<uint64_t, DatasetError> Dataset::append_samples(std::vector<Sample> samples, const IdentityMap* embedding_specs,
                                                       AppendOrigin origin, bool commit) {
  append::BatchFields carried;
  for (const Sample& s : samples) {
    for (const auto& [name, value] : s.fields) carried.emplace(name);
  }
  if (auto identities = append::resolve_embedding_identities(view().schema, carried, embedding_specs); !identities) {
    return std::unexpected(std::move(identities.error()));
  }
  // A share of the handle's own connector, not a new connection.
  auto guard = std::make_shared<DrainGuard>(view().connector, "append");
  auto appended = append_many(*guard, std::move(samples), origin, commit);
  if (appended) return *appended;
  if (!guard->direct_write.load(std::memory_order_acquire)) return std::unexpected(std::move(appended.error()));
  return std::unexpected(WriteQueue::drain_after_failure(*guard->connector, guard->label, std::move(appended.error())));
}

}  // namespace kelvora
