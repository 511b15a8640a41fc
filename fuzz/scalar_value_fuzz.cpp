// Scalar values read back from stored key bytes, for each value type.
#include "dataset/scalar_value.h"
#include "fuzz_util.h"
#include "protocol/track/hot_shard/typed.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Offers each input to the scalar reader once per value type, and checks that an accepted value
// reports the type asked for and survives being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  for (size_t t = 0; t < ScalarType::kCount; ++t) {
    const ScalarType type = static_cast<ScalarType::Value>(t);
    const auto value = ScalarValue::from_cbor_bytes(in, type);
    // A refusal only moves on to the next type, so the remaining types still see the same bytes.
    if (!value) continue;
    accepted();
    // The loop counter doubles as the expected kind, so kinds must keep the numbering of
    // ScalarType.
    KV_FUZZ_CHECK(static_cast<size_t>(value->kind()) == t);
    // A value reads back from its own bytes unchanged.
    KV_FUZZ_CHECK(ScalarValue::from_cbor_bytes(value->to_cbor_bytes(), type) == value);
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  return {
      ScalarValue::integer(-100).to_cbor_bytes(),   ScalarValue::floating(1.5).to_cbor_bytes(),
      ScalarValue::floating(1e300).to_cbor_bytes(), ScalarValue::boolean(true).to_cbor_bytes(),
      ScalarValue::string("label").to_cbor_bytes(), ScalarValue::timestamp(1700000000000000000).to_cbor_bytes(),
      {0x7f, 0x61, 0x61, 0x61, 0x62, 0xff},
  };
}
