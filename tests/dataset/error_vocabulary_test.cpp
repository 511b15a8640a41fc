// Every DatasetError variant in declaration order, in both debug forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug.h"
#include "dataset/error.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace error_vocabulary_test {

using test::expect_variant_table;
using test::named;
using test::tuple;
using test::q;

// Rows pair an error with its compact and its alternate debug text. named() and tuple() supply
// both texts from one description, and a few rows spell them out by hand. Each variant has one
// row, 27 in all, so a new variant needs a row here as well as in the display table of the error
// tests.
TEST(DatasetErrorVocabulary, EveryVariantInBothForms) {
  using E = DatasetError;
  const Multihash a = Multihash::hash_bytes(as_bytes(std::string_view("a")));
  const Multihash b = Multihash::hash_bytes(as_bytes(std::string_view("b")));
  // A and B already include the Multihash(...) wrapper, because a hash prints that way inside a
  // debug form. They go into the rows without q(), as do counts, since quotes belong to text
  // fields alone.
  const std::string A = "Multihash(" + a.to_base32() + ")";
  const std::string B = "Multihash(" + b.to_base32() + ")";
  // The hand-written rows show nested layout and escaping directly. For the tab, the raw literal
  // holds a backslash and a t as two characters, and the ordinary literal needs `\\t` for the same
  // output, while the input has a real tab. In the merge row an empty list stays `[]` even in the
  // alternate form, and the inner RegistryConflict is indented by eight spaces.
  expect_variant_table<E>({
      {E::embedding_identity_required("query", "emb", a),
       named("EmbeddingIdentityRequired", {{"operation", q("query")}, {"field", q("emb")}, {"expected", A}})},
      {E::embedding_identity_mismatch("query", "emb", a, b),
       named("EmbeddingIdentityMismatch",
             {{"operation", q("query")}, {"field", q("emb")}, {"expected", A}, {"actual", B}})},
      {E::unexpected_embedding_identity("append", "emb", b),
       named("UnexpectedEmbeddingIdentity", {{"operation", q("append")}, {"field", q("emb")}, {"actual", B}})},
      {E::ambiguous_index_binding("f", "text.utf8", 2),
       named("AmbiguousIndexBinding", {{"field", q("f")}, {"modality", q("text.utf8")}, {"distinct", "2"}})},
      {E::ambiguous_product_key("c", "k1, k2", 2),
       named("AmbiguousProductKey", {{"canonical", q("c")}, {"keys", q("k1, k2")}, {"count", "2"}})},
      {E::not_content_addressed_write("flush", "p/x", "hash differs"),
       named("NotContentAddressedWrite", {{"phase", q("flush")}, {"path", q("p/x")}, {"detail", q("hash differs")}})},
      {E::repeated_registry_key("merge", "k", 2),
       named("RepeatedRegistryKey", {{"phase", q("merge")}, {"key", q("k")}, {"occurrences", "2"}})},
      {E::source_field_has_no_active_track("layer", "f"),
       named("SourceFieldHasNoActiveTrack", {{"phase", q("layer")}, {"field", q("f")}})},
      {E::parent_binding_not_unique("layer", "f", 3),
       named("ParentBindingNotUnique", {{"phase", q("layer")}, {"field", q("f")}, {"count", "3"}})},
      {E::registry_key_already_present("create", "k"),
       named("RegistryKeyAlreadyPresent", {{"phase", q("create")}, {"key", q("k")}})},
      {E::legacy_manifest("commit", "h"), named("LegacyManifest", {{"phase", q("commit")}, {"hash", q("h")}})},
      {E::build(LineageError::edge_cycle()), tuple("Build", "EdgeCycle")},
      {E::index_binding("f", IndexBindingError::no_field_param("k")),
       {R"(IndexBinding { field: "f", source: NoFieldParam { key: "k" } })",
        "IndexBinding {\n    field: \"f\",\n    source: NoFieldParam {\n        key: \"k\",\n    },\n}"}},
      {E::connector("GET x"), tuple("Connector", q("GET x"))},
      {E::protocol("bad page"), tuple("Protocol", q("bad page"))},
      {E::schema("tab\there"), {R"(Schema("tab\there"))", "Schema(\n    \"tab\\there\",\n)"}},
      {E::unsupported_filter("Near"), tuple("UnsupportedFilter", q("Near"))},
      {E::field_kind_mismatch("f", "text", "image"),
       named("FieldKindMismatch", {{"name", q("f")}, {"expected", q("text")}, {"actual", q("image")}})},
      {E::missing_field("img"), tuple("MissingField", q("img"))},
      {E::config("top_k must be > 0"), tuple("Config", q("top_k must be > 0"))},
      {E::transform("dim 3 != 4"), tuple("Transform", q("dim 3 != 4"))},
      {E::unsupported_modality("x.y", "no index"),
       named("UnsupportedModality", {{"modality", q("x.y")}, {"reason", q("no index")}})},
      {E::unsupported_manifest_form("iter", "m", "paged", "old"),
       named("UnsupportedManifestForm",
             {{"operation", q("iter")}, {"manifest", q("m")}, {"form", q("paged")}, {"why", q("old")}})},
      {E::not_yet_implemented("p", "w"), named("NotYetImplemented", {{"phase", q("p")}, {"what", q("w")}})},
      {E::publish_conflict("main"), named("PublishConflict", {{"ref_name", q("main")}})},
      {E::merge_many_partial({}, a, "c", E::build(LineageError::registry_conflict())),
       {"MergeManyPartial { applied: [], tip: " + A + R"(, failed: "c", source: Build(RegistryConflict) })",
        "MergeManyPartial {\n    applied: [],\n    tip: " + A +
            ",\n    failed: \"c\",\n    source: Build(\n        RegistryConflict,\n    ),\n}"}},
      {E::rerank_audit_failed("m", "f, g"), named("RerankAuditFailed", {{"manifest", q("m")}, {"fields", q("f, g")}})},
  });
}

// Integers in hexadecimal reach nested errors; texts and addresses do not change.
TEST(DatasetErrorVocabulary, HexadecimalRequest) {
  // 255 and 16 are chosen to show the base: they print as ff and 10 in hexadecimal. The letters in
  // ff also tell lower from upper case, which 10 alone could not. No 0x prefix is expected.
  const DatasetError e = DatasetError::build(LineageError::seed_index_out_of_range(255, 16));
  for (auto [hex, want] : {std::pair{DebugHex::Lower, "Build(SeedIndexOutOfRange { index: ff, len: 10 })"},
                           std::pair{DebugHex::Upper, "Build(SeedIndexOutOfRange { index: FF, len: 10 })"}}) {
    // A new string for each pass keeps the lower-case and upper-case outputs apart.
    std::string out;
    StringSink sink(out);
    // The integers belong to the LineageError inside Build, so the request has to be handed down
    // from the outer error to the nested one. Formatting the nested error with default options
    // would print 255 and 16 and fail both passes.
    ASSERT_TRUE(debug_to(sink, e, {.alternate = false, .hex = hex}).has_value());
    EXPECT_EQ(out, want);
  }
}

}  // namespace error_vocabulary_test
}  // namespace kelvora
