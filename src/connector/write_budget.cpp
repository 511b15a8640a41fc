/*
 * Admits writers against a fixed number of 64 KiB permits and tracks the bytes they declared.
 * lease() sums the sizes, waits on the semaphore and hands out a WriteLease; claim() then carves
 * single buffers off it, and put_leased() keeps a claim alive through the connector's put. Claims
 * share ownership of the lease, so its destructor runs, and the permits return, once the last
 * holder is gone.
 */
#include "connector/write_budget.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/panic.h"

namespace kelvora {

std::shared_ptr<WriteBudget> WriteBudget::create(uint32_t total_permits) {
  if (total_permits == 0) panic("a write budget needs at least one permit");
  return std::shared_ptr<WriteBudget>(new WriteBudget(total_permits));
}

uint32_t WriteBudget::permits_for(uint64_t total) const {
  // Rounds up by the remainder, since adding kPermitBytes - 1 first could overflow near the 64-bit
  // limit: 65537 bytes give 1 + 1 = 2 permits.
  uint64_t wanted = total / kPermitBytes + (total % kPermitBytes != 0 ? 1 : 0);
  wanted = std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max());
  // Zero bytes still cost one permit; create() refuses an empty budget, which keeps the clamp's
  // bounds in order.
  return static_cast<uint32_t>(std::clamp<uint64_t>(wanted, 1, total_permits_));
}

Result<std::shared_ptr<WriteLease>, ConnectorError> WriteBudget::lease(const std::shared_ptr<WriteBudget>& budget,
                                                                       std::span<const uint64_t> sizes) {
  uint64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Summed before any permit is taken, so a failure here leaves the budget untouched.
    if (__builtin_add_overflow(total, sizes[i], &total)) {
      return std::unexpected(ConnectorError::backend(
          "write lease declaration overflows a 64-bit byte count at entry " + std::to_string(i) + " of " +
          std::to_string(sizes.size()) + "; a working set this size cannot be held, let alone admitted"));
    }
  }
  uint32_t wanted = budget->permits_for(total);
  auto permit = Semaphore::acquire_owned(budget->permits_, wanted);
  if (!permit) panic("write budget semaphore is never closed");
  // Counted after the grant, so a declaration still waiting is not part of the outstanding bytes.
  budget->outstanding_->fetch_add(total, std::memory_order_relaxed);
  return std::shared_ptr<WriteLease>(new WriteLease(std::move(*permit), budget->outstanding_, total));
}

WriteLease::~WriteLease() {
  outstanding_->fetch_sub(declared_bytes_, std::memory_order_relaxed);
  permit_.release();
}

Result<LeaseClaim, ConnectorError> WriteLease::claim(const std::shared_ptr<WriteLease>& lease, uint64_t size) {
  uint64_t current = lease->unclaimed_bytes_.load(std::memory_order_acquire);
  // A failed exchange reloads `current`, so the size check is repeated against the latest count
  // and the subtraction cannot go below zero.
  while (current >= size) {
    if (lease->unclaimed_bytes_.compare_exchange_weak(current, current - size, std::memory_order_seq_cst,
                                                      std::memory_order_acquire)) {
      return LeaseClaim(lease, size);
    }
  }
  return std::unexpected(ConnectorError::backend(
      "write lease declared " + std::to_string(lease->declared_bytes_) + " bytes with " + std::to_string(current) +
      " unclaimed, but a " + std::to_string(size) +
      "-byte buffer was claimed against it; declare every buffer the producer holds when the lease is taken"));
}

Result<PutOutcome, ConnectorError> put_leased(Connector& connector, std::string_view path, Bytes body,
                                              const PutPrecondition& precondition, std::optional<LeaseClaim> claim) {
  auto result = connector.put(path, std::move(body), precondition);
  // The claim holds the lease until the write has finished, whatever its result.
  claim.reset();
  return result;
}

}  // namespace kelvora
