/*
 * Parses ROS1 message definitions and decodes payloads with them, comparing the result as JSON
 * text. `parse` feeds `parse_definitions`, and `decode_json` runs the whole way from definition to
 * JSON and turns a failure at either stage into text, so one table can hold good and bad input.
 * `Payload` writes the bytes in wire order. The later tests probe the limits on elements and
 * nesting and then decode messages from a log file.
 */
#include "mcap/ros1.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/endian.h"
#include "mcap/fixtures.h"
#include "mcap/reader.h"

namespace kelvora::mcap::ros1 {
namespace ros1_test {

using ::testing::HasSubstr;

Result<Ros1Definitions, Ros1SchemaError> parse(std::string_view name, std::string_view text) {
  return parse_definitions(name, as_bytes(text));
}

// The prefix tells the stages apart: "schema: " for a definition that does not parse, "error: "
// for a payload that does not decode.
std::string decode_json(std::string_view name, std::string_view text, const std::vector<uint8_t>& payload) {
  auto defs = parse(name, text);
  if (!defs) return "schema: " + defs.error().display();
  auto v = decode_message(payload, *defs);
  if (!v) return "error: " + v.error().display();
  return value_to_json(*v);
}

struct Payload {
  std::vector<uint8_t> b;
  template <class T>
  Payload& le(T v) {
    put_le<T>(b, v);
    return *this;
  }
  Payload& str(std::string_view s) {
    put_le<uint32_t>(b, static_cast<uint32_t>(s.size()));
    put_bytes(b, as_bytes(s));
    return *this;
  }
  // The bits are copied as they are and written through `le`, so NaN and infinity reach the
  // decoder unchanged.
  Payload& f32(float f) { return le(std::bit_cast<uint32_t>(f)); }
  Payload& f64(double f) { return le(std::bit_cast<uint64_t>(f)); }
};

TEST(Ros1Definitions, ParsesFieldsShapesAndSections) {
  const auto sep = std::string(80, '=');
  auto defs = parse("pkg/Root",
                    "int32 FOO=1\nint32 foo  # a comment\r\nstring X\n  float32[+3] gains\nuint8[] data\nbool[] flags\n"
                    "Header header\nPoint p\nbyte b\nchar c\n" + sep + "\nMSG: std_msgs/Header\nuint32 seq\n" + sep +
                    "\nMSG: geometry_msgs/Point\nfloat64 x\n");
  ASSERT_TRUE(defs) << defs.error().display();
  const auto& root = defs->types.at("pkg/Root");
  // Ten lines but eight fields: `FOO=1` is a constant, and `string X` gives no field either. That
  // is why `gains` has index 1.
  ASSERT_EQ(root.size(), 8u);
  EXPECT_EQ(root[0].name, "foo");
  EXPECT_EQ(root[0].primitive, Primitive::Int32);
  EXPECT_EQ(root[1].name, "gains");
  EXPECT_EQ(root[1].shape, Ros1Field::Shape::Fixed);
  // A plus sign before the length is accepted.
  EXPECT_EQ(root[1].fixed_length, 3u);
  EXPECT_EQ(root[2].shape, Ros1Field::Shape::Variable);
  EXPECT_EQ(root[2].primitive, Primitive::Uint8);
  // A bare `Header` is tied to std_msgs at once, while `Point` keeps the name it was written with
  // and is found through its short name.
  EXPECT_EQ(root[4].type_name, "std_msgs/Header");
  EXPECT_EQ(root[5].type_name, "Point");
  // In ROS1 `byte` is signed and `char` is unsigned.
  EXPECT_EQ(root[6].primitive, Primitive::Int8);
  EXPECT_EQ(root[7].primitive, Primitive::Uint8);
  // Short names of sections nobody else shares.
  EXPECT_TRUE(defs->types.contains("Point"));
  EXPECT_TRUE(defs->types.contains("Header"));
  EXPECT_TRUE(defs->types.contains("Root"));
}

TEST(Ros1Definitions, Refusals) {
  // The brackets accept only digits with an optional plus. A minus, a lone plus, a missing or
  // reversed bracket and a number beyond 64 bits all give the same text. The type ends at the
  // first space, so "float32[3 x" is reported as "float32[3". A definition with nothing but
  // constants or comments counts as empty.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "schema is empty after parsing"},
      {"# only a comment\n\n", "schema is empty after parsing"},
      {"int32 FOO=3\n", "schema is empty after parsing"},
      {"int32\n", "malformed field line: int32"},
      {"float32[-3] x\n", "unterminated array spec: float32[-3]"},
      {"float32[3 x\n", "unterminated array spec: float32[3"},
      {"float32[+] x\n", "unterminated array spec: float32[+]"},
      {"float32[99999999999999999999] x\n", "unterminated array spec: float32[99999999999999999999]"},
      {"float32]3[ x\n", "unterminated array spec: float32]3["},
      {"int32 a\nMSG:   \n", "unexpected section header: MSG:"},
      {"\xff\xfe binary", "schema bytes are not valid UTF-8 (likely a binary protobuf descriptor \xe2\x80\x94 wrong dispatcher path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto defs = parse("a/B", c.text);
    ASSERT_FALSE(defs);
    EXPECT_EQ(defs.error().display(), c.error);
  }
}

TEST(Ros1Decode, ValuesAndRendering) {
  const auto sep = std::string(80, '=');
  // Byte arrays are shown as "bytes", their length and base64: 1, 2, 3, 255 gives
  // "bytes:4:AQID/w==", and int8 values go in as raw bytes, -1 and 5 as ff 05. Times and durations
  // become nanoseconds: 1 s and 5 ns is 1000000005, and -1 s and -5 ns is -1000000005. JSON has no
  // NaN or infinity, so both become null. A float32 is widened to a double, hence
  // 0.10000000149011612.
  const struct {
    const char* name;
    std::string text;
    // A field replaced by a later one of the same name still takes up its bytes: "x" has to be
    // read for the 7 after it to be found. Bytes left over after the last field are ignored, and
    // an array of zero messages needs none at all.
    std::vector<uint8_t> payload;
    // Keys come out sorted, not in field order. An offset in an error is where the failing read
    // began: the int64 after an int32 fails at 4, and a string with bad characters is reported at
    // its length, offset 1, not at the character. A count is compared with the bytes left, so
    // 4000000000 integers are refused on the count alone. An array of messages is stopped by the
    // element budget instead. When two packages share a short name, that name stands for neither.
    std::string json;
  } cases[] = {
      {"bytes and bools", "uint8[] data\nbool[] flags\nint8[2] s\n",
       Payload().le<uint32_t>(4).le<uint8_t>(1).le<uint8_t>(2).le<uint8_t>(3).le<uint8_t>(255).le<uint32_t>(2).le<uint8_t>(1).le<uint8_t>(0).le<int8_t>(-1).le<int8_t>(5).b,
       R"({"data":"bytes:4:AQID/w==","flags":[true,false],"s":"bytes:2:/wU="})"},
      {"numbers", "float32 f\nfloat64 nan\nfloat64 inf\nint64 i\nuint64 u\nint16 s\n",
       Payload().f32(0.1f).f64(std::nan("")).f64(-std::numeric_limits<double>::infinity()).le<int64_t>(INT64_MIN)
           .le<uint64_t>(UINT64_MAX).le<int16_t>(-2).b,
       R"({"f":0.10000000149011612,"i":-9223372036854775808,"inf":null,"nan":null,"s":-2,"u":18446744073709551615})"},
      {"time and duration", "time t\nduration d\nduration e\n",
       Payload().le<uint32_t>(1).le<uint32_t>(5).le<int32_t>(-2).le<int32_t>(0).le<int32_t>(-1).le<int32_t>(-5).b,
       R"({"d":-2000000000,"e":-1000000005,"t":1000000005})"},
      {"strings, key order, later duplicate wins", "string z\nstring a\nint32 a\n",
       Payload().str("q\"\\\n\x01\xc3\xa9").str("x").le<int32_t>(7).b, R"({"a":7,"z":"q\"\\\n\u0001é"})"},
      {"nested, header, short names", "Header header\nPoint[] pts\n" + sep + "\nMSG: std_msgs/Header\nstring frame_id\n" + sep +
           "\nMSG: geometry_msgs/Point\nfloat64 x\n",
       Payload().str("map").le<uint32_t>(2).f64(0.5).f64(1e300).b, R"({"header":{"frame_id":"map"},"pts":[{"x":0.5},{"x":1e+300}]})"},
      {"trailing bytes ignored", "uint16 a\n", Payload().le<uint16_t>(9).le<uint8_t>(1).b, R"({"a":9})"},
      {"empty fixed array of messages", "P[0] none\n" + sep + "\nMSG: a/P\nint32 x\n", {}, R"({"none":[]})"},
      // Failures.
      {"ambiguous short name", "Point p\n" + sep + "\nMSG: a/Point\nint32 x\n" + sep + "\nMSG: b/Point\nint32 y\n",
       Payload().le<int32_t>(1).b, "error: unknown message type referenced: Point"},
      {"short primitive", "int32 a\nint64 b\n", Payload().le<int32_t>(1).le<int32_t>(2).b,
       "error: unexpected end of buffer at offset 4"},
      {"short count", "int32[] a\n", {1, 0}, "error: unexpected end of buffer at offset 0"},
      {"short byte array", "uint8[] a\n", Payload().le<uint32_t>(3).le<uint8_t>(1).b, "error: unexpected end of buffer at offset 4"},
      {"string past end", "int8 pad\nstring s\n", Payload().le<int8_t>(0).le<uint32_t>(10).le<uint8_t>('a').b,
       "error: array length 10 would exceed remaining buffer (1)"},
      {"string not utf-8", "int8 pad\nstring s\n", Payload().le<int8_t>(0).le<uint32_t>(1).le<uint8_t>(0xff).b,
       "error: invalid utf-8 in string field at offset 1"},
      {"huge count before any reservation", "int32[] a\n", Payload().le<uint32_t>(4000000000u).le<uint32_t>(1).b,
       "error: array length 4000000000 would exceed remaining buffer (4)"},
      {"huge fixed count shown clipped", "float64[18446744073709551615] a\n", Payload().f64(1).b,
       "error: array length 4294967295 would exceed remaining buffer (8)"},
      {"huge message array", "P[] ps\n" + sep + "\nMSG: a/P\n" + "int32 x\n", Payload().le<uint32_t>(4000000000u).b,
       "error: decoding this message would allocate more than 8388608 elements"},
      {"unknown root field type", "nope/T t\n", {}, "error: unknown message type referenced: nope/T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_json("pkg/Root", c.text, c.payload), c.json);
  }
}

TEST(Ros1Decode, ElementBudgetCountsPresentElements) {
  // 9,000,000 float32 values, all present: refused by the element budget.
  std::vector<uint8_t> payload;
  // The budget is 8388608 elements. All 36,000,000 bytes are there, so the check against the
  // remaining bytes passes and the budget alone can refuse.
  put_le<uint32_t>(payload, 9000000);
  payload.resize(4 + 9000000 * 4);
  EXPECT_EQ(decode_json("a/B", "float32[] v\n", payload),
            "error: decoding this message would allocate more than 8388608 elements");
  // Byte arrays cost nothing against it.
  std::vector<uint8_t> bytes;
  put_le<uint32_t>(bytes, 9000000);
  bytes.resize(4 + 9000000);
  auto defs = parse("a/B", "uint8[] v\n");
  ASSERT_TRUE(defs);
  // The same count as bytes decodes: a byte array does not use up one element per byte.
  EXPECT_TRUE(decode_message(bytes, *defs));
}

TEST(Ros1Decode, NestingDepth) {
  // A type holding itself once can never end.
  EXPECT_EQ(decode_json("a/Self", "Self next\n", std::vector<uint8_t>(1000, 0)),
            "error: message nesting deeper than 64 levels; schema is probably recursive");
  // A tree of itself: the root and 63 nested levels decode, one more fails.
  auto defs = parse("a/Node", "Node[] children\n");
  ASSERT_TRUE(defs);
  for (const uint32_t levels : {64u, 65u}) {
    SCOPED_TRACE(levels);
    std::vector<uint8_t> payload;
    // Each 1 is the count of a node with a single child, and the closing 0 ends the chain. For 64
    // levels that makes 63 ones and a zero, 256 bytes.
    for (uint32_t i = 0; i + 1 < levels; ++i) put_le<uint32_t>(payload, 1);
    put_le<uint32_t>(payload, 0);
    auto v = decode_message(payload, *defs);
    if (levels == 64) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_THAT(value_to_json(*v), HasSubstr(R"({"children":[{"children":[)"));
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().display(), "message nesting deeper than 64 levels; schema is probably recursive");
    }
  }
}

// Messages serialised by the ROS1 writer package decode and render exactly.
TEST(Ros1Decode, WriterPackageMessages) {
  std::vector<std::string> rendered;
  testing::for_each_message("ros1-zstd.mcap", [&](const Message& m) {
    const Schema& schema = *m.channel->schema;
    auto defs = parse_definitions(schema.name, schema.data);
    // A failed ASSERT leaves just this lambda and not the test, so the count after the loop also
    // catches a message that was not rendered.
    ASSERT_TRUE(defs) << defs.error().display();
    auto v = decode_message(m.data, *defs);
    ASSERT_TRUE(v) << v.error().display();
    rendered.push_back(value_to_json(*v));
  });
  // Checked before the entries are indexed. They stand in file order, so the second one is the
  // first message of the nested type.
  ASSERT_EQ(rendered.size(), 14u);
  EXPECT_EQ(rendered[0], R"({"data":"hello 0"})");
  EXPECT_EQ(rendered[1],
            R"({"blob":"bytes:4:AQID/w==","gains":[0.10000000149011612,1,-2.5],"header":{"frame_id":"map","seq":0,)"
            R"("stamp":1000000005},"label":"c0","points":[{"x":0.5,"y":-1,"z":2},{"x":0,"y":0,"z":1e+300}],"stamp":2000000007})");
}

}  // namespace ros1_test
}  // namespace kelvora::mcap::ros1
