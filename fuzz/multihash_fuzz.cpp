// Multihash from its 33 bytes and from its base32 text.
#include <string_view>

#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Tries the input both as raw bytes and as base32 text; a refusal of the first does not skip the
// second. Accepted bytes must come back unchanged and survive a trip through base32.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto mh = Multihash::from_bytes(view(data, size))) {
    accepted();
    // The sizes are compared first, so std::equal cannot run past the hash's bytes.
    KV_FUZZ_CHECK(mh->as_bytes().size() == size && std::equal(data, data + size, mh->as_bytes().begin()));
    auto parsed = Multihash::parse_base32(mh->to_base32());
    KV_FUZZ_CHECK(parsed.has_value() && *parsed == *mh);
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mh = Multihash::parse_base32(text)) {
    accepted();
    // One text per value.
    KV_FUZZ_CHECK(mh->to_base32() == text);
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const Multihash mh = hash_of("seed");
  const std::string text = mh.to_base32();
  return {Seed(mh.as_bytes().begin(), mh.as_bytes().end()), Seed(text.begin(), text.end())};
}
