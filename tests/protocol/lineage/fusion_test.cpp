/*
 * Exercises the merge of a trunk and a branch over a common base: which active bindings survive,
 * which logical bindings come out as diverged, which registry keys are disputed, and which inputs
 * are refused. Most tests hand MergeSides a sealed base and one builder edit per side, then
 * compare the plan or LineageError that fuse() returns. Where a state cannot come out of the
 * builder, or one input must be of another kind, lineage::fuse_bindings is called directly with
 * chosen Manifests. The per-key registry comparison is also tested alone through
 * registry::disputed_keys.
 */
#include "protocol/lineage/fusion.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/panic.h"
#include "support/lineage_fixture.h"
#include "support/merge_fixture.h"

namespace kelvora {
namespace fusion_test {

using test::adding;
using test::fresh;
using test::hash_of;
using test::identity;
using test::MergeSides;
using test::patching;
using test::removing;
using test::replacing;
using test::root;
using test::sealed_parent;
using test::text;
using test::then;
using test::unchanged;
using test::with_role;

// The builder is handed plain fresh() entries, but plans are compared with entries that carry role
// "base". These two constants are that second form, so keys and identities computed from them
// match what a sealed base holds.
const TrackEntry kSrc = with_role(fresh("src", "src"), "base");
const TrackEntry kF = with_role(fresh("f", "f0"), "base");

// The merge base: `src` and, when asked, `f`, both base bindings.
VerifiedParent base_with(bool with_f, ManifestFields registry = {}) {
  // `src` is in every base built here, which gives each merge one binding that no edit touches.
  std::vector<TrackEntry> entries = {fresh("src", "src")};
  if (with_f) entries.push_back(fresh("f", "f0"));
  return sealed_parent(root(std::move(entries), std::move(registry)));
}

// The diverged map is keyed by timeline and field alone. A replaced track keeps both, so
// logical(kF) also names the conflict between c1 and c2.
LogicalBinding logical(const TrackEntry& e) { return LogicalBinding{e.timeline, e.field}; }

bool kept(const MergePlan& plan, const TrackEntry& e) { return plan.merged_active.contains(BindingOrderKey::of(e)); }

// The fusion table for field `f`, every side a base binding: one side's
// state is absent, as in the base (X), or changed to Track c1 or c2.
TEST(FuseBindings, FusionTableRowByRow) {
  // C1 and C2 mean the same track on either side, so C1 against C1 is an identical change and C1
  // against C2 a real disagreement.
  enum State { Absent, X, C1, C2 };
  auto entry = [](State s) -> std::optional<TrackEntry> {
    switch (s) {
      case Absent: return std::nullopt;
      case X: return kF;
      case C1: return with_role(fresh("f", "c1"), "base");
      case C2: return with_role(fresh("f", "c2"), "base");
    }
    return std::nullopt;
  };
  // From the base to a state.
  auto edit = [&](bool base_has_f, State s) -> test::BuilderEdit {
    // The same target state needs another edit depending on the base: reaching C1 is a replacement
    // when the base has `f` and an addition when it does not. X stands for the base's own `f`, so
    // a row without `f` in the base must not use it.
    if (s == X || (!base_has_f && s == Absent)) return unchanged;
    if (s == Absent) return removing(kF);
    if (base_has_f) return replacing(kF, fresh("f", s == C1 ? "c1" : "c2"));
    return adding(fresh("f", s == C1 ? "c1" : "c2"));
  };
  // Nothing and Diverged both leave `f` out of merged_active; only the diverged map tells them
  // apart. DeleteModify is the one outcome that yields an error and no plan.
  enum Outcome { KeepTrunk, KeepBranch, Nothing, Diverged, DeleteModify };
  struct Case {
    const char* name;
    bool base_has_f;
    State trunk, branch;
    Outcome outcome;
  };
  // A side equal to the base gives way to the side that changed. In "branch changes" the base and
  // trunk hold f0 and the branch c2, so c2 is kept. In "deleted on the branch" the trunk still
  // holds f0, so the deletion wins and `f` disappears.
  const Case cases[] = {
      {"unchanged on both", true, X, X, KeepTrunk},
      {"both add the same", false, C1, C1, KeepTrunk},
      {"both change the same way", true, C1, C1, KeepTrunk},
      {"both add differently", false, C1, C2, Diverged},
      {"trunk changes", true, C1, X, KeepTrunk},
      {"branch changes", true, X, C2, KeepBranch},
      {"both change differently", true, C1, C2, Diverged},
      {"added on the trunk", false, C1, Absent, KeepTrunk},
      {"deleted on the branch", true, X, Absent, Nothing},
      {"changed on the trunk, deleted on the branch", true, C1, Absent, DeleteModify},
      {"added on the branch", false, Absent, C2, KeepBranch},
      {"deleted on the trunk", true, Absent, X, Nothing},
      {"deleted on the trunk, changed on the branch", true, Absent, C2, DeleteModify},
      {"deleted on both", true, Absent, Absent, Nothing},
      {"in neither", false, Absent, Absent, Nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeSides sides(base_with(c.base_has_f), edit(c.base_has_f, c.trunk), edit(c.base_has_f, c.branch));
    auto plan = sides.fuse();
    // A refused merge has no plan to inspect, so this row must end before the checks below
    // dereference one.
    if (c.outcome == DeleteModify) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), LineageError::delete_modify_conflict("f"));
      EXPECT_EQ(plan.error().display(), "field `f`: one side deleted what the other changed");
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    // `src` is the same everywhere and stays.
    EXPECT_TRUE(kept(*plan, kSrc));
    const std::optional<TrackEntry> t = entry(c.trunk);
    const std::optional<TrackEntry> b = entry(c.branch);
    std::vector<BindingKey> f_keys;
    // Collecting everything besides `src` and comparing the whole list also catches a surplus
    // binding, such as c1 and c2 both being kept.
    for (const BindingKey& k : plan->merged_active) {
      if (k != BindingOrderKey::of(kSrc)) f_keys.push_back(k);
    }
    switch (c.outcome) {
      // Dereferencing t is valid because each KeepTrunk row has `f` on the trunk; likewise each
      // KeepBranch row has it on the branch.
      case KeepTrunk: EXPECT_EQ(f_keys, std::vector<BindingKey>{BindingOrderKey::of(*t)}); break;
      case KeepBranch: EXPECT_EQ(f_keys, std::vector<BindingKey>{BindingOrderKey::of(*b)}); break;
      case Nothing:
      case Diverged: EXPECT_TRUE(f_keys.empty()); break;
      case DeleteModify: break;
    }
    if (c.outcome == Diverged) {
      // Both sides are base bindings here, so the divergence is recorded with no expected parent.
      EXPECT_EQ(plan->diverged, (DivergedMap{{logical(kF), std::nullopt}}));
    } else {
      EXPECT_TRUE(plan->diverged.empty());
    }
    // Every binding of both sides is in the union graph, none flagged.
    for (const auto& side : {sides.trunk, sides.branch}) {
      // The union graph must also hold the binding that lost: with c1 on the trunk and f0 on the
      // branch, f0 is looked up here although only c1 is in merged_active.
      for (const TrackEntry& e : side.manifest->tracks.as_lineage()->active) {
        ASSERT_TRUE(plan->graph.bindings.contains(BindingOrderKey::of(e)));
      }
    }
    // Even nodes listed in merged_active have their flag unset, so a reader of the plan must take
    // the active set from merged_active and not from the graph.
    for (const auto& [key, node] : plan->graph.bindings) EXPECT_FALSE(node.active);
    EXPECT_EQ(plan->trunk_address, sides.trunk.address);
    EXPECT_EQ(plan->branch_address, sides.branch.address);
    EXPECT_EQ(plan->stamp, (WriterStamp{"kelvora/test union-merge", 100}));
  }
}

// Diverged Layers: the expected parent follows from the two sides' roles and
// exact parents. The base holds `src` and `f` = l0, a Layer of `src`.
TEST(FuseBindings, ExpectedParentOfDivergedLayers) {
  // `f` is added in a child Manifest because its Layer edge needs the reference of a `src` that
  // already exists. l0 then repeats that entry with its Layer role, so the edits below can name it
  // exactly.
  const VerifiedParent base = test::child_of(base_with(false), adding(fresh("f", "l0"), kSrc.ref()));
  const TrackEntry l0 = with_role(fresh("f", "l0"), test::layer_of("src"));
  const std::string base_vs_layer = "one side is base and the other a Layer; no fusion is defined";
  struct Case {
    const char* name;
    test::BuilderEdit trunk, branch;
    // When `illegal` is set the merge must fail with that detail. Otherwise `parent` is the
    // expected value in the diverged map, and an empty one means that the fusion is legal but has
    // no parent.
    std::optional<BindingRef> parent;
    std::optional<std::string> illegal;
  };
  // A replacement inherits the role of what it replaces, so a base binding is made by removing l0
  // and adding a new entry without a parent. In the second row t1 sits on `src` and b1 on l0; both
  // are Layers, but their exact parents differ, which is enough for a refusal.
  const Case cases[] = {
      {"two Layers over one parent", replacing(l0, fresh("f", "t1"), kSrc.ref()),
       replacing(l0, fresh("f", "b1"), kSrc.ref()), kSrc.ref(), std::nullopt},
      {"two Layers over different parents", replacing(l0, fresh("f", "t1"), kSrc.ref()),
       replacing(l0, fresh("f", "b1"), l0.ref()), std::nullopt,
       "the two Layers name different exact parents; no fusion is defined"},
      {"a Layer against a base binding", replacing(l0, fresh("f", "t1"), kSrc.ref()),
       then(removing(l0), adding(fresh("f", "b1"))), std::nullopt, base_vs_layer},
      {"a base binding against a Layer", then(removing(l0), adding(fresh("f", "t1"))),
       replacing(l0, fresh("f", "b1"), kSrc.ref()), std::nullopt, base_vs_layer},
      {"two base bindings", then(removing(l0), adding(fresh("f", "t1"))), then(removing(l0), adding(fresh("f", "b1"))),
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeSides sides(base, c.trunk, c.branch);
    auto plan = sides.fuse();
    if (c.illegal) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), LineageError::illegal_fusion("f", *c.illegal));
      // The three escaped bytes are the UTF-8 form of an em dash, which is part of the display
      // text.
      EXPECT_EQ(plan.error().display(), "field `f`: illegal fusion \xE2\x80\x94 " + *c.illegal);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->diverged, (DivergedMap{{logical(l0), c.parent}}));
  }

  // A replacement inherits role "base" with its exact parent: still two base
  // bindings, so no parent is expected.
  MergeSides based(base_with(true), replacing(kF, fresh("f", "t1"), kF.ref()),
                   replacing(kF, fresh("f", "b1"), kF.ref()));
  auto plan = based.fuse();
  ASSERT_TRUE(plan.has_value()) << plan.error().display();
  EXPECT_EQ(plan->diverged, (DivergedMap{{logical(kF), std::nullopt}}));
}

// Layers without edges cannot be sealed; Manifests assembled by hand show
// the remaining rows of the Layer rule.
TEST(FuseBindings, LayersWithoutEdges) {
  const TrackEntry p = with_role(fresh("p", "p"), "base");
  const TrackEntry t = with_role(fresh("f", "t"), test::layer_of("p"));
  const TrackEntry b = with_role(fresh("f", "b"), test::layer_of("p"));
  // Taking active entries and edges separately lets an entry claim a Layer role while no edge
  // backs it.
  auto side = [&](std::vector<TrackEntry> active, std::vector<LayerEdge> edges) {
    Manifest m;
    m.writer = "w";
    m.timelines = {hash_of("timeline")};
    LineageContainer c;
    c.active = std::move(active);
    c.edges = std::move(edges);
    m.tracks = std::move(c);
    return test::verified(std::move(m));
  };
  const VerifiedParent base = side({p}, {});
  {
    // The base lacks `f`, so t and b are two different additions. Neither has an edge, so the pair
    // diverges with no expected parent despite both Layer roles.
    auto plan = lineage::fuse_bindings(side({p, t}, {}), side({p, b}, {}), base.manifest, {});
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->diverged, (DivergedMap{{logical(t), std::nullopt}}));
  }
  // Now only t has an edge. Although b carries the same Layer role, the pair is refused as base
  // against Layer: the edge decides, not the role.
  auto plan = lineage::fuse_bindings(side({p, t}, {LayerEdge{t.ref(), p.ref()}}), side({p, b}, {}), base.manifest, {});
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(),
            LineageError::illegal_fusion("f", "one side is base and the other a Layer; no fusion is defined"));

  // Two active bindings of one logical binding would leave one of them out.
  const TrackEntry t2 = with_role(fresh("f", "t2"), "base");
  // The branch has no `f` at all, so this refusal comes from the trunk alone, where t and t2 share
  // one timeline and field.
  auto twice = lineage::fuse_bindings(side({p, t, t2}, {}), side({p}, {}), base.manifest, {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), LineageError::active_logical_collision("f"));
}

TEST(FuseBindings, UnionGraphConflicts) {
  const VerifiedParent base = base_with(true);
  const TrackEntry g = fresh("g", "g1");
  TrackEntry g_short = g;
  // Coverage is not part of a binding's identity, so g and g_short meet at one node of the union
  // graph with different contents.
  g_short.coverage = {0, 50};
  // Same identity, another coverage.
  MergeSides nodes(base, adding(g), adding(g_short));
  auto plan = nodes.fuse();
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error(), LineageError::conflicting_node(identity(g)));
  EXPECT_EQ(plan.error().display(), "two different declarations offered for binding `" + identity(g) + "`");

  // Same binding (the replacement inherits role "base"), two exact parents.
  MergeSides edges(base, replacing(kF, fresh("f", "f1"), kF.ref()), replacing(kF, fresh("f", "f1"), kSrc.ref()));
  // Both sides replace f0 with the same f1, so the tracks agree. The trunk's edge names f0 as
  // parent and the branch's names `src`, and one child may have only one exact parent.
  plan = edges.fuse();
  ASSERT_FALSE(plan.has_value());
  // The identity in the error includes the inherited role, so f1 is rebuilt with "base" to match
  // it.
  const TrackEntry f1 = with_role(fresh("f", "f1"), "base");
  EXPECT_EQ(plan.error(), LineageError::conflicting_edge(identity(f1)));
  EXPECT_EQ(plan.error().display(), "two edges give child `" + identity(f1) + "` different exact parents");
}

TEST(FuseBindings, IndexedEpochsAreRefusedFirst) {
  // An indexed-epoch Manifest, and a conflicting pair that would fail later.
  LineageBuilder v5 = root({fresh("src", "src")});
  v5.set_form(LineageForm::V5);
  const VerifiedParent epochs = sealed_parent(std::move(v5));
  const VerifiedParent plain = base_with(true);
  const VerifiedParent changed = test::child_of(plain, removing(kF));
  const std::string detail = "merge with indexed epochs is not supported; reopen the current Ref";
  // The indexed-epoch Manifest takes each position in turn: 0 is the trunk, 1 the branch and 2 the
  // base. The same error is expected from all three.
  for (int at = 0; at < 3; ++at) {
    SCOPED_TRACE(at);
    auto plan = lineage::fuse_bindings(at == 0 ? epochs : changed, at == 1 ? epochs : changed,
                                       at == 2 ? epochs.manifest : plain.manifest, {});
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(),
              LineageError::validation(lineage::DecodeError::at_stage(lineage::ValidationStage::WireOrType, detail)));
    // The display text leaves the stage out, so the equality check above is what pins WireOrType.
    EXPECT_EQ(plan.error().display(), "structural validation: " + detail);
  }
}

TEST(FuseBindings, LegacyInputIsACallerBug) {
  const VerifiedParent plain = base_with(true);
  Manifest legacy;
  legacy.tracks = ManifestTracks::legacy({});
  auto shared = std::make_shared<const Manifest>(legacy);
  // A legacy or null base breaks a precondition of the call, so it panics instead of returning a
  // LineageError that a caller might handle as a merge conflict.
  EXPECT_THROW((void)lineage::fuse_bindings(plain, plain, shared, {}), Panic);
  EXPECT_THROW((void)lineage::fuse_bindings(plain, plain, nullptr, {}), Panic);
}

TEST(DisputedKeys, ComparesCanonicalEncodingsPerKey) {
  // Two encodings of one map: keys in another order.
  const CborValue ab = test::map_of({{"a", text("1")}, {"bb", text("2")}});
  // Canonical encoding sorts map keys, so ab and ba give the same bytes and must not be disputed.
  const CborValue ba = test::map_of({{"bb", text("2")}, {"a", text("1")}});
  struct Case {
    const char* name;
    RegistryEntries trunk, branch;
    std::set<std::string> disputed;
  };
  // For one key the whole sequence of values counts: v, v against v differs in number, and v, w
  // against w, v differs in order. The order of entries with different keys has no effect, as the
  // last row shows.
  const Case cases[] = {
      {"equal", {{"k", text("v")}}, {{"k", text("v")}}, {}},
      {"canonically equal", {{"k", ab}}, {{"k", ba}}, {}},
      {"other value", {{"k", text("v")}}, {{"k", text("w")}}, {"k"}},
      {"only on the trunk", {{"k", text("v")}, {"t", text("v")}}, {{"k", text("v")}}, {"t"}},
      {"only on the branch", {{"k", text("v")}}, {{"b", text("v")}, {"k", text("v")}}, {"b"}},
      {"twice against once", {{"k", text("v")}, {"k", text("v")}}, {{"k", text("v")}}, {"k"}},
      {"same values, other order", {{"k", text("v")}, {"k", text("w")}}, {{"k", text("w")}, {"k", text("v")}}, {"k"}},
      {"entry order does not matter", {{"a", text("1")}, {"b", text("2")}}, {{"b", text("2")}, {"a", text("1")}}, {}},
  };
  for (const Case& c : cases) {
    auto disputed = registry::disputed_keys(c.trunk, c.branch);
    ASSERT_TRUE(disputed.has_value()) << c.name;
    EXPECT_EQ(*disputed, c.disputed) << c.name;
  }
  // Canonical CBOR here forbids floats, so the comparison fails with an Encode error. It does not
  // report "k" as disputed, even though the branch lacks that key.
  const RegistryEntries floats = {{"k", CborValue::floating(1.5)}};
  auto bad = registry::disputed_keys(floats, {});
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().kind(), LineageError::Kind::Encode);
  EXPECT_TRUE(bad.error().display().starts_with("canonical CBOR encoding failed: ")) << bad.error().display();
}

TEST(FuseBindings, RegistryDisputesAndSpellings) {
  const VerifiedParent base = base_with(true, {{"kelvora.schema", text("v1")}, {"kelvora.tombstones", text("h0")}});
  {
    // The comparison is between the two sides, not against the base: "kelvora.note" is disputed
    // although only the branch added it. "kelvora.schema" is patched by neither side and stays
    // out.
    MergeSides sides(base, patching({{"kelvora.tombstones", text("h1")}}),
                     patching({{"kelvora.tombstones", text("h2")}, {"kelvora.note", text("n")}}));
    auto plan = sides.fuse();
    ASSERT_TRUE(plan.has_value()) << plan.error().display();
    EXPECT_EQ(plan->disputed_keys, (std::set<std::string>{"kelvora.note", "kelvora.tombstones"}));
  }
  const std::string alias =
      "trunk and branch disagree about one product key written under two spellings (kelvora.x, tessal.x). "
      "Upserting both would make them agree on a registry that carries the key twice, which every "
      "namespace-tolerant reader resolves by position. Retire one spelling before merging";
  // One spelling on each side, in either direction.
  for (bool trunk_canonical : {true, false}) {
    SCOPED_TRACE(trunk_canonical);
    auto canonical = patching({{"kelvora.x", text("1")}});
    auto legacy = patching({{"tessal.x", text("1")}});
    // Both spellings carry the same value "1", so the conflict comes from the names alone. The
    // error lists the keys in one fixed order whichever side holds which spelling.
    MergeSides sides(base, trunk_canonical ? canonical : legacy, trunk_canonical ? legacy : canonical);
    auto plan = sides.fuse();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), LineageError::registry_alias_conflict("kelvora.x, tessal.x"));
    EXPECT_EQ(plan.error().display(), alias);
  }
}

}  // namespace fusion_test
}  // namespace kelvora
