#include "connector/object_read.h"

#include <memory>
#include <string>
#include <utility>

#include "connector/read_budget.h"

namespace kelvora {

Result<void, AddressMismatch> check_hashed(const Multihash& actual, uint64_t size, const Multihash& expected) {
  if (actual != expected) return std::unexpected(AddressMismatch{expected, actual, size});
  return {};
}

Result<void, AddressMismatch> check_address(ByteView bytes, const Multihash& expected,
                                            const std::optional<Multihash>& known) {
  return check_hashed(known ? *known : Multihash::hash_bytes(bytes), bytes.size(), expected);
}

struct VerifiedBytesMaker {
  static VerifiedBytes make(Bytes bytes, const Multihash& address) { return VerifiedBytes(std::move(bytes), address); }
};

Result<void, AddressMismatch> VerifiedStream::finish() const {
  return check_hashed(Multihash::from_hasher(hasher_), size_, expected_);
}

namespace object_read {

namespace {

// What a budgeted read answers when the store gives no size to admit.
constexpr const char* kUnknownCost = "a budgeted object read needs the object's size to admit it";

// The bytes of a read through a connector with a read budget. Nothing is
// issued before the budget admits it: the HEAD as one request of no bytes,
// then the object's bytes as one ranged GET of the size the HEAD gave.
Result<Bytes, ConnectorError> get_budgeted(Connector& connector, PayloadReadBudget& budget, std::string_view key,
                                           std::optional<uint64_t> limit) {
  KV_TRY(budget.charge(0));
  const ObjectHead head = KV_TRY(connector.head(key));
  if (!head.size) return std::unexpected(ConnectorError::not_supported(kUnknownCost));
  const uint64_t size = *head.size;
  if (limit && size > *limit) return std::unexpected(ConnectorError::bounded_exceeded());
  if (size == 0) return Bytes();
  KV_TRY(budget.charge(size));
  GetResult got = KV_TRY(connector.get(key, ByteRange{0, size}));
  return std::move(got.bytes);
}

}  // namespace

namespace detail {

Result<Fetched, ObjectReadError> fetch(Connector& connector, std::string_view key, const ReadPolicy& policy) {
  const auto failed = [&](auto cause) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(policy.label), std::move(cause)));
  };
  const std::optional<uint64_t> limit = policy.limit;
  const std::shared_ptr<PayloadReadBudget> budget =
      policy.budget == ReadPolicy::Budget::Store ? connector.read_budget() : nullptr;
  if (budget) {
    auto bytes = get_budgeted(connector, *budget, key, limit);
    if (!bytes) return failed(std::move(bytes.error()));
    // The address a backend gives a ranged answer is not taken: the bytes
    // themselves are hashed.
    return Fetched{std::move(*bytes), std::nullopt};
  }
  auto got = limit ? connector.get_bounded(key, *limit) : connector.get(key, std::nullopt);
  if (!got) return failed(std::move(got.error()));
  // A backend that answers past the limit is refused as one that stops at it.
  if (limit && got->bytes.size() > *limit) return failed(ConnectorError::bounded_exceeded());
  return Fetched{std::move(got->bytes), got->content_address};
}

}  // namespace detail

Result<VerifiedBytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                           const ReadPolicy& policy) {
  detail::Fetched fetched = KV_TRY(detail::fetch(connector, key, policy));
  if (auto checked = check_address(fetched.bytes.view(), expected, fetched.known); !checked) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(policy.label), std::move(checked.error())));
  }
  return VerifiedBytesMaker::make(std::move(fetched.bytes), expected);
}

Result<VerifiedBytes, ObjectReadError> get_sized(Connector& connector, std::string_view key, const Multihash& expected,
                                                 uint64_t size, std::string_view label) {
  auto got = connector.get(key, ByteRange{0, size});
  if (!got) return std::unexpected(ObjectReadError(std::string(key), std::string(label), std::move(got.error())));
  // As for any ranged answer, the bytes are hashed, not the backend's address taken.
  if (auto checked = check_address(got->bytes.view(), expected); !checked) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(label), std::move(checked.error())));
  }
  return VerifiedBytesMaker::make(std::move(got->bytes), expected);
}

}  // namespace object_read
}  // namespace kelvora
