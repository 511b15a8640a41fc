// The entry of every cold append: identity checks, the core under a drain
// guard, and the settling of the connector after a failure that followed a
// direct write.
#include <atomic>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/kinds/embedding/identities.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"

namespace kelvora {

Result<uint64_t, DatasetError> Dataset::append(std::vector<Sample> samples, AppendOptions options) {
  const std::shared_ptr<const DatasetView> pinned = view();
  append::BatchFields carried;
  for (const Sample& s : samples) {
    for (const auto& [name, value] : s.fields) carried.emplace(name);
  }
  if (auto identities = append::resolve_embedding_identities(pinned->schema, carried, options.embedding_specs);
      !identities) {
    return std::unexpected(std::move(identities.error()));
  }
  // A share of the handle's own connector, not a new connection.
  auto guard = std::make_shared<DrainGuard>(pinned->connector, "append");
  auto appended = append_many(*guard, std::move(samples), options.origin, options.commit);
  if (appended) return *appended;
  if (!guard->direct_write.load(std::memory_order_acquire)) return std::unexpected(std::move(appended.error()));
  return std::unexpected(WriteQueue::drain_after_failure(*guard->connector, guard->label, std::move(appended.error())));
}

}  // namespace kelvora
