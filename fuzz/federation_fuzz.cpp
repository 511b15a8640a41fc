// Federation manifests.
#include "fuzz_util.h"
#include "protocol/track/federation.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes a manifest, runs the separate validation on it, then encodes and decodes again and
// compares the objects. Decoding may therefore not let through anything that validate refuses. The
// seeds are a manifest with one shard of scope "all" and one with two shards over adjoining
// ranges.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = FederationManifest::decode(view(data, size));
  if (!manifest) return 0;
  accepted();
  KV_FUZZ_CHECK(FederationManifest::validate(*manifest).has_value());
  auto bytes = manifest->to_canonical_cbor();
  KV_FUZZ_CHECK(bytes.has_value());
  auto again = FederationManifest::decode(*bytes);
  KV_FUZZ_CHECK(again.has_value() && *again == *manifest);
  return 0;
}

namespace {

// The manifest hash is derived from the id, so shards with different ids also point to different
// manifests.
CborValue shard(std::string id, std::vector<std::string> replicas, CborValue scope) {
  CborValue::Array r;
  for (auto& s : replicas) r.push_back(T(std::move(s)));
  return M(
      {{"id", T(id)}, {"manifest", H("manifest " + id)}, {"replicas", A(std::move(r))}, {"scope", std::move(scope)}});
}

}  // namespace

std::vector<Seed> kelvora::fuzz::seeds() {
  const CborValue all = M({{"kind", T("all")}});
  // The ranges in the second manifest meet at 100: shard a runs from 0 to 100 and shard b from 100
  // to 200.
  return {
      canonical(M({{"parents", A({})},
                   {"quorum", I(1)},
                   {"schema", H("schema")},
                   {"shards", A({shard("a", {"r1"}, all)})},
                   {"version", I(1)}})),
      canonical(
          M({{"parents", A({H("p1")})},
             {"quorum", I(2)},
             {"schema", H("schema")},
             {"shards", A({shard("a", {"r1", "r2"}, M({{"end", I(100)}, {"kind", T("anchor-range")}, {"start", I(0)}})),
                           shard("b", {"r3"}, M({{"end", I(200)}, {"kind", T("anchor-range")}, {"start", I(100)}}))})},
             {"version", I(1)}})),
  };
}
