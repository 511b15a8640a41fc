/*
 * Checks how a Schema is decoded from a CBOR tree, edited, encoded back and printed. Small helpers
 * build CBOR values and field declarations; the tests pass these to Schema::decode, or fill a
 * Schema through add_field and attach_embed_spec and then inspect what to_cbor gives. Refusals are
 * mostly compared by their exact display text, so a changed wording in the schema code breaks
 * tests here. A spec can be attached only to a field that is already declared, which fixes the
 * order of calls when a Schema is built by hand. The last test joins the paths: generated schemas
 * go through tree and canonical bytes and back, under several declaration orders.
 */
#include "dataset/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/embedding_identity_fixture.h"

namespace kelvora {
namespace schema_test {

using identity_fixture::M;
using identity_fixture::T;
using identity_fixture::U;

CborValue B(bool b) { return CborValue::boolean(b); }
CborValue Bytes(std::vector<uint8_t> b) { return CborValue::bytes(std::move(b)); }
CborValue A(CborValue::Array items) { return CborValue::array(std::move(items)); }

// {v: 1, fields: [field]}
CborValue one_field(CborValue field) { return M({{"v", U(1)}, {"fields", A({std::move(field)})}}); }

// Equal seeds give equal hashes, so a test can name a hash by a short word and build it again when
// needed.
Multihash mh(std::string_view seed) { return Multihash::hash_bytes(as_bytes(seed)); }

// Sets just the shape; the rest of the descriptor keeps its defaults. The descriptor converts to a
// TypedArrayDeclaration on return.
TypedArrayDeclaration dense(std::vector<uint64_t> shape) {
  DenseArrayDescriptor d;
  d.shape = std::move(shape);
  return d;
}

// Takes the value without a check, so it relies on the fixture's spec being accepted for the given
// dim.
EmbeddingSpec spec(uint64_t dim) { return EmbeddingSpec::from_value(identity_fixture::valid_spec(dim)).value(); }

// A required embedding with no optional parameter set and rerank false, so the name and dim are
// what tells two of them apart.
SchemaField embedding(std::string name, uint32_t dim) {
  return SchemaField{std::move(name), true, FieldKind::Embedding{dim, "kelvora.lsh-cosine", {}, {}, {}, false, {}}};
}

// Tail of the range message; the caller puts the offending number in front, as in
// "bucket_max_bytes=1048575" + kRange. The limits are spelled out here as text, so a change to the
// schema's bucket constants must be made here too.
const std::string kRange = " is outside the permitted range [1048576, 524288000] (0007 \u00a76.4)";

// One refused input: `what` labels a failure in the test output, and `message` is the complete
// expected display text, not a fragment of it.
struct DecodeCase {
  const char* what;
  CborValue value;
  std::string message;
};

// Many inputs carry more than one defect, and the expected message then shows which check comes
// first. With "v" = -1 stored before "other", the version is reported; with the two swapped, the
// unknown key is. Reordering the checks in the decoder therefore fails here even if the same
// inputs are still refused.
TEST(SchemaDecode, EveryMessageInCheckingOrder) {
  // A valid declaration in tree form. It lets the array cases get past item_type and reach the
  // checks on track_kind, object_kind and their pairing.
  const CborValue array_item = dense({3}).to_value().value();
  CborValue::Map int_key_top;
  int_key_top.emplace_back(U(1), U(1));
  CborValue::Map int_key_field;
  // A good text key stands before the integer key and there is no kind, so the case also shows
  // that the key check wins over "field missing kind".
  int_key_field.emplace_back(T("name"), T("a"));
  int_key_field.emplace_back(U(7), T("x"));
  // One byte short of the 33 that a hash takes, so the length check refuses it.
  std::vector<uint8_t> short_hash(32, 0x1e);
  // The right length this time, so decoding gets past the length check and stops at the first
  // byte, 0x1f, as an unknown algorithm tag.
  std::vector<uint8_t> wrong_tag(33, 0);
  wrong_tag[0] = 0x1f;
  const CborValue emb8 = M({{"name", T("e")}, {"kind", T("embedding")}, {"dim", U(8)}});
  // Wraps specs in a version 2 schema with an embedding field `e` of dim 8 and a scalar field `s`.
  // That covers the ways a spec can fail to match: an undeclared name, a field of another kind,
  // and a different dim.
  const auto v2 = [&](CborValue specs) {
    return M({{"v", U(2)},
              {"fields", A({emb8, M({{"name", T("s")}, {"kind", T("scalar")}, {"value_type", T("int")}})})},
              {"embedding_specs", std::move(specs)}});
  };
  CborValue::Map int_key_specs;
  int_key_specs.emplace_back(U(1), identity_fixture::valid_spec(8));
  // The map is a plain sequence of entries, so the same key can be stored twice. A repeated spec
  // name is refused, unlike a repeated key inside a field map, where the later value wins.
  CborValue::Map repeated_specs;
  repeated_specs.emplace_back(T("e"), identity_fixture::valid_spec(8));
  repeated_specs.emplace_back(T("e"), identity_fixture::valid_spec(8));
  // The lower layers' texts are fetched by making them fail on the same input. The cases then pin
  // the prefix that the schema adds, while the inner wording may change without touching this
  // table.
  const std::string bad_spec = EmbeddingSpec::from_value(T("x")).error().display();
  const std::string not_a_map = TypedArrayDeclaration::from_value(T("x")).error().display();

  // Numeric cases sit right beside a limit: 1048575 and 524288001 are one step outside the bucket
  // range, and 2^32 is the first value a 32-bit dim or lsh_bits cannot hold. At the top level, a
  // known key with a value of the wrong type, such as "v" as text, is reported as an unknown
  // field. In field maps the values of known keys are checked before name and kind, so a bad dim
  // is refused even in a text field. An embedding_specs map is refused in version 1 even when it
  // is empty.
  const std::vector<DecodeCase> cases = {
      // Top level.
      {"not a map", T("x"), "schema CBOR top-level not a map"},
      {"integer key", CborValue::map(int_key_top), "non-string key in schema map"},
      {"negative version", M({{"v", CborValue::integer(-1)}, {"other", U(1)}}), "schema version must be \u2265 0"},
      {"unknown key first", M({{"other", U(1)}, {"v", CborValue::integer(-1)}}), "unknown schema field: other"},
      {"text version", M({{"v", T("1")}, {"fields", A({})}}), "unknown schema field: v"},
      {"fields as map", M({{"v", U(1)}, {"fields", M({})}}), "unknown schema field: fields"},
      {"specs as array", M({{"v", U(1)}, {"embedding_specs", A({})}}), "unknown schema field: embedding_specs"},
      {"no version", M({{"fields", A({})}}), "schema missing version"},
      {"version 3", M({{"v", U(3)}}), "unsupported schema version: 3"},
      {"huge version", M({{"v", U(uint64_t{18446744073709551615u})}, {"fields", A({})}}),
       "unsupported schema version: 18446744073709551615"},
      {"v2 without specs", M({{"v", U(2)}, {"fields", A({})}}), "schema v2 missing embedding_specs"},
      {"v2 empty specs", M({{"v", U(2)}, {"fields", A({})}, {"embedding_specs", M({})}}),
       "schema v2 embedding_specs must not be empty"},
      {"v1 empty specs", M({{"v", U(1)}, {"fields", A({})}, {"embedding_specs", M({})}}),
       "schema v1 must not carry embedding_specs"},
      {"v1 without fields", M({{"v", U(1)}}), "schema missing `fields` array"},
      // Field maps: key checks first, whatever the kind, in stored order.
      {"field not a map", one_field(T("x")), "schema field not a map"},
      {"field integer key", one_field(CborValue::map(int_key_field)), "non-string key in field map"},
      {"dim negative", one_field(M({{"dim", CborValue::integer(-1)}})), "dim out of range"},
      {"dim 2^32", one_field(M({{"kind", T("text")}, {"dim", U(uint64_t{1} << 32)}})), "dim out of range"},
      {"lsh_bits 2^32", one_field(M({{"lsh_bits", U(uint64_t{1} << 32)}})), "lsh_bits out of range"},
      {"pack_items negative", one_field(M({{"pack_items", CborValue::integer(-1)}})), "pack_items out of range"},
      {"chunk_size negative", one_field(M({{"chunk_size", CborValue::integer(-1)}})), "chunk_size must be \u2265 0"},
      {"item_type not a map", one_field(M({{"item_type", T("x")}})), "typed-array item_type: " + not_a_map},
      {"track_kind", one_field(M({{"track_kind", T("sometimes")}})), "unknown typed-array track_kind: sometimes"},
      {"object_kind", one_field(M({{"object_kind", T("blob")}})), "unknown typed-array object_kind: blob"},
      {"spatial_index 32 bytes", one_field(M({{"spatial_index", Bytes(short_hash)}})),
       "spatial_index multihash decode: " + MultihashError::wrong_length(33, 32).display()},
      {"compressor tag", one_field(M({{"compressor", Bytes(wrong_tag)}})),
       "compressor multihash decode: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"geometry_family integer", one_field(M({{"geometry_family", U(1)}})), "geometry_family must be text"},
      {"geometry_family word", one_field(M({{"geometry_family", T("cloud")}})), "invalid geometry: family"},
      {"bucket text", one_field(M({{"name", T("t")}, {"kind", T("text")}, {"bucket_max_bytes", T("2097152")}})),
       "embedding field bucket_max_bytes is not an integer"},
      {"bucket negative", one_field(M({{"bucket_max_bytes", CborValue::integer(-1)}})),
       "embedding field bucket_max_bytes is not a non-negative integer"},
      {"bucket below", one_field(M({{"bucket_max_bytes", U(1048575)}})),
       "embedding field bucket_max_bytes=1048575" + kRange},
      {"bucket above", one_field(M({{"bucket_max_bytes", U(524288001)}})),
       "embedding field bucket_max_bytes=524288001" + kRange},
      {"key error before missing name", one_field(M({{"kind", T("text")}, {"dim", CborValue::integer(-5)}})),
       "dim out of range"},
      {"no name", one_field(M({{"kind", T("text")}})), "field missing name"},
      {"name not text", one_field(M({{"name", U(1)}, {"kind", T("text")}})), "field missing name"},
      {"no kind", one_field(M({{"name", T("a")}})), "field missing kind"},
      {"unknown kind", one_field(M({{"name", T("a")}, {"kind", T("blob")}})), "unknown field kind: blob"},
      {"scalar", one_field(M({{"name", T("a")}, {"kind", T("scalar")}})), "scalar field missing value_type"},
      {"scalar type", one_field(M({{"name", T("a")}, {"kind", T("scalar")}, {"value_type", T("complex")}})),
       "unknown scalar value_type: complex"},
      {"image", one_field(M({{"name", T("a")}, {"kind", T("image")}})), "image field missing mime"},
      {"audio", one_field(M({{"name", T("a")}, {"kind", T("audio")}, {"codec", T("wav")}})),
       "audio field missing mime"},
      {"video", one_field(M({{"name", T("a")}, {"kind", T("video")}, {"mime", U(4)}})), "video field missing mime"},
      {"video_item", one_field(M({{"name", T("a")}, {"kind", T("video_item")}})), "video_item field missing codec"},
      {"constant", one_field(M({{"name", T("a")}, {"kind", T("constant")}})), "constant field missing modality"},
      {"embedding", one_field(M({{"name", T("a")}, {"kind", T("embedding")}})), "embedding field missing dim"},
      {"embedding text dim", one_field(M({{"name", T("a")}, {"kind", T("embedding")}, {"dim", T("8")}})),
       "embedding field missing dim"},
      {"array item_type", one_field(M({{"name", T("a")}, {"kind", T("array")}, {"track_kind", T("event")}})),
       "array field missing item_type"},
      {"array track_kind",
       one_field(
           M({{"name", T("a")}, {"kind", T("array")}, {"item_type", array_item}, {"object_kind", T("constant")}})),
       "array field missing track_kind"},
      {"array object_kind",
       one_field(M({{"name", T("a")}, {"kind", T("array")}, {"item_type", array_item}, {"track_kind", T("event")}})),
       "array field missing object_kind"},
      {"array pair",
       one_field(M({{"name", T("a")},
                    {"kind", T("array")},
                    {"item_type", array_item},
                    {"track_kind", T("continuous")},
                    {"object_kind", T("unbucketed")}})),
       "typed-array field: " + TypedArrayError::invalid_kind_storage().display()},
      {"geometry", one_field(M({{"name", T("a")}, {"kind", T("geometry")}})), "geometry field missing geometry_family"},
      {"duplicate name",
       M({{"v", U(1)},
          {"fields", A({M({{"name", T("a")}, {"kind", T("text")}}), M({{"name", T("b")}, {"kind", T("text")}}),
                        M({{"name", T("a")}, {"kind", T("image")}, {"mime", T("png")}})})}}),
       "duplicate field name `a`"},
      {"second field bad", M({{"v", U(1)}, {"fields", A({M({{"name", T("a")}, {"kind", T("text")}}), U(3)})}}),
       "schema field not a map"},
      // Embedding specs.
      {"spec integer key", v2(CborValue::map(int_key_specs)), "embedding_specs contains a non-text field name"},
      {"spec repeated", v2(CborValue::map(repeated_specs)), "embedding_specs repeats field `e`"},
      {"spec invalid", v2(M({{"e", T("x")}})), "embedding_specs `e`: " + bad_spec},
      {"spec undeclared", v2(M({{"x", identity_fixture::valid_spec(8)}})), "field `x` is not declared"},
      {"spec of scalar", v2(M({{"s", identity_fixture::valid_spec(8)}})), "field `s` is not an embedding field"},
      {"spec dim", v2(M({{"e", identity_fixture::valid_spec(4)}})),
       "field `e` declares dim 8 but embed_spec declares dim 4"},
  };
  // An input that is accepted has no error to display, so ASSERT_FALSE ends the test there. A
  // wrong message is only recorded, and the remaining cases still run.
  for (const auto& c : cases) {
    const auto r = Schema::decode(c.value);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
}

// A refusal that a lower layer made keeps that layer's error as a value.
TEST(SchemaDecode, RefusalsKeepTheirCause) {
  const auto item = Schema::decode(one_field(M({{"item_type", T("x")}})));
  ASSERT_FALSE(item.has_value());
  // The source pointer is null when the cause has another type, so it is checked before the next
  // line dereferences it.
  ASSERT_NE(item.error().source<TypedArrayError>(), nullptr);
  // Compares with the error that the lower layer gives for the same value when called directly,
  // which shows the cause was carried over unchanged and not rebuilt from its text.
  EXPECT_EQ(*item.error().source<TypedArrayError>(), TypedArrayDeclaration::from_value(T("x")).error());

  const auto hash = Schema::decode(one_field(M({{"compressor", Bytes(std::vector<uint8_t>(32, 0x1e))}})));
  ASSERT_FALSE(hash.has_value());
  EXPECT_NE(hash.error().source<MultihashError>(), nullptr);

  const CborValue emb = M({{"name", T("e")}, {"kind", T("embedding")}, {"dim", U(8)}});
  const auto spec = Schema::decode(M({{"v", U(2)}, {"fields", A({emb})}, {"embedding_specs", M({{"e", T("x")}})}}));
  ASSERT_FALSE(spec.has_value());
  // A spec failure has its own alternative, which holds the field name beside the lower error. The
  // pointer refers into `spec`, so the result must stay alive while it is used.
  const auto* decode = spec.error().get<SchemaError::SpecDecode>();
  ASSERT_NE(decode, nullptr);
  EXPECT_EQ(decode->field, "e");
  EXPECT_EQ(decode->error, EmbeddingSpec::from_value(T("x")).error());
}

TEST(SchemaDecode, DefaultsAndIgnoredKeys) {
  // Decodes a schema holding one field and returns that field by value, so it outlives the local
  // result. ASSERT macros need a function returning void, so a failed decode is recorded with
  // EXPECT_TRUE and a default SchemaField is returned in place of a dereference.
  const auto decode_one = [](CborValue field) {
    auto s = Schema::decode(one_field(std::move(field)));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
    return s ? *s->fields().begin() : SchemaField{};
  };
  // required: absent is true, false stays false.
  EXPECT_TRUE(decode_one(M({{"name", T("a")}, {"kind", T("text")}})).required);
  EXPECT_FALSE(decode_one(M({{"name", T("a")}, {"kind", T("text")}, {"required", B(false)}})).required);
  // required given as text is ignored: the default stands.
  EXPECT_TRUE(decode_one(M({{"name", T("a")}, {"kind", T("text")}, {"required", T("no")}})).required);

  // Embedding defaults; rerank false decodes like no rerank; unknown keys and
  // keys of other kinds are dropped.
  const SchemaField plain = decode_one(M({{"name", T("e")}, {"kind", T("embedding")}, {"dim", U(16)}}));
  // Points into `plain`, and is null if the field decoded to another kind.
  const auto* emb = plain.kind.get<FieldKind::Embedding>();
  ASSERT_NE(emb, nullptr);
  EXPECT_EQ(emb->algorithm, "kelvora.lsh-cosine");
  EXPECT_FALSE(emb->rerank);
  // Tests presence, not value: an optional that held 0 would still count as set and fail this
  // line.
  EXPECT_FALSE(emb->lsh_bits || emb->spatial_index || emb->compressor || emb->bucket_max_bytes);
  // Inside a field the unknown key "colour" and the image key "mime" leave no trace, whereas an
  // unknown key at the top level is refused. Comparing whole fields also catches a change in any
  // other member.
  EXPECT_EQ(decode_one(M({{"name", T("e")},
                          {"kind", T("embedding")},
                          {"dim", U(16)},
                          {"rerank", B(false)},
                          {"mime", T("jpeg")},
                          {"colour", T("red")}})),
            plain);

  // A later occurrence of a key replaces the earlier one.
  CborValue::Map twice;
  // Entries are appended in order, so "second" comes after both "first" and the kind and is the
  // one that must remain.
  twice.emplace_back(T("name"), T("first"));
  twice.emplace_back(T("kind"), T("text"));
  twice.emplace_back(T("name"), T("second"));
  EXPECT_EQ(decode_one(CborValue::map(twice)).name, "second");

  // The legacy alias of an Object kind is accepted.
  const auto arr = decode_one(M({{"name", T("a")},
                                 {"kind", T("array")},
                                 {"item_type", dense({2}).to_value().value()},
                                 {"track_kind", T("continuous")},
                                 {"object_kind", T("time-bucketed-batch")}}));
  // The assertion guards the dereference in the next line, where the alias must come out as the
  // ordinary enumerator.
  ASSERT_NE(arr.kind.get<FieldKind::Array>(), nullptr);
  EXPECT_EQ(arr.kind.get<FieldKind::Array>()->kind.object_kind(), ObjectKind::TimeBucketedBatch);
}

TEST(SchemaEncode, LayoutAndKeyOrder) {
  // An empty Schema.
  EXPECT_EQ(Schema().to_cbor(), M({{"v", U(1)}, {"fields", A({})}}));
  // The fields array must be written even when it is empty, because decode refuses a version 1
  // schema that lacks it.
  const auto empty = Schema::decode(Schema().to_cbor());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Schema());

  // A required jpeg image: four entries in canonical order.
  Schema s;
  ASSERT_TRUE(s.add_field({"img", true, FieldKind::Image{"jpeg", {}, {}}}));
  const CborValue image = M({{"kind", T("image")}, {"mime", T("jpeg")}, {"name", T("img")}, {"required", B(true)}});
  EXPECT_EQ(s.to_cbor(), M({{"v", U(1)}, {"fields", A({image})}}));

  // rerank false leaves no key; true writes it; hashes are 33-byte strings.
  Schema e;
  const Multihash index = mh("index");
  // The bucket value has to lie within the permitted range, since add_field applies the same
  // bounds as decode. The members are given by position: 12 is lsh_bits, the hash is
  // spatial_index, and the empty braces after it are the absent compressor.
  ASSERT_TRUE(e.add_field({"a", false, FieldKind::Embedding{4, "x.alg", 12u, index, {}, false, uint64_t{2097152}}}));
  // The same hash now sits in the compressor position, so a mix-up of the two hash keys would show
  // in the comparison below.
  ASSERT_TRUE(e.add_field({"b", true, FieldKind::Embedding{4, "x.alg", {}, {}, index, true, {}}}));
  // Keys are listed in canonical order, shorter keys first and byte order among equal lengths:
  // "dim", then "kind" and "name", then "lsh_bits" and "required", then "algorithm". An absent
  // optional has no key at all; no null is written for it.
  const CborValue fields = A({
      M({{"dim", U(4)},
         {"kind", T("embedding")},
         {"name", T("a")},
         {"lsh_bits", U(12)},
         {"required", B(false)},
         {"algorithm", T("x.alg")},
         {"spatial_index", CborValue::bytes(index.as_bytes())},
         {"bucket_max_bytes", U(2097152)}}),
      M({{"dim", U(4)},
         {"kind", T("embedding")},
         {"name", T("b")},
         {"rerank", B(true)},
         {"required", B(true)},
         {"algorithm", T("x.alg")},
         {"compressor", CborValue::bytes(index.as_bytes())}}),
  });
  EXPECT_EQ(e.to_cbor(), M({{"v", U(1)}, {"fields", fields}}));
  // Canonicalizing changes nothing, so to_cbor already puts its keys in canonical order and a
  // caller need not sort the tree again.
  EXPECT_EQ(cbor::canonicalize(e.to_cbor()).value(), e.to_cbor());
}

TEST(SchemaEncode, SpecsMakeVersionTwoInCanonicalKeyOrder) {
  Schema s;
  // Byte order puts "ab" before "b"; canonical key order puts "b" first.
  ASSERT_TRUE(s.add_field(embedding("b", 8)));
  ASSERT_TRUE(s.add_field(embedding("ab", 8)));
  ASSERT_TRUE(s.attach_embed_spec("ab", spec(8)));
  ASSERT_TRUE(s.attach_embed_spec("b", spec(8)));
  const CborValue v = s.to_cbor();
  // The version is not stored by the caller but follows from the content: with a spec attached it
  // is 2, and the schemas without specs above encode as 1.
  EXPECT_EQ(*v.find("v"), U(2));
  // This reference and the one to the specs point into `v`, which must outlive them.
  const auto& fields = *v.find("fields")->as_array();
  ASSERT_EQ(fields.size(), 2u);
  // Fields form an array sorted by the bytes of their names, so "ab" comes first although "b" was
  // added first.
  EXPECT_EQ(*fields[0].find("name"), T("ab"));
  const auto& specs = *v.find("embedding_specs")->as_map();
  ASSERT_EQ(specs.size(), 2u);
  // Specs form a map, where the shorter key "b" goes first. The two orders differ within one
  // document, so one sorted list cannot serve both.
  EXPECT_EQ(specs[0].first, T("b"));
  EXPECT_EQ(specs[1].second, identity_fixture::valid_spec(8));
  // Top-level keys in canonical order; the specs stay exactly as received.
  std::vector<CborValue> top_keys;
  // Collects the keys as stored; comparing the list checks their order, which looking them up by
  // name would not.
  for (const auto& [key, value] : *v.as_map()) top_keys.push_back(key);
  EXPECT_EQ(top_keys, (std::vector<CborValue>{T("v"), T("fields"), T("embedding_specs")}));
  const auto back = Schema::decode(v);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, s);
}

TEST(SchemaEdit, FailedAddOrAttachLeavesTheSchema) {
  Schema s;
  ASSERT_TRUE(s.add_field(embedding("e", 8)));
  ASSERT_TRUE(s.add_field({"t", true, FieldKind::Text{}}));
  ASSERT_TRUE(s.attach_embed_spec("e", spec(8)));
  // A full copy taken after the valid edits. Comparing with it at the end shows that none of the
  // four refusals left a partial change, including the one for `e`, which already had a spec that
  // must survive.
  const Schema before = s;
  EXPECT_EQ(s.add_field({"e", true, FieldKind::Text{}}).error().display(), "duplicate field name `e`");
  EXPECT_EQ(s.attach_embed_spec("nope", spec(8)).error().display(), "field `nope` is not declared");
  EXPECT_EQ(s.attach_embed_spec("t", spec(8)).error().display(), "field `t` is not an embedding field");
  // The dim is compared with the declared field before the old spec is given up: 16 against 8 is
  // refused and the earlier spec stays.
  EXPECT_EQ(s.attach_embed_spec("e", spec(16)).error().display(),
            "field `e` declares dim 8 but embed_spec declares dim 16");
  EXPECT_EQ(s, before);

  // Attaching again replaces the EmbeddingSpec.
  CborValue other = identity_fixture::valid_spec(8);
  // The checkpoint stands in two places in the spec, and both are given the same new text. The
  // call to recommit comes after both edits and before decoding. The dim stays 8, so the new spec
  // still matches field `e`.
  identity_fixture::at(identity_fixture::at(other, "identity_basis"), "checkpoint") = T("org/model@v2");
  identity_fixture::at(identity_fixture::at(identity_fixture::at(other, "realization_manifest"), "basis_core"),
                       "checkpoint") = T("org/model@v2");
  identity_fixture::recommit(other);
  const EmbeddingSpec replacement = EmbeddingSpec::from_value(other).value();
  ASSERT_TRUE(s.attach_embed_spec("e", replacement));
  // One entry after two successful attachments: the second took the place of the first.
  EXPECT_EQ(s.embed_specs().size(), 1u);
  EXPECT_EQ(*s.embed_spec("e"), replacement);
}

// Read results and sample dicts carry a row's own values under these names;
// a field under one of them would be shadowed. A stored Schema still reads.
TEST(SchemaEdit, ReservedNamesAreRefusedToNewFieldsOnly) {
  for (const char* name : {"_anchor", "_time_anchors", "_timeline", "_score"}) {
    Schema s;
    // The schema is new for each name, so the refusal cannot come from a duplicate.
    EXPECT_EQ(s.add_field({name, false, FieldKind::Scalar{}}).error().display(),
              std::string("field name `") + name + "` is reserved: sample dicts, batch dicts and SQL results use it");
    EXPECT_EQ(s, Schema());
    // Decoding the same name succeeds, so the reserved-name check belongs to add_field alone.
    // Moving it into code that decode also uses would make stored schemas unreadable.
    const auto stored = Schema::decode(one_field(M({{"name", T(name)}, {"kind", T("text")}})));
    ASSERT_TRUE(stored.has_value()) << name;
    EXPECT_NE(stored->field(name), nullptr) << name;
  }
  // Only the exact names: near misses are ordinary fields.
  Schema s;
  // The near misses differ in case, a missing or doubled underscore, a plural or a trailing space.
  // They go into one Schema, so they must also differ from one another.
  for (const char* name : {"_Anchor", "anchor", "_anchors", "_time_anchor", "_score ", "__score", "time_anchors"}) {
    EXPECT_TRUE(s.add_field({name, false, FieldKind::Text{}})) << name;
  }
}

// The same limits are reached by three routes: the check on a number, add_field, and the parser
// for text. They must agree on which values pass and on the message for those that do not.
TEST(SchemaBucketMaxBytes, BoundsInNumberAndTextForm) {
  struct Case {
    uint64_t n;
    bool accepted;
  };
  // Both limits are inclusive, so each is tried with its neighbour outside: 1048575 fails and
  // 1048576 passes, 524288000 passes and 524288001 fails. Zero and the largest 64-bit value cover
  // the far ends.
  for (const Case c : {Case{1048575, false}, Case{1048576, true}, Case{524288000, true}, Case{524288001, false},
                       Case{0, false}, Case{UINT64_MAX, false}}) {
    const std::string range = "bucket_max_bytes=" + std::to_string(c.n) + kRange;
    const auto checked = schema::check_bucket_max_bytes(c.n);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.n;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), range);
    }

    Schema s;
    const auto added = s.add_field({"e", true, FieldKind::Embedding{4, "a", {}, {}, {}, false, c.n}});
    EXPECT_EQ(added.has_value(), c.accepted) << c.n;
    if (!added) {
      EXPECT_EQ(added.error().display(), range);
      // The field must be checked before it is inserted, or a refused one would be left behind
      // here.
      EXPECT_TRUE(s.fields().empty());
    }

    // std::to_string writes plain decimal digits, so a refusal here must be about the range. That
    // holds even for UINT64_MAX, which still fits in 64 bits.
    const auto parsed = schema::parse_bucket_max_bytes(std::to_string(c.n));
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.n;
    if (parsed) {
      EXPECT_EQ(*parsed, c.n);
    } else {
      EXPECT_EQ(parsed.error().display(), range);
    }
  }
  // Texts that do not count as a canonical number, with their own message. Several would be
  // 1048576 if read leniently, such as the one with a leading zero, a plus sign or a space.
  // 18446744073709551616 is one more than 64 bits can hold, so it must be refused and not wrap to
  // 0.
  for (const char* text : {"", "01048576", "+1048576", "-1", "1048576 ", " 1048576", "1e6", "0x100000",
                           "18446744073709551616", "99999999999999999999999"}) {
    const auto parsed = schema::parse_bucket_max_bytes(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().display(),
              "bucket_max_bytes=" + std::string(text) + " is not a canonical decimal byte count");
  }
  // A lone zero is canonical despite starting with 0, so it gets past the text check and fails on
  // the range.
  EXPECT_EQ(schema::parse_bucket_max_bytes("0").error().display(), "bucket_max_bytes=0" + kRange);
}

// Matching is case-sensitive: "int" is a valid type, "Int" is not. The message is the one that
// decoding a scalar field gives.
TEST(SchemaScalarValueType, FromText) {
  EXPECT_EQ(schema::scalar_value_type_from_text("timestamp").value(), ScalarType::Timestamp);
  EXPECT_EQ(schema::scalar_value_type_from_text("Int").error().display(), "unknown scalar value_type: Int");
}

TEST(FieldKindDebug, EveryVariant) {
  const Multihash h = mh("h");
  const std::string H = "Multihash(" + h.to_base32() + ")";
  // Event goes with Unbucketed; the pair Continuous and Unbucketed would be refused, and taking
  // the value here relies on an accepted pair.
  const ArrayFieldKind array = ArrayFieldKind::create(dense({3}), TrackKind::Event, ObjectKind::Unbucketed).value();
  // The entries follow the numeric order of FieldKindId, which the loop below checks against the
  // index. A new kind must be placed at the position of its id. Optional members print as None or
  // Some(...), and text is quoted.
  const std::vector<std::pair<FieldKind, std::string>> cases = {
      {FieldKind::Geometry{GeometryFamily::Splat}, "Geometry { family: Splat }"},
      {FieldKind::Array{array}, "Array(ArrayFieldKind { item_type: " + debug_string(dense({3})) +
                                    ", track_kind: Event, object_kind: Unbucketed })"},
      {FieldKind::Image{"jpeg", {}, {}}, "Image { mime_subtype: \"jpeg\", chunk_size: None, pack_items: None }"},
      {FieldKind::Audio{"wav", uint64_t{4096}, {}},
       "Audio { mime_subtype: \"wav\", chunk_size: Some(4096), pack_items: None }"},
      {FieldKind::Video{"mp4", {}, 8u}, "Video { mime_subtype: \"mp4\", chunk_size: None, pack_items: Some(8) }"},
      {FieldKind::VideoItem{"h264"}, "VideoItem { codec: \"h264\" }"},
      {FieldKind::Text{}, "Text"},
      {FieldKind::Constant{"text.utf8"}, "Constant { modality: \"text.utf8\" }"},
      {FieldKind::Embedding{8, "kelvora.lsh-cosine", 20u, h, {}, true, {}},
       "Embedding { dim: 8, algorithm: \"kelvora.lsh-cosine\", lsh_bits: Some(20), spatial_index: Some(" + H +
           "), compressor: None, rerank: true, bucket_max_bytes: None }"},
      {FieldKind::Scalar{ScalarType::Categorical}, "Scalar { value_type: Categorical }"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(cases[i].first.id()), i);
    EXPECT_EQ(debug_string(cases[i].first), cases[i].second);
  }
  // The alternate form spreads the members over lines, with four spaces of indent and a comma
  // after the last one.
  EXPECT_EQ(debug_string_alt(FieldKind(FieldKind::Geometry{GeometryFamily::Mesh})), "Geometry {\n    family: Mesh,\n}");
}

// Schemas of every kind with random parameters, declared in shuffled
// orders, survive encode and decode, and encode the same whatever the order.
TEST(SchemaRoundTrip, GeneratedSchemasOfEveryKind) {
  // A fixed seed makes the engine give the same numbers on each run, so a failing round can be
  // repeated. Adding or removing a draw shifts what follows it.
  std::mt19937_64 rng(20261213);
  const auto coin = [&rng] { return (rng() & 1) != 0; };
  // Absent about half the time. Otherwise it is either a full-width value or one from 0 to 3, so
  // that a present 0, which must stay distinct from absent, turns up often.
  const auto opt_u32 = [&]() -> std::optional<uint32_t> {
    if (!coin()) return std::nullopt;
    return static_cast<uint32_t>(coin() ? rng() : rng() % 4);
  };
  const auto opt_u64 = [&]() -> std::optional<uint64_t> {
    if (!coin()) return std::nullopt;
    return coin() ? rng() : rng() % 4;
  };
  const auto opt_hash = [&]() -> std::optional<Multihash> {
    if (!coin()) return std::nullopt;
    return mh(std::to_string(rng()));
  };
  // Pairs that ArrayFieldKind::create accepts. The generator takes its value unchecked, so a pair
  // drawn freely from the two enums would not do.
  const std::vector<std::pair<TrackKind, ObjectKind>> pairs = {
      {TrackKind::Continuous, ObjectKind::TimeBucketedBatch},
      {TrackKind::Event, ObjectKind::Unbucketed},
      {TrackKind::Constant, ObjectKind::Constant},
  };
  // Mixed lengths, upper and lower case, non-ASCII bytes, a space and a quote, to exercise name
  // ordering and text encoding.
  const std::vector<std::string> names = {"", "a", "ab", "b", "B", "\xC3\xA9t\xC3\xA9", "a b", "zz", "a\"q"};

  for (int round = 0; round < 40; ++round) {
    std::vector<SchemaField> fields;
    std::vector<std::pair<std::string, uint32_t>> embeddings;
    size_t serial = 0;
    // The serial number keeps names unique within a round, which add_field requires. No base ends
    // in a digit, so two different serials cannot produce the same name: "a" with 1 gives "a1",
    // "ab" with 2 gives "ab2".
    const auto next_name = [&] {
      const std::string base = names[rng() % names.size()];
      return base + std::to_string(serial++);
    };
    // One field of each kind per round, by casting 0 to 9 to the id. A new kind needs a higher
    // bound here and a case of its own in the switch.
    for (int kind = 0; kind < 10; ++kind) {
      const std::string name = next_name();
      const bool required = coin();
      switch (static_cast<FieldKindId>(kind)) {
        case FieldKindId::Geometry:
          fields.push_back({name, required, FieldKind::Geometry{static_cast<GeometryFamily::Value>(rng() % 3)}});
          break;
        case FieldKindId::Array: {
          const auto& [t, o] = pairs[rng() % pairs.size()];
          // The first dimension can be 0 and ranges up to 8, the second from 1 to 4. The other
          // branch covers the ragged form of a declaration.
          const TypedArrayDeclaration d =
              coin() ? dense({rng() % 9, 1 + rng() % 4})
                     : TypedArrayDeclaration(TypedArrayDeclaration::Ragged{{2}, ArraySemantics{}});
          fields.push_back({name, required, FieldKind::Array{ArrayFieldKind::create(d, t, o).value()}});
          break;
        }
        case FieldKindId::Image:
          fields.push_back({name, required, FieldKind::Image{"png", opt_u64(), opt_u32()}});
          break;
        case FieldKindId::Audio:
          fields.push_back({name, required, FieldKind::Audio{"wav", opt_u64(), opt_u32()}});
          break;
        case FieldKindId::Video: fields.push_back({name, required, FieldKind::Video{"", opt_u64(), opt_u32()}}); break;
        case FieldKindId::VideoItem: fields.push_back({name, required, FieldKind::VideoItem{"h265"}}); break;
        case FieldKindId::Text: fields.push_back({name, required, FieldKind::Text{}}); break;
        case FieldKindId::Constant: fields.push_back({name, required, FieldKind::Constant{"text.utf8"}}); break;
        case FieldKindId::Embedding: {
          // At least 1 and at most 64, with 8 chosen about half the time.
          const uint32_t dim = coin() ? 8 : 1 + static_cast<uint32_t>(rng() % 64);
          // The + 1 makes the upper limit reachable: the span is 524288000 - 1048576 + 1 =
          // 523239425, so the largest remainder, 523239424, gives exactly 524288000. A value
          // outside the range would make add_field refuse the field.
          const std::optional<uint64_t> bucket =
              coin() ? std::optional<uint64_t>(schema::kMinBucketMaxBytes +
                                               rng() % (schema::kMaxBucketMaxBytes - schema::kMinBucketMaxBytes + 1))
                     : std::nullopt;
          fields.push_back({name, required,
                            FieldKind::Embedding{dim, coin() ? "kelvora.lsh-cosine" : "kelvora.ivf-cosine", opt_u32(),
                                                 opt_hash(), opt_hash(), coin(), bucket}});
          // The dim is kept with the name so that the spec built later matches the field. A round
          // without a spec encodes as version 1 and one with a spec as version 2, so both layouts
          // get generated.
          if (coin()) embeddings.emplace_back(name, dim);
          break;
        }
        case FieldKindId::Scalar:
          fields.push_back({name, required, FieldKind::Scalar{static_cast<ScalarType::Value>(rng() % 6)}});
          break;
      }
    }

    // Holds the bytes of the first order, against which the later orders of the same round are
    // compared.
    std::vector<uint8_t> first_bytes;
    for (int order = 0; order < 3; ++order) {
      std::shuffle(fields.begin(), fields.end(), rng);
      std::shuffle(embeddings.begin(), embeddings.end(), rng);
      Schema s;
      // Fields go in before specs, because attach_embed_spec refuses a name that is not declared
      // yet.
      for (const auto& f : fields) ASSERT_TRUE(s.add_field(f)) << f.name;
      for (const auto& [name, dim] : embeddings) ASSERT_TRUE(s.attach_embed_spec(name, spec(dim))) << name;

      const CborValue value = s.to_cbor();
      const auto back = Schema::decode(value);
      ASSERT_TRUE(back.has_value()) << back.error().display() << "\n" << s.debug();
      // Compares with a Schema built in shuffled order, although decoding meets the fields in
      // sorted order, so equality must not depend on the order of declaration.
      EXPECT_EQ(*back, s);

      const auto bytes = cbor::to_canonical_vec(value).value();
      // The direct writer gives the tree's bytes.
      const auto direct = s.to_canonical_vec();
      // The direct result is checked before it is dereferenced, and its error is printed if
      // writing failed.
      ASSERT_TRUE(direct.has_value()) << direct.error().display();
      EXPECT_EQ(*direct, bytes) << s.debug();
      // Parses the bytes into a fresh tree and decodes that, so the trip covers the serialized
      // form and not just the tree held in memory.
      const auto via_bytes = Schema::decode(cbor::from_canonical_slice(bytes).value());
      ASSERT_TRUE(via_bytes.has_value()) << via_bytes.error().display();
      EXPECT_EQ(*via_bytes, s);
      if (order == 0) {
        // Order 0 sets the reference; orders 1 and 2 must give the same bytes, which would fail if
        // to_cbor wrote fields in the order they were added.
        first_bytes = bytes;
      } else {
        EXPECT_EQ(bytes, first_bytes) << "round " << round << ": encoding depends on declaration order";
      }
    }
  }
}

}  // namespace schema_test
}  // namespace kelvora
