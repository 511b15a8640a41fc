// Counter deltas of an HTTP connector, for tables that assert them.
#pragma once

#include <map>
#include <string>

#include "connector_http/stats.h"

namespace kelvora::testing_http {

using Deltas = std::map<std::string, uint64_t>;

// Counters that moved between two snapshots, less the byte and time sums.
class StatsWatch {
 public:
  explicit StatsWatch(const HttpStats& stats) : stats_(stats), before_(stats.snapshot()) {}
  Deltas deltas() const {
    Deltas out;
    auto after = stats_.snapshot();
    for (size_t i = 0; i < after.size(); ++i) {
      std::string key(after[i].first);
      if (key == "attempt_nanos_total" || key == "response_body_bytes" || key == "request_body_bytes") continue;
      if (after[i].second != before_[i].second) out[key] = after[i].second - before_[i].second;
    }
    return out;
  }
  uint64_t delta(std::string_view key) const {
    auto after = stats_.snapshot();
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i].first == key) return after[i].second - before_[i].second;
    }
    return 0;
  }

 private:
  const HttpStats& stats_;
  decltype(std::declval<HttpStats>().snapshot()) before_;
};

}  // namespace kelvora::testing_http
