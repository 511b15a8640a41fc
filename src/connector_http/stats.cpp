/*
 * Counts what HTTP attempts do, in atomic counters shared by those who hold the HttpStats. An
 * AttemptGuard covers one attempt: creating it counts the start and the method, count_status files
 * the answer, and destroying it adds the time and the completion. An attempt destroyed without a
 * recorded outcome counts as cancelled.
 */
#include "connector_http/stats.h"

namespace kelvora {

// Each counter is loaded on its own with relaxed order, so the values need not belong to one
// instant while requests are running.
std::array<std::pair<std::string_view, uint64_t>, HttpStats::kCount> HttpStats::snapshot() const {
  auto r = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  return {{{"attempts_started", r(attempts_started)},
           {"attempts_completed", r(attempts_completed)},
           {"retries_internal", r(retries_internal)},
           {"put_redirect_hops", r(put_redirect_hops)},
           {"status_2xx", r(status_2xx)},
           {"status_3xx", r(status_3xx)},
           {"status_4xx", r(status_4xx)},
           {"status_5xx", r(status_5xx)},
           {"status_412", r(status_412)},
           {"transport_errors", r(transport_errors)},
           {"body_errors", r(body_errors)},
           {"cancelled", r(cancelled)},
           {"request_body_bytes", r(request_body_bytes)},
           {"response_body_bytes", r(response_body_bytes)},
           {"attempt_nanos_total", r(attempt_nanos_total)},
           {"requests_get", r(requests_get)},
           {"requests_head", r(requests_head)},
           {"requests_put", r(requests_put)},
           {"requests_post", r(requests_post)},
           {"requests_delete", r(requests_delete)},
           {"requests_other", r(requests_other)},
           {"ranged_gets", r(ranged_gets)}}};
}

// Method names are compared exactly, so a lower-case "get" counts as other. The clock starts last,
// after the counting.
AttemptGuard::AttemptGuard(std::shared_ptr<HttpStats> stats, std::string_view method, bool ranged)
    : stats_(std::move(stats)) {
  if (ranged) bump(stats_->ranged_gets);
  bump(stats_->attempts_started);
  if (method == "GET")
    bump(stats_->requests_get);
  else if (method == "HEAD")
    bump(stats_->requests_head);
  else if (method == "PUT")
    bump(stats_->requests_put);
  else if (method == "POST")
    bump(stats_->requests_post);
  else if (method == "DELETE")
    bump(stats_->requests_delete);
  else
    bump(stats_->requests_other);
  start_ = std::chrono::steady_clock::now();
}

// Completion is counted for cancelled attempts as well, so started minus completed gives the
// attempts still open.
AttemptGuard::~AttemptGuard() {
  if (!outcome_recorded_.load(std::memory_order_relaxed)) bump(stats_->cancelled);
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  bump(stats_->attempt_nanos_total, ns > 0 ? static_cast<uint64_t>(ns) : 0);
  bump(stats_->attempts_completed);
}

// A 412 is counted twice, among the 4xx and on its own. A status below 200 or above 599 is not
// counted.
void AttemptGuard::count_status(long status) {
  if (status >= 200 && status <= 299)
    bump(stats_->status_2xx);
  else if (status >= 300 && status <= 399)
    bump(stats_->status_3xx);
  else if (status >= 400 && status <= 499) {
    bump(stats_->status_4xx);
    if (status == 412) bump(stats_->status_412);
  } else if (status >= 500 && status <= 599)
    bump(stats_->status_5xx);
}

}  // namespace kelvora
