/*
 * Checks the Foxglove message readers byte by byte: varints, skipped fields, error offsets, and
 * the values read from images, videos, point clouds, transforms and camera calibrations. Until the
 * last test the inputs are built by hand, largely with Proto, which can also write damaged or
 * unusual messages. Tables pair such bytes with expected values, and shown() turns a result or an
 * error into one string so both fit the same column. The last test decodes a recorded log and
 * compares its messages in file order.
 */
#include "mcap/foxglove.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/endian.h"
#include "mcap/fixtures.h"
#include "mcap/reader.h"

namespace kelvora::mcap::foxglove {
namespace foxglove_test {

// Wire-format bytes built by hand.
struct Proto {
  std::vector<uint8_t> b;
  // Writes seven bits at a time, lowest first, with the high bit set while more follow. For 300
  // the first byte is 0xac, the low eight bits of 300 | 0x80, and the remaining 2 gives 0x02.
  Proto& varint(uint64_t v) {
    while (v >= 0x80) {
      b.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // Field numbers up to 15 make a one-byte tag: field 4 with wire type 2 is 4 << 3 | 2 = 0x22. The
  // offsets expected in the tests rely on this.
  Proto& tag(uint64_t field, uint32_t wire) { return varint(field << 3 | wire); }
  Proto& f64(uint64_t field, double v) {
    tag(field, 1);
    put_le<uint64_t>(b, std::bit_cast<uint64_t>(v));
    return *this;
  }
  // Takes the raw 32 bits, not a float, because the tests use it for integers stored as fixed32,
  // such as a width of 640.
  Proto& f32(uint64_t field, uint32_t v) {
    tag(field, 5);
    put_le<uint32_t>(b, v);
    return *this;
  }
  Proto& uint(uint64_t field, uint64_t v) { return tag(field, 0).varint(v); }
  Proto& bytes(uint64_t field, const std::vector<uint8_t>& v) {
    tag(field, 2).varint(v.size());
    put_bytes(b, v);
    return *this;
  }
  Proto& text(uint64_t field, std::string_view s) { return bytes(field, std::vector<uint8_t>(s.begin(), s.end())); }
  Proto& sub(uint64_t field, const Proto& p) { return bytes(field, p.b); }
  Proto& packed(uint64_t field, const std::vector<double>& v) {
    std::vector<uint8_t> raw;
    for (double d : v) put_le<uint64_t>(raw, std::bit_cast<uint64_t>(d));
    return bytes(field, raw);
  }
};

template <class T>
std::string shown(const Result<T, FoxgloveDecodeError>& r) {
  if (!r) return "error: " + r.error().display();
  if constexpr (std::is_same_v<T, std::string>) return *r;
  else return "ok";
}

TEST(FoxgloveWire, Varints) {
  // Nine bytes carry 63 bits, leaving one for the tenth. A tenth byte of 0x02 has that bit clear,
  // so the value stays at 2^63 - 1. Errors give the offset where the varint starts, not where the
  // input ran out.
  const struct {
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {{0x01}, "1"},
      {{0xac, 0x02}, "300"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, "18446744073709551615"},
      // The tenth byte gives only its lowest bit.
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, "9223372036854775807"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "error: varint > 10 bytes at offset 0"},
      {{0x80}, "error: unexpected end of buffer at offset 0"},
      {{}, "error: unexpected end of buffer at offset 0"},
  };
  for (const auto& c : cases) {
    Cursor cur{c.bytes, 0};
    auto v = read_varint(cur);
    EXPECT_EQ(v ? std::to_string(*v) : "error: " + v.error().display(), c.expected);
  }
  // A varint error inside a message reports the varint's own start.
  auto r = scan_message(Proto().text(4, "cam").tag(1, 0).b, CompressedKind::Image);
  ASSERT_FALSE(r);
  // The text field takes 1 + 1 + 3 = 5 bytes and the tag sits at 5, so the missing varint would
  // start at 6.
  EXPECT_EQ(r.error().display(), "unexpected end of buffer at offset 6");
}

TEST(FoxgloveWire, SkippingAndRefusedWireTypes) {
  for (const uint32_t wire : {3u, 4u, 6u, 7u}) {
    auto r = scan_message(Proto().text(4, "a").tag(9, wire).b, CompressedKind::Image);
    ASSERT_FALSE(r);
    // The text field fills bytes 0 to 2 and the tag is byte 3, so the reported offset 4 is the one
    // behind the tag.
    EXPECT_EQ(r.error().display(), "unsupported wire type " + std::to_string(wire) +
                                       " at offset 4 (deprecated SGROUP/EGROUP not handled)");
  }
  // Every understood wire type is skipped, kept numbers with another wire type too.
  auto r = scan_message(Proto().uint(9, 5).f64(9, 1).f32(9, 2).text(9, "x").uint(2, 7).text(3, "png").b, CompressedKind::Image);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, "png");
  // Field 2 holds an image's data, but here it came as a varint and was skipped like an unknown
  // field.
  EXPECT_TRUE(r->data.empty());
  // With the tag at offset 0, a missing fixed value is reported at 1 and a missing body at 2,
  // behind its length byte. Bad UTF-8 is reported at 1, where the length stands, not at the text
  // itself.
  const struct {
    std::vector<uint8_t> bytes;
    const char* error;
  } short_values[] = {
      {Proto().tag(9, 1).b, "unexpected end of buffer at offset 1"},
      {Proto().tag(9, 5).b, "unexpected end of buffer at offset 1"},
      {Proto().tag(9, 2).varint(5).b, "unexpected end of buffer at offset 2"},
      {Proto().text(4, "\xff").b, "invalid UTF-8 in string field at offset 1"},
  };
  for (const auto& c : short_values) {
    auto s = scan_message(c.bytes, CompressedKind::Image);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.error);
  }
}

TEST(FoxgloveWire, PackedDoubles) {
  const auto field = Proto().packed(1, {1.5, -2}).b;
  // read_packed_f64 takes the bare doubles, so the tag byte and the length byte (16) are cut off
  // first.
  auto ok = read_packed_f64(ByteView(field).subspan(2));
  ASSERT_TRUE(ok);
  EXPECT_THAT(*ok, ::testing::ElementsAre(1.5, -2));
  // Twelve bytes are one and a half doubles. The whole list is refused; the first double is not
  // returned.
  const std::vector<uint8_t> twelve(12, 0);
  auto bad = read_packed_f64(twelve);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unexpected end of buffer at offset 0");
}

TEST(FoxgloveCompressed, FieldNumbersPerKind) {
  const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xd9};
  const auto msg = Proto().text(4, "cam").bytes(2, jpeg).text(3, "jpeg").b;
  auto image = scan_message(msg, CompressedKind::Image);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->frame_id, "cam");
  EXPECT_EQ(std::vector<uint8_t>(image->data.begin(), image->data.end()), jpeg);
  EXPECT_EQ(image->format, "jpeg");
  // The same bytes in field 3 of a video message are its payload.
  const auto video_msg = Proto().bytes(3, jpeg).b;
  auto video = scan_message(video_msg, CompressedKind::Video);
  ASSERT_TRUE(video);
  EXPECT_EQ(std::vector<uint8_t>(video->data.begin(), video->data.end()), jpeg);
  EXPECT_EQ(video->format, "");
  // The last occurrence wins.
  auto twice = scan_message(Proto().text(3, "a").text(3, "b").b, CompressedKind::Image);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->format, "b");
}

TEST(FoxglovePointCloud, Strides) {
  // The stride may come as a varint or as fixed32. A larger varint keeps its low 32 bits, so 2^32
  // + 5 gives 5, and a missing one gives 0. It isn't checked against the data: a stride of 300
  // passes with two bytes.
  const struct {
    std::vector<uint8_t> bytes;
    uint32_t stride;
  } cases[] = {
      {Proto().uint(4, 300).bytes(6, {1, 2}).b, 300},
      {Proto().f32(4, 16).bytes(6, {1, 2}).b, 16},
      {Proto().uint(4, (uint64_t{1} << 32) + 5).bytes(6, {1, 2}).b, 5},
      {Proto().text(2, "lidar").bytes(6, {1, 2}).b, 0},
  };
  for (const auto& c : cases) {
    auto pc = read_point_cloud(c.bytes);
    ASSERT_TRUE(pc) << pc.error().display();
    EXPECT_EQ(pc->point_stride, c.stride);
    EXPECT_EQ(pc->data.size(), 2u);
  }
}

TEST(FoxgloveFrameTransform, RotationDefaults) {
  const auto header = Proto().text(2, "world").text(3, "base");
  auto with = [&](const Proto& extra) {
    Proto p = header;
    // Encoded fields can simply be joined, so the appended bytes read as further fields of the
    // same message. Working on a copy keeps header unchanged for the next case.
    put_bytes(p.b, extra.b);
    return shown(read_frame_transform(p.b));
  };
  const std::string names = R"({"child":"base","parent":"world",)";
  // Identity applies only when the rotation field is missing. Once it is present, absent
  // components are 0, since encoders may omit zeros, as with the w of a half turn. A later
  // rotation replaces an earlier one whole, so the first one's w of 1 is gone. The offset in the
  // damaged translation counts from the start of that submessage; in the outer message the same
  // place is 16.
  const struct {
    const char* name;
    Proto extra;
    std::string json;
  } cases[] = {
      {"no rotation: identity", Proto(), names + R"("qw":1,"qx":0,"qy":0,"qz":0,"tx":0,"ty":0,"tz":0})"},
      {"half turn stored without its zero w", Proto().sub(5, Proto().f64(3, 1)),
       names + R"("qw":0,"qx":0,"qy":0,"qz":1,"tx":0,"ty":0,"tz":0})"},
      {"empty rotation", Proto().sub(5, Proto()), names + R"("qw":0,"qx":0,"qy":0,"qz":0,"tx":0,"ty":0,"tz":0})"},
      {"full rotation and translation", Proto().sub(4, Proto().f64(1, 1).f64(2, -2).f64(3, 0.5)).sub(5, Proto().f64(4, 1)),
       names + R"("qw":1,"qx":0,"qy":0,"qz":0,"tx":1,"ty":-2,"tz":0.5})"},
      {"last rotation wins", Proto().sub(5, Proto().f64(4, 1)).sub(5, Proto().f64(1, 1)),
       names + R"("qw":0,"qx":1,"qy":0,"qz":0,"tx":0,"ty":0,"tz":0})"},
      {"non-finite numbers", Proto().sub(4, Proto().f64(1, std::nan("")).f64(2, INFINITY)),
       names + R"("qw":1,"qx":0,"qy":0,"qz":0,"tx":null,"ty":null,"tz":0})"},
      {"damaged translation", Proto().sub(4, Proto().tag(1, 1)), "error: unexpected end of buffer at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with(c.extra), c.json);
  }
}

TEST(FoxgloveCameraCalibration, BothNumberings) {
  const std::vector<double> five = {0.1, -0.2, 0, 0, 1e-3};
  // Two field layouts must give the same keys: 3 is the height in the first case and the width in
  // the second, and 5 holds either D or the model text. Five doubles make 40 bytes, which must not
  // be taken for text. The frame id is accepted in 2 or 9 but isn't part of the output, and NaN
  // becomes null because JSON has no number for it.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string json;
  } cases[] = {
      {"fixed32 sizes, text model, packed lists, frame id in 9",
       Proto().uint(1, 0).f32(2, 640).f32(3, 480).text(4, "plumb_bob").packed(5, five).packed(6, {1, 2}).packed(7, {3}).packed(8, {4})
           .text(9, "cam").b,
       R"({"D":[0.1,-0.2,0,0,0.001],"K":[1,2],"P":[4],"R":[3],"distortion_model":"plumb_bob","height":480,"width":640})"},
      {"varint sizes, frame id in 2, model in 5, single doubles",
       Proto().text(2, "cam").uint(3, 640).uint(4, 480).text(5, "plumb_bob").f64(6, 1).f64(6, 2).f64(5, 9).b,
       R"({"D":[9],"K":[1,2],"P":[],"R":[],"distortion_model":"plumb_bob","height":480,"width":640})"},
      {"40 bytes of doubles in 5 are D", Proto().packed(5, five).b,
       R"({"D":[0.1,-0.2,0,0,0.001],"K":[],"P":[],"R":[],"distortion_model":"","height":0,"width":0})"},
      {"doubles in 9 are P", Proto().packed(9, {7, 8}).b,
       R"({"D":[],"K":[],"P":[7,8],"R":[],"distortion_model":"","height":0,"width":0})"},
      {"12 bytes of doubles", Proto().bytes(6, std::vector<uint8_t>(12, 0)).b, "error: unexpected end of buffer at offset 0"},
      {"NaN in a list", Proto().f64(7, std::nan("")).b,
       R"({"D":[],"K":[],"P":[],"R":[null],"distortion_model":"","height":0,"width":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(read_camera_calibration(c.bytes)), c.json);
  }
}

// Messages encoded by the protobuf package decode as written.
TEST(FoxgloveDecode, ProtobufPackageMessages) {
  std::vector<std::string> seen;
  testing::for_each_message("protobuf.mcap", [&](const Message& m) {
    const std::string& type = m.channel->schema->name;
    const ByteView data = m.data;
    if (type == "foxglove.CompressedImage" || type == "foxglove.CompressedVideo") {
      auto c = scan_message(data, type == "foxglove.CompressedImage" ? CompressedKind::Image : CompressedKind::Video);
      // A failed ASSERT leaves just this lambda, so the walk goes on and the message is also
      // missing from seen.
      ASSERT_TRUE(c) << c.error().display();
      seen.push_back(c->frame_id + "/" + c->format + "/" + std::to_string(c->data.size()));
    } else if (type == "foxglove.PointCloud") {
      auto pc = read_point_cloud(data);
      ASSERT_TRUE(pc);
      seen.push_back(std::to_string(pc->point_stride) + "/" + std::to_string(pc->data.size()));
    } else if (type == "foxglove.FrameTransform") {
      seen.push_back(shown(read_frame_transform(data)));
    } else if (type == "foxglove.CameraCalibration") {
      seen.push_back(shown(read_camera_calibration(data)));
    }
  });
  // The conversion test counts 8 messages in this log, but one has a type that no branch above
  // takes, so 7 entries remain. The format is reported as written, hence `JPEG` in capitals. The
  // `png` message that the conversion refuses decodes here, because a reader looks at one message
  // and knows nothing of the channel's earlier format.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "cam/JPEG/4", "cam/h264/5", "16/32",
                        R"({"child":"base","parent":"world","qw":0,"qx":0,"qy":0,"qz":1,"tx":1,"ty":-2,"tz":0.5})",
                        R"({"child":"base","parent":"world","qw":1,"qx":0,"qy":0,"qz":0,"tx":0,"ty":0,"tz":0})",
                        R"({"D":[0.1,-0.2,0,0,0],"K":[500,0,320,0,500,240,0,0,1],"P":[500,0,320,0,0,500,240,0,0,0,1,0],)"
                        R"("R":[1,0,0,0,1,0,0,0,1],"distortion_model":"plumb_bob","height":480,"width":640})",
                        "cam/png/2"));
}

}  // namespace foxglove_test
}  // namespace kelvora::mcap::foxglove
