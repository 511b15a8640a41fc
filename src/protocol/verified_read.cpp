/*
 * Compares bytes with the address they are expected to hash to, for a whole object fetched here,
 * bytes in hand, or a stream hashed piece by piece. A whole read either hands over to
 * object_read::get or issues its own plain get.
 */
#include "protocol/verified_read.h"

#include <string>
#include <utility>

namespace kelvora {

Result<void, AddressMismatch> VerifiedStream::finish() const {
  return check_hashed(Multihash::from_hasher(hasher_), size_, expected_);
}

namespace verified_read {

Result<Bytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                   const ReadPolicy& policy) {
  if (policy.budget == ReadPolicy::Budget::Store) {
    return object_read::get(connector, key, expected, policy.label, policy.limit);
  }
  auto got = policy.limit ? connector.get_bounded(key, *policy.limit) : connector.get(key, std::nullopt);
  if (!got) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(policy.label), std::move(got.error())));
  }
  // Tested before hashing, so an oversized object costs no hash; with a limit of 10, 10 bytes pass
  // and 11 fail.
  if (policy.limit && got->bytes.size() > *policy.limit) {
    return std::unexpected(
        ObjectReadError(std::string(key), std::string(policy.label), ConnectorError::bounded_exceeded()));
  }
  // Passing the whole GetResult rather than its bytes selects the overload that can use an address
  // the backend took while reading.
  if (auto checked = check(*got, expected); !checked) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(policy.label), checked.error()));
  }
  return std::move(got->bytes);
}

Result<void, AddressMismatch> check(ByteView bytes, const Multihash& expected) {
  return check_address(bytes, expected);
}

Result<void, AddressMismatch> check(const GetResult& got, const Multihash& expected) {
  return check_address(got, expected);
}

}  // namespace verified_read
}  // namespace kelvora
