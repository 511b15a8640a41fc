/*
 * Exercises LineageBuilder from its two starting points, a validated seed and a verified parent
 * manifest, through graph, claim and registry edits to the Manifest that finish() seals. Edits
 * chained here consume the builder and return either the changed builder or a LineageError, so
 * tests move the builder in and reassign the result; set_form is the exception and changes it in
 * place. A builder moved into a refused edit is not used again, and refusal cases therefore start
 * from a new child. Family supplies a small sealed parent with both active and lineage-only
 * bindings, which later tests branch from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace builder_test {

using test::fresh;
using test::hash_of;
using test::identity;
using test::layer_of;
using test::map_of;
using test::root;
using test::sealed_parent;
using test::text;
using test::with_role;

// Registry key under which the patch test places entries that fail registry validation.
const char* const kLidar = "com.example.lab.lidar.pcd";

// Lists active and lineage-only bindings alike, in the key order of the bindings map. The entries
// are copies, so the result outlives later edits to the builder.
std::vector<TrackEntry> entries_of(const LineageBuilder& b) {
  std::vector<TrackEntry> out;
  for (const auto& [key, node] : b.bindings()) out.push_back(node.entry);
  return out;
}

// Activity is looked up by ref alone. An entry straight from fresh() can be passed even when the
// bound one has a different role.
bool is_active(const LineageBuilder& b, const TrackEntry& e) { return b.is_active(e.ref()); }

// Looks up by order key, so a caller can pass a newly made entry and read back the role the
// builder gave it. at() throws if the key is not bound. The reference points into the builder:
// copy the entry if it must survive the next edit.
const TrackEntry& bound(const LineageBuilder& b, const TrackEntry& e) {
  return b.bindings().at(BindingOrderKey::of(e)).entry;
}

// A parent holding `camera` (base, active), `camera` v0 (lineage, parent of
// the active one) and `depth` (a layer of the active camera).
struct Family {
  // Declaration order matters: v0 and v1 must be initialised before parent, because make_parent
  // reads them to build it.
  TrackEntry v0 = with_role(fresh("camera", "cam-v0"), "base");
  TrackEntry v1 = with_role(fresh("camera", "cam-v1"), "base");
  TrackEntry depth = with_role(fresh("depth", "depth"), layer_of("cam-v1"));
  VerifiedParent parent = make_parent(v0, v1);

  // Static because it runs while the Family is still being constructed; it sees only the entries
  // passed to it.
  static VerifiedParent make_parent(const TrackEntry& v0, const TrackEntry& v1) {
    LineageBuilder b = root({fresh("camera", "cam-v0")});
    // v0 appears twice: first as the binding to retire, then as the exact parent of its
    // replacement. This gives the edge v1 to v0 and leaves v0 in the graph as lineage. The
    // replacement inherits role base from v0, where adding it with that parent would give
    // layer-of:cam-v0.
    b = std::move(b).replace_active_binding(v0.ref(), fresh("camera", "cam-v1"), v0.ref()).value();
    // Adds the second edge, depth to v1. Tests that count two edges in an unedited child rely on
    // these two.
    b = lineage::layer_role(std::move(b), fresh("depth", "depth"), v1).value();
    return sealed_parent(std::move(b));
  }
  // Builds a new builder from the same parent on each call, so one refused or consumed builder
  // does not affect the next case.
  LineageBuilder child() const { return LineageBuilder::from_parent(parent, "kelvora/test step", 9).value(); }
};

// ---------------------------------------------------------------------------
// Seed

TEST(LineageSeed, RefusesIndicesOutOfRangeAndRepeatedActive) {
  struct Case {
    const char* name;
    std::vector<size_t> active;
    // Each pair holds the child index first and the parent index second, both into the entry list.
    std::vector<std::pair<size_t, size_t>> derivations;
    std::string error;
  };
  // Two entries are passed below, so the valid indices are 0 and 1. In {5, 9} both ends are out of
  // range and 5 is reported, because the child is tested first. In {1, 2, 2} the first 2 already
  // fails the range test, so its repetition is not reached. In {1, 1} with {7, 0} the repeated
  // active node wins over the bad derivation.
  const Case cases[] = {
      {"active twice", {0, 0}, {}, "seed names node 0 active twice"},
      {"derivation parent out of range", {0}, {{0, 2}}, "seed index 2 addresses no node (len 2)"},
      {"derivation child first", {}, {{5, 9}}, "seed index 5 addresses no node (len 2)"},
      {"range tested before repetition", {1, 2, 2}, {}, "seed index 2 addresses no node (len 2)"},
      {"active checked before derivations", {1, 1}, {{7, 0}}, "seed names node 1 active twice"},
  };
  for (const Case& c : cases) {
    auto seed = LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt, {fresh("a", "a"), fresh("b", "b")},
                                    c.active, c.derivations);
    ASSERT_FALSE(seed.has_value()) << c.name;
    EXPECT_EQ(seed.error().display(), c.error) << c.name;
  }
}

// Covers faults that create() lets through because its indices are all in range. They surface only
// when from_seed() builds the graph.
TEST(LineageSeed, FromSeedRefusesMalformedDerivationsAndCollisions) {
  struct Case {
    const char* name;
    std::vector<TrackEntry> entries;
    std::vector<size_t> active;
    std::vector<std::pair<size_t, size_t>> derivations;
    LineageError error;
  };
  const std::vector<TrackEntry> three = {fresh("a", "a"), fresh("b", "b"), fresh("c", "c")};
  // Has the same field and address as fresh("a", "a") but kind event, so the two share one
  // identity while declaring different things.
  const TrackEntry a_other_kind = fresh("a", "a", "video.h264", "timeline", "event");
  // The numbers in the errors are node indices, not positions in the derivation list: {2, 2} is
  // the second pair, yet the error carries 2. In the two-parents row, child 1 is given parents 0
  // and 2. The logical collision comes from two active entries for field a at different addresses.
  const Case cases[] = {
      {"self edge", three, {0}, {{0, 1}, {2, 2}}, LineageError::seed_self_edge(2)},
      {"two parents", three, {0}, {{1, 0}, {1, 2}}, LineageError::seed_child_has_two_parents(1)},
      {"logical collision", {fresh("a", "a"), fresh("a", "a2", "video.h265")}, {0, 1}, {},
       LineageError::active_logical_collision("a")},
      {"conflicting node", {fresh("a", "a"), a_other_kind}, {0}, {},
       LineageError::conflicting_node(identity(a_other_kind))},
  };
  for (const Case& c : cases) {
    auto seed = LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt, c.entries, c.active, c.derivations);
    // The seed itself must be accepted, or the row would not be testing from_seed().
    ASSERT_TRUE(seed.has_value()) << c.name;
    auto b = LineageBuilder::from_seed(std::move(seed).value(), "w", 1);
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_EQ(b.error(), c.error) << c.name;
  }
  EXPECT_EQ(LineageError::seed_self_edge(2).display(), "seed edge 2 is a self-edge");
  EXPECT_EQ(LineageError::seed_child_has_two_parents(1).display(), "seed child 1 has two parents");
}

TEST(LineageSeed, FromSeedBuildsRolesEdgesAndSeeds) {
  const std::vector<TrackEntry> entries = {fresh("video", "video"), fresh("feat", "feat"), fresh("old", "old")};
  ManifestFields extensions = {{"x-note", text("n")}};
  // Derivation {1, 0} makes feat a child of video. Index 2, old, is in neither list, so it becomes
  // a lineage-only node with role base. Active is given as {1, 0} to show that its order has no
  // effect on the seeds checked below.
  auto seed = LineageSeed::create({hash_of("t2"), hash_of("timeline")}, {{"kelvora.schema", map_of({})}}, extensions,
                                  map_of({{"crs", text("local")}}), entries, {1, 0}, {{1, 0}});
  LineageBuilder b = LineageBuilder::from_seed(std::move(seed).value(), "kelvora/test create", 42).value();

  EXPECT_EQ(bound(b, entries[0]).role, "base");
  EXPECT_EQ(bound(b, entries[1]).role, layer_of("video"));
  EXPECT_EQ(bound(b, entries[2]).role, "base");
  EXPECT_TRUE(is_active(b, entries[0]));
  EXPECT_TRUE(is_active(b, entries[1]));
  EXPECT_FALSE(is_active(b, entries[2]));
  ASSERT_EQ(b.edges().size(), 1u);
  // The edge map is keyed by the child, and the stored edge lists the child before its exact
  // parent.
  EXPECT_EQ(b.edges().begin()->second, (LayerEdge{entries[1].ref(), entries[0].ref()}));
  // Inactive entries count as seeds too, and the list follows the order of the entries.
  EXPECT_EQ(b.seeds(), (std::vector<BindingRef>{entries[0].ref(), entries[1].ref(), entries[2].ref()}));
  EXPECT_EQ(b.timelines(), (std::vector<Multihash>{hash_of("t2"), hash_of("timeline")}));
  EXPECT_TRUE(b.parents().empty());
  EXPECT_EQ(b.form(), LineageForm::V1);
  EXPECT_EQ(b.extensions(), extensions);
  EXPECT_EQ(b.writer(), "kelvora/test create");
  EXPECT_EQ(b.ts(), 42u);
}

// ---------------------------------------------------------------------------
// Starting from a parent

TEST(LineageBuilder, FromParentCopiesTheParent) {
  const Family f;
  const LineageBuilder b = f.child();
  EXPECT_EQ(b.parents(), (std::vector<Multihash>{f.parent.address}));
  EXPECT_EQ(entries_of(b).size(), 3u);
  EXPECT_TRUE(is_active(b, f.v1));
  EXPECT_TRUE(is_active(b, f.depth));
  EXPECT_FALSE(is_active(b, f.v0));
  // Compares the whole entry, role included, which the ref lookups above would not notice.
  EXPECT_EQ(bound(b, f.depth), f.depth);
  EXPECT_EQ(b.edges().size(), 2u);
  // A child records where it came from through its parent address and starts with no seeds of its
  // own.
  EXPECT_TRUE(b.seeds().empty());
  EXPECT_EQ(b.writer(), "kelvora/test step");
  EXPECT_EQ(b.ts(), 9u);
  EXPECT_EQ(b.timelines(), f.parent.manifest->timelines);

  // Sealing an unchanged child gives the parent's container back.
  Manifest child = LineageBuilder::from_parent(f.parent, "w", 10).value().finish().value();
  EXPECT_EQ(child.tracks, f.parent.manifest->tracks);
  EXPECT_EQ(child.parents, (std::vector<Multihash>{f.parent.address}));
}

TEST(LineageBuilder, FromParentValidatesTheRegistryFirst) {
  // Readers accept both spellings of a product key; writers do not.
  Manifest m;
  // The two keys differ only in their namespace prefix, and this is enough for the registry to be
  // refused.
  m.registry = {{"kelvora.schema", map_of({})}, {"tessal.schema", map_of({})}};
  // The rest of the manifest is left at its defaults, and the registry is still what the error
  // reports.
  auto b = LineageBuilder::from_parent(test::verified(std::move(m)), "w", 1);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), LineageError::Kind::Registry);
  EXPECT_EQ(b.error().display(),
            "registry is not publishable: registry carries `kelvora.schema` and `tessal.schema`, which are one "
            "product key under both of its spellings; a namespace-tolerant reader matches both and answers from "
            "whichever it reaches first. Retire one spelling");
}

// ---------------------------------------------------------------------------
// Binding edits

TEST(LineageBuilder, AddingAnEqualBindingChangesNothingAndReactivates) {
  const Family f;
  LineageBuilder b = f.child();
  // Copied before the edit, because the next line moves the builder away.
  const LineageGraph before = b.graph();
  // No parent is passed, so the offered role is base, which matches the stored v1. Any difference
  // in the declaration would be a conflict instead.
  b = std::move(b).add_active_binding(fresh("camera", "cam-v1")).value();
  EXPECT_EQ(b.graph(), before);

  // v0 is lineage only; binding it again makes it active (and collides with
  // v1 on the logical binding, which sealing refuses).
  b = std::move(b).remove_active_binding(f.v1.ref()).value();
  b = std::move(b).add_active_binding(fresh("camera", "cam-v0")).value();
  EXPECT_TRUE(is_active(b, f.v0));
  // Still v0, v1 and depth: removing v1 only made it inactive, and adding v0 reused its existing
  // node.
  EXPECT_EQ(entries_of(b).size(), 3u);
}

TEST(LineageBuilder, ConflictingDeclarationsAreRefused) {
  const Family f;
  struct Case {
    const char* name;
    TrackEntry entry;
    std::optional<BindingRef> parent;
  };
  // Each entry has the timeline, field and address of v1, so it lands on the same node and differs
  // in just one part of the declaration.
  const Case cases[] = {
      {"other kind", fresh("camera", "cam-v1", "video.h264", "timeline", "event"), std::nullopt},
      {"other coverage", TrackEntry::create(hash_of("timeline"), "camera", "video.h264", hash_of("cam-v1"))
                             .value()
                             .with_kind("continuous", 0, 99)
                             .value(),
       std::nullopt},
      // The builder gives it role layer-of:cam-v0, the parent declares base.
      {"other role", fresh("camera", "cam-v1"), f.v0.ref()},
  };
  for (const Case& c : cases) {
    auto b = f.child().add_active_binding(c.entry, c.parent);
    ASSERT_FALSE(b.has_value()) << c.name;
    EXPECT_EQ(b.error().kind(), LineageError::Kind::ConflictingNode) << c.name;
    // Timeline, field and address only.
    EXPECT_EQ(b.error().display(), "two different declarations offered for binding `" +
                                       hash_of("timeline").to_base32() + "/camera@" + hash_of("cam-v1").to_base32() +
                                       "`")
        << c.name;
  }
}

// The parent of a layer may be inactive but must be in the graph, and a child can have only one
// exact parent.
TEST(LineageBuilder, LayersNameTheParentTrackAddress) {
  const Family f;
  // The exact parent v0 is lineage only: accepted.
  LineageBuilder b = lineage::layer_role(f.child(), fresh("overlay", "overlay"), f.v0).value();
  const TrackEntry& overlay = bound(b, fresh("overlay", "overlay"));
  EXPECT_EQ(overlay.role, "layer-of:" + f.v0.address.to_base32());
  // The role must carry the address, since camera would fit both v0 and v1.
  EXPECT_NE(overlay.role, "layer-of:camera");
  EXPECT_EQ(b.edges().at(BindingOrderKey::of(overlay)), (LayerEdge{overlay.ref(), f.v0.ref()}));

  // The same edge again is accepted; another exact parent is not.
  b = lineage::layer_role(std::move(b), fresh("overlay", "overlay"), f.v0.ref()).value();
  auto other = lineage::layer_role(std::move(b), fresh("overlay", "overlay"), f.v1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), LineageError::conflicting_edge(identity(fresh("overlay", "overlay"))));

  // Without a parent: role base, no edge.
  LineageBuilder plain = lineage::layer_role(f.child(), fresh("labels", "labels")).value();
  EXPECT_EQ(bound(plain, fresh("labels", "labels")).role, "base");
  // The two edges are those inherited from the parent: depth to v1 and v1 to v0.
  EXPECT_EQ(plain.edges().size(), 2u);

  // Well formed but never bound, so the refusal can only come from its absence in the graph.
  const TrackEntry ghost = with_role(fresh("ghost", "ghost"), "base");
  auto absent = lineage::layer_role(f.child(), fresh("overlay", "overlay"), ghost);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().display(), "an edge names parent `" + identity(ghost) + "`, absent from the graph");
}

TEST(LineageBuilder, NewTimelinesAreAppendedOnceInOrderOfUse) {
  const Family f;
  LineageBuilder b = f.child();
  b = std::move(b).add_active_binding(fresh("x", "x", "video.h264", "tl-b")).value();
  b = std::move(b).add_active_binding(fresh("y", "y", "video.h264", "tl-a")).value();
  b = std::move(b).add_active_binding(fresh("z", "z", "video.h264", "tl-b")).value();
  // The parent's timeline stays first. tl-b is added before tl-a because it was used first, and
  // its second use adds nothing.
  EXPECT_EQ(b.timelines(), (std::vector<Multihash>{hash_of("timeline"), hash_of("tl-b"), hash_of("tl-a")}));
}

TEST(LineageBuilder, ReplaceKeepsRoleAndMovesClaims) {
  const Family f;
  // The target is the binding about to be replaced and the basis is one that stays, so the test
  // can tell which of the two refs is rewritten.
  const BackfillClaim claim{f.depth.ref(), f.v1.ref(), BackfillState::Partial, hash_of("decided")};
  LineageBuilder b = lineage::backfill_succession(f.child(), claim).value();
  // The new depth derives from v0, yet keeps the role naming cam-v1.
  b = std::move(b).replace_active_binding(f.depth.ref(), fresh("depth", "depth-2"), f.v0.ref()).value();
  // A copy, taken so that it does not depend on storage inside the builder.
  const TrackEntry depth2 = bound(b, fresh("depth", "depth-2"));
  EXPECT_EQ(depth2.role, layer_of("cam-v1"));
  EXPECT_TRUE(is_active(b, depth2));
  EXPECT_FALSE(is_active(b, f.depth));
  // Role and edge now disagree on purpose: the role is inherited from the replaced binding, while
  // the edge follows the parent passed to the call.
  EXPECT_EQ(b.edges().at(BindingOrderKey::of(depth2)).exact_parent, f.v0.ref());
  ASSERT_EQ(b.backfill_claims().size(), 1u);
  EXPECT_EQ(b.backfill_claims()[0].target, depth2.ref());
  EXPECT_EQ(b.backfill_claims()[0].basis, f.v1.ref());
}

// Claims are listed by target key. A replacement whose key sorts past
// another claim's target moves its claim along, so the child still seals.
TEST(LineageBuilder, ReplacedClaimTargetsKeepClaimsInKeyOrder) {
  const Family f;
  LineageBuilder b = f.child();
  b = lineage::layer_role(std::move(b), fresh("labels", "labels"), f.v1).value();
  // The braced list holds copies of both entries, so the second stays valid after the first pass
  // moves the builder it was read from.
  for (const TrackEntry& target : {f.depth, bound(b, fresh("labels", "labels"))}) {
    b = lineage::backfill_succession(std::move(b),
                                     BackfillClaim{target.ref(), f.v1.ref(), BackfillState::Partial, hash_of("d")})
            .value();
  }
  ASSERT_EQ(b.backfill_claims()[0].target.field, "depth");
  // A replacement may change the field as well. The claims go from depth, labels to labels,
  // zdepth, so rewriting the target in place without reordering would leave them out of order.
  b = std::move(b).replace_active_binding(f.depth.ref(), fresh("zdepth", "zdepth"), f.v1.ref()).value();
  ASSERT_EQ(b.backfill_claims().size(), 2u);
  EXPECT_EQ(b.backfill_claims()[0].target.field, "labels");
  EXPECT_EQ(b.backfill_claims()[1].target.field, "zdepth");
  auto child = std::move(b).finish();
  // The streamed error() is evaluated only when the assertion fails, so it is not called on a
  // successful result.
  ASSERT_TRUE(child.has_value()) << child.error().display();
}

// A bound but inactive entry and one that was never bound get the same error, which also names the
// operation that was attempted.
TEST(LineageBuilder, RetiringNeedsAnActiveBinding) {
  const Family f;
  auto removed = f.child().remove_active_binding(f.v0.ref());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().display(), "remove_active_binding: no active binding `" + identity(f.v0) + "`");

  auto replaced = f.child().replace_active_binding(f.v0.ref(), fresh("camera", "cam-v2"));
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), LineageError::active_binding_absent("replace_active_binding", identity(f.v0)));

  const TrackEntry never = with_role(fresh("never", "never"), "base");
  auto unknown = f.child().replace_active_binding(never.ref(), fresh("never", "n2"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), LineageError::active_binding_absent("replace_active_binding", identity(never)));
}

TEST(LineageBuilder, ChildReplacingBinding) {
  const Family f;
  LineageBuilder b =
      lineage::child_replacing_binding(f.parent, f.v1.ref(), fresh("camera", "cam-v2"), f.v1.ref(), "w", 3).value();
  EXPECT_TRUE(is_active(b, fresh("camera", "cam-v2")));
  EXPECT_FALSE(is_active(b, f.v1));
  EXPECT_EQ(b.parents(), (std::vector<Multihash>{f.parent.address}));
  // The depth layer still names cam-v1, which the new camera derives from.
  Manifest m = std::move(b).finish().value();
  // The two are v1 and v0. The new camera and depth both derive from v1, and v1 derives from v0;
  // the active side holds cam-v2 and depth.
  EXPECT_EQ(m.tracks.as_lineage()->lineage.size(), 2u);
  test::expect_round_trip(m);
}

// ---------------------------------------------------------------------------
// Claims, registry, entity keys

TEST(LineageBuilder, BackfillSuccessionKeepsOneClaimPerTargetInKeyOrder) {
  const Family f;
  auto claim = [&](const TrackEntry& target, const char* decided) {
    return BackfillClaim{target.ref(), f.v0.ref(), BackfillState::Partial, hash_of(decided)};
  };
  // depth sorts after camera: record it first.
  LineageBuilder b = lineage::backfill_succession(f.child(), claim(f.depth, "d1")).value();
  EXPECT_EQ(b.form(), LineageForm::V2);
  b = lineage::backfill_succession(std::move(b), claim(f.v1, "c1")).value();
  // A second claim for depth replaces the one decided by d1 rather than being added next to it.
  b = lineage::backfill_succession(std::move(b), claim(f.depth, "d2")).value();
  EXPECT_EQ(b.backfill_claims(), (std::vector<BackfillClaim>{claim(f.v1, "c1"), claim(f.depth, "d2")}));

  struct FormCase {
    LineageForm from;
    // An empty value means the claim must be refused for that starting form.
    std::optional<LineageForm> to;
  };
  // A claim raises V1 to V2, leaves V2 and V4 as they are, and is refused on V5.
  for (const FormCase& c : {FormCase{LineageForm::V1, LineageForm::V2}, FormCase{LineageForm::V2, LineageForm::V2},
                            FormCase{LineageForm::V4, LineageForm::V4}, FormCase{LineageForm::V5, std::nullopt}}) {
    LineageBuilder start = f.child();
    start.set_form(c.from);
    auto r = lineage::backfill_succession(std::move(start), claim(f.v1, "c"));
    if (c.to) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->form(), *c.to);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), LineageError::validation(lineage::DecodeError::at_stage(
                               lineage::ValidationStage::WireOrType, "backfill with indexed epochs is not supported")));
    }
  }
}

TEST(LineageBuilder, RegistryPatchesAreAppliedAndRevalidated) {
  const Family f;
  LineageBuilder b =
      f.child().apply_registry_patch(RegistryPatch::create({{"kelvora.schema", map_of({})}}, {}).value()).value();
  EXPECT_EQ(b.registry(), (ManifestFields{{"kelvora.schema", map_of({})}}));

  // The patch is well formed by itself; the refusal comes from validating the registry that
  // results from applying it.
  auto half = std::move(b).apply_registry_patch(
      RegistryPatch::create({{kLidar, map_of({{"kind", text("event")}})}}, {}).value());
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().display(),
            "registry is not publishable: registry entry `com.example.lab.lidar.pcd` declares `kind` without the "
            "other half; a partial type declaration cannot be completed by guessing");

  // Removing a key that is not there is an error rather than a silent no-op, so a misspelt key is
  // noticed.
  auto missed = f.child().apply_registry_patch(RegistryPatch::create({}, {"nope"}).value());
  ASSERT_FALSE(missed.has_value());
  EXPECT_EQ(missed.error(), LineageError::registry_patch_removal_missed("nope"));

  // A seed's registry is not checked when the builder starts; an empty patch
  // still revalidates it.
  LineageBuilder seeded = root({fresh("a", "a")}, {{kLidar, map_of({{"object_kind", text("unbucketed")}})}});
  auto empty = std::move(seeded).apply_registry_patch(RegistryPatch::create({}, {}).value());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), LineageError::Kind::Registry);
}

TEST(LineageBuilder, EntityKeyModeBindsTheIndex) {
  const Family f;
  const Multihash index = hash_of("entity keys");
  const CborValue bound_index = CborValue::bytes(index.as_bytes());
  for (LineageForm form : {LineageForm::V1, LineageForm::V2}) {
    LineageBuilder b = f.child();
    b.set_form(form);
    b = lineage::entity_key_mode(std::move(b), index).value();
    EXPECT_EQ(b.form(), LineageForm::V4);
    // The child's registry was empty, so the index is its only entry. It is stored as the raw
    // bytes of the multihash, not as text.
    EXPECT_EQ(b.registry(), (ManifestFields{{"kelvora.entity_keys", bound_index}}));
  }

  LineageBuilder v5 = f.child();
  v5.set_form(LineageForm::V5);
  auto refused = lineage::entity_key_mode(std::move(v5), index);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "structural validation: entity-key mode with indexed epochs is not supported");

  // Bound once: replaced in place. Bound twice: ambiguous.
  LineageBuilder once = root({fresh("a", "a")}, {{"kelvora.entity_keys", text("old")}, {"kelvora.schema", map_of({})}});
  once = lineage::entity_key_mode(std::move(once), index).value();
  EXPECT_EQ(once.registry(), (ManifestFields{{"kelvora.entity_keys", bound_index}, {"kelvora.schema", map_of({})}}));
  LineageBuilder twice =
      root({fresh("a", "a")}, {{"kelvora.entity_keys", text("a")}, {"kelvora.entity_keys", text("b")}});
  auto ambiguous = lineage::entity_key_mode(std::move(twice), index);
  ASSERT_FALSE(ambiguous.has_value());
  // The 2 is the number of entries found under the key. With two candidates there is no single one
  // to replace, so the call refuses.
  EXPECT_EQ(ambiguous.error(), LineageError::registry_patch_ambiguous_key("kelvora.entity_keys", 2));
}

// ---------------------------------------------------------------------------
// Reseeding and copies

TEST(LineageBuilder, ReseedReplacesTheGraph) {
  const Family f;
  // Keep v1 active and v0 as lineage, drop depth; order of the input does
  // not matter.
  BindingKeySet active = {BindingOrderKey::of(f.v1)};
  LineageBuilder b =
      f.child().reseed({f.v1, f.v0}, active, {LayerEdge{f.v1.ref(), f.v0.ref()}}).value();
  EXPECT_EQ(entries_of(b).size(), 2u);
  EXPECT_EQ(b.active_keys(), active);
  EXPECT_EQ(b.edges().size(), 1u);
  Manifest m = std::move(b).finish().value();
  EXPECT_EQ(m.tracks.as_lineage()->active, (std::vector<TrackEntry>{f.v1}));
  EXPECT_EQ(m.tracks.as_lineage()->lineage, (std::vector<TrackEntry>{f.v0}));

  struct Case {
    const char* name;
    std::vector<TrackEntry> bindings;
    BindingKeySet active;
    std::vector<LayerEdge> edges;
    LineageError error;
  };
  const TrackEntry v1_event = with_role(fresh("camera", "cam-v1", "video.h264", "timeline", "event"), "base");
  // The collision between two active cameras is reported by reseed() itself, whereas
  // add_active_binding() leaves it to sealing. In the last row both parents are present, so the
  // fault is that depth has two of them; the error names the child.
  const Case cases[] = {
      {"conflicting node", {f.v1, v1_event}, {}, {}, LineageError::conflicting_node(identity(v1_event))},
      {"active key without binding", {f.v1}, {BindingOrderKey::of(f.v0)}, {},
       LineageError::active_binding_absent("reseed", identity(f.v0))},
      {"two active versions of a field", {f.v0, f.v1}, {BindingOrderKey::of(f.v0), BindingOrderKey::of(f.v1)}, {},
       LineageError::active_logical_collision("camera")},
      {"edge parent absent", {f.v1}, {BindingOrderKey::of(f.v1)}, {LayerEdge{f.v1.ref(), f.v0.ref()}},
       LineageError::parent_absent(identity(f.v0))},
      {"conflicting edges", {f.v0, f.v1, f.depth}, {BindingOrderKey::of(f.depth)},
       {LayerEdge{f.depth.ref(), f.v1.ref()}, LayerEdge{f.depth.ref(), f.v0.ref()}},
       LineageError::conflicting_edge(identity(f.depth))},
  };
  for (const Case& c : cases) {
    auto r = f.child().reseed(c.bindings, c.active, c.edges);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// new_track_entry accepts either an entry or a view of one. Both forms must give back an equal
// entry when the input is valid.
TEST(LineageBuilder, NewTrackEntryCopiesAndChecksABinding) {
  const Family f;
  EXPECT_EQ(lineage::new_track_entry(f.depth).value(), f.depth);

  auto manifest = f.parent.manifest;
  auto it = Manifest::visible_entries(manifest).value();
  auto item = it.next().value();
  const TrackEntry& first = manifest->tracks.as_lineage()->active[0];
  EXPECT_EQ(lineage::new_track_entry(item.view).value(), first);

  // The members are assigned directly, which gets an invalid value into an otherwise valid entry
  // without passing through TrackEntry::create.
  TrackEntry bad_modality = f.v1;
  bad_modality.modality = "Not A Tag";
  EXPECT_EQ(lineage::new_track_entry(bad_modality).error().kind(), LineageError::Kind::Modality);
  TrackEntry bad_kind = f.v1;
  bad_kind.kind = "discrete";
  EXPECT_EQ(lineage::new_track_entry(bad_kind).error(), LineageError::track_kind("discrete"));
  TrackEntry empty_coverage = f.v1;
  // Equal bounds are refused, so a coverage that is present may not be empty.
  empty_coverage.coverage = {5, 5};
  EXPECT_EQ(lineage::new_track_entry(empty_coverage).error(), LineageError::coverage(5, 5));

  TrackEntryView no_field = item.view;
  // The field is optional in a view but required in an entry, so the conversion must fail instead
  // of inventing one.
  no_field.field.reset();
  auto refused = lineage::new_track_entry(no_field);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LineageError::Kind::Validation);
}

}  // namespace builder_test
}  // namespace kelvora
