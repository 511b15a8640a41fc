/*
 * Checks how the channels of a log become decoding plans, output fields and per-message values.
 * `plan_channel_decoder` turns a `ScanResults` into plans keyed by channel id and a list of
 * skipped topics with reasons. From the plans, `sanitize_topic_fields` refuses clashing names,
 * `plan_channel_fields` builds the schema, and `decode_for_plan` turns one payload into named
 * values or a labelled failure. Most inputs are built by hand with `channel` and the `Ros1`
 * builder; the last test runs the path from scan to values over a recorded log.
 */
#include "mcap/plan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/endian.h"
#include "mcap/fixtures.h"

namespace kelvora::mcap::convert {
namespace plan_test {

using ::testing::ElementsAre;

// The line of 80 equals signs that separates the sections of a ROS1 definition. The strings below
// are built from this one when the program starts, in the order they stand in, so it has to stay
// first and `kHeaderDef` has to stay before its users.
const std::string kSep(80, '=');
const std::string kHeaderDef = kSep + "\nMSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n";
const std::string kImageDef =
    "Header header\nuint32 height\nuint32 width\nstring encoding\nuint8 is_bigendian\nuint32 step\nuint8[] data\n" + kHeaderDef;
const std::string kCompressedDef = "Header header\nstring format\nuint8[] data\n" + kHeaderDef;

// Builds a channel whose schema shares its id. An empty `encoding` gives a channel without a
// schema, and then `name` and `data` are dropped. The default `data` is a one-field definition
// that parses, enough for tests that look only at names and kinds.
std::shared_ptr<const Channel> channel(uint16_t id, std::string topic, std::string encoding, std::string name,
                                       std::string data = "int32 x\n") {
  auto c = std::make_shared<Channel>();
  c->id = id;
  c->topic = std::move(topic);
  if (!encoding.empty()) {
    auto s = std::make_shared<Schema>();
    s->id = id;
    s->name = std::move(name);
    s->encoding = std::move(encoding);
    s->data.assign(data.begin(), data.end());
    c->schema = s;
    c->schema_id = id;
  }
  return c;
}

// Builds a ROS1 payload in little-endian order. Strings and byte arrays carry a 32-bit length in
// front, and nothing is padded. Each call returns the builder itself, so calls chain and `.b` at
// the end takes the bytes.
struct Ros1 {
  std::vector<uint8_t> b;
  Ros1& u32(uint32_t v) {
    put_le<uint32_t>(b, v);
    return *this;
  }
  Ros1& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Ros1& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    put_bytes(b, as_bytes(s));
    return *this;
  }
  Ros1& bytes(const std::vector<uint8_t>& v) {
    u32(static_cast<uint32_t>(v.size()));
    put_bytes(b, v);
    return *this;
  }
  // Follows `kHeaderDef`: seq 1, a stamp of 2 seconds and 3 nanoseconds, then the frame id. An
  // empty frame id makes 16 bytes, the shortest header there is.
  Ros1& header(std::string_view frame) { return u32(1).u32(2).u32(3).str(frame); }
};

std::vector<uint8_t> ros1_image(uint32_t w, uint32_t h, std::string_view encoding, const std::vector<uint8_t>& data) {
  // Height goes before width, as in `kImageDef`, although the parameters come the other way round.
  // A swap would go unnoticed with square images.
  return Ros1().header("cam").u32(h).u32(w).str(encoding).u8(0).u32(w * 3).bytes(data).b;
}

TEST(McapPlan, TopicFieldNames) {
  // Leading slashes are dropped, then each slash, dot or hyphen left becomes one underscore, so
  // "//x//y" gives "x__y" with both inner slashes kept. Spaces and non-ASCII letters stay as they
  // are, and a name left empty becomes "field".
  const std::pair<const char*, const char*> cases[] = {
      {"/camera/front.left", "camera_front_left"}, {"///", "field"}, {"", "field"}, {"a-b/c", "a_b_c"}, {"//x//y", "x__y"},
      {"ünï code", "ünï code"},
  };
  for (const auto& [topic, name] : cases) EXPECT_EQ(topic_field_name(topic), name) << topic;
}

TEST(McapPlan, DetectFormat) {
  const auto image = channel(1, "/i", "ros1msg", "sensor_msgs/Image");
  const auto compressed = channel(2, "/c", "ros1msg", "sensor_msgs/CompressedImage");
  const auto fox = channel(3, "/f", "protobuf", "foxglove.CompressedImage");
  const auto other = channel(4, "/o", "ros1msg", "std_msgs/String");
  // The frame id claims 0xFFFFFFFF bytes from offset 16 of a 20-byte payload. Added in 32 bits the
  // end would wrap to 15 and look as if it lay inside, so the bounds check must not wrap.
  std::vector<uint8_t> huge_frame = Ros1().u32(0).u32(0).u32(0).u32(0xFFFFFFFFu).u32(4).b;
  const struct {
    const char* name;
    std::shared_ptr<const Channel> ch;
    // The "short" payload has 15 bytes, one less than the smallest header. In the foxglove rows
    // 0x1a is the tag of field 3 with a length in front, which holds the format, and 0x12 is the
    // tag of field 2, the data.
    std::vector<uint8_t> payload;
    // Empty when the schema carries no format or the payload cannot be read that far; damage is
    // not reported as an error here.
    std::optional<std::string> format;
  } cases[] = {
      {"raw image", image, ros1_image(1, 1, "bgr8", {1, 2, 3}), "png"},
      {"raw image other encoding", image, ros1_image(1, 1, "Bayer_RGGB8", {1}), "bayer_rggb8"},
      {"compressed", compressed, Ros1().header("cam").str("image/JPG").bytes({1}).b, "jpeg"},
      {"short", compressed, std::vector<uint8_t>(15), std::nullopt},
      {"frame id past end", compressed, huge_frame, std::nullopt},
      {"format past end", compressed, Ros1().header("").u32(100).b, std::nullopt},
      {"format not utf-8", compressed, Ros1().header("").str("\xff").b, std::nullopt},
      {"foxglove", fox, {0x1a, 3, 'P', 'N', 'G'}, "png"},
      {"foxglove without format", fox, {0x12, 1, 7}, std::nullopt},
      {"other schema", other, Ros1().str("x").b, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_format(*c.ch, c.payload), c.format);
  }
}

TEST(McapPlan, PlansAndSkips) {
  // One channel for each way to be skipped (ids 1 to 5), then four that get a plan. A channel that
  // cannot be planned does not stop the others.
  ScanResults scan;
  scan.channels = {
      {1, channel(1, "/none", "", "")},
      {2, channel(2, "/pb", "protobuf", "foxglove.Grid")},
      {3, channel(3, "/json", "jsonschema", "x")},
      {4, channel(4, "/bin", "ros1msg", "a/B", "\x0a\xff\xfe")},
      {5, channel(5, "/bad", "ros1msg", "a/B", "int32[3 x\n")},
      {6, channel(6, "/cam/image", "ros1msg", "sensor_msgs/Image", kImageDef)},
      {7, channel(7, "/cam/jpeg", "ros1msg", "sensor_msgs/CompressedImage", kCompressedDef)},
      {8, channel(8, "/video", "protobuf", "foxglove.CompressedVideo")},
      {9, channel(9, "/tf", "protobuf", "foxglove.FrameTransform")},
  };
  // Only channel 7 has a recorded format. The image and video channels get their formats, "png"
  // and "h264", without one.
  scan.formats = {{7, "png"}};
  const auto planned = plan_channel_decoder(scan);
  // Lists the skipped topics too, in the order of the ids.
  EXPECT_THAT(planned.channels, ElementsAre("/none", "/pb", "/json", "/bin", "/bad", "/cam/image", "/cam/jpeg", "/video", "/tf"));
  EXPECT_THAT(planned.skipped_channels,
              ElementsAre("/none (no schema)", "/pb (unrecognized protobuf schema: foxglove.Grid)",
                          "/json (unsupported schema encoding: jsonschema)",
                          "/bin (schema bytes are not valid UTF-8 (likely a binary protobuf descriptor \xe2\x80\x94 wrong "
                          "dispatcher path))",
                          "/bad (unterminated array spec: int32[3)"));
  // Nine channels less the five skipped. Plans are looked up by channel id, not by position.
  ASSERT_EQ(planned.plans.size(), 4u);
  EXPECT_EQ(planned.plans.at(6).kind, PlanKind::Ros1Image);
  EXPECT_EQ(planned.plans.at(6).format, "png");
  EXPECT_EQ(planned.plans.at(6).field_name, "cam_image");
  EXPECT_EQ(planned.plans.at(7).format, "png");  // recorded
  EXPECT_EQ(planned.plans.at(8).format, "h264");  // default
  EXPECT_EQ(planned.plans.at(9).kind, PlanKind::FrameTransform);
  // A frame transform carries no media, so its format stays empty.
  EXPECT_EQ(planned.plans.at(9).format, "");
}

TEST(McapPlan, Collisions) {
  // `emplace` keeps the first of two equal ids, so the channels of one call need different ids, or
  // a collision would vanish before the check.
  auto plans_of = [](std::vector<std::shared_ptr<const Channel>> chans) {
    ScanResults scan;
    for (auto& c : chans) scan.channels.emplace(c->id, c);
    return plan_channel_decoder(scan).plans;
  };
  // "/a/b" and "/a_b" both become a_b, and "/c" and "c" both become c. The schema plays no part:
  // the second pair mixes ROS1 and protobuf.
  const auto a = plans_of({channel(1, "/a/b", "ros1msg", "x/Y"), channel(2, "/a_b", "ros1msg", "x/Y"),
                           channel(3, "/c", "ros1msg", "x/Y"), channel(4, "c", "protobuf", "foxglove.SceneUpdate")});
  auto r = sanitize_topic_fields(a);
  ASSERT_FALSE(r);
  // Every clash is reported at once, each with the topics behind it, so a user can rename them all
  // in one go.
  const std::vector<FieldCollision> want{{"a_b", {"/a/b", "/a_b"}}, {"c", {"/c", "c"}}};
  EXPECT_EQ(r.error(), McapConvertError(McapConvertError::TopicCollision{want}));
  EXPECT_EQ(r.error().display(),
            "topic names collide after sanitization, and merging them would write different channels into one field:\n"
            "  `a_b` <- /a/b, /a_b\n  `c` <- /c, c\nRename the topics, or convert the colliding channels into separate Datasets.");
  // A plan may write more than one field. The cloud on "/pc" writes pc and pc_data, so it clashes
  // with the topic "/pc_data" although the two topic names themselves differ.
  const auto pc = plans_of({channel(1, "/pc_data", "ros1msg", "x/Y"), channel(2, "/pc", "ros1msg", "sensor_msgs/PointCloud2")});
  r = sanitize_topic_fields(pc);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), ::testing::HasSubstr("\n  `pc_data` <- /pc_data, /pc\n"));
  // Likewise the protobuf cloud on "/l" also writes l_point_stride.
  const auto cloud = plans_of({channel(1, "/l_point_stride", "ros1msg", "x/Y"), channel(2, "/l", "protobuf", "foxglove.PointCloud")});
  EXPECT_FALSE(sanitize_topic_fields(cloud));
  EXPECT_TRUE(sanitize_topic_fields(plans_of({channel(1, "/a", "ros1msg", "x/Y"), channel(2, "/b", "ros1msg", "x/Y")})));
}

TEST(McapPlan, SchemaFieldsAndPacking) {
  ScanResults scan;
  scan.channels = {{1, channel(1, "/b", "protobuf", "foxglove.PointCloud")},
                   {2, channel(2, "/a", "ros1msg", "sensor_msgs/PointCloud2", "uint8[] data\n")},
                   {3, channel(3, "/v", "protobuf", "foxglove.CompressedVideo")},
                   {4, channel(4, "/s", "protobuf", "foxglove.SceneUpdate")},
                   {5, channel(5, "/cal", "protobuf", "foxglove.CameraCalibration")}};
  const auto plans = plan_channel_decoder(scan).plans;
  for (const std::optional<uint32_t> pack : {std::optional<uint32_t>(), std::optional<uint32_t>(1), std::optional<uint32_t>(16)}) {
    SCOPED_TRACE(pack ? *pack : 0);
    const auto fields = plan_channel_fields(plans, pack);
    // Channels are sorted by name and not by id, while the fields of one channel stay together in
    // their own order: a_data comes before a, because the raw points are listed before the JSON
    // with the rest of the message.
    EXPECT_THAT(fields.schema_fields, ElementsAre("a_data", "a", "b", "b_point_stride", "cal", "s", "v"));
    // A pack of 1 means the same as no pack: only 16 reaches the image and video kinds. Scalar
    // fields do not carry it.
    const std::optional<uint32_t> expected = pack && *pack > 1 ? pack : std::nullopt;
    const struct {
      const char* name;
      FieldKind kind;
    } kinds[] = {
        {"a_data", FieldKind::Image{"raw", std::nullopt, expected}},
        {"a", FieldKind::Scalar{ScalarType::String}},
        {"b", FieldKind::Image{"x_foxglove_pointcloud", std::nullopt, expected}},
        {"b_point_stride", FieldKind::Scalar{ScalarType::Int}},
        {"cal", FieldKind::Scalar{ScalarType::String}},
        {"s", FieldKind::Image{"x_foxglove_sceneupdate", std::nullopt, expected}},
        {"v", FieldKind::Video{"h264", std::nullopt, expected}},
    };
    for (const auto& k : kinds) {
      const SchemaField* f = fields.schema.field(k.name);
      ASSERT_NE(f, nullptr) << k.name;
      // A message yields values for the fields of its own channel only, so no field can be
      // required.
      EXPECT_FALSE(f->required);
      EXPECT_EQ(f->kind, k.kind) << k.name;
    }
  }
}

// Flattens a result into one line so that a table can compare it. A failure becomes its label and
// text. A success lists each field as name, kind and detail, where the detail is the value of a
// string or an integer and the payload size of an image or a video, as in
// "cloud=image:2;cloud_point_stride=scalar:300;". Media contents are not compared.
std::string shown(const Result<FieldValues, MessageFailure>& r) {
  if (!r) return r.error().label + ": " + r.error().text;
  std::string out;
  for (const auto& [name, v] : r.value()) {
    out += name + "=" + std::string(v.kind_word());
    if (auto* s = v.get<SampleValue::Scalar>()) {
      if (auto* str = std::get_if<ScalarValue::String>(&s->value.variant())) out += ":" + str->value;
      if (auto* i = std::get_if<ScalarValue::Int>(&s->value.variant())) out += ":" + std::to_string(i->value);
    }
    if (auto* img = v.get<SampleValue::Image>()) out += ":" + std::to_string(img->payload.size());
    if (auto* vid = v.get<SampleValue::Video>()) out += ":" + std::to_string(vid->payload.size());
    out += ";";
  }
  return out;
}

TEST(McapPlan, PerMessageHandling) {
  ScanResults scan;
  // Two definitions are odd on purpose: channel 3 declares `data` twice, and channel 8 is an image
  // whose definition has just a width.
  scan.channels = {{1, channel(1, "/img", "ros1msg", "sensor_msgs/Image", kImageDef)},
                   {2, channel(2, "/jpg", "ros1msg", "sensor_msgs/CompressedImage", kCompressedDef)},
                   {3, channel(3, "/pc", "ros1msg", "sensor_msgs/PointCloud2", "uint32 width\nuint8[] data\nuint8[] data\n")},
                   {4, channel(4, "/str", "ros1msg", "std_msgs/String", "string data\n")},
                   {5, channel(5, "/fox", "protobuf", "foxglove.CompressedImage")},
                   {6, channel(6, "/cloud", "protobuf", "foxglove.PointCloud")},
                   {7, channel(7, "/scene", "protobuf", "foxglove.SceneUpdate")},
                   {8, channel(8, "/bare", "ros1msg", "sensor_msgs/Image", "uint32 width\n")}};
  scan.formats = {{5, "jpeg"}};
  const auto plans = plan_channel_decoder(scan).plans;
  // "RGB8" is not the exact name "rgb8", so the image is not re-encoded. It stays raw under the
  // lowered name rgb8, which contradicts the planned png.
  const std::string changed = "format changed mid-channel: Track is `png` but this message declares `rgb8`. Split the "
                              "channel, or record each format on its own topic.";
  const struct {
    const char* name;
    uint16_t channel;
    // In the protobuf rows a tag is the field number times 8 plus the wire type. 0x20 is field 4
    // as a varint, and 0xac 0x02 reads as 44 + 2 * 128 = 300, the point stride. 0x32 is field 6
    // with a length, the points. 0x1b has wire type 3, a group, which is refused right after the
    // tag, at offset 1.
    std::vector<uint8_t> payload;
    // Offsets in the texts tell where the read stopped: {0x32, 9} promises nine bytes and has
    // none, so it fails at offset 2. The foxglove message without a format counts as "bin" and so
    // as a format change. The scene update takes three bytes that are no valid message, since its
    // payload is stored without being parsed. Of the two `data` arrays the first becomes the
    // image, and the second does not show up in the JSON either.
    std::string shown;
  } cases[] = {
      {"raw image kept raw (format change)", 1, ros1_image(1, 1, "RGB8", {1, 2, 3}), "image: " + changed},
      {"raw image mismatch", 1, ros1_image(2, 2, "bgr8", std::vector<uint8_t>(11)), "image_enc: bgr8 buf len mismatch: got 11, want 12"},
      {"raw image zero", 1, ros1_image(0, 2, "bgr8", {}), "image_enc: zero-dim image (0x2)"},
      {"raw image damaged", 1, {1, 2}, "walker: unexpected end of buffer at offset 0"},
      {"raw image without fields", 8, Ros1().u32(3).b, ": the image message lacks width, height, encoding or data"},
      {"compressed", 2, Ros1().header("c").str("jpeg").bytes({1, 2}).b, "jpg=image:2;"},
      {"compressed format change", 2, Ros1().header("c").str("png").bytes({1}).b,
       "compressed_image: format changed mid-channel: Track is `jpeg` but this message declares `png`. Split the channel, or "
       "record each format on its own topic."},
      {"point cloud 2: first data, the rest as JSON", 3, Ros1().u32(7).bytes({1, 2, 3}).bytes({4}).b,
       "pc_data=image:3;pc=scalar:{\"width\":7};"},
      {"ros1 json", 4, Ros1().str("hi").b, "str=scalar:{\"data\":\"hi\"};"},
      {"foxglove without format", 5, {0x12, 1, 7},
       "compressed_image: format changed mid-channel: Track is `jpeg` but this message declares `bin`. Split the channel, or "
       "record each format on its own topic."},
      {"foxglove JPG", 5, {0x12, 1, 7, 0x1a, 3, 'J', 'P', 'G'}, "fox=image:1;"},
      {"foxglove damaged", 5, {0x1b}, "compressed_image: unsupported wire type 3 at offset 1 (deprecated SGROUP/EGROUP not handled)"},
      {"point cloud", 6, {0x20, 0xac, 0x02, 0x32, 2, 1, 2}, "cloud=image:2;cloud_point_stride=scalar:300;"},
      {"point cloud damaged", 6, {0x32, 9}, "point_cloud: unexpected end of buffer at offset 2"},
      {"scene update kept whole", 7, {0xff, 0xff, 0xff}, "scene=image:3;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(decode_for_plan(plans.at(c.channel), c.payload)), c.shown);
  }
  // A re-encoded image is a PNG.
  auto png = decode_for_plan(plans.at(1), ros1_image(1, 1, "bgr8", {1, 2, 3}));
  ASSERT_TRUE(png);
  // A raw image yields a single value, so the first one is the picture.
  const auto& bytes = png->front().second.get<SampleValue::Image>()->payload;
  // A PNG opens with an eight-byte signature that holds "PNG" in bytes 1 to 3. The size is
  // asserted first because the lines below index without a check.
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes[1], 'P');
  EXPECT_EQ(bytes[2], 'N');
  EXPECT_EQ(bytes[3], 'G');
}

// The scan of the protobuf log records each media channel's first format;
// a later message in another format is a format change.
TEST(McapPlan, ScanOfProtobufLog) {
  ScanResults scan;
  // First pass: the plans need the complete set of channels and formats, so decoding has to wait
  // for a second pass over the same file.
  testing::for_each_message("protobuf.mcap", [&](const Message& m) { scan.note(m); });
  EXPECT_TRUE(scan.any_message);
  const auto planned = plan_channel_decoder(scan);
  EXPECT_TRUE(planned.skipped_channels.empty());
  // The lidar channel gives two of the seven names, its points and their stride.
  EXPECT_THAT(plan_channel_fields(planned.plans, std::nullopt).schema_fields,
              ElementsAre("calib", "cam_image", "cam_video", "lidar", "lidar_point_stride", "scene", "tf"));
  std::vector<std::string> results;
  testing::for_each_message("protobuf.mcap", [&](const Message& m) {
    auto values = decode_for_plan(planned.plans.at(m.channel->id), m.data);
    results.push_back(values ? std::to_string(values->size()) : values.error().label);
  });
  // One entry per message: the number of values, or the label of the failure. The "2" is the lidar
  // message with its stride, and the last message is the one that changes format.
  EXPECT_THAT(results, ElementsAre("1", "1", "2", "1", "1", "1", "1", "compressed_image"));
}

}  // namespace plan_test
}  // namespace kelvora::mcap::convert
