// Spatial key texts.
#include <string_view>

#include "core/spatial_key.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Parses the input as base-2 text and rebuilds the accepted key both as text and from its bits.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = SpatialKey::from_base2(text);
  if (!key) return 0;
  accepted();
  // The text must return exactly, leading zeros included: "01" and "1" are different keys, with
  // sizes 2 and 1.
  KV_FUZZ_CHECK(key->to_base2() == text && key->size() == size);
  KV_FUZZ_CHECK(SpatialKey::from_bits(key->bits()) == *key);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  for (std::string_view s : {"0", "1011", "0000111100001111000011110000111100001111000011110000111100001111"}) {
    out.emplace_back(s.begin(), s.end());
  }
  return out;
}
