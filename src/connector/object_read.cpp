#include "connector/object_read.h"

namespace kelvora {

Result<void, AddressMismatch> check_hashed(const Multihash& actual, uint64_t size, const Multihash& expected) {
  if (actual != expected) return std::unexpected(AddressMismatch{expected, actual, size});
  return {};
}

Result<void, AddressMismatch> check_address(ByteView bytes, const Multihash& expected,
                                            const std::optional<Multihash>& known) {
  return check_hashed(known ? *known : Multihash::hash_bytes(bytes), bytes.size(), expected);
}

namespace object_read {

namespace {

// What get_bounded answers for an object past its limit.
constexpr const char* kBoundedExceeded = "bounded object read exceeds limit";

}  // namespace

Result<Bytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                   std::string_view label, std::optional<uint64_t> limit) {
  auto got = limit ? connector.get_bounded(key, *limit) : connector.get(key, std::nullopt);
  if (!got) return std::unexpected(ObjectReadError(std::string(key), std::string(label), std::move(got.error())));
  // A backend that answers past the limit is refused as one that stops at it.
  if (limit && got->bytes.size() > *limit) {
    return std::unexpected(
        ObjectReadError(std::string(key), std::string(label), ConnectorError::backend(kBoundedExceeded)));
  }
  if (auto checked = check_address(*got, expected); !checked) {
    return std::unexpected(ObjectReadError(std::string(key), std::string(label), checked.error()));
  }
  return std::move(got->bytes);
}

}  // namespace object_read
}  // namespace kelvora
