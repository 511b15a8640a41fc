/*
 * Checks how the track type registry decides the kinds of a modality, how strictly a registry is
 * judged by readers and writers, and how a resolved entry is compared with its Track. Built-in
 * modalities take their kinds from the tag, while user-defined ones need a declaration in the
 * registry, and an ambiguity anywhere in that registry blocks them all. The same checks run at
 * increasing strictness for reading, decoding and writing. Further tests cover lookup by key, the
 * kelvora. and tessal. spellings of one product key, and the way errors wrap one another up to the
 * lineage layer.
 */
#include "protocol/registry/registry.h"
#include "protocol/lineage/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kelvora {
namespace registry_test {

CborValue text(std::string s) { return CborValue::text(std::move(s)); }

// Keeps the pairs in the given order and does not merge repeated keys. Tests rely on both: one
// needs a map with the same field twice, another needs maps that differ only in order.
CborValue map(std::vector<std::pair<std::string, CborValue>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}

// Takes any words without checking them, so it also builds declarations that must be refused, such
// as decl("sometimes", "fragment").
CborValue decl(std::string kind, std::string object_kind) {
  return map({{"kind", text(std::move(kind))}, {"object_kind", text(std::move(object_kind))}});
}

Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// Uses the multihash's own bytes, tag included, so the value passes as an index hash; a plain
// 32-byte string would not.
CborValue index_hash(std::string_view s) { return CborValue::bytes(hash_of(s).as_bytes()); }

CborValue text_index_registration() {
  return map({{"kind", text("discrete")},
              {"object_kind", text("time-batch")},
              {"algorithm", text("kelvora.bm25")},
              {"text_index", index_hash("bm25")}});
}

// Unlike the text index entry, its kind and object_kind are valid type words. Under a key without
// .graph.r= it therefore reads as an ordinary declaration and not as a malformed one.
CborValue graph_registration() {
  return map({{"kind", text("continuous")},
              {"object_kind", text("graph-page")},
              {"algorithm", text("kelvora.vamana")},
              {"graph_index", index_hash("graph")}});
}

// A user-defined modality: nothing in the tag fixes its kinds, so each result for it depends on
// the registry passed in.
constexpr std::string_view kLidar = "com.example.lab.lidar.pcd";

// ---------------------------------------------------------------------------
// Resolution

TEST(TrackTypeRegistry, ResolvesModalities) {
  // Each row pairs a whole registry with one modality, because entries under other keys can also
  // affect the result.
  struct Case {
    std::string name;
    RegistryEntries registry;
    std::string modality;
    TrackKind track_kind;
    ObjectKind object_kind;
  };
  // The first row has an entry claiming event and fragment, yet the built-in tag still gives
  // Continuous and SpatialBucket. The later rows show what a reader puts up with elsewhere in the
  // registry: half or malformed declarations, identical repeats of a text index registration, and
  // one product key under both spellings.
  const Case cases[] = {
      {"built-in ignores a registry entry under its key",
       {{"embedding.f32.dim=4.bucketed", decl("event", "fragment")}},
       "embedding.f32.dim=4.bucketed",
       TrackKind::Continuous,
       ObjectKind::SpatialBucket},
      {"user-defined declaration", {{std::string(kLidar), decl("event", "unbucketed")}}, std::string(kLidar),
       TrackKind::Event, ObjectKind::Unbucketed},
      {"legacy object kind name",
       {{std::string(kLidar), decl("continuous", "time-bucketed-batch")}},
       std::string(kLidar),
       TrackKind::Continuous,
       ObjectKind::TimeBucketedBatch},
      {"half and malformed entries elsewhere are tolerated",
       {{"com.other.lab.half.x", map({{"kind", text("event")}})},
        {"com.other.lab.bad.x", decl("sometimes", "fragment")},
        {std::string(kLidar), decl("constant", "constant")}},
       std::string(kLidar),
       TrackKind::Constant,
       ObjectKind::Constant},
      {"repeated identical text index registrations are tolerated",
       {{"text.utf8.bm25", text_index_registration()},
        {"text.utf8.bm25", text_index_registration()},
        {std::string(kLidar), decl("event", "unbucketed")}},
       std::string(kLidar),
       TrackKind::Event,
       ObjectKind::Unbucketed},
      {"a product key under both spellings is tolerated",
       {{"kelvora.schema", map({})}, {"tessal.schema", map({})}, {std::string(kLidar), decl("event", "unbucketed")}},
       std::string(kLidar),
       TrackKind::Event,
       ObjectKind::Unbucketed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TrackTypeRegistry::resolve(c.registry, c.modality);
    // Stops here on a refusal and prints its text, since the pair read below exists only on
    // success.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->first, c.track_kind);
    EXPECT_EQ(r->second, c.object_kind);
  }
}

// Pins the full text of each refusal, including which problem is named when an entry has several.
TEST(TrackTypeRegistry, ResolutionErrorTexts) {
  const std::string lidar(kLidar);
  struct Case {
    std::string name;
    RegistryEntries registry;
    std::string modality;
    std::string text;
  };
  // An entry with neither field is treated like no entry at all, while one field alone is reported
  // by naming the missing one. A value that is not text is shown by its CBOR type, such as integer
  // or null, and an unknown word is shown as written. When both fields are bad, kind is named even
  // if object_kind comes first in the map.
  const Case cases[] = {
      {"no entry",
       {},
       lidar,
       "user-defined modality com.example.lab.lidar.pcd has no TrackTypeRegistry entry (spec/0002 §5.4: readers "
       "MUST reject such a Manifest)"},
      {"entry without a declaration",
       {{lidar, map({{"algorithm", text("x")}})}},
       lidar,
       "user-defined modality com.example.lab.lidar.pcd has no TrackTypeRegistry entry (spec/0002 §5.4: readers "
       "MUST reject such a Manifest)"},
      {"kind alone",
       {{lidar, map({{"kind", text("event")}})}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd missing field: object_kind"},
      {"object_kind alone",
       {{lidar, map({{"object_kind", text("unbucketed")}})}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd missing field: kind"},
      {"kind not text",
       {{lidar, map({{"kind", CborValue::integer(3)}, {"object_kind", text("unbucketed")}})}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd: field kind has unrecognized value integer"},
      {"object_kind not text",
       {{lidar, map({{"kind", text("event")}, {"object_kind", CborValue::null()}})}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd: field object_kind has unrecognized value null"},
      {"discrete is no TrackKind",
       {{lidar, decl("discrete", "unbucketed")}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd: field kind has unrecognized value discrete"},
      {"unknown object kind",
       {{lidar, decl("event", "blob")}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd: field object_kind has unrecognized value blob"},
      {"kind checked before object_kind",
       {{lidar, map({{"object_kind", CborValue::integer(1)}, {"kind", CborValue::bytes(std::vector<uint8_t>{})}})}},
       lidar,
       "TrackTypeRegistry entry for com.example.lab.lidar.pcd: field kind has unrecognized value bytes"},
      {"differing entries under the modality",
       {{lidar, decl("event", "unbucketed")}, {lidar, map({{"note", text("x")}})}},
       lidar,
       "registry declares a type for `com.example.lab.lidar.pcd` more than once; the entry that governs decoding "
       "must be unambiguous"},
      {"built-in class without kinds", {}, "text.utf8", "unknown built-in modality class in text.utf8"},
      {"malformed tag", {}, "Video", "malformed modality tag Video: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TrackTypeRegistry::resolve(c.registry, c.modality);
    ASSERT_FALSE(r);
    // The row holds only the fixed beginning of the message. The rest is taken from the tag parser
    // itself, so a change in the parser's wording does not break this test.
    if (c.name == "malformed tag") {
      EXPECT_EQ(r.error().kind(), RegistrationError::Kind::MalformedTag);
      EXPECT_EQ(r.error().display(), c.text + ModalityTag::parse("Video").error().display());
    } else {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

// An ambiguous registry is refused as a whole: the lidar entry is clean in both rows, yet
// resolving it fails because of a different key.
TEST(TrackTypeRegistry, AmbiguousRegistryFailsEveryUserDefinedModality) {
  const std::string lidar(kLidar);
  const std::string other = "com.example.lab.radar.raw";
  struct Case {
    std::string name;
    RegistryEntries registry;
    TypeDeclarationError error;
  };
  // Type declarations may not be repeated even when identical, unlike text index registrations,
  // which a reader tolerates. The second row shows that a field repeated inside an entry that
  // declares no type is enough to block resolution.
  const Case cases[] = {
      {"identical declarations under another key",
       {{other, decl("event", "unbucketed")}, {other, decl("event", "unbucketed")}, {lidar, decl("event", "fragment")}},
       TypeDeclarationError::duplicate_type_declaration(other)},
      {"a field repeated inside an unrelated entry",
       {{"kelvora.schema", map({{"fields", text("a")}, {"fields", text("b")}})}, {lidar, decl("event", "fragment")}},
       TypeDeclarationError::duplicate_field("kelvora.schema", "fields")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TrackTypeRegistry::resolve(c.registry, lidar);
    ASSERT_FALSE(r);
    // The declaration error is wrapped, not translated: the text is passed through without a
    // prefix and the original stays reachable through source().
    EXPECT_EQ(r.error(), RegistrationError::ambiguous_registration(c.error));
    EXPECT_EQ(r.error().display(), c.error.display());
    // Stops the test before the next line would dereference a null pointer.
    ASSERT_NE(r.error().source<TypeDeclarationError>(), nullptr);
    EXPECT_EQ(*r.error().source<TypeDeclarationError>(), c.error);
  }
  // Built-in modalities never look at the registry.
  EXPECT_TRUE(TrackTypeRegistry::resolve(cases[0].registry, "video.h264"));
}

// Runs each registry through build at three levels of strictness. A stricter level adds checks, so
// a registry can pass for a reader and still be refused for a writer.
TEST(TrackTypeRegistry, BuildFlags) {
  // An empty optional means that the registry is accepted at that level.
  struct Case {
    std::string name;
    RegistryEntries registry;
    std::optional<TypeDeclarationError> reader;    // both checks off
    std::optional<TypeDeclarationError> decoding;  // declaration checks on
    std::optional<TypeDeclarationError> writer;    // both on
  };
  // The second argument names the half that is present, not the one that is missing.
  const auto half_kind = TypeDeclarationError::half_declaration("com.a.b.c.d", "kind");
  const auto half_object = TypeDeclarationError::half_declaration("com.a.b.c.d", "object_kind");
  const auto malformed = TypeDeclarationError::malformed_declaration("com.a.b.c.d");
  const auto dup_bm25 = TypeDeclarationError::duplicate_type_declaration("text.utf8.bm25");
  const auto alias = TypeDeclarationError::product_key_alias("kelvora.schema", "tessal.schema");
  // Declaring one key twice is refused at every level, even if the second binding is only an
  // integer, whereas repeated bindings that declare nothing pass. Half declarations go by
  // presence: an integer object_kind alone is still a half. Several rows fix which error wins, for
  // example the alias comes before a half declaration for writers, and com.b.b.b.b is reported
  // before com.z.z.z.z although the latter stands first in the registry.
  const Case cases[] = {
      {"clean", {{"com.a.b.c.d", decl("event", "fragment")}, {"kelvora.schema", map({})}}, {}, {}, {}},
      {"half declaration (kind)", {{"com.a.b.c.d", map({{"kind", text("event")}})}}, {}, half_kind, half_kind},
      {"half declaration (object_kind)",
       {{"com.a.b.c.d", map({{"object_kind", CborValue::integer(1)}})}},
       {},
       half_object,
       half_object},
      {"malformed declaration", {{"com.a.b.c.d", decl("event", "nothing")}}, {}, malformed, malformed},
      {"repeated identical text index registrations",
       {{"text.utf8.bm25", text_index_registration()}, {"text.utf8.bm25", text_index_registration()}},
       {},
       {},
       dup_bm25},
      {"repeated graph index registrations",
       {{"embedding.f32.dim=4.graph.r=32", graph_registration()},
        {"embedding.f32.dim=4.graph.r=32", graph_registration()}},
       {},
       {},
       TypeDeclarationError::duplicate_type_declaration("embedding.f32.dim=4.graph.r=32")},
      {"product key under both spellings",
       {{"tessal.schema", map({})}, {"kelvora.schema", map({})}},
       {},
       {},
       alias},
      {"a declaration beside a plain entry under one key",
       {{"com.a.b.c.d", decl("event", "fragment")}, {"com.a.b.c.d", CborValue::integer(1)}},
       TypeDeclarationError::duplicate_type_declaration("com.a.b.c.d"),
       TypeDeclarationError::duplicate_type_declaration("com.a.b.c.d"),
       TypeDeclarationError::duplicate_type_declaration("com.a.b.c.d")},
      {"repeated plain entries declare nothing", {{"k", CborValue::integer(1)}, {"k", CborValue::integer(2)}}, {}, {}, {}},
      {"the alias check runs before the entries",
       {{"com.a.b.c.d", map({{"kind", text("event")}})}, {"kelvora.x", map({})}, {"tessal.x", map({})}},
       {},
       half_kind,
       TypeDeclarationError::product_key_alias("kelvora.x", "tessal.x")},
      {"entries in registry order",
       {{"com.z.z.z.z", map({{"kind", text("event")}})}, {"com.a.b.c.d", decl("event", "nothing")}},
       {},
       TypeDeclarationError::half_declaration("com.z.z.z.z", "kind"),
       TypeDeclarationError::half_declaration("com.z.z.z.z", "kind")},
      {"duplicates reported in bytewise key order",
       {{"com.z.z.z.z", decl("event", "fragment")},
        {"com.b.b.b.b", decl("event", "fragment")},
        {"com.z.z.z.z", decl("event", "fragment")},
        {"com.b.b.b.b", decl("event", "fragment")}},
       TypeDeclarationError::duplicate_type_declaration("com.b.b.b.b"),
       TypeDeclarationError::duplicate_type_declaration("com.b.b.b.b"),
       TypeDeclarationError::duplicate_type_declaration("com.b.b.b.b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first flag turns on the declaration checks; the second adds the writer's checks for
    // repeated index registrations and for both spellings of a product key. The combination of
    // false and true is not exercised.
    const std::pair<bool, bool> flags[] = {{false, false}, {true, false}, {true, true}};
    // Must stay in the same order as flags, since both arrays are read with the same index.
    const std::optional<TypeDeclarationError>* expected[] = {&c.reader, &c.decoding, &c.writer};
    for (int i = 0; i < 3; ++i) {
      auto r = TrackTypeRegistry::build(c.registry, flags[i].first, flags[i].second);
      if (expected[i]->has_value()) {
        ASSERT_FALSE(r) << "flags " << i;
        // The first star follows the pointer into the row and the second opens the optional, which
        // the branch has just found to be filled.
        EXPECT_EQ(r.error(), **expected[i]) << r.error().debug();
      } else {
        // The streamed part is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(r) << "flags " << i << ": " << r.error().debug();
      }
    }
  }
}

// Shows which entries a built registry keeps as declarations once the strictest checks have
// passed.
TEST(TrackTypeRegistry, BuiltRegistryListsDeclarations) {
  const RegistryEntries registry = {{"com.b.b.b.b", decl("event", "fragment")},
                                    {"text.utf8.bm25", text_index_registration()},
                                    {"com.a.a.a.a", decl("constant", "time-bucketed-batch")},
                                    {"kelvora.schema", map({})}};
  auto built = TrackTypeRegistry::build(registry, true, true);
  ASSERT_TRUE(built);
  // Two of the four entries are type declarations; the index registration and the empty map are
  // accepted but not counted.
  EXPECT_EQ(built->size(), 2u);
  EXPECT_EQ(built->declaration("com.a.a.a.a"), TrackTypes(TrackKind::Constant, ObjectKind::TimeBucketedBatch));
  EXPECT_EQ(built->declaration("com.b.b.b.b"), TrackTypes(TrackKind::Event, ObjectKind::Fragment));
  // An index registration has kind and object_kind fields too, but it describes an index and gives
  // its modality no types.
  EXPECT_EQ(built->declaration("text.utf8.bm25"), std::nullopt);
  EXPECT_EQ(built->declaration("kelvora.schema"), std::nullopt);
}

// Classification depends on the key as well as the value. An entry that misses the index shape
// falls back to being judged by its kind words, which is why a spoiled text index comes out as
// Malformed and a spoiled graph index as Declaration.
TEST(TrackTypeRegistry, ClassifiesEntries) {
  using C = DeclarationClass;
  // Appends to a copy without looking for the key, so to replace a field it has to be combined
  // with without().
  auto with = [](CborValue base, std::string key, CborValue value) {
    base.as_map()->emplace_back(CborValue::text(std::move(key)), std::move(value));
    return base;
  };
  // Removes every pair with the key from a copy. It dereferences as_text() for each pair, so it
  // may only be given maps whose keys are all text.
  auto without = [](CborValue base, std::string_view key) {
    auto& m = *base.as_map();
    m.erase(std::remove_if(m.begin(), m.end(), [&](const auto& p) { return *p.first.as_text() == key; }), m.end());
    return base;
  };
  struct Case {
    std::string name;
    std::string key;
    CborValue value;
    DeclarationClass cls;
  };
  // The key has to match as well: text.utf8.bm25f is not taken for text.utf8.bm25. A graph_index
  // spoils a text registration even when it is null, since its presence alone counts. The hash of
  // 32 bytes is one short, and without() runs first there so that the good hash is not still found
  // ahead of it.
  const Case cases[] = {
      {"not a map", "com.a.b.c.d", text("event"), C::NotADeclaration},
      {"empty map", "com.a.b.c.d", map({}), C::NotADeclaration},
      {"no kind fields", "com.a.b.c.d", map({{"algorithm", text("x")}}), C::NotADeclaration},
      {"declaration", "com.a.b.c.d", decl("event", "fragment"), C::Declaration},
      {"declaration beside other fields", "com.a.b.c.d", with(decl("event", "fragment"), "hot_shard", index_hash("h")),
       C::Declaration},
      {"bad kind word", "com.a.b.c.d", decl("Event", "fragment"), C::Malformed},
      {"half", "com.a.b.c.d", map({{"object_kind", text("fragment")}}), C::Malformed},
      {"text index", "text.utf8.bm25", text_index_registration(), C::IndexRegistration},
      {"text index, splade key", "text.utf8.splade", text_index_registration(), C::IndexRegistration},
      {"text index under another key", "text.utf8.bm25f", text_index_registration(), C::Malformed},
      {"text index with a graph field", "text.utf8.bm25",
       with(text_index_registration(), "graph_index", CborValue::null()), C::Malformed},
      {"text index without algorithm", "text.utf8.bm25", without(text_index_registration(), "algorithm"),
       C::Malformed},
      {"text index hash of 32 bytes", "text.utf8.bm25",
       with(without(text_index_registration(), "text_index"), "text_index",
            CborValue::bytes(std::vector<uint8_t>(32, 0x1e))),
       C::Malformed},
      {"graph index", "embedding.f32.dim=4.graph.r=32", graph_registration(), C::IndexRegistration},
      {"graph shape under a key without .graph.r=", "embedding.f32.dim=4.graph", graph_registration(),
       C::Declaration},
      {"graph index with a text field", "embedding.f32.dim=4.graph.r=32",
       with(graph_registration(), "text_index", index_hash("t")), C::Declaration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrackTypeRegistry::classify_entry(c.key, c.value), c.cls);
  }
  // Only the presence of both fields is tested, so values of the wrong type still count as a
  // declaration. Judging the values is left to classify_entry and resolve.
  EXPECT_TRUE(TrackTypeRegistry::has_declaration(map({{"kind", CborValue::integer(1)}, {"object_kind", map({})}})));
  EXPECT_FALSE(TrackTypeRegistry::has_declaration(map({{"kind", text("event")}})));
  EXPECT_FALSE(TrackTypeRegistry::has_declaration(text("kind")));
}

// ---------------------------------------------------------------------------
// Lookups and spellings

TEST(Registry, FindCountsEqualAndDistinctValues) {
  // The bindings of k are separated by another key, so the lookup has to scan the whole list and
  // may not stop at the first run of matches.
  const RegistryEntries registry = {{"k", CborValue::integer(1)}, {"other", CborValue::integer(9)},
                                    {"k", CborValue::integer(1)}, {"k", CborValue::integer(1)},
                                    {"j", CborValue::integer(1)}, {"j", CborValue::integer(2)}};
  EXPECT_TRUE(Registry::find(registry, "absent").is_absent());
  // Keys are compared with case.
  EXPECT_TRUE(Registry::find(registry, "K").is_absent());
  auto k = Registry::find(registry, "k");
  ASSERT_TRUE(k.is_one());
  // The count includes every repeat, while equal values still make a single answer.
  EXPECT_EQ(k.count(), 3u);
  // Compares addresses: the match points at the first binding inside the registry and holds no
  // copy, so the registry must outlive the match.
  EXPECT_EQ(&k.value(), &registry[0].second);
  auto j = Registry::find(registry, "j");
  ASSERT_TRUE(j.is_ambiguous());
  EXPECT_EQ(j.distinct(), 2u);

  // Many entries under one key with few distinct values, map values compared
  // as trees (key order matters).
  RegistryEntries many;
  // The two map shapes hold the same pairs in opposite order and count as different values. The
  // remaining third of the bindings are integers from 0 to 6, all of which occur because 3 and 7
  // have no common factor.
  for (int i = 0; i < 20000; ++i) {
    many.emplace_back("m", i % 3 == 0   ? map({{"a", CborValue::integer(1)}, {"b", CborValue::integer(2)}})
                           : i % 3 == 1 ? map({{"b", CborValue::integer(2)}, {"a", CborValue::integer(1)}})
                                        : CborValue::integer(i % 7));
  }
  auto m = Registry::find(many, "m");
  ASSERT_TRUE(m.is_ambiguous());
  // Two map orders plus seven integers make 9 distinct values among 20000 bindings.
  EXPECT_EQ(m.distinct(), 2u + 7u);
}

// On success the entries come back unchanged and in order; on failure the error is the repeated
// key itself.
TEST(Registry, ExpectUniqueKeys) {
  RegistryEntries unique = {{"a", CborValue::integer(1)}, {"b", CborValue::integer(2)}};
  auto ok = Registry::expect_unique_keys(unique);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, unique);
  auto dup = Registry::expect_unique_keys(
      {{"a", CborValue::integer(1)}, {"c", CborValue::null()}, {"c", CborValue::null()}, {"a", CborValue::null()}});
  ASSERT_FALSE(dup);
  // Both a and c are repeated, but c is the one reported because its second occurrence is met
  // first, at index 2 against index 3 for a.
  EXPECT_EQ(dup.error(), "c");
}

// Swaps one product prefix for the other and leaves the rest of the key alone. Any key that does
// not begin with one of the two prefixes has no other spelling.
TEST(Registry, OtherSpelling) {
  // The dot belongs to the prefix: "kelvora." has a counterpart although nothing follows it, and
  // "kelvora" has none. The prefix must stand at the very start and match in case.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"kelvora.schema", "tessal.schema"},
      {"tessal.schema", "kelvora.schema"},
      {"kelvora.", "tessal."},
      {"tessal.", "kelvora."},
      {"kelvora", std::nullopt},
      {"kelvor", std::nullopt},
      {"tessal", std::nullopt},
      {"Kelvora.schema", std::nullopt},
      {"com.kelvora.schema", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [key, other] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(registry::other_spelling(key), other);
    if (other) {
      // Swapping twice must lead back to the original key, so neither spelling loses anything.
      EXPECT_EQ(registry::other_spelling(*other), key);
    }
  }
}

// Compares the pair iterator first with a hand-written list and then with a direct search over
// random key sets.
TEST(Registry, MergeLegacySpellingsFindsEveryPairInOrder) {
  // Drains the iterator into a list of owned strings. The iterator is given a span over keys,
  // which therefore has to stay alive until the loop is done.
  auto collect = [](const std::vector<std::string>& keys) {
    std::vector<std::pair<std::string, std::string>> out;
    auto pairs = registry::merge_legacy_spellings(std::span<const std::string>(keys));
    while (auto p = pairs.next()) out.emplace_back(p->first, p->second);
    return out;
  };
  // The keys are in bytewise order, in which the dot sorts before letters: kelvora.schema comes
  // before kelvorab. The near misses kelvorab and tessal.z make sure that a shared beginning or a
  // lone spelling gives no pair.
  const std::vector<std::string> keys = {"a",           "kelvora.",    "kelvora.a",      "kelvora.b",
                                         "kelvora.b.c", "kelvora.schema", "kelvorab",    "tessal.",
                                         "tessal.b.c",  "tessal.schema",  "tessal.z",    "zz"};
  // Each pair names the kelvora. spelling first, and the pairs follow the order of the keys.
  EXPECT_EQ(collect(keys), (std::vector<std::pair<std::string, std::string>>{
                               {"kelvora.", "tessal."},
                               {"kelvora.b.c", "tessal.b.c"},
                               {"kelvora.schema", "tessal.schema"},
                           }));
  EXPECT_TRUE(collect({}).empty());

  // Against the definition over random key sets.
  std::mt19937 rng(7);
  // Two prefixes lack their ending on purpose. With an added letter, "kelvor" can become
  // "kelvora", which still has no dot and so must not be paired.
  const char* prefixes[] = {"kelvora.", "tessal.", "kelvor", "tessal", "x."};
  for (int round = 0; round < 200; ++round) {
    // The set removes repeats and yields the keys in ascending order, the same arrangement as in
    // the fixed list above.
    std::set<std::string> set;
    // Gives 0 to 29 draws, so empty and nearly empty inputs are included.
    const int n = static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      std::string rest;
      // Appends 0 to 2 letters from a to c. That leaves only 1 + 3 + 9 = 13 possible endings, so
      // both spellings of one key turn up often.
      for (unsigned len = rng() % 3; len > 0; --len) rest += static_cast<char>('a' + rng() % 3);
      set.insert(prefixes[rng() % 5] + rest);
    }
    const std::vector<std::string> sorted(set.begin(), set.end());
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& k : sorted) {
      // Only kelvora. keys are taken, which lists each pair once. The prefix test must come first,
      // because it guarantees that other_spelling returns a value to dereference.
      if (k.starts_with("kelvora.") && set.count(*registry::other_spelling(k))) {
        expected.emplace_back(k, *registry::other_spelling(k));
      }
    }
    ASSERT_EQ(collect(sorted), expected);
  }
}

// ---------------------------------------------------------------------------
// Resolved bindings

class ResolvedEntryTest : public ::testing::Test {
 protected:
  const Multihash timeline = hash_of("timeline");
  // Stands for a Track that sits on a different timeline from the one its entry names.
  const Multihash other_timeline = hash_of("other timeline");
  const Multihash address = hash_of("track");
  // Registers lidar as event, so any other kind given to the helpers below contradicts the
  // registration.
  const RegistryEntries registry = {{std::string(kLidar), decl("event", "unbucketed")}};

  // Builds the raw entry without consulting the registry. Its coverage of 10 to 20 is what the
  // coverage rows are measured against.
  TrackEntry entry(std::string modality, std::string kind) const {
    return TrackEntry{"lidar", timeline, std::move(modality), address, std::move(kind), "base", {10, 20}};
  }
  // Works for a contradicting kind too: from_entry fills in the registered types and keeps the
  // entry's own kind without comparing the two, which lets a test hand such a conflict to
  // check_entry.
  ResolvedTrackEntry resolved(std::string kind = "event") const {
    return ResolvedTrackEntry::from_entry(registry, entry(std::string(kLidar), std::move(kind))).value();
  }
};

// Compares a resolved entry with what the Track says about itself and pins which disagreement is
// named when there are several.
TEST_F(ResolvedEntryTest, ChecksTrackAgainstEntryInOrder) {
  const ResolvedTrackEntry e = resolved();
  // The two typed kinds come from the registry, while the text kind checked below is the entry's
  // own.
  EXPECT_EQ(e.track_kind, TrackKind::Event);
  EXPECT_EQ(e.object_kind, ObjectKind::Unbucketed);
  EXPECT_EQ(e.kind, "event");

  // Holds the entry on one side and the Track's timeline, modality and coverage on the other; an
  // empty error means that they agree.
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash timeline;
    std::string modality;
    std::pair<uint64_t, uint64_t> coverage;
    std::optional<std::string> error;
  };
  // Rows with several disagreements fix the precedence: the modality wins over timeline and
  // coverage, and the kind wins over coverage. Coverage must match exactly, so (10, 21) against
  // (10, 20) is refused. The bare form ignores timeline, kind and coverage but still insists on
  // the modality.
  const Case cases[] = {
      {"agreement", e, timeline, std::string(kLidar), {10, 20}, std::nullopt},
      {"modality reported first", e, other_timeline, "com.example.lab.lidar.las", {0, 1},
       "entry declares modality `com.example.lab.lidar.pcd` but the Track says `com.example.lab.lidar.las`"},
      {"timeline", e, other_timeline, std::string(kLidar), {10, 20},
       "entry places the Track on timeline " + timeline.to_base32() + " but it says " + other_timeline.to_base32()},
      {"kind", resolved("continuous"), timeline, std::string(kLidar), {0, 1},
       "entry declares kind `continuous` but the modality resolves to `event`"},
      {"coverage t_max only", e, timeline, std::string(kLidar), {10, 21},
       "entry advertises coverage (10, 20) but the Track says (10, 21)"},
      {"bare form compares the modality only", resolved("continuous").bare(), other_timeline, std::string(kLidar),
       {0, 1}, std::nullopt},
      {"bare form still compares the modality", e.bare(), timeline, "com.example.lab.lidar.las", {10, 20},
       "entry declares modality `com.example.lab.lidar.pcd` but the Track says `com.example.lab.lidar.las`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = track::check_entry(c.entry, c.timeline, c.modality, c.coverage);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

// Goes from a raw entry to a full binding in one call: the resolved entry plus the parsed tag, the
// timeline and the address.
TEST_F(ResolvedEntryTest, ResolveWithTag) {
  auto ok = ResolvedTrackEntry::resolve_with_tag(registry, entry(std::string(kLidar), "event"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->entry, resolved());
  EXPECT_EQ(ok->tag.text(), kLidar);
  EXPECT_EQ(ok->timeline, timeline);
  EXPECT_EQ(ok->address, address);

  // Here the kind is compared with the registration, so a contradiction that from_entry lets
  // through is refused.
  auto conflict = ResolvedTrackEntry::resolve_with_tag(registry, entry(std::string(kLidar), "constant"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "track entry contradicts its registration: entry declares kind `constant` but the modality resolves to "
            "`event`");

  // An empty registry leaves the modality without a declaration. The registration error is kept as
  // the cause and its text follows a prefix about resolving a Track type.
  auto unregistered = ResolvedTrackEntry::resolve_with_tag({}, entry(std::string(kLidar), "event"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().kind(), BindingResolutionError::Kind::Registration);
  EXPECT_EQ(unregistered.error().display(),
            "cannot resolve a Track type: user-defined modality com.example.lab.lidar.pcd has no TrackTypeRegistry "
            "entry (spec/0002 §5.4: readers MUST reject such a Manifest)");

  EXPECT_EQ(BindingResolutionError::malformed_modality("Video", "bad").display(), "modality `Video` is malformed: bad");
}

// Resolving an already resolved entry again gives an equal entry, and a bare one stays bare
// instead of being filled in.
TEST_F(ResolvedEntryTest, FromResolvedKeepsTheBareForm) {
  auto again = ResolvedTrackEntry::from_resolved(registry, resolved());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, resolved());
  auto bare = ResolvedTrackEntry::from_resolved(registry, resolved().bare());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_bare());
  // The kinds already stored in the entry are not enough: the modality is looked up again, so an
  // empty registry makes it fail.
  EXPECT_FALSE(ResolvedTrackEntry::from_resolved({}, resolved()));
  auto kinds = TrackTypeRegistry::resolve_kinds(registry, kLidar);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(kinds->modality, kLidar);
  EXPECT_EQ(kinds->object_kind, ObjectKind::Unbucketed);
}

// Pins the debug forms, in which a wrapping error shows its cause in parentheses and a plain one
// lists its fields in braces.
TEST(RegistryErrors, DebugTexts) {
  EXPECT_EQ(TrackTypeError::coverage({0, 10}, {0, 20}).debug(), "Coverage { entry: (0, 10), object: (0, 20) }");
  EXPECT_EQ(TrackTypeError::kind_mismatch("event", "continuous").debug(),
            "Kind { entry: \"event\", resolved: \"continuous\" }");
  EXPECT_EQ(RegistrationError::ambiguous_registration(TypeDeclarationError::duplicate_type_declaration("m")).debug(),
            "AmbiguousRegistration(DuplicateTypeDeclaration { modality: \"m\" })");
  EXPECT_EQ(RegistrationError::bad_kind("t", "kind", "integer").debug(),
            "BadKind { tag: \"t\", field: \"kind\", value: \"integer\" }");
  // This variant wraps no other error, so source() gives a null pointer and callers have to test
  // it before use.
  EXPECT_EQ(RegistrationError::bad_kind("t", "kind", "integer").source<TypeDeclarationError>(), nullptr);
  EXPECT_EQ(TypeDeclarationError::product_key_alias("kelvora.x", "tessal.x").debug(),
            "ProductKeyAlias { canonical: \"kelvora.x\", legacy: \"tessal.x\" }");
  // A registration error converts directly into a binding error, which keeps it as the inner
  // value.
  EXPECT_EQ(BindingResolutionError(RegistrationError::unregistered("t")).debug(),
            "Registration(Unregistered { tag: \"t\" })");
}

// Pins the messages meant for people. They name the entry and say why a reader cannot simply pick
// an interpretation.
TEST(RegistryErrors, DeclarationTexts) {
  EXPECT_EQ(TypeDeclarationError::duplicate_field("m", "kind").display(), "registry entry `m` repeats the field `kind`");
  EXPECT_EQ(TypeDeclarationError::malformed_declaration("m").display(),
            "registry entry `m` declares a type whose `kind`/`object_kind` are not valid wire values; a declaration "
            "that cannot be parsed cannot govern decoding");
  EXPECT_EQ(TypeDeclarationError::half_declaration("m", "kind").display(),
            "registry entry `m` declares `kind` without the other half; a partial type declaration cannot be "
            "completed by guessing");
  // The arguments are the canonical spelling and then the legacy one, and the message names them
  // in that order.
  EXPECT_EQ(TypeDeclarationError::product_key_alias("kelvora.schema", "tessal.schema").display(),
            "registry carries `kelvora.schema` and `tessal.schema`, which are one product key under both of its "
            "spellings; a namespace-tolerant reader matches both and answers from whichever it reaches first. "
            "Retire one spelling");
}

// Like map(), but every value is text, so the pairs can be written as plain strings.
CborValue declaration(std::vector<std::pair<std::string, std::string>> pairs) {
  CborValue::Map m;
  for (auto& [k, v] : pairs) m.emplace_back(CborValue::text(k), CborValue::text(v));
  return CborValue::map(std::move(m));
}

// Follows one faulty registry through both checks and through the error types above them, then
// shows where the two checks differ.
TEST(ManifestRegistryChecks, DecodingAndWritingStrictness) {
  // Has a kind but no object_kind, a fault that both the decoding check and the writer's check
  // refuse.
  const RegistryEntries half = {{"com.a.b.c.d", declaration({{"kind", "event"}})}};
  const TypeDeclarationError half_error = TypeDeclarationError::half_declaration("com.a.b.c.d", "kind");
  const std::string half_text = half_error.display();
  auto decode_check = Registry::check_declarations(half);
  ASSERT_FALSE(decode_check.has_value());
  EXPECT_EQ(decode_check.error(), RegistryError::declaration(half_error));
  // The registry error adds nothing to the declaration's text. The layers above it add their own
  // prefixes, as the next check shows for decoding.
  EXPECT_EQ(decode_check.error().display(), half_text);
  EXPECT_EQ(lineage::DecodeError::registry(decode_check.error()).display(),
            "[RegistryAgreement] registry: " + half_text);
  // The writer's check reports the same fault with the same inner error, so callers can handle
  // both results alike.
  auto write_check = Registry::validate(half);
  ASSERT_FALSE(write_check.has_value());
  ASSERT_NE(write_check.error().source<TypeDeclarationError>(), nullptr);
  EXPECT_EQ(*write_check.error().source<TypeDeclarationError>(), half_error);
  // Built straight from the registry error, it must equal the one made by the named factory.
  const LineageError wrapped(write_check.error());
  EXPECT_EQ(wrapped, LineageError::registry(RegistryError::declaration(half_error)));
  EXPECT_EQ(wrapped.display(), "registry is not publishable: " + half_text);
  // Each layer exposes the one directly below: the lineage error leads to the registry error,
  // whose own source is the declaration error read above.
  ASSERT_NE(wrapped.source<RegistryError>(), nullptr);
  EXPECT_EQ(*wrapped.source<RegistryError>(), write_check.error());

  // Both spellings of one product key: tolerated by decoding, refused by writers.
  const RegistryEntries alias = {{"kelvora.schema", CborValue::integer(1)}, {"tessal.schema", CborValue::integer(1)}};
  // Both bindings are plain integers, so there is no declaration to fault, and decoding does not
  // object to the two spellings.
  EXPECT_TRUE(Registry::check_declarations(alias).has_value());
  auto refused = Registry::validate(alias);
  ASSERT_FALSE(refused.has_value());
  // The canonical spelling is the first argument, so the error reads the same as in the message
  // test above.
  EXPECT_EQ(refused.error(),
            RegistryError::declaration(TypeDeclarationError::product_key_alias("kelvora.schema", "tessal.schema")));
  EXPECT_EQ(LineageError(refused.error()).kind(), LineageError::Kind::Registry);
  // On success validate returns the registry's entries, unchanged.
  EXPECT_EQ(*Registry::validate({{"kelvora.schema", CborValue::integer(1)}}),
            (RegistryEntries{{"kelvora.schema", CborValue::integer(1)}}));
}

}  // namespace registry_test
}  // namespace kelvora
