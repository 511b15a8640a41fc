/*
 * Checks how Dataset fields are tied to Tracks, indexes and embedding spec ids, and the exact
 * errors given when a tie is missing, doubled or contradictory. Small helpers build Manifests and
 * entries whose addresses are hashes of readable seeds, so a table row can say which Track it
 * expects by its seed. Most tests run a table of cases through one call and print the case name on
 * failure. The rows depend on order: entries keep their place in the Manifest or registry, while
 * fields are visited by name, and several expectations hold only because of that difference.
 */
#include "dataset/bindings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dataset/field_bindings.h"
#include "dataset/kinds/embedding/identities.h"
#include "protocol/lineage/manifest.h"
#include "support/embedding_identity_fixture.h"
#include "support/schema_fixture.h"

namespace kelvora {
namespace bindings_test {

using identity_fixture::M;
using identity_fixture::T;
using test::embedding_field;
using test::image_field;
using test::scalar_field;
using test::schema_of;
using test::text_field;

// Equal seeds give equal addresses, so a Track built in one place can be compared in another by
// repeating its seed. Two entries meant to be different need different seeds.
Multihash mh(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }
CborValue B(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }
CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }

// The entry helpers share this Timeline because recovery refuses fields that span several. A row
// that wants that refusal has to pass another one.
const Multihash kTimeline = mh("timeline");


// A Legacy entry; its Track address is the hash of `track`.
LegacyTrackEntry legacy_entry(std::string track, std::string modality, std::optional<std::string> field = {},
                              Multihash timeline = kTimeline) {
  // Initialised by position, so the order must follow the struct. "continuous" and "base" are the
  // values of an ordinary entry; a test that needs a derived one overwrites kind and role
  // afterwards.
  return LegacyTrackEntry{mh(track), timeline, std::move(modality), "continuous", "base", {0, 1}, std::move(field), {}};
}

// Keeps the entries in the order given. Rows rely on it, since recovery by tag takes the earliest
// entry that is still free.
Manifest legacy_manifest(std::vector<LegacyTrackEntry> entries, RegistryEntries registry = {}) {
  Manifest m;
  m.tracks = ManifestTracks::legacy(std::move(entries));
  m.registry = std::move(registry);
  return m;
}

// Takes the Track seed first, as legacy_entry does, although TrackEntry itself starts with the
// field name and holds the address fourth. Swapped arguments would still compile, as all three are
// strings.
TrackEntry active_entry(std::string track, std::string field, std::string modality) {
  return TrackEntry{std::move(field), kTimeline, std::move(modality), mh(track), "continuous", "base", {0, 1}};
}

// Field name -> seed of the bound Track.
using Expected = std::map<std::string, std::string>;

// The ASSERTs here leave only this helper, not the calling test. A caller that goes on to use
// `got` must therefore check has_value() again.
void expect_bound(const Result<FieldBindings, DatasetError>& got, const Expected& expected, std::string_view name) {
  ASSERT_TRUE(got.has_value()) << name << ": " << got.error().display();
  // The loop below looks only for expected fields; comparing sizes is what catches a binding
  // nobody asked for.
  EXPECT_EQ(got->bindings.size(), expected.size()) << name;
  for (const auto& [field, seed] : expected) {
    auto it = got->bindings.find(field);
    ASSERT_NE(it, got->bindings.end()) << name << ": " << field;
    EXPECT_EQ(it->second.track, mh(seed)) << name << ": field " << field << " bound to the wrong Track";
  }
}

// Recovery tries the recorded field name first and the modality tag second. Each row sets up
// entries so that a wrong order of passes, or an entry used twice, would bind a different seed.
TEST(RecoverFieldBindings, TableOfSmallManifests) {
  // Has the same tag as the plain text entry it later competes with, and differs in kind and role.
  // It is listed first in that row, so choosing by position alone would pick it.
  LegacyTrackEntry derived = legacy_entry("derived", "text.utf8.bm25");
  derived.kind = "discrete";
  derived.role = "text-of:title";
  struct Case {
    std::string name;
    Schema schema;
    Manifest manifest;
    Expected bound;
  };
  std::vector<Case> cases;
  cases.push_back({"no fields", schema_of({}), legacy_manifest({legacy_entry("t", "image.jpeg")}), {}});
  // t1 comes first and has the tag an image field expects, yet t2 wins because it records the name
  // `a`, even though its own modality is image.png.
  cases.push_back({"by name, whatever the modality",
                   schema_of({image_field("a")}),
                   legacy_manifest({legacy_entry("t1", "image.jpeg"), legacy_entry("t2", "image.png", "a")}),
                   {{"a", "t2"}}});
  cases.push_back({"by tag",
                   schema_of({scalar_field("speed", ScalarType::Float)}),
                   legacy_manifest({legacy_entry("t1", "image.jpeg"), legacy_entry("t2", "scalar.f64.field=speed")}),
                   {{"speed", "t2"}}});
  // The Schema declares b before a, but a is served first and takes "first". That entry is then
  // used up, so b gets "second".
  cases.push_back({"two image fields of one mime bind in field order",
                   schema_of({image_field("b"), image_field("a")}),
                   legacy_manifest({legacy_entry("first", "image.jpeg"), legacy_entry("second", "image.jpeg")}),
                   {{"a", "first"}, {"b", "second"}}});
  // An entry naming another Schema field belongs to that field: the
  // modality pass of `a` must not take b's entry.
  cases.push_back({"entry naming another field is not taken by tag",
                   schema_of({image_field("a"), image_field("b")}),
                   legacy_manifest({legacy_entry("b-data", "image.jpeg", "b"), legacy_entry("a-data", "image.jpeg")}),
                   {{"a", "a-data"}, {"b", "b-data"}}});
  // Every writer names a scalar Track with the i64 word.
  cases.push_back({"scalar entry without a name binds by the writers' tag",
                   schema_of({scalar_field("x")}),
                   legacy_manifest({legacy_entry("x-data", "scalar.i64.field=x")}),
                   {{"x", "x-data"}}});
  cases.push_back({"scalar entry under the value-type spelling still binds",
                   schema_of({scalar_field("x")}),
                   legacy_manifest({legacy_entry("old", "scalar.int.field=x")}),
                   {{"x", "old"}}});
  // Neither spelling is preferred over the other: "old" binds because it stands first in the
  // Manifest.
  cases.push_back(
      {"of both scalar spellings the earlier entry binds",
       schema_of({scalar_field("x")}),
       legacy_manifest({legacy_entry("old", "scalar.int.field=x"), legacy_entry("new", "scalar.i64.field=x")}),
       {{"x", "old"}}});
  // Both entries carry the tag for `x`, and "tagged" stands first. The name pass runs over all
  // entries before the tag pass starts, so "named" is found before position matters.
  cases.push_back({"an entry recording the name wins over an earlier one with the tag",
                   schema_of({scalar_field("x")}),
                   legacy_manifest({legacy_entry("tagged", "scalar.i64.field=x"),
                                    legacy_entry("named", "scalar.i64.field=x", "x")}),
                   {{"x", "named"}}});
  // "gone" is not in the Schema, so no field has a claim on this entry and the tag pass of `a` may
  // take it. Compare the row above where the named field is declared and the entry is held back.
  cases.push_back({"an entry naming an undeclared field is free for the tag",
                   schema_of({image_field("a")}),
                   legacy_manifest({legacy_entry("orphan", "image.jpeg", "gone")}),
                   {{"a", "orphan"}}});
  cases.push_back({"derived text bindings come last",
                   schema_of({text_field("body")}),
                   legacy_manifest({derived, legacy_entry("plain", "text.utf8.bm25")}),
                   {{"body", "plain"}}});
  // v is served before w while w-data is listed first. The tags differ by `metric=l2`, so v passes
  // over w-data instead of taking the first embedding of dimension 4.
  cases.push_back({"l2 embeddings carry the metric in the tag",
                   schema_of({embedding_field("v", 4, "kelvora.lsh-l2"), embedding_field("w", 4)}),
                   legacy_manifest({legacy_entry("w-data", "embedding.f32.dim=4.bucketed"),
                                    legacy_entry("v-data", "embedding.f32.dim=4.metric=l2.bucketed")}),
                   {{"v", "v-data"}, {"w", "w-data"}}});
  {
    // The lineage form lists its active bindings with a field name on each, so the same recovery
    // call must work on them without the legacy entry type.
    Manifest lineage;
    LineageContainer c;
    c.active = {active_entry("a-data", "a", "image.jpeg"), active_entry("s-data", "s", "scalar.i64.field=s")};
    lineage.tracks = c;
    cases.push_back({"lineage form active bindings",
                     schema_of({image_field("a"), scalar_field("s")}),
                     lineage,
                     {{"a", "a-data"}, {"s", "s-data"}}});
  }

  for (const auto& c : cases) {
    auto got = schema::recover_field_bindings(c.schema, c.manifest);
    expect_bound(got, c.bound, c.name);
    // Needed because expect_bound can fail and return while this loop carries on; reading `got`
    // would then have no value behind it.
    if (got.has_value()) {
      // The Timeline comes from the bound fields, not from the Manifest's entries. In the "no
      // fields" row the Manifest does hold a Track, but nothing binds to it and the Timeline stays
      // empty.
      EXPECT_EQ(got->timeline.has_value(), !c.bound.empty()) << c.name;
      if (got->timeline) {
        EXPECT_EQ(*got->timeline, kTimeline) << c.name;
      }
    }
  }
}

// Compares whole errors, not just their kind, so the wording and the field named in each message
// are part of what is fixed here.
TEST(RecoverFieldBindings, Refusals) {
  struct Case {
    std::string name;
    Schema schema;
    Manifest manifest;
    DatasetError error;
  };
  // The paged form is refused before any field is looked at: the row with an empty Schema expects
  // the same error, although it has nothing to bind.
  Manifest paged;
  paged.tracks = ManifestTracks::paged(PagedTracksRoot{mh("root"), 1, 1, 1, 2, {}});
  const DatasetError paged_error = DatasetError::not_yet_implemented(
      "Phase 1.2",
      "recovering per-field Track bindings from a paged-form Manifest \u2014 the entries a Schema field binds to are "
      "behind Index Pages no reader walks yet");
  // Field a is served first and sets the Timeline, so in the row using this one the error names b
  // as the field that departs and kTimeline as the earlier choice.
  const Multihash other = mh("other timeline");
  // In the "no entry" row the tag does contain `field=x`, but with f64. An Int field accepts its
  // i64 tag or the older int spelling, so a matching name inside the tag is not enough.
  const std::vector<Case> cases = {
      {"paged, empty Schema", schema_of({}), paged, paged_error},
      {"paged", schema_of({image_field("a")}), paged, paged_error},
      {"no entry", schema_of({scalar_field("x")}), legacy_manifest({legacy_entry("t", "scalar.f64.field=x")}),
       DatasetError::protocol("manifest has no TrackEntry for field `x` (modality `scalar.i64.field=x`)")},
      // b's entry is b's: `a` finds nothing of its own.
      {"only another field's entry", schema_of({image_field("a"), image_field("b")}),
       legacy_manifest({legacy_entry("b-data", "image.jpeg", "b")}),
       DatasetError::protocol("manifest has no TrackEntry for field `a` (modality `image.jpeg`)")},
      {"two Timelines", schema_of({image_field("a"), image_field("b")}),
       legacy_manifest({legacy_entry("a-data", "image.jpeg", "a"), legacy_entry("b-data", "image.jpeg", "b", other)}),
       DatasetError::protocol("Dataset fields span multiple Timelines: field `b` names " + other.to_base32() +
                              ", previous fields name " + kTimeline.to_base32())},
  };
  for (const auto& c : cases) {
    auto got = schema::recover_field_bindings(c.schema, c.manifest);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().display();
  }
}

// Covers which registry value becomes a field's index. Malformed values never make recovery fail:
// they are passed over, and the field ends with the next usable key or with None.
TEST(RecoverFieldBindings, IndexChoiceAndMalformedValues) {
  const Multihash s = mh("spatial"), g = mh("graph"), t = mh("text"), x = mh("scalar");
  // One byte short of the 33 a hash takes, so it must be rejected on length.
  const CborValue short_hash = CborValue::bytes(std::vector<uint8_t>(32, 0x1e));
  // Has the full 33 bytes, so a row using it can only be rejected for its leading byte, not for
  // its length.
  std::vector<uint8_t> wrong_tag(33, 0);
  wrong_tag[0] = 0x12;
  const CborValue bad_tag = CborValue::bytes(wrong_tag);
  using E = FieldIndexEntry;
  struct Case {
    std::string name;
    SchemaField field;
    std::vector<CborValue> values;  // registry entries under the field's modality
    FieldIndexEntry expected;
  };
  // The keys consulted depend on the field kind: scalar_index_hash for scalars; graph, then text
  // for text fields; spatial, then graph, then text for embeddings. A spatial list yields its
  // first hash. In "differing values" three entries hold t, g, t, and the result is Ambiguous with
  // 2, since distinct values are counted and not entries.
  const std::vector<Case> cases = {
      {"scalar", scalar_field("f"), {M({{"scalar_index_hash", B(x)}})}, E::One{x}},
      {"scalar short hash", scalar_field("f"), {M({{"scalar_index_hash", short_hash}})}, E::None{}},
      {"scalar wrong tag byte", scalar_field("f"), {M({{"scalar_index_hash", bad_tag}})}, E::None{}},
      {"scalar takes no spatial list", scalar_field("f"), {M({{"spatial_index", A({B(s)})}})}, E::None{}},
      {"no registry entry", scalar_field("f"), {}, E::None{}},
      {"not a map", scalar_field("f"), {T("x")}, E::None{}},
      {"text: graph before text", text_field("f"), {M({{"text_index", B(t)}, {"graph_index", B(g)}})}, E::One{g}},
      {"text: text only", text_field("f"), {M({{"text_index", B(t)}})}, E::One{t}},
      {"embedding: spatial first",
       embedding_field("f", 4),
       {M({{"spatial_index", A({B(s), B(g)})}, {"graph_index", B(g)}})},
       E::One{s}},
      {"embedding: older key", embedding_field("f", 4), {M({{"spatial_index_hashes", A({B(s)})}})}, E::One{s}},
      {"embedding: first usable list in map order",
       embedding_field("f", 4),
       {CborValue::map({{T("spatial_index"), T("x")}, {T("spatial_index_hashes"), A({B(s)})}})},
       E::One{s}},
      {"embedding: malformed spatial falls to graph",
       embedding_field("f", 4),
       {M({{"spatial_index", A({short_hash})}, {"graph_index", B(g)}})},
       E::One{g}},
      {"embedding: empty spatial list",
       embedding_field("f", 4),
       {M({{"spatial_index", A({})}, {"text_index", B(t)}})},
       E::One{t}},
      {"embedding: malformed graph falls to text",
       embedding_field("f", 4),
       {M({{"graph_index", bad_tag}, {"text_index", B(t)}})},
       E::One{t}},
      {"embedding: nothing usable", embedding_field("f", 4), {M({{"graph_index", short_hash}})}, E::None{}},
      {"equal repeated values", text_field("f"), {M({{"text_index", B(t)}}), M({{"text_index", B(t)}})}, E::One{t}},
      {"differing values",
       text_field("f"),
       {M({{"text_index", B(t)}}), M({{"text_index", B(g)}}), M({{"text_index", B(t)}})},
       E::Ambiguous{2, "text.utf8.bm25"}},
      {"kinds without an index", image_field("f"), {M({{"text_index", B(t)}})}, E::None{}},
  };
  for (const auto& c : cases) {
    // The same string is used for the Track entry and the registry key, because the index is
    // looked up under the modality the field is bound by.
    const std::string modality = schema::expected_modality(c.field);
    // The unrelated entry is present in each row, so even the row without values runs against a
    // registry that is not empty.
    RegistryEntries registry = {{"unrelated", T("y")}};
    // The registry is a sequence of pairs, not a map, so appending the same key again keeps both
    // entries. The repeated and differing rows need that.
    for (const auto& v : c.values) registry.emplace_back(modality, v);
    const Manifest m = legacy_manifest({legacy_entry("data", modality)}, registry);
    auto got = schema::recover_field_bindings(schema_of({c.field}), m);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->bindings.at("f").index, c.expected) << c.name << ": " << debug_string(got->bindings.at("f").index);
    EXPECT_EQ(got->bindings.at("f").modality, modality);
  }
}

// A binding's modality is parsed whenever its text is set; a text that does
// not parse keeps its parse error for the reader that refuses it.
TEST(BindingModality, ParsedWheneverTheTextIsSet) {
  struct Case {
    std::string text;
    std::optional<ModalityTagError::Kind> error;
  };
  const std::vector<Case> cases = {
      {"embedding.f32.dim=8.bucketed", std::nullopt},
      {"image.jpeg", std::nullopt},
      {"", ModalityTagError::Kind::Empty},
      {"embedding..f32", ModalityTagError::Kind::EmptySegment},
  };
  // One binding is reused for all rows, so each assignment has to replace the earlier parse
  // result. Going from "image.jpeg" to the empty text would expose a tag left over from the row
  // before.
  FieldTrack binding{mh("t"), "scalar.int.field=n", FieldIndexEntry::None{}};
  for (const Case& c : cases) {
    binding.modality = c.text;
    EXPECT_EQ(binding.modality.text(), c.text);
    const auto parsed = ModalityTag::parse(c.text);
    // Must be an ASSERT: the branches below read either the error or the value on both sides, and
    // that is valid only if both parses agree.
    ASSERT_EQ(binding.modality.parsed().has_value(), parsed.has_value()) << c.text;
    if (c.error) {
      EXPECT_EQ(binding.modality.tag(), nullptr) << c.text;
      EXPECT_EQ(binding.modality.parsed().error().kind(), *c.error) << c.text;
      // Beyond the kind, the stored error must equal the one a direct parse gives, so a reader
      // that refuses later can report the full reason.
      EXPECT_EQ(binding.modality.parsed().error(), parsed.error()) << c.text;
    } else {
      ASSERT_NE(binding.modality.tag(), nullptr) << c.text;
      EXPECT_EQ(binding.modality.tag()->text(), c.text);
      EXPECT_EQ(binding.modality.tag()->parameters().size(), parsed->parameters().size()) << c.text;
    }
  }
  // A copy shares the parsed tag; built from a tag, the text is the tag's.
  const FieldTrack copy = binding;
  // The loop ended on "embedding..f32", so this compares bindings that hold a parse error and no
  // tag.
  EXPECT_EQ(copy, binding);
  const BindingModality from_tag(ModalityTag::parse("audio.wav").value());
  EXPECT_EQ(from_tag.text(), "audio.wav");
  ASSERT_NE(from_tag.tag(), nullptr);
  EXPECT_EQ(from_tag.tag()->class_name(), "audio");
}

// The field name passed in serves only the error text. Ambiguous holds the count first and the
// modality second, while the error takes field, modality, count, so the order turns round on the
// way.
TEST(FieldIndexEntryLookup, OneNoneAmbiguous) {
  EXPECT_EQ(schema::field_index_entry(FieldIndexEntry::One{mh("i")}, "f").value(), mh("i"));
  EXPECT_EQ(schema::field_index_entry(FieldIndexEntry::None{}, "f").error(),
            DatasetError::schema("field `f` has no index"));
  EXPECT_EQ(schema::field_index_entry(FieldIndexEntry::Ambiguous{3, "text.utf8.bm25"}, "f").error(),
            DatasetError::ambiguous_index_binding("f", "text.utf8.bm25", 3));
}

TEST(CompatibilityLists, NonEmptyDecodedListsOnly) {
  // Carries nothing but the modality. The relationship and coverage expected at the end are
  // therefore the defaults filled in by decoding.
  const CborValue record = M({{"modality", T("embedding.f32.dim=4.bucketed")}});
  // One registry entry for each way a list can be unusable, next to one good list. "m.listed"
  // mixes a readable record with an unreadable one, which is dropped without losing its neighbour.
  const RegistryEntries registry = {
      {"m.listed", M({{"compatible_with", A({record, T("unreadable")})}})},
      {"m.empty", M({{"compatible_with", A({})}})},
      {"m.unreadable", M({{"compatible_with", A({T("x")})}})},
      {"m.wrong_type", M({{"compatible_with", T("x")}})},
      {"m.not_a_map", A({})},
  };
  FieldTrackMap bindings;
  // Each field f is bound to modality "m." + f, which links it to the registry entry above.
  // "missing" has no entry there at all.
  for (std::string_view f : {"listed", "empty", "unreadable", "wrong_type", "not_a_map", "missing"}) {
    bindings.emplace(std::string(f), FieldTrack{mh(f), "m." + std::string(f), FieldIndexEntry::None{}});
  }
  const CompatibilityLists lists = schema::compatibility_lists(registry, bindings);
  // Fields without a single decoded record are left out of the result rather than given an empty
  // list. The result is keyed by field name, not by modality.
  ASSERT_EQ(lists.size(), 1u);
  const auto& listed = lists.at("listed");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].modality, "embedding.f32.dim=4.bucketed");
  EXPECT_EQ(listed[0].relationship, "supersedes");
  EXPECT_EQ(listed[0].coverage, "partial");
}

// A product key may appear under its canonical name or under an older prefix, but only once in
// total. The lookup reports which form it met, so that a caller can tell what it would replace.
TEST(ProductKey, AbsentCanonicalLegacyAndBoth) {
  const CborValue v = T("v");
  struct Case {
    std::string name;
    RegistryEntries registry;
    Result<ProductKeyMatch, DatasetError> expected;
  };
  // "schema" without a prefix and another key under the same prefix do not count as matches. All
  // values are the same `v`, and two matches are still refused: entries are counted here, unlike
  // index values, where equal repeats collapse into one. The names in the error follow registry
  // order and repeat when the key does.
  const std::vector<Case> cases = {
      {"absent", {{"kelvora.other", v}, {"schema", v}}, ProductKeyMatch::absent()},
      {"canonical", {{"image.jpeg", v}, {"kelvora.schema", v}}, ProductKeyMatch::canonical()},
      {"legacy", {{"tessal.schema", v}}, ProductKeyMatch::legacy("tessal.schema")},
      {"both",
       {{"tessal.schema", v}, {"x", v}, {"kelvora.schema", v}},
       std::unexpected(DatasetError::ambiguous_product_key("kelvora.schema", "tessal.schema, kelvora.schema", 2))},
      {"canonical twice",
       {{"kelvora.schema", v}, {"kelvora.schema", v}},
       std::unexpected(DatasetError::ambiguous_product_key("kelvora.schema", "kelvora.schema, kelvora.schema", 2))},
  };
  for (const auto& c : cases) EXPECT_EQ(product_key::find_entry(c.registry, "kelvora.schema"), c.expected) << c.name;
  const RegistryEntries both = {{"tessal.schema", v}, {"kelvora.schema", v}};
  EXPECT_EQ(product_key::find_entry(both, "kelvora.schema").error().display(),
            "the registry carries 2 entries matching `kelvora.schema` (tessal.schema, kelvora.schema); a writer "
            "cannot say which one it is replacing. Repair the registry to a single entry first");
}

EmbeddingSpec spec(uint64_t dim) { return EmbeddingSpec::from_value(identity_fixture::valid_spec(dim)).value(); }

// The same 33 bytes but for the last digest byte.
Multihash last_byte_flipped(const Multihash& h) {
  // Changing only the last byte leaves the leading bytes intact, so from_bytes still accepts the
  // result. It also means a comparison that stopped before the end would wrongly see both as
  // equal.
  auto raw = h.raw();
  raw[Multihash::kLength - 1] ^= 1;
  return Multihash::from_bytes(raw).value();
}

// Runs one table through three entry points that must agree. A field is bound if the map has a
// spec for it; absence from the map is what makes it legacy, and a legacy field must be given no
// identity.
TEST(EmbeddingIdentity, FiveRowsThroughEveryEntryPoint) {
  EmbedSpecMap bound;
  bound.emplace("vec", spec(4));
  const Multihash b = bound.at("vec").spec_id();
  const Multihash s = last_byte_flipped(b);
  using Check = Result<void, DatasetError> (*)(const EmbedSpecMap&, std::string_view, const std::optional<Multihash>&,
                                               std::string_view);
  // Storing all three as one pointer type ties their signatures together: changing the parameters
  // of one stops this line from compiling.
  const Check checks[] = {&registry::match_bound_hash, &embedding_identity::check, &embedding_identity::check_bound};
  struct Case {
    std::string field;
    std::optional<Multihash> supplied;
    std::optional<DatasetError> error;
  };
  // Two states of the field times supplied or not gives the rows, with the right and the wrong id
  // told apart for a bound field. In the last row "Vec" misses the key "vec", so even the correct
  // id is unexpected.
  const std::vector<Case> cases = {
      {"vec", b, std::nullopt},
      {"vec", s, DatasetError::embedding_identity_mismatch("open GraphIndex", "vec", b, s)},
      {"vec", std::nullopt, DatasetError::embedding_identity_required("open GraphIndex", "vec", b)},
      {"legacy", std::nullopt, std::nullopt},
      {"legacy", s, DatasetError::unexpected_embedding_identity("open GraphIndex", "legacy", s)},
      // Names are compared byte for byte.
      {"Vec", b, DatasetError::unexpected_embedding_identity("open GraphIndex", "Vec", b)},
  };
  for (Check check : checks) {
    for (const auto& c : cases) {
      auto got = check(bound, c.field, c.supplied, "open GraphIndex");
      if (c.error) {
        ASSERT_FALSE(got.has_value()) << c.field;
        EXPECT_EQ(got.error(), *c.error);
      } else {
        EXPECT_TRUE(got.has_value()) << c.field << ": " << got.error().display();
      }
    }
  }
  // The label passed as the last argument opens the message, which lets one check serve several
  // operations. The texts are spelled out because the table above compares only error values.
  EXPECT_EQ(registry::match_bound_hash(bound, "vec", s, "queryVector").error().display(),
            "queryVector: embedding field `vec` requires spec " + b.to_base32() + ", but the caller supplied " +
                s.to_base32());
  EXPECT_EQ(registry::match_bound_hash(bound, "vec", std::nullopt, "append").error().display(),
            "append: embedding field `vec` is bound to spec " + b.to_base32() +
                ", but the caller supplied no spec id; use the identity-aware API");
  EXPECT_EQ(registry::match_bound_hash(bound, "other", s, "Filter::Vector").error().display(),
            "Filter::Vector: embedding field `other` is legacy and has no bound spec id, but the caller supplied " +
                s.to_base32());
}

TEST(AppendIdentities, BatchFieldsAgainstSpecsAndSuppliedMap) {
  Schema schema = schema_of({embedding_field("bound", 4), embedding_field("free", 4), image_field("img")});
  // Only `bound` gets a spec. `free` is an embedding field without one, and `img` is no embedding
  // at all, so the three stand for the three ways a supplied identity can be judged.
  ASSERT_TRUE(schema.attach_embed_spec("bound", spec(4)).has_value());
  const Multihash b = schema.embed_spec("bound")->spec_id();
  const Multihash other = mh("other");
  struct Case {
    std::string name;
    append::BatchFields batch;
    std::optional<IdentityMap> supplied;
    std::optional<DatasetError> error;
  };
  // A supplied identity must name a declared embedding field that the batch contains, and a bound
  // field in the batch must have one. With batch {bound, free} and an identity for free only, both
  // fields are wrong, and the error is for bound, which comes first. Errors about the names are
  // schema errors; an identity without batch data is a config error.
  const std::vector<Case> cases = {
      {"bound field with its identity", {"bound", "img"}, IdentityMap{{"bound", b}}, std::nullopt},
      {"bound field without an identity",
       {"bound"},
       std::nullopt,
       DatasetError::embedding_identity_required("append", "bound", b)},
      {"bound field absent from the batch needs none", {"img"}, std::nullopt, std::nullopt},
      {"free field with an identity",
       {"free"},
       IdentityMap{{"free", other}},
       DatasetError::unexpected_embedding_identity("append", "free", other)},
      {"first failing field in field order",
       {"bound", "free"},
       IdentityMap{{"free", other}},
       DatasetError::embedding_identity_required("append", "bound", b)},
      {"undeclared field",
       {"bound"},
       IdentityMap{{"bound", b}, {"zz", other}},
       DatasetError::schema("append embedding identity names undeclared field `zz`")},
      {"non-embedding field",
       {"img"},
       IdentityMap{{"img", other}},
       DatasetError::schema("append embedding identity names non-embedding field `img`")},
      {"identity for a field the batch lacks",
       {"img"},
       IdentityMap{{"bound", b}},
       DatasetError::config("append embedding identity for `bound` was supplied, but the batch contains no value for "
                            "that field (" +
                            b.to_base32() + ")")},
      {"empty batch",
       {},
       IdentityMap{{"bound", b}},
       DatasetError::config("append embedding identity for `bound` was supplied, but the batch contains no value for "
                            "that field (" +
                            b.to_base32() + ")")},
  };
  for (const auto& c : cases) {
    // No map is passed as a null pointer, which differs from a map lacking the field, though a
    // bound field in the batch is refused in both cases.
    auto got = append::resolve_embedding_identities(schema, c.batch, c.supplied ? &*c.supplied : nullptr);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().display();
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    }
  }
}

TEST(AppendContinuity, StagedWorkCachedTracksAndActiveBindings) {
  const Multihash head = mh("head");
  // d is listed twice to make its parent ambiguous, and c is left out although the handle caches a
  // Track for it below.
  const std::vector<TrackEntry> active = {active_entry("a1", "a", "image.jpeg"),
                                          active_entry("b1", "b", "scalar.i64.field=b"),
                                          active_entry("d1", "d", "image.jpeg"), active_entry("d2", "d", "image.jpeg")};
  FieldTrackMap tracks;
  // Fills the handle's cached view, which the check compares with the active bindings and with
  // staged work. The modality "m" plays no part in these expectations.
  auto bind = [&](std::string field, std::string seed) {
    tracks.insert_or_assign(std::move(field), FieldTrack{mh(seed), "m", FieldIndexEntry::None{}});
  };
  bind("a", "a1");
  bind("b", "b1");
  bind("c", "c1");
  bind("d", "d1");
  bind("s", "s-staged");
  bind("t", "t-cached");
  bind("u", "u1");
  // s agrees with both the cache and the current head, so it passes. t is staged at a Track the
  // cache does not name, and u is staged at the cached Track but on another head, so each breaks
  // one condition alone.
  append::StagedWorkMap staged;
  staged.emplace("s", append::StagedFieldWork{mh("s-staged"), head});
  staged.emplace("t", append::StagedFieldWork{mh("t-staged"), head});
  staged.emplace("u", append::StagedFieldWork{mh("u1"), mh("older head")});
  const append::ContinuityState state{tracks, staged, "main"};

  // Fields that pass come back in byte order; staged ones are skipped.
  auto ok = append::check_track_continuity(state, active, head, {"s", "b", "a"});
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // Three fields went in and two come out: s has no active binding in the list, yet passes because
  // work already staged on this head stands in for it.
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].field, "a");
  EXPECT_EQ((*ok)[1].field, "b");
  EXPECT_EQ((*ok)[1].entry.address, mh("b1"));
  EXPECT_EQ((*ok)[1].entry.modality, "scalar.i64.field=b");
  EXPECT_EQ((*ok)[1].lineage_head, head);
  EXPECT_EQ((*ok)[1].cached_track, mh("b1"));

  // Added after `state` was built, and the last check of this test still expects it to be found.
  // That check depends on `state` seeing later changes to `tracks`.
  bind("stale", "cached");
  const std::vector<TrackEntry> with_stale = {active_entry("bound", "stale", "image.jpeg")};
  struct Case {
    std::string name;
    append::BatchFields batch;
    DatasetError error;
  };
  // One failing field refuses the whole batch, as with {a, zz}, where a alone would pass. Fields
  // are checked in byte order, not in the order written: {u, c} reports c's missing binding and
  // not u's head conflict.
  const std::vector<Case> cases = {
      {"no binding in the handle",
       {"a", "zz"},
       DatasetError::protocol("append: field `zz` has no bound Track in this handle, so there is nothing to append "
                              "to. Add the field first \u2014 an append does not create a binding")},
      {"staged on another head", {"u"}, DatasetError::publish_conflict("main")},
      {"staged work moved",
       {"t"},
       DatasetError::protocol("append: field `t` has staged work at Track " + mh("t-staged").to_base32() +
                              " but this handle's cache names " + mh("t-cached").to_base32() +
                              "; something moved the field between stages, and the chain no longer grows what it "
                              "started from")},
      {"no active binding", {"c"}, DatasetError::source_field_has_no_active_track("append", "c")},
      {"two active bindings", {"d"}, DatasetError::parent_binding_not_unique("append", "d", 2)},
      {"first failing field in byte order decides",
       {"u", "c"},
       DatasetError::source_field_has_no_active_track("append", "c")},
  };
  for (const auto& c : cases) {
    auto got = append::check_track_continuity(state, active, head, c.batch);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << got.error().display();
  }
  // The field has exactly one active binding, but to a Track other than the cached one. Growing
  // the cached version and publishing it would drop what the bound version holds, hence the
  // refusal.
  auto stale = append::check_track_continuity(state, with_stale, head, {"stale"});
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(),
            DatasetError::protocol("append: field `stale` is bound to Track " + mh("bound").to_base32() +
                                   " but this handle's cache names " + mh("cached").to_base32() +
                                   "; appending would grow the cached version and then replace the bound one with "
                                   "it, discarding whatever the bound version holds (stale handle? reopen and retry)"));
}

// Names match byte for byte, so "X" does not find "x". With several matches none is picked; the
// error gives their number, and "layer" is the operation it is reported for.
TEST(FindActiveBinding, NoneOneMany) {
  const std::vector<TrackEntry> active = {active_entry("x", "x", "image.jpeg"), active_entry("y1", "y", "image.jpeg"),
                                          active_entry("y2", "y", "image.jpeg"), active_entry("y3", "y", "image.jpeg")};
  EXPECT_EQ(schema::find_active_binding(active, "x", "layer").value()->address, mh("x"));
  EXPECT_EQ(schema::find_active_binding(active, "X", "layer").error(),
            DatasetError::source_field_has_no_active_track("layer", "X"));
  EXPECT_EQ(schema::find_active_binding(active, "y", "layer").error(),
            DatasetError::parent_binding_not_unique("layer", "y", 3));
}

TEST(EmbeddingTag, PartsInOrder) {
  const Multihash spec_id = mh("spec");
  struct Case {
    uint32_t dim;
    std::optional<uint32_t> version;
    std::optional<uint64_t> bucket;
    std::string algorithm;
    std::optional<Multihash> spec;
    std::string tag;
  };
  // Parts have a fixed order: dimension, metric, spec, the word bucketed, bucket size, version,
  // with absent ones left out. The fourth row has them all. `metric=l2` depends on the full
  // algorithm name: "tessal.lsh-l2" gets none, although it ends the same way.
  const std::vector<Case> cases = {
      {512, {}, {}, "kelvora.lsh-cosine", {}, "embedding.f32.dim=512.bucketed"},
      {4, {}, {}, "kelvora.lsh-l2", {}, "embedding.f32.dim=4.metric=l2.bucketed"},
      {4, {}, {}, "tessal.lsh-l2", {}, "embedding.f32.dim=4.bucketed"},
      {4, 3, 2097152, "kelvora.lsh-l2", spec_id,
       "embedding.f32.dim=4.metric=l2.spec=" + spec_id.to_base32() + ".bucketed.bucket_max_bytes=2097152.version=3"},
      {8, 1, {}, "kelvora.ivf-cosine", {}, "embedding.f32.dim=8.bucketed.version=1"},
  };
  for (const auto& c : cases) {
    const std::string tag = modality::embedding_tag(c.dim, c.version, c.bucket, c.algorithm, c.spec);
    EXPECT_EQ(tag, c.tag);
    // The exact text alone would not show that a reader accepts the tag, so each one is parsed as
    // well.
    EXPECT_TRUE(ModalityTag::parse(tag).has_value()) << tag;
  }
}

// The check writes the name into its tag and reads it back; a name passes only if it returns
// unchanged. "a.b" parses but comes back as `a`, while "a." leaves an empty last segment and does
// not parse, which gives a different message.
TEST(ScalarNameCheck, NamesMustReadBackUnchanged) {
  EXPECT_TRUE(scalar::check_field_modality(ScalarType::Int, "speed").has_value());
  EXPECT_TRUE(scalar::check_field_modality(ScalarType::Categorical, "color_2").has_value());
  struct Case {
    std::string name;
    // Only the start of the message is compared, because in the "a." row the parser's own reason
    // follows the colon.
    std::string prefix;
  };
  // For the long name, `scalar.i64.field=` is 17 bytes, so the tag has 1048576 + 17 = 1048593.
  // Each excerpt shows the first 64 bytes: 64 letters of the name, but only 47 in the tag, as the
  // 17 bytes before them count too.
  const std::vector<Case> cases = {
      {"a.b",
       "scalar field name `a.b` does not survive its modality tag: `scalar.i64.field=a.b` reads back as field "
       "`a`. A scalar field name is embedded in a dot-separated tag, so it must not contain `.`"},
      {"a.", "scalar field name `a.` cannot be encoded as a modality tag (`scalar.i64.field=a.`): "},
      // A long name and its tag are echoed as their beginnings and lengths.
      {std::string(1 << 20, 'a'),
       "scalar field name of 1048576 bytes beginning `" + std::string(64, 'a') +
           "\u2026` cannot be encoded as a modality tag (of 1048593 bytes beginning `scalar.i64.field=" +
           std::string(47, 'a') + "\u2026`): modality tag too long: 1048593 bytes (max 256)"},
  };
  for (const auto& c : cases) {
    auto got = scalar::check_field_modality(ScalarType::Int, c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), DatasetError::Kind::Schema);
    const auto* text = got.error().get<DatasetError::Schema>();
    EXPECT_TRUE(text->text().starts_with(c.prefix)) << text->text();
  }
}

}  // namespace bindings_test
}  // namespace kelvora
