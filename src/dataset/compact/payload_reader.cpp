/*
 * Passes ranged GETs and HEADs to the inner connector once admit has charged them, and answers
 * every other operation with not_supported. Only read_whole reaches the store uncharged; its
 * caller pays afterwards through charge_kept, which runs the same admit.
 */
#include "dataset/compact/payload_reader.h"

#include <string>

namespace kelvora {

Result<void, ConnectorError> CompactionPayloadReader::admit(uint64_t bytes) {
  // Charged before the counters move, so a refused read leaves requests() and bytes() unchanged.
  KV_TRY(budget_->charge(bytes));
  requests_.fetch_add(1, std::memory_order_relaxed);
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return {};
}

std::optional<Bytes> CompactionPayloadReader::read_whole(std::string_view path, uint64_t length) {
  const PayloadReadBudget::Usage u = budget_->usage();
  uint64_t requests = 0;
  uint64_t bytes = 0;
  // Reserved amounts count as used, and a sum that overflows counts as no room. With max_requests
  // 10, 7 used and 1 reserved make 10 and pass; 2 reserved make 11 and return null. Nothing is
  // reserved here, so a later charge_kept can still be refused.
  if (__builtin_add_overflow(u.requests_used, u.requests_reserved, &requests) ||
      __builtin_add_overflow(requests, 2, &requests) || requests > budget_->max_requests() ||
      __builtin_add_overflow(u.bytes_used, u.bytes_reserved, &bytes) ||
      __builtin_add_overflow(bytes, length, &bytes) || bytes > budget_->max_bytes()) {
    return std::nullopt;
  }
  auto got = inner_->get(path, ByteRange{0, length});
  // A store that reports no object size is accepted on the byte count alone.
  if (!got || got->bytes.size() != length || (got->size && *got->size != length)) return std::nullopt;
  return std::move(got->bytes);
}

Result<PutOutcome, ConnectorError> CompactionPayloadReader::put(std::string_view, Bytes, const PutPrecondition&) {
  return std::unexpected(ConnectorError::not_supported("paged compaction payload reads cannot write"));
}

Result<GetResult, ConnectorError> CompactionPayloadReader::get(std::string_view path, std::optional<ByteRange> range) {
  if (!range) {
    return std::unexpected(ConnectorError::not_supported(
        "paged compaction payload reads are ranged; an unranged GET has no known cost to admit"));
  }
  // An inverted range reads nothing; the inner connector refuses it.
  KV_TRY(admit(range->end >= range->start ? range->end - range->start : 0));
  // A failed read keeps its charge; nothing here refunds it.
  return inner_->get(path, range);
}

Result<ObjectHead, ConnectorError> CompactionPayloadReader::head(std::string_view path) {
  KV_TRY(admit(0));
  return inner_->head(path);
}

Result<std::vector<ListEntry>, ConnectorError> CompactionPayloadReader::list(std::string_view) {
  return std::unexpected(ConnectorError::not_supported("paged compaction payload reads cannot list"));
}

ConnectorResult CompactionPayloadReader::delete_(std::string_view) {
  return std::unexpected(ConnectorError::not_supported("paged compaction payload reads cannot delete"));
}

}  // namespace kelvora
