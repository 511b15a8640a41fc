/*
 * Keeps count of reads and bytes, both used and reserved, against two fixed maxima. Planning sets
 * capacity aside with reserve or try_reserve, charge turns capacity into use before a read, and
 * refund returns what was not needed. The four counters change together under one mutex, while the
 * mode and exhausted flags are atomics that can be read without it.
 */
#include "connector/read_budget.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/checked.h"

namespace kelvora {

Result<void, ConnectorError> PayloadReadBudget::charge(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Usage& u = usage_;
  uint64_t used_after = 0;
  const bool used_fits = !__builtin_add_overflow(u.bytes_used, bytes, &used_after);
  // Moves the read from reserved to used, so the committed total stays the same and the maxima
  // need no new check. With 2 reads and 100 bytes reserved, a 60-byte read leaves 1 and 40.
  if (used_fits && reservation_mode() && u.requests_reserved > 0 && u.bytes_reserved >= bytes) {
    --u.requests_reserved;
    u.bytes_reserved -= bytes;
    ++u.requests_used;
    u.bytes_used = used_after;
    return {};
  }
  // Sums past 64 bits cannot fit under any limit: they refuse the read.
  uint64_t committed_requests = 0;
  uint64_t committed_bytes = 0;
  uint64_t bytes_after = 0;
  const bool requests_overflow = __builtin_add_overflow(u.requests_used, u.requests_reserved, &committed_requests);
  const bool bytes_overflow = __builtin_add_overflow(u.bytes_used, u.bytes_reserved, &committed_bytes);
  // The `<` leaves room for this one read: with a maximum of 10, 9 committed reads admit it and 10
  // refuse it.
  const bool fits = !requests_overflow && !bytes_overflow && committed_requests < max_requests_ &&
                    !__builtin_add_overflow(committed_bytes, bytes, &bytes_after) && bytes_after <= max_bytes_;
  if (!fits) {
    // Stays set: nothing in this class clears it, even after a refund.
    exhausted_.store(true, std::memory_order_release);
    const uint64_t shown_requests = requests_overflow ? std::numeric_limits<uint64_t>::max() : committed_requests;
    const uint64_t shown_bytes = bytes_overflow ? std::numeric_limits<uint64_t>::max() : committed_bytes;
    return std::unexpected(ConnectorError::backend(
        "paged compaction payload read budget exhausted: " + std::to_string(shown_requests) + " of " +
        std::to_string(max_requests_) + " reads and " + std::to_string(shown_bytes) + " of " +
        std::to_string(max_bytes_) + " bytes used or reserved, next read " + std::to_string(bytes) + " bytes"));
  }
  // Both fit beside the committed sums, which include the used ones.
  ++u.requests_used;
  u.bytes_used += bytes;
  return {};
}

void PayloadReadBudget::refund(uint64_t requests, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // Clamped so that refunding more than is reserved cannot wrap below zero.
  usage_.requests_reserved -= std::min(usage_.requests_reserved, requests);
  usage_.bytes_reserved -= std::min(usage_.bytes_reserved, bytes);
}

void PayloadReadBudget::reserve(uint64_t requests, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  usage_.requests_reserved = saturating_add(usage_.requests_reserved, requests);
  usage_.bytes_reserved = saturating_add(usage_.bytes_reserved, bytes);
}

// The check and the addition share one lock, so two callers cannot both claim the same room. Here
// the sum already includes the new requests, hence `>` the maximum refuses.
bool PayloadReadBudget::try_reserve(uint64_t requests, uint64_t bytes) {
  std::lock_guard lock(mutex_);
  Usage& u = usage_;
  uint64_t held_requests = 0;
  uint64_t held_bytes = 0;
  if (__builtin_add_overflow(u.requests_used, u.requests_reserved, &held_requests) ||
      __builtin_add_overflow(held_requests, requests, &held_requests) || held_requests > max_requests_) {
    return false;
  }
  if (__builtin_add_overflow(u.bytes_used, u.bytes_reserved, &held_bytes) ||
      __builtin_add_overflow(held_bytes, bytes, &held_bytes) || held_bytes > max_bytes_) {
    return false;
  }
  u.requests_reserved += requests;
  u.bytes_reserved += bytes;
  return true;
}

PayloadReadBudget::Usage PayloadReadBudget::usage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

}  // namespace kelvora
