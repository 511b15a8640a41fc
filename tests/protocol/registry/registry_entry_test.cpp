/*
 * Checks how RegistryEntry reads one modality's binding out of a registry, how it writes and edits
 * such bindings, and how the indexed ResolvedRegistry compares with the plain lookups. Helpers
 * build small CBOR entries, the tests put them in a RegistryEntries list under a modality key and
 * decode them, and then compare either the decoded fields or the exact refusal text. The builder
 * tests feed written values back through the decoder, so both sides have to agree on field names
 * and shapes. The last test draws random registries from small pools and puts the same questions
 * to both lookup routes.
 */
#include "protocol/registry/registry_entry.h"
#include "protocol/lineage/container.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/embedding_identity_fixture.h"

namespace kelvora {
namespace registry_entry_test {

using namespace kelvora::identity_fixture;

// An embedding tag without a spec= parameter, so entries under it decode only while they carry no
// embed_spec.
constexpr std::string_view kEmbedding = "embedding.f32.dim=8.bucketed";
constexpr std::string_view kLidar = "com.example.lab.lidar.pcd";

// Equal labels give equal multihashes, so an expected hash can be rebuilt from its label instead
// of being kept in a variable.
Multihash hash_of(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

// Builds a byte string of a chosen length whose first byte is the algorithm tag. With the default
// tag, 33 bytes have the shape of a multihash, so bytes(32) is wrong in length alone and bytes(33,
// 0x1f) is wrong in its tag alone.
CborValue bytes(size_t n, uint8_t first = Multihash::kBlake3Tag) {
  std::vector<uint8_t> b(n, 7);
  // Writing the tag into an empty vector would be out of range, hence the check for n == 0.
  if (n > 0) b[0] = first;
  return CborValue::bytes(std::move(b));
}

// The smallest spatial entry that decodes: an algorithm and a spatial_index with at least one
// hash. Table rows add one field to it, so a refusal can only come from that field.
CborValue spatial_entry() {
  return M({{"algorithm", T("kelvora.lsh-cosine")}, {"spatial_index", CborValue::array({H("a"), H("b")})}});
}

// Takes the entry by value, so the caller's entry stays as it was and can be reused in other rows.
// A key that is already present is not replaced: the row that adds a second algorithm relies on
// the first one staying in front.
CborValue with(CborValue entry, std::string_view key, CborValue value) {
  add(entry, key, std::move(value));
  return entry;
}

// The entry with a first pair whose key is an integer.
CborValue with_integer_key(CborValue entry) {
  // Inserted at the front so that a search for a text key meets the integer key before it reaches
  // algorithm.
  entry.as_map()->emplace(entry.as_map()->begin(), U(1), T("x"));
  return entry;
}

// Folds success and refusal into one string, which lets a table compare either with a single
// EXPECT_EQ and pins the full wording of each refusal.
std::string outcome(const Result<RegistryEntry, RegistryLookupError>& r) { return r ? "ok" : r.error().display(); }

// ---------------------------------------------------------------------------
// Decoding

TEST(RegistryEntry, DecodeRefusalsAndTolerances) {
  // The rows also fix precedence. The row with an integer algorithm has no index at all, yet the
  // algorithm is what gets reported, and a bad graph_index is reported before the missing
  // spatial_index.
  struct Case {
    std::string name;
    CborValue entry;
    std::string text;  // "ok", or the refusal after "registry entry for <modality>"
  };
  // A usable graph_index makes spatial_index unnecessary. It is not even checked then: the row
  // that adds the integer 3 as spatial_index still decodes.
  const CborValue graph_only = M({{"algorithm", T("kelvora.vamana")}, {"graph_index", H("g")}});
  // A null graph_index, text_index or vector_compressor counts as absent, while a value of another
  // type is refused by its CBOR type name. Element errors carry the position: in the row with a
  // hash followed by a text, element 0 passes and the refusal names spatial_index[1].
  const Case cases[] = {
      {"spatial registration", spatial_entry(), "ok"},
      {"graph without spatial_index", graph_only, "ok"},
      {"graph with a malformed spatial_index", with(graph_only, "spatial_index", U(3)), "ok"},
      {"text index without spatial_index", M({{"algorithm", T("bm25")}, {"text_index", H("t")}}), "ok"},
      {"null indexes fall back to spatial",
       M({{"algorithm", T("x")}, {"graph_index", CborValue::null()}, {"text_index", CborValue::null()}}),
       " missing field: spatial_index"},
      {"null compressor", with(spatial_entry(), "vector_compressor", CborValue::null()), "ok"},
      {"unknown keys ignored", with(spatial_entry(), "source_track", H("s")), "ok"},
      {"non-text keys passed over", with_integer_key(spatial_entry()), "ok"},
      {"first algorithm counts", with(spatial_entry(), "algorithm", U(1)), "ok"},
      {"not a map", CborValue::array({}), " is not a CBOR map"},
      {"no algorithm", M({{"spatial_index", CborValue::array({H("a")})}}), " missing field: algorithm"},
      {"integer algorithm", M({{"algorithm", U(1)}}), " field algorithm has wrong shape: expected text, got integer"},
      {"short graph_index", M({{"algorithm", T("x")}, {"graph_index", bytes(32)}}),
       " field graph_index has wrong shape: expected 33 bytes, got 32"},
      {"graph_index tag", M({{"algorithm", T("x")}, {"graph_index", bytes(33, 0x1f)}}),
       " field graph_index has wrong shape: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"text graph_index", M({{"algorithm", T("x")}, {"graph_index", T("g")}}),
       " field graph_index has wrong shape: expected CBOR bytes (multihash) or null, got text"},
      {"integer text_index", M({{"algorithm", T("x")}, {"text_index", U(1)}}),
       " field text_index has wrong shape: expected CBOR bytes (multihash) or null, got integer"},
      {"no spatial_index", M({{"algorithm", T("x")}}), " missing field: spatial_index"},
      {"spatial_index not an array", M({{"algorithm", T("x")}, {"spatial_index", H("a")}}),
       " field spatial_index has wrong shape: expected array, got bytes"},
      {"empty spatial_index", M({{"algorithm", T("x")}, {"spatial_index", CborValue::array({})}}),
       ": spatial_index array is empty"},
      {"one-byte element", M({{"algorithm", T("x")}, {"spatial_index", CborValue::array({bytes(1)})}}),
       " spatial_index[0]: expected 33-byte multihash"},
      {"text element", M({{"algorithm", T("x")}, {"spatial_index", CborValue::array({H("a"), T("b")})}}),
       " spatial_index[1]: expected CBOR bytes (multihash), got text"},
      {"text compressor", with(spatial_entry(), "vector_compressor", T("c")),
       " field vector_compressor has wrong shape: expected CBOR bytes (multihash) or null, got text"},
      {"short compressor", with(spatial_entry(), "vector_compressor", bytes(32)),
       " field vector_compressor has wrong shape: expected 33 bytes, got 32"},
      {"map hot_shard", with(spatial_entry(), "hot_shard", M({})),
       " field hot_shard has wrong shape: expected CBOR bytes (multihash) or null, got map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading kelvora.schema binding is an integer, not a map, so decoding must ignore the
    // shape of entries stored under other keys.
    const RegistryEntries registry = {{"kelvora.schema", U(1)}, {std::string(kEmbedding), c.entry}};
    const auto r = RegistryEntry::decode(registry, kEmbedding);
    // The expected text is glued straight onto the modality, which is why the rows begin with a
    // space or a colon. For " is not a CBOR map" the whole text is "registry entry for
    // embedding.f32.dim=8.bucketed is not a CBOR map".
    EXPECT_EQ(outcome(r), c.text == "ok" ? "ok" : "registry entry for " + std::string(kEmbedding) + c.text);
  }

  // The registry here is a temporary that ends with this statement while the decoded entry is read
  // afterwards, so the entry has to own its data and not point into the registry.
  const auto graph = RegistryEntry::decode(RegistryEntries{{std::string(kEmbedding), graph_only}}, kEmbedding).value();
  EXPECT_EQ(graph.graph_index, hash_of("g"));
  // An entry served by a graph index reports its missing spatial_index as an empty list, not as an
  // error.
  EXPECT_TRUE(graph.spatial_index.empty());
  const auto spatial = RegistryEntry::decode(RegistryEntries{{std::string(kEmbedding), spatial_entry()}}, kEmbedding);
  // The hashes come back in array order; comparing whole vectors would expose a reordering or a
  // dropped element.
  EXPECT_EQ(spatial->spatial_index, (std::vector<Multihash>{hash_of("a"), hash_of("b")}));
  EXPECT_EQ(spatial->algorithm, "kelvora.lsh-cosine");
  EXPECT_FALSE(spatial->embed_spec);
}

// Pins the three lookup results: no binding, one value (even when it is repeated), and several
// differing values. Each is settled before any field is read, so the messages speak of the
// modality and not of a field.
TEST(RegistryEntry, LooksTheModalityUp) {
  const std::string m(kEmbedding);
  // Differs from spatial_entry() by one extra field, which is enough to make two bindings under
  // one key conflict.
  const CborValue other = with(spatial_entry(), "hot_shard", H("h"));
  EXPECT_EQ(outcome(RegistryEntry::decode(RegistryEntries{{"tessal.x", U(1)}}, m)),
            "no registry entry for modality: " + m);
  // Repeating an identical binding is harmless, since every copy gives the same answer.
  EXPECT_EQ(outcome(RegistryEntry::decode(RegistryEntries{{m, spatial_entry()}, {m, spatial_entry()}}, m)), "ok");
  // The count is of distinct values, not of bindings: three bindings with the first and third
  // equal are reported as 2.
  EXPECT_EQ(outcome(RegistryEntry::decode(RegistryEntries{{m, spatial_entry()}, {m, other}, {m, spatial_entry()}}, m)),
            "modality `" + m +
                "` has 2 differing registry bindings; the Manifest cannot say which one belongs to which field, so no "
                "index can be resolved for it");
  // Keys are compared byte for byte; the other spelling is not tried.
  EXPECT_EQ(outcome(RegistryEntry::decode(RegistryEntries{{"tessal.x", spatial_entry()}}, "kelvora.x")),
            "no registry entry for modality: kelvora.x");
}

// Checks the agreement between the spec= and dim= parameters of a modality and the embed_spec in
// its entry. For an embedding modality the two must appear together, the id in spec= must be the
// one computed from the embed_spec, and a dim that is given must equal the spec's dimension.
TEST(RegistryEntry, EmbeddingIdentity) {
  const CborValue spec = valid_spec(8);
  // The canonical text of a 33-byte multihash has 53 base32 characters: 264 bits at 5 bits each,
  // rounded up. The row with spec=abc is therefore refused as having 3 characters where 53 are
  // needed.
  const std::string id = spec_id_of(spec).to_base32();
  // A well-formed multihash that belongs to no spec here, so the row using it passes the format
  // check and fails only when the ids are compared.
  const std::string other_id = hash_of("other").to_base32();
  // Puts the parameters in the middle of the tag: embedding("dim=8") gives
  // "embedding.f32.dim=8.bucketed".
  const auto embedding = [](std::string_view params) { return "embedding.f32." + std::string(params) + ".bucketed"; };
  CborValue bad_spec = spec;
  // Works on a copy, leaving spec valid for the other rows. The row using it names the id of the
  // unchanged spec, so its expected text also shows that a spec is validated before its id is
  // compared.
  at(at(bad_spec, "identity_basis"), "dim") = U(0);
  struct Case {
    std::string name;
    std::string modality;
    CborValue entry;
    std::string text;  // "ok", "spec" (decodes with an embedding identity) or the detail
  };
  // The value 4294967296 is 2^32, one more than a u32 can hold, and is reported as unreadable and
  // not as a differing dimension. Outside the embedding class either half alone is refused: the
  // lidar row has only embed_spec and the scene.json row only spec=. A malformed tag is refused if
  // it is of the embedding kind, whereas "Not..A.Tag" decodes without its tag being parsed.
  const Case cases[] = {
      {"no spec anywhere", embedding("dim=8"), spatial_entry(), "ok"},
      {"spec without spec=", embedding("dim=8"), with(spatial_entry(), "embed_spec", spec),
       "embed_spec is present but the modality has no spec= parameter"},
      {"matching spec", embedding("dim=8.spec=" + id), with(spatial_entry(), "embed_spec", spec), "spec"},
      {"matching spec, no dim", embedding("spec=" + id), with(spatial_entry(), "embed_spec", spec), "spec"},
      {"spec= without spec", embedding("dim=8.spec=" + id), spatial_entry(),
       "spec= is present but the registry has no embed_spec"},
      {"spec= twice", embedding("spec=" + id + ".spec=" + id), with(spatial_entry(), "embed_spec", spec),
       "modality repeats the spec= parameter"},
      {"invalid spec", embedding("spec=" + id), with(spatial_entry(), "embed_spec", bad_spec),
       "invalid embedding spec: identity_basis.dim must be positive"},
      {"spec= not a multihash", embedding("spec=abc"), with(spatial_entry(), "embed_spec", spec),
       "spec= is not a full canonical multihash: " + MultihashError::wrong_base32_length(53, 3).display()},
      {"spec= names another spec", embedding("spec=" + other_id), with(spatial_entry(), "embed_spec", spec),
       "spec= names " + other_id + " but embed_spec computes " + id},
      {"dim differs", embedding("dim=16.spec=" + id), with(spatial_entry(), "embed_spec", spec),
       "modality dim 16 differs from embed_spec dim 8"},
      {"dim past u32", embedding("dim=4294967296.spec=" + id), with(spatial_entry(), "embed_spec", spec),
       "dim=4294967296 is not a u32"},
      {"user-defined modality with a spec", std::string(kLidar), with(spatial_entry(), "embed_spec", spec),
       "spec= and embed_spec are only valid on an embedding modality."},
      {"spec= on another class", "scene.json.spec=" + id, spatial_entry(),
       "spec= and embed_spec are only valid on an embedding modality."},
      {"malformed embedding tag", "embedding..f32", spatial_entry(),
       "modality is malformed: " + ModalityTagError::empty_segment().display()},
      {"malformed tag of another kind is not parsed", "Not..A.Tag", spatial_entry(), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistryEntries registry{{c.modality, c.entry}};
    const auto r = RegistryEntry::decode(registry, c.modality);
    // A caller holding the parsed tag gets the same answer, texts included.
    if (const auto tag = ModalityTag::parse(c.modality)) {
      // Rows whose modality does not parse, such as "embedding..f32", have no tag to pass and skip
      // this comparison.
      EXPECT_EQ(outcome(RegistryEntry::decode(ResolvedRegistry::build(registry), *tag)), outcome(r));
    }
    if (c.text == "ok" || c.text == "spec") {
      ASSERT_TRUE(r) << r.error().display();
      // Rows marked "ok" must leave embed_spec unset, so an entry without an identity cannot be
      // mistaken for one that was checked.
      EXPECT_EQ(r->embed_spec.has_value(), c.text == "spec");
      if (r->embed_spec) {
        EXPECT_EQ(r->embed_spec->spec_id(), spec_id_of(spec));
      }
    } else {
      ASSERT_FALSE(r);
      // Every mismatch in this table shares one error kind; only the detail at the end of the text
      // tells them apart.
      EXPECT_EQ(r.error().kind(), RegistryLookupError::Kind::InvalidEmbeddingIdentity);
      EXPECT_EQ(r.error().display(),
                "registry entry for " + c.modality + " has an invalid embedding identity: " + c.text);
    }
  }
}

// ---------------------------------------------------------------------------
// Builders and edits

TEST(RegistryEntry, BuildsEmbeddingAndGraphRegistrations) {
  const std::vector<Multihash> indexes = {hash_of("a"), hash_of("b")};
  // One link with no transform_ref, used both to pin the written form and to check that it is read
  // back.
  const std::vector<CompatibleWithEntry> compat = {
      {"embedding.f32.dim=8.bucketed", "supersedes", "full", std::nullopt}};
  // Without a compressor and without links, the builder leaves vector_compressor and
  // compatible_with out altogether and writes no null or empty value for them.
  EXPECT_EQ(RegistryEntry::embedding_value("kelvora.lsh-cosine", indexes, std::nullopt, {}),
            M({{"algorithm", T("kelvora.lsh-cosine")}, {"spatial_index", CborValue::array({H("a"), H("b")})}}));
  // An empty index list is still written as an empty array, although decode refuses such an entry.
  // Inside a link, a missing transform_ref is written as an explicit null, and the keys run
  // coverage, modality, relationship, transform_ref; the order matters because maps compare as
  // ordered pairs.
  EXPECT_EQ(RegistryEntry::embedding_value("x", {}, hash_of("c"), compat),
            M({{"algorithm", T("x")},
               {"spatial_index", CborValue::array({})},
               {"vector_compressor", H("c")},
               {"compatible_with", CborValue::array({M({{"coverage", T("full")},
                                                        {"modality", T("embedding.f32.dim=8.bucketed")},
                                                        {"relationship", T("supersedes")},
                                                        {"transform_ref", CborValue::null()}})})}}));

  // What the builder writes, the decoder reads back.
  const CborValue spec = valid_spec(8);
  // The tag must carry the id of the very spec that goes into the entry, otherwise decode refuses
  // the pair.
  const std::string modality = "embedding.f32.dim=8.spec=" + spec_id_of(spec).to_base32() + ".bucketed";
  const CborValue value = RegistryEntry::embedding_value_with_spec("x", indexes, hash_of("c"), compat, spec);
  const auto decoded = RegistryEntry::decode(RegistryEntries{{modality, value}}, modality);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->spatial_index, indexes);
  EXPECT_EQ(decoded->vector_compressor, hash_of("c"));
  EXPECT_EQ(decoded->embed_spec->value(), spec);
  // The links are read from the raw array by a separate call. The null that was written for
  // transform_ref comes back as nullopt, so the list equals the one the builder was given.
  EXPECT_EQ(RegistryEntry::decode_supersedes(*value.find("compatible_with")->as_array()), compat);

  // The .graph.r= part matters to the classification below: the same entry under a key without it
  // would count as a type declaration.
  const std::string graph_modality = "embedding.f32.dim=8.graph.r=32";
  const CborValue graph = RegistryEntry::graph_value("kelvora.vamana", hash_of("g"), std::nullopt);
  // Graph entries also carry kind and object_kind, placed before the algorithm, while the
  // embedding entries above have neither.
  EXPECT_EQ(graph, M({{"kind", T("continuous")},
                      {"object_kind", T("graph-page")},
                      {"algorithm", T("kelvora.vamana")},
                      {"graph_index", H("g")}}));
  EXPECT_EQ(TrackTypeRegistry::classify_entry(graph_modality, graph), DeclarationClass::IndexRegistration);
  // The optional fields follow graph_index in a fixed order, first vector_compressor and then
  // embed_spec.
  EXPECT_EQ(RegistryEntry::graph_value_with_spec("v", hash_of("g"), hash_of("c"), spec),
            M({{"kind", T("continuous")},
               {"object_kind", T("graph-page")},
               {"algorithm", T("v")},
               {"graph_index", H("g")},
               {"vector_compressor", H("c")},
               {"embed_spec", spec}}));
}

// Covers edits that work on a copy of an entry. Setting a field removes every earlier occurrence
// and appends the new one at the end, while the remaining pairs keep their order.
TEST(RegistryEntry, EditsSingleFields) {
  // Holds hot_shard twice with other keys between and after, so an edit that replaced only the
  // first occurrence or wrote in place would show up.
  const CborValue twice = M({{"hot_shard", H("1")}, {"algorithm", T("x")}, {"hot_shard", H("2")}, {"z", U(1)}});
  EXPECT_EQ(RegistryEntry::insert_hot_shard(twice, hash_of("3")),
            M({{"algorithm", T("x")}, {"z", U(1)}, {"hot_shard", H("3")}}));
  // Passing nullopt removes both occurrences and adds nothing.
  EXPECT_EQ(RegistryEntry::insert_hot_shard(twice, std::nullopt), M({{"algorithm", T("x")}, {"z", U(1)}}));
  // An entry that is not a map has no fields to edit and comes back unchanged.
  EXPECT_EQ(RegistryEntry::insert_hot_shard(T("not a map"), hash_of("3")), T("not a map"));
  EXPECT_EQ(RegistryEntry::insert_embed_spec(M({{"embed_spec", U(1)}, {"a", U(2)}}), T("spec")),
            M({{"a", U(2)}, {"embed_spec", T("spec")}}));

  const CborValue existing = M({{"object_kind", T("fragment")}, {"note", T("n")}, {"kind", T("event")}});
  // Both old type fields are dropped and the new pair is appended as kind, then object_kind,
  // although the old entry had them the other way round. The unrelated note survives and so ends
  // up first.
  EXPECT_EQ(RegistryEntry::type_declaration(&existing, TrackKind::Continuous, ObjectKind::VideoItem),
            M({{"note", T("n")}, {"kind", T("continuous")}, {"object_kind", T("video-item")}}));
  const CborValue not_a_map = U(1);
  // An existing value that is not a map contributes nothing; the result is the bare pair, the same
  // as for a null pointer below.
  EXPECT_EQ(RegistryEntry::type_declaration(&not_a_map, TrackKind::Event, ObjectKind::GeometryItem),
            M({{"kind", T("event")}, {"object_kind", T("geometry-item")}}));
  EXPECT_EQ(RegistryEntry::type_declaration(nullptr, TrackKind::Event, ObjectKind::GeometryItem),
            M({{"kind", T("event")}, {"object_kind", T("geometry-item")}}));

  // Mixes index fields with the two type fields, so removal has to pick pairs by name and not by
  // position.
  CborValue bound = M({{"kind", T("event")},
                       {"algorithm", T("x")},
                       {"hot_shard", H("h")},
                       {"text_index", H("t")},
                       {"graph_index", H("g")},
                       {"source_track", H("s")},
                       {"spatial_index", CborValue::array({})},
                       {"scalar_index_hash", H("q")},
                       {"object_kind", T("unbucketed")}});
  // A pair with an integer key cannot match a field name and must be kept.
  bound.as_map()->emplace_back(U(5), T("kept"));
  CborValue stripped = M({{"kind", T("event")}, {"object_kind", T("unbucketed")}});
  stripped.as_map()->emplace_back(U(5), T("kept"));
  EXPECT_EQ(RegistryEntry::without_index_bindings(bound), stripped);
  // A value that is not a map gives nullopt here, unlike insert_hot_shard, which hands such a
  // value back.
  EXPECT_FALSE(RegistryEntry::without_index_bindings(T("x")).has_value());
}

TEST(RegistryEntry, StripsIndexBindingAndReadsTypeDeclaration) {
  const CborValue entry =
      M({{"spatial_index", CborValue::array({H("a")})}, {"vector_compressor", H("c")}, {"kind", T("event")}});
  // The second argument supplies the error and matters only if the entry is not a map. For a map,
  // spatial_index goes while vector_compressor and the type field stay.
  auto stripped = registry::strip_index_binding(entry, [] { return std::string("refused"); });
  ASSERT_TRUE(stripped.has_value());
  EXPECT_EQ(*stripped, M({{"vector_compressor", H("c")}, {"kind", T("event")}}));
  const auto refused = registry::strip_index_binding(U(3), [] { return std::string("refused"); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "refused");

  // Both fields must be present, in either order; the checks below show that one alone, or a text
  // that merely reads "kind", is not enough.
  EXPECT_TRUE(registry::has_type_declaration(M({{"object_kind", T("unbucketed")}, {"kind", T("event")}})));
  EXPECT_FALSE(registry::has_type_declaration(M({{"kind", T("event")}, {"algorithm", T("x")}})));
  EXPECT_FALSE(registry::has_type_declaration(M({{"object_kind", T("unbucketed")}})));
  EXPECT_FALSE(registry::has_type_declaration(T("kind")));
}

TEST(RegistryEntry, TypedArrayRegistration) {
  DenseArrayDescriptor d;
  d.shape = {2, 3};
  const TypedArrayDeclaration decl(d);
  const CborValue value = RegistryEntry::typed_array_value(decl).value();
  // The entry consists of item_type alone, with no kind fields: those are passed to modality_tag
  // below, which puts them into the key.
  EXPECT_EQ(value, M({{"item_type", decl.to_value().value()}}));
  // The text is copied into a std::string because the tag it comes from is a temporary that ends
  // with this statement.
  const std::string modality(decl.modality_tag(TrackKind::Event, ObjectKind::Unbucketed)->text());
  EXPECT_EQ(TypedArrayDeclaration::from_registry(RegistryEntries{{modality, value}}, modality).value(), decl);

  d.dtype = Dtype::U64;
  // The element count would be 2^32 * 2^32 = 2^64, one more than uint64_t can hold, so the shape
  // overflows even before the item size is counted. The uint64_t{1} matters too, since shifting a
  // plain int by 32 would be undefined.
  d.shape = {uint64_t{1} << 32, uint64_t{1} << 32};
  EXPECT_EQ(RegistryEntry::typed_array_value(d).error().kind(), TypedArrayError::Kind::ShapeOverflow);
}

// Reading links never fails as a whole: an element without a usable modality is dropped, and any
// other missing or badly typed field falls back to a default.
TEST(RegistryEntry, ReadsCompatibleWithLeniently) {
  CborValue odd =
      M({{"modality", T("m3")}, {"relationship", U(1)}, {"coverage", T("full")}, {"transform_ref", bytes(32)}});
  // A second coverage is appended; the expected "full" for m3 shows that the first occurrence
  // counts.
  add(odd, "coverage", T("ignored"));
  const CborValue::Array elements = {
      M({{"modality", T("m1")}}),
      M({{"relationship", T("supersedes")}}),
      T("not a map"),
      M({{"modality", U(2)}}),
      M({{"modality", T("m2")}, {"relationship", T("refines")}, {"transform_ref", H("t")}, {"extra", U(1)}}),
      odd,
  };
  // Three of the six elements survive, in their original order. The defaults are "supersedes" and
  // "partial"; the integer relationship of m3 falls back like a missing one, and its 32-byte
  // transform_ref, one byte short, becomes nullopt.
  const std::vector<CompatibleWithEntry> expected = {
      {"m1", "supersedes", "partial", std::nullopt},
      {"m2", "refines", "partial", hash_of("t")},
      {"m3", "supersedes", "full", std::nullopt},
  };
  EXPECT_EQ(RegistryEntry::decode_supersedes(elements), expected);
}

// Pins the debug form: the variant name followed by its fields, with strings quoted, numbers bare
// and an absent optional shown as None.
TEST(RegistryEntry, DebugTexts) {
  EXPECT_EQ(RegistryLookupError::ambiguous_bindings("m", 2).debug(), "AmbiguousBindings { modality: \"m\", count: 2 }");
  EXPECT_EQ(RegistryLookupError::wrong_shape("m", "algorithm", "expected text, got integer").debug(),
            "WrongShape { modality: \"m\", field: \"algorithm\", detail: \"expected text, got integer\" }");
  EXPECT_EQ(RegistryLookupError::spatial_index_element("m", 0, "d").debug(),
            "SpatialIndexElement { modality: \"m\", index: 0, detail: \"d\" }");
  EXPECT_EQ(
      debug_string(CompatibleWithEntry{"m", "supersedes", "partial", std::nullopt}),
      "CompatibleWithEntry { modality: \"m\", relationship: \"supersedes\", coverage: \"partial\", transform_ref: "
      "None }");
}

// ---------------------------------------------------------------------------
// The indexed registry answers as the plain functions do

TEST(ResolvedRegistry, AgreesWithThePlainFunctions) {
  // The keys cover user-defined and built-in modalities, one product key in both spellings and a
  // tag that does not parse. The last one must stay last, because the drawing below leaves it out
  // so that absent keys are also looked up.
  const std::vector<std::string> keys = {std::string(kLidar),
                                         "com.example.lab.radar.bin",
                                         std::string(kEmbedding),
                                         "text.utf8.bm25",
                                         "kelvora.schema",
                                         "tessal.schema",
                                         "Not..A.Tag",
                                         "absent.key.here.x.y"};
  const auto decl = [](std::string_view kind, std::string_view object_kind) {
    return M({{"kind", T(kind)}, {"object_kind", T(object_kind)}});
  };
  // Mixes valid declarations, halves, unusable kinds, index registrations, a map with a repeated
  // field and values that declare nothing, so that random registries reach the error paths as well
  // as success.
  const std::vector<CborValue> values = {
      decl("event", "unbucketed"),
      decl("continuous", "time-bucketed-batch"),
      M({{"kind", T("event")}}),
      M({{"object_kind", T("unbucketed")}}),
      decl("discrete", "unbucketed"),
      M({{"kind", U(3)}, {"object_kind", T("unbucketed")}}),
      M({{"kind", T("discrete")}, {"object_kind", T("time-batch")}, {"algorithm", T("bm25")}, {"text_index", H("t")}}),
      M({{"a", U(1)}, {"a", U(2)}}),
      spatial_entry(),
      M({}),
      T("x"),
  };
  // A fixed seed repeats the same draws from run to run, so a failing round can be reproduced.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 400; ++round) {
    RegistryEntries registry;
    // Gives 0 to 8 draws, so empty registries are covered too.
    const size_t n = rng() % 9;
    for (size_t i = 0; i < n; ++i) {
      // Draw keys and values from small pools so that repeats are common; the
      // last pool key is never used.
      registry.emplace_back(keys[rng() % (keys.size() - 1)], values[rng() % values.size()]);
      // About one draw in five copies a binding already in the list, which makes exact repeats
      // likely. The modulo cannot be by zero, since a binding was added just before.
      if (rng() % 5 == 0) registry.push_back(registry[rng() % registry.size()]);
    }
    const ResolvedRegistry resolved = ResolvedRegistry::build(registry);
    // The size counts bindings, repeats included, and not distinct keys.
    ASSERT_EQ(resolved.size(), registry.size());
    for (const std::string& key : keys) {
      // Prints the whole random registry on failure, since the round alone would not show what was
      // drawn.
      SCOPED_TRACE(debug_string(registry) + " key " + key);
      const RegistryMatch plain = Registry::find(registry, key);
      const RegistryMatch fast = resolved.find(key);
      // Stops the test on a mismatch, because the accessors read below depend on the kind that was
      // found.
      ASSERT_EQ(plain.kind(), fast.kind());
      if (plain.is_one()) {
        EXPECT_EQ(plain.count(), fast.count());
        EXPECT_EQ(plain.value(), fast.value());
      }
      if (plain.is_ambiguous()) {
        EXPECT_EQ(plain.distinct(), fast.distinct());
      }

      EXPECT_EQ(TrackTypeRegistry::read_entries(registry, key), resolved.read_entries(key));
      EXPECT_EQ(TrackTypeRegistry::resolve(registry, key), resolved.resolve(key));
      // The kind is fixed to "event", which agrees with one of the drawn declarations and
      // contradicts the continuous one, so both a binding and a kind conflict can come out.
      const TrackEntry entry{"f", hash_of("timeline"), key, hash_of("track"), "event", "base", {0, 10}};
      const auto plain_binding = ResolvedTrackEntry::resolve_with_tag(registry, entry);
      const auto fast_binding = ResolvedTrackEntry::resolve_with_tag(resolved, entry);
      ASSERT_EQ(plain_binding.has_value(), fast_binding.has_value());
      if (plain_binding) {
        EXPECT_EQ(plain_binding->entry, fast_binding->entry);
      } else {
        EXPECT_EQ(plain_binding.error(), fast_binding.error());
      }
      // Uses the overload that takes the modality as text, so even keys that do not parse are
      // compared, refusals included.
      EXPECT_EQ(RegistryEntry::decode(registry, key), RegistryEntry::decode(resolved, key));
    }
  }
}

}  // namespace registry_entry_test
}  // namespace kelvora
