// Typed-array declarations and payloads: the input is a declaration map
// followed by a payload checked against it.
#include "core/cbor_reader.h"
#include "fuzz_util.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/registry/typed_array/structured.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Splits the input after its first CBOR item, reads that item as a declaration and checks the
// remaining bytes as its payload. The declaration is also written to a value and read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  auto item = cbor::decode_item(in);
  if (!item) return 0;
  auto declaration = TypedArrayDeclaration::from_value(item->value);
  if (!declaration) return 0;
  accepted();
  // The map form reads back as the same declaration.
  auto value = declaration->to_value();
  // A declaration with no map form skips the round trip, but the calls below still run on it.
  if (value) {
    auto again = TypedArrayDeclaration::from_value(*value);
    KV_FUZZ_CHECK(again.has_value() && *again == *declaration);
  }
  (void)declaration->shape_word();
  (void)declaration->item_identity();
  (void)typed_array::check_payload(*declaration, in.subspan(item->consumed));
  return 0;
}

namespace {

CborValue dims(std::initializer_list<uint64_t> values) {
  CborValue::Array out;
  for (auto v : values) out.push_back(I(v));
  return A(std::move(out));
}

// Lists the fields the three seed declarations share. It returns pairs rather than a finished map
// so that the caller can append the fields of its own family, such as shape or inner_shape.
std::vector<std::pair<std::string, CborValue>> dense(std::string family, std::string codec) {
  return {{"family", T(std::move(family))},
          {"version", I(1)},
          {"dtype", T("f32")},
          {"endianness", T("little")},
          {"layout", T("c")},
          {"codec", T(std::move(codec))},
          {"codec_version", I(1)},
          {"semantic_type", T("image")},
          {"units", T("m")},
          {"frame", T("camera")},
          {"axis_order", T("hw")}};
}

// Appends the payload straight after the declaration with no length between them; the target finds
// the boundary from the bytes the first item consumed.
Seed with_payload(CborValue declaration, std::vector<uint8_t> payload) {
  Seed out = canonical(declaration);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  auto d = dense("dense-array", "raw");
  d.emplace_back("shape", dims({2, 3}));
  auto r = dense("ragged-array", "offsets-values");
  r.emplace_back("inner_shape", dims({3}));
  auto s = dense("sparse-csr", "raw");
  s.emplace_back("shape", dims({4, 5}));
  s.emplace_back("index_dtype", T("u64"));
  // The dense payload fits its shape: 2 x 3 f32 values of 4 bytes make 24 bytes. The ragged and
  // sparse declarations get empty payloads.
  return {with_payload(M(d), std::vector<uint8_t>(24, 0x3f)), with_payload(M(r), {}), with_payload(M(s), {})};
}
