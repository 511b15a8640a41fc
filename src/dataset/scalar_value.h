// ScalarValue: a typed scalar of one of six kinds, the key bytes scalar
// indexes, hot-shard overlays and scalar buckets store for it, and its
// ordering.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"

namespace kelvora {

class ScalarType;

class ScalarValue {
 public:
  // In the order of the value type index.
  enum class Kind : uint8_t { Int, Float, Bool, String, Categorical, Timestamp };

  struct Int {
    int64_t value = 0;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Float {
    double value = 0.0;
    // Bitwise, so a value equals its own copy even when it is NaN.
    friend bool operator==(const Float& a, const Float& b) {
      return std::bit_cast<uint64_t>(a.value) == std::bit_cast<uint64_t>(b.value);
    }
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct String {
    std::string value;
    friend bool operator==(const String&, const String&) = default;
  };
  struct Categorical {
    std::string value;
    friend bool operator==(const Categorical&, const Categorical&) = default;
  };
  struct Timestamp {
    int64_t value = 0;
    friend bool operator==(const Timestamp&, const Timestamp&) = default;
  };
  using Variant = std::variant<Int, Float, Bool, String, Categorical, Timestamp>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> ScalarValue(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<V>(v)) {}

  static ScalarValue integer(int64_t v) { return Int{v}; }
  static ScalarValue floating(double v) { return Float{v}; }
  static ScalarValue boolean(bool v) { return Bool{v}; }
  static ScalarValue string(std::string v) { return String{std::move(v)}; }
  static ScalarValue categorical(std::string v) { return Categorical{std::move(v)}; }
  static ScalarValue timestamp(int64_t v) { return Timestamp{v}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }

  // One CBOR item with the shortest head: integers by sign, a float in the
  // narrowest of half, single and double precision that keeps its 64-bit
  // pattern, false or true, and text for both text kinds.
  std::vector<uint8_t> to_cbor_bytes() const;
  // Appends the same bytes to `out`.
  void append_cbor_bytes(std::vector<uint8_t>& out) const;
  // The value of kind `type` that the first CBOR item of `bytes` holds (later
  // bytes are not looked at): an integer within int64 for int and timestamp,
  // a float (not an integer) for float, a boolean, or text for both text
  // kinds. None for anything else or an item that does not read.
  static std::optional<ScalarValue> from_cbor_bytes(ByteView bytes, ScalarType type);

  // Values of different kinds, and any comparison with a NaN float, are
  // unordered. Integers and timestamps compare as signed numbers, false
  // before true, text by its bytes with a proper prefix first.
  static std::partial_ordering partial_cmp(const ScalarValue& a, const ScalarValue& b);

  // Int(1), Float(1.0), Bool(false), String("a"), ...
  void fmt_debug(Formatter& f) const;
  std::string debug() const { return debug_string(*this); }
  friend bool operator==(const ScalarValue&, const ScalarValue&) = default;

 private:
  Variant v_;
};

}  // namespace kelvora
