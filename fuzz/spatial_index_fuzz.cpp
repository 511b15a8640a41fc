// SpatialIndex objects, and the key assigner built from one.
#include <vector>

#include "fuzz_util.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"

using namespace kelvora;
using namespace kelvora::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto index = SpatialIndex::decode(view(data, size));
  if (!index) return 0;
  accepted();
  auto bytes = index->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  // An unknown algorithm's params are kept as read, map keys in stored
  // order; written out they are canonical, so the bytes are compared.
  auto again = SpatialIndex::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && again->to_canonical_cbor() == bytes);
  // The assigner's tables come from the stored object.
  auto assigner = SpatialKeyAssigner::from_index(*index);
  if (!assigner || index->dim > 4096) return 0;
  std::vector<float> v(index->dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  auto key = assigner->assign(v);
  if (key) KV_FUZZ_CHECK(assigner->assign(v) == key);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  const std::array<uint8_t, 32> seed{1, 2, 3};
  const std::vector<SpatialIndex> indexes = {
      lsh_cosine::default_index(3, 8, seed),
      SpatialIndex{"kelvora.lsh-cosine",
                   "cosine",
                   2,
                   2,
                   LshCosineParams{2, {9}, std::vector<float>{1, -0.5f, 0, 3}},
                   hash_of("spec"),
                   {hash_of("parent")}},
      SpatialIndex{"kelvora.ivf-cosine", "cosine", 2, 1, IvfCosineParams{1, 2, {1, 0, 0, 1}}, std::nullopt, {}},
      SpatialIndex{
          "kelvora.imi-cosine", "cosine", 4, 2, ImiCosineParams{1, 2, {1, 0, 0, 1}, {0, 1, 1, 0}}, std::nullopt, {}},
      lsh_l2::default_index(3, seed),
  };
  std::vector<Seed> out;
  for (const auto& index : indexes) out.push_back(must(index.to_canonical_cbor(), "spatial index"));
  return out;
}
