/*
 * Turns typed scalars into CBOR bytes and back, and compares and prints them. The bytes do not say
 * which kind wrote them: Int and Timestamp share the integer form, String and Categorical the text
 * form. A reader therefore has to supply the type, and a value comes back as the same kind only
 * under the type it was written with.
 */
#include "dataset/scalar_value.h"

#include <bit>
#include <cmath>

#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/endian.h"
#include "protocol/track/hot_shard/typed.h"

namespace kelvora {

namespace {

// CBOR stores a negative number as -1 - v under major type 1. For v = -500 the complement gives
// 499, and for the smallest int64 it gives 2^63 - 1, where negating v would overflow.
void append_integer(std::vector<uint8_t>& out, int64_t v) {
  if (v >= 0) {
    cbor::append_head(out, 0, static_cast<uint64_t>(v));
  } else {
    // -1 - v without overflow: the one's complement of the bits.
    cbor::append_head(out, 1, ~static_cast<uint64_t>(v));
  }
}

// Tries the narrowest width first. 1.5 fits a half, 65536.0 is past the half range but exact as a
// single, and 0.1 needs all eight bytes.
void append_float(std::vector<uint8_t>& out, double v) {
  if (auto half = cbor::double_to_half(v)) {
    out.push_back(0xf9);
    put_be<uint16_t>(out, *half);
  } else if (auto single = cbor::double_to_single(v)) {
    out.push_back(0xfa);
    put_be<uint32_t>(out, *single);
  } else {
    out.push_back(0xfb);
    put_be<uint64_t>(out, std::bit_cast<uint64_t>(v));
  }
}

// Widens the strong ordering of integers, booleans and strings to the partial ordering that
// partial_cmp returns.
template <class T>
std::partial_ordering order(const T& a, const T& b) {
  return a <=> b;
}

}  // namespace

// kind() is the variant's index, so the std::get in each case names the alternative that is held
// and cannot throw.
void ScalarValue::append_cbor_bytes(std::vector<uint8_t>& out) const {
  switch (kind()) {
    case Kind::Int: append_integer(out, std::get<Int>(v_).value); break;
    case Kind::Float: append_float(out, std::get<Float>(v_).value); break;
    case Kind::Bool: out.push_back(std::get<Bool>(v_).value ? 0xf5 : 0xf4); break;
    case Kind::String: cbor::append_text(out, std::get<String>(v_).value); break;
    case Kind::Categorical: cbor::append_text(out, std::get<Categorical>(v_).value); break;
    case Kind::Timestamp: append_integer(out, std::get<Timestamp>(v_).value); break;
  }
}

std::vector<uint8_t> ScalarValue::to_cbor_bytes() const {
  std::vector<uint8_t> out;
  append_cbor_bytes(out);
  return out;
}

std::optional<ScalarValue> ScalarValue::from_cbor_bytes(ByteView bytes, ScalarType type) {
  auto item = cbor::decode_item(bytes);
  if (!item) return std::nullopt;
  const CborValue& v = item->value;
  // The caller's type picks the accessor, not the item found. A mismatch, such as text read as
  // Int, breaks out to the nullopt at the end.
  switch (static_cast<ScalarType::Value>(type)) {
    case ScalarType::Int:
      if (auto i = v.as_i64()) return integer(*i);
      break;
    case ScalarType::Timestamp:
      if (auto i = v.as_i64()) return timestamp(*i);
      break;
    case ScalarType::Float:
      if (auto f = v.as_float()) return floating(*f);
      break;
    case ScalarType::Bool:
      if (auto b = v.as_bool()) return boolean(*b);
      break;
    case ScalarType::String:
      if (const std::string* t = v.as_text()) return string(*t);
      break;
    case ScalarType::Categorical:
      if (const std::string* t = v.as_text()) return categorical(*t);
      break;
  }
  return std::nullopt;
}

std::partial_ordering ScalarValue::partial_cmp(const ScalarValue& a, const ScalarValue& b) {
  if (a.kind() != b.kind()) return std::partial_ordering::unordered;
  switch (a.kind()) {
    case Kind::Int: return order(std::get<Int>(a.v_).value, std::get<Int>(b.v_).value);
    // IEEE comparison: unordered whenever either side is NaN.
    case Kind::Float: return std::get<Float>(a.v_).value <=> std::get<Float>(b.v_).value;
    case Kind::Bool: return order(std::get<Bool>(a.v_).value, std::get<Bool>(b.v_).value);
    // std::string compares its bytes as unsigned char.
    case Kind::String: return order(std::get<String>(a.v_).value, std::get<String>(b.v_).value);
    case Kind::Categorical: return order(std::get<Categorical>(a.v_).value, std::get<Categorical>(b.v_).value);
    case Kind::Timestamp: return order(std::get<Timestamp>(a.v_).value, std::get<Timestamp>(b.v_).value);
  }
  return std::partial_ordering::unordered;
}

void ScalarValue::fmt_debug(Formatter& f) const {
  switch (kind()) {
    case Kind::Int: f.debug_tuple("Int").field(std::get<Int>(v_).value).finish(); break;
    case Kind::Float: f.debug_tuple("Float").field(std::get<Float>(v_).value).finish(); break;
    case Kind::Bool: f.debug_tuple("Bool").field(std::get<Bool>(v_).value).finish(); break;
    case Kind::String: f.debug_tuple("String").field(std::get<String>(v_).value).finish(); break;
    case Kind::Categorical: f.debug_tuple("Categorical").field(std::get<Categorical>(v_).value).finish(); break;
    case Kind::Timestamp: f.debug_tuple("Timestamp").field(std::get<Timestamp>(v_).value).finish(); break;
  }
}

}  // namespace kelvora
