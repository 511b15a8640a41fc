// The budgets and controls of one SQL statement: the options JSON a caller
// passes (Options), and what it resolves to (SqlLimits) with the deadline and
// the cancel flag every step of a statement checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/query_filter.h"
#include "sql/error.h"

namespace kelvora {

// "Inherit", "Approximate" or "Exact".
std::string_view rerank_mode_name(RerankMode mode);

using SqlClock = std::chrono::steady_clock;

// The resolved limits of one statement. Copies share one cancel flag.
struct SqlLimits {
  static constexpr uint64_t kDefaultMaxCandidates = 100000;
  static constexpr uint64_t kDefaultMaxRows = 10000;
  static constexpr uint64_t kDefaultBatchSize = 256;
  static constexpr uint64_t kDefaultMaxRequests = 10000;
  static constexpr uint64_t kDefaultMaxBytes = 268435456;
  static constexpr uint64_t kDefaultMaxSqlBytes = 65536;

  // Candidate pool of exact reranking; none: the search's own default.
  std::optional<uint64_t> rerank_pool_size;
  RerankMode rerank_mode = RerankMode::Inherit;
  // When work stops; none: no deadline.
  std::optional<SqlClock::time_point> deadline;
  // Cooperative cancellation; set once, never cleared.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  uint64_t max_candidates = kDefaultMaxCandidates;
  uint64_t max_rows = kDefaultMaxRows;
  uint64_t batch_size = kDefaultBatchSize;
  // Storage requests and returned bytes the snapshot transport allows a query.
  uint64_t max_requests = kDefaultMaxRequests;
  uint64_t max_bytes = kDefaultMaxBytes;
  uint64_t max_sql_bytes = kDefaultMaxSqlBytes;
  std::optional<Multihash> query_spec_id;
  bool allow_scan = false;

  // Why work must stop now: "cancelled" when the cancel flag is set, else
  // "deadline exceeded" when the deadline is reached; none otherwise.
  std::optional<std::string_view> stop_reason() const;
  // ResourceLimit with stop_reason(), if there is one.
  Result<void, SqlError> check() const;
};

// The options JSON of a statement; an unset key leaves the default.
struct Options {
  std::optional<bool> allow_scan;
  std::optional<uint64_t> max_candidates;
  std::optional<uint64_t> max_rows;
  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> max_requests;
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> max_sql_bytes;
  std::optional<uint32_t> timeout_ms;
  std::optional<std::string> rerank_mode;
  std::optional<uint64_t> rerank_pool_size;
  std::optional<std::string> query_spec_id;

  // One JSON object of the keys above, each at most once, with a value of
  // its type or null. Refusal: Binding "SQL options: " and the reader's
  // message with its line and column.
  static Result<Options, SqlError> from_json(std::string_view text);
  // The limits with the defaults filled in and the values checked; reads
  // the clock once when timeout_ms is set.
  Result<SqlLimits, SqlError> resolve() const;
};

}  // namespace kelvora
