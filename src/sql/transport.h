// SqlSnapshotTransport: the read-only connector every storage read of a SQL
// session passes through. It answers the session's Ref from the copy pinned
// at open, refuses writes, listings and every other Ref, and charges each
// request and returned byte against the running query's budgets, latching
// the first failure for the SQL layer to report. A missing outboard is no
// failure: the verified reads answer it by reading the object whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/result.h"
#include "sql/error.h"
#include "sql/options.h"

namespace kelvora {

class SqlSnapshotTransport;

namespace sql {
// The check a session open and a query run make between their steps, on
// the session's transport: its latched failure as a SqlError (ResourceLimit
// for a budget, cancellation or deadline failure, Read for a storage error
// or a refusal), else ResourceLimit when the limits it holds say stop.
// Reading the latch does not empty it.
Result<void, SqlError> check_deadline(const SqlSnapshotTransport& transport);
}  // namespace sql

class SqlSnapshotTransport final : public Connector {
 public:
  // A transport for Ref `ref_name` over `inner`, under `limits` until the
  // first reset_budget; nothing pinned, nothing charged, nothing latched.
  SqlSnapshotTransport(std::string_view ref_name, ConnectorHandle inner, SqlLimits limits);

  // "refs/" and the Ref name: the one Ref the transport serves.
  const std::string& ref_key() const { return ref_key_; }

  // Reads the Ref whole through this transport (charged and forwarded while
  // nothing is pinned) and keeps the result for every later read of it.
  ConnectorResult pin_ref();
  // Starts the budgets of a query: `limits` in force, the latch empty, both
  // counters zero. Charges and failures of requests issued before the reset
  // are dropped when they complete.
  void reset_budget(SqlLimits limits);

  struct Usage {
    uint64_t requests = 0;
    uint64_t returned_bytes = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  // The requests and returned bytes charged since the last reset.
  Usage usage() const;

  // Connector: put and delete_ refuse ("SQL is read-only"), list refuses
  // ("SQL does not list storage"); get, get_ranges and head serve the pinned
  // Ref or charge and forward, latching the inner connector's failures except
  // a get's not-found of an outboard. The other operations are the defaults, which
  // reach storage only through these.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override;
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override;
  Result<ObjectHead, ConnectorError> head(std::string_view path) override;
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override;
  ConnectorResult delete_(std::string_view path) override;

 private:
  friend Result<void, SqlError> sql::check_deadline(const SqlSnapshotTransport& transport);

  enum class FailureKind { Read, Limit };
  struct Failure {
    FailureKind kind;
    std::string text;
  };
  // The budgets of one query; a reset starts a new generation.
  struct Budget {
    SqlLimits limits;
    std::optional<Failure> failure;
    uint64_t requests = 0;
    uint64_t returned_bytes = 0;
    uint64_t generation = 0;
  };

  // Charges `count` requests one by one; the first refusal is latched (Limit)
  // and returned, the ones before it stay counted. The generation they were
  // charged under.
  Result<uint64_t, ConnectorError> charge_requests(size_t count);
  // Adds `n` returned bytes, saturating, to generation `generation`; past
  // max_bytes latches Limit over whatever was latched. Dropped for an older
  // generation.
  ConnectorResult charge_returned_bytes(uint64_t n, uint64_t generation);
  // Latches `error` (Read) when the latch of `generation` is empty; none:
  // the current generation. Hands the error back.
  ConnectorError record_failure(ConnectorError error, std::optional<uint64_t> generation = std::nullopt);
  // A failure of the transport's own: NotSupported `text`, recorded.
  ConnectorError refuse(const char* text);

  const std::string ref_key_;
  const ConnectorHandle inner_;
  std::mutex pinned_mutex_;
  std::optional<GetResult> pinned_;
  mutable std::mutex budget_mutex_;
  Budget budget_;
};

}  // namespace kelvora
