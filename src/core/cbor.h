// Canonical CBOR: the generic value tree every persisted record is built from,
// the canonical encoders (sorted keys, shortest heads, definite lengths, no
// floats, text map keys only) and the checking decoder and byte validator.
// The general, non-canonical reader (tokenizer and tree decoder) lives in
// core/cbor_reader.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/box.h"
#include "core/bytes.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora {

class Formatter;

namespace cbor {
class TreeReader;
}

// One CBOR data item.
class CborValue {
 public:
  enum class Type : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

  using Array = std::vector<CborValue>;
  // A map entry; defined below, once CborValue is complete.
  struct Pair;
  // Ordered pairs; duplicate keys are representable.
  using Map = std::vector<Pair>;

  struct Tagged {
    uint64_t number;
    Box<CborValue> value;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };

  // Null.
  CborValue();

  static CborValue integer(__int128 v);
  static CborValue bytes(std::vector<uint8_t> b);
  static CborValue bytes(ByteView b);
  static CborValue floating(double v);
  static CborValue text(std::string s);
  static CborValue boolean(bool v);
  static CborValue null();
  static CborValue tag(uint64_t number, CborValue value);
  static CborValue array(Array items);
  static CborValue map(Map pairs);

  Type type() const { return static_cast<Type>(v_.index()); }
  // Lower-case name of a type for messages ("integer", "text string", ...).
  static std::string_view type_name(Type t);

  bool is_integer() const { return type() == Type::Integer; }
  bool is_bytes() const { return type() == Type::Bytes; }
  bool is_float() const { return type() == Type::Float; }
  bool is_text() const { return type() == Type::Text; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_null() const { return type() == Type::Null; }
  bool is_tag() const { return type() == Type::Tag; }
  bool is_array() const { return type() == Type::Array; }
  bool is_map() const { return type() == Type::Map; }

  // Accessors: empty / null when the value has another type.
  std::optional<__int128> as_integer() const;
  // The integer when it fits the target type.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_float() const;
  std::optional<bool> as_bool() const;
  const std::vector<uint8_t>* as_bytes() const { return std::get_if<std::vector<uint8_t>>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const Tagged* as_tag() const { return std::get_if<Tagged>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Map* as_map() const { return std::get_if<Map>(&v_); }
  Map* as_map() { return std::get_if<Map>(&v_); }

  // In a map, the value of the first pair whose key is the text `key`;
  // null when there is none or this is not a map.
  const CborValue* find(std::string_view key) const;

  friend bool operator==(const CborValue&, const CborValue&) = default;

  // Integer(5), Bytes([1, 2]), Float(1.0), Text("a"), Bool(true), Null,
  // Tag(2, Bytes([1])), Array([...]), Map([(Text("a"), Integer(1))]).
  void fmt_debug(Formatter& f) const;

 private:
  // Builds values in place.
  friend class cbor::TreeReader;

  struct NullValue {
    friend bool operator==(NullValue, NullValue) = default;
  };
  using Storage =
      std::variant<__int128, std::vector<uint8_t>, double, std::string, bool, NullValue, Tagged, Array, Map>;

  // Defined after Pair: constructing the storage needs every alternative
  // complete.
  explicit CborValue(__int128 v);
  explicit CborValue(std::vector<uint8_t>&& v);
  explicit CborValue(double v);
  explicit CborValue(std::string&& v);
  explicit CborValue(bool v);
  explicit CborValue(Tagged&& v);
  explicit CborValue(Array&& v);
  explicit CborValue(Map&& v);

  Storage v_;
};

struct CborValue::Pair {
  CborValue first;
  CborValue second;

  Pair() = default;
  Pair(CborValue key, CborValue value) : first(std::move(key)), second(std::move(value)) {}
  Pair(std::pair<CborValue, CborValue> p)  // NOLINT(google-explicit-constructor)
      : first(std::move(p.first)), second(std::move(p.second)) {}

  // (Text("a"), Integer(1))
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const Pair&, const Pair&) = default;
};

inline CborValue::CborValue() : v_(std::in_place_index<5>) {}
inline CborValue::CborValue(__int128 v) : v_(std::in_place_index<0>, v) {}
inline CborValue::CborValue(std::vector<uint8_t>&& v) : v_(std::in_place_index<1>, std::move(v)) {}
inline CborValue::CborValue(double v) : v_(std::in_place_index<2>, v) {}
inline CborValue::CborValue(std::string&& v) : v_(std::in_place_index<3>, std::move(v)) {}
inline CborValue::CborValue(bool v) : v_(std::in_place_index<4>, v) {}
inline CborValue::CborValue(Tagged&& v) : v_(std::in_place_index<6>, std::move(v)) {}
inline CborValue::CborValue(Array&& v) : v_(std::in_place_index<7>, std::move(v)) {}
inline CborValue::CborValue(Map&& v) : v_(std::in_place_index<8>, std::move(v)) {}

inline CborValue CborValue::integer(__int128 v) { return CborValue(v); }
inline CborValue CborValue::bytes(std::vector<uint8_t> b) { return CborValue(std::move(b)); }
inline CborValue CborValue::bytes(ByteView b) { return CborValue(std::vector<uint8_t>(b.begin(), b.end())); }
inline CborValue CborValue::floating(double v) { return CborValue(v); }
inline CborValue CborValue::text(std::string s) { return CborValue(std::move(s)); }
inline CborValue CborValue::boolean(bool v) { return CborValue(v); }
inline CborValue CborValue::null() { return CborValue(); }
inline CborValue CborValue::tag(uint64_t number, CborValue value) {
  return CborValue(Tagged{number, Box<CborValue>(std::move(value))});
}
inline CborValue CborValue::array(Array items) { return CborValue(std::move(items)); }
inline CborValue CborValue::map(Map pairs) { return CborValue(std::move(pairs)); }

// The error of every canonical CBOR operation.
struct CanonicalCborErrorSpec {
  KELVORA_ERROR_KINDS(EncodeError, DecodeError, FloatForbidden, NonStringMapKey, NonDeterministic);
  // Description of the failure.
  KELVORA_ERROR_KIND_TUPLE(EncodeError, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(DecodeError, (std::string, text));
  using Fields = std::variant<std::monostate, EncodeError, DecodeError>;
};

class CanonicalCborError : public ErrorFamily<CanonicalCborError, CanonicalCborErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static CanonicalCborError encode_error(std::string text);
  static CanonicalCborError decode_error(std::string text);
  static CanonicalCborError float_forbidden() { return CanonicalCborError(Kind::FloatForbidden); }
  static CanonicalCborError non_string_map_key() { return CanonicalCborError(Kind::NonStringMapKey); }
  static CanonicalCborError non_deterministic() { return CanonicalCborError(Kind::NonDeterministic); }

  // The description of an EncodeError or DecodeError; empty for the others.
  const std::string& text() const;
  std::string display() const;
  KELVORA_ERROR_FAMILY(CanonicalCborError);
};

namespace cbor {

// Byte counter for length computation: every write adds its length to a
// 64-bit count and fails when the count would overflow.
class LengthCounter {
 public:
  static constexpr std::string_view kOverflow = "encoded length overflows a machine word";

  // Adds n bytes. On overflow fails with kOverflow and keeps the count.
  Result<void, std::string> add(uint64_t n);
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

inline LengthCounter length_counter() { return LengthCounter{}; }

// A canonical tree and the exact length of its encoding.
struct CanonicalLen {
  CborValue value;
  uint64_t len = 0;
};

// Checks the tree (floats, map keys, nesting), then writes it with map keys
// sorted. Works with an explicit stack, whatever the tree's depth.
Result<std::vector<uint8_t>, CanonicalCborError> to_canonical_vec(const CborValue& value);
// Same checks and sorting as to_canonical_vec; returns the sorted tree and the
// length of its encoding, for writers that size their buffer exactly.
Result<CanonicalLen, CanonicalCborError> canonical_len(const CborValue& value);
// Appends the encoding of the tree as it is: no checks, no sorting. Floats
// are written in their shortest exact form. Meant for trees canonical_len
// returned. A tree too deep to read back is refused (EncodeError with
// kNestingTooDeep) and nothing is appended.
Result<void, CanonicalCborError> encode_value(std::vector<uint8_t>& out, const CborValue& value);

// Decodes the first item of `bytes` (later bytes are ignored), then runs the
// tree check and the byte-level validator over it.
Result<CborValue, CanonicalCborError> from_canonical_slice(ByteView bytes);
// Byte-level validation of the first item of `bytes`; builds no tree.
Result<void, CanonicalCborError> check_canonical(ByteView bytes);

// The error of a tree nested deeper than the reader accepts.
inline constexpr std::string_view kNestingTooDeep = "CBOR nesting deeper than 256 levels";

// FloatForbidden for a float anywhere, NonStringMapKey for a map key that is
// not a text string (tags are looked through, keys are not descended into),
// EncodeError(kNestingTooDeep) for a tree the reader would refuse as too
// deep: more than 256 nested arrays, maps and tags, counting the bignum tag
// of an integer outside 64 bits. The first problem in depth-first order.
Result<void, CanonicalCborError> check_value_tree(const CborValue& value);
// The same for a tree that a writer places inside `enclosing` levels of an
// outer item it writes itself.
Result<void, CanonicalCborError> check_value_tree(const CborValue& value, size_t enclosing);
// A copy with every map's pairs sorted by the bytes of their encoded keys;
// EncodeError(kNestingTooDeep) for a tree too deep to read back.
Result<CborValue, CanonicalCborError> canonicalize(const CborValue& value);

// Single items for writers that emit a record's bytes directly; the result
// is what the canonical encoder writes for the same item.

// Writes the shortest head of a major type and argument at `buf` (room for 9
// bytes); returns its length.
inline size_t encode_head(uint8_t* buf, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    buf[0] = static_cast<uint8_t>(m | arg);
    return 1;
  }
  if (arg <= 0xff) {
    buf[0] = m | 24;
    buf[1] = static_cast<uint8_t>(arg);
    return 2;
  }
  if (arg <= 0xffff) {
    buf[0] = m | 25;
    store_be<uint16_t>(buf + 1, static_cast<uint16_t>(arg));
    return 3;
  }
  if (arg <= 0xffffffff) {
    buf[0] = m | 26;
    store_be<uint32_t>(buf + 1, static_cast<uint32_t>(arg));
    return 5;
  }
  buf[0] = m | 27;
  store_be<uint64_t>(buf + 1, arg);
  return 9;
}

// Length of the shortest head for an argument.
constexpr uint64_t head_len(uint64_t arg) {
  return arg < 24 ? 1 : arg <= 0xff ? 2 : arg <= 0xffff ? 3 : arg <= 0xffffffff ? 5 : 9;
}

// Appends the shortest head of a major type and argument.
void append_head(std::vector<uint8_t>& out, uint8_t major, uint64_t arg);
// Appends a whole text or byte string item.
void append_text(std::vector<uint8_t>& out, std::string_view text);
void append_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t size);
inline void append_bytes(std::vector<uint8_t>& out, ByteView data) { append_bytes(out, data.data(), data.size()); }
// Appends an integer item (major type 0 or 1).
void append_int(std::vector<uint8_t>& out, int64_t value);

}  // namespace cbor
}  // namespace kelvora
