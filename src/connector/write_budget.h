// Write budget: bounds the bytes of write buffers the producers of one
// connector hold at once, in permits of 64 KiB. A producer declares every
// buffer size up front, takes a lease for the sum, claims each buffer against
// the lease as it hands it over, and the permits return when the lease and
// all its claims are gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "connector/connector.h"
#include "core/sync.h"

namespace kelvora {

class WriteLease;

class WriteBudget {
 public:
  static constexpr uint64_t kPermitBytes = 65536;

  // A budget of `total_permits` (at least 1) permits.
  static std::shared_ptr<WriteBudget> create(uint32_t total_permits);

  // Waits until the permits for the sum of `sizes` are granted in one step.
  // Fails (Backend) only when the sizes overflow a 64-bit total. A declaration
  // larger than the whole budget takes every permit and runs alone.
  static Result<std::shared_ptr<WriteLease>, ConnectorError> lease(const std::shared_ptr<WriteBudget>& budget,
                                                                   std::span<const uint64_t> sizes);

  uint32_t total_permits() const { return total_permits_; }
  size_t available_permits() const { return permits_->available(); }
  // Sum of the declared bytes of the live leases.
  uint64_t outstanding_bytes() const { return outstanding_->load(std::memory_order_relaxed); }

  // Permits a declaration of `total` bytes takes: ceil(total / 64 KiB), in 1..=total_permits.
  uint32_t permits_for(uint64_t total) const;

 private:
  WriteBudget(uint32_t total_permits)
      : permits_(std::make_shared<Semaphore>(total_permits)),
        total_permits_(total_permits),
        outstanding_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  std::shared_ptr<Semaphore> permits_;
  uint32_t total_permits_;
  std::shared_ptr<std::atomic<uint64_t>> outstanding_;
};

// One buffer claimed against a lease; keeps the lease (and its permits) alive.
class LeaseClaim {
 public:
  uint64_t size() const { return size_; }
  const std::shared_ptr<WriteLease>& lease() const { return lease_; }

 private:
  friend class WriteLease;
  LeaseClaim(std::shared_ptr<WriteLease> lease, uint64_t size) : lease_(std::move(lease)), size_(size) {}
  std::shared_ptr<WriteLease> lease_;
  uint64_t size_;
};

class WriteLease {
 public:
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  // Release: the declared bytes leave the gauge, then the permits return.
  ~WriteLease();

  // Lock-free: takes `size` bytes from the unclaimed count, or fails (Backend)
  // when fewer are unclaimed, leaving the lease unchanged.
  static Result<LeaseClaim, ConnectorError> claim(const std::shared_ptr<WriteLease>& lease, uint64_t size);

  uint64_t declared_bytes() const { return declared_bytes_; }
  uint64_t unclaimed_bytes() const { return unclaimed_bytes_.load(std::memory_order_acquire); }
  uint32_t permits() const { return static_cast<uint32_t>(permit_.count()); }

 private:
  friend class WriteBudget;
  WriteLease(SemaphorePermit permit, std::shared_ptr<std::atomic<uint64_t>> outstanding, uint64_t declared)
      : permit_(std::move(permit)),
        outstanding_(std::move(outstanding)),
        declared_bytes_(declared),
        unclaimed_bytes_(declared) {}

  SemaphorePermit permit_;
  std::shared_ptr<std::atomic<uint64_t>> outstanding_;
  uint64_t declared_bytes_;
  std::atomic<uint64_t> unclaimed_bytes_;
};

// put, holding `claim` until the write has finished, whatever its result.
Result<PutOutcome, ConnectorError> put_leased(Connector& connector, std::string_view path, Bytes body,
                                              const PutPrecondition& precondition, std::optional<LeaseClaim> claim);

}  // namespace kelvora
