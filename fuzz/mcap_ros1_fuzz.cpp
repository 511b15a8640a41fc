// ROS1 definitions and message decoding: the input is a definition text, a
// zero byte, then a serialised message.
#include <algorithm>

#include "fuzz_util.h"
#include "mcap/ros1.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Splits the input at its first zero byte, parses the front as definitions and decodes the rest
// with them. A decoded message must turn into non-empty JSON. Definitions that are refused end the
// run before the payload is read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With no zero byte, find returns the end: the whole input is then the definition and the
  // payload stays empty, as zero + 1 would lie past the end.
  const uint8_t* zero = std::find(data, data + size, uint8_t{0});
  const ByteView schema(data, static_cast<size_t>(zero - data));
  const ByteView payload = zero == data + size ? ByteView() : ByteView(zero + 1, static_cast<size_t>(data + size - zero - 1));
  auto defs = mcap::ros1::parse_definitions("fuzz/Root", schema);
  if (!defs) return 0;
  if (auto v = mcap::ros1::decode_message(payload, *defs)) {
    accepted();
    const std::string json = mcap::ros1::value_to_json(*v);
    KV_FUZZ_CHECK(!json.empty());
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::string sep(80, '=');
  const std::string text = "Header header\nPoint[] pts\nfloat32[2] g\nuint8[] blob\nstring s\ntime t\n" + sep +
                           "\nMSG: std_msgs/Header\nuint32 seq\nstring frame_id\n" + sep + "\nMSG: geometry_msgs/Point\nfloat64 x\n";
  Seed seed(text.begin(), text.end());
  seed.push_back(0);
  put_le<uint32_t>(seed, 7);
  put_le<uint32_t>(seed, 3);
  put_bytes(seed, as_bytes(std::string_view("map")));
  // Point[] starts with its element count, here 1, while the fixed float32[2] after it has none.
  put_le<uint32_t>(seed, 1);
  put_le<uint64_t>(seed, std::bit_cast<uint64_t>(0.5));
  put_le<uint32_t>(seed, std::bit_cast<uint32_t>(1.5f));
  put_le<uint32_t>(seed, std::bit_cast<uint32_t>(-1.0f));
  put_le<uint32_t>(seed, 2);
  // Written little-endian, this gives the two blob bytes 1 and 2.
  put_le<uint16_t>(seed, 0x0201);
  put_le<uint32_t>(seed, 1);
  seed.push_back('x');
  put_le<uint32_t>(seed, 1);
  put_le<uint32_t>(seed, 5);
  return {seed};
}
