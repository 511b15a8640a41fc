// The one verified reader of content-addressed objects. object_read::get
// reads a whole object under a ReadPolicy (the label its errors carry, the
// size bound, the budget it charges) and hands back VerifiedBytes, which
// only it makes: a decoder taking VerifiedBytes needs no second check.
// VerifiedStream is its streamed form for objects read piece by piece, and
// check_address the one comparison of fetched bytes with their address for
// bytes a caller already holds. get_sized reads an object whose length a
// HEAD gave as one ranged GET, get_decoded decodes an object before its
// check. Typed loads through a decoded-object cache (ObjectReader::load)
// build on get; nothing else compares fetched bytes with their address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/error_fields.h"
#include "core/hasher.h"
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

struct ReadPolicy {
  enum class Budget : uint8_t {
    // The store's read budget is charged when it has one.
    Store,
    // One plain whole-object get, whatever budget the store keeps: the
    // collector's walks, which must read every object they mark.
    Unbudgeted,
  };
  explicit ReadPolicy(std::string_view label_, std::optional<uint64_t> limit_ = std::nullopt,
                      Budget budget_ = Budget::Store)
      : label(label_), limit(limit_), budget(budget_) {}

  // Names the object in the error of a failed read.
  std::string_view label;
  // A larger object fails as get_bounded does.
  std::optional<uint64_t> limit;
  Budget budget;
};

// Defined beside object_read::get: the only maker of VerifiedBytes.
struct VerifiedBytesMaker;

// The bytes of an object the reader has checked against address(). They
// pass wherever Bytes do; a decoder that takes VerifiedBytes knows they are
// the object's without hashing them again.
class VerifiedBytes : public Bytes {
 public:
  const Multihash& address() const { return address_; }

 private:
  friend struct VerifiedBytesMaker;
  VerifiedBytes(Bytes bytes, const Multihash& address) : Bytes(std::move(bytes)), address_(address) {}

  Multihash address_;
};

// The streamed form: the bytes of one object fed in order as they arrive,
// checked against its address once all of them have been.
class VerifiedStream {
 public:
  explicit VerifiedStream(const Multihash& expected) : expected_(expected) {}

  void update(ByteView bytes) {
    hasher_.update(bytes);
    // A length past 64 bits cannot match any stored object; it saturates.
    if (__builtin_add_overflow(size_, bytes.size(), &size_)) size_ = UINT64_MAX;
  }
  uint64_t size() const { return size_; }
  // Whether the bytes fed so far are the object's.
  Result<void, AddressMismatch> finish() const;

 private:
  Multihash expected_;
  Blake3Hasher hasher_;
  uint64_t size_ = 0;
};

namespace object_read {

// The whole object at `key`, which must hash to `expected`, read as
// `policy` says. With a limit it is read through get_bounded and a larger
// object fails as that call does (also when a backend answers past the
// limit); without, through one get. Under Budget::Store a store with a
// read budget admits the HEAD and then the bytes before either is issued.
Result<VerifiedBytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                           const ReadPolicy& policy);
// get charging the store's budget, errors naming the object `label`.
inline Result<VerifiedBytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                                  std::string_view label,
                                                  std::optional<uint64_t> limit = std::nullopt) {
  return get(connector, key, expected, ReadPolicy{label, limit});
}

// The whole object at `key`, `size` bytes long as the caller's HEAD gave,
// read as one ranged GET of [0, size) that no budget admits (the caller
// admits it by that size), then checked against `expected`. The bytes are
// the object's whatever their length; a caller holding the size to the HEAD
// compares the two.
Result<VerifiedBytes, ObjectReadError> get_sized(Connector& connector, std::string_view key, const Multihash& expected,
                                                 uint64_t size, std::string_view label);

// What get_decoded hands back: the decoded object and its stored length.
template <class T>
struct Decoded {
  T value;
  uint64_t size = 0;
};

namespace detail {
// The bytes of `key` read as get reads them, not yet checked: get and
// get_decoded check them before handing anything back.
struct Fetched {
  Bytes bytes;
  // The address the backend took while reading, when it did.
  std::optional<Multihash> known;
};
Result<Fetched, ObjectReadError> fetch(Connector& connector, std::string_view key, const ReadPolicy& policy);
}  // namespace detail

// The whole object at `key` read as `policy` says and decoded by `decode`
// (ByteView -> Result<T, E>) before its bytes are checked against
// `expected`: for a reader whose bytes that do not decode fail as a decode
// error ahead of a mismatch. Nothing decoded is handed back unchecked; the
// error is the read's (index 0) or the decoder's (index 1).
template <class Decode, class Out = std::invoke_result_t<Decode, ByteView>>
Result<Decoded<typename Out::value_type>, std::variant<ObjectReadError, typename Out::error_type>> get_decoded(
    Connector& connector, std::string_view key, const Multihash& expected, const ReadPolicy& policy, Decode&& decode) {
  using Error = std::variant<ObjectReadError, typename Out::error_type>;
  auto fetched = detail::fetch(connector, key, policy);
  if (!fetched) return std::unexpected(Error(std::in_place_index<0>, std::move(fetched.error())));
  Out value = std::forward<Decode>(decode)(fetched->bytes.view());
  if (!value) return std::unexpected(Error(std::in_place_index<1>, std::move(value.error())));
  if (auto checked = check_address(fetched->bytes.view(), expected, fetched->known); !checked) {
    return std::unexpected(Error(std::in_place_index<0>, ObjectReadError(std::string(key), std::string(policy.label),
                                                                         std::move(checked.error()))));
  }
  return Decoded<typename Out::value_type>{std::move(*value), fetched->bytes.size()};
}

}  // namespace object_read
}  // namespace kelvora
