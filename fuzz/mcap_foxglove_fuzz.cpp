// The Foxglove protobuf readers: the first byte picks the reader, the rest is
// the message.
#include "fuzz_util.h"
#include "mcap/foxglove.h"

using namespace kelvora;
using namespace kelvora::fuzz;
namespace fg = kelvora::mcap::foxglove;

// Picks one of five readers by the first byte and counts the input as accepted when that reader
// returns a value. A point cloud must also not claim more data than the message holds. The seeds
// cover each reader once, as a selector byte followed by hand-written protobuf.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a selector byte there is nothing to pick, and size - 1 would wrap round.
  if (size == 0) return 0;
  const ByteView message(data + 1, size - 1);
  bool ok = false;
  // The remainder gives every byte value a reader: 7 % 5 = 2 reads a point cloud.
  switch (data[0] % 5) {
    case 0: ok = fg::scan_message(message, fg::CompressedKind::Image).has_value(); break;
    case 1: ok = fg::scan_message(message, fg::CompressedKind::Video).has_value(); break;
    case 2: {
      auto pc = fg::read_point_cloud(message);
      ok = pc.has_value();
      if (pc) KV_FUZZ_CHECK(pc->data.size() <= message.size());
      break;
    }
    case 3: ok = fg::read_frame_transform(message).has_value(); break;
    case 4: ok = fg::read_camera_calibration(message).has_value(); break;
  }
  if (ok) accepted();
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // Tag bytes written out: (field << 3) | wire type.
  auto f64 = [](Seed& s, uint8_t tag, double v) {
    s.push_back(tag);
    put_le<uint64_t>(s, std::bit_cast<uint64_t>(v));
  };
  // 0x22 is (4 << 3) | 2, so field 4 is length-delimited: length 3, then "cam".
  Seed image = {0, 0x22, 3, 'c', 'a', 'm', 0x12, 2, 0xff, 0xd8, 0x1a, 4, 'j', 'p', 'e', 'g'};
  Seed video = {1, 0x12, 3, 'c', 'a', 'm', 0x1a, 2, 0, 1, 0x22, 4, 'h', '2', '6', '4'};
  Seed cloud = {2, 0x12, 1, 'l', 0x25, 16, 0, 0, 0, 0x32, 2, 7, 7};
  Seed rotation;
  f64(rotation, 0x19, 1.0);
  // The nested message is one tag byte and eight bytes of double, so its length of 9 fits a single
  // varint byte.
  Seed tf = {3, 0x12, 1, 'w', 0x1a, 1, 'b', 0x2a, static_cast<uint8_t>(rotation.size())};
  put_bytes(tf, rotation);
  // The fixed32 values are little-endian: 0x80, 2, 0, 0 is 640 and 0xe0, 1, 0, 0 is 480.
  Seed calib = {4, 0x15, 0x80, 2, 0, 0, 0x1d, 0xe0, 1, 0, 0, 0x22, 3, 'p', 'b', 'b'};
  f64(calib, 0x29, 0.1);
  calib.push_back(0x32);
  calib.push_back(16);
  put_le<uint64_t>(calib, std::bit_cast<uint64_t>(1.0));
  put_le<uint64_t>(calib, std::bit_cast<uint64_t>(2.0));
  return {image, video, cloud, tf, calib};
}
