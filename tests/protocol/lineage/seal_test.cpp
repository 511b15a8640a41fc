/*
 * Checks what LineageBuilder::finish makes of a graph and what it refuses. Builders start from a
 * root, a sealed parent, a seed or hand-assembled Parts. Sealing begins at the active bindings,
 * follows edges, origin claims and backfill claims to the bindings they need, lists those as
 * lineage and drops the rest. The outcome is a Manifest with ordered lists or a LineageError.
 * Later tests cover shared indexes, registry and Timeline checks, CBOR nesting, the container size
 * limit and the rules tied to each form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/registry_patch.h"
#include "support/lineage_fixture.h"

namespace kelvora {
namespace seal_test {

using lineage::DecodeError;
using lineage::ValidationStage;
using test::fresh;
using test::hash_of;
using test::identity;
using test::layer_of;
using test::map_of;
using test::root;
using test::text;
using test::with_role;

// Builds the expected error for a failed structural check. The detail is wrapped in a DecodeError
// for its stage and then in a LineageError, so a test states both the stage and the text.
LineageError structural(ValidationStage stage, std::string detail) {
  return LineageError::validation(DecodeError::at_stage(stage, std::move(detail)));
}

// A childless builder with the given graph, for states no sequence of edits
// produces (cycles, competing relations).
LineageBuilder assembled(std::vector<TrackEntry> bindings, std::vector<TrackEntry> active, std::vector<LayerEdge> edges,
                         std::vector<Multihash> timelines = {hash_of("timeline")}) {
  LineageBuilder::Parts parts;
  parts.writer = "w";
  parts.timelines = std::move(timelines);
  // EXPECT is used because the ASSERT macros return without a value and so cannot appear in a
  // function that returns a builder. Bindings go in first, since activation is given just a key
  // and an edge just the refs of its two ends.
  for (TrackEntry& e : bindings) EXPECT_TRUE(parts.graph.insert_binding(std::move(e)).has_value());
  for (const TrackEntry& e : active) EXPECT_TRUE(parts.graph.set_active(BindingOrderKey::of(e)));
  for (LayerEdge& e : edges) EXPECT_TRUE(parts.graph.insert_edge(std::move(e)).has_value());
  return LineageBuilder::from_parts(std::move(parts));
}

// Needs a Manifest whose tracks hold a lineage container, because the result is dereferenced
// unchecked. The reference points into `m`, so the Manifest has to outlive it.
const LineageContainer& container(const Manifest& m) { return *m.tracks.as_lineage(); }

TEST(LineageSeal, RetainsWhatActiveBindingsNeedAndDropsTheRest) {
  // These are the entries as sealing should record them, with roles filled in. The builder itself
  // is given plain `fresh` entries and derives the roles.
  const TrackEntry cam = with_role(fresh("camera", "cam"), "base");
  const TrackEntry labels = with_role(fresh("labels", "labels"), "base");
  const TrackEntry depth = with_role(fresh("depth", "depth"), layer_of("cam"));
  VerifiedParent parent = test::sealed_parent(root({fresh("camera", "cam"), fresh("labels", "labels")}));

  LineageBuilder b = LineageBuilder::from_parent(parent, "w", 2).value();
  b = lineage::layer_role(std::move(b), fresh("depth", "depth"), cam).value();
  // Both parent bindings leave the active set, but with different outcomes. The edge from depth to
  // cam keeps cam as lineage, while nothing active relates to labels, so it vanishes from the
  // child.
  b = std::move(b).remove_active_binding(cam.ref()).value();
  b = std::move(b).remove_active_binding(labels.ref()).value();
  Manifest m = std::move(b).finish().value();
  EXPECT_EQ(container(m).active, (std::vector<TrackEntry>{depth}));
  EXPECT_EQ(container(m).lineage, (std::vector<TrackEntry>{cam}));
  EXPECT_EQ(container(m).edges, (std::vector<LayerEdge>{LayerEdge{depth.ref(), cam.ref()}}));
  // The link to the parent is its address, and it stays even though no binding of the parent is
  // active any more.
  EXPECT_EQ(m.parents, (std::vector<Multihash>{parent.address}));
  test::expect_round_trip(m);
}

TEST(LineageSeal, OrdersBindingsEdgesAndTimelines) {
  // Fields chosen so insertion order differs from key order.
  const TrackEntry z = fresh("z", "z", "video.h264", "tl-b");
  const TrackEntry a = fresh("a", "a", "video.h264", "tl-a");
  const TrackEntry m1 = fresh("m", "m1", "video.h264", "tl-b");
  const TrackEntry m2 = fresh("m", "m2", "video.h264", "tl-b");
  LineageBuilder::Parts parts;
  parts.writer = "w";
  // `tl-b` is listed twice and ahead of `tl-a`, so sealing has to remove the repeat as well as
  // sort.
  parts.timelines = {hash_of("tl-b"), hash_of("tl-a"), hash_of("tl-b")};
  for (const TrackEntry& e : {z, m2, a, m1}) {
    // m2 is the one binding given a layer role. It shares its field with m1, so the address is
    // needed to tell the two apart.
    TrackEntry r = with_role(e, e.field == "m" && e.address == hash_of("m2") ? layer_of("m1") : "base");
    ASSERT_TRUE(parts.graph.insert_binding(r).has_value());
  }
  // m1 is left inactive. It can reach the Manifest just through the edges from m2 and z added
  // below.
  for (const TrackEntry& e : {z, a, m2}) ASSERT_TRUE(parts.graph.set_active(BindingOrderKey::of(e)));
  ASSERT_TRUE(parts.graph.insert_edge(LayerEdge{m2.ref(), m1.ref()}).has_value());
  ASSERT_TRUE(parts.graph.insert_edge(LayerEdge{z.ref(), m1.ref()}).has_value());
  Manifest m = LineageBuilder::from_parts(std::move(parts)).finish().value();

  std::vector<Multihash> timelines = {hash_of("tl-a"), hash_of("tl-b")};
  // Timelines are ordered by hash, not by label, so the expected list is sorted here instead of
  // being written out in order.
  std::sort(timelines.begin(), timelines.end());
  EXPECT_EQ(m.timelines, timelines);
  auto keys = [](const std::vector<TrackEntry>& list) {
    std::vector<BindingKey> out;
    for (const TrackEntry& e : list) out.push_back(BindingOrderKey::of(e));
    return out;
  };
  const auto active_keys = keys(container(m).active);
  EXPECT_TRUE(std::is_sorted(active_keys.begin(), active_keys.end()));
  // An empty or shortened list would also count as sorted, so the size is checked too.
  EXPECT_EQ(active_keys.size(), 3u);
  // m1 is the parent of two edges but must be listed once.
  EXPECT_EQ(container(m).lineage.size(), 1u);
  ASSERT_EQ(container(m).edges.size(), 2u);
  // A strict comparison: the edges are ordered by the key of their child, and the two children are
  // distinct.
  EXPECT_TRUE(BindingOrderKey::of(container(m).edges[0].child) < BindingOrderKey::of(container(m).edges[1].child));
  test::expect_round_trip(m);
}

TEST(LineageSeal, RefusesMalformedRelations) {
  const TrackEntry a = with_role(fresh("a", "a"), "base");
  const TrackEntry p = with_role(fresh("p", "p"), "base");
  const TrackEntry q = with_role(fresh("q", "q"), "base");
  struct Case {
    const char* name;
    LineageBuilder builder;
    LineageError error;
  };
  // An edge and an origin claim for one child, even naming one parent.
  LineageBuilder both = assembled({a, p}, {a}, {LayerEdge{a.ref(), p.ref()}});
  both.set_origins({OriginClaim{a.ref(), p.ref()}});
  LineageBuilder two_origins = assembled({a, p, q}, {a}, {});
  two_origins.set_origins({OriginClaim{a.ref(), p.ref()}, OriginClaim{a.ref(), q.ref()}});
  // In each case `a` is the sole active binding, so the fault has to be found by walking up from
  // it. For the cycle above the parent the walk goes a, p, q and back to p; `a` itself is not on
  // the loop, so checking whether the walk returns to its start would miss it.
  Case cases[] = {
      {"edge and origin", std::move(both),
       structural(ValidationStage::EdgeStructure, "a child has multiple derivation/origin relations")},
      {"two origins", std::move(two_origins),
       structural(ValidationStage::EdgeStructure, "a child has multiple derivation/origin relations")},
      {"two-node cycle", assembled({a, p}, {a}, {LayerEdge{a.ref(), p.ref()}, LayerEdge{p.ref(), a.ref()}}),
       LineageError::edge_cycle()},
      {"cycle above the parent",
       assembled({a, p, q}, {a},
                 {LayerEdge{a.ref(), p.ref()}, LayerEdge{p.ref(), q.ref()}, LayerEdge{q.ref(), p.ref()}}),
       LineageError::edge_cycle()},
      {"self-edge on the parent", assembled({a, p}, {a}, {LayerEdge{a.ref(), p.ref()}, LayerEdge{p.ref(), p.ref()}}),
       LineageError::edge_cycle()},
  };
  // finish consumes its builder, so the loop takes a mutable reference and each case can be sealed
  // once.
  for (Case& c : cases) {
    auto r = std::move(c.builder).finish();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(LineageError::edge_cycle().display(), "the edge relation contains a cycle");

  // A cycle that no retained binding reaches is not reported: its bindings
  // and edges are dropped.
  Manifest m = assembled({a, p, q}, {a}, {LayerEdge{p.ref(), q.ref()}, LayerEdge{q.ref(), p.ref()}}).finish().value();
  EXPECT_EQ(container(m).active, (std::vector<TrackEntry>{a}));
  EXPECT_TRUE(container(m).lineage.empty());
  EXPECT_TRUE(container(m).edges.empty());
}

TEST(LineageSeal, SeedsMustSurvive) {
  // Active seeds and edges are given as positions in the seed list. {0, 2} activates `a` and `b`,
  // which leaves `scratch` at position 1 with nothing that needs it. Unlike an ordinary binding, a
  // seed that would be dropped makes sealing fail.
  auto seed = LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt,
                                  {fresh("a", "a"), fresh("scratch", "scratch"), fresh("b", "b")}, {0, 2}, {});
  auto r = LineageBuilder::from_seed(std::move(seed).value(), "w", 1).value().finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "closure dropped seeded nodes: " + identity(fresh("scratch", "scratch")));

  // Two dropped seeds, named in seed order; a seed that an active layer
  // derives from survives.
  auto seed2 = LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt,
                                   {fresh("z", "z"), fresh("base", "base"), fresh("top", "top"), fresh("c", "c")}, {2},
                                   {{2, 1}});
  auto r2 = LineageBuilder::from_seed(std::move(seed2).value(), "w", 1).value().finish();
  ASSERT_FALSE(r2.has_value());
  // `z` comes before `c` because that is their order in the seed list; sorting by name would swap
  // them. `base` is not reported, since the pair {2, 1} makes it the parent of the active `top`.
  EXPECT_EQ(r2.error(), LineageError::seed_nodes_dropped({identity(fresh("z", "z")), identity(fresh("c", "c"))}));

  // With every seed needed, sealing succeeds: {1, 0} derives `top` from `base`.
  auto seed3 = LineageSeed::create({hash_of("timeline")}, {}, {}, std::nullopt,
                                   {fresh("base", "base"), fresh("top", "top")}, {1}, {{1, 0}});
  Manifest m = LineageBuilder::from_seed(std::move(seed3).value(), "w", 1).value().finish().value();
  // The roles follow from the edge. `top` was seeded without one and is recorded as a layer of
  // `base`, while `base`, having no parent, gets the role "base".
  EXPECT_EQ(container(m).active, (std::vector<TrackEntry>{with_role(fresh("top", "top"), layer_of("base"))}));
  EXPECT_EQ(container(m).lineage, (std::vector<TrackEntry>{with_role(fresh("base", "base"), "base")}));
  EXPECT_TRUE(m.parents.empty());
  test::expect_round_trip(m);
}

// A backfill claim keeps its basis in the Manifest even when the basis is inactive and no edge
// leads to it.
TEST(LineageSeal, BackfillClaimsRetainTheirBasis) {
  const TrackEntry cam = with_role(fresh("camera", "cam"), "base");
  const TrackEntry cam2 = with_role(fresh("camera", "cam2"), "base");
  const TrackEntry labels = with_role(fresh("z_labels", "labels"), "base");
  VerifiedParent parent = test::sealed_parent(root({fresh("camera", "cam"), fresh("z_labels", "labels")}));
  LineageBuilder b = LineageBuilder::from_parent(parent, "w", 2).value();
  // The camera moves on without an edge: only the claim keeps cam.
  b = std::move(b).replace_active_binding(cam.ref(), fresh("camera", "cam2")).value();
  // The target, labels, is still active, so the claim is honoured and its basis cam is retained as
  // lineage.
  b = lineage::backfill_succession(std::move(b),
                                   BackfillClaim{labels.ref(), cam.ref(), BackfillState::Partial, hash_of("d")})
          .value();
  Manifest m = std::move(b).finish().value();
  // The test never sets a form, so V2 results from adding the claim.
  EXPECT_EQ(m.tracks.as_lineage()->form, LineageForm::V2);
  EXPECT_EQ(container(m).lineage, (std::vector<TrackEntry>{cam}));
  // cam2 comes first because its field `camera` sorts before `z_labels`.
  EXPECT_EQ(container(m).active, (std::vector<TrackEntry>{cam2, labels}));
  test::expect_round_trip(m);
}

TEST(LineageSeal, ClaimsRetainedOnlyByALaterClaimAreNotHonoured) {
  // The field names fix the walking order: `a_mid` sorts before `z_active`, so the claim on mid is
  // reached before the claim on target.
  const TrackEntry target = with_role(fresh("z_active", "target"), "base");
  const TrackEntry mid = with_role(fresh("a_mid", "mid"), "base");
  const TrackEntry basis = with_role(fresh("b_basis", "basis"), "base");
  // Claims in target key order: mid's claim is walked first, while mid is not
  // yet retained; the later claim on target retains mid.
  LineageBuilder b = assembled({target, mid, basis}, {target}, {});
  b = lineage::backfill_succession(std::move(b),
                                   BackfillClaim{target.ref(), mid.ref(), BackfillState::Partial, hash_of("d1")})
          .value();
  b = lineage::backfill_succession(std::move(b),
                                   BackfillClaim{mid.ref(), basis.ref(), BackfillState::Partial, hash_of("d2")})
          .value();
  // The claim on mid was added second but has to be stored first. Without this order the case
  // below would not arise, so it is asserted before sealing.
  ASSERT_EQ(b.backfill_claims()[0].target, mid.ref());
  auto r = std::move(b).finish();
  ASSERT_FALSE(r.has_value());
  // Claims are walked once. The claim on mid is passed over and basis is not retained; the claim
  // on target then brings mid in. That leaves a claim whose target is present but whose basis is
  // absent, and sealing refuses it instead of walking the claims again.
  EXPECT_EQ(r.error(), structural(ValidationStage::EdgeStructure,
                                  "a backfill claim target or basis is absent from, or not unique within, active ∪ "
                                  "lineage"));
}

TEST(LineageSeal, SharedIndexedModalities) {
  const std::string mod = "embedding.f32.dim=4";
  // Puts two fields on one modality, so that the outcome depends on the registry alone.
  auto pair_of_fields = [&](ManifestFields registry) {
    return root({fresh("clip_a", "a", mod), fresh("clip_b", "b", mod)}, std::move(registry));
  };
  const CborValue spatial = map_of({{"spatial_index", text("idx")}});
  const std::string shared_text =
      "fields clip_a, clip_b share modality `embedding.f32.dim=4`, which binds an index. Two fields cannot share one "
      "index: whichever is queried, the answers come from the other's data as well";
  struct Case {
    const char* name;
    ManifestFields registry;
    std::optional<std::string> error;
  };
  // Sharing a modality is allowed until its registry entry binds an index. Repeating an identical
  // entry changes nothing, but two different values for the modality are refused as shared even
  // when neither has an index key, as the last case shows with "1" and "2".
  const Case cases[] = {
      {"no registry entry", {}, std::nullopt},
      {"entry without index keys", {{mod, map_of({{"algorithm", text("x")}})}}, std::nullopt},
      {"entry repeated with one value", {{mod, spatial}, {"kelvora.schema", map_of({})}, {mod, spatial}}, shared_text},
      {"single entry binds an index", {{mod, spatial}}, shared_text},
      {"differing values without index keys",
       {{mod, map_of({{"a", text("1")}})}, {mod, map_of({{"a", text("2")}})}},
       shared_text},
  };
  for (const Case& c : cases) {
    auto r = pair_of_fields(c.registry).finish();
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), LineageError::Kind::SharedIndexedModality) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
    }
  }
  // One field on the modality is fine whatever it binds.
  EXPECT_TRUE(root({fresh("clip_a", "a", mod)}, {{mod, spatial}}).finish().has_value());
}

// With several modalities carried by more than one field each, the first
// refused one in key order is named, with all of its fields, sorted.
TEST(LineageSeal, SharedIndexedModalitiesAmongSeveral) {
  // `dim=4` sorts before `dim=8`, so `four` is examined first. Below, clip_b and clip_d carry it,
  // while clip_a, clip_c and clip_e carry `eight`.
  const std::string four = "embedding.f32.dim=4";
  const std::string eight = "embedding.f32.dim=8";
  const CborValue spatial = map_of({{"spatial_index", text("idx")}});
  const CborValue plain = map_of({{"algorithm", text("x")}});
  auto refusal = [](const std::string& modality, const char* fields) {
    return "fields " + std::string(fields) + " share modality `" + modality +
           "`, which binds an index. Two fields cannot share one index: whichever is queried, the answers come from "
           "the other's data as well";
  };
  struct Case {
    const char* name;
    ManifestFields registry;
    std::optional<std::string> error;
  };
  // When both modalities bind an index, the registry lists `eight` first but the error names
  // `four`, so key order decides and not registry order. An acceptable `four` does not end the
  // search: the second case still reports `eight`.
  const Case cases[] = {
      {"neither binds an index", {{four, plain}, {eight, plain}}, std::nullopt},
      {"the later one binds", {{four, plain}, {eight, spatial}}, refusal(eight, "clip_a, clip_c, clip_e")},
      {"both bind", {{eight, spatial}, {four, spatial}}, refusal(four, "clip_b, clip_d")},
      {"the later one differs",
       {{eight, plain}, {four, plain}, {eight, map_of({{"algorithm", text("y")}})}},
       refusal(eight, "clip_a, clip_c, clip_e")},
  };
  for (const Case& c : cases) {
    // The fields of the two modalities alternate, so they have to be grouped by modality before
    // they can be named together.
    auto r = root({fresh("clip_a", "a", eight), fresh("clip_b", "b", four), fresh("clip_c", "c", eight),
                   fresh("clip_d", "d", four), fresh("clip_e", "e", eight)},
                  c.registry)
                 .finish();
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
    }
  }
  // One field on the indexed modality, several on the plain one: accepted.
  EXPECT_TRUE(root({fresh("clip_a", "a", eight), fresh("clip_b", "b", four), fresh("clip_d", "d", four)},
                   {{four, plain}, {eight, spatial}})
                  .finish()
                  .has_value());
}

TEST(LineageSeal, AmbiguousIndexBindings) {
  const std::string mod = "embedding.f32.dim=4";
  // A repeated key is ambiguous when its values differ and at least one of them binds an index;
  // here one value of `a.scalar` does and the other is plain text. `a.other` also has two values,
  // but neither binds an index, so it is not named.
  const ManifestFields registry = {{mod, map_of({{"graph_index", text("g")}})},
                                   {"a.other", text("1")},
                                   {"a.other", text("2")},
                                   {"a.scalar", map_of({{"scalar_index_hash", text("h")}})},
                                   {mod, map_of({{"algorithm", text("x")}})},
                                   {"a.scalar", text("plain")}};
  // A single field rules out the shared-index refusal. No field uses `a.scalar`, yet it is
  // reported, so the check covers registry entries that no binding refers to.
  auto r = root({fresh("clip", "a", mod)}, registry).finish();
  ASSERT_FALSE(r.has_value());
  // All ambiguous modalities appear in one error in key order, although the registry lists the
  // embedding first.
  EXPECT_EQ(r.error(), LineageError::ambiguous_index_binding("a.scalar, embedding.f32.dim=4"));
  EXPECT_EQ(r.error().display(),
            "modalities a.scalar, embedding.f32.dim=4 carry more than one distinct index binding; which one a field "
            "resolves to is not recorded, so the Manifest cannot be published");
}

TEST(LineageSeal, RegistryAndTimelinesAreChecked) {
  const std::string lidar = "com.example.lab.lidar.pcd";
  // The registry is validated as part of sealing, so a `kind` without its other half stops the
  // Manifest here.
  auto half = root({fresh("a", "a")}, {{lidar, map_of({{"kind", text("event")}})}}).finish();
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().kind(), LineageError::Kind::Registry);

  // The binding sits on a Timeline that the root does not list. Sealing refuses it and does not
  // add the Timeline by itself.
  auto missing = root({fresh("a", "a", "video.h264", "elsewhere")}).finish();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "the graph references timeline `" + hash_of("elsewhere").to_base32() + "`, absent from `timelines`");

  // No Timelines and no bindings is a valid empty child.
  EXPECT_TRUE(root({}, {}, {}).finish().has_value());
}

// Whatever seals also reads back: a registry value sits two levels down in
// the Manifest, so one the reader would refuse there is refused by sealing
// and by both Manifest writers.
TEST(LineageSeal, RegistryValuesNestWithinTheReaderLimit) {
  // Builds arrays nested inside one another, `levels` deep and counting the innermost empty one:
  // nested(1) is [], nested(2) is [[]].
  auto nested = [](size_t levels) {
    CborValue v = CborValue::array({});
    for (size_t i = 1; i < levels; ++i) {
      CborValue::Array a;
      a.push_back(std::move(v));
      v = CborValue::array(std::move(a));
    }
    return v;
  };
  const std::string key = "com.example.deep";
  // 254 is the deepest value accepted. The Manifest adds two levels around it, which makes 256,
  // exactly the limit.
  auto sealed = root({fresh("a", "a")}, {{key, nested(254)}}).finish();
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  test::expect_round_trip(*sealed);
  auto sized = Manifest::to_canonical_bytes(*sealed);
  ASSERT_TRUE(sized.has_value()) << sized.error();
  std::vector<uint8_t> bytes;
  // The first member of the pair is a CBOR value, not bytes, so it is encoded here before being
  // decoded as a Manifest.
  ASSERT_TRUE(cbor::encode_value(bytes, sized->first).has_value());
  EXPECT_EQ(Manifest::decode(bytes).value(), *sealed);

  const LineageEncodeError too_deep = LineageEncodeError::cbor("registry value `" + key +
                                                               "`: CBOR encode failed: CBOR nesting deeper than 256 "
                                                               "levels");
  // 255 is one level past the limit, 255 + 2 = 257, and 1000 is far beyond it; both must give the
  // same error.
  for (size_t levels : {size_t{255}, size_t{1000}}) {
    SCOPED_TRACE(levels);
    auto refused = root({fresh("a", "a")}, {{key, nested(levels)}}).finish();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), LineageError::encode(too_deep));
    EXPECT_EQ(refused.error().display(),
              "canonical CBOR encoding failed: registry value `com.example.deep`: CBOR encode failed: CBOR nesting "
              "deeper than 256 levels");

    Manifest m = *sealed;
    // Editing a sealed Manifest bypasses finish, so the writers have to enforce the limit
    // themselves.
    m.registry[0].second = nested(levels);
    EXPECT_EQ(m.encode().error(), too_deep);
    // This writer returns its error as plain text without naming the registry key, unlike encode
    // above.
    EXPECT_EQ(Manifest::to_canonical_bytes(m).error(), "CBOR encode failed: CBOR nesting deeper than 256 levels");
  }
}

// The size check measures the direct writer's bytes; they must be the
// canonical encoding of the container's value.
TEST(LineageSeal, ContainerBytesAreCanonical) {
  const TrackEntry a = with_role(fresh("a", "a"), "base");
  // A field of 300 characters needs a two-byte length in CBOR, so the direct writer is tested
  // beyond the shorter length headers.
  const TrackEntry l = with_role(fresh(std::string(300, 'l'), "l", "text.utf8"), layer_of("a"));
  for (LineageForm form : {LineageForm::V1, LineageForm::V2, LineageForm::V4, LineageForm::V5}) {
    // The container is filled in by hand and never sealed. It can therefore hold edges, claims and
    // origins together under every listed form, including combinations that finish would refuse.
    LineageContainer c{form,
                       {a},
                       {l},
                       {LayerEdge{l.ref(), a.ref()}},
                       {BackfillClaim{a.ref(), l.ref(), BackfillState::Complete, hash_of("d")}},
                       {OriginClaim{l.ref(), a.ref()}}};
    const std::vector<uint8_t> canonical = cbor::to_canonical_vec(c.to_value()).value();
    EXPECT_EQ(lineage::container_bytes(c), canonical) << form_text(form);
    // The length is computed separately from the bytes, so it is checked against the canonical
    // size as well.
    EXPECT_EQ(lineage::container_len(c), canonical.size()) << form_text(form);
  }
}

TEST(LineageSeal, ContainerLimitIsInclusive) {
  // One binding whose field fills the container to exactly `size` bytes.
  auto builder_of = [](uint64_t size) {
    auto sized = [](size_t field_len) { return fresh(std::string(field_len, 'f'), "big"); };
    // The field length is worked out from a probe: encode a field of 1000000 bytes, then add the
    // difference between the wanted size and the measured one. This works because each extra
    // character adds one byte, and the probe and the final field both use CBOR's four-byte length.
    // A probe under 65536 would have a shorter header and give a result that is off.
    const size_t probe = 1000000;
    LineageContainer c;
    c.active = {with_role(sized(probe), "base")};
    const uint64_t at_probe = c.encoded_len().value();
    return root({sized(probe + static_cast<size_t>(size - at_probe))});
  };
  auto at_limit = builder_of(1048576).finish();
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  // Confirms that the probe arithmetic hit the limit exactly; otherwise the acceptance above would
  // prove nothing about the boundary.
  EXPECT_EQ(at_limit->tracks.as_lineage()->encoded_len().value(), 1048576u);

  // One byte more is refused, and the error gives the actual size followed by the limit.
  auto over = builder_of(1048577).finish();
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), LineageError::container_too_large(1048577, 1048576));
  EXPECT_EQ(over.error().display(), "lineage container is 1048577 bytes, over the 1048576 limit");
}

TEST(LineageSeal, KeyedLineageRules) {
  const Multihash index = hash_of("entity keys");
  // Keyed lineage on one Timeline seals and reads back.
  LineageBuilder keyed = lineage::entity_key_mode(root({fresh("a", "a")}), index).value();
  Manifest m = std::move(keyed).finish().value();
  EXPECT_EQ(container(m).form, LineageForm::V4);
  test::expect_round_trip(m);

  struct Case {
    const char* name;
    LineageBuilder builder;
    std::string detail;
  };
  const std::vector<Multihash> two = {hash_of("timeline"), hash_of("t2")};
  // Setting the form alone leaves the registry without an index, the reverse of the V1 case that
  // has the index but not the form.
  LineageBuilder v4_unbound = root({fresh("a", "a")});
  v4_unbound.set_form(LineageForm::V4);
  // The origin claim joins two existing bindings, so the form is the one thing wrong with this
  // builder.
  LineageBuilder v1_origin = root({fresh("a", "a"), fresh("b", "b")});
  v1_origin.set_origins({OriginClaim{fresh("a", "a").ref(), fresh("b", "b").ref()}});
  Case cases[] = {
      {"v4 with two Timelines", lineage::entity_key_mode(root({fresh("a", "a")}, {}, two), index).value(),
       "keyed lineage-v4 has exactly one Timeline"},
      {"v1 binding the index", root({fresh("a", "a")}, {{"kelvora.entity_keys", CborValue::bytes(index.as_bytes())}}),
       "entity key index requires lineage-v4, and v4 requires the index"},
      {"v4 without the index", std::move(v4_unbound),
       "entity key index requires lineage-v4, and v4 requires the index"},
      {"unreadable index", root({fresh("a", "a")}, {{"kelvora.entity_keys", text("x")}}),
       "invalid entity-key index: registry index must be a multihash"},
      {"origins outside v5", std::move(v1_origin), "origin claims require plain lineage-v5"},
  };
  for (Case& c : cases) {
    auto r = std::move(c.builder).finish();
    ASSERT_FALSE(r.has_value()) << c.name;
    // All five refusals belong to the WireOrType stage, unlike the relation errors tested earlier,
    // which use EdgeStructure.
    EXPECT_EQ(r.error(), structural(ValidationStage::WireOrType, c.detail)) << c.name;
  }
}

// The indexed-checkpoint shape: a reseeded v5 child whose layer is tied to its
// base by an origin claim instead of an edge.
TEST(LineageSeal, ReseededOriginClaims) {
  const TrackEntry video = with_role(fresh("video", "video"), "base");
  // The role names video as the base layer, but a role by itself is not a relation; the origin
  // claim added below supplies that.
  const TrackEntry emb = with_role(fresh("emb", "emb", "embedding.f32.dim=4"), layer_of("video"));
  VerifiedParent parent = test::sealed_parent(root({fresh("video", "video")}));
  LineageBuilder b = LineageBuilder::from_parent(parent, "w", 3).value();
  // The reseed lists both bindings, activates emb alone and passes no edges. Without the origin
  // claim nothing would tie video to an active binding.
  b = std::move(b).reseed({video, emb}, {BindingOrderKey::of(emb)}, {}).value();
  b.set_origins({OriginClaim{emb.ref(), video.ref()}});
  // Origin claims are refused outside V5, so the form has to be set before finish.
  b.set_form(LineageForm::V5);
  Manifest m = std::move(b).finish().value();
  EXPECT_EQ(container(m).active, (std::vector<TrackEntry>{emb}));
  // The origin claim retains video as lineage, just as an edge would.
  EXPECT_EQ(container(m).lineage, (std::vector<TrackEntry>{video}));
  EXPECT_EQ(container(m).origins, (std::vector<OriginClaim>{OriginClaim{emb.ref(), video.ref()}}));
  test::expect_round_trip(m);
}

}  // namespace seal_test
}  // namespace kelvora
