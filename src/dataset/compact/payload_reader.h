// The read-only connector through which paged compaction reads payload
// objects: every ranged GET and HEAD is admitted against the run's shared
// PayloadReadBudget before it is issued; everything else is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/read_budget.h"

namespace kelvora {

class CompactionPayloadReader final : public Connector {
 public:
  CompactionPayloadReader(ConnectorHandle inner, std::shared_ptr<PayloadReadBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}

  static std::shared_ptr<CompactionPayloadReader> create(ConnectorHandle inner,
                                                         std::shared_ptr<PayloadReadBudget> budget) {
    return std::make_shared<CompactionPayloadReader>(std::move(inner), std::move(budget));
  }

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override;
  // A ranged GET costs the length of its range, whatever comes back.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override;
  // A HEAD costs one request and no bytes.
  Result<ObjectHead, ConnectorError> head(std::string_view path) override;
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override;
  ConnectorResult delete_(std::string_view path) override;

  // Admits a read of `bytes` that is not made because the caller holds its
  // bytes from an earlier read: the budget counts it as made.
  Result<void, ConnectorError> charge_kept(uint64_t bytes) { return admit(bytes); }

  // The whole object at `path`, `length` bytes long, in one GET of the inner
  // store that the budget does not admit: for a caller that then admits, by
  // charge_kept, each read the bytes stand for. Null when the budget has no
  // room now for two more reads and `length` more bytes beside what it
  // committed, or when the store does not answer with exactly `length` bytes.
  std::optional<Bytes> read_whole(std::string_view path, uint64_t length);

  // What this reader admitted.
  uint64_t requests() const { return requests_.load(std::memory_order_relaxed); }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  Result<void, ConnectorError> admit(uint64_t bytes);

  ConnectorHandle inner_;
  std::shared_ptr<PayloadReadBudget> budget_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace kelvora
