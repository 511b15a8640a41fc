// The canonical CBOR reader, byte validator and encoder, and the general
// reader.
#include "core/cbor_reader.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  (void)cbor::decode_item(in);
  const bool valid = cbor::check_canonical(in).has_value();
  auto value = cbor::from_canonical_slice(in);
  if (!value) return 0;
  accepted();
  // The tree reader runs the byte validator too.
  KV_FUZZ_CHECK(valid);
  auto bytes = cbor::to_canonical_vec(*value);
  if (!bytes) return 0;
  // What the encoder writes reads back, and is a fixed point of the encoder.
  KV_FUZZ_CHECK(cbor::check_canonical(*bytes).has_value());
  auto again = cbor::from_canonical_slice(*bytes);
  KV_FUZZ_CHECK(again.has_value());
  auto rewritten = cbor::to_canonical_vec(*again);
  KV_FUZZ_CHECK(rewritten.has_value() && *rewritten == *bytes);
  auto len = cbor::canonical_len(*value);
  KV_FUZZ_CHECK(len.has_value() && len->len == bytes->size());
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  return {
      canonical(I(0)),
      canonical(I(-1000000)),
      canonical(I((static_cast<__int128>(1) << 64) - 1)),
      canonical(B({1, 2, 3})),
      canonical(T("text")),
      canonical(CborValue::boolean(true)),
      canonical(CborValue::null()),
      canonical(CborValue::tag(42, T("tagged"))),
      canonical(A({I(1), A({I(2), A({})}), M({})})),
      canonical(M({{"b", I(1)}, {"a", M({{"x", A({T("y"), B({})})}})}, {"aa", CborValue::null()}})),
  };
}
