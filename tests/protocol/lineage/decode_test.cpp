/*
 * Checks how Manifest bytes become a Manifest or one exact refusal. The first namespace builds
 * CBOR values by hand, spoils a well-formed one with a small edit, and hands it to
 * `wire_from_value`, or to `wire_decode` where the bytes matter; this covers shape, types, missing
 * keys and size. The second fills typed containers, writes them, reads them back with
 * `Manifest::decode`, and compares structural errors with a direct call to `validate_container`.
 * Many inputs hold two faults at once, so the expected text also fixes which check runs first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/modality.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/decode.h"
#include "protocol/lineage/validate.h"
#include "protocol/registry/registry.h"

namespace kelvora {
namespace decode_test {

using lineage::DecodeError;
using lineage::ValidationSite;
using lineage::ValidationStage;

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// The 128-bit parameter lets a test pass both -1 and 2^64, the nearest values on either side of
// the u64 range.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue H(std::string_view s) {
  Multihash mh = hash_of(s);
  return CborValue::bytes(mh.as_bytes());
}
CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }
// Pairs keep the order they are given in and are not checked for repeats. Tests that depend on
// stored order or on a bad map rely on this.
CborValue M(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map map;
  for (auto& [k, v] : pairs) map.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(map));
}

// Replaces (or, when absent, appends) key `key`; a null value removes it.
CborValue with(CborValue map, const std::string& key, std::optional<CborValue> value) {
  // `pairs` points into the by-value parameter, so the caller's map stays as it was and one base
  // value can serve many cases. Keys must be text, since each is dereferenced as text. Only the
  // first match is changed.
  CborValue::Map& pairs = *map.as_map();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (*it->first.as_text() == key) {
      if (value) {
        it->second = std::move(*value);
      } else {
        // Erasing invalidates `it`, so the function has to return before the loop advances.
        pairs.erase(it);
      }
      return map;
    }
  }
  if (value) pairs.emplace_back(T(key), std::move(*value));
  return map;
}
CborValue without(CborValue map, const std::string& key) { return with(std::move(map), key, std::nullopt); }
// Appends without looking for the key first, which is how the tests make a repeated key; `with`
// would overwrite the existing one.
CborValue adding(CborValue map, const std::string& key, CborValue value) {
  map.as_map()->emplace_back(T(key), std::move(value));
  return map;
}

// An entry of the array-shaped `tracks`. It has the same keys as `binding_value`, but the two are
// decoded under different rules: here `field` may be absent, unknown keys are kept, and kind and
// coverage order are not checked.
CborValue legacy_entry() {
  return M({{"address", H("track")},
            {"timeline", H("timeline")},
            {"modality", T("video.h264")},
            {"kind", T("continuous")},
            {"role", T("base")},
            {"coverage", A({I(0), I(10)})},
            {"field", T("camera")}});
}

CborValue binding_value(std::string field = "camera") {
  return M({{"address", H("track")},
            {"timeline", H("timeline")},
            {"modality", T("video.h264")},
            {"kind", T("continuous")},
            {"role", T("base")},
            {"coverage", A({I(0), I(10)})},
            {"field", T(std::move(field))}});
}

// A reference carries four of the seven binding keys. Adding `kind`, for example, makes it a
// refusal, because references are closed maps too.
CborValue ref_value() {
  return M({{"address", H("track")}, {"timeline", H("timeline")}, {"modality", T("video.h264")}, {"field", T("camera")}});
}

// Adds the claim list that the form requires, since a container without it is refused as
// incomplete and one with the wrong list is refused as closed. An unknown form gets no list, which
// is enough because the form is rejected first.
CborValue container(std::string form, CborValue::Array active = {}) {
  CborValue c = M({{"form", T(form)}, {"active", A(std::move(active))}, {"lineage", A({})}, {"edges", A({})}});
  if (form == "lineage-v2" || form == "lineage-v4") c = adding(std::move(c), "backfill_claims", A({}));
  if (form == "lineage-v5") c = adding(std::move(c), "origins", A({}));
  return c;
}

CborValue paged() {
  return M({{"form", T("paged")},
            {"root", H("root")},
            {"page_count", I(3)},
            {"total_items", I(100)},
            {"tree_height", I(2)},
            {"fanout", I(64)}});
}

// The smallest top level the decoder accepts in these tests. `space_config` is left out because it
// is optional; when present it must still be a map.
CborValue manifest(CborValue tracks) {
  return M({{"parents", A({})},
            {"ts", I(0)},
            {"timelines", A({})},
            {"registry", M({})},
            {"tracks", std::move(tracks)},
            {"writer", T("w")}});
}

// Returns the refusal text and also checks that the failure is placed at the wire stage. An
// accepted value gives "<decoded>", which matches no expected text, so the calling loop reports
// the case by name instead of reading an error that does not exist.
std::string refusal(CborValue value) {
  auto r = lineage::wire_from_value(std::move(value));
  if (r) return "<decoded>";
  EXPECT_EQ(r.error().at, ValidationSite::stage(ValidationStage::WireOrType)) << r.error().detail;
  return r.error().detail;
}

struct Case {
  const char* name;
  CborValue value;
  std::string detail;
};

TEST(ManifestDecode, TopLevelRefusals) {
  const CborValue base = manifest(A({}));
  // Text for `ts` is a type error, while -1 and 2^64 are integers out of range and get the other
  // message. A 32-byte timeline fails on length; a 33-byte one gets past that and fails on its
  // tag. Missing keys are reported in a fixed order: with `parents` and `tracks` both gone,
  // `parents` is named.
  const Case cases[] = {
      {"not a map", A({}), "manifest must be a map"},
      {"non-text key", CborValue::map({{I(1), I(1)}}), "manifest has a non-string key"},
      {"repeated unknown key", adding(adding(base, "note", I(1)), "note", I(2)),
       "manifest repeats key `note`; a repeated key is rejected rather than resolved by first- or last-wins"},
      {"ts negative", with(base, "ts", I(-1)), "ts is not a u64"},
      {"ts text", with(base, "ts", T("0")), "ts must be an integer"},
      {"ts over u64", with(base, "ts", I(static_cast<__int128>(1) << 64)), "ts is not a u64"},
      {"writer", with(base, "writer", I(1)), "writer must be text"},
      {"parents not array", with(base, "parents", M({})), "parents must be an array"},
      {"parent not bytes", with(base, "parents", A({T("x")})), "parents must be a byte string"},
      {"timeline short", with(base, "timelines", A({CborValue::bytes(std::vector<uint8_t>(32, 0x1e))})),
       "timelines: " + MultihashError::wrong_length(33, 32).display()},
      {"timeline tag", with(base, "timelines", A({CborValue::bytes(std::vector<uint8_t>(33, 0x12))})),
       "timelines: " + MultihashError::unknown_algorithm_tag(0x12).display()},
      {"registry not map", with(base, "registry", A({})), "registry must be a map"},
      {"registry key", with(base, "registry", CborValue::map({{I(1), I(1)}})), "registry has a non-string key"},
      {"space_config", with(base, "space_config", A({})), "space_config must be a map"},
      {"missing parents and tracks", without(without(base, "parents"), "tracks"), "manifest is missing `parents`"},
      {"missing ts and writer", without(without(base, "ts"), "writer"), "manifest is missing `ts`"},
      {"missing timelines", without(base, "timelines"), "manifest is missing `timelines`"},
      {"missing registry", without(base, "registry"), "manifest is missing `registry`"},
      {"missing tracks", without(base, "tracks"), "manifest is missing `tracks`"},
      // A type error of a present key comes before a missing key.
      {"type before presence", with(without(base, "parents"), "writer", I(0)), "writer must be text"},
      {"tracks text", with(base, "tracks", T("x")), "`tracks` must be an array or a form-discriminated map"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.value), c.detail) << c.name;
}

TEST(ManifestDecode, LegacyEntryRefusalsInKeyOrder) {
  const CborValue e = legacy_entry();
  // The bad entry goes second, behind a good one, so the expected `tracks[1]` proves that the
  // index in the message is the real position.
  auto in_tracks = [](CborValue entry) { return manifest(A({legacy_entry(), std::move(entry)})); };
  // Unlike the top level, an entry is checked one key at a time, for presence and then type. With
  // `address` mistyped and `coverage` missing, the type error wins; with `kind` missing and `role`
  // mistyped, the missing key wins. Coverage works the same way: for [-1, "2"] the first element
  // is reported.
  const Case cases[] = {
      {"not a map", in_tracks(A({})), "tracks[1] must be a map"},
      {"non-text key", in_tracks(CborValue::map({{I(1), I(1)}})), "tracks[1] has a non-string key"},
      {"repeated known", in_tracks(adding(e, "role", T("base"))), "tracks[1] repeats known key `role`"},
      {"missing role", in_tracks(without(e, "role")), "tracks[1] is missing `role`"},
      {"missing address first", in_tracks(without(without(e, "coverage"), "address")),
       "tracks[1] is missing `address`"},
      // Key by key: a bad early key is reported before a missing later one.
      {"key by key", in_tracks(with(without(e, "coverage"), "address", T("x"))), "address must be a byte string"},
      {"missing before later type", in_tracks(with(without(e, "kind"), "role", I(1))), "tracks[1] is missing `kind`"},
      {"address short", in_tracks(with(e, "address", CborValue::bytes(std::vector<uint8_t>(32, 0x1e)))),
       "address: " + MultihashError::wrong_length(33, 32).display()},
      {"timeline text", in_tracks(with(e, "timeline", T("x"))), "timeline must be a byte string"},
      {"address before timeline", in_tracks(with(with(e, "timeline", T("x")), "address", T("x"))),
       "address must be a byte string"},
      {"modality", in_tracks(with(e, "modality", I(1))), "modality must be text"},
      {"kind", in_tracks(with(e, "kind", I(1))), "kind must be text"},
      {"role", in_tracks(with(e, "role", I(1))), "role must be text"},
      {"field", in_tracks(with(e, "field", I(1))), "field must be text"},
      {"coverage map", in_tracks(with(e, "coverage", M({}))), "coverage must be a two-element array"},
      {"coverage three", in_tracks(with(e, "coverage", A({I(1), I(2), I(3)}))), "coverage has 3 elements, expected 2"},
      {"coverage[1] text", in_tracks(with(e, "coverage", A({I(1), T("2")}))), "coverage[1] must be an integer"},
      {"coverage[0] negative", in_tracks(with(e, "coverage", A({I(-1), T("2")}))), "coverage[0] is not a u64"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.value), c.detail) << c.name;
}

TEST(ManifestDecode, EmptyLegacyManifestFromBytes) {
  auto bytes = cbor::to_canonical_vec(manifest(A({})));
  ASSERT_TRUE(bytes.has_value());
  auto r = lineage::wire_decode(*bytes);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // An array-shaped `tracks` is the legacy form, even when empty, and it asks for no lineage
  // validation afterwards.
  EXPECT_FALSE(r->needs_lineage_validation);
  ASSERT_NE(r->manifest.tracks.as_legacy(), nullptr);
  EXPECT_TRUE(r->manifest.tracks.as_legacy()->empty());
  EXPECT_TRUE(r->manifest.parents.empty());
  EXPECT_EQ(r->manifest.ts, 0u);
}

TEST(ManifestDecode, LegacyAndPagedCheckRegistryDeclarations) {
  // The entry declares a kind but not the other half of a type declaration, which the registry
  // check refuses.
  const CborValue half = M({{"acme.sensor", M({{"kind", T("event")}})}});
  // Neither form goes through lineage validation, so the registry check has to happen during the
  // wire decode itself. The error must equal the one `check_declarations` gives for the same
  // fields, wrapped by `DecodeError::registry`, which puts "registry: " in front.
  for (const CborValue& tracks : {A({legacy_entry()}), paged()}) {
    auto r = lineage::wire_from_value(with(manifest(tracks), "registry", half));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().at, ValidationSite::registry_agreement());
    const ManifestFields registry = {{"acme.sensor", M({{"kind", T("event")}})}};
    auto direct = Registry::check_declarations(registry);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(r.error(), lineage::DecodeError::registry(direct.error()));
    EXPECT_EQ(r.error().detail.rfind("registry: ", 0), 0u) << r.error().detail;
  }
}

TEST(ManifestDecode, CborFailureDisplay) {
  // The input stops before its map is complete, so the failure comes from the CBOR reader. Its own
  // text is kept behind "manifest CBOR: ", and `display` puts the site in brackets before that.
  const std::vector<uint8_t> truncated = {0xa1, 0x61};
  auto r = lineage::wire_decode(truncated);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "manifest CBOR: " + cbor::from_canonical_slice(truncated).error().display());
  EXPECT_EQ(r.error().display().rfind("[Stage(WireOrType)] manifest CBOR: ", 0), 0u);

  // Declared counts far beyond the bytes present are refused, not reserved.
  const std::vector<std::vector<uint8_t>> lying = {
      {0xa1, 0x67, 'p', 'a', 'r', 'e', 'n', 't', 's', 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      {0xbb, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61, 'a', 0x00},
      {0xa1, 0x62, 't', 's', 0x5a, 0xff, 0xff, 0xff, 0xff, 0x00},
  };
  for (const auto& bytes : lying) {
    auto lied = lineage::wire_decode(bytes);
    ASSERT_FALSE(lied.has_value());
    EXPECT_EQ(lied.error().detail.rfind("manifest CBOR: ", 0), 0u) << lied.error().detail;
  }
}

TEST(ManifestDecode, LegacyKeepsUnknownKeysPerEntryAndIterates) {
  // This entry has no field, carries an unknown key, and has its coverage reversed as [10, 5).
  // Legacy decoding accepts all three and keeps the values as found, whereas a lineage binding
  // with any of them is refused.
  CborValue first = adding(without(legacy_entry(), "field"), "note", T("n"));
  first = with(first, "coverage", A({I(10), I(5)}));
  CborValue derived = with(with(with(legacy_entry(), "kind", T("discrete")), "modality", T("text.utf8.bm25")), "role",
                           T("text-of: camera"));
  CborValue top = adding(manifest(A({first, legacy_entry(), derived})), "zz", I(7));
  auto r = lineage::wire_from_value(top);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& entries = *r->manifest.tracks.as_legacy();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].field, std::nullopt);
  EXPECT_EQ(entries[0].coverage, (std::pair<uint64_t, uint64_t>{10, 5}));
  // Unknown keys stay with the entry they came from: `note` is on entry 0 and entry 1 has none.
  // The unknown top-level key `zz` goes to the Manifest's extensions instead.
  ASSERT_EQ(entries[0].other.size(), 1u);
  EXPECT_EQ(entries[0].other[0].first, "note");
  EXPECT_TRUE(entries[1].other.empty());
  EXPECT_EQ(entries[1].field, std::optional<std::string>("camera"));
  EXPECT_EQ(entries[0].address, hash_of("track"));
  ASSERT_EQ(r->manifest.extensions.size(), 1u);
  EXPECT_EQ(r->manifest.extensions[0].first, "zz");

  // `entries` refers into `r->manifest`, so it must not be used after this move.
  auto shared = std::make_shared<const Manifest>(std::move(r->manifest));
  auto count = [](std::optional<TrackEntryIter> it) {
    size_t n = 0;
    while (auto item = it->next()) {
      EXPECT_EQ(item->origin, BindingOrigin::Legacy);
      ++n;
    }
    return n;
  };
  // Both walks cover the same three entries, but the visible one yields two and the retained one
  // all three. Each item is marked as coming from a legacy Manifest.
  EXPECT_EQ(count(Manifest::visible_entries(shared)), 2u);
  EXPECT_EQ(count(Manifest::retained_entries(shared)), 3u);
}

TEST(ManifestDecode, TracksMapRefusals) {
  // A map-shaped `tracks` is sorted out by `form`, and everything that makes the form uncertain is
  // refused first. A non-text key fails even beside a valid `form`, and a second `form` fails even
  // when both agree. In the float case the extra key `x` would also break the closed container,
  // but measuring needs an encoding, so the encoding error comes first.
  const Case cases[] = {
      {"empty map", manifest(M({})), "a map-shaped `tracks` must carry a `form` discriminant"},
      {"non-text key", manifest(CborValue::map({{I(1), I(1)}, {T("form"), T("paged")}})),
       "`tracks` has a non-string key"},
      {"form not text", manifest(M({{"form", I(1)}})), "`form` must be text"},
      {"form twice", manifest(adding(container("lineage-v1"), "form", T("lineage-v1"))),
       "`tracks` repeats `form`; the discriminant must appear exactly once"},
      {"unknown form", manifest(with(container("lineage-v1"), "form", T("lineage-v3"))),
       "unrecognised `tracks` form \"lineage-v3\"; an unrecognised form is malformed and MUST NOT be read as empty, "
       "as a default, or as a known form"},
      {"unknown form escaped", manifest(M({{"form", T("a\"b")}})),
       "unrecognised `tracks` form \"a\\\"b\"; an unrecognised form is malformed and MUST NOT be read as empty, "
       "as a default, or as a known form"},
      {"repeated active", manifest(adding(container("lineage-v1"), "active", A({}))),
       "`tracks` repeats known key `active`"},
      // The container is measured before its keys are read.
      {"float in container", manifest(adding(container("lineage-v1"), "x", CborValue::floating(0.5))),
       "re-encoding container: canonical CBOR encoding failed: " + CanonicalCborError::float_forbidden().display()},
      {"repeated fanout", manifest(adding(paged(), "fanout", I(2))), "`tracks` repeats known key `fanout`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.value), c.detail) << c.name;
}

TEST(ManifestDecode, PagedRoot) {
  // A paged root keeps unknown keys in `other`, so the extra `x` is accepted here, while a lineage
  // container refuses any key it does not know.
  auto r = lineage::wire_from_value(manifest(adding(paged(), "x", T("kept"))));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const PagedTracksRoot* root = r->manifest.tracks.as_paged();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->root, hash_of("root"));
  EXPECT_EQ(root->page_count, 3u);
  EXPECT_EQ(root->total_items, 100u);
  EXPECT_EQ(root->tree_height, 2u);
  EXPECT_EQ(root->fanout, 64u);
  ASSERT_EQ(root->other.size(), 1u);
  EXPECT_EQ(root->other[0].first, "x");

  const CborValue p = paged();
  // 4294967296 is 2^32, one more than a u32 can hold, so `tree_height` passes the u64 step and
  // fails the narrower one. Keys are checked one by one with `root` first: a missing root beats a
  // mistyped `fanout`, and a mistyped root beats a missing `fanout`.
  const Case cases[] = {
      {"tree_height over u32", manifest(with(p, "tree_height", I(4294967296))), "tree_height does not fit in u32"},
      {"fanout negative", manifest(with(p, "fanout", I(-1))), "fanout is not a u64"},
      {"page_count text", manifest(with(p, "page_count", T("1"))), "page_count must be an integer"},
      {"root text", manifest(with(p, "root", T("r"))), "paged root must be a byte string"},
      {"root short", manifest(with(p, "root", CborValue::bytes(std::vector<uint8_t>(3, 0x1e)))),
       "paged root: " + MultihashError::wrong_length(33, 3).display()},
      {"missing root before type", manifest(with(without(p, "root"), "fanout", T("x"))),
       "paged tracks is missing `root`"},
      {"root before missing fanout", manifest(with(without(p, "fanout"), "root", T("r"))),
       "paged root must be a byte string"},
      {"missing total_items", manifest(without(p, "total_items")), "paged tracks is missing `total_items`"},
      {"missing fanout", manifest(without(p, "fanout")), "paged tracks is missing `fanout`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.value), c.detail) << c.name;
}

TEST(ManifestDecode, LineageContainerRefusals) {
  const CborValue b = binding_value();
  // The good binding in front makes the expected index 1. Two bindings with equal keys are no
  // obstacle here, since order and duplicates belong to a later stage than the wire decode.
  auto in_active = [](CborValue binding) { return manifest(container("lineage-v1", {binding_value(), binding})); };
  auto edge = [](CborValue e) {
    CborValue c = container("lineage-v1");
    return manifest(with(c, "edges", A({std::move(e)})));
  };
  // Backfill claims are tested in a v2 container and origins in a v5 one, because each list is an
  // unknown key in the other form and would be refused before its records were read.
  auto claim = [](CborValue e) { return manifest(with(container("lineage-v2"), "backfill_claims", A({e}))); };
  auto origin = [](CborValue e) { return manifest(with(container("lineage-v5"), "origins", A({e}))); };
  const CborValue good_claim =
      M({{"target", ref_value()}, {"basis", ref_value()}, {"state", T("partial")}, {"decided_ref", H("d")}});
  const CborValue good_origin = M({{"child", ref_value()}, {"ancestor", ref_value()}});
  const CborValue bad_modality_ref = with(ref_value(), "modality", T("Not A Tag!"));
  // Takes the tail of the message from `ModalityTag::parse`, so the test follows that parser's
  // wording. `text` must fail to parse, as the error is read without a check.
  auto modality_error = [](std::string_view text) {
    return "modality `" + std::string(text) + "`: " + ModalityTag::parse(text).error().display();
  };
  // Keys that are present are judged in stored order, and missing ones are reported after that in
  // a fixed order. So `kind` stored before a bad `address` is the one named, and a binding lacking
  // both `address` and `timeline` is said to lack `timeline`. The `lineage[2]` case shows that two
  // equal bindings before it do not stop the decode. In `ref extra` the edge also lacks its
  // parent, but the bad child is found first.
  const Case cases[] = {
      {"v1 carries backfill_claims", manifest(adding(container("lineage-v1"), "backfill_claims", A({}))),
       "the lineage-v1 container is CLOSED and carries no key `backfill_claims`"},
      {"v1 extra notes", manifest(adding(container("lineage-v1"), "notes", A({}))),
       "the lineage-v1 container is CLOSED and carries no key `notes`"},
      {"v2 carries origins", manifest(adding(container("lineage-v2"), "origins", A({}))),
       "the lineage-v2 container is CLOSED and carries no key `origins`"},
      {"v5 missing origins", manifest(without(container("lineage-v5"), "origins")), "container is missing `origins`"},
      {"v4 missing claims", manifest(without(container("lineage-v4"), "backfill_claims")),
       "container is missing `backfill_claims`"},
      {"missing edges", manifest(without(without(container("lineage-v5"), "origins"), "edges")),
       "container is missing `edges`"},
      {"missing active", manifest(without(without(container("lineage-v1"), "lineage"), "active")),
       "container is missing `active`"},
      {"active not array", manifest(with(container("lineage-v1"), "active", M({}))), "`active` must be an array"},
      {"lineage not array", manifest(with(container("lineage-v1"), "lineage", I(0))), "`lineage` must be an array"},
      {"edges not array", manifest(with(container("lineage-v1"), "edges", I(0))), "`edges` must be an array"},
      {"binding not map", in_active(I(1)), "active[1] must be a map"},
      {"binding repeat", in_active(adding(b, "kind", T("event"))),
       "active[1] repeats key `kind`; a repeated key is rejected rather than resolved by first- or last-wins"},
      {"binding extra", in_active(adding(b, "note", T("x"))), "active[1] is CLOSED and carries no key `note`"},
      {"coverage empty", in_active(with(b, "coverage", A({I(5), I(5)}))),
       "coverage [5, 5) is not half-open with t_min < t_max"},
      {"kind discrete", in_active(with(b, "kind", T("discrete"))), "kind `discrete` is not a TrackKind wire value"},
      {"kind int", in_active(with(b, "kind", I(1))), "kind must be a text string"},
      {"role int", in_active(with(b, "role", I(1))), "role must be a text string"},
      {"field int", in_active(with(b, "field", I(1))), "field must be a text string"},
      {"modality int", in_active(with(b, "modality", I(1))), "modality must be a text string"},
      {"modality parse", in_active(with(b, "modality", T("Not A Tag!"))), modality_error("Not A Tag!")},
      {"missing address and timeline", in_active(without(without(b, "address"), "timeline")),
       "active[1] is missing `timeline`"},
      {"missing role", in_active(without(b, "role")), "active[1] is missing `role`"},
      {"lineage missing field",
       manifest(with(container("lineage-v1"), "lineage", A({b, b, without(b, "field")}))),
       "lineage[2] is missing `field`"},
      // Entries are decoded in stored order: the first bad key wins.
      {"stored order", in_active(M({{"kind", T("x")}, {"address", T("x")}})), "kind `x` is not a TrackKind wire value"},
      {"edge extra", edge(M({{"child", ref_value()}, {"exact_parent", ref_value()}, {"x", I(1)}})),
       "LayerEdge is CLOSED and carries no key `x`"},
      {"edge missing parent", edge(M({{"child", ref_value()}})), "LayerEdge is missing `exact_parent`"},
      {"edge missing both", edge(M({})), "LayerEdge is missing `child`"},
      {"edge not map", edge(I(0)), "LayerEdge must be a map"},
      {"edge modality", edge(M({{"child", ref_value()}, {"exact_parent", bad_modality_ref}})),
       modality_error("Not A Tag!")},
      {"ref extra", edge(M({{"child", adding(ref_value(), "kind", T("event"))}})),
       "LayerEdge.child is CLOSED and carries no key `kind`"},
      {"ref missing", edge(M({{"exact_parent", without(without(ref_value(), "address"), "modality")}})),
       "LayerEdge.exact_parent is missing `modality`"},
      {"claim state done", claim(with(good_claim, "state", T("done"))), "BackfillClaim.state `done` is not recognised"},
      {"claim state int", claim(with(good_claim, "state", I(0))), "BackfillClaim.state must be text"},
      {"claim ref text", claim(with(good_claim, "decided_ref", T("d"))),
       "BackfillClaim.decided_ref must be a byte string"},
      {"claim missing basis", claim(without(without(good_claim, "basis"), "state")),
       "BackfillClaim is missing `basis`"},
      {"claim extra", claim(adding(good_claim, "y", I(0))), "BackfillClaim is CLOSED and carries no key `y`"},
      {"claim basis label", claim(with(good_claim, "basis", M({}))), "BackfillClaim.basis is missing `timeline`"},
      {"origin extra", origin(adding(good_origin, "y", I(0))), "OriginClaim is CLOSED"},
      {"origin missing child", origin(M({})), "origin missing child"},
      {"origin missing ancestor", origin(without(good_origin, "ancestor")), "origin missing ancestor"},
      {"origin label", origin(with(good_origin, "ancestor", M({}))), "origin ancestor is missing `timeline`"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.value), c.detail) << c.name;
}

// Bindings from this helper differ only in `field`; timeline, modality and track address are the
// same. That is enough to tell them apart, because the field is part of both the reference and the
// ordering key.
TrackEntry binding(std::string field) {
  TrackEntry e = *TrackEntry::create(hash_of("timeline"), std::move(field), "video.h264", hash_of("track"));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = "base";
  return e;
}

TEST(ManifestDecode, WrittenLineageManifestReadsBack) {
  Manifest m;
  m.parents = {hash_of("p")};
  m.ts = 42;
  m.timelines = {hash_of("timeline")};
  m.extensions = {{"zz", CborValue::integer(1)}};
  LineageContainer c;
  c.form = LineageForm::V5;
  // The lists are written in ascending field order. `wire_decode` would not notice a wrong order,
  // but full validation would.
  c.active = {binding("a"), binding("b")};
  c.lineage = {binding("c")};
  c.edges = {LayerEdge{binding("a").ref(), binding("c").ref()}};
  c.origins = {OriginClaim{binding("b").ref(), binding("c").ref()}};
  m.tracks = c;
  auto bytes = m.encode();
  ASSERT_TRUE(bytes.has_value());
  auto r = lineage::wire_decode(*bytes);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // `wire_decode` checks shape and types only. For a lineage container it sets this flag, telling
  // the caller that the structural rules have still to be run.
  EXPECT_TRUE(r->needs_lineage_validation);
  EXPECT_EQ(r->manifest, m);
  // Equal structs do not prove equal bytes, so the decoded Manifest is also encoded again and
  // compared with the first output.
  EXPECT_EQ(*r->manifest.encode(), *bytes);
}

// A lineage-v1 container holding one binding whose field text pads the
// canonical encoding of the tracks map to exactly `size` bytes.
CborValue container_of_size(uint64_t size) {
  auto make = [](size_t pad) { return container("lineage-v1", {binding_value(std::string(pad, 'f'))}); };
  // A text of 65536 bytes or more has a five-byte head, up to 4 GiB. Both the probe and the final
  // padding lie in that range, so the length grows by one for each letter and a single measurement
  // is enough. A target that needed less than 65536 bytes of padding would come out wrong.
  const size_t probe = 70000;  // same text head width as the target
  uint64_t len = cbor::canonical_len(make(probe))->len;
  return make(probe + static_cast<size_t>(size - len));
}

TEST(ManifestDecode, ContainerLimitIsInclusive) {
  CborValue at_limit = container_of_size(lineage::kContainerLimitBytes);
  ASSERT_EQ(cbor::canonical_len(at_limit)->len, lineage::kContainerLimitBytes);
  // The encoded Manifest is larger than the limit, as it holds the container plus the other keys.
  // It still passes, because only the `tracks` map is measured.
  auto ok = lineage::wire_decode(*cbor::to_canonical_vec(manifest(at_limit)));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  ASSERT_EQ(ok->manifest.tracks.as_lineage()->active.size(), 1u);

  CborValue over = container_of_size(lineage::kContainerLimitBytes + 1);
  auto r = lineage::wire_decode(*cbor::to_canonical_vec(manifest(over)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail,
            "lineage-v1 container is 1048577 bytes, over the 1048576 limit; there is no paged lineage form, so this "
            "is refused rather than paged or truncated");
  // The size error also carries its numbers and form in `kind`, so callers can recognise it
  // without parsing the text.
  EXPECT_EQ(r.error().kind, (lineage::ContainerTooLarge{1048577, 1048576, "lineage-v1"}));

  // The size is checked before any binding is read.
  CborValue bad = with(over, "active", A({with(binding_value(std::string(1048576, 'x')), "kind", T("x"))}));
  auto r2 = lineage::wire_from_value(manifest(bad));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().kind.has_value());
}

}  // namespace decode_test
}  // namespace kelvora

namespace kelvora {
namespace manifest_read {

using lineage::DecodeError;
using lineage::ValidationSite;
using lineage::ValidationStage;

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// `track` is hashed into the address, so two bindings with different track names are different
// Tracks even when their field is the same. The tests use this to stack several layers on
// `camera`.
TrackEntry binding(std::string field, std::string_view track, std::string role = "base",
                   std::string modality = "video.h264", std::string_view timeline = "timeline") {
  TrackEntry e = *TrackEntry::create(hash_of(timeline), std::move(field), std::move(modality), hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = std::move(role);
  return e;
}

// A role names the Track it overlays by its address in base32, so this must be given the same name
// that was passed as `track` to `binding`.
std::string layer_of(std::string_view track) { return "layer-of:" + hash_of(track).to_base32(); }

// Readers refuse unsorted lists, and the key includes hash bytes whose order cannot be seen from
// the names in a test. Sorting here keeps an accidental ordering error from hiding the fault under
// test.
std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  std::sort(list.begin(), list.end(), [](const TrackEntry& a, const TrackEntry& b) {
    return BindingOrderKey::of(a) < BindingOrderKey::of(b);
  });
  return list;
}

struct Fixture {
  LineageContainer c;
  ManifestFields registry;
  // One timeline is the default because a v4 container requires exactly one.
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
  // Each case starts from a fresh Fixture that `edit` changes, so nothing carries over between
  // cases. The edit runs at once, which makes it fine for the lambdas to capture the locals above
  // by reference.
  auto add = [&](const char* name, auto edit, ValidationSite at, std::string detail) {
    Fixture f;
    edit(f);
    out.push_back(Case{name, std::move(f), at, std::move(detail)});
  };
  // Equal neighbours are not strictly increasing, so a duplicate is reported as an ordering error
  // and never reaches the collision check.
  add("duplicate active bindings", [&](Fixture& f) { f.c.active = {base, base}; }, OD,
      "`active` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than re-sorting "
      "it, so one state has one encoding");
  add("unsorted lineage",
      [&](Fixture& f) {
        f.c.active = {binding("z", "z")};
        f.c.lineage = sorted({binding("a", "a"), binding("b", "b")});
        // Swapping a sorted pair gives a wrong order whichever of the two sorts first. Neither
        // binding is reachable from `z` either, but ordering is checked earlier.
        std::swap(f.c.lineage[0], f.c.lineage[1]);
      },
      OD,
      "`lineage` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather than "
      "re-sorting it, so one state has one encoding");
  // The two ordering keys differ in modality and address, so the list passes the ordering check.
  // The collision rule looks only at timeline and field, and those are equal.
  add("same field, other modality",
      [&](Fixture& f) { f.c.active = sorted({base, binding("camera", "base", "base", "video.h265")}); }, BC,
      "two `active` bindings share the logical binding (timeline, field=`camera`); at most one version of a field "
      "may be query-visible");
  add("active and lineage", [&](Fixture& f) { f.c.active = {base}; f.c.lineage = {base}; }, BC,
      "binding `camera` appears in both `active` and `lineage`; a binding is query-visible or provenance-only, never "
      "both");
  add("self edge", [&](Fixture& f) { f.c.active = {base}; f.c.edges = {LayerEdge{base.ref(), base.ref()}}; }, ES,
      "an edge is a self-edge");
  // `base` is in neither list, so the parent named by the edge cannot be found.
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
  // The role is well-formed and names another Track, but there is no edge, so nothing proves that
  // `base` is an ancestor.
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
        // The kind is assigned directly, since `event` is a valid kind in itself and only clashes
        // with what the registry gives for `video.h264`. Neither the entry nor the wire decode can
        // notice that alone.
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
        // An edge runs from child to parent, here a to b, b to c and c back to b. Both lineage
        // bindings are reachable from the active `a`, so the cycle is the only thing wrong.
        f.c.edges = {LayerEdge{a.ref(), b.ref()}, LayerEdge{b.ref(), c.ref()}, LayerEdge{c.ref(), b.ref()}};
        // Edges have to be in order by child as well, or the ordering stage would reject the
        // container before the cycle was looked for.
        std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& x, const LayerEdge& y) {
          return BindingOrderKey::of(x.child) < BindingOrderKey::of(y.child);
        });
      },
      AC, "the edge relation contains a cycle");
  add("cycle no live binding reaches",
      [&](Fixture& f) {
        const TrackEntry b = binding("b", "b"), c = binding("c", "c");
        f.c.active = {binding("a", "a")};
        f.c.lineage = sorted({b, c});
        // The same b and c cycle, but with no edge from the active `a`. Reachability is reported
        // in place of the cycle, and `b` is named because it sorts before `c`.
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
        f.c.form = LineageForm::V2;
        f.c.active = {a};
        f.c.lineage = {b};
        // The target `b` is only in `lineage`, while the basis `a` is active. `b` is also
        // unreachable through edges, yet the claim's target is what gets reported.
        f.c.backfill_claims = {BackfillClaim{b.ref(), a.ref(), BackfillState::Partial, hash_of("decided")}};
      },
      AC, "backfill claim target for field `b` is not live");
  add("unregistered user-defined modality",
      [&](Fixture& f) { f.c.active = {binding("lidar", "x", "base", "com.example.lab.lidar.pcd")}; },
      ValidationSite::registry_agreement(),
      "modality `com.example.lab.lidar.pcd` does not resolve in this Manifest's registry: user-defined modality "
      "com.example.lab.lidar.pcd has no TrackTypeRegistry entry (spec/0002 §5.4: readers MUST reject such a "
      "Manifest)");
  add("half type declaration",
      [&](Fixture& f) {
        // This modality now has a registry entry, unlike the case above, but the entry gives only
        // a kind. The error is about the declaration itself and not about the binding that uses
        // it.
        f.c.active = {binding("lidar", "x", "base", "com.example.lab.lidar.pcd")};
        f.registry = {{"com.example.lab.lidar.pcd", CborValue::map({{CborValue::text("kind"), CborValue::text("event")}})}};
      },
      ValidationSite::registry_agreement(),
      "registry: registry entry `com.example.lab.lidar.pcd` declares `kind` without the other half; a partial type "
      "declaration cannot be completed by guessing");
  add("v4 without index", [&](Fixture& f) { f.c.form = LineageForm::V4; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  // The index and v4 need each other, so this case and the one before test the two directions of a
  // single rule and share its message.
  add("v1 with index",
      [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}}; }, WT,
      "entity key index requires lineage-v4, and v4 requires the index");
  // The form is not v4 here either, but the index value is checked first, so the error concerns
  // its type.
  add("index not bytes", [&](Fixture& f) { f.registry = {{"kelvora.entity_keys", CborValue::text("i")}}; }, WT,
      "invalid entity-key index: registry index must be a multihash");
  add("v4 with two timelines",
      [&](Fixture& f) {
        f.c.form = LineageForm::V4;
        f.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
        // The same hash given twice still counts as two timelines.
        f.timelines = {hash_of("timeline"), hash_of("timeline")};
      },
      WT, "keyed lineage-v4 has exactly one Timeline");
  return out;
}

TEST(ManifestRead, FirstErrorOfEachStage) {
  for (const Case& c : cases()) {
    // Validates the typed container without encoding it. The result is used only for structural
    // and registry cases, where it must equal the error read back from bytes, in site as well as
    // text.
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
  // The two references are equal, which would not make sense as an ancestry claim, but the form
  // rule fails on the mere presence of the list.
  c.origins = {OriginClaim{base.ref(), base.ref()}};
  auto r = lineage::check_form_rules(c, {hash_of("timeline")}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DecodeError::at_stage(ValidationStage::WireOrType, "origin claims require plain lineage-v5"));
  LineageContainer v5;
  v5.form = LineageForm::V5;
  v5.backfill_claims = {BackfillClaim{base.ref(), base.ref(), BackfillState::Partial, hash_of("d")}};
  EXPECT_FALSE(lineage::check_form_rules(v5, {hash_of("timeline")}, {}).has_value());
  // Clearing the list removes the only fault, which shows that the refusal above came from the
  // claims and not from the form or the timeline.
  v5.backfill_claims.clear();
  EXPECT_TRUE(lineage::check_form_rules(v5, {hash_of("timeline")}, {}).has_value());
}

TEST(ManifestRead, LayeredContainersPass) {
  const TrackEntry base = binding("camera", "base");
  const TrackEntry mid = binding("camera", "mid", layer_of("base"));
  // Names its grandparent: ancestry, not the immediate parent, proves it.
  const TrackEntry top = binding("camera", "top", layer_of("base"));
  Fixture f;
  // Only `top` is active. `mid` and `base` are kept as provenance and must both be reachable from
  // it, which the edges top to mid and mid to base provide.
  f.c.active = {top};
  f.c.lineage = sorted({base, mid});
  f.c.edges = {LayerEdge{top.ref(), mid.ref()}, LayerEdge{mid.ref(), base.ref()}};
  std::sort(f.c.edges.begin(), f.c.edges.end(), [](const LayerEdge& a, const LayerEdge& b) {
    return BindingOrderKey::of(a.child) < BindingOrderKey::of(b.child);
  });
  auto read = read_back(f);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  // Reading gives back the same container, with no list reordered or filled in.
  EXPECT_EQ(*read->tracks.as_lineage(), f.c);

  // A lineage binding that only the basis of a claim derives from is live.
  const TrackEntry target = binding("labels", "labels");
  const TrackEntry basis = binding("camera", "basis", layer_of("base"));
  Fixture claimed;
  claimed.c.form = LineageForm::V2;
  // `target` has no edges of its own. The claim leads from it to `basis`, and the edge then leads
  // from `basis` to `base`; that edge also proves the role of `basis`.
  claimed.c.active = {target};
  claimed.c.lineage = sorted({base, basis});
  claimed.c.edges = {LayerEdge{basis.ref(), base.ref()}};
  claimed.c.backfill_claims = {BackfillClaim{target.ref(), basis.ref(), BackfillState::Partial, hash_of("d")}};
  auto cl = read_back(claimed);
  ASSERT_TRUE(cl.has_value()) << cl.error().display();

  // A v4 Manifest with its index and one Timeline.
  Fixture keyed;
  // No backfill claims are set, and that is allowed: v4 needs the list to be present but not
  // filled.
  keyed.c.form = LineageForm::V4;
  keyed.c.active = {base};
  keyed.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
  auto k = read_back(keyed);
  ASSERT_TRUE(k.has_value()) << k.error().display();
}

TEST(ManifestRead, DuplicateTimelineOnlyMattersForV4) {
  Fixture f;
  f.c.active = {binding("camera", "base")};
  // The same pair of equal timelines that a v4 container refuses. Both are kept on reading,
  // without merging.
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
  // Both keys have five letters, so canonical order puts `cells` before `frame`, the reverse of
  // the order written here. The byte comparison below is therefore independent of how this literal
  // is arranged.
  m.space_config = CborValue::map({{CborValue::text("frame"), CborValue::text("ego")},
                                   {CborValue::text("cells"), CborValue::map({{CborValue::text("z"), CborValue::integer(3)}})}});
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

  // Yields the Manifest as a CBOR value along with its encoded size. The value is encoded here to
  // prove two things: the bytes equal the writer's, and the size announced is the size produced.
  auto sized = Manifest::to_canonical_bytes(*read);
  ASSERT_TRUE(sized.has_value()) << sized.error();
  std::vector<uint8_t> out;
  ASSERT_TRUE(cbor::encode_value(out, sized->first).has_value());
  EXPECT_EQ(out, *bytes);
  EXPECT_EQ(sized->second, bytes->size());
}

TEST(ManifestRead, CanonicalBytesRefusals) {
  Manifest legacy;
  legacy.tracks = ManifestTracks::legacy({});
  // An array-shaped `tracks` can be decoded but not written again, so even an empty one is
  // refused.
  auto r = Manifest::to_canonical_bytes(legacy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "a Legacy Manifest is read only and cannot be encoded");

  Manifest floats;
  floats.extensions = {{"zz", CborValue::floating(0.5)}};
  r = Manifest::to_canonical_bytes(floats);
  ASSERT_FALSE(r.has_value());
  // Only the word is looked for, as the rest of the text belongs to the CBOR encoder. The float
  // sits in an extension field, which shows that open fields are held to canonical CBOR too.
  EXPECT_NE(r.error().find("float"), std::string::npos) << r.error();
}

TEST(ManifestRead, AssemblyKeepsTheSidecarAligned) {
  const LegacyTrackEntry e{hash_of("a"), hash_of("timeline"), "video.h264", "continuous", "base", {0, 1}, {}, {}};
  const ManifestTracks two = ManifestTracks::legacy({e, e});
  const auto WT = ValidationSite::stage(ValidationStage::WireOrType);
  struct Row {
    const char* name;
    ManifestTracks tracks;
    // Holds one list of unknown keys for each track entry, matched by position. No value at all
    // means something else than an empty sidecar: a lineage form must have none, and an empty one
    // is still refused.
    std::optional<LegacySidecar> sidecar;
    std::string detail;  // empty: accepted
  };
  // `LegacySidecar{{}}` is one slot without keys, not an empty sidecar, which is why the message
  // speaks of length 1 against 2 entries. The accepted row has two slots, with the first empty.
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
      // An accepted Manifest has no error to read, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(m.has_value()) << row.name;
    EXPECT_EQ(m.error().at, WT) << row.name;
    EXPECT_EQ(m.error().detail, row.detail) << row.name;
  }
  // The key sits in the second slot and must end up on the second entry. A shift by one would
  // attach it to the wrong Track without any length mismatch.
  auto aligned = Manifest::assemble(lineage::DecodedHead{}, two, LegacySidecar{{}, {{"note", CborValue::text("x")}}});
  const auto& entries = *aligned->tracks.as_legacy();
  EXPECT_TRUE(entries[0].other.empty());
  ASSERT_EQ(entries[1].other.size(), 1u);
  EXPECT_EQ(entries[1].other[0].first, "note");
}

}  // namespace manifest_read
}  // namespace kelvora
