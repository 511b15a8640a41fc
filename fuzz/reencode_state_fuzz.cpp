// Re-encoding checkpoint records: the input is the value of the
// "kelvora.reencode_state" registry entry.
#include "dataset/reencode/state.h"
#include "fuzz_util.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Parses the input as canonical CBOR, places the value under the state's registry key and decodes
// the state from that single entry. A refusal at either step ends the run uncounted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = cbor::from_canonical_slice(view(data, size));
  if (!value) return 0;
  const RegistryEntries entries = {{"kelvora.reencode_state", std::move(*value)}};
  auto state = ReencodeState::decode(entries);
  if (!state) return 0;
  // The result has two layers, a refusal and an absent state. The key is present here, so a
  // successful decode must hold a state.
  KV_FUZZ_CHECK(state->has_value());
  accepted();
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  auto record = [](std::vector<std::pair<std::string, CborValue>> extra) {
    std::vector<std::pair<std::string, CborValue>> pairs = {
        {"items_done", I(10)},
        {"items_total", I(100)},
        {"last_anchor", I(9)},
        {"checkpoint_at", I(1700000000000000000)},
        {"transform_ref", H("pca")},
        {"source_modality", T("embedding.f32.dim=8")},
        {"target_modality", T("embedding.f32.dim=4")},
    };
    // Extra pairs are appended after the base ones, so the second seed is the first plus a "note"
    // key.
    for (auto& e : extra) pairs.push_back(std::move(e));
    return canonical(M(std::move(pairs)));
  };
  return {record({}), record({{"note", T("extra keys are ignored")}})};
}
