// A Manifest registry: the type registry over its declarations, and every
// reader of one entry (registry entries, typed-array declarations, kinds).
#include "fuzz_util.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/registry/typed_array/declaration.h"
#include "support/embedding_identity_fixture.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Turns a CBOR map with text keys into registry entries, then runs the whole-registry builds and
// after them the readers that take one key. Several results are discarded, so those calls only
// have to return. Two relations are checked: whatever the strict build accepts the lenient one
// accepts, and a RegistryEntry decodes alike from the raw and the resolved registry.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = cbor::from_canonical_slice(view(data, size));
  if (!value || !value->is_map()) return 0;
  RegistryEntries entries;
  // Bound by reference so that each value can be moved out of the parsed tree; the keys are
  // copied.
  for (auto& [k, v] : *value->as_map()) {
    // One key that is not text drops the whole input, not just its entry.
    if (!k.is_text()) return 0;
    entries.emplace_back(*k.as_text(), std::move(v));
  }
  // Counted as soon as the map has the right shape, so an input that every reader below refuses
  // still counts as accepted.
  accepted();
  const bool checked = TrackTypeRegistry::build(entries, true, true).has_value();
  const bool lenient = TrackTypeRegistry::build(entries, false, false).has_value();
  // The checks only refuse more.
  KV_FUZZ_CHECK(!checked || lenient);
  // Built once from all the entries and then shared by the lookups of each key.
  const ResolvedRegistry resolved = ResolvedRegistry::build(entries);
  for (const auto& [key, v] : entries) {
    (void)TrackTypeRegistry::classify_entry(key, v);
    (void)TrackTypeRegistry::read_entries(entries, key);
    (void)TrackTypeRegistry::resolve_kinds(entries, key);
    auto entry = RegistryEntry::decode(entries, key);
    auto entry_resolved = RegistryEntry::decode(resolved, key);
    KV_FUZZ_CHECK(entry.has_value() == entry_resolved.has_value());
    // The check above has already matched the two outcomes, so entry_resolved holds a value here
    // too. When both refuse, their errors are not compared.
    if (entry) KV_FUZZ_CHECK(*entry == *entry_resolved);
    (void)TypedArrayDeclaration::from_registry(entries, key);
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  // The 8 matches the dim=8 in the key that carries this spec.
  const CborValue spec = identity_fixture::valid_spec(8);
  const std::vector<Multihash> spatial{hash_of("lsh")};
  // The typed-array seed states its type twice, and both agree: f32 and shape=2x3 in the key,
  // dtype f32 and shape [2, 3] in the value.
  return {
      canonical(M({})),
      canonical(M({{"com.example.lab.lidar.pcd", M({{"kind", T("event")}, {"object_kind", T("unbucketed")}})},
                   {"com.example.lab.imu", M({{"kind", T("continuous")}, {"object_kind", T("time-batch")}})}})),
      canonical(
          M({{"embedding.f32.dim=8", RegistryEntry::embedding_value("kelvora.lsh-cosine", spatial, hash_of("pq"), {})},
             {"embedding.f32.dim=8.spec=x",
              RegistryEntry::embedding_value_with_spec("kelvora.lsh-cosine", spatial, std::nullopt, {}, spec)},
             {"graph.f32", RegistryEntry::graph_value("kelvora.vamana", hash_of("graph"), std::nullopt)}})),
      canonical(M({{"array.f32.kind=continuous.storage=time_batch.shape=2x3.item=x",
                    M({{"item_type", M({{"family", T("dense-array")},
                                        {"version", I(1)},
                                        {"dtype", T("f32")},
                                        {"shape", A({I(2), I(3)})},
                                        {"endianness", T("little")},
                                        {"layout", T("c")},
                                        {"codec", T("raw")},
                                        {"codec_version", I(1)},
                                        {"semantic_type", T("image")},
                                        {"units", T("m")},
                                        {"frame", T("camera")},
                                        {"axis_order", T("hw")}})}})}})),
  };
}
