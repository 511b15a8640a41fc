// The request and byte budget of reads of stored objects: object_read::get
// admits each whole-object read against the budget a connector answers from
// read_budget() before it issues the read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "connector/connector.h"
#include "core/result.h"

namespace kelvora {

// The request and byte budget of the payload reads of one paged compaction,
// with the reservations of planned cells.
class PayloadReadBudget {
 public:
  struct Usage {
    uint64_t requests_used = 0;
    uint64_t bytes_used = 0;
    uint64_t requests_reserved = 0;
    uint64_t bytes_reserved = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };

  PayloadReadBudget(uint64_t max_requests, uint64_t max_bytes) : max_requests_(max_requests), max_bytes_(max_bytes) {}
  PayloadReadBudget(const PayloadReadBudget&) = delete;
  PayloadReadBudget& operator=(const PayloadReadBudget&) = delete;

  static std::shared_ptr<PayloadReadBudget> create(uint64_t max_requests, uint64_t max_bytes) {
    return std::make_shared<PayloadReadBudget>(max_requests, max_bytes);
  }

  // Admits one read of `bytes`: from the reservation while reservation mode
  // is on and it covers the read, else from the free budget beside
  // everything committed. A read that does not fit (an overflowing sum
  // included) sets the exhausted flag and charges nothing.
  Result<void, ConnectorError> charge(uint64_t bytes);
  // Gives back reserved reads and bytes, each saturating at 0.
  void refund(uint64_t requests, uint64_t bytes);
  // Adds a planned cell's reads and bytes to the reservation (saturating).
  void reserve(uint64_t requests, uint64_t bytes);
  // Adds them only when used plus reserved stays within both maxima;
  // false, with nothing changed, otherwise.
  bool try_reserve(uint64_t requests, uint64_t bytes);

  void set_reservation_mode(bool on) { reservation_mode_.store(on, std::memory_order_release); }
  bool reservation_mode() const { return reservation_mode_.load(std::memory_order_acquire); }
  bool exhausted() const { return exhausted_.load(std::memory_order_acquire); }
  Usage usage() const;
  uint64_t max_requests() const { return max_requests_; }
  uint64_t max_bytes() const { return max_bytes_; }

 private:
  // "payload read accounting"
  mutable std::mutex mutex_;
  Usage usage_;
  const uint64_t max_requests_;
  const uint64_t max_bytes_;
  std::atomic<bool> reservation_mode_{false};
  std::atomic<bool> exhausted_{false};
};

}  // namespace kelvora
