// The one verified reader of content-addressed objects. Every read of an
// object named by its address goes through here: whole objects under a
// ReadPolicy (the label its errors carry, the size bound, the budget it
// charges), bytes already in hand, and a streamed form for objects read
// piece by piece. Typed loads through the handle's cache (ObjectReader::load)
// build on it; nothing else compares fetched bytes with their address.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/hasher.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct ReadPolicy {
  enum class Budget : uint8_t {
    // The store's read budget is charged when it has one (object_read::get).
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

namespace verified_read {

// The whole object at `key`, which must hash to `expected`, read as
// `policy` says.
Result<Bytes, ObjectReadError> get(Connector& connector, std::string_view key, const Multihash& expected,
                                   const ReadPolicy& policy);
// Bytes a caller already holds (a first range that is the whole object,
// bytes it wrote) against their address.
Result<void, AddressMismatch> check(ByteView bytes, const Multihash& expected);
// The bytes of a get the caller issued itself, using the address the
// backend took while reading when it gave one.
Result<void, AddressMismatch> check(const GetResult& got, const Multihash& expected);

}  // namespace verified_read
}  // namespace kelvora
