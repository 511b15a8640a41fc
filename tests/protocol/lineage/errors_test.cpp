/*
 * Pins the exact wording that lineage, decode, checkpoint and backfill claim errors give from
 * display() and debug(). The errors are built directly in the tests, so no merge, decode or
 * checkpoint runs; what is checked is how arguments end up in the text. Most tests hold a table
 * that pairs an error with its expected string and loop over it with EXPECT, so one wrong text
 * does not hide the rest. Two of the loops also look at kind(): one to prove that no LineageError
 * kind was left out, the other to fix the numeric order of the backfill claim kinds. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/lineage/manifest.h"
#include "protocol/lineage/genesis.h"

namespace kelvora {
namespace errors_test {

using lineage::DecodeError;
using lineage::ValidationStage;

// One row of the display table. Rows are brace-initialised by position, so the error must stay
// ahead of its text.
struct TextCase {
  LineageError error;
  // Compared as a whole string, so punctuation and trailing spaces count.
  std::string display;
};

// Rows may stand in any order, and a kind may have several, because coverage is tracked per kind
// after the table rather than by position.
TEST(LineageErrorTexts, EveryVariantDisplaysItsText) {
  using E = LineageError;
  // Arguments are chosen so that swapped ones would show: coverage(7, 3) must print "[7, 3)" as
  // given, not sorted. The second seed_nodes_dropped row covers an empty list, where the text ends
  // right after the colon and space. The validation row expects only the detail of the wrapped
  // DecodeError; its stage does not appear here, though debug() does print it. In the
  // illegal_fusion row the dash is spelled as its three UTF-8 bytes, and the space after the last
  // one ends the hex escape.
  const std::vector<TextCase> cases = {
      {E::modality("Video", "modality `Video`: bad"), "modality `Video` is not well-formed: modality `Video`: bad"},
      {E::track_kind("discrete"), "`discrete` is not a TrackKind wire string"},
      {E::coverage(7, 3), "coverage [7, 3) is not half-open with t_min < t_max"},
      {E::duplicate_key("k", "manifest open fields"), "manifest open fields carries the key `k` twice"},
      {E::known_key_as_extension("ts"),
       "`ts` is a known top-level Manifest key and cannot be carried as an open extension"},
      {E::non_text_key("space_config"), "space_config has a non-string key"},
      {E::space_config_not_map(), "space_config must be a map"},
      {E::registry(RegistryError::declaration(TypeDeclarationError::duplicate_field("m", "f"))),
       "registry is not publishable: registry entry `m` repeats the field `f`"},
      {E::registry_patch_duplicate_upsert("k"), "registry patch upserts `k` more than once"},
      {E::registry_patch_duplicate_removal("k"), "registry patch removes `k` more than once"},
      {E::registry_patch_upsert_and_remove("k"), "registry patch both upserts and removes `k`"},
      {E::registry_patch_removal_missed("k"),
       "registry patch removes `k`, which the registry does not carry. A removal that hits nothing is refused "
       "rather than ignored: the caller meant something the Manifest does not have"},
      {E::registry_patch_ambiguous_key("k", 3),
       "the registry carries `k` 3 times, so a patch cannot say which occurrence it means"},
      {E::ambiguous_index_binding("a, b"),
       "modalities a, b carry more than one distinct index binding; which one a field resolves to is not "
       "recorded, so the Manifest cannot be published"},
      {E::shared_indexed_modality("text.utf8", "x, y"),
       "fields x, y share modality `text.utf8`, which binds an index. Two fields cannot share one index: "
       "whichever is queried, the answers come from the other's data as well"},
      {E::active_binding_absent("retire", "id"), "retire: no active binding `id`"},
      {E::container_too_large(1048577, 1048576), "lineage container is 1048577 bytes, over the 1048576 limit"},
      {E::encode(LineageEncodeError::cbor("boom")), "canonical CBOR encoding failed: boom"},
      {E::parent_absent("p"), "an edge names parent `p`, absent from the graph"},
      {E::seed_index_out_of_range(4, 2), "seed index 4 addresses no node (len 2)"},
      {E::active_index_duplicate(1), "seed names node 1 active twice"},
      {E::seed_self_edge(2), "seed edge 2 is a self-edge"},
      {E::seed_child_has_two_parents(5), "seed child 5 has two parents"},
      {E::active_logical_collision("f"), "two active bindings share the logical binding for field `f`"},
      {E::conflicting_edge("c"), "two edges give child `c` different exact parents"},
      {E::conflicting_node("n"), "two different declarations offered for binding `n`"},
      {E::seed_nodes_dropped({"a", "b"}), "closure dropped seeded nodes: a, b"},
      {E::seed_nodes_dropped({}), "closure dropped seeded nodes: "},
      {E::edge_cycle(), "the edge relation contains a cycle"},
      {E::timeline_missing("t"), "the graph references timeline `t`, absent from `timelines`"},
      {E::parent_hash_mismatch("d", "a"),
       "parent declared as `d` is actually `a`; the result would claim descent from a Manifest that never held "
       "this content"},
      {E::fused_identity_not_new("f"), "field `f`: the offered fusion is one side's own binding, not a new Track"},
      {E::fused_role_disagreement("f", "base", "layer-of:x"),
       "field `f`: the two sides declare different structural roles (`base` and `layer-of:x`), so they do not "
       "agree on what the fused Track overlays; a fusion carries a role only when both sides name the same one"},
      {E::delete_modify_conflict("f"), "field `f`: one side deleted what the other changed"},
      {E::divergence_unresolved("f"), "field `f` diverged and has no fused binding"},
      {E::registry_alias_conflict("kelvora.schema, tessal.schema"),
       "trunk and branch disagree about one product key written under two spellings (kelvora.schema, "
       "tessal.schema). Upserting both would make them agree on a registry that carries the key twice, which "
       "every namespace-tolerant reader resolves by position. Retire one spelling before merging"},
      {E::spurious_registry_resolution("k"),
       "the merge resolution changes registry key `k`, which trunk and branch already agree about. A merge may "
       "reconcile only what its parents disagree about"},
      {E::spurious_fused_decision("f"), "a fused binding names field `f`, which did not diverge"},
      {E::duplicate_fused_decision("f"), "two fused bindings name field `f`"},
      {E::illegal_fusion("f", "why"), "field `f`: illegal fusion \xE2\x80\x94 why"},
      {E::registry_conflict(), "the two registries are not canonically equal"},
      {E::retained_state_conflict("k"), "retained state `k` differs between the two sides"},
      {E::validation(DecodeError::at_stage(ValidationStage::EdgeStructure, "self edge")),
       "structural validation: self edge"},
  };
  // One flag per kind, indexed by the enumerator's value. The size comes from Validation, so it
  // spans the whole enum only while Validation has the highest value; a kind placed after it means
  // changing this bound too.
  std::vector<bool> seen(static_cast<size_t>(LineageError::Kind::Validation) + 1);
  for (const auto& c : cases) {
    // The debug text is added to a failure so that the row can be identified even when the display
    // text is what broke.
    EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
    seen[static_cast<size_t>(c.error.kind())] = true;
  }
  // Fails for a kind that has no row above, which makes a new kind inside the range need its
  // display text here. The number reported is the enumerator's value, not a row number.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " untested";
}

// Debug texts name the kind and then its fields in a fixed order, in the style of Rust's derived
// Debug output.
TEST(LineageErrorTexts, DebugTextsFollowFieldOrder) {
  using E = LineageError;
  // Each row shows a different shape: strings are quoted, numbers are bare, lists use brackets,
  // and a kind without fields prints its name alone. Registry carries its inner error as already
  // rendered text in `detail`, while Encode and Validation nest the inner error's own debug form.
  // The last two rows cover the optional `kind`, as None and as Some(...). In the raw strings the
  // final parenthesis before the closing quote belongs to the delimiter, not to the expected text.
  const std::vector<std::pair<LineageError, std::string>> cases = {
      {E::duplicate_key("k", "w"), R"(DuplicateKey { key: "k", within: "w" })"},
      {E::shared_indexed_modality("m", "f"), R"(SharedIndexedModality { modality: "m", fields: "f" })"},
      {E::registry_patch_ambiguous_key("k", 2), R"(RegistryPatchAmbiguousKey { key: "k", occurrences: 2 })"},
      {E::coverage(1, 1), "Coverage { t_min: 1, t_max: 1 }"},
      {E::edge_cycle(), "EdgeCycle"},
      {E::registry_conflict(), "RegistryConflict"},
      {E::registry(RegistryError::declaration(TypeDeclarationError::duplicate_field("m", "f"))),
       R"(Registry { detail: "registry entry `m` repeats the field `f`" })"},
      {E::seed_nodes_dropped({"a", "b"}), R"(SeedNodesDropped { identities: ["a", "b"] })"},
      {E::encode(LineageEncodeError::cbor("x")), R"(Encode(Cbor { detail: "x" }))"},
      {E::validation(DecodeError::at_stage(ValidationStage::WireOrType, "d")),
       R"(Validation(DecodeError { at: Stage(WireOrType), detail: "d", kind: None }))"},
      {E::validation(DecodeError{lineage::ValidationSite::stage(ValidationStage::WireOrType), "big",
                                 lineage::ContainerTooLarge{2000000, 1048576, "lineage-v5"}}),
       R"(Validation(DecodeError { at: Stage(WireOrType), detail: "big", kind: Some(ContainerTooLarge { )"
       R"(actual_bytes: 2000000, limit_bytes: 1048576, form: "lineage-v5" }) }))"},
  };
  for (const auto& [error, debug] : cases) EXPECT_EQ(error.debug(), debug);
}

// The site goes in brackets before the detail. A validation stage is wrapped as Stage(...),
// whereas registry agreement is a site of its own and prints without that wrapper.
TEST(LineageErrorTexts, DecodeErrorShowsSiteThenDetail) {
  // Nothing here counts the stages, so a new one needs its row added by hand.
  const std::vector<std::pair<DecodeError, std::string>> cases = {
      {DecodeError::at_stage(ValidationStage::WireOrType, "container is missing `edges`"),
       "[Stage(WireOrType)] container is missing `edges`"},
      {DecodeError::at_stage(ValidationStage::OrderingOrDuplicate, "d"), "[Stage(OrderingOrDuplicate)] d"},
      {DecodeError::at_stage(ValidationStage::BindingSetCollision, "d"), "[Stage(BindingSetCollision)] d"},
      {DecodeError::at_stage(ValidationStage::EdgeStructure, "d"), "[Stage(EdgeStructure)] d"},
      {DecodeError::at_stage(ValidationStage::RoleAgreement, "d"), "[Stage(RoleAgreement)] d"},
      {DecodeError::at_stage(ValidationStage::AcyclicityOrClosure, "d"), "[Stage(AcyclicityOrClosure)] d"},
      {DecodeError::registry_agreement("registry: x"), "[RegistryAgreement] registry: x"},
  };
  for (const auto& [error, display] : cases) EXPECT_EQ(error.display(), display);
}

// A wrapped lineage error must read the same to a user as the bare one; only debug() reveals the
// extra layer, by putting Lineage(...) around it.
TEST(LineageErrorTexts, CheckpointErrorWrapsWithoutAddingText) {
  const LineageError inner = LineageError::edge_cycle();
  const CheckpointError wrapped(inner);
  EXPECT_EQ(wrapped.display(), inner.display());
  // ASSERT rather than EXPECT, because the next check dereferences this pointer.
  ASSERT_NE(wrapped.source<LineageError>(), nullptr);
  // Compares by value, so the wrapper must give back an equal error, not the same object.
  EXPECT_EQ(*wrapped.source<LineageError>(), inner);
  EXPECT_EQ(wrapped.debug(), "Lineage(EdgeCycle)");
  // Checkpoint errors made from plain text, unlike the wrapped one, do put a prefix of their own
  // before the message.
  EXPECT_EQ(CheckpointError::unsupported("x").display(), "unsupported ingest checkpoint: x");
  EXPECT_EQ(CheckpointError::encoding("y").display(), "checkpoint encoding: y");
}

TEST(LineageErrorTexts, BackfillClaimErrorTexts) {
  using B = BackfillClaimError;
  // Row order matters here: the loop below expects row i to hold the kind whose value is i, from
  // empty_range at 0 to malformed_decided_set at 12. A kind inserted in the middle needs its row
  // at the same position, and reordering the enum fails the test. For state_contradiction, the
  // arguments 3 and 10 must come out as "3 of 10 decided".
  const std::vector<std::pair<BackfillClaimError, std::string>> cases = {
      {B::empty_range(4, 4), "range [4, 4) is empty or inverted; every range needs start < end"},
      {B::non_canonical_ranges(2, "ranges must not overlap"), "ranges are not canonical at index 2: ranges must not overlap"},
      {B::duplicate_basis_anchor(9), "basis anchor 9 appears more than once; a claim's basis must be anchor-unique"},
      {B::range_beyond_basis(11, 10), "decided range end 11 exceeds basis item count 10"},
      {B::state_contradiction("complete", 3, 10, "why"), "state `complete` contradicts the decided set (3 of 10 decided): why"},
      {B::conflicting_target_records(7), "two target records at anchor 7 carry different bytes"},
      {B::undecided_target_record(5), "a target record exists at ordinal 5, which the claim leaves undecided"},
      {B::decided_set_shrinks(1), "succession shrinks the decided set: ordinal 1 was decided and is not"},
      {B::ordinal_flipped(3, "present", "absent"), "succession flips ordinal 3: present became absent"},
      {B::basis_changed(), "succession changes the claim basis"},
      {B::target_changed(), "succession changes the target logical binding or modality"},
      {B::merge_conflict(8, "d"), "merge conflict at ordinal 8: d"},
      {B::malformed_decided_set("m"), "decided-set object is malformed: m"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Ties the enumerator's numeric value to the row's position, so each kind in the table appears
    // exactly once.
    EXPECT_EQ(static_cast<size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
  // Debug keeps `decided` and `total` as separate named fields, where display() folds them into
  // one phrase.
  EXPECT_EQ(B::state_contradiction("partial", 0, 4, "x").debug(),
            R"(StateContradiction { state: "partial", decided: 0, total: 4, detail: "x" })");
  // A kind without fields prints just its name, with no braces.
  EXPECT_EQ(B::basis_changed().debug(), "BasisChanged");
}

}  // namespace errors_test
}  // namespace kelvora
