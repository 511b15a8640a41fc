// The one-pass Manifest read against the value-tree read: the same Manifest
// where both accept, the same refusal (site, text and kind) everywhere else,
// and the one-pass read taking every form this system writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "protocol/lineage/decode.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {
namespace plain_decode_test {

using lineage::DecodeError;
using lineage::ValidationStage;

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// __int128 covers the whole CBOR integer range, from -2^64 to 2^64-1, which no 64-bit type can
// hold.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue H(std::string_view s) { return CborValue::bytes(hash_of(s).as_bytes()); }
CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }
// Pairs are passed on in the order given and repeated keys are neither dropped nor refused here,
// which the tests of key order and repeats need.
CborValue M(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map map;
  for (auto& [k, v] : pairs) map.emplace_back(T(k), std::move(v));
  return CborValue::map(std::move(map));
}

// ---------------------------------------------------------------------------
// The two reads

DecodeError cbor_refusal(const CanonicalCborError& e) {
  // The stage and the text prefix must match what the decoders under test produce, because same()
  // compares errors as a whole.
  return DecodeError::at_stage(ValidationStage::WireOrType, "manifest CBOR: " + e.display());
}

// Manifest::decode as the value tree reads it.
Result<Manifest, DecodeError> tree_decode(ByteView bytes) {
  // The reference read: first the whole value tree, then the Manifest from it. A CBOR error is
  // turned into a DecodeError at this point, so both steps fail with the same type.
  auto value = cbor::from_canonical_slice(bytes);
  if (!value) return std::unexpected(cbor_refusal(value.error()));
  return Manifest::from_value(std::move(*value));
}

// Stops one stage earlier than tree_decode(), which makes the needs_lineage_validation flag
// visible for comparison.
Result<lineage::WireManifest, DecodeError> tree_wire_decode(ByteView bytes) {
  auto value = cbor::from_canonical_slice(bytes);
  if (!value) return std::unexpected(cbor_refusal(value.error()));
  return lineage::wire_from_value(std::move(*value));
}

template <class T>
std::string describe(const Result<T, DecodeError>& r) {
  if (!r) return "refused: " + debug_string(r.error());
  // if constexpr discards the branch that does not fit T, since a Manifest has no member called
  // manifest and the other branch would not compile for it.
  if constexpr (std::is_same_v<T, Manifest>) {
    return "read: " + debug_string(*r);
  } else {
    return "read: " + debug_string(r->manifest);
  }
}

// Two refusals are the same when their errors are equal, and two acceptances when what was read is
// equal. One of each never matches.
template <class T>
bool same(const Result<T, DecodeError>& a, const Result<T, DecodeError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if constexpr (std::is_same_v<T, Manifest>) {
    return *a == *b;
  } else {
    return a->manifest == b->manifest && a->needs_lineage_validation == b->needs_lineage_validation;
  }
}

// agree() is content when both reads refuse, so a test that needs the bytes to be read has to
// check these flags itself.
struct Outcome {
  bool taken = false;     // the one-pass read took the bytes
  bool accepted = false;  // Manifest::decode accepted them
};

// Runs `bytes` through both reads and expects the same outcome.
Outcome agree(ByteView bytes, const std::string& name) {
  auto tree_wire = tree_wire_decode(bytes);
  // The one-pass read may decline, and that alone is no failure. If it does take the bytes, its
  // result must equal the tree's, so taking bytes that the tree read refuses fails here as well.
  auto plain = lineage::plain_wire_decode(bytes);
  if (plain) {
    EXPECT_TRUE(same(Result<lineage::WireManifest, DecodeError>(*plain), tree_wire))
        << name << ": one pass " << debug_string(plain->manifest) << "\nvalue tree " << describe(tree_wire);
  }
  // wire_decode() and Manifest::decode() must give an answer for all input, whether or not the
  // one-pass read took it, so here the refusals are compared too.
  auto wire = lineage::wire_decode(bytes);
  EXPECT_TRUE(same(wire, tree_wire)) << name << ": " << describe(wire) << "\nvalue tree " << describe(tree_wire);
  auto full = Manifest::decode(bytes);
  auto tree = tree_decode(bytes);
  EXPECT_TRUE(same(full, tree)) << name << ": " << describe(full) << "\nvalue tree " << describe(tree);
  return Outcome{plain.has_value(), full.has_value()};
}

// Writes `v` as it is, keys in stored order, with shortest heads or, when
// `stretch`, every head with an eight-byte argument (long-form lengths and
// integers that a reader must take as their value). Nesting is not bounded.
void write(std::vector<uint8_t>& out, const CborValue& v, bool stretch) {
  auto head = [&](uint8_t major, uint64_t arg) {
    if (!stretch) return cbor::append_head(out, major, arg);
    // The low five bits 27 announce an eight-byte argument, written below with the highest byte
    // first. A map of 2 pairs has major type 5, so its head is 0xbb followed by seven zero bytes
    // and 0x02.
    out.push_back(static_cast<uint8_t>(major << 5 | 27));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(arg >> s));
  };
  switch (v.type()) {
    case CborValue::Type::Integer: {
      const __int128 i = *v.as_integer();
      // CBOR stores a negative i under major type 1 as -1 - i, so -7 becomes the argument 6 and -1
      // becomes 0.
      head(i < 0 ? 1 : 0, static_cast<uint64_t>(i < 0 ? -1 - i : i));
      break;
    }
    case CborValue::Type::Bytes:
      head(2, v.as_bytes()->size());
      out.insert(out.end(), v.as_bytes()->begin(), v.as_bytes()->end());
      break;
    case CborValue::Type::Text:
      head(3, v.as_text()->size());
      out.insert(out.end(), v.as_text()->begin(), v.as_text()->end());
      break;
    case CborValue::Type::Array:
      head(4, v.as_array()->size());
      for (const CborValue& item : *v.as_array()) write(out, item, stretch);
      break;
    case CborValue::Type::Map:
      head(5, v.as_map()->size());
      // Pairs go out as they are held, without sorting or a check for repeats, which lets the
      // tests produce maps that the canonical encoder would order differently.
      for (const auto& [k, item] : *v.as_map()) {
        write(out, k, stretch);
        write(out, item, stretch);
      }
      break;
    case CborValue::Type::Tag:
      // The tag's head carries its number, and exactly one item follows it.
      head(6, v.as_tag()->number);
      write(out, *v.as_tag()->value, stretch);
      break;
    // The remaining types have no length or integer argument to widen, so stretch does not affect
    // them. ASSERT_TRUE compiles here because write() returns void.
    default: ASSERT_TRUE(cbor::encode_value(out, v).has_value()); break;
  }
}

// The tests use this in place of the canonical encoder whenever key order, a repeated key or an
// unusual value has to survive into the bytes.
std::vector<uint8_t> stored(const CborValue& v) {
  std::vector<uint8_t> out;
  write(out, v, false);
  return out;
}

// The result is longer than the canonical bytes but holds the same values, so it separates checks
// on stored size from checks on content.
std::vector<uint8_t> stretched(const CborValue& v) {
  std::vector<uint8_t> out;
  write(out, v, true);
  return out;
}

// ---------------------------------------------------------------------------
// Valid Manifests

TrackEntry binding(std::string field, std::string_view track, std::string role = "base") {
  // track is hashed into the entry's address, so two bindings of one field with different track
  // words are distinct entries.
  TrackEntry e = *TrackEntry::create(hash_of("timeline"), std::move(field), "video.h264", hash_of(track));
  e = *std::move(e).with_kind("continuous", 0, 100);
  e.role = std::move(role);
  return e;
}

// A layer's role names another track by its address. The word goes through the same hash as in
// binding(), so layer_of("base") refers to the entry built with the track word "base".
std::string layer_of(std::string_view track) { return "layer-of:" + hash_of(track).to_base32(); }

// The list is taken by value and sorted as a copy, with key run on both sides of each comparison.
template <class T, class Key>
std::vector<T> sorted_by(std::vector<T> list, Key key) {
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return list;
}
// The order cannot be read off the words, because the entries carry hashes. Lists of more than one
// entry are therefore put in key order by code, not by hand.
std::vector<TrackEntry> sorted(std::vector<TrackEntry> list) {
  return sorted_by(std::move(list), [](const TrackEntry& e) { return BindingOrderKey::of(e); });
}

// Containers of every form with every list filled, each valid.
std::vector<std::pair<std::string, LineageContainer>> containers() {
  const TrackEntry base = binding("camera", "base");
  // mid and top both name base in their roles, even where the edges below go through mid.
  const TrackEntry mid = binding("camera", "mid", layer_of("base"));
  const TrackEntry top = binding("camera", "top", layer_of("base"));
  const TrackEntry labels = binding("labels", "labels");
  const TrackEntry basis = binding("camera", "basis", layer_of("base"));
  std::vector<std::pair<std::string, LineageContainer>> out;
  // No form is set on this container or on the layered one, so their labels rely on V1 being the
  // default.
  out.emplace_back("v1 empty", LineageContainer{});
  LineageContainer layered;
  layered.active = {top};
  layered.lineage = sorted({base, mid});
  // The first member of an edge is the child. These two make a chain, top on mid and mid on base,
  // and are ordered by child, independently of the order of the lineage list.
  layered.edges = sorted_by(std::vector<LayerEdge>{LayerEdge{top.ref(), mid.ref()}, LayerEdge{mid.ref(), base.ref()}},
                            [](const LayerEdge& e) { return BindingOrderKey::of(e.child); });
  out.emplace_back("v1 layered", layered);
  LineageContainer claimed;
  claimed.form = LineageForm::V2;
  claimed.active = {labels};
  claimed.lineage = sorted({base, basis});
  claimed.edges = {LayerEdge{basis.ref(), base.ref()}};
  // The claim ties the active labels entry to basis, which is held in lineage and has its own edge
  // to base, so claims and edges are both filled.
  claimed.backfill_claims = {BackfillClaim{labels.ref(), basis.ref(), BackfillState::Partial, hash_of("d")}};
  out.emplace_back("v2 claimed", claimed);
  // The form is V2 although the claims list is empty, so the form must be read from what was
  // written and not inferred from the list.
  LineageContainer v2_empty;
  v2_empty.form = LineageForm::V2;
  v2_empty.active = {base};
  out.emplace_back("v2 no claims", v2_empty);
  LineageContainer keyed;
  keyed.form = LineageForm::V4;
  keyed.active = {base};
  out.emplace_back("v4 keyed", keyed);
  LineageContainer origins;
  origins.form = LineageForm::V5;
  origins.active = sorted({top, labels});
  origins.lineage = {base};
  // Here top is tied to base by an origin claim, with no edge between them.
  origins.origins = {OriginClaim{top.ref(), base.ref()}};
  out.emplace_back("v5 origins", origins);
  LineageContainer v5_empty;
  v5_empty.form = LineageForm::V5;
  v5_empty.active = {base, labels};
  out.emplace_back("v5 no origins", v5_empty);
  return out;
}

Manifest full_manifest(LineageContainer c) {
  Manifest m;
  m.parents = {hash_of("p1"), hash_of("p2")};
  // This value is above 2^32, so it takes an eight-byte argument even with shortest heads.
  m.ts = 1700000000000000000ull;
  m.timelines = {hash_of("timeline")};
  // The V4 container goes with this registry entry; for other forms the registry stays empty.
  // c.form has to be read before c is moved into m.tracks on the next line.
  if (c.form == LineageForm::V4) m.registry = {{"kelvora.entity_keys", CborValue::bytes(hash_of("i").as_bytes())}};
  m.tracks = std::move(c);
  m.writer = "kelvora/test publish";
  m.space_config = M({{"frame", T("ego")}, {"cells", M({{"z", I(3)}, {"list", A({I(-7), CborValue::boolean(true)})}})}});
  // These open values mix null, a boolean, a negative integer, bytes, an empty map and text with
  // multi-byte characters, whose length head counts bytes and not characters.
  m.extensions = {{"zz", A({CborValue::null(), CborValue::boolean(false), I(-1), H("x"), M({})})},
                  {"note", T("gr\xc3\xbc\xc3\x9f")}};
  return m;
}

// Going through the bytes puts all maps in canonical key order, so a mutation made on this value
// departs from a known starting point.
CborValue value_of(const Manifest& m) {
  auto bytes = m.encode();
  EXPECT_TRUE(bytes.has_value());
  return *cbor::from_canonical_slice(*bytes);
}

// field is read for the address and moved for the last pair. That works because a braced list is
// evaluated left to right.
CborValue legacy_entry(std::string field) {
  return M({{"address", H("track " + field)},
            {"timeline", H("timeline")},
            {"modality", T("video.h264")},
            {"kind", T("continuous")},
            {"role", T("base")},
            {"coverage", A({I(0), I(10)})},
            {"field", T(std::move(field))}});
}

CborValue legacy_manifest() {
  // Legacy entries are read loosely. This one has free text as its modality, an empty role, a
  // coverage going from 9 back to 3, no field and an extra nested key, and the tests still expect
  // it to be accepted.
  CborValue bare = M({{"address", H("b")},
                      {"timeline", H("timeline")},
                      {"modality", T("anything at all")},
                      {"kind", T("discrete")},
                      {"role", T("")},
                      {"coverage", A({I(9), I(3)})},
                      {"note", A({T("kept"), M({{"deep", A({})}})})}});
  // The bare entry must stay at index 1 of tracks, since the nesting test reaches for it by that
  // position. The keys are not in canonical order, so callers choose the order by encoding with
  // to_canonical_vec() or stored().
  return M({{"parents", A({H("p")})},
            {"ts", I(5)},
            {"timelines", A({H("timeline")})},
            {"registry", M({})},
            {"tracks", A({legacy_entry("camera"), bare, legacy_entry("lidar")})},
            {"writer", T("w")},
            {"zz", I(1)}});
}

CborValue paged_manifest() {
  return M({{"parents", A({})},
            {"ts", I(0)},
            {"timelines", A({})},
            {"registry", M({})},
            {"tracks", M({{"form", T("paged")},
                          {"root", H("root")},
                          {"page_count", I(3)},
                          {"total_items", I(100)},
                          {"tree_height", I(2)},
                          {"fanout", I(64)}})},
            {"writer", T("w")}});
}

// `depth` arrays, one inside the other.
CborValue nested(size_t depth) {
  // The innermost empty array already counts as one level, so the loop starts at 1: nested(3) is
  // [[[]]].
  CborValue v = A({});
  for (size_t i = 1; i < depth; ++i) v = A({std::move(v)});
  return v;
}

// Returns a pointer into the map, valid until pairs are added, removed or moved. Each key must be
// text. Most callers dereference the result at once, so the key they ask for has to exist.
CborValue* find(CborValue& map, std::string_view key) {
  for (auto& [k, v] : *map.as_map()) {
    if (*k.as_text() == key) return &v;
  }
  return nullptr;
}

TEST(ManifestPlainRead, TakesEveryWrittenFormAndAgrees) {
  for (auto& [name, c] : containers()) {
    const Manifest m = full_manifest(c);
    const CborValue v = value_of(m);
    const auto bytes = *m.encode();
    const Outcome o = agree(bytes, name);
    // Agreement alone would also pass if the one-pass read declined everything, so taken is
    // required for each container form.
    EXPECT_TRUE(o.taken) << name;
    EXPECT_TRUE(o.accepted) << name << ": " << describe(Manifest::decode(bytes));
    // Long-form heads read as their values.
    EXPECT_TRUE(agree(stretched(v), name + " stretched").taken) << name;
    // Bytes after the first item are not read.
    auto trailing = bytes;
    // 0xff is the CBOR break byte and cannot start an item, so a reader that went on past the
    // Manifest would fail here.
    trailing.insert(trailing.end(), {0xff, 0x00});
    EXPECT_TRUE(agree(trailing, name + " trailing").taken) << name;
    // Keys in stored order other than the canonical one.
    CborValue reversed = v;
    std::reverse(reversed.as_map()->begin(), reversed.as_map()->end());
    // Only the top-level map is reversed, and only acceptance is required: the one-pass read may
    // decline this order and leave it to the other route.
    EXPECT_TRUE(agree(stored(reversed), name + " reversed").accepted) << name;

    // Optional parts absent.
    Manifest bare = m;
    bare.parents.clear();
    bare.space_config.reset();
    bare.extensions.clear();
    // The largest 64-bit value catches a reader that passes ts through a signed or narrower type.
    bare.ts = UINT64_MAX;
    const Outcome b = agree(*bare.encode(), name + " bare");
    EXPECT_TRUE(b.taken && b.accepted) << name;
  }

  const Outcome legacy = agree(*cbor::to_canonical_vec(legacy_manifest()), "legacy");
  EXPECT_TRUE(legacy.taken && legacy.accepted);
  EXPECT_TRUE(agree(stretched(legacy_manifest()), "legacy stretched").taken);
  // Paged tracks have to be accepted, but the one-pass read is not required to take them.
  EXPECT_TRUE(agree(*cbor::to_canonical_vec(paged_manifest()), "paged").accepted);

  // A registry may repeat a key; its values are open.
  CborValue repeated = value_of(full_manifest(LineageContainer{}));
  *find(repeated, "registry") = M({{"acme.note", A({I(1)})}, {"acme.note", M({{"x", CborValue::null()}})}});
  // The result is dropped on purpose, since what counts is that both reads treat the repeated key
  // alike.
  agree(stored(repeated), "registry repeats");
}

// Open values nested to the reader's limit and one level past it, at each
// depth an open value sits.
TEST(ManifestPlainRead, NestingLimitOfOpenValues) {
  const CborValue base = value_of(full_manifest(LineageContainer{}));
  for (size_t depth : {254u, 255u, 256u}) {
    CborValue ext = base;
    ext.as_map()->emplace_back(T("zz_nested"), nested(depth));
    const Outcome e = agree(stored(ext), "extension " + std::to_string(depth));
    // The extension sits directly in the top-level map, where 255 levels are accepted and 256 are
    // refused.
    EXPECT_EQ(e.accepted, depth <= 255) << depth;

    CborValue reg = base;
    *find(reg, "registry") = M({{"acme.nested", nested(depth)}});
    // Registry values lie one map deeper than extensions, so their own limit may fall elsewhere.
    // This case and the two after it ask for agreement only.
    agree(stored(reg), "registry " + std::to_string(depth));

    CborValue space = base;
    *find(space, "space_config") = M({{"n", nested(depth)}});
    agree(stored(space), "space_config " + std::to_string(depth));

    CborValue legacy = legacy_manifest();
    (*find(legacy, "tracks")->as_array())[1].as_map()->emplace_back(T("deep"), nested(depth));
    agree(stored(legacy), "legacy other " + std::to_string(depth));
  }
}

// Every map of `v` with its pairs in reverse order.
CborValue reversed_maps(CborValue v) {
  // Maps are reversed at each level, also inside arrays and tags. A tag is reached through a const
  // pointer, so it is rebuilt around the reversed value instead of being changed in place.
  if (auto* map = v.as_map()) {
    std::reverse(map->begin(), map->end());
    for (auto& [k, item] : *map) item = reversed_maps(std::move(item));
  } else if (auto* items = v.as_array()) {
    for (CborValue& item : *items) item = reversed_maps(std::move(item));
  } else if (const auto* tagged = v.as_tag()) {
    return CborValue::tag(tagged->number, reversed_maps(*tagged->value));
  }
  return v;
}

// A Manifest stored with keys out of canonical order, at the top or inside
// its open values, reads through both reads as the Manifest its own bytes
// give back: what it writes is the canonical encoding of what was stored, and
// that reads back equal. Equal registry keys keep their stored order.
TEST(ManifestPlainRead, KeysOutOfOrderReadAsTheirRewrite) {
  Manifest m = full_manifest(LineageContainer{});
  // Maps are nested inside maps and arrays with their keys out of order, so sorting the outer
  // level alone would not give canonical bytes.
  m.registry = {{"acme.note", M({{"a", I(1)}, {"bb", M({{"y", I(2)}, {"x", A({M({{"q", I(3)}, {"p", I(4)}})})}})}})},
                {"acme.b", I(5)},
                {"acme.b", I(6)}};
  m.extensions = {{"zz", A({M({{"b", I(1)}, {"a", M({{"d", I(2)}, {"c", I(3)}})}}), I(4)})},
                  {"note", T("x")},
                  {"", CborValue::tag(7, M({{"b", I(1)}, {"a", I(2)}}))}};
  const CborValue canonical = value_of(m);
  // The value at `key` of the top-level map, every map in it reversed.
  auto reversed_at = [&](std::string_view key) {
    // Each call works on a fresh copy, so a case has exactly one part reversed.
    CborValue v = canonical;
    *find(v, key) = reversed_maps(*find(v, key));
    return v;
  };
  CborValue top = canonical;
  std::reverse(top.as_map()->begin(), top.as_map()->end());
  // The empty key, first in canonical order, moved to the end.
  CborValue empty_last = canonical;
  std::rotate(empty_last.as_map()->begin(), empty_last.as_map()->begin() + 1, empty_last.as_map()->end());
  ASSERT_EQ(*empty_last.as_map()->back().first.as_text(), "");

  const std::vector<std::pair<std::string, CborValue>> cases = {
      {"top level", top},
      {"empty extension key last", empty_last},
      {"registry", reversed_at("registry")},
      {"space_config", reversed_at("space_config")},
      {"extension", reversed_at("zz")},
      {"tagged extension", reversed_at("")},
      {"everywhere", reversed_maps(canonical)},
  };
  for (const auto& [name, value] : cases) {
    const auto bytes = stored(value);
    const Outcome o = agree(bytes, name);
    // This has to be an ASSERT, because the next line dereferences a second decode of the same
    // bytes.
    ASSERT_TRUE(o.accepted) << name << ": " << describe(Manifest::decode(bytes));
    const Manifest read = *Manifest::decode(bytes);
    const auto rewritten = read.encode();
    ASSERT_TRUE(rewritten.has_value()) << name;
    // The expected bytes come from this case's value and not from canonical. Reversing the
    // registry swaps the equal "acme.b" keys, so 6 is stored before 5, and the rewrite must keep
    // that order.
    EXPECT_EQ(*rewritten, *cbor::to_canonical_vec(value)) << name;
    // Equal bytes are not enough. Reading the rewrite must also give a Manifest equal to the first
    // one, which fails if the model keeps the stored order of keys in its open values.
    const auto again = Manifest::decode(*rewritten);
    EXPECT_TRUE(again.has_value() && *again == read)
        << name << ": " << describe(Result<Manifest, DecodeError>(read)) << "\nits rewrite " << describe(again);
  }
}

// ---------------------------------------------------------------------------
// Malformed Manifests

std::vector<CborValue> wrong_values() {
  // Some of these have the right type but the wrong content, such as "partial" where a kind
  // belongs, or the pair [2, 1] beside [1, 2] for a range. The tag over a byte string is CBOR's
  // bignum form of 1, which must not pass as a plain integer unless both reads say so.
  return {I(1),
          I(-1),
          I(static_cast<__int128>(1) << 64),
          T("x"),
          T("video.h264"),
          T("event"),
          T("partial"),
          A({}),
          A({I(1), I(2)}),
          A({I(2), I(1)}),
          M({}),
          H("x"),
          CborValue::bytes(std::vector<uint8_t>(3, 0x1e)),
          CborValue::bytes(std::vector<uint8_t>(33, 0x12)),
          CborValue::boolean(true),
          CborValue::null(),
          CborValue::floating(0.5),
          CborValue::tag(2, CborValue::bytes(std::vector<uint8_t>{1}))};
}

// Every value of the tree: each map value and array element, with the
// path that names it.
void nodes(CborValue& v, const std::string& path, std::vector<std::pair<std::string, CborValue*>>& out) {
  // Parents are listed before their children, starting with the root. The pointers reach into v
  // and hold only while v lives and its containers keep their size. Equal trees give the same
  // order, so an index found in one names the same spot in another.
  out.emplace_back(path, &v);
  if (auto* map = v.as_map()) {
    for (auto& [k, item] : *map) nodes(item, path + "." + (k.as_text() ? *k.as_text() : "?"), out);
  } else if (auto* items = v.as_array()) {
    for (size_t i = 0; i < items->size(); ++i) nodes((*items)[i], path + "[" + std::to_string(i) + "]", out);
  }
}

// Every value replaced by values of other types; every map with a key
// removed, repeated, moved to the front and joined by an unknown one.
void mutate_all(const CborValue& base, const std::string& name) {
  const std::vector<CborValue> wrong = wrong_values();
  std::vector<std::pair<std::string, CborValue*>> paths;
  {
    // probe dies at the end of this block and the pointers in paths die with it. After that only
    // the path names and their count may be used.
    CborValue probe = base;
    nodes(probe, name, paths);
  }
  for (size_t n = 0; n < paths.size(); ++n) {
    // Finds node n again in another copy of base by listing that copy's own nodes. This must
    // happen before the copy is changed, because a change can shift the numbering.
    auto at = [&](CborValue& copy) {
      std::vector<std::pair<std::string, CborValue*>> here;
      nodes(copy, name, here);
      return here[n].second;
    };
    const std::string& path = paths[n].first;
    // A replacement may equal the old value or be valid in that place, so no refusal is demanded;
    // both reads just have to agree.
    for (size_t w = 0; w < wrong.size(); ++w) {
      CborValue copy = base;
      *at(copy) = wrong[w];
      // Floats and tags cannot be written canonically; stored order keeps them.
      agree(stored(copy), path + " = wrong value " + std::to_string(w));
    }
    CborValue probe = base;
    const CborValue::Map* map = at(probe)->as_map();
    // Scalars and arrays are done at this point, since the key mutations below apply to maps
    // alone.
    if (map == nullptr) continue;
    for (size_t k = 0; k < map->size(); ++k) {
      const std::string key = *(*map)[k].first.as_text();
      CborValue removed = base;
      auto& r = *at(removed)->as_map();
      r.erase(r.begin() + static_cast<std::ptrdiff_t>(k));
      agree(stored(removed), path + " without " + key);
      CborValue repeated = base;
      auto& p = *at(repeated)->as_map();
      // vector allows push_back of one of its own elements, even when it has to reallocate. The
      // copy lands at the end, apart from the original unless that was the last pair.
      p.push_back(p[k]);
      agree(stored(repeated), path + " repeats " + key);
      CborValue front = base;
      auto& f = *at(front)->as_map();
      // The range ends just past pair k, so that pair moves to the front and the earlier ones
      // shift by one: with k = 2, a b c d becomes c a b d. With k = 0 nothing changes.
      std::rotate(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(k), f.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      agree(stored(front), path + " " + key + " first");
    }
    CborValue extra = base;
    // An extra key can be legal, for instance as an extension at the top level, while a map with
    // fixed keys may refuse it.
    at(extra)->as_map()->emplace_back(T("zz_unknown"), I(0));
    agree(stored(extra), path + " with an unknown key");
    CborValue non_text = base;
    at(non_text)->as_map()->emplace_back(I(1), I(0));
    agree(stored(non_text), path + " with a non-text key");
  }
}

TEST(ManifestPlainRead, RefusesWhatTheTreeReadRefusesWithItsRefusal) {
  for (auto& [name, c] : containers()) {
    // The skipped containers each have a fuller one of the same form in the run. The match is by
    // label, so renaming one in containers() would quietly bring it back in.
    if (name == "v1 empty" || name == "v2 no claims" || name == "v5 no origins") continue;
    mutate_all(value_of(full_manifest(c)), name);
  }
  mutate_all(legacy_manifest(), "legacy");
  mutate_all(paged_manifest(), "paged");
}

// Byte-level damage to written Manifests: every truncation and single-byte
// overwrite.
TEST(ManifestPlainRead, DamagedBytesAgree) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bases;
  for (auto& [name, c] : containers()) {
    // Bases are picked by label as well, so a renamed container would drop out here without a
    // failure.
    if (name == "v5 origins" || name == "v2 claimed") bases.emplace_back(name, *full_manifest(c).encode());
  }
  bases.emplace_back("legacy", *cbor::to_canonical_vec(legacy_manifest()));
  for (const auto& [name, bytes] : bases) {
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The view covers the first n bytes without copying them. n starts at 0, so empty input is
      // included, and the complete encoding is left out.
      agree(ByteView(bytes.data(), n), name + " cut at " + std::to_string(n));
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The fixed bytes bring in heads that are reserved, of indefinite length, a float or a stray
      // break. The last two depend on the old byte: 0x62, a two-byte text head, becomes 0x42, a
      // byte string of the same length, and 0x63, a text one byte longer.
      for (uint8_t b : {uint8_t{0x00}, uint8_t{0x18}, uint8_t{0x1f}, uint8_t{0x5f}, uint8_t{0xbf}, uint8_t{0xf9},
                        uint8_t{0xff}, static_cast<uint8_t>(bytes[i] ^ 0x20), static_cast<uint8_t>(bytes[i] + 1)}) {
        // Writing the same byte back would be no damage, just the original input again.
        if (b == bytes[i]) continue;
        auto damaged = bytes;
        damaged[i] = b;
        agree(damaged, name + " byte " + std::to_string(i) + " = " + std::to_string(b));
      }
    }
  }
}

TEST(ManifestPlainRead, CountsAndLimits) {
  // Counts far beyond the bytes present, and indefinite lengths.
  const std::vector<std::vector<uint8_t>> inputs = {
      {},
      {0xa0},
      {0xa1, 0x67, 'p', 'a', 'r', 'e', 'n', 't', 's', 0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
      {0xbb, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61, 'a', 0x00},
      {0xa1, 0x62, 't', 's', 0x5a, 0xff, 0xff, 0xff, 0xff, 0x00},
      {0xbf, 0x62, 't', 's', 0x00, 0xff},
      {0xa1, 0x62, 't', 's', 0x1c},
  };
  // One of these arrays claims 2^64-1 elements with no bytes behind it, so a reader that reserved
  // memory from the count would fail before noticing the end of input.
  for (size_t i = 0; i < inputs.size(); ++i) agree(inputs[i], "input " + std::to_string(i));

  // A container at the limit, over it, and at it in a long-form encoding
  // that is over it in stored bytes.
  auto with_container_of = [](uint64_t size) {
    auto make = [](size_t pad) {
      LineageContainer c;
      c.active = {binding(std::string(pad, 'f'), "t")};
      return c;
    };
    // The field must be longer than 65535 bytes here and in the final container, so that its
    // length head has the same width in both. Then each added character adds exactly one encoded
    // byte.
    const size_t probe = 70000;
    const uint64_t len = make(probe).encoded_len().value();
    Manifest m;
    m.timelines = {hash_of("timeline")};
    // If the probe encodes to len bytes, padding it by size - len gives exactly size. Unsigned
    // wraparound still yields the right sum when size is below len.
    m.tracks = make(probe + static_cast<size_t>(size - len));
    return m;
  };
  const Manifest at = with_container_of(lineage::kContainerLimitBytes);
  EXPECT_TRUE(agree(*at.encode(), "at the limit").taken);
  // The limit applies to the canonical length, so wider heads must not push this container over
  // it.
  EXPECT_TRUE(agree(stretched(value_of(at)), "at the limit, long form").accepted);
  Manifest over = with_container_of(lineage::kContainerLimitBytes + 1);
  // The map is put together from to_value() instead of Manifest::encode(), so the case does not
  // depend on the writer accepting a container one byte too long.
  CborValue over_value = *cbor::from_canonical_slice(stored([&] {
    CborValue v = M({{"parents", A({})},
                     {"ts", I(0)},
                     {"timelines", A({H("timeline")})},
                     {"registry", M({})},
                     {"writer", T("")}});
    v.as_map()->emplace_back(T("tracks"), over.tracks.as_lineage()->to_value());
    return v;
  }()));
  const auto over_bytes = stored(over_value);
  // One byte past the limit must be refused, and agree() also checks that both reads refuse it
  // with the same error.
  EXPECT_FALSE(agree(over_bytes, "over the limit").accepted);
}

}  // namespace plain_decode_test
}  // namespace kelvora
