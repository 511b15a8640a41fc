/*
 * Decides how each channel's messages become dataset fields and then decodes messages by that
 * decision. A first pass feeds ScanResults::note, plan_channel_decoder turns the result into plans
 * and reasons for skipping, and plan_channel_fields declares the schema. sanitize_topic_fields has
 * to succeed before the schema is built, because a duplicate name panics there. decode_for_plan
 * later emits values under the declared names, so written_names, plan_channel_fields and the
 * decoders must change together. A media plan has one format for the whole conversion, and a
 * message that declares another fails.
 */
#include "mcap/plan.h"

#include <algorithm>

#include "core/endian.h"
#include "core/panic.h"
#include "mcap/foxglove.h"
#include "mcap/image_enc.h"
#include "mcap/text.h"

namespace kelvora::mcap::convert {
namespace {

struct KindName {
  std::string_view encoding;
  std::string_view name;
  PlanKind kind;
};

constexpr KindName kProtobufKinds[] = {
    {"protobuf", "foxglove.CompressedVideo", PlanKind::CompressedVideo},
    {"protobuf", "foxglove.CompressedImage", PlanKind::CompressedImage},
    {"protobuf", "foxglove.PointCloud", PlanKind::PointCloud},
    {"protobuf", "foxglove.SceneUpdate", PlanKind::SceneUpdate},
    {"protobuf", "foxglove.FrameTransform", PlanKind::FrameTransform},
    {"protobuf", "foxglove.CameraCalibration", PlanKind::CameraCalibration},
};

// A name not listed still gets a plan and is stored whole as JSON, unlike an unknown protobuf
// schema, whose channel is skipped.
PlanKind ros1_kind(std::string_view name) {
  if (name == "sensor_msgs/Image") return PlanKind::Ros1Image;
  if (name == "sensor_msgs/CompressedImage") return PlanKind::Ros1CompressedImage;
  if (name == "sensor_msgs/PointCloud2") return PlanKind::Ros1PointCloud2;
  return PlanKind::Ros1Message;
}

// The fallback when no message revealed a format. An empty result also tells plan_channel_decoder
// that the kind carries no format of its own.
std::string_view default_format(PlanKind kind) {
  switch (kind) {
    case PlanKind::Ros1Image: return "png";
    case PlanKind::Ros1CompressedImage:
    case PlanKind::CompressedImage: return "jpeg";
    case PlanKind::CompressedVideo: return "h264";
    default: return "";
  }
}

// The UTF-8 text whose 32-bit length sits at `at`, when it ends within the message.
std::optional<std::string> ros1_text_at(ByteView payload, uint64_t at) {
  // The first test keeps the subtraction from wrapping when `at` lies beyond the payload; the
  // second leaves room for the length itself.
  if (at > payload.size() || payload.size() - at < 4) return std::nullopt;
  const uint64_t len = load_le<uint32_t>(payload.data() + at);
  if (len > payload.size() - at - 4) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(payload.data() + at + 4), static_cast<size_t>(len));
  if (!is_utf8(s)) return std::nullopt;
  return s;
}

// The names a plan writes, in order.
std::vector<std::string> written_names(const DecoderPlan& p) {
  switch (p.kind) {
    case PlanKind::Ros1PointCloud2: return {p.field_name + "_data", p.field_name};
    case PlanKind::PointCloud: return {p.field_name, p.field_name + "_point_stride"};
    default: return {p.field_name};
  }
}

// Any id other than Video yields an image kind.
FieldKind media(FieldKindId id, std::string mime, std::optional<uint32_t> pack) {
  if (id == FieldKindId::Video) return FieldKind::Video{std::move(mime), std::nullopt, pack};
  return FieldKind::Image{std::move(mime), std::nullopt, pack};
}

// Copies the bytes, since the view only borrows the message payload.
SampleValue image_value(ByteView bytes) { return SampleValue::Image{std::vector<uint8_t>(bytes.begin(), bytes.end())}; }
SampleValue string_value(std::string s) { return SampleValue::Scalar{ScalarValue::string(std::move(s))}; }

std::unexpected<MessageFailure> failure(std::string_view label, std::string text) {
  return std::unexpected(MessageFailure{std::string(label), std::move(text)});
}

// The first field of a decoded message with this name.
ros1::Ros1Value* find_field(ros1::Ros1Message& m, std::string_view name) {
  for (auto& [n, v] : m)
    if (n == name) return &v;
  return nullptr;
}

// Needs a plan with `ros1` set, which plan_channel_decoder does for each ROS1 kind. Bad payloads
// come back as a failure of this one message; a root that is not a message breaks an invariant and
// panics.
Result<ros1::Ros1Message, MessageFailure> decode_ros1(const DecoderPlan& plan, ByteView payload) {
  auto v = ros1::decode_message(payload, *plan.ros1);
  if (!v) return failure("walker", v.error().display());
  auto* m = std::get_if<ros1::Ros1Message>(&v->v);
  if (m == nullptr) panic("a ROS1 root decodes to a message");
  return std::move(*m);
}

Result<void, MessageFailure> check_format(std::string_view label, const DecoderPlan& plan, std::string_view message_format) {
  if (auto text = format_changed_error(plan.format, message_format)) return failure(label, std::move(*text));
  return {};
}

Result<FieldValues, MessageFailure> ros1_image(const DecoderPlan& plan, ByteView payload) {
  ros1::Ros1Message m = KV_TRY(decode_ros1(plan, payload));
  const auto* width = find_field(m, "width");
  const auto* height = find_field(m, "height");
  const auto* encoding = find_field(m, "encoding");
  const auto* data = find_field(m, "data");
  // A missing field and a field of another type both end as a null pointer, so the single test
  // below covers both.
  const uint32_t* w = width ? std::get_if<uint32_t>(&width->v) : nullptr;
  const uint32_t* h = height ? std::get_if<uint32_t>(&height->v) : nullptr;
  const std::string* enc = encoding ? std::get_if<std::string>(&encoding->v) : nullptr;
  const ros1::Ros1Bytes* bytes = data ? std::get_if<ros1::Ros1Bytes>(&data->v) : nullptr;
  if (!w || !h || !enc || !bytes) return failure("", "the image message lacks width, height, encoding or data");
  // Runs before the format check, so a wrong buffer size is reported first.
  auto encoded = image_enc::reencode_raw_image(*w, *h, *enc, bytes->bytes);
  if (!encoded) return failure("image_enc", encoded.error().display());
  // Compares stored formats, not encodings: a channel may go from rgb8 to mono8, as both are
  // stored as png, but not from rgb8 to an encoding outside the layout table.
  KV_TRY(check_format("image", plan, image_enc::normalize_encoding(*enc)));
  FieldValues out;
  // Without a re-encoded image, the original bytes are stored.
  out.emplace_back(plan.field_name,
                   SampleValue::Image{encoded->has_value() ? std::move(**encoded) : bytes->bytes});
  return out;
}

Result<FieldValues, MessageFailure> ros1_compressed_image(const DecoderPlan& plan, ByteView payload) {
  ros1::Ros1Message m = KV_TRY(decode_ros1(plan, payload));
  const auto* format = find_field(m, "format");
  auto* data = find_field(m, "data");
  const std::string* f = format ? std::get_if<std::string>(&format->v) : nullptr;
  ros1::Ros1Bytes* bytes = data ? std::get_if<ros1::Ros1Bytes>(&data->v) : nullptr;
  if (!f || !bytes) return failure("compressed_image", "message has no readable `format`/`data` fields");
  // Only the format text is examined; the image bytes are moved into the result unopened.
  KV_TRY(check_format("compressed_image", plan, image_enc::extension_for_format(*f)));
  FieldValues out;
  out.emplace_back(plan.field_name, SampleValue::Image{std::move(bytes->bytes)});
  return out;
}

// Splits the message in two: the bytes of `data` become a binary field, and the remaining fields
// become JSON, which spares the JSON a large payload.
Result<FieldValues, MessageFailure> ros1_point_cloud(const DecoderPlan& plan, ByteView payload) {
  ros1::Ros1Message m = KV_TRY(decode_ros1(plan, payload));
  std::vector<uint8_t> data;
  bool data_seen = false;
  ros1::Ros1Message rest;
  for (auto& [name, value] : m) {
    if (name != "data") {
      rest.emplace_back(std::move(name), std::move(value));
    } else if (!data_seen) {
      data_seen = true;
      if (auto* b = std::get_if<ros1::Ros1Bytes>(&value.v)) data = std::move(b->bytes);
    }
  }
  FieldValues out;
  out.emplace_back(plan.field_name + "_data", SampleValue::Image{std::move(data)});
  out.emplace_back(plan.field_name, string_value(ros1::value_to_json(ros1::Ros1Value{std::move(rest)})));
  return out;
}

Result<FieldValues, MessageFailure> compressed(const DecoderPlan& plan, ByteView payload) {
  const bool video = plan.kind == PlanKind::CompressedVideo;
  const std::string_view label = video ? "compressed_video" : "compressed_image";
  auto c = foxglove::scan_message(payload, video ? foxglove::CompressedKind::Video : foxglove::CompressedKind::Image);
  if (!c) return failure(label, c.error().display());
  KV_TRY(check_format(label, plan, image_enc::extension_for_format(c->format)));
  // The scanned data is a view into the payload, while the sample needs bytes of its own.
  std::vector<uint8_t> bytes(c->data.begin(), c->data.end());
  FieldValues out;
  if (video) {
    out.emplace_back(plan.field_name, SampleValue::Video{std::move(bytes)});
  } else {
    out.emplace_back(plan.field_name, SampleValue::Image{std::move(bytes)});
  }
  return out;
}

// Takes the finished decode result, so both JSON kinds share one path: an error becomes a failure
// under `label`, and text becomes a string scalar.
Result<FieldValues, MessageFailure> rendered(const DecoderPlan& plan, std::string_view label,
                                             Result<std::string, foxglove::FoxgloveDecodeError> json) {
  if (!json) return failure(label, json.error().display());
  FieldValues out;
  out.emplace_back(plan.field_name, string_value(std::move(*json)));
  return out;
}

}  // namespace

// Finds the format without decoding the whole message, since no plan exists yet during the scan.
// nullopt means that this message does not reveal it, and note then tries the channel's next one.
std::optional<std::string> detect_format(const Channel& channel, ByteView payload) {
  if (!channel.schema) return std::nullopt;
  const std::string& name = channel.schema->name;
  if (name == "sensor_msgs/CompressedImage" || name == "sensor_msgs/Image") {
    // A ROS1 header starts with a 4-byte sequence number, an 8-byte time stamp and the 4-byte
    // length of the frame id, so that length sits at 12 and its text at 16.
    if (payload.size() < 16) return std::nullopt;
    // Held in 64 bits so that adding the offsets cannot wrap. With the frame id "cam", the next
    // length is read at 19 for a compressed image and at 27 for a raw one, after height and width.
    const uint64_t frame_len = load_le<uint32_t>(payload.data() + 12);
    const bool image = name == "sensor_msgs/Image";
    // After the header: the format text, or height and width before the encoding text.
    auto text = ros1_text_at(payload, 16 + frame_len + (image ? 8 : 0));
    if (!text) return std::nullopt;
    return image ? image_enc::normalize_encoding(*text) : image_enc::extension_for_format(*text);
  }
  if (name == "foxglove.CompressedVideo" || name == "foxglove.CompressedImage") {
    auto c = foxglove::scan_message(payload, name == "foxglove.CompressedVideo" ? foxglove::CompressedKind::Video
                                                                              : foxglove::CompressedKind::Image);
    // An empty format counts as unknown, so a later message can still supply one.
    if (!c || c->format.empty()) return std::nullopt;
    return image_enc::extension_for_format(c->format);
  }
  return std::nullopt;
}

// The first channel record seen for an id is kept. Format detection stops once one message has
// given a result, so the earliest readable format becomes the one the channel is held to.
void ScanResults::note(const Message& m) {
  any_message = true;
  const uint16_t id = m.channel->id;
  channels.try_emplace(id, m.channel);
  if (formats.contains(id)) return;
  if (auto f = detect_format(*m.channel, m.data)) formats.emplace(id, std::move(*f));
}

// "/camera/front.image-raw" becomes "camera_front_image_raw", and a topic of slashes alone becomes
// "field". Different topics can meet in one name: /a/b and /a.b both give a_b, which
// sanitize_topic_fields reports.
std::string topic_field_name(std::string_view topic) {
  const size_t start = topic.find_first_not_of('/');
  std::string out(start == std::string_view::npos ? std::string_view() : topic.substr(start));
  for (char& c : out)
    if (c == '.' || c == '-' || c == '/') c = '_';
  return out.empty() ? "field" : out;
}

ChannelPlans plan_channel_decoder(const ScanResults& scan) {
  ChannelPlans out;
  for (const auto& [id, channel] : scan.channels) {
    // Added before any check, so skipped channels are listed here too.
    out.channels.push_back(channel->topic);
    DecoderPlan plan;
    plan.channel_id = id;
    plan.topic = channel->topic;
    plan.field_name = topic_field_name(channel->topic);
    const Schema* schema = channel->schema.get();
    if (schema == nullptr) {
      out.skipped_channels.push_back(fmt("{} (no schema)", channel->topic));
      continue;
    }
    if (schema->encoding == "protobuf") {
      // Comparing the name is enough, as the encoding has already been checked by this branch.
      const auto known = std::find_if(std::begin(kProtobufKinds), std::end(kProtobufKinds),
                                      [&](const KindName& k) { return k.name == schema->name; });
      if (known == std::end(kProtobufKinds)) {
        out.skipped_channels.push_back(fmt("{} (unrecognized protobuf schema: {})", channel->topic, schema->name));
        continue;
      }
      plan.kind = known->kind;
    } else if (schema->encoding == "ros1msg") {
      // Parsed once per channel, not per message. A definition that cannot be parsed skips its
      // channel and leaves the others untouched.
      auto defs = ros1::parse_definitions(schema->name, schema->data);
      if (!defs) {
        out.skipped_channels.push_back(fmt("{} ({})", channel->topic, defs.error().display()));
        continue;
      }
      plan.kind = ros1_kind(schema->name);
      // Shared and constant, so copies of the plan use the same definitions.
      plan.ros1 = std::make_shared<const ros1::Ros1Definitions>(std::move(*defs));
    } else {
      out.skipped_channels.push_back(fmt("{} (unsupported schema encoding: {})", channel->topic, schema->encoding));
      continue;
    }
    // A format found by the scan wins over the fallback: a compressed video whose messages never
    // named one is planned as h264. Kinds without a fallback keep an empty format.
    if (const std::string_view fallback = default_format(plan.kind); !fallback.empty()) {
      auto f = scan.formats.find(id);
      plan.format = f != scan.formats.end() ? f->second : std::string(fallback);
    }
    out.plans.emplace(id, std::move(plan));
  }
  return out;
}

Result<void, McapConvertError> sanitize_topic_fields(const std::map<uint16_t, DecoderPlan>& plans) {
  // Collects the topics behind each field name. The ordered maps make the report repeatable: names
  // in sorted order, topics by ascending channel id. Two channels with the same topic also
  // collide, and the topic is then listed twice.
  std::map<std::string, std::vector<std::string>> writers;
  for (const auto& [id, plan] : plans)
    for (const auto& name : written_names(plan)) writers[name].push_back(plan.topic);
  std::vector<FieldCollision> collisions;
  for (auto& [name, topics] : writers)
    if (topics.size() >= 2) collisions.push_back(FieldCollision{name, std::move(topics)});
  if (collisions.empty()) return {};
  return std::unexpected(McapConvertError(McapConvertError::TopicCollision{std::move(collisions)}));
}

void insert_field(PlannedFields& fields, SchemaField field) {
  // Copied first, because the field is moved into the schema on the next line. The name is
  // recorded only after the schema accepted it, so both keep the same order.
  std::string name = field.name;
  auto added = fields.schema.add_field(std::move(field));
  if (!added) panic("planned field names are unique once the collision check has passed: " + added.error().display());
  fields.schema_fields.push_back(std::move(name));
}

PlannedFields plan_channel_fields(const std::map<uint16_t, DecoderPlan>& plans, std::optional<uint32_t> pack_images) {
  std::vector<const DecoderPlan*> order;
  for (const auto& [id, plan] : plans) order.push_back(&plan);
  // Sorting by name makes the schema order independent of channel ids. Fields of one plan stay
  // together in the order declared below, so lidar_data still comes before lidar.
  std::stable_sort(order.begin(), order.end(),
                   [](const DecoderPlan* a, const DecoderPlan* b) { return a->field_name < b->field_name; });
  // Packs of 0 or 1 mean no packing, the same as no value.
  const std::optional<uint32_t> pack = pack_images && *pack_images > 1 ? pack_images : std::nullopt;
  PlannedFields out;
  auto declare = [&](std::string name, FieldKind kind) { insert_field(out, SchemaField{std::move(name), false, std::move(kind)}); };
  const FieldKind string_scalar = FieldKind::Scalar{ScalarType::String};
  for (const DecoderPlan* p : order) {
    switch (p->kind) {
      case PlanKind::Ros1Image:
      case PlanKind::Ros1CompressedImage:
      case PlanKind::CompressedImage: declare(p->field_name, media(FieldKindId::Image, p->format, pack)); break;
      case PlanKind::Ros1PointCloud2:
        // The point bytes have no image format, so a fixed name takes the place of the plan's
        // format, which is empty for this kind.
        declare(p->field_name + "_data", media(FieldKindId::Image, "raw", pack));
        declare(p->field_name, string_scalar);
        break;
      case PlanKind::Ros1Message:
      case PlanKind::FrameTransform:
      case PlanKind::CameraCalibration: declare(p->field_name, string_scalar); break;
      case PlanKind::CompressedVideo: declare(p->field_name, media(FieldKindId::Video, p->format, pack)); break;
      case PlanKind::PointCloud:
        declare(p->field_name, media(FieldKindId::Image, "x_foxglove_pointcloud", pack));
        declare(p->field_name + "_point_stride", FieldKind::Scalar{ScalarType::Int});
        break;
      case PlanKind::SceneUpdate: declare(p->field_name, media(FieldKindId::Image, "x_foxglove_sceneupdate", pack)); break;
    }
  }
  return out;
}

// An exact comparison, so callers must pass names that are already normalized: jpg and jpeg agree
// only because extension_for_format maps both to jpeg. nullopt means no change.
std::optional<std::string> format_changed_error(std::string_view track_format, std::string_view message_format) {
  if (track_format == message_format) return std::nullopt;
  return fmt("format changed mid-channel: Track is `{}` but this message declares `{}`. Split the channel, or record each "
             "format on its own topic.",
             track_format, message_format);
}

// Decodes one message into the fields its plan declared, in the order of written_names. Problems
// with the payload return as a MessageFailure, so the caller decides whether the conversion goes
// on.
Result<FieldValues, MessageFailure> decode_for_plan(const DecoderPlan& plan, ByteView payload) {
  switch (plan.kind) {
    case PlanKind::Ros1Image: return ros1_image(plan, payload);
    case PlanKind::Ros1CompressedImage: return ros1_compressed_image(plan, payload);
    case PlanKind::Ros1PointCloud2: return ros1_point_cloud(plan, payload);
    case PlanKind::Ros1Message: {
      ros1::Ros1Message m = KV_TRY(decode_ros1(plan, payload));
      FieldValues out;
      out.emplace_back(plan.field_name, string_value(ros1::value_to_json(ros1::Ros1Value{std::move(m)})));
      return out;
    }
    case PlanKind::CompressedVideo:
    case PlanKind::CompressedImage: return compressed(plan, payload);
    case PlanKind::PointCloud: {
      auto pc = foxglove::read_point_cloud(payload);
      if (!pc) return failure("point_cloud", pc.error().display());
      FieldValues out;
      out.emplace_back(plan.field_name, image_value(pc->data));
      // The stride is an unsigned 32-bit value, so it fits the signed 64-bit scalar without loss.
      out.emplace_back(plan.field_name + "_point_stride",
                       SampleValue::Scalar{ScalarValue::integer(static_cast<int64_t>(pc->point_stride))});
      return out;
    }
    case PlanKind::SceneUpdate: {
      FieldValues out;
      // The whole payload is stored without being parsed, so this kind has no failure path.
      out.emplace_back(plan.field_name, image_value(payload));
      return out;
    }
    case PlanKind::FrameTransform: return rendered(plan, "frame_transform", foxglove::read_frame_transform(payload));
    case PlanKind::CameraCalibration: return rendered(plan, "camera_calibration", foxglove::read_camera_calibration(payload));
  }
  // The kinds that plan_channel_decoder assigns have all returned above; this answers for any
  // other value.
  return failure("", "unknown plan kind");
}

}  // namespace kelvora::mcap::convert
