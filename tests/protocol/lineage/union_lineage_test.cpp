/*
 * Merges two diverged sides of a lineage in memory and checks what the merge seals or refuses. A
 * sealed parent Manifest is edited separately for the trunk and the branch, `fuse()` turns the two
 * sides into a MergePlan, and `union_merge` consumes that plan together with fused bindings and a
 * registry resolution. Accepted merges yield a builder that is finished into a Manifest, which
 * must encode and decode again; refused ones must give the exact error. The open-field and
 * space_config merges are also called directly. Fused bindings must be built before the plan is
 * moved into the merge.
 */
#include "protocol/lineage/union_lineage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/panic.h"
#include "support/lineage_fixture.h"
#include "support/merge_fixture.h"

namespace kelvora {
namespace union_lineage_test {

using test::adding;
using test::fresh;
using test::hash_of;
using test::map_of;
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

// Parents are created from entries without an explicit role, yet the entries found in a sealed
// Manifest carry one. These constants include the role so they can be compared with sealed entries
// and used to make matching refs.
const TrackEntry kSrc = with_role(fresh("src", "src"), "base");
const TrackEntry kF = with_role(fresh("f", "f0"), "base");
// `f` as a Layer of `src` in the Layer base.
const TrackEntry kL0 = with_role(fresh("f", "l0"), test::layer_of("src"));

// `src` is present either way, so rows that add, remove or replace `f` still leave an active
// binding behind. With `with_f` false, `f` starts out unbound and an edit can add it on one side
// or on both.
VerifiedParent base_with(bool with_f, ManifestFields registry = {}) {
  std::vector<TrackEntry> entries = {fresh("src", "src")};
  if (with_f) entries.push_back(fresh("f", "f0"));
  return sealed_parent(root(std::move(entries), std::move(registry)));
}

// Takes two generations: the root binds `src` alone, and its child adds `f` with `src` as exact
// parent. That edge is what gives `f` the Layer role recorded in `kL0`.
VerifiedParent layer_base() { return test::child_of(base_with(false), adding(fresh("f", "l0"), kSrc.ref())); }

// The fused binding the merge verb would offer for a diverged logical
// binding: a new Track over the plan's expected parent.
FusedBinding fused_for(const LogicalBinding& key, const std::optional<BindingRef>& parent,
                       std::string track = "fused") {
  // The parent is passed on exactly as given, including a wrong or absent one, so a test can offer
  // an illegal fusion. The address is the hash of `track`, so a track name already used by one
  // side, such as "t1", produces that side's own identity.
  return FusedBinding{key.field, key.timeline, "video.h264", hash_of(track), "continuous", {0, 100}, parent};
}

// Answers each divergence with the parent the plan itself expects, so the offers satisfy the
// parent check. The track name comes from the field: a diverged `f` is offered as "fused-f", the
// name whose hash the accepted rows look for.
std::vector<FusedBinding> fused_all(const MergePlan& plan) {
  std::vector<FusedBinding> out;
  for (const auto& [key, parent] : plan.diverged) out.push_back(fused_for(key, parent, "fused-" + key.field));
  return out;
}

// Fuses both sides and answers the divergences with acceptable bindings, leaving the registry
// resolution as the caller's variable. The sides are borrowed and fused anew on each call, so one
// MergeSides can serve several rows.
Result<LineageBuilder, LineageError> merge(const MergeSides& sides, RegistryEntries resolution = {}) {
  MergePlan plan = sides.fuse().value();
  // Has to run before the next statement, which moves the plan away and with it the `diverged` map
  // read here.
  std::vector<FusedBinding> fused = fused_all(plan);
  return lineage::union_merge(std::move(plan), std::move(fused), std::move(resolution));
}

// The sealed Manifest's bytes decode and validate, and the decoded Manifest
// writes the same bytes (a registry entry appended by a patch reads back in
// key order, so the in-memory values may differ in order).
void expect_decodes(const Manifest& m) {
  // The ASSERT lines return from this helper alone; a calling test carries on after a failure
  // here. The final comparison is between encoded bytes, not between in-memory Manifests.
  auto bytes = m.encode();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto read = Manifest::decode(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->encode(), bytes);
}

// Dereferences the result of `as_lineage()` unchecked, so the Manifest passed in must hold lineage
// tracks. The reference points into `m` and is valid no longer than `m`.
const LineageContainer& container(const Manifest& m) { return *m.tracks.as_lineage(); }

// Matches by field alone and ignores the Timeline, which is enough while a test binds a field on
// one Timeline. Null means the field is not active, which is how the deletion rows recognise a
// dropped binding. The pointer refers into `m`.
const TrackEntry* active_of(const Manifest& m, std::string_view field) {
  for (const TrackEntry& e : container(m).active) {
    if (e.field == field) return &e;
  }
  return nullptr;
}

// Every accepted row of the fusion table seals, with parents trunk and
// branch, into a Manifest that reads back as itself.
TEST(UnionMerge, AcceptedRowsSealAndDecode) {
  // These parents must be declared ahead of the table and outlive it, because the rows hold
  // references to them.
  const VerifiedParent plain = base_with(true);
  const VerifiedParent none = base_with(false);
  const VerifiedParent layered = layer_base();
  // The edits below add or replace with a plain `fresh` entry, while the sealed entry is expected
  // to have role "base". These are the expected forms for rows where one side's version wins.
  const TrackEntry c1 = with_role(fresh("f", "c1"), "base");
  const TrackEntry c2 = with_role(fresh("f", "c2"), "base");
  // A row names a starting parent, one edit per side, and the fate of `f`. There are three
  // outcomes: `fused` set means a new Track, `kept` set means exactly that entry survives, and
  // neither means `f` is gone. For example, changing `f` to c1 on the trunk against an unchanged
  // branch keeps c1, whereas c1 against c2 needs a fusion.
  struct Case {
    const char* name;
    const VerifiedParent& base;
    test::BuilderEdit trunk, branch;
    // The binding of `f` the merge keeps; none for a fused or dropped one.
    std::optional<TrackEntry> kept;
    // Checked before `kept`, so a fused row leaves `kept` empty.
    bool fused;
  };
  const Case cases[] = {
      {"unchanged on both", plain, unchanged, unchanged, kF, false},
      {"both add the same", none, adding(fresh("f", "c1")), adding(fresh("f", "c1")), c1, false},
      {"both change the same way", plain, replacing(kF, fresh("f", "c1")), replacing(kF, fresh("f", "c1")), c1, false},
      {"trunk changes", plain, replacing(kF, fresh("f", "c1")), unchanged, c1, false},
      {"branch changes", plain, unchanged, replacing(kF, fresh("f", "c2")), c2, false},
      {"added on the trunk", none, adding(fresh("f", "c1")), unchanged, c1, false},
      {"added on the branch", none, unchanged, adding(fresh("f", "c2")), c2, false},
      {"deleted on the branch", plain, unchanged, removing(kF), std::nullopt, false},
      {"deleted on the trunk", plain, removing(kF), unchanged, std::nullopt, false},
      {"deleted on both", plain, removing(kF), removing(kF), std::nullopt, false},
      {"both add differently", none, adding(fresh("f", "c1")), adding(fresh("f", "c2")), std::nullopt, true},
      {"both change differently", plain, replacing(kF, fresh("f", "c1")), replacing(kF, fresh("f", "c2")), std::nullopt,
       true},
      {"both change with an exact parent", plain, replacing(kF, fresh("f", "c1"), kF.ref()),
       replacing(kF, fresh("f", "c2"), kF.ref()), std::nullopt, true},
      {"two Layers over one parent", layered, replacing(kL0, fresh("f", "c1"), kSrc.ref()),
       replacing(kL0, fresh("f", "c2"), kSrc.ref()), std::nullopt, true},
      {"a Layer changed on one side", layered, replacing(kL0, fresh("f", "c1"), kL0.ref()), unchanged,
       with_role(fresh("f", "c1"), test::layer_of("src")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both edits start from the same parent, which makes that parent the common ancestor the two
    // sides are compared against.
    MergeSides sides(c.base, c.trunk, c.branch);
    // `value()` throws if the sides cannot be fused, so a row that should be accepted cannot pass
    // by failing early.
    MergePlan plan = sides.fuse().value();
    // Copied out before the plan is moved. Reading just the first entry is enough, since the rows
    // edit `f` and leave `src` alone, so at most one logical binding diverges. With no divergence
    // the map is empty and `begin()` must not be dereferenced.
    const std::optional<BindingRef> parent = plan.diverged.empty() ? std::nullopt : plan.diverged.begin()->second;
    std::vector<FusedBinding> fused = fused_all(plan);
    // The resolution is empty because these edits leave the registry untouched, so there is
    // nothing to reconcile.
    auto builder = lineage::union_merge(std::move(plan), fused, {});
    ASSERT_TRUE(builder.has_value()) << builder.error().display();
    // Order matters: trunk first, then branch. It is read here because the next step moves the
    // builder into `finish()`.
    EXPECT_EQ(builder->parents(), (std::vector<Multihash>{sides.trunk.address, sides.branch.address}));
    auto sealed = std::move(*builder).finish();
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    const Manifest& m = *sealed;
    EXPECT_EQ(m.writer, "kelvora/test union-merge");
    EXPECT_EQ(m.ts, 100u);
    // No row touches `src`, so losing it would mean the merge dropped a binding both sides agree
    // on.
    ASSERT_NE(active_of(m, "src"), nullptr);
    const TrackEntry* f = active_of(m, "f");
    if (c.fused) {
      ASSERT_NE(f, nullptr);
      // Neither side's address is acceptable here; the active entry must be the Track offered by
      // `fused_all`.
      EXPECT_EQ(f->address, hash_of("fused-f"));
      // The role both sides share; an edge to the expected parent only.
      const TrackEntry* t = active_of(*sides.trunk.manifest, "f");
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(f->role, t->role);
      bool has_edge = false;
      // Looks for edges whose child is the fused Track and requires them to lead to the plan's
      // parent. The flag then covers the opposite mistake, an expected edge that was never
      // written. In the row with two Layers over `src` an edge to `src` must exist; where the plan
      // expects no parent, finding an edge fails the test.
      for (const LayerEdge& e : container(m).edges) {
        if (e.child == f->ref()) {
          has_edge = true;
          EXPECT_EQ(parent, std::optional<BindingRef>(e.exact_parent));
        }
      }
      EXPECT_EQ(has_edge, parent.has_value());
    } else if (c.kept) {
      ASSERT_NE(f, nullptr);
      // Compares the whole entry, role included. In the row with a Layer changed on one side, c1
      // derives from the old Layer l0, yet its role must still name `src`: a new version of a
      // Layer keeps the Track it overlays.
      EXPECT_EQ(*f, *c.kept);
    } else {
      EXPECT_EQ(f, nullptr);
    }
    test::expect_round_trip(m);
  }
}

// Offers hand-made fused bindings against two divergences, one between base bindings and one
// between Layers. The two valid offers establish that the setups merge, so that a refused row
// fails for the single thing it changes.
TEST(UnionMerge, FusedBindingsAreChecked) {
  // Both change the base binding `f`: no parent expected.
  MergeSides based(base_with(true), replacing(kF, fresh("f", "t1")), replacing(kF, fresh("f", "b1")));
  // Both replace the Layer `f` over `src`: parent `src` expected.
  MergeSides layered(layer_base(), replacing(kL0, fresh("f", "t1"), kSrc.ref()),
                     replacing(kL0, fresh("f", "b1"), kSrc.ref()));
  // Built from the Timeline and the field, the pair that identifies a logical binding across
  // versions. The plan's `diverged` map uses the same key type.
  const LogicalBinding f{kF.timeline, "f"};
  const std::string both_base = "both sides are base, so the fused Track has no parent to derive from";
  const std::string same_parent =
      "both sides are Layers over the same parent, so the fused Track must derive from that same parent";
  // Receives the binding by value and returns the changed copy, so a row can spoil one member of
  // an otherwise valid offer inside its initialiser.
  auto with = [](FusedBinding fb, auto change) {
    change(fb);
    return fb;
  };
  // A row without an `error` must merge and seal, and its `display` stays unused. Otherwise the
  // error value and its complete message are both pinned.
  struct Case {
    const char* name;
    // Held by reference; `based` and `layered` are declared earlier in the test and outlive the
    // table.
    const MergeSides& sides;
    std::vector<FusedBinding> fused;
    std::optional<LineageError> error;
    std::string display;
  };
  const Case cases[] = {
      {"base fusion", based, {fused_for(f, std::nullopt)}, std::nullopt, ""},
      {"Layer fusion over the common parent", layered, {fused_for(f, kSrc.ref())}, std::nullopt, ""},
      {"no fused binding",
       based,
       {},
       LineageError::divergence_unresolved("f"),
       "field `f` diverged and has no fused binding"},
      {"a field that did not diverge",
       based,
       {fused_for(f, std::nullopt), fused_for(LogicalBinding{kSrc.timeline, "src"}, std::nullopt)},
       LineageError::spurious_fused_decision("src"),
       "a fused binding names field `src`, which did not diverge"},
      {"two for one field",
       based,
       {fused_for(f, std::nullopt), fused_for(f, std::nullopt, "other")},
       LineageError::duplicate_fused_decision("f"),
       "two fused bindings name field `f`"},
      {"a parent for base bindings",
       based,
       {fused_for(f, kSrc.ref())},
       LineageError::illegal_fusion("f", both_base),
       "field `f`: illegal fusion \xE2\x80\x94 " + both_base},
      {"no parent for Layers",
       layered,
       {fused_for(f, std::nullopt)},
       LineageError::illegal_fusion("f", same_parent),
       "field `f`: illegal fusion \xE2\x80\x94 " + same_parent},
      {"another parent for Layers",
       layered,
       {fused_for(f, kL0.ref())},
       LineageError::illegal_fusion("f", same_parent),
       "field `f`: illegal fusion \xE2\x80\x94 " + same_parent},
      {"the trunk's own Track",
       based,
       {fused_for(f, std::nullopt, "t1")},
       LineageError::fused_identity_not_new("f"),
       "field `f`: the offered fusion is one side's own binding, not a new Track"},
      {"the branch's own Track",
       based,
       {fused_for(f, std::nullopt, "b1")},
       LineageError::fused_identity_not_new("f"),
       "field `f`: the offered fusion is one side's own binding, not a new Track"},
      {"an empty coverage",
       based,
       {with(fused_for(f, std::nullopt),
             [](FusedBinding& fb) {
               // Coverage is half-open, so [50, 50) contains nothing: the rule t_min < t_max
               // becomes 50 < 50, which is false. The expected error carries both bounds.
               fb.coverage = {50, 50};
             })},
       LineageError::coverage(50, 50),
       "coverage [50, 50) is not half-open with t_min < t_max"},
      {"a kind that is no wire word",
       based,
       {with(fused_for(f, std::nullopt), [](FusedBinding& fb) { fb.kind = "Continuous"; })},
       LineageError::track_kind("Continuous"),
       "`Continuous` is not a TrackKind wire string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh plan is fused for each row because the merge consumes the one it is given. The
    // offers are copied from the row.
    auto builder = lineage::union_merge(c.sides.fuse().value(), c.fused, {});
    if (!c.error) {
      ASSERT_TRUE(builder.has_value()) << builder.error().display();
      // Acceptance by the merge is not the end of it: the builder must also pass sealing, and the
      // sealed bytes must decode.
      auto sealed = std::move(*builder).finish();
      ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
      expect_decodes(*sealed);
      continue;
    }
    ASSERT_FALSE(builder.has_value());
    // The value and the message are compared separately, so a change of wording shows up even when
    // the error kind and its arguments stay the same.
    EXPECT_EQ(builder.error(), *c.error);
    EXPECT_EQ(builder.error().display(), c.display);
  }

  // Kept out of the table because just the kind of the error is compared here, while the rows pin
  // the complete error and its text.
  auto modality = lineage::union_merge(
      based.fuse().value(), {with(fused_for(f, std::nullopt), [](FusedBinding& fb) { fb.modality = "video"; })}, {});
  ASSERT_FALSE(modality.has_value());
  EXPECT_EQ(modality.error().kind(), LineageError::Kind::Modality);
}

// Two Layers over one exact parent that name different structural roles.
TEST(UnionMerge, FusedRolesMustAgree) {
  // Both sides end with `f` over the exact parent l0 but reach it differently. The trunk replaces
  // l0, so its new version keeps the role naming `src`. The branch removes l0 and then adds `f`
  // over it as a new Layer, so its role names l0 itself.
  MergeSides sides(layer_base(), replacing(kL0, fresh("f", "t1"), kL0.ref()),
                   then(removing(kL0), adding(fresh("f", "b1"), kL0.ref())));
  MergePlan plan = sides.fuse().value();
  // Fusing succeeds and even agrees on the parent, since both edges lead to l0. The disagreement
  // about roles is reported later, by `union_merge`, although the offer made below has the
  // expected parent.
  ASSERT_EQ(plan.diverged.size(), 1u);
  EXPECT_EQ(plan.diverged.begin()->second, std::optional<BindingRef>(kL0.ref()));
  std::vector<FusedBinding> fused = fused_all(plan);
  auto builder = lineage::union_merge(std::move(plan), std::move(fused), {});
  ASSERT_FALSE(builder.has_value());
  // The error lists the trunk's role first and the branch's second, so swapping these two would
  // break both expectations.
  const std::string src = test::layer_of("src"), l0 = test::layer_of("l0");
  EXPECT_EQ(builder.error(), LineageError::fused_role_disagreement("f", src, l0));
  EXPECT_EQ(builder.error().display(),
            "field `f`: the two sides declare different structural roles (`" + src + "` and `" + l0 +
                "`), so they do not agree on what the fused Track overlays; a fusion carries a role only when both "
                "sides name the same one");
}

// Covers how a resolution settles differences between the two registries: it must name what the
// sides disagree about, may not name what they agree about, and may not name a key twice.
TEST(UnionMerge, RegistryResolution) {
  const VerifiedParent base = base_with(true, {{"kelvora.schema", text("v1")}, {"kelvora.tombstones", text("h0")}});
  // Three situations: no difference at all, the same key patched to h1 on one side and h2 on the
  // other, and a key that exists on the branch alone.
  MergeSides agreed(base, unchanged, unchanged);
  MergeSides disputed(base, patching({{"kelvora.tombstones", text("h1")}}),
                      patching({{"kelvora.tombstones", text("h2")}}));
  MergeSides added(base, unchanged, patching({{"kelvora.note", text("n")}}));
  // When `error` is set the `registry` member is not looked at, so those rows leave it empty. A
  // key added by one side still counts as a difference: the row for `kelvora.note` supplies the
  // value in its resolution and is accepted.
  struct Case {
    const char* name;
    const MergeSides& sides;
    RegistryEntries resolution;
    std::optional<LineageError> error;
    ManifestFields registry;
  };
  const Case cases[] = {
      {"nothing to resolve",
       agreed,
       {},
       std::nullopt,
       {{"kelvora.schema", text("v1")}, {"kelvora.tombstones", text("h0")}}},
      {"a dispute left open", disputed, {}, LineageError::registry_conflict(), {}},
      {"a dispute resolved",
       disputed,
       {{"kelvora.tombstones", text("h3")}},
       std::nullopt,
       {{"kelvora.schema", text("v1")}, {"kelvora.tombstones", text("h3")}}},
      {"a key one side added",
       added,
       {{"kelvora.note", text("n")}},
       std::nullopt,
       {{"kelvora.schema", text("v1")}, {"kelvora.tombstones", text("h0")}, {"kelvora.note", text("n")}}},
      {"a key both agree about",
       disputed,
       {{"kelvora.tombstones", text("h3")}, {"kelvora.schema", text("v1")}},
       LineageError::spurious_registry_resolution("kelvora.schema"),
       {}},
      {"a disputed key twice",
       disputed,
       {{"kelvora.tombstones", text("h3")}, {"kelvora.tombstones", text("h3")}},
       LineageError::registry_patch_duplicate_upsert("kelvora.tombstones"),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = merge(c.sides, c.resolution);
    if (c.error) {
      ASSERT_FALSE(builder.has_value());
      EXPECT_EQ(builder.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(builder.has_value()) << builder.error().display();
    // Checked on the builder, before sealing. The expected lists show the placement: a resolved
    // key stays where it was, with h3 replacing h0, while the new `kelvora.note` comes after the
    // existing keys even though it would sort ahead of `kelvora.schema`.
    EXPECT_EQ(builder->registry(), c.registry);
    auto sealed = std::move(*builder).finish();
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    expect_decodes(*sealed);
  }
  // The loop compares error values only, so the two messages are pinned here.
  EXPECT_EQ(LineageError::registry_conflict().display(), "the two registries are not canonically equal");
  EXPECT_EQ(LineageError::spurious_registry_resolution("k").display(),
            "the merge resolution changes registry key `k`, which trunk and branch already agree about. A merge may "
            "reconcile only what its parents disagree about");
}

// Checks the state that a merge carries over and the container form that results. Either side's
// higher form wins, whereas an entity-key index or a backfill claim must be the same on both sides
// or the merge is refused.
TEST(UnionMerge, RetainedStateAndForm) {
  const Multihash index = hash_of("entity keys");
  // Used as the resolution in the row with an index on one side. It settles the registry
  // difference that the index brings, so the refusal expected there concerns the retained state
  // and is not an open registry dispute.
  const RegistryEntries bind_index = {{"kelvora.entity_keys", CborValue::bytes(index.as_bytes())}};
  // These edits take the builder by value and hand it back, the shape a BuilderEdit needs. Turning
  // on the index raises the merged form to V4 in the table below, without the form being set
  // explicitly.
  auto keyed = [&](LineageBuilder b) { return lineage::entity_key_mode(std::move(b), index).value(); };
  auto v2 = [](LineageBuilder b) {
    b.set_form(LineageForm::V2);
    return b;
  };
  // Target and basis are both active in `base`, so the claim can be recorded on either side
  // without further edits.
  const BackfillClaim claim{kF.ref(), kSrc.ref(), BackfillState::Partial, hash_of("decided")};
  auto claiming = [&](LineageBuilder b) { return lineage::backfill_succession(std::move(b), claim).value(); };
  const VerifiedParent base = base_with(true);
  // An empty `form` marks a row that must be refused, and `conflict` then names the piece of state
  // reported as differing. In accepted rows `conflict` is left blank.
  struct Case {
    const char* name;
    test::BuilderEdit trunk, branch;
    RegistryEntries resolution;
    std::optional<LineageForm> form;
    std::string conflict;
  };
  const Case cases[] = {
      {"plain", unchanged, unchanged, {}, LineageForm::V1, ""},
      {"one side lineage-v2", v2, unchanged, {}, LineageForm::V2, ""},
      {"the other side lineage-v2", unchanged, v2, {}, LineageForm::V2, ""},
      {"one index on both", keyed, keyed, {}, LineageForm::V4, ""},
      {"an index on one side", keyed, unchanged, bind_index, std::nullopt, "kelvora.entity_keys"},
      {"the same claims", claiming, claiming, {}, LineageForm::V2, ""},
      {"a claim on one side", claiming, unchanged, {}, std::nullopt, "backfill_claims"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MergeSides sides(base, c.trunk, c.branch);
    auto builder = merge(sides, c.resolution);
    if (!c.form) {
      ASSERT_FALSE(builder.has_value());
      EXPECT_EQ(builder.error(), LineageError::retained_state_conflict(c.conflict));
      EXPECT_EQ(builder.error().display(), "retained state `" + c.conflict + "` differs between the two sides");
      continue;
    }
    ASSERT_TRUE(builder.has_value()) << builder.error().display();
    EXPECT_EQ(builder->form(), *c.form);
    // Comparing with the trunk is sufficient: in the rows that get this far both sides hold the
    // same claims, or none.
    EXPECT_EQ(builder->backfill_claims(), sides.trunk.manifest->tracks.as_lineage()->backfill_claims);
    // Both sides list the one Timeline: handed over twice, sealed once.
    EXPECT_EQ(builder->timelines(), (std::vector<Multihash>{hash_of("timeline"), hash_of("timeline")}));
    auto sealed = std::move(*builder).finish();
    ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
    // The builder above still held the Timeline twice, once from each side. Sealing removes the
    // duplicate, so a single entry remains.
    EXPECT_EQ(sealed->timelines, std::vector<Multihash>{hash_of("timeline")});
    expect_decodes(*sealed);
  }
}

// Calls the open-field merge directly for its rules, then sends one field through a complete merge
// to show that it reaches the sealed Manifest.
TEST(UnionMerge, OpenFields) {
  // The same two entries in opposite order. Used as trunk and branch values of `x`, they must
  // count as equal and not as a conflict.
  const CborValue ab = map_of({{"a", text("1")}, {"bb", text("2")}});
  const CborValue ba = map_of({{"bb", text("2")}, {"a", text("1")}});
  struct Case {
    const char* name;
    ManifestFields trunk, branch;
    // Holds either the merged fields or the expected error, so a single comparison serves both
    // kinds of row.
    Result<ManifestFields, LineageError> merged;
  };
  const Case cases[] = {
      {"disjoint", {{"x", text("1")}}, {{"y", text("2")}}, ManifestFields{{"x", text("1")}, {"y", text("2")}}},
      {"equal on both", {{"x", ab}, {"z", text("3")}}, {{"x", ba}}, ManifestFields{{"x", ab}, {"z", text("3")}}},
      {"different values",
       {{"x", text("1")}},
       {{"x", text("2")}},
       std::unexpected(LineageError::retained_state_conflict("x"))},
      {"a Manifest key", {{"writer", text("1")}}, {}, std::unexpected(LineageError::known_key_as_extension("writer"))},
      {"a key twice on the branch",
       {},
       {{"y", text("1")}, {"y", text("1")}},
       std::unexpected(LineageError::duplicate_key("y", "manifest open fields"))},
  };
  for (const Case& c : cases) EXPECT_EQ(lineage::merge_open_fields(c.trunk, c.branch), c.merged) << c.name;
  // The two values of `x` differ, but the answer is an encoding error and not a conflict, because
  // the floating-point value cannot be encoded.
  EXPECT_EQ(lineage::merge_open_fields({{"x", text("1")}}, {{"x", CborValue::floating(1.5)}}).error().kind(),
            LineageError::Kind::Encode);

  // Carried through a merge once.
  auto seed = LineageSeed::create({hash_of("timeline")}, {}, {{"x.note", text("n")}}, std::nullopt,
                                  {fresh("src", "src")}, {0}, {});
  // The field `x.note` sits in the common parent, so both unchanged sides inherit it. The merge
  // sees it twice with equal values and must write it once.
  const VerifiedParent base = sealed_parent(LineageBuilder::from_seed(std::move(seed).value(), "w", 1).value());
  auto sealed = merge(MergeSides(base, unchanged, unchanged)).value().finish();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(sealed->extensions, (ManifestFields{{"x.note", text("n")}}));
  expect_decodes(*sealed);
}

TEST(SpaceConfig, TryNew) {
  // Built by hand with an integer key, since the `map_of` calls in this file use text keys.
  CborValue::Map non_text;
  non_text.emplace_back(CborValue::integer(1), text("v"));
  // A row without an error expects a valid configuration; the checks below are written for the
  // single row of that kind, a map of two entries.
  struct Case {
    const char* name;
    CborValue value;
    std::optional<LineageError> error;
    std::string display;
  };
  const Case cases[] = {
      {"a map", map_of({{"b", text("1")}, {"a", text("2")}}), std::nullopt, ""},
      {"not a map", text("x"), LineageError::space_config_not_map(), "space_config must be a map"},
      {"a key that is not text", CborValue::map(non_text), LineageError::non_text_key("space_config"),
       "space_config has a non-string key"},
      {"a key twice", map_of({{"k", text("1")}, {"k", text("1")}}), LineageError::duplicate_key("k", "space_config"),
       "space_config carries the key `k` twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = SpaceConfig::try_new(c.value);
    if (!c.error) {
      ASSERT_TRUE(config.has_value());
      ASSERT_EQ(config->entries().size(), 2u);
      // The map is given as b, then a, and the entries must come back in that order, so `try_new`
      // does not sort them.
      EXPECT_EQ(config->entries()[0].first, "b");
      continue;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error(), *c.error);
    EXPECT_EQ(config.error().display(), c.display);
  }
}

// Exercises the merge of two optional configurations, where an absent one differs from an empty
// map. Keys held by one side are united, shared keys must have equal values, and a conflict is
// reported under the dotted name of the key, as in `space_config.k`.
TEST(SpaceConfig, Merge) {
  // Equal content in two orders, used below as nested values of `k` to show that order inside a
  // value is no conflict.
  const CborValue ab = map_of({{"a", text("1")}, {"bb", text("2")}});
  const CborValue ba = map_of({{"bb", text("2")}, {"a", text("1")}});
  using Side = std::optional<CborValue>;
  // The expected maps show two treatments. A configuration present on one side alone is expected
  // as written, z before a. When both sides have one, the union is written in key order: z from
  // the trunk with m and a from the branch gives a, m, z.
  struct Case {
    const char* name;
    Side trunk, branch;
    Result<Side, LineageError> merged;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, Side()},
      {"only the branch, taken unchanged", std::nullopt, map_of({{"z", text("1")}, {"a", text("2")}}),
       Side(map_of({{"z", text("1")}, {"a", text("2")}}))},
      {"only the trunk", map_of({{"z", text("1")}}), std::nullopt, Side(map_of({{"z", text("1")}}))},
      {"disjoint keys", map_of({{"z", text("1")}}), map_of({{"m", text("2")}, {"a", text("3")}}),
       Side(map_of({{"a", text("3")}, {"m", text("2")}, {"z", text("1")}}))},
      {"a key with equal values", map_of({{"k", ab}}), map_of({{"k", ba}, {"j", text("1")}}),
       Side(map_of({{"j", text("1")}, {"k", ab}}))},
      {"a key with other values", map_of({{"k", text("1")}}), map_of({{"k", text("2")}}),
       std::unexpected(LineageError::retained_state_conflict("space_config.k"))},
      {"the branch's is no map", map_of({{"k", text("1")}}), text("x"),
       std::unexpected(LineageError::space_config_not_map())},
  };
  for (const Case& c : cases) EXPECT_EQ(SpaceConfig::merge(c.trunk, c.branch), c.merged) << c.name;

  // Through a merge: the base's configuration, kept by both sides.
  auto seed =
      LineageSeed::create({hash_of("timeline")}, {}, {}, map_of({{"k", text("v")}}), {fresh("src", "src")}, {0}, {});
  // Both sides keep this parent's configuration unchanged, so the sealed result must hold the same
  // `k` and no conflict may arise.
  const VerifiedParent base = sealed_parent(LineageBuilder::from_seed(std::move(seed).value(), "w", 1).value());
  auto sealed = merge(MergeSides(base, unchanged, unchanged)).value().finish();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(sealed->space_config, Side(map_of({{"k", text("v")}})));
  expect_decodes(*sealed);
}

// A plan changed after fusion is a caller bug: an internal error, never a
// crash or a merge that silently differs.
TEST(UnionMerge, AlteredPlansAreInternalErrors) {
  MergeSides sides(base_with(true), replacing(kF, fresh("f", "t1")), replacing(kF, fresh("f", "b1")));
  {
    MergePlan plan = sides.fuse().value();
    const LogicalBinding ghost{kF.timeline, "ghost"};
    // Neither side binds `ghost`, so the plan now claims a divergence with nothing behind it on
    // the trunk.
    plan.diverged.emplace(ghost, std::nullopt);
    // Runs after the alteration on purpose, so that `ghost` gets a fused binding too. Without one,
    // the merge would have a reason to refuse the plan as an unresolved divergence.
    std::vector<FusedBinding> fused = fused_all(plan);
    try {
      (void)lineage::union_merge(std::move(plan), std::move(fused), {});
      // Reached when no exception is thrown, so that a merge returning normally counts as a
      // failure.
      ADD_FAILURE() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "divergence implies trunk");
    }
  }
  {
    MergePlan plan = sides.fuse().value();
    // Marks `g` as active in the merged result although the plan's graph was not given such a
    // binding.
    plan.merged_active.insert(BindingOrderKey::of(fresh("g", "g")));
    std::vector<FusedBinding> fused = fused_all(plan);
    EXPECT_THROW((void)lineage::union_merge(std::move(plan), std::move(fused), {}), Panic);
  }
  {
    // An exact parent dropped from the graph.
    MergeSides layered(layer_base(), replacing(kL0, fresh("f", "t1"), kSrc.ref()),
                       replacing(kL0, fresh("f", "b1"), kSrc.ref()));
    MergePlan plan = layered.fuse().value();
    // The offer is made while the plan is intact, so it names `src` as its parent, as expected for
    // these Layers.
    std::vector<FusedBinding> fused = fused_all(plan);
    // `src` is taken out of both the graph and the merged active set. Erasing it from the graph
    // alone would leave an active key with no binding, the situation of the previous block. This
    // way the one thing left dangling is the parent of the fused Track, which is returned as an
    // ordinary error and does not panic.
    plan.graph.bindings.erase(BindingOrderKey::of(kSrc));
    plan.merged_active.erase(BindingOrderKey::of(kSrc));
    auto builder = lineage::union_merge(std::move(plan), std::move(fused), {});
    ASSERT_FALSE(builder.has_value());
    EXPECT_EQ(builder.error(), LineageError::parent_absent(test::identity(kSrc)));
  }
}

}  // namespace union_lineage_test
}  // namespace kelvora
