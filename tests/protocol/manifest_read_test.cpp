#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "protocol/lineage.h"
#include "protocol/lineage/validate.h"

namespace kelvora {
namespace {

using lineage::DecodeError;
using lineage::ValidationSite;
using lineage::ValidationStage;

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

TrackEntry binding(std::string field, std::string_view track, std::string role = "base",
                   std::string modality = "video.h264", std::string_view timeline = "timeline") {
  TrackEntry e = *TrackEntry::create(hash_of(timeline), std::move(field), std::move(modality), hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = std::move(role);
  return e;
}

std::string layer_of(std::string_view track) { return "layer-of:" + hash_of(track).to_base32(); }

std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  std::sort(list.begin(), list.end(), [](const TrackEntry& a, const TrackEntry& b) {
    return BindingOrderKey::of(a) < BindingOrderKey::of(b);
  });
  return list;
}

struct Fixture {
  LineageContainer c;
  ManifestFields registry;
  std::vector<Multihash> timelines = {hash_of("timeline")};
};

// Writes the Manifest, then reads the bytes back.
Result<Manifest, DecodeError> read_back(const Fixture& f) {
  Manifest m;
  m.timelines = f.timelines;
  m.registry = f.registry;
  m.tracks = f.c;
  auto bytes = m.encode();
  EXPECT_TRUE(bytes.has_value());
  return Manifest::decode(*bytes);
}

struct Case {
  const char* name;
  Fixture f;
  ValidationSite at;
  std::string detail;
};

ValidationSite stage(ValidationStage s) { return ValidationSite::stage(s); }

std::vector<Case> cases() {
  const TrackEntry base = binding("camera", "base");
  const TrackEntry layer = binding("camera", "layer", layer_of("base"));
  const auto OD = stage(ValidationStage::OrderingOrDuplicate);
  const auto BC = stage(ValidationStage::BindingSetCollision);
  const auto ES = stage(ValidationStage::EdgeStructure);
  const auto RA = stage(ValidationStage::RoleAgreement);
  const auto AC = stage(ValidationStage::AcyclicityOrClosure);
  const auto WT = stage(ValidationStage::WireOrType);
  std::vector<Case> out;
  auto add = [&](const char* name, auto edit, ValidationSite at, std::string detail) {
    Fixture f;
    edit(f);
    out.push_back(Case{name, std::move(f), at, std::move(detail)});
  };
  add("duplicate active bindings", [&](Fixture& f) { f.c.active = {base, base}; }, OD,
      "`active` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than re-sorting "
      "it, so one state has one encoding");
  add("unsorted lineage",
      [&](Fixture& f) {
        f.c.active = {binding("z", "z")};
        f.c.lineage = sorted({binding("a", "a"), binding("b", "b")});
        std::swap(f.c.lineage[0], f.c.lineage[1]);
      },
      OD,
      "`lineage` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than "
      "re-sorting it, so one state has one encoding");
  add("same field, other modality",
      [&](Fixture& f) { f.c.active = sorted({base, binding("camera", "base", "base", "video.h265")}); }, BC,
      "two `active` bindings share the logical binding (timeline, field=`camera`); at most one version of a field "
      "may be query-visible");
  add("active and lineage", [&](Fixture& f) { f.c.active = {base}; f.c.lineage = {base}; }, BC,
      "binding `camera` appears in both `active` and `lineage`; a binding is query-visible or provenance-only, never "
      "both");
  add("self edge", [&](Fixture& f) { f.c.active = {base}; f.c.edges = {LayerEdge{base.ref(), base.ref()}}; }, ES,
      "an edge is a self-edge");
  add("edge parent absent",
      [&](Fixture& f) { f.c.active = {layer}; f.c.edges = {LayerEdge{layer.ref(), base.ref()}}; }, ES,
      "an edge's exact_parent is absent from, or not unique within, active ∪ lineage");
  add("role not base32",
      [&](Fixture& f) { f.c.active = {binding("camera", "x", "layer-of:ABC")}; }, RA,
      "role \"layer-of:ABC\" does not name a §8.1 base32 address; the rendering is lowercase and unpadded, and no "
      "other is accepted");
  add("role other", [&](Fixture& f) { f.c.active = {binding("camera", "x", "overlay")}; }, RA,
      "role \"overlay\" is neither `base` nor `layer-of:<Track-address>`");
  add("role naming itself", [&](Fixture& f) { f.c.active = {binding("camera", "x", layer_of("x"))}; }, RA,
      "binding for field `camera` declares role \"" + layer_of("x") +
          "\", naming itself; a layer overlays a DIFFERENT Track");
  add("role not an ancestor", [&](Fixture& f) { f.c.active = {layer}; }, RA,
      "binding for field `camera` declares role \"" + layer_of("base") +
          "\", but that address is not a proper ancestor of it through the edge/origin relation. `role` is a "
          "STRUCTURAL claim — the Track this layer overlays — and it is proved by ancestry, not by the address "
          "existing somewhere in the Manifest and not by matching the immediate parent");
  add("lineage unreachable",
      [&](Fixture& f) { f.c.active = {binding("a", "a")}; f.c.lineage = {binding("b", "b")}; }, AC,
      "lineage binding for field `b` is not reachable from any active Layer root; provenance is retained because "
      "something live depends on it");
  add("kind disagrees with registry",
      [&](Fixture& f) {
        TrackEntry e = base;
        e.kind = "event";
        f.c.active = {e};
      },
      ValidationSite::registry_agreement(),
      "binding for field `camera` declares kind `event` but modality `video.h264` resolves to `continuous` in this "
      "Manifest's registry");
  add("v4 without index", [&](Fixture& f) { f.c.form = LineageForm::V4; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  add("v1 with index",
      [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}}; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  add("index not bytes", [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::text("i")}}; }, WT,
      "invalid entity-key index: registry index must be a multihash");
  add("v4 with two timelines",
      [&](Fixture& f) {
        f.c.form = LineageForm::V4;
        f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
        f.timelines = {hash_of("timeline"), hash_of("timeline")};
      },
      WT, "keyed lineage-v4 has exactly one Timeline");
  return out;
}

TEST(ManifestRead, FirstErrorOfEachStage) {
  for (const Case& c : cases()) {
    auto direct = lineage::validate_container(c.f.c, c.f.registry);
    auto read = read_back(c.f);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().detail, c.detail) << c.name;
    EXPECT_EQ(read.error().at, c.at) << c.name;
    // The form rules run before the structural validation.
    if (c.at != stage(ValidationStage::WireOrType)) {
      ASSERT_FALSE(direct.has_value()) << c.name;
      EXPECT_EQ(direct.error(), read.error()) << c.name;
    }
  }
}

// The writer drops claim lists its form does not carry, so this rule is only
// reachable on decoded values handed over directly.
TEST(ManifestRead, ClaimsOfTheWrongForm) {
  const TrackEntry base = binding("camera", "base");
  LineageContainer c;
  c.origins = {OriginClaim{base.ref(), base.ref()}};
  auto r = lineage::check_form_rules(c, {hash_of("timeline")}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::at_stage(ValidationStage::WireOrType, "origin claims require plain lineage-v5"));
  LineageContainer v5;
  v5.form = LineageForm::V5;
  v5.backfill_claims = {BackfillClaim{base.ref(), base.ref(), BackfillState::Partial, hash_of("d")}};
  EXPECT_FALSE(lineage::check_form_rules(v5, {hash_of("timeline")}, {}).has_value());
  v5.backfill_claims.clear();
  EXPECT_TRUE(lineage::check_form_rules(v5, {hash_of("timeline")}, {}).has_value());
}

TEST(ManifestRead, LayeredContainersPass) {
  const TrackEntry base = binding("camera", "base");
  const TrackEntry mid = binding("camera", "mid", layer_of("base"));
  // Names its grandparent: ancestry, not the immediate parent, proves it.
  const TrackEntry top = binding("camera", "top", layer_of("base"));
  Fixture f;
  f.c.active = {top};
  f.c.lineage = sorted({base, mid});
  f.c.edges = {LayerEdge{top.ref(), mid.ref()}, LayerEdge{mid.ref(), base.ref()}};
  std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& a, const LayerEdge& b) {
    return BindingOrderKey::of(a.child) < BindingOrderKey::of(b.child);
  });
  auto read = read_back(f);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read->tracks.as_lineage(), f.c);

  // A v4 Manifest with its index and one Timeline.
  Fixture keyed;
  keyed.c.form = LineageForm::V4;
  keyed.c.active = {base};
  keyed.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
  auto k = read_back(keyed);
  ASSERT_TRUE(k.has_value()) << k.error().display();
}

TEST(ManifestRead, DuplicateTimelineOnlyMattersForV4) {
  Fixture f;
  f.c.active = {binding("camera", "base")};
  f.timelines = {hash_of("timeline"), hash_of("timeline")};
  auto read = read_back(f);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->timelines.size(), 2u);
}

}  // namespace
}  // namespace kelvora
