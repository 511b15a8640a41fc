/*
 * Checks how DatasetError reads as display text, as debug output and as a chain of causes, and how
 * lower-layer errors are turned into it. The tables build errors through their factory functions
 * and compare whole strings, so one changed word or separator fails a row. The source tests follow
 * source() to the wrapped error and show that an error with a cause equals one built from the same
 * text. The context tests run the mapping helpers on failed and successful Results. Where an
 * expected string calls a lower error's own display() or debug(), only the wrapping text is fixed
 * here.
 */
#include "dataset/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/connector.h"
#include "core/modality.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora {
namespace error_test {

using E = DatasetError;

Multihash mh(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }

struct TextCase {
  DatasetError error;
  std::string display;
};

// One table serves two checks: the display text of each row, and the row's position against the
// numeric value of its Kind. The second makes row order matter, so a new variant needs its row at
// the same place as in the enum.
TEST(DatasetErrorTexts, EveryVariantDisplaysItsTemplate) {
  const Multihash a = mh("a");
  const Multihash b = mh("b");
  const std::string A = a.to_base32();
  const std::string B = b.to_base32();
  const LineageError lineage = LineageError::coverage(7, 3);
  const IndexBindingError binding = IndexBindingError::no_field_param("text.utf8.bm25");
  // A nested error's display is placed inside the outer sentence, so the merge row reads "failed
  // on `c`: config: bad option" before the sentence goes on. An empty applied list must still
  // print its count and parentheses, as "0 branch(es) ()".
  const std::vector<TextCase> cases = {
      {E::embedding_identity_required("append", "emb", a),
       "append: embedding field `emb` is bound to spec " + A +
           ", but the caller supplied no spec id; use the identity-aware API"},
      {E::embedding_identity_mismatch("append", "emb", a, b),
       "append: embedding field `emb` requires spec " + A + ", but the caller supplied " + B},
      {E::unexpected_embedding_identity("iter_vector", "emb", b),
       "iter_vector: embedding field `emb` is legacy and has no bound spec id, but the caller supplied " + B},
      {E::ambiguous_index_binding("caption", "text.utf8", 2),
       "field `caption` (modality `text.utf8`) has 2 differing index bindings in the Manifest; which one is this "
       "field's is not recorded, so the query cannot be answered. Re-encode the field to a versioned modality to "
       "repair it"},
      {E::ambiguous_product_key("kelvora.schema", "kelvora.schema, tessal.schema", 2),
       "the registry carries 2 entries matching `kelvora.schema` (kelvora.schema, tessal.schema); a writer cannot "
       "say which one it is replacing. Repair the registry to a single entry first"},
      {E::not_content_addressed_write("commit", "manifests/x", "address differs from the hash of the bytes"),
       "commit: refusing to queue an object at `manifests/x`: address differs from the hash of the bytes. Queued "
       "objects must be addressed by the hash of the bytes being written"},
      {E::repeated_registry_key("merge", "k", 3),
       "merge: the registry carries 3 entries under `k`. They agree, so nothing is ambiguous \u2014 but changing "
       "the key would collapse them into one, which is a repair this operation was not asked to perform. "
       "De-duplicate the registry first"},
      {E::source_field_has_no_active_track("commit", "caption"),
       "commit: field `caption` has no active Track in the parent Manifest. An index or layer binds to the source "
       "field's active Track; a `FieldKind::Text` field has none \u2014 index a scalar-string field that has had "
       "data appended"},
      {E::parent_binding_not_unique("layer", "img", 2),
       "layer: parent field `img` has 2 active bindings in the parent Manifest; a layer edge must name exactly one "
       "parent version"},
      {E::registry_key_already_present("set_meta", "user.k"),
       "registry key `user.k` already exists, and set_meta is introducing it. Replacing it would overwrite state "
       "this operation did not read"},
      {E::legacy_manifest("commit", A),
       "commit: manifest " + A + " is Legacy. This Space must be migrated before it can be written to"},
      {E::build(lineage), "build error: " + lineage.display()},
      {E::index_binding("caption", binding), "index binding for field `caption`: " + binding.display()},
      {E::connector("open ref: gone"), "connector: open ref: gone"},
      {E::protocol("encode object: x"), "protocol: encode object: x"},
      {E::schema("bad"), "schema mismatch: bad"},
      {E::unsupported_filter("regex"), "filter unsupported in this build: regex"},
      {E::field_kind_mismatch("img", "image", "text"), "field `img` expected kind image, got text"},
      {E::missing_field("img"), "Sample missing required field `img`"},
      {E::config("x"), "config: x"},
      {E::transform("t"), "reencode transform: t"},
      {E::unsupported_modality("audio.wav", "no decoder"), "unsupported modality `audio.wav`: no decoder"},
      {E::unsupported_manifest_form("compact", A, "legacy-tracks", "needs lineage"),
       "compact cannot use Manifest " + A +
           ": its tracks form is `legacy-tracks`, which this path does not support (needs lineage)"},
      {E::not_yet_implemented("phase 3", "sparse joins"), "not yet implemented (planned for phase 3): sparse joins"},
      {E::publish_conflict("main"), "publish conflict on ref `main`: it advanced concurrently; re-open and retry"},
      {E::merge_many_partial({"a", "b"}, a, "c", E::config("bad option")),
       "merge_many merged 2 branch(es) (a, b) and left `" + A +
           "` durable, then failed on `c`: config: bad option. The applied branches are published and must not be "
           "re-merged; resume from `c`"},
      {E::merge_many_partial({}, a, "c", E::config("x")),
       "merge_many merged 0 branch(es) () and left `" + A +
           "` durable, then failed on `c`: config: x. The applied branches are published and must not be "
           "re-merged; resume from `c`"},
      {E::rerank_audit_failed(A, "emb"), "rerank audit failed at manifest " + A + ": emb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
  }
  // Every kind appears, in declaration order (the two merge cases share one).
  for (size_t i = 0; i + 1 < cases.size(); ++i) {
    // Rows 0 to 25 match Kind values 0 to 25. Row 26 is the second merge case and shares value 25,
    // and the last row, 27, is left out of the loop and checked by name below. A variant added
    // before the merge rows moves both numbers here up by one.
    const size_t want = i < 26 ? i : 25;
    EXPECT_EQ(static_cast<size_t>(cases[i].error.kind()), want) << cases[i].display;
  }
  EXPECT_EQ(cases.back().error.kind(), E::Kind::RerankAuditFailed);
}

TEST(DatasetErrorTexts, DashesAreEmDashesAndHashesAreBase32) {
  const auto repeated = E::repeated_registry_key("p", "k", 2).display();
  const auto no_track = E::source_field_has_no_active_track("p", "f").display();
  for (const std::string& s : {repeated, no_track}) {
    EXPECT_NE(s.find("\xE2\x80\x94"), std::string::npos) << s;
    EXPECT_EQ(s.find(" - "), std::string::npos) << s;
  }
  const Multihash a = mh("x");
  const auto text = E::embedding_identity_required("op", "f", a).display();
  EXPECT_NE(text.find(a.to_base32()), std::string::npos);
  EXPECT_EQ(a.to_base32().size(), 53u);
}

TEST(DatasetErrorTexts, SinkRefusalEndsDisplay) {
  struct Refusing : TextSink {
    bool write(std::string_view) override { return false; }
  } refusing;
  // A false from write() must come back as a Result without a value, so a caller can tell cut-off
  // output from complete output. The working sink below is the control case for the same error.
  EXPECT_FALSE(E::config("x").display_to(refusing).has_value());
  std::string out;
  StringSink sink(out);
  ASSERT_TRUE(E::config("x").display_to(sink).has_value());
  EXPECT_EQ(out, "config: x");
}

// The compact form stays on one line: named fields go in braces, single-value kinds in
// parentheses, text is quoted and escaped, counts are bare, and a hash is wrapped as
// Multihash(...).
TEST(DatasetErrorDebug, CompactForms) {
  const Multihash a = mh("a");
  const std::string A = a.to_base32();
  const LineageError lineage = LineageError::coverage(7, 3);
  const IndexBindingError binding = IndexBindingError::no_field_param("k");
  // The expected literals are escaped twice, once for C++ and once for the debug form. The message
  // `say "hi"\` has to print as `Config("say \"hi\"\\")`, and a real newline as a backslash
  // followed by n, which keeps the output on one line.
  const std::vector<std::pair<DatasetError, std::string>> cases = {
      {E::publish_conflict("main"), "PublishConflict { ref_name: \"main\" }"},
      {E::config("say \"hi\"\\"), "Config(\"say \\\"hi\\\"\\\\\")"},
      {E::missing_field("line\nbreak"), "MissingField(\"line\\nbreak\")"},
      {E::ambiguous_product_key("c", "k1, k2", 2),
       "AmbiguousProductKey { canonical: \"c\", keys: \"k1, k2\", count: 2 }"},
      {E::repeated_registry_key("merge", "k", 2),
       "RepeatedRegistryKey { phase: \"merge\", key: \"k\", occurrences: 2 }"},
      {E::registry_key_already_present("create", "k"), "RegistryKeyAlreadyPresent { phase: \"create\", key: \"k\" }"},
      {E::not_yet_implemented("p", "w"), "NotYetImplemented { phase: \"p\", what: \"w\" }"},
      {E::embedding_identity_required("op", "f", a),
       "EmbeddingIdentityRequired { operation: \"op\", field: \"f\", expected: Multihash(" + A + ") }"},
      {E::build(lineage), "Build(" + lineage.debug() + ")"},
      {E::index_binding("f", binding), "IndexBinding { field: \"f\", source: " + binding.debug() + " }"},
      {E::merge_many_partial({"a", "b"}, a, "c", E::publish_conflict("c")),
       "MergeManyPartial { applied: [\"a\", \"b\"], tip: Multihash(" + A +
           "), failed: \"c\", source: PublishConflict { ref_name: \"c\" } }"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

// The alternate form puts fields and list elements on their own lines, four spaces deeper per
// level, with a comma even after the last one. The outermost closing brace has no comma.
TEST(DatasetErrorDebug, AlternateForms) {
  EXPECT_EQ(E::repeated_registry_key("merge", "k", 2).debug_alt(),
            "RepeatedRegistryKey {\n"
            "    phase: \"merge\",\n"
            "    key: \"k\",\n"
            "    occurrences: 2,\n"
            "}");
  const Multihash a = mh("a");
  // The list element and the text inside Config both sit at eight spaces, as they are two levels
  // deep. The Multihash stays on one line although Config, also a single-value form, is broken up.
  EXPECT_EQ(E::merge_many_partial({"a"}, a, "c", E::config("x")).debug_alt(),
            "MergeManyPartial {\n"
            "    applied: [\n"
            "        \"a\",\n"
            "    ],\n"
            "    tip: Multihash(" +
                a.to_base32() +
                "),\n"
                "    failed: \"c\",\n"
                "    source: Config(\n"
                "        \"x\",\n"
                "    ),\n"
                "}");
}

// The result of source() tests as true when there is a cause. Its get<T>() gives null when the
// cause has another type, so the pointers are checked before they are dereferenced.
TEST(DatasetErrorSource, ChainsThroughWrappedErrors) {
  const LineageError lineage = LineageError::edge_cycle();
  const IndexBindingError binding = IndexBindingError::no_field_param("k");

  const E build = E::build(lineage);
  ASSERT_TRUE(build.source());
  ASSERT_NE(build.source().get<LineageError>(), nullptr);
  EXPECT_EQ(*build.source().get<LineageError>(), lineage);
  EXPECT_EQ(build.source().display(), lineage.display());
  EXPECT_EQ(build.source().get<IndexBindingError>(), nullptr);

  const E bound = E::index_binding("f", binding);
  ASSERT_NE(bound.source().get<IndexBindingError>(), nullptr);
  EXPECT_EQ(*bound.source().get<IndexBindingError>(), binding);
  EXPECT_EQ(bound.source().debug(), binding.debug());

  const E merge = E::merge_many_partial({}, mh("t"), "c", E::publish_conflict("c"));
  // Here the cause is itself a DatasetError. The pointer is used after the temporary returned by
  // source() is gone, so it relies on merge staying in scope.
  const E* nested = merge.source().get<DatasetError>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(*nested, E::publish_conflict("c"));
  EXPECT_FALSE(nested->source());

  // Two levels: the chain continues through the nested error.
  const E outer = E::merge_many_partial({"x"}, mh("t"), "y", E::build(lineage));
  ASSERT_NE(outer.source().get<DatasetError>(), nullptr);
  // The merge error leads to Build, and Build to the LineageError. A source() call goes one step,
  // so code looking for a deeper cause has to repeat it.
  EXPECT_NE(outer.source().get<DatasetError>()->source().get<LineageError>(), nullptr);

  for (const E& e : {E::connector("c"), E::protocol("p"), E::schema("s"), E::config("c"), E::missing_field("m"),
                     E::publish_conflict("main")}) {
    EXPECT_FALSE(e.source()) << e.debug();
  }
}

// Connector, Protocol, Schema and Config keep the lower error they wrap as a
// value; their texts and equality read as the context followed by the
// source's display, exactly as the text-only forms of those kinds.
TEST(DatasetErrorSource, CausesKeepTheLowerError) {
  const ConnectorError missing = ConnectorError::not_found("a/b");
  const auto bad_tag = ModalityTag::parse("Video");
  ASSERT_FALSE(bad_tag.has_value());
  const ModalityTagError& tag = bad_tag.error();
  const E conflict = E::publish_conflict("main");
  // Pairs an error holding a cause with one built from the same full text. The two must be equal
  // and share a kind, yet only the first has a source().
  struct Case {
    E error;
    E as_text;
    std::string display;
    std::string debug;
    std::string source_display;
  };
  // The two-argument factories join prefix and cause with nothing in between, so the prefix brings
  // its own separator: `GET x: ` plus `not found: a/b`. Row order matters, because the typed
  // checks after the loop pick rows by index.
  const std::vector<Case> cases = {
      {E::connector("GET x: ", missing), E::connector("GET x: not found: a/b"), "connector: GET x: not found: a/b",
       "Connector(\"GET x: not found: a/b\")", missing.display()},
      {E::protocol("modality `Video`: ", tag), E::protocol("modality `Video`: " + tag.display()),
       "protocol: modality `Video`: " + tag.display(),
       "Protocol(" + debug_string("modality `Video`: " + tag.display()) + ")", tag.display()},
      {E::schema(tag), E::schema(tag.display()), "schema mismatch: " + tag.display(),
       "Schema(" + debug_string(tag.display()) + ")", tag.display()},
      {E::config("c: ", conflict), E::config("c: " + conflict.display()), "config: c: " + conflict.display(),
       "Config(" + debug_string("c: " + conflict.display()) + ")", conflict.display()},
      {E::undeclared_field("x", "Filter::Where "), E::schema("Filter::Where field `x` not declared in schema"),
       "schema mismatch: Filter::Where field `x` not declared in schema",
       "Schema(\"Filter::Where field `x` not declared in schema\")", "field `x` not declared in schema"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Equality looks past the stored cause, so a comparison with a text-only error still holds
    // once a cause is attached.
    EXPECT_EQ(c.error, c.as_text) << c.debug;
    EXPECT_EQ(c.error.kind(), c.as_text.kind());
    ASSERT_TRUE(c.error.source()) << c.debug;
    EXPECT_EQ(c.error.source().display(), c.source_display);
    EXPECT_FALSE(c.as_text.source()) << c.debug;
  }

  // Typed access reaches the lower error's kind without reading its text.
  const ConnectorError* failed = cases[0].error.source<ConnectorError>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind(), ConnectorError::Kind::NotFound);
  EXPECT_EQ(*failed, missing);
  EXPECT_EQ(cases[0].error.source<ModalityTagError>(), nullptr);
  ASSERT_NE(cases[1].error.source<ModalityTagError>(), nullptr);
  EXPECT_EQ(*cases[1].error.source<ModalityTagError>(), tag);
  ASSERT_NE(cases[3].error.source<DatasetError>(), nullptr);
  EXPECT_EQ(*cases[3].error.source<DatasetError>(), conflict);
  ASSERT_NE(cases[4].error.source<UndeclaredFieldError>(), nullptr);
  EXPECT_EQ(cases[4].error.source<UndeclaredFieldError>()->field, "x");

  // Equal texts of different kinds, or different texts, stay unequal.
  EXPECT_NE(E::connector("GET x: ", missing), E::protocol("GET x: ", missing));
  EXPECT_NE(E::connector("GET y: ", missing), E::connector("GET x: ", missing));
  EXPECT_NE(E::connector("GET x: ", missing), E::connector("GET x: ", ConnectorError::not_found("a/c")));

  // A verified read keeps the connector's error for a failed request, the
  // whole read error otherwise.
  const VerifiedReadError verification(RangeVerificationError::data_span_mismatch(0, 4, 0, 8));
  // The connector failure is unwrapped on the way: the source is the ConnectorError itself and not
  // the VerifiedReadError around it, so a search by type finds it as it would for a direct
  // request.
  const E request = dataset::connector_or_protocol_context("GET chunk", VerifiedReadError(missing));
  ASSERT_NE(request.source<ConnectorError>(), nullptr);
  EXPECT_EQ(*request.source<ConnectorError>(), missing);
  const E proof = dataset::connector_or_protocol_context("GET chunk", verification);
  // A failed verification has no connector error inside, so the VerifiedReadError is kept whole
  // and a search for ConnectorError gives null.
  ASSERT_NE(proof.source<VerifiedReadError>(), nullptr);
  EXPECT_EQ(*proof.source<VerifiedReadError>(), verification);
  EXPECT_EQ(proof.source<ConnectorError>(), nullptr);
}

TEST(DatasetErrorSource, LineageErrorConvertsToBuild) {
  auto fails = []() -> Result<int, LineageError> { return std::unexpected(LineageError::edge_cycle()); };
  auto caller = [&]() -> Result<int, DatasetError> {
    // KV_TRY returns early with the error of fails(), and the LineageError becomes a Build error
    // in that return without a named call. The `return 0` is not reached, as fails() has no
    // success path.
    KV_TRY(fails());
    return 0;
  };
  const auto r = caller();
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().get<E::Build>(), nullptr);
  EXPECT_EQ(r.error().get<E::Build>()->error, LineageError::edge_cycle());
}

// The helpers take a Result with a lower error type and give one with DatasetError. Comparing
// whole errors covers both the kind chosen and the wording.
TEST(DatasetErrorContext, SharedMappings) {
  const auto bad_tag = ModalityTag::parse("Video");
  ASSERT_FALSE(bad_tag.has_value());
  const ModalityTagError& tag_error = bad_tag.error();
  const auto empty_tag = ModalityTag::parse("");
  ASSERT_FALSE(empty_tag.has_value());

  struct Case {
    Result<int, DatasetError> got;
    E want;
  };
  const ScalarBTreePageError page = ScalarBTreePageError::missing_field("root");
  const RegistrationError unregistered = RegistrationError::unregistered("com.example.x.y");
  // The failing rows all map to Protocol but differ in context. modality_context quotes the tag it
  // was given, even an empty one as a bare pair of backticks, while modality_parse_error and
  // modality_class_error add no prefix.
  const std::vector<Case> cases = {
      {layer::scalar_index_context(Result<int, ScalarBTreePageError>(std::unexpected(page))),
       E::protocol("encode scalar B-tree page: " + page.display())},
      {exact_resolve::modality_context(Result<int, ModalityTagError>(std::unexpected(tag_error)), "Video"),
       E::protocol("modality `Video`: " + tag_error.display())},
      {dataset::modality_context(Result<int, ModalityTagError>(std::unexpected(tag_error)), "Video"),
       E::protocol("modality `Video`: " + tag_error.display())},
      {dataset::modality_context(Result<int, ModalityTagError>(std::unexpected(empty_tag.error())), ""),
       E::protocol("modality ``: " + empty_tag.error().display())},
      {dataset::modality_parse_error(Result<int, ModalityTagError>(std::unexpected(tag_error))),
       E::protocol(tag_error.display())},
      {dataset::modality_class_error(Result<int, RegistrationError>(std::unexpected(unregistered))),
       E::protocol(unregistered.display())},
      {dataset::modality_context(Result<int, ModalityTagError>(7), "Video"), E::config("unused")},
  };
  // The last row is the success case, so the loop stops before it and its `unused` error is never
  // compared.
  for (size_t i = 0; i + 1 < cases.size(); ++i) {
    ASSERT_FALSE(cases[i].got.has_value()) << i;
    EXPECT_EQ(cases[i].got.error(), cases[i].want) << i;
  }
  // Success passes through unchanged, void results too.
  ASSERT_TRUE(cases.back().got.has_value());
  EXPECT_EQ(*cases.back().got, 7);
  EXPECT_TRUE(layer::scalar_index_context(Result<void, ScalarBTreePageError>()).has_value());
}

// The kind depends on where the read failed: an error from the connector gives Connector, while a
// range verification error or a content mismatch gives Protocol.
TEST(DatasetErrorContext, VerifiedReadSplitsConnectorFromVerification) {
  const ConnectorError missing = ConnectorError::not_found("a/b");
  const VerifiedReadError from_connector(missing);
  const VerifiedReadError from_verification(RangeVerificationError::data_span_mismatch(0, 4, 0, 8));
  const VerifiedReadError mismatch = VerifiedReadError::content_mismatch(mh("x"), mh("y"));

  // This helper adds the colon and space itself, so the context is passed as `GET chunk`, unlike
  // the prefixes given to E::connector and E::protocol.
  EXPECT_EQ(dataset::connector_or_protocol_context("GET chunk", from_connector),
            E::connector("GET chunk: " + missing.display()));
  EXPECT_EQ(dataset::connector_or_protocol_context("GET chunk", from_verification),
            E::protocol("GET chunk: " + from_verification.display()));
  EXPECT_EQ(dataset::connector_or_protocol_context("verified scalar pack", mismatch),
            E::protocol("verified scalar pack: " + mismatch.display()));
  // The overload for a Result is given a ConnectorError, which turns into a VerifiedReadError as
  // the Result is built and then maps by the same rule as the bare error.
  const auto wrapped =
      dataset::connector_or_protocol_context("GET chunk", Result<int, VerifiedReadError>(std::unexpected(missing)));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind(), E::Kind::Connector);
}

}  // namespace error_test
}  // namespace kelvora
