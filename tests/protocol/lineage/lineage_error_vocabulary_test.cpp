// Debug texts, positions and causes of the lineage, index-binding and
// registry errors, and the display text of a lineage validation failure,
// which carries the debug text of where validation stopped.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "protocol/lineage/errors.h"
#include "protocol/registry/index_binding.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_error.h"
#include "support/debug_rows.h"

namespace kelvora {
namespace lineage_error_vocabulary_test {

using lineage::ContainerTooLarge;
using lineage::DecodeError;
using lineage::ValidationSite;
using lineage::ValidationStage;

using test::expect_variant_table;
using test::named;
using test::unit;
using test::q;

// Each row pairs an error made by its factory with its expected debug text. named() and unit()
// build that text from a variant name and its fields; rows with nested values spell out both
// forms, first the one-line text and then the indented one.
TEST(LineageErrorVocabulary, EveryVariant) {
  using L = LineageError;
  // Nests a size record inside a DecodeError so that the validation row covers every level: the
  // variant, the site, the detail and the optional kind. The actual size, 2000000, is above the
  // limit of 1048576, as in a real refusal.
  const DecodeError oversized{ValidationSite::stage(ValidationStage::WireOrType), "too big",
                              ContainerTooLarge{2000000, 1048576, "lineage"}};
  // The lineage error keeps only the display text of this registry error, so its row expects one
  // quoted string and not a nested debug record.
  const RegistryError registry =
      RegistryError::declaration(TypeDeclarationError::duplicate_type_declaration("a.b"));
  // Text fields go through q() and appear quoted, while numbers stand bare. Escaping needs care in
  // the rows written by hand: the literal "b\\c" holds one backslash, its debug text shows two,
  // and the indented form, written as an ordinary literal, needs four. In the indented form each
  // list element and each field gets its own line with a trailing comma.
  expect_variant_table<L>({
      {L::modality("Bad", "upper"), named("Modality", {{"tag", q("Bad")}, {"detail", q("upper")}})},
      {L::track_kind("sometimes"), named("TrackKind", {{"kind", q("sometimes")}})},
      {L::coverage(9, 3), named("Coverage", {{"t_min", "9"}, {"t_max", "3"}})},
      {L::duplicate_key("k", "registry"), named("DuplicateKey", {{"key", q("k")}, {"within", q("registry")}})},
      {L::known_key_as_extension("parents"), named("KnownKeyAsExtension", {{"key", q("parents")}})},
      {L::non_text_key("space_config"), named("NonTextKey", {{"within", q("space_config")}})},
      {L::space_config_not_map(), unit("SpaceConfigNotMap")},
      {L::registry(registry), named("Registry", {{"detail", q(registry.display())}})},
      {L::registry_patch_duplicate_upsert("k1"), named("RegistryPatchDuplicateUpsert", {{"key", q("k1")}})},
      {L::registry_patch_duplicate_removal("k2"), named("RegistryPatchDuplicateRemoval", {{"key", q("k2")}})},
      {L::registry_patch_upsert_and_remove("k3"), named("RegistryPatchUpsertAndRemove", {{"key", q("k3")}})},
      {L::registry_patch_removal_missed("k4"), named("RegistryPatchRemovalMissed", {{"key", q("k4")}})},
      {L::registry_patch_ambiguous_key("k5", 2),
       named("RegistryPatchAmbiguousKey", {{"key", q("k5")}, {"occurrences", "2"}})},
      {L::ambiguous_index_binding("a.b, c.d"), named("AmbiguousIndexBinding", {{"modalities", q("a.b, c.d")}})},
      {L::shared_indexed_modality("m.x", "f, g"),
       named("SharedIndexedModality", {{"modality", q("m.x")}, {"fields", q("f, g")}})},
      {L::active_binding_absent("layer", "id1"),
       named("ActiveBindingAbsent", {{"operation", q("layer")}, {"identity", q("id1")}})},
      {L::container_too_large(2000000, 1048576),
       named("ContainerTooLarge", {{"actual_bytes", "2000000"}, {"limit_bytes", "1048576"}})},
      {L::encode(LineageEncodeError::cbor("writer \"x\"")),
       {R"(Encode(Cbor { detail: "writer \"x\"" }))",
        "Encode(\n    Cbor {\n        detail: \"writer \\\"x\\\"\",\n    },\n)"}},
      {L::parent_absent("p"), named("ParentAbsent", {{"parent", q("p")}})},
      {L::seed_index_out_of_range(5, 3), named("SeedIndexOutOfRange", {{"index", "5"}, {"len", "3"}})},
      {L::active_index_duplicate(1), named("ActiveIndexDuplicate", {{"index", "1"}})},
      {L::seed_self_edge(2), named("SeedSelfEdge", {{"index", "2"}})},
      {L::seed_child_has_two_parents(3), named("SeedChildHasTwoParents", {{"index", "3"}})},
      {L::active_logical_collision("f"), named("ActiveLogicalCollision", {{"field", q("f")}})},
      {L::conflicting_edge("c"), named("ConflictingEdge", {{"child", q("c")}})},
      {L::conflicting_node("n"), named("ConflictingNode", {{"identity", q("n")}})},
      {L::seed_nodes_dropped({"a", "b\\c"}),
       {R"(SeedNodesDropped { identities: ["a", "b\\c"] })",
        "SeedNodesDropped {\n    identities: [\n        \"a\",\n        \"b\\\\c\",\n    ],\n}"}},
      {L::edge_cycle(), unit("EdgeCycle")},
      {L::timeline_missing("t"), named("TimelineMissing", {{"timeline", q("t")}})},
      {L::parent_hash_mismatch("d", "a"), named("ParentHashMismatch", {{"declared", q("d")}, {"actual", q("a")}})},
      {L::fused_identity_not_new("f"), named("FusedIdentityNotNew", {{"field", q("f")}})},
      {L::fused_role_disagreement("f", "layer", "index"),
       named("FusedRoleDisagreement", {{"field", q("f")}, {"trunk", q("layer")}, {"branch", q("index")}})},
      {L::delete_modify_conflict("f"), named("DeleteModifyConflict", {{"field", q("f")}})},
      {L::divergence_unresolved("f"), named("DivergenceUnresolved", {{"field", q("f")}})},
      {L::registry_alias_conflict("kelvora.x / tessal.x"),
       named("RegistryAliasConflict", {{"keys", q("kelvora.x / tessal.x")}})},
      {L::spurious_registry_resolution("k"), named("SpuriousRegistryResolution", {{"key", q("k")}})},
      {L::spurious_fused_decision("f"), named("SpuriousFusedDecision", {{"field", q("f")}})},
      {L::duplicate_fused_decision("f"), named("DuplicateFusedDecision", {{"field", q("f")}})},
      {L::illegal_fusion("f", "why"), named("IllegalFusion", {{"field", q("f")}, {"detail", q("why")}})},
      {L::registry_conflict(), unit("RegistryConflict")},
      {L::retained_state_conflict("k"), named("RetainedStateConflict", {{"key", q("k")}})},
      {L::validation(oversized),
       {R"(Validation(DecodeError { at: Stage(WireOrType), detail: "too big", kind: Some(ContainerTooLarge { )"
        R"(actual_bytes: 2000000, limit_bytes: 1048576, form: "lineage" }) }))",
        "Validation(\n    DecodeError {\n        at: Stage(\n            WireOrType,\n        ),\n"
        "        detail: \"too big\",\n        kind: Some(\n            ContainerTooLarge {\n"
        "                actual_bytes: 2000000,\n                limit_bytes: 1048576,\n"
        "                form: \"lineage\",\n            },\n        ),\n    },\n)"}},
  });
}

// The display text of a validation failure embeds the site's debug text.
TEST(LineageErrorVocabulary, ValidationSiteInDecodeErrorDisplay) {
  // `debug` is the one-line debug text of the site; the checks below reuse it inside the display
  // and debug texts of a whole DecodeError.
  struct Case {
    ValidationSite site;
    std::string debug;
  };
  // The six stages print wrapped in Stage(...), while registry agreement is a site of its own and
  // prints without a wrapper. Since the display text embeds these names, renaming a stage changes
  // the message as well.
  const std::vector<Case> cases = {
      {ValidationSite::stage(ValidationStage::WireOrType), "Stage(WireOrType)"},
      {ValidationSite::stage(ValidationStage::OrderingOrDuplicate), "Stage(OrderingOrDuplicate)"},
      {ValidationSite::stage(ValidationStage::BindingSetCollision), "Stage(BindingSetCollision)"},
      {ValidationSite::stage(ValidationStage::EdgeStructure), "Stage(EdgeStructure)"},
      {ValidationSite::stage(ValidationStage::RoleAgreement), "Stage(RoleAgreement)"},
      {ValidationSite::stage(ValidationStage::AcyclicityOrClosure), "Stage(AcyclicityOrClosure)"},
      {ValidationSite::registry_agreement(), "RegistryAgreement"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.site), c.debug);
    // The quotes in the detail separate the two texts: display() copies them as they are, and the
    // debug text escapes them. The empty kind is printed as None in the debug text and does not
    // appear in the display text at all.
    const DecodeError e{c.site, "roles \"differ\"", std::nullopt};
    EXPECT_EQ(e.display(), "[" + c.debug + "] roles \"differ\"");
    EXPECT_EQ(debug_string(e), "DecodeError { at: " + c.debug + R"(, detail: "roles \"differ\"", kind: None })");
  }
  // The two factories must give the same bracketed prefix as a DecodeError assembled field by
  // field above.
  EXPECT_EQ(DecodeError::at_stage(ValidationStage::RoleAgreement, "d").display(), "[Stage(RoleAgreement)] d");
  EXPECT_EQ(DecodeError::registry_agreement("d").display(), "[RegistryAgreement] d");
  // The indented form breaks even a single-value wrapper over three lines, with a comma after the
  // value.
  EXPECT_EQ(debug_string_alt(ValidationSite::stage(ValidationStage::EdgeStructure)), "Stage(\n    EdgeStructure,\n)");
}

TEST(IndexBindingErrorVocabulary, EveryVariant) {
  using I = IndexBindingError;
  // Several factories take two or more texts of the same type, so a swapped pair would still
  // compile; distinct values in the rows make it show. For wrong_type the found type comes before
  // the expected one. Joined lists such as "k1, k2" are a single text field and are quoted as a
  // whole, unlike the identities of SeedNodesDropped, which print as a list. Counts such as 3 and
  // 2 are numbers and stay unquoted.
  expect_variant_table<I>({
      {I::legacy_shape("text.bm25", "params"), named("LegacyShape", {{"key", q("text.bm25")}, {"offending", q("params")}})},
      {I::missing("k", "index"), named("Missing", {{"key", q("k")}, {"field", q("index")}})},
      {I::wrong_type("k", "index", "text", "bytes"),
       named("WrongType", {{"key", q("k")}, {"field", q("index")}, {"found", q("text")}, {"expected", q("bytes")}})},
      {I::bad_hash("k", "index", "wrong length"),
       named("BadHash", {{"key", q("k")}, {"field", q("index")}, {"detail", q("wrong length")}})},
      {I::unparseable_key("K", "upper"), named("UnparseableKey", {{"key", q("K")}, {"detail", q("upper")}})},
      {I::unknown_algorithm("foo", "bm25"), named("UnknownAlgorithm", {{"algorithm", q("foo")}, {"expected", q("bm25")}})},
      {I::field_does_not_round_trip("k", "a.b", "a"),
       named("FieldDoesNotRoundTrip", {{"key", q("k")}, {"field", q("a.b")}, {"parsed", q("a")}})},
      {I::no_field_param("k"), named("NoFieldParam", {{"key", q("k")}})},
      {I::ambiguous("k", 3), named("Ambiguous", {{"key", q("k")}, {"distinct", "3"}})},
      {I::no_algorithm_in_key("k", "bm25"), named("NoAlgorithmInKey", {{"key", q("k")}, {"expected", q("bm25")}})},
      {I::multiple_algorithms_in_key("k", "bm25, splade"),
       named("MultipleAlgorithmsInKey", {{"key", q("k")}, {"found", q("bm25, splade")}})},
      {I::algorithm_mismatch("k", "bm25", "splade"),
       named("AlgorithmMismatch", {{"key", q("k")}, {"in_key", q("bm25")}, {"in_value", q("splade")}})},
      {I::ambiguous_for_field("f", "text", 2, "k1, k2"),
       named("AmbiguousForField", {{"field", q("f")}, {"kind", q("text")}, {"count", "2"}, {"keys", q("k1, k2")}})},
      {I::source_track_not_in_manifest("k", "f", "t1"),
       named("SourceTrackNotInManifest", {{"key", q("k")}, {"field", q("f")}, {"source_track", q("t1")}})},
      {I::source_track_stale("k", "f", "t1", "t2"),
       named("SourceTrackStale",
             {{"key", q("k")}, {"field", q("f")}, {"source_track", q("t1")}, {"actual", q("t2")}})},
  });
}

// Covers both registry enumerations together because one can carry the other: a kind resolution
// that fails on an ambiguous registration holds the declaration error that caused it.
TEST(RegistryErrorVocabulary, TypeDeclarationAndKindResolution) {
  using T = TypeDeclarationError;
  using K = KindResolutionError;
  // In HalfDeclaration the second argument names the field that is present, not the one that is
  // absent, so "kind" is printed under `present`.
  expect_variant_table<T>({
      {T::duplicate_type_declaration("a.b"), named("DuplicateTypeDeclaration", {{"modality", q("a.b")}})},
      {T::duplicate_field("a.b", "kind"), named("DuplicateField", {{"modality", q("a.b")}, {"field", q("kind")}})},
      {T::malformed_declaration("a.b"), named("MalformedDeclaration", {{"modality", q("a.b")}})},
      {T::half_declaration("a.b", "kind"), named("HalfDeclaration", {{"modality", q("a.b")}, {"present", q("kind")}})},
      {T::product_key_alias("kelvora.x", "tessal.x"),
       named("ProductKeyAlias", {{"canonical", q("kelvora.x")}, {"legacy", q("tessal.x")}})},
  });
  // One declaration error serves both the debug table and the check of the wrapped cause, so both
  // look at the same value.
  const T declaration = T::half_declaration("a.b", "kind");
  // AmbiguousRegistration prints the debug text of the wrapped error inside its own, so a change
  // to HalfDeclaration's fields must be carried into this row too. The other rows hold plain
  // texts.
  expect_variant_table<K>({
      {K::malformed_tag("A", "upper"), named("MalformedTag", {{"tag", q("A")}, {"message", q("upper")}})},
      {K::ambiguous_registration(declaration),
       {R"(AmbiguousRegistration(HalfDeclaration { modality: "a.b", present: "kind" }))",
        "AmbiguousRegistration(\n    HalfDeclaration {\n        modality: \"a.b\",\n        present: \"kind\",\n"
        "    },\n)"}},
      {K::unregistered("com.example.x.y"), named("Unregistered", {{"tag", q("com.example.x.y")}})},
      {K::unknown_builtin("blob.raw"), named("UnknownBuiltin", {{"tag", q("blob.raw")}})},
      {K::missing_field("t", "object_kind"), named("MissingField", {{"tag", q("t")}, {"field", q("object_kind")}})},
      {K::bad_kind("t", "kind", "map"), named("BadKind", {{"tag", q("t")}, {"field", q("kind")}, {"value", q("map")}})},
  });
  // Only AmbiguousRegistration wraps an error.
  const K wrapped = K::ambiguous_registration(declaration);
  // source<T>() returns a pointer that is null when no cause of that type is held, so it must be
  // checked before the comparison dereferences it.
  ASSERT_NE(wrapped.source<T>(), nullptr);
  EXPECT_EQ(*wrapped.source<T>(), declaration);
  // The remaining kinds store only texts, so asking them for a cause gives null and does not fail.
  EXPECT_EQ(K::bad_kind("t", "kind", "x").source<T>(), nullptr);
  EXPECT_EQ(K::malformed_tag("t", "m").source<T>(), nullptr);
}

// Hexadecimal integers reach nested records; texts stay as they are.
TEST(LineageErrorVocabulary, HexadecimalRequest) {
  // The detail "10" and the form "ab" look like numbers on purpose: if the hexadecimal request
  // reached text fields, or if quoting were lost, the output would change visibly.
  const LineageError e = LineageError::validation(
      DecodeError{ValidationSite::registry_agreement(), "10", ContainerTooLarge{255, 4096, "ab"}});
  // 255 becomes ff or FF, which is what tells the two modes apart. 4096 becomes 1000 in both, as
  // it has no letter digits. No 0x prefix is expected.
  for (auto [hex, big, limit] : {std::tuple{DebugHex::Lower, "ff", "1000"}, std::tuple{DebugHex::Upper, "FF", "1000"}}) {
    std::string out;
    // The sink writes into `out`, which is declared inside the loop so that each mode starts with
    // an empty string.
    StringSink sink(out);
    // With alternate off the text stays on one line, so the hexadecimal setting is tested apart
    // from indentation.
    ASSERT_TRUE(debug_to(sink, e, {.alternate = false, .hex = hex}).has_value());
    // The integers sit inside the optional kind of a DecodeError inside the lineage error, so this
    // text only matches if the setting is handed down through each of those levels.
    EXPECT_EQ(out, std::string(R"(Validation(DecodeError { at: RegistryAgreement, detail: "10", )") +
                       "kind: Some(ContainerTooLarge { actual_bytes: " + big + ", limit_bytes: " + limit +
                       R"(, form: "ab" }) }))");
  }
}

}  // namespace lineage_error_vocabulary_test
}  // namespace kelvora
