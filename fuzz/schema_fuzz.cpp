// Dataset schemas as persisted.
#include "dataset/schema.h"
#include "fuzz_util.h"
#include "support/embedding_identity_fixture.h"

using namespace kelvora;
using namespace kelvora::fuzz;

// Takes canonical CBOR to a Schema, writes the schema out as a CBOR value and decodes that again,
// expecting an equal schema.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = cbor::from_canonical_slice(view(data, size));
  // Bytes that are not canonical CBOR stop here, so the schema decoder sees only well-formed
  // values.
  if (!value) return 0;
  auto schema = Schema::decode(*value);
  if (!schema) return 0;
  accepted();
  auto again = Schema::decode(schema->to_cbor());
  KV_FUZZ_CHECK(again.has_value() && *again == *schema);
  return 0;
}

std::vector<Seed> kelvora::fuzz::seeds() {
  Schema image;
  must(image.add_field({"img", true, FieldKind::Image{"jpeg", {}, {}}}), "image");
  Schema embedding;
  const Multihash index = hash_of("index");
  must(embedding.add_field({"a", false, FieldKind::Embedding{8, "x.alg", 12u, index, {}, false, uint64_t{2097152}}}),
       "a");
  must(embedding.add_field({"b", true, FieldKind::Embedding{8, "x.alg", {}, {}, index, true, {}}}), "b");
  must(embedding.add_field({"t", true, FieldKind::Text{}}), "t");
  auto spec = must(EmbeddingSpec::from_value(identity_fixture::valid_spec(8)), "spec");
  // The spec attaches to a field by name, so "b" has to be added first; both the field and the
  // spec use dimension 8.
  must(embedding.attach_embed_spec("b", spec), "attach");
  return {canonical(image.to_cbor()), canonical(embedding.to_cbor())};
}
