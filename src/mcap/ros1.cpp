/*
 * Parses a ROS1 message-definition text into a list of fields per type, decodes a payload by
 * walking those lists, and renders the resulting value tree as JSON. parse_definitions comes
 * first, since decode_message starts from the root type and field lists it stores. From there
 * decode_fields, decode_array and decode_value call one another as types nest, passing one Cursor
 * and one Budget by reference, so nested levels share the read position, the element count and the
 * depth. An error at any level ends the whole decode. The JSON writer needs only the finished
 * value.
 */
#include "mcap/ros1.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>

#include "core/checked.h"
#include "core/endian.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "mcap/text.h"

namespace kelvora::mcap::ros1 {
namespace {

struct PrimitiveInfo {
  Primitive code;
  uint64_t size;
};

// Maps a type word to its primitive; "byte" is read as int8 and "char" as uint8. No match means
// the word names a message type, which parse_definitions keeps as text and the decoder looks up
// later.
std::optional<PrimitiveInfo> primitive_of(std::string_view word) {
  static constexpr std::pair<std::string_view, PrimitiveInfo> kTable[] = {
      {"bool", {Primitive::Bool, 1}},       {"int8", {Primitive::Int8, 1}},       {"byte", {Primitive::Int8, 1}},
      {"uint8", {Primitive::Uint8, 1}},     {"char", {Primitive::Uint8, 1}},      {"int16", {Primitive::Int16, 2}},
      {"uint16", {Primitive::Uint16, 2}},   {"int32", {Primitive::Int32, 4}},     {"uint32", {Primitive::Uint32, 4}},
      {"int64", {Primitive::Int64, 8}},     {"uint64", {Primitive::Uint64, 8}},   {"float32", {Primitive::Float32, 4}},
      {"float64", {Primitive::Float64, 8}}, {"string", {Primitive::String, 4}},   {"time", {Primitive::Time, 8}},
      {"duration", {Primitive::Duration, 8}},
  };
  for (const auto& [name, info] : kTable)
    if (name == word) return info;
  return std::nullopt;
}

// The fewest bytes one element takes in the payload. It is exact except for String, where 4 covers
// only the length prefix, so "abc" counts as 4 here but takes 7.
uint64_t element_size(Primitive p) {
  switch (p) {
    case Primitive::Bool:
    case Primitive::Int8:
    case Primitive::Uint8: return 1;
    case Primitive::Int16:
    case Primitive::Uint16: return 2;
    case Primitive::Int32:
    case Primitive::Uint32:
    case Primitive::Float32:
    case Primitive::String: return 4;
    case Primitive::Int64:
    case Primitive::Uint64:
    case Primitive::Float64:
    case Primitive::Time:
    case Primitive::Duration: return 8;
  }
  return 1;
}

// Splits at Unicode white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t n = utf8::decode(s, i, cp);
    // An undecodable byte is stepped over as one non-space character, so the loop still advances
    // and the byte stays part of its word.
    if (n == 0) n = 1, cp = 0;
    if (utf8::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool is_constant_name(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Only a run of 80 or more "=" ends a section; a shorter run is cut to nothing at its first "=" by
// parse_definitions and skipped like a blank line.
bool is_separator(std::string_view line) {
  return line.size() >= 80 && line.find_first_not_of('=') == std::string_view::npos;
}

Ros1SchemaError schema_error(Ros1SchemaError::Kind kind, std::string_view text) {
  return Ros1SchemaError{kind, std::string(text)};
}

// The array spec of `type`: the field's shape and the element type.
Result<std::string_view, Ros1SchemaError> parse_shape(std::string_view type, Ros1Field& field) {
  const size_t open = type.find('[');
  if (open == std::string_view::npos) {
    if (type.find(']') != std::string_view::npos)
      return std::unexpected(schema_error(Ros1SchemaError::Kind::UnterminatedArraySpec, type));
    return type;
  }
  const size_t close = type.find(']', open + 1);
  // The second test refuses a "]" that stands before the first "[", as in "a]b[3]".
  if (close == std::string_view::npos || type.substr(0, open).find(']') != std::string_view::npos)
    return std::unexpected(schema_error(Ros1SchemaError::Kind::UnterminatedArraySpec, type));
  std::string_view spec = type.substr(open + 1, close - open - 1);
  if (spec.empty()) {
    field.shape = Ros1Field::Shape::Variable;
    return type.substr(0, open);
  }
  // One leading "+" is accepted, so "[+3]" means 3, while "[+]" leaves no digits and is refused
  // below.
  if (spec.front() == '+') spec.remove_prefix(1);
  uint64_t n = 0;
  bool ok = !spec.empty();
  for (const char c : spec) {
    // The overflow checks refuse a length beyond 64 bits; without them it would wrap to a small,
    // valid-looking one.
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n)) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(schema_error(Ros1SchemaError::Kind::UnterminatedArraySpec, type));
  field.shape = Ros1Field::Shape::Fixed;
  field.fixed_length = n;
  return type.substr(0, open);
}

Ros1DecodeError end_of_buffer(uint64_t offset) { return {Ros1DecodeError::Kind::EndOfBuffer, offset, 0, {}}; }
Ros1DecodeError unknown_type(const std::string& type) { return {Ros1DecodeError::Kind::UnknownType, 0, 0, type}; }

// Adds to the running total before the caller allocates, so a huge count is refused without
// reserving room for it. The addition saturates and so cannot wrap back under the limit. A total
// of exactly kMaxElements passes.
Result<void, Ros1DecodeError> charge(Budget& budget, uint64_t n) {
  budget.elements = saturating_add(budget.elements, n);
  if (budget.elements > kMaxElements) return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::TooManyElements, kMaxElements, 0, {}});
  return {};
}

// The pointer refers into `defs`, which must outlive the decode and stay unchanged during it.
Result<const std::vector<Ros1Field>*, Ros1DecodeError> lookup(const Ros1Definitions& defs, const std::string& type) {
  auto it = defs.types.find(type);
  if (it == defs.types.end()) return std::unexpected(unknown_type(type));
  return &it->second;
}

Result<Ros1Value, Ros1DecodeError> decode_fields(Cursor& c, const Ros1Definitions& defs, const std::vector<Ros1Field>& fields,
                                                 Budget& budget) {
  // The root message enters at depth 0, so 64 nested messages decode and the 65th is refused. This
  // is what stops a type that contains itself.
  if (budget.depth >= kMaxDepth) return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::TooDeep, kMaxDepth, 0, {}});
  // Fields count as elements too: an array of 10 messages with 3 single primitive fields each
  // costs 10 for the array and 30 for the fields.
  KV_TRY(charge(budget, fields.size()));
  ++budget.depth;
  // Lowers the depth on every way out, including the early returns inside KV_TRY. Sibling messages
  // therefore start from the same depth, and the limit measures nesting, not the number of
  // messages.
  struct Leave {
    Budget& b;
    ~Leave() { --b.depth; }
  } leave{budget};
  Ros1Message out;
  out.reserve(fields.size());
  for (const Ros1Field& f : fields) {
    switch (f.shape) {
      case Ros1Field::Shape::Variable: {
        // A variable array starts with a little-endian 32-bit element count. A fixed one has no
        // count in the payload and takes its length from the schema.
        if (c.remaining() < 4) return std::unexpected(end_of_buffer(c.pos));
        const uint32_t count = load_le<uint32_t>(c.data.data() + c.pos);
        c.pos += 4;
        out.emplace_back(f.name, KV_TRY(decode_array(c, defs, f, count, budget)));
        break;
      }
      case Ros1Field::Shape::Fixed:
        out.emplace_back(f.name, KV_TRY(decode_array(c, defs, f, f.fixed_length, budget)));
        break;
      case Ros1Field::Shape::Single:
        if (f.primitive) {
          out.emplace_back(f.name, KV_TRY(decode_primitive(c, *f.primitive)));
        } else {
          out.emplace_back(f.name, KV_TRY(decode_value(c, defs, f.type_name, budget)));
        }
        break;
    }
  }
  return Ros1Value{std::move(out)};
}

// Reads a little-endian value and advances past it without a bounds check. The caller must already
// know that sizeof(T) bytes remain, as decode_primitive does through element_size.
template <class T>
T take(Cursor& c) {
  const T v = load_le<T>(c.data.data() + c.pos);
  c.pos += sizeof(T);
  return v;
}

}  // namespace

std::string Ros1SchemaError::display() const {
  switch (kind) {
    case Kind::MalformedFieldLine: return "malformed field line: " + text;
    case Kind::UnterminatedArraySpec: return "unterminated array spec: " + text;
    case Kind::UnexpectedSectionHeader: return "unexpected section header: " + text;
    case Kind::Empty: return "schema is empty after parsing";
    case Kind::NotUtf8:
      return "schema bytes are not valid UTF-8 (likely a binary protobuf descriptor \xe2\x80\x94 wrong dispatcher path)";
  }
  return {};
}

std::string Ros1DecodeError::display() const {
  switch (kind) {
    case Kind::EndOfBuffer: return fmt("unexpected end of buffer at offset {}", a);
    case Kind::InvalidUtf8: return fmt("invalid utf-8 in string field at offset {}", a);
    case Kind::UnknownType: return fmt("unknown message type referenced: {}", type);
    case Kind::ArrayTooLong: return fmt("array length {} would exceed remaining buffer ({})", a, b);
    case Kind::TooDeep: return fmt("message nesting deeper than {} levels; schema is probably recursive", a);
    case Kind::TooManyElements: return fmt("decoding this message would allocate more than {} elements", a);
    case Kind::AllocationFailed: return fmt("allocation of {} elements failed", a);
  }
  return {};
}

// Reads line by line, collecting fields under the current section name. The first section has the
// schema's name; a separator stores it, and the next "MSG:" line names the section that follows.
// The first malformed line ends the parse with an error. A last pass adds short names for
// unambiguous types.
Result<Ros1Definitions, Ros1SchemaError> parse_definitions(std::string_view schema_name, ByteView schema_data) {
  const std::string_view text(reinterpret_cast<const char*>(schema_data.data()), schema_data.size());
  if (!is_utf8(text)) return std::unexpected(schema_error(Ros1SchemaError::Kind::NotUtf8, ""));
  Ros1Definitions defs;
  defs.root = std::string(schema_name);
  std::string name(schema_name);
  std::vector<Ros1Field> fields;
  size_t stored = 0;
  bool any_field = false;
  auto store = [&] {
    defs.types[name] = std::move(fields);
    fields.clear();
    ++stored;
  };
  size_t from = 0;
  // With "<=" an empty text still gets one pass, and a last line without a newline is read like
  // the others; `from` then becomes size + 1 and ends the loop.
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(from, end - from);
    from = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = utf8::trim(raw);
    // Must come before the cut at "=" below, which would turn a separator into an empty line and
    // merge two sections.
    if (is_separator(line)) {
      store();
      name.clear();
      continue;
    }
    if (line.starts_with("MSG:")) {
      const std::string_view header = utf8::trim(line.substr(4));
      if (header.empty()) return std::unexpected(schema_error(Ros1SchemaError::Kind::UnexpectedSectionHeader, line));
      name = std::string(header);
      continue;
    }
    std::string_view body = line;
    // Drops the comment, then a constant's value: "uint8 DEBUG=1 # low" becomes "uint8 DEBUG".
    // When the character is absent, find gives npos and substr keeps the whole line.
    body = body.substr(0, body.find('#'));
    body = body.substr(0, body.find('='));
    body = utf8::trim(body);
    if (body.empty()) continue;
    const auto w = words(body);
    if (w.size() < 2) return std::unexpected(schema_error(Ros1SchemaError::Kind::MalformedFieldLine, line));
    if (is_constant_name(w[1])) continue;
    Ros1Field field;
    field.name = std::string(w[1]);
    const std::string_view element = KV_TRY(parse_shape(w[0], field));
    if (const auto p = primitive_of(element)) {
      field.primitive = p->code;
    } else {
      // A bare "Header" is the one short name resolved here; others are kept as written and must
      // match a section's full or short name when decoded.
      field.type_name = element == "Header" ? "std_msgs/Header" : std::string(element);
    }
    fields.push_back(std::move(field));
    any_field = true;
  }
  // The last section has no separator after it, so it is stored here. After a closing separator
  // the name is empty and there is nothing to store.
  if (!name.empty()) store();
  // A single section without fields is refused as empty, but with two or more sections one without
  // fields is kept as a message that takes no bytes.
  if (stored == 0 || (stored == 1 && !any_field)) return std::unexpected(schema_error(Ros1SchemaError::Kind::Empty, ""));

  // Short names: a section's name after its last "/", when no other section shares it.
  std::map<std::string, std::vector<std::string>, std::less<>> by_short;
  // All sections are grouped before any alias is added, since only the full grouping shows whether
  // a short name is unique.
  for (const auto& [full, unused] : defs.types) {
    const size_t slash = full.rfind('/');
    by_short[full.substr(slash == std::string::npos ? 0 : slash + 1)].push_back(full);
  }
  for (const auto& [short_name, fulls] : by_short) {
    // "geometry_msgs/Point" also becomes "Point". With both "a/Point" and "b/Point" neither does,
    // and a field of type "Point" then fails as an unknown type when decoded.
    if (fulls.size() != 1 || fulls.front() == short_name || defs.types.contains(short_name)) continue;
    auto copy = defs.types.at(fulls.front());
    defs.types.emplace(short_name, std::move(copy));
  }
  return defs;
}

Result<Ros1Value, Ros1DecodeError> decode_primitive(Cursor& c, Primitive p) {
  const size_t at = c.pos;
  // This one check covers the fixed-size reads below, including both 4-byte halves of Time and
  // Duration. For a string it covers just the length prefix.
  if (c.remaining() < element_size(p)) return std::unexpected(end_of_buffer(at));
  switch (p) {
    case Primitive::Bool: return Ros1Value{take<uint8_t>(c) != 0};
    case Primitive::Int8: return Ros1Value{take<int8_t>(c)};
    case Primitive::Uint8: return Ros1Value{take<uint8_t>(c)};
    case Primitive::Int16: return Ros1Value{take<int16_t>(c)};
    case Primitive::Uint16: return Ros1Value{take<uint16_t>(c)};
    case Primitive::Int32: return Ros1Value{take<int32_t>(c)};
    case Primitive::Uint32: return Ros1Value{take<uint32_t>(c)};
    case Primitive::Int64: return Ros1Value{take<int64_t>(c)};
    case Primitive::Uint64: return Ros1Value{take<uint64_t>(c)};
    case Primitive::Float32: return Ros1Value{std::bit_cast<float>(take<uint32_t>(c))};
    case Primitive::Float64: return Ros1Value{std::bit_cast<double>(take<uint64_t>(c))};
    case Primitive::Time: {
      const uint32_t sec = take<uint32_t>(c);
      return Ros1Value{Ros1Time{sec, take<uint32_t>(c)}};
    }
    case Primitive::Duration: {
      const int32_t sec = take<int32_t>(c);
      return Ros1Value{Ros1Duration{sec, take<int32_t>(c)}};
    }
    case Primitive::String: {
      const uint32_t len = take<uint32_t>(c);
      if (len > c.remaining()) {
        // The cursor goes back to the length prefix before the error is built, so remaining()
        // includes those 4 bytes and they are subtracted. With 10 bytes left and a length of 20,
        // the error reports 6.
        c.pos = at;
        return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::ArrayTooLong, len, c.remaining() - 4, {}});
      }
      std::string s(reinterpret_cast<const char*>(c.data.data() + c.pos), len);
      if (!is_utf8(s)) {
        c.pos = at;
        return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::InvalidUtf8, at, 0, {}});
      }
      c.pos += len;
      return Ros1Value{std::move(s)};
    }
  }
  return std::unexpected(end_of_buffer(at));
}

Result<Ros1Value, Ros1DecodeError> decode_array(Cursor& c, const Ros1Definitions& defs, const Ros1Field& field, uint64_t count,
                                                Budget& budget) {
  // One-byte integers are copied as a block and not charged to the budget; their count cannot
  // exceed the bytes left in the payload.
  if (field.primitive == Primitive::Int8 || field.primitive == Primitive::Uint8) {
    if (count > c.remaining()) return std::unexpected(end_of_buffer(c.pos));
    Ros1Bytes bytes{std::vector<uint8_t>(c.data.begin() + c.pos, c.data.begin() + c.pos + count)};
    c.pos += count;
    return Ros1Value{std::move(bytes)};
  }
  // Refuses a count that cannot fit before anything is reserved: 5 float64 need 40 bytes. The
  // product saturates, so a huge fixed length from the schema cannot wrap to a small size. For
  // strings this is only a lower bound, and each length is checked as it is read.
  if (field.primitive && saturating_mul(count, element_size(*field.primitive)) > c.remaining())
    return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::ArrayTooLong,
                                           std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()), c.remaining(), {}});
  KV_TRY(charge(budget, count));
  const std::vector<Ros1Field>* element_fields = nullptr;
  // The type is looked up once for the whole array. An empty array skips the lookup, so it decodes
  // even if its message type is undefined.
  if (!field.primitive && count > 0) element_fields = KV_TRY(lookup(defs, field.type_name));
  Ros1Array out;
  try {
    // Message elements may take no bytes at all: their room grows as they are decoded.
    const uint64_t room = field.primitive ? count : std::min<uint64_t>(count, c.remaining());
    out.reserve(std::max<uint64_t>(room, 4));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Ros1DecodeError{Ros1DecodeError::Kind::AllocationFailed, count, 0, {}});
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (field.primitive) {
      out.push_back(KV_TRY(decode_primitive(c, *field.primitive)));
    } else {
      out.push_back(KV_TRY(decode_fields(c, defs, *element_fields, budget)));
    }
  }
  return Ros1Value{std::move(out)};
}

Result<Ros1Value, Ros1DecodeError> decode_value(Cursor& c, const Ros1Definitions& defs, const std::string& type, Budget& budget) {
  const std::vector<Ros1Field>* fields = KV_TRY(lookup(defs, type));
  return decode_fields(c, defs, *fields, budget);
}

Result<Ros1Value, Ros1DecodeError> decode_message(ByteView payload, const Ros1Definitions& defs) {
  Cursor c{payload, 0};
  Budget budget;
  return decode_value(c, defs, defs.root, budget);
}

namespace {

// Depth is bounded by the decoder's nesting limit.
void write_value(json::Writer& w, const Ros1Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          w.number(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                             std::is_same_v<T, int64_t>) {
          w.integer(v);
        } else if constexpr (std::is_integral_v<T>) {
          w.unsigned_integer(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<T, Ros1Time>) {
          // Nanoseconds as one integer: 1 s and 500000000 ns give 1500000000. Widening before the
          // product is needed, as 5 s already exceeds 32 bits.
          w.unsigned_integer(uint64_t{v.sec} * 1000000000u + v.nsec);
        } else if constexpr (std::is_same_v<T, Ros1Duration>) {
          // Signed, so -1 s and 500000000 ns give -500000000.
          w.integer(int64_t{v.sec} * 1000000000 + v.nsec);
        } else if constexpr (std::is_same_v<T, Ros1Bytes>) {
          // "bytes:{count}:{base64}": nothing in it needs escaping.
          std::string text = "\"bytes:";
          json::append_uint(text, v.bytes.size());
          text.push_back(':');
          text.append(base64(v.bytes));
          text.push_back('"');
          w.raw(text);
        } else if constexpr (std::is_same_v<T, Ros1Array>) {
          w.begin_array();
          for (const Ros1Value& element : v) write_value(w, element);
          w.end_array();
        } else {
          // Keys in byte order; of two fields with one name the later wins.
          std::map<std::string_view, const Ros1Value*> sorted;
          for (const auto& [name, field] : v) sorted[name] = &field;
          w.begin_object();
          for (const auto& [name, field] : sorted) {
            w.key(name);
            write_value(w, *field);
          }
          w.end_object();
        }
      },
      value.v);
}

}  // namespace

void value_to_json(const Ros1Value& value, std::string& out) {
  json::Writer w(out);
  write_value(w, value);
}

std::string value_to_json(const Ros1Value& value) {
  std::string out;
  value_to_json(value, out);
  return out;
}

}  // namespace kelvora::mcap::ros1
