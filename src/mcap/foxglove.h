// Foxglove protobuf messages read straight from the wire format: the
// converter knows the field numbers it needs and skips every other field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::mcap::foxglove {

struct FoxgloveDecodeError {
  enum class Kind { EndOfBuffer, VarintTooLong, WireType, InvalidUtf8 };
  Kind kind;
  uint64_t offset = 0;
  uint32_t wire_type = 0;  // WireType
  std::string display() const;
};

struct Cursor {
  ByteView data;
  size_t pos = 0;
};

Result<uint64_t, FoxgloveDecodeError> read_varint(Cursor& c);
// Skips one value of the given wire type.
Result<void, FoxgloveDecodeError> read_field(Cursor& c, uint32_t wire_type);
// The little-endian doubles of a packed field.
Result<std::vector<double>, FoxgloveDecodeError> read_packed_f64(ByteView bytes);

enum class CompressedKind { Video, Image };

struct CompressedMessage {
  std::string frame_id;
  ByteView data;
  std::string format;
};

Result<CompressedMessage, FoxgloveDecodeError> scan_message(ByteView message, CompressedKind kind);

struct PointCloud {
  ByteView data;
  uint32_t point_stride = 0;
};

Result<PointCloud, FoxgloveDecodeError> read_point_cloud(ByteView message);
// The transform as compact JSON text.
Result<std::string, FoxgloveDecodeError> read_frame_transform(ByteView message);
// The calibration as compact JSON text.
Result<std::string, FoxgloveDecodeError> read_camera_calibration(ByteView message);

}  // namespace kelvora::mcap::foxglove
