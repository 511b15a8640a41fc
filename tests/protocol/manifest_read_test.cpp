/*
 * Builds Manifests from small containers, encodes them, decodes the bytes and checks either the
 * exact first error or an unchanged round trip. Most rejections come from one table: each entry
 * edits a fresh fixture, which is then validated directly and also read back from bytes, and the
 * two errors must agree wherever the structural validator can see the problem. The remaining tests
 * cover what that table cannot: claim lists in the wrong form, containers that must pass,
 * byte-exact rewriting, values the canonical form refuses, and pairing legacy track entries with
 * their sidecar.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// Equal labels give equal hashes, so tests can refer to a Track or Timeline by its label alone.
Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// The defaults describe a plain base binding on the one Timeline a Fixture lists, so a case spells
// out only what it changes.
TrackEntry binding(std::string field, std::string_view track, std::string role = "base",
                   std::string modality = "video.h264", std::string_view timeline = "timeline") {
  TrackEntry e = *TrackEntry::create(hash_of(timeline), std::move(field), std::move(modality), hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  // The role is assigned directly to the field, which lets malformed values such as `overlay`
  // reach the validator.
  e.role = std::move(role);
  return e;
}

// The text after the prefix is the base32 form of the hash that `binding` stores for the same
// label, so `layer_of("base")` names the Track of `binding("camera", "base")`.
std::string layer_of(std::string_view track) { return "layer-of:" + hash_of(track).to_base32(); }

// The reader wants each binding list strictly increasing by BindingOrderKey and does not sort it
// itself, so multi-binding lists pass through here unless bad order is the point.
std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  std::sort(list.begin(), list.end(), [](const TrackEntry& a, const TrackEntry& b) {
    return BindingOrderKey::of(a) < BindingOrderKey::of(b);
  });
  return list;
}

// Holds everything a case may need to break: some rules concern the registry or the number of
// Timelines and not the container alone.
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
  // The writer has to accept containers that break the binding and edge rules. The cases depend on
  // this, because the error they look for must come from decode.
  auto bytes = m.encode();
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a Result.
  EXPECT_TRUE(bytes.has_value());
  return Manifest::decode(*bytes);
}

struct Case {
  const char* name;
  Fixture f;
  // A ValidationSite and not a bare stage, since registry disagreements are reported at a site of
  // their own.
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
  // Every case starts from a new Fixture, so no edit leaks into the next one. The edit runs before
  // `add` returns, which keeps its by-reference captures valid.
  auto add = [&](const char* name, auto edit, ValidationSite at, std::string detail) {
    Fixture f;
    edit(f);
    out.push_back(Case{name, std::move(f), at, std::move(detail)});
  };
  // Equal neighbours are not strictly increasing, so a duplicate is reported as an ordering error
  // and not as a collision.
  add("duplicate active bindings", [&](Fixture& f) { f.c.active = {base, base}; }, OD,
      "`active` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than re-sorting "
      "it, so one state has one encoding");
  add("unsorted lineage",
      [&](Fixture& f) {
        f.c.active = {binding("z", "z")};
        f.c.lineage = sorted({binding("a", "a"), binding("b", "b")});
        // Sorting first and swapping afterwards gives a wrong order whichever of the two keys is
        // smaller.
        std::swap(f.c.lineage[0], f.c.lineage[1]);
      },
      OD,
      "`lineage` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than "
      "re-sorting it, so one state has one encoding");
  // The modalities differ, so the ordering check does not see a duplicate. Timeline and field are
  // still the same, and that pair alone is what may appear only once in `active`.
  add("same field, other modality",
      [&](Fixture& f) { f.c.active = sorted({base, binding("camera", "base", "base", "video.h265")}); }, BC,
      "two `active` bindings share the logical binding (timeline, field=`camera`); at most one version of a field "
      "may be query-visible");
  // Each list is in order by itself; the clash shows only when the two are compared.
  add("active and lineage", [&](Fixture& f) { f.c.active = {base}; f.c.lineage = {base}; }, BC,
      "binding `camera` appears in both `active` and `lineage`; a binding is query-visible or provenance-only, never "
      "both");
  add("self edge", [&](Fixture& f) { f.c.active = {base}; f.c.edges = {LayerEdge{base.ref(), base.ref()}}; }, ES,
      "an edge is a self-edge");
  // The role of `layer` also names the absent `base`, but the missing edge endpoint is reported
  // first. Without the edge, the same active list gives the role error in "role not an ancestor".
  add("edge parent absent",
      [&](Fixture& f) { f.c.active = {layer}; f.c.edges = {LayerEdge{layer.ref(), base.ref()}}; }, ES,
      "an edge's exact_parent is absent from, or not unique within, active ∪ lineage");
  add("role not base32",
      [&](Fixture& f) { f.c.active = {binding("camera", "x", "layer-of:ABC")}; }, RA,
      "role \"layer-of:ABC\" does not name a §8.1 base32 address; the rendering is lowercase and unpadded, and no "
      "other is accepted");
  add("role other", [&](Fixture& f) { f.c.active = {binding("camera", "x", "overlay")}; }, RA,
      "role \"overlay\" is neither `base` nor `layer-of:<Track-address>`");
  // The binding's own Track label is `x`, so the role resolves to the very Track it belongs to.
  add("role naming itself", [&](Fixture& f) { f.c.active = {binding("camera", "x", layer_of("x"))}; }, RA,
      "binding for field `camera` declares role \"" + layer_of("x") +
          "\", naming itself; a layer overlays a DIFFERENT Track");
  add("role not an ancestor", [&](Fixture& f) { f.c.active = {layer}; }, RA,
      "binding for field `camera` declares role \"" + layer_of("base") +
          "\", but that address is not a proper ancestor of it through the edge/origin relation. `role` is a "
          "STRUCTURAL claim — the Track this layer overlays — and it is proved by ancestry, not by the address "
          "existing somewhere in the Manifest and not by matching the immediate parent");
  // Both bindings are well formed, but no edge leads from `a` to `b`, so nothing live keeps `b`.
  add("lineage unreachable",
      [&](Fixture& f) { f.c.active = {binding("a", "a")}; f.c.lineage = {binding("b", "b")}; }, AC,
      "lineage binding for field `b` is not reachable from any active Layer root; provenance is retained because "
      "something live depends on it");
  // The registry stays empty, so `video.h264` resolves to its kind without an entry. The
  // `com.example` modality further down does need one.
  add("kind disagrees with registry",
      [&](Fixture& f) {
        TrackEntry e = base;
        e.kind = "event";
        f.c.active = {e};
      },
      ValidationSite::registry_agreement(),
      "binding for field `camera` declares kind `event` but modality `video.h264` resolves to `continuous` in this "
      "Manifest's registry");
  add("edge cycle",
      [&](Fixture& f) {
        // a derives from b, and b and c from each other.
        const TrackEntry a = binding("a", "a"), b = binding("b", "b"), c = binding("c", "c");
        f.c.active = {a};
        f.c.lineage = sorted({b, c});
        // The only live binding, `a`, leads into the loop: a to b, b to c, c back to b. Being
        // reachable, the loop is reported as a cycle and not as unreachable lineage.
        f.c.edges = {LayerEdge{a.ref(), b.ref()}, LayerEdge{b.ref(), c.ref()}, LayerEdge{c.ref(), b.ref()}};
        // Comparing children is enough here, because each child occurs in one edge only.
        std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& x, const LayerEdge& y) {
          return BindingOrderKey::of(x.child) < BindingOrderKey::of(y.child);
        });
      },
      AC, "the edge relation contains a cycle");
  // The same loop between `b` and `c`, but with no edge from `a`. The expected error is then the
  // unreachable binding, not the cycle.
  add("cycle no live binding reaches",
      [&](Fixture& f) {
        const TrackEntry b = binding("b", "b"), c = binding("c", "c");
        f.c.active = {binding("a", "a")};
        f.c.lineage = sorted({b, c});
        f.c.edges = {LayerEdge{b.ref(), c.ref()}, LayerEdge{c.ref(), b.ref()}};
        std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& x, const LayerEdge& y) {
          return BindingOrderKey::of(x.child) < BindingOrderKey::of(y.child);
        });
      },
      AC,
      "lineage binding for field `b` is not reachable from any active Layer root; provenance is retained because "
      "something live depends on it");
  add("claim target not live",
      [&](Fixture& f) {
        const TrackEntry a = binding("a", "a"), b = binding("b", "b");
        // The form must be one that carries backfill claims, or the writer would drop the list and
        // the claim would never be read. The target `b` sits in `lineage`, which is what makes it
        // not live.
        f.c.form = LineageForm::V2;
        f.c.active = {a};
        f.c.lineage = {b};
        f.c.backfill_claims = {BackfillClaim{b.ref(), a.ref(), BackfillState::Partial, hash_of("decided")}};
      },
      AC, "backfill claim target for field `b` is not live");
  add("unregistered user-defined modality",
      [&](Fixture& f) { f.c.active = {binding("lidar", "x", "base", "com.example.lab.lidar.pcd")}; },
      ValidationSite::registry_agreement(),
      "modality `com.example.lab.lidar.pcd` does not resolve in this Manifest's registry: user-defined modality "
      "com.example.lab.lidar.pcd has no TrackTypeRegistry entry (spec/0002 §5.4: readers MUST reject such a "
      "Manifest)");
  // The entry gives only `kind`. The registry error comes first, so the modality is not reported
  // as unresolved.
  add("half type declaration",
      [&](Fixture& f) {
        f.c.active = {binding("lidar", "x", "base", "com.example.lab.lidar.pcd")};
        f.registry = {{"com.example.lab.lidar.pcd", CborValue::map({{CborValue::text("kind"), CborValue::text("event")}})}};
      },
      ValidationSite::registry_agreement(),
      "registry: registry entry `com.example.lab.lidar.pcd` declares `kind` without the other half; a partial type "
      "declaration cannot be completed by guessing");
  add("v4 without index", [&](Fixture& f) { f.c.form = LineageForm::V4; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  add("v1 with index",
      [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}}; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  // The form is the same as in "v1 with index", yet the error concerns the value: an index that is
  // not a byte string is refused before form and index are compared.
  add("index not bytes", [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::text("i")}}; }, WT,
      "invalid entity-key index: registry index must be a multihash");
  add("v4 with two timelines",
      [&](Fixture& f) {
        f.c.form = LineageForm::V4;
        f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
        // The two entries hold the same hash and still count as two Timelines. The index is
        // present so that the other v4 rule is met.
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
      // `validate_container` receives no Timelines and does not apply the form rules, so
      // WireOrType cases are left out. For the rest, decode must hand on the validator's error
      // unchanged.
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
  // The origin points to itself and its binding is in neither list, but the form rule fires on the
  // list merely being present and does not look at endpoints.
  c.origins = {OriginClaim{base.ref(), base.ref()}};
  auto r = lineage::check_form_rules(c, {hash_of("timeline")}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::at_stage(ValidationStage::WireOrType, "origin claims require plain lineage-v5"));
  LineageContainer v5;
  v5.form = LineageForm::V5;
  v5.backfill_claims = {BackfillClaim{base.ref(), base.ref(), BackfillState::Partial, hash_of("d")}};
  EXPECT_FALSE(lineage::check_form_rules(v5, {hash_of("timeline")}, {}).has_value());
  // Emptying the claim list is the only change before the check passes, so the claim caused the
  // refusal above.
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
  // `top` derives from `mid`, and `mid` from `base`. That chain keeps both lineage bindings
  // reachable and makes `base` a proper ancestor of `top`.
  f.c.edges = {LayerEdge{top.ref(), mid.ref()}, LayerEdge{mid.ref(), base.ref()}};
  std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& a, const LayerEdge& b) {
    return BindingOrderKey::of(a.child) < BindingOrderKey::of(b.child);
  });
  auto read = read_back(f);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read->tracks.as_lineage(), f.c);

  // A lineage binding that only the basis of a claim derives from is live.
  const TrackEntry target = binding("labels", "labels");
  const TrackEntry basis = binding("camera", "basis", layer_of("base"));
  Fixture claimed;
  claimed.c.form = LineageForm::V2;
  // `target` has no edges, so the claim is the sole link to the lineage: it leads to `basis`,
  // whose edge leads to `base`. Without the claim both would be unreachable.
  claimed.c.active = {target};
  claimed.c.lineage = sorted({base, basis});
  claimed.c.edges = {LayerEdge{basis.ref(), base.ref()}};
  claimed.c.backfill_claims = {BackfillClaim{target.ref(), basis.ref(), BackfillState::Partial, hash_of("d")}};
  auto cl = read_back(claimed);
  ASSERT_TRUE(cl.has_value()) << cl.error().display();

  // A v4 Manifest with its index and one Timeline.
  Fixture keyed;
  keyed.c.form = LineageForm::V4;
  keyed.c.active = {base};
  keyed.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
  auto k = read_back(keyed);
  ASSERT_TRUE(k.has_value()) << k.error().display();
}

// The reader keeps the repeated Timeline instead of merging it, hence the size of 2. Under v4 the
// same pair is rejected.
TEST(ManifestRead, DuplicateTimelineOnlyMattersForV4) {
  Fixture f;
  f.c.active = {binding("camera", "base")};
  f.timelines = {hash_of("timeline"), hash_of("timeline")};
  auto read = read_back(f);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->timelines.size(), 2u);
}

// Open fields and a space configuration survive a read and a rewrite byte for
// byte, and the publisher's sized form matches the writer.
TEST(ManifestRead, RewriteReproducesBytes) {
  Manifest m;
  m.timelines = {hash_of("timeline")};
  m.tracks = LineageContainer{LineageForm::V1, {binding("camera", "base")}, {}, {}, {}, {}};
  m.space_config = CborValue::map({{CborValue::text("frame"), CborValue::text("ego")},
                                   {CborValue::text("cells"), CborValue::map({{CborValue::text("z"), CborValue::integer(3)}})}});
  // A key the Manifest has no field for must come back in `extensions` and be written out again.
  m.extensions = {{"zz", CborValue::integer(7)}};
  auto bytes = m.encode();
  ASSERT_TRUE(bytes.has_value());
  auto read = Manifest::decode(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->extensions, m.extensions);
  EXPECT_EQ(read->tracks, m.tracks);
  auto again = read->encode();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bytes);

  // The result is a pair: a CBOR value still to be encoded, and the length in bytes that its
  // encoding must have.
  auto sized = Manifest::to_canonical_bytes(*read);
  ASSERT_TRUE(sized.has_value()) << sized.error();
  std::vector<uint8_t> out;
  ASSERT_TRUE(cbor::encode_value(out, sized->first).has_value());
  EXPECT_EQ(out, *bytes);
  EXPECT_EQ(sized->second, bytes->size());
}

// Both refusals come back as plain strings. For the float only a word of the message is checked,
// so the rest may be reworded.
TEST(ManifestRead, CanonicalBytesRefusals) {
  Manifest legacy;
  legacy.tracks = ManifestTracks::legacy({});
  auto r = Manifest::to_canonical_bytes(legacy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "a Legacy Manifest is read only and cannot be encoded");

  Manifest floats;
  floats.extensions = {{"zz", CborValue::floating(0.5)}};
  r = Manifest::to_canonical_bytes(floats);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("float"), std::string::npos) << r.error();
}

TEST(ManifestRead, AssemblyKeepsTheSidecarAligned) {
  const LegacyTrackEntry e{hash_of("a"), hash_of("timeline"), "video.h264", "continuous", "base", {0, 1}, {}, {}};
  const ManifestTracks two = ManifestTracks::legacy({e, e});
  const auto WT = ValidationSite::stage(ValidationStage::WireOrType);
  struct Row {
    const char* name;
    ManifestTracks tracks;
    // An absent sidecar differs from an empty one: lineage tracks accept std::nullopt but refuse
    // `LegacySidecar{}`, and legacy tracks need a sidecar.
    std::optional<LegacySidecar> sidecar;
    std::string detail;  // empty: accepted
  };
  // Each inner `{}` is the key list of one track entry. `LegacySidecar{{}}` therefore has length 1
  // against 2 entries, while the aligned row pairs an empty list with one that holds `note`.
  const std::vector<Row> rows = {
      {"aligned", two, LegacySidecar{{}, {{"note", CborValue::text("x")}}}, ""},
      {"short", two, LegacySidecar{{}},
       "legacy sidecar length 1 does not match 2 track entries; the alignment is what re-attaches each entry's "
       "unknown keys"},
      {"legacy without", two, std::nullopt, "legacy sidecar variant does not match the tracks form"},
      {"lineage with", ManifestTracks(LineageContainer{}), LegacySidecar{},
       "legacy sidecar variant does not match the tracks form"},
      {"lineage without", ManifestTracks(LineageContainer{}), std::nullopt, ""},
  };
  for (const Row& row : rows) {
    auto m = Manifest::assemble(lineage::DecodedHead{}, row.tracks, row.sidecar);
    if (row.detail.empty()) {
      ASSERT_TRUE(m.has_value()) << row.name << ": " << m.error().display();
      continue;
    }
    ASSERT_FALSE(m.has_value()) << row.name;
    EXPECT_EQ(m.error().at, WT) << row.name;
    EXPECT_EQ(m.error().detail, row.detail) << row.name;
  }
  // The loop checks only that the aligned row is accepted. Assembling it again shows where the
  // keys land: none on the first entry, `note` on the second, although the two entries are
  // otherwise identical.
  auto aligned = Manifest::assemble(lineage::DecodedHead{}, two, LegacySidecar{{}, {{"note", CborValue::text("x")}}});
  const auto& entries = *aligned->tracks.as_legacy();
  EXPECT_TRUE(entries[0].other.empty());
  // ASSERT guards the indexing on the next line, which needs at least one element.
  ASSERT_EQ(entries[1].other.size(), 1u);
  EXPECT_EQ(entries[1].other[0].first, "note");
}

}  // namespace
}  // namespace kelvora
