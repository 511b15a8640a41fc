// Whole-object reads checked against the address that named the object.
// check_address is the one comparison of fetched bytes with their address;
// object_read::get fetches an object and runs it, and every reader of
// content-addressed objects goes through one of the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// Bytes of `size` bytes that hash to `actual` where their address says `expected`.
struct AddressMismatch {
  Multihash expected;
  Multihash actual;
  uint64_t size = 0;
  KELVORA_DEBUG_STRUCT(AddressMismatch, expected, actual, size);
};

// The one comparison: an object of `size` bytes whose hash is `actual`
// against the address that named it.
Result<void, AddressMismatch> check_hashed(const Multihash& actual, uint64_t size, const Multihash& expected);
// Succeeds when `bytes` hash to `expected`; `known` is their address when
// the reader already took it while reading.
Result<void, AddressMismatch> check_address(ByteView bytes, const Multihash& expected,
                                            const std::optional<Multihash>& known = std::nullopt);
// The same for the bytes of a get, using the address the backend took.
inline Result<void, AddressMismatch> check_address(const GetResult& got, const Multihash& expected) {
  return check_address(got.bytes.view(), expected, got.content_address);
}

// A whole-object read of `key` (read as `label`) that failed: the store's
// error, or bytes that do not hash to the address asked for.
struct ObjectReadErrorSpec {
  KELVORA_ERROR_KINDS(Connector, AddressMismatch);
  KELVORA_ERROR_KIND_TUPLE(Connector, (ConnectorError, error));
  KELVORA_ERROR_KIND_TUPLE(AddressMismatch, (::kelvora::AddressMismatch, error));
  using Fields = std::variant<std::monostate, Connector, AddressMismatch>;
};

class ObjectReadError : public ErrorFamily<ObjectReadError, ObjectReadErrorSpec> {
 public:
  ObjectReadError(std::string key, std::string label, ConnectorError error)
      : ErrorFamily(Connector{std::move(error)}), key_(std::move(key)), label_(std::move(label)) {}
  ObjectReadError(std::string key, std::string label, ::kelvora::AddressMismatch mismatch)
      : ErrorFamily(AddressMismatch{std::move(mismatch)}), key_(std::move(key)), label_(std::move(label)) {}

  const std::string& key() const { return key_; }
  const std::string& label() const { return label_; }
  // The store's error; null for a mismatch.
  const ConnectorError* connector() const { return source<ConnectorError>(); }
  // The two addresses; null for a store failure.
  const ::kelvora::AddressMismatch* mismatch() const { return source<::kelvora::AddressMismatch>(); }
  bool is_not_found() const { return connector() != nullptr && connector()->is_not_found(); }

  friend bool operator==(const ObjectReadError&, const ObjectReadError&) = default;

 private:
  std::string key_;
  std::string label_;
};

namespace object_read {

// The whole object at `key`, which must hash to `expected`. With `limit`
// it is read through get_bounded and a larger object fails as that call
// does (also when a backend answers past the limit); without, through one
// get.
Result<Bytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                   std::string_view label, std::optional<uint64_t> limit = std::nullopt);

}  // namespace object_read
}  // namespace kelvora
