// Request counters of one HTTP connector and the record of one attempt.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace kelvora {

struct HttpStats {
  std::atomic<uint64_t> attempts_started{0};
  std::atomic<uint64_t> attempts_completed{0};
  std::atomic<uint64_t> retries_internal{0};
  std::atomic<uint64_t> put_redirect_hops{0};
  std::atomic<uint64_t> status_2xx{0};
  std::atomic<uint64_t> status_3xx{0};
  std::atomic<uint64_t> status_4xx{0};
  std::atomic<uint64_t> status_5xx{0};
  std::atomic<uint64_t> status_412{0};
  std::atomic<uint64_t> transport_errors{0};
  std::atomic<uint64_t> body_errors{0};
  std::atomic<uint64_t> cancelled{0};
  std::atomic<uint64_t> request_body_bytes{0};
  std::atomic<uint64_t> response_body_bytes{0};
  std::atomic<uint64_t> attempt_nanos_total{0};
  std::atomic<uint64_t> requests_get{0};
  std::atomic<uint64_t> requests_head{0};
  std::atomic<uint64_t> requests_put{0};
  std::atomic<uint64_t> requests_post{0};
  std::atomic<uint64_t> requests_delete{0};
  std::atomic<uint64_t> requests_other{0};
  std::atomic<uint64_t> ranged_gets{0};

  static constexpr size_t kCount = 22;
  // (key, value) in the reporting order; each counter read on its own.
  std::array<std::pair<std::string_view, uint64_t>, kCount> snapshot() const;
};

static inline void bump(std::atomic<uint64_t>& c, uint64_t by = 1) { c.fetch_add(by, std::memory_order_relaxed); }

// One request attempt in flight. Counts the attempt at construction; at its
// end counts `cancelled` unless an outcome was recorded, its duration and
// `attempts_completed`.
class AttemptGuard {
 public:
  AttemptGuard(std::shared_ptr<HttpStats> stats, std::string_view method, bool ranged);
  ~AttemptGuard();
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

  // True for the first recorder only.
  bool record_outcome() { return !outcome_recorded_.exchange(true, std::memory_order_relaxed); }
  void count_status(long status);
  HttpStats& stats() { return *stats_; }

 private:
  std::shared_ptr<HttpStats> stats_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> outcome_recorded_{false};
};

}  // namespace kelvora
