// Vector compressor objects, and the codes they read. The input is the
// object followed by one code.
#include "core/cbor_reader.h"
#include "fuzz_util.h"
#include "protocol/vector/rabitq.h"
#include "protocol/vector/vector_compressor.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in = view(data, size);
  auto item = cbor::decode_item(in);
  const size_t object_len = item ? item->consumed : size;
  auto compressor = VectorCompressor::decode(in.first(object_len));
  if (!compressor) return 0;
  accepted();
  auto bytes = compressor->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  // An unknown algorithm's params are kept as read, map keys in stored
  // order; written out they are canonical, so the bytes are compared.
  auto again = VectorCompressor::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && again->to_canonical_cbor() == bytes);
  // Codes of any length come from stored buckets. Above the rotation limit
  // the code is refused before anything is built.
  auto vector = compressor->decode_code(in.subspan(object_len));
  if (vector) KV_FUZZ_CHECK(vector->size() == compressor->dim);
  if (compressor->dim > rabitq::kMaxRotationDim && compressor->params.rabitq()) KV_FUZZ_CHECK(!vector);
  return 0;
}

namespace {

CborValue top(std::string algorithm, uint64_t dim, uint64_t code_bytes, CborValue params) {
  return M({{"algorithm", T(std::move(algorithm))},
            {"metric", T("cosine")},
            {"dim", I(dim)},
            {"code_bytes", I(code_bytes)},
            {"supports_decode", CborValue::boolean(true)},
            {"params", std::move(params)}});
}

Seed with_code(Seed object, size_t code_len) {
  for (size_t i = 0; i < code_len; ++i) object.push_back(static_cast<uint8_t>(i * 37));
  return object;
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  const RabitqParams rabitq{.version = 1, .rotation_seed = {}, .bits_per_dim = 1, .with_correction_factors = true};
  const VectorCompressor r{.algorithm = std::string(kRabitqCosineAlgorithm),
                           .metric = "cosine",
                           .dim = 16,
                           .code_bytes = must(vector_compressor::rabitq_code_length(16, rabitq), "code length"),
                           .supports_decode = true,
                           .params = rabitq};
  // dim 8, m 2, k 4: codebooks of 2 x 4 x 4 f32 values.
  std::vector<uint8_t> codebooks(2 * 4 * 4 * 4, 0);
  for (size_t i = 0; i < codebooks.size(); i += 4) codebooks[i + 3] = 0x3f;
  const CborValue pq = top("kelvora.pq-cosine", 8, 2,
                           M({{"version", I(1)},
                              {"m", I(2)},
                              {"k", I(4)},
                              {"codebooks", B(codebooks)},
                              {"training_seed", B(std::vector<uint8_t>(32, 9))}}));
  return {with_code(must(r.to_canonical_cbor(), "rabitq"), r.code_bytes), with_code(canonical(pq), 2)};
}
