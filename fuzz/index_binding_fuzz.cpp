// Index bindings read from a Manifest registry.
#include "fuzz_util.h"
#include "protocol/registry/index_binding.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Turns a canonical CBOR map with text keys into the list of pairs that read_bindings takes, then
// writes each binding back on its own and compares its field, text index and source track after a
// second read. Input that is not such a map ends the run before the reader is tried. The seed
// holds one Bm25 and one Splade binding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = cbor::from_canonical_slice(view(data, size));
  if (!value || !value->is_map()) return 0;
  std::vector<std::pair<std::string, CborValue>> entries;
  for (auto& [k, v] : *value->as_map()) {
    if (!k.is_text()) return 0;
    entries.emplace_back(*k.as_text(), std::move(v));
  }
  auto bindings = index_binding::read_bindings(entries);
  if (!bindings) return 0;
  accepted();
  // Readers accept more key spellings than the writer forms; each binding
  // written back reads as the same binding.
  for (const IndexBinding& b : *bindings) {
    auto algorithm = IndexBindingAlgorithm::from_tag(b.algorithm);
    // An algorithm tag without an enum value, or a binding the writer refuses, is not a failure.
    // That binding is left out of the round trip and the loop goes on.
    if (!algorithm) continue;
    auto written = IndexBinding::to_value(*algorithm, b.field, b.text_index, b.source_track);
    if (!written) continue;
    const std::vector<std::pair<std::string, CborValue>> one{*written};
    auto again = index_binding::read_bindings(one);
    KV_FUZZ_CHECK(again.has_value() && again->size() == 1);
    const IndexBinding& r = again->front();
    KV_FUZZ_CHECK(r.field == b.field && r.text_index == b.text_index && r.source_track == b.source_track);
  }
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  std::vector<Seed> out;
  CborValue::Map map;
  for (auto [a, field] :
       {std::pair{IndexBindingAlgorithm::Bm25, "caption"}, std::pair{IndexBindingAlgorithm::Splade, "body"}}) {
    auto [key, value] = must(IndexBinding::to_value(a, field, hash_of("index"), hash_of("track")), "binding");
    map.emplace_back(T(key), std::move(value));
  }
  out.push_back(canonical(CborValue::map(std::move(map))));
  return out;
}
