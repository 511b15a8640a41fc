/*
 * Puts budget accounting around an inner connector. A forwarded read first pays for its requests
 * and receives the budget's generation, then calls the inner connector with no lock held, and
 * afterwards reports its bytes or failure under that generation. Refusals skip the inner connector
 * but go through the same latch, which check_deadline turns into a SqlError. The pinned Ref and
 * the budget have separate mutexes, and no method holds both at once.
 */
#include "sql/transport.h"

#include <utility>

#include "connector/verified_range.h"

namespace kelvora {
namespace {

constexpr const char* kReadOnly = "SQL is read-only";
constexpr const char* kNoListing = "SQL does not list storage";
constexpr const char* kSnapshotRefOnly = "SQL snapshot Ref only";
constexpr const char* kRefHead = "SQL Ref HEAD";
constexpr const char* kRequestBudget = "SQL request budget exceeded";
constexpr const char* kByteBudget = "SQL returned-byte budget exceeded";

bool is_ref_path(std::string_view path) { return path.starts_with("refs/"); }

// An object may be stored without an outboard, and the verified reads then
// read it whole: that not-found is answered by the reader, not a failed read.
bool is_missing_outboard(std::string_view path, const ConnectorError& error) {
  return error.is_not_found() && verified_range::is_outboard_path(path);
}

}  // namespace

SqlSnapshotTransport::SqlSnapshotTransport(std::string_view ref_name, ConnectorHandle inner, SqlLimits limits)
    : ref_key_("refs/" + std::string(ref_name)), inner_(std::move(inner)) {
  budget_.limits = std::move(limits);
}

ConnectorResult SqlSnapshotTransport::pin_ref() {
  GetResult pinned = KV_TRY(get(ref_key_, std::nullopt));
  // Locked only after the read, because get takes this non-recursive mutex itself for a Ref path.
  // When a copy is already pinned, get returns it and the assignment changes nothing.
  std::lock_guard lock(pinned_mutex_);
  pinned_ = std::move(pinned);
  return {};
}

void SqlSnapshotTransport::reset_budget(SqlLimits limits) {
  std::lock_guard lock(budget_mutex_);
  budget_.limits = std::move(limits);
  budget_.failure.reset();
  budget_.requests = 0;
  budget_.returned_bytes = 0;
  // A request charged under generation 3 that completes after this step to 4 no longer matches, so
  // its bytes or error stay out of the new budget.
  ++budget_.generation;
}

SqlSnapshotTransport::Usage SqlSnapshotTransport::usage() const {
  std::lock_guard lock(budget_mutex_);
  return Usage{budget_.requests, budget_.returned_bytes};
}

Result<uint64_t, ConnectorError> SqlSnapshotTransport::charge_requests(size_t count) {
  std::lock_guard lock(budget_mutex_);
  // With max_requests 5 and 3 already spent, a count of 4 charges two, latches on the third and
  // leaves the counter at 5.
  for (size_t i = 0; i < count; ++i) {
    // Once a failure is latched, further requests repeat its text without reaching storage.
    if (budget_.failure) return std::unexpected(ConnectorError::backend(budget_.failure->text));
    std::optional<std::string_view> stop = budget_.limits.stop_reason();
    if (!stop && budget_.requests >= budget_.limits.max_requests) stop = kRequestBudget;
    if (stop) {
      budget_.failure = Failure{FailureKind::Limit, std::string(*stop)};
      return std::unexpected(ConnectorError::backend(std::string(*stop)));
    }
    ++budget_.requests;
  }
  return budget_.generation;
}

ConnectorResult SqlSnapshotTransport::charge_returned_bytes(uint64_t n, uint64_t generation) {
  std::lock_guard lock(budget_mutex_);
  if (generation != budget_.generation) return {};
  uint64_t total;
  // A wrapped sum would look small and slip under the limit, so the total sticks at the maximum
  // instead.
  if (__builtin_add_overflow(budget_.returned_bytes, n, &total)) total = UINT64_MAX;
  budget_.returned_bytes = total;
  // Reaching max_bytes exactly is allowed. The bytes have already been read by now; the error only
  // keeps them from the caller.
  if (total > budget_.limits.max_bytes) {
    budget_.failure = Failure{FailureKind::Limit, kByteBudget};
    return std::unexpected(ConnectorError::backend(kByteBudget));
  }
  return {};
}

ConnectorError SqlSnapshotTransport::record_failure(ConnectorError error, std::optional<uint64_t> generation) {
  std::lock_guard lock(budget_mutex_);
  // Without a generation the comparison is of the current one with itself, so a refusal depends
  // only on the latch being empty.
  if (!budget_.failure && generation.value_or(budget_.generation) == budget_.generation) {
    budget_.failure = Failure{FailureKind::Read, error.display()};
  }
  return error;
}

ConnectorError SqlSnapshotTransport::refuse(const char* text) {
  return record_failure(ConnectorError::not_supported(text));
}

Result<PutOutcome, ConnectorError> SqlSnapshotTransport::put(std::string_view, Bytes, const PutPrecondition&) {
  return std::unexpected(refuse(kReadOnly));
}

Result<GetResult, ConnectorError> SqlSnapshotTransport::get(std::string_view path, std::optional<ByteRange> range) {
  if (is_ref_path(path)) {
    // A range is refused even on the session's own Ref, which is served only whole.
    if (path != ref_key_ || range) return std::unexpected(refuse(kSnapshotRefOnly));
    std::lock_guard lock(pinned_mutex_);
    // With nothing pinned, control falls through to a charged read, which is how pin_ref obtains
    // its copy.
    if (pinned_) return *pinned_;
  }
  const uint64_t generation = KV_TRY(charge_requests(1));
  auto got = inner_->get(path, range);
  // Must come before record_failure: a latched error would stop the query although the reader can
  // still recover. The request stays counted.
  if (!got && is_missing_outboard(path, got.error())) return got;
  if (!got) return std::unexpected(record_failure(std::move(got.error()), generation));
  KV_TRY(charge_returned_bytes(got->bytes.size(), generation));
  return got;
}

Result<std::vector<Bytes>, ConnectorError> SqlSnapshotTransport::get_ranges(std::string_view path,
                                                                            std::span<const ByteRange> ranges) {
  if (is_ref_path(path)) return std::unexpected(refuse(kSnapshotRefOnly));
  const uint64_t generation = KV_TRY(charge_requests(ranges.size()));
  auto chunks = inner_->get_ranges(path, ranges);
  if (!chunks) return std::unexpected(record_failure(std::move(chunks.error()), generation));
  // Crossing the byte limit on one chunk discards the whole result, including chunks already
  // charged.
  for (const Bytes& chunk : *chunks) KV_TRY(charge_returned_bytes(chunk.size(), generation));
  return chunks;
}

Result<ObjectHead, ConnectorError> SqlSnapshotTransport::head(std::string_view path) {
  if (is_ref_path(path)) return std::unexpected(refuse(kRefHead));
  const uint64_t generation = KV_TRY(charge_requests(1));
  auto head = inner_->head(path);
  if (!head) return std::unexpected(record_failure(std::move(head.error()), generation));
  return head;
}

Result<std::vector<ListEntry>, ConnectorError> SqlSnapshotTransport::list(std::string_view) {
  return std::unexpected(refuse(kNoListing));
}

ConnectorResult SqlSnapshotTransport::delete_(std::string_view) { return std::unexpected(refuse(kReadOnly)); }

namespace sql {

Result<void, SqlError> check_deadline(const SqlSnapshotTransport& transport) {
  std::lock_guard lock(transport.budget_mutex_);
  if (const auto& failure = transport.budget_.failure) {
    if (failure->kind == SqlSnapshotTransport::FailureKind::Limit) {
      return std::unexpected(SqlError::resource_limit(failure->text));
    }
    return std::unexpected(SqlError::read(failure->text));
  }
  // With an empty latch, the limits themselves are still asked, so a stop is noticed even if no
  // request has run into it.
  return transport.budget_.limits.check();
}

}  // namespace sql
}  // namespace kelvora
