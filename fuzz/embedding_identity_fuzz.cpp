// EmbeddingSpec objects: the stored identity of an embedding field.
#include "fuzz_util.h"
#include "protocol/registry/embedding_identity.h"
#include "support/embedding_identity_fixture.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Decodes the input as an EmbeddingSpec and rebuilds it from its own value form, checking that the
// spec id and dimension survive. Input the decoder refuses just ends the run. The seeds are two
// fixture specs, made with 8 and 768.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = EmbeddingSpec::decode(view(data, size));
  if (!decoded) return 0;
  accepted();
  auto again = EmbeddingSpec::from_value(decoded->value());
  KV_FUZZ_CHECK(again.has_value() && again->spec_id() == decoded->spec_id() && again->dim() == decoded->dim());
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  return {canonical(identity_fixture::valid_spec(8)), canonical(identity_fixture::valid_spec(768))};
}
