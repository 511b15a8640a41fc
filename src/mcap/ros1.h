// ROS1 messages: the message-definition text of a channel's schema, decoding
// of serialised messages under fixed limits of nesting depth and element
// count, and rendering of decoded values as compact JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::mcap::ros1 {

inline constexpr uint32_t kMaxDepth = 64;
inline constexpr uint64_t kMaxElements = 8388608;

enum class Primitive : uint8_t {
  Bool = 0,
  Int8,
  Uint8,
  Int16,
  Uint16,
  Int32,
  Uint32,
  Int64,
  Uint64,
  Float32,
  Float64,
  String,
  Time,
  Duration,
};

struct Ros1Field {
  enum class Shape : uint8_t { Single, Fixed, Variable };
  std::string name;
  // The primitive element type, or absent for a message type named `type_name`.
  std::optional<Primitive> primitive;
  std::string type_name;
  Shape shape = Shape::Single;
  uint64_t fixed_length = 0;
};

struct Ros1Definitions {
  std::map<std::string, std::vector<Ros1Field>, std::less<>> types;
  std::string root;
};

struct Ros1SchemaError {
  enum class Kind { MalformedFieldLine, UnterminatedArraySpec, UnexpectedSectionHeader, Empty, NotUtf8 };
  Kind kind;
  std::string text;  // the offending line or type
  std::string display() const;
};

struct Ros1DecodeError {
  enum class Kind { EndOfBuffer, InvalidUtf8, UnknownType, ArrayTooLong, TooDeep, TooManyElements, AllocationFailed };
  Kind kind;
  uint64_t a = 0;    // offset, element count or limit
  uint64_t b = 0;    // remaining bytes (ArrayTooLong)
  std::string type;  // UnknownType
  std::string display() const;
};

struct Ros1Time {
  uint32_t sec = 0;
  uint32_t nsec = 0;
};
struct Ros1Duration {
  int32_t sec = 0;
  int32_t nsec = 0;
};

// A message holds its fields in a struct of its own rather than a
// std::pair: a pair cannot be instantiated while Ros1Value is still
// incomplete, and some standard libraries do so inside the variant below.
struct Ros1Value;
struct Ros1NamedValue;
using Ros1Array = std::vector<Ros1Value>;
using Ros1Message = std::vector<Ros1NamedValue>;
// Arrays of int8 / uint8, held as raw bytes.
struct Ros1Bytes {
  std::vector<uint8_t> bytes;
};

struct Ros1Value {
  std::variant<bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float, double, std::string,
               Ros1Time, Ros1Duration, Ros1Bytes, Ros1Array, Ros1Message>
      v;
};

// One field of a decoded message, in schema order.
struct Ros1NamedValue {
  std::string name;
  Ros1Value value;
};

// Where a decode is in the payload.
struct Cursor {
  ByteView data;
  size_t pos = 0;
  size_t remaining() const { return data.size() - pos; }
};

// Elements decoded so far and the current nesting depth.
struct Budget {
  uint64_t elements = 0;
  uint32_t depth = 0;
};

Result<Ros1Definitions, Ros1SchemaError> parse_definitions(std::string_view schema_name, ByteView schema_data);

Result<Ros1Value, Ros1DecodeError> decode_message(ByteView payload, const Ros1Definitions& defs);
// A message of `type` at the cursor.
Result<Ros1Value, Ros1DecodeError> decode_value(Cursor& c, const Ros1Definitions& defs, const std::string& type, Budget& budget);
// `count` elements of the field's element type at the cursor.
Result<Ros1Value, Ros1DecodeError> decode_array(Cursor& c, const Ros1Definitions& defs, const Ros1Field& field,
                                                uint64_t count, Budget& budget);
Result<Ros1Value, Ros1DecodeError> decode_primitive(Cursor& c, Primitive p);

// Compact JSON text of a value.
std::string value_to_json(const Ros1Value& value);
void value_to_json(const Ros1Value& value, std::string& out);

}  // namespace kelvora::mcap::ros1
