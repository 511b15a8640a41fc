// Channel planning of the MCAP conversion: the format each media channel
// declares (read during the scan), the decoder and fields each channel gets,
// the refusal of colliding field names, the Schema of the new dataset, and
// the handling of one message by its channel's plan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/sample.h"
#include "dataset/schema.h"
#include "mcap/error.h"
#include "mcap/reader.h"
#include "mcap/ros1.h"

namespace kelvora::mcap::convert {

enum class PlanKind : uint8_t {
  Ros1Image = 0,
  Ros1CompressedImage,
  Ros1PointCloud2,
  Ros1Message,
  CompressedVideo,
  CompressedImage,
  PointCloud,
  SceneUpdate,
  FrameTransform,
  CameraCalibration,
};

struct DecoderPlan {
  uint16_t channel_id = 0;
  PlanKind kind = PlanKind::Ros1Message;
  // The declared format of the media field (kinds 0, 1, 4 and 5).
  std::string format;
  std::string topic;
  std::string field_name;
  // ROS1 kinds only.
  std::shared_ptr<const ros1::Ros1Definitions> ros1;
};

// What the scan pass learnt: the channels that carry messages and the first
// format read on each media channel.
struct ScanResults {
  std::map<uint16_t, std::shared_ptr<const Channel>> channels;
  std::map<uint16_t, std::string> formats;
  bool any_message = false;

  // Registers the message's channel and, while the channel has no format,
  // tries to read one from this message.
  void note(const Message& m);
};

// The format a media message declares, read from its raw bytes; nullopt when
// it cannot be read or the schema declares none.
std::optional<std::string> detect_format(const Channel& channel, ByteView payload);

// The base field name of a topic: leading "/" dropped, ".", "-" and "/"
// turned into "_"; "field" when nothing is left.
std::string topic_field_name(std::string_view topic);

struct ChannelPlans {
  std::map<uint16_t, DecoderPlan> plans;
  std::vector<std::string> channels;
  std::vector<std::string> skipped_channels;
};

ChannelPlans plan_channel_decoder(const ScanResults& scan);

// TopicCollision when two channels would write one field: every such field,
// by name, with its channels' topics.
Result<void, McapConvertError> sanitize_topic_fields(const std::map<uint16_t, DecoderPlan>& plans);

struct PlannedFields {
  kelvora::Schema schema;
  std::vector<std::string> schema_fields;
};

PlannedFields plan_channel_fields(const std::map<uint16_t, DecoderPlan>& plans, std::optional<uint32_t> pack_images);

// Declares one field; a repeated name is a broken invariant (panic).
void insert_field(PlannedFields& fields, SchemaField field);

// "format changed mid-channel: ..." when the message's format differs from
// the Track format; nullopt when they are equal.
std::optional<std::string> format_changed_error(std::string_view track_format, std::string_view message_format);

// A message that produced no values: `label` names the failing stage; an
// empty label drops the message without a diagnostic line.
struct MessageFailure {
  std::string label;
  std::string text;
};

using FieldValues = std::vector<std::pair<std::string, SampleValue>>;

// The field values one message of the plan's channel writes.
Result<FieldValues, MessageFailure> decode_for_plan(const DecoderPlan& plan, ByteView payload);

}  // namespace kelvora::mcap::convert
