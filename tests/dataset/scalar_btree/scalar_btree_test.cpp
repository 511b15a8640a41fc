/*
 * Checks how a scalar field's index is chosen, stored, loaded and matched to its field.
 * ScalarIndexStore keeps encoded indexes under the hash of their bytes and counts the reads, which
 * shows when the cache answered instead of the store. ResolveIndex adds a Schema and a track map,
 * so a test can bind a field to a stored index and follow the path from field name to track, to
 * index object, to the check against the Schema. The merge lookup starts from registry entries
 * instead and finds the index hash inside a CBOR map.
 */
#include "dataset/scalar_btree/index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace scalar_btree_test {

TEST(ScalarBTreeDefaultIndex, OneRowPerValueType) {
  struct Case {
    ScalarType type;
    std::string_view algorithm;
    std::string_view metric;
    bool btree;
  };
  // Int and Timestamp share one B-tree algorithm, and Bool and Categorical share the bitmap. A new
  // value type needs its own row here, as nothing derives the rows from the type.
  const Case cases[] = {
      {ScalarType::Int, kBTreeInt64Algorithm, "ordinal", true},
      {ScalarType::Timestamp, kBTreeInt64Algorithm, "ordinal", true},
      {ScalarType::Float, kBTreeFloat64Algorithm, "ordinal", true},
      {ScalarType::String, kBTreeStringAlgorithm, "ordinal", true},
      {ScalarType::Bool, kBitmapCategoricalAlgorithm, "categorical", false},
      {ScalarType::Categorical, kBitmapCategoricalAlgorithm, "categorical", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type.as_wire_str()));
    auto index = scalar_btree::default_index("f", c.type);
    ASSERT_TRUE(index.has_value()) << index.error().display();
    EXPECT_EQ(index->field_name, "f");
    EXPECT_EQ(index->algorithm, c.algorithm);
    EXPECT_EQ(index->metric, c.metric);
    if (c.btree) {
      // The fields are the ones the tree tests fill as `1, leaf, internal`, so a default leaf may
      // hold 4096 entries and a default internal page 256 children.
      EXPECT_EQ(index->params, ScalarIndexParams(BTreeParams{1, 4096, 256}));
    } else {
      EXPECT_EQ(index->params, ScalarIndexParams(BitmapCategoricalParams{1, 65536}));
    }
    // Every default is storable as it stands.
    EXPECT_TRUE(index->to_canonical_cbor().has_value());
  }
}

TEST(ScalarBTreeUnsupportedAlgorithm, FanoutsBitmapOrRefusal) {
  // The fanouts differ from the defaults of 4096 and 256, so the values read back must come from
  // this index.
  const ScalarIndex btree{BTreeParams{1, 64, 8}, std::string(kBTreeStringAlgorithm), "s", "ordinal"};
  auto fanouts = scalar_btree::unsupported_algorithm(btree);
  ASSERT_TRUE(fanouts.has_value());
  ASSERT_NE(*fanouts, nullptr);
  EXPECT_EQ((*fanouts)->leaf_fanout, 64u);
  EXPECT_EQ((*fanouts)->internal_fanout, 8u);

  // Success with a null pointer means the algorithm is supported but has no fanouts. A caller has
  // to test the result first and the pointer second.
  auto bitmap = scalar_btree::unsupported_algorithm(ScalarIndex::default_bitmap("c"));
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(*bitmap, nullptr);

  // An index of an unknown algorithm can still be represented, with its parameters kept as raw
  // CBOR; the refusal comes when the algorithm is examined.
  const ScalarIndex other{ScalarIndexParams::raw(CborValue::integer(3)), "acme.skiplist", "x", "ordinal"};
  auto refused = scalar_btree::unsupported_algorithm(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DatasetError::protocol("unsupported scalar index algorithm `acme.skiplist`"));
}

// A store holding ScalarIndex objects, with a count of its reads.
class ScalarIndexStore : public ::testing::Test {
 protected:
  // EXPECT is used because a gtest ASSERT returns without a value and so does not compile in a
  // function that returns one.
  Multihash put(const ScalarIndex& index) {
    auto bytes = index.to_canonical_cbor();
    EXPECT_TRUE(bytes.has_value());
    return put_bytes(*bytes);
  }
  // Storing under the hash of the bytes lets even undecodable content pass the address check, so a
  // test can reach the decoding step behind it.
  Multihash put_bytes(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(ByteView(bytes));
    EXPECT_TRUE(store->inner()
                    ->put(ObjectKey::scalar_index(address).to_path(), Bytes::copy_from(ByteView(bytes)),
                          PutPrecondition::none())
                    .has_value());
    return address;
  }
  // Counts just the gets below the scalar-index prefix. The helpers' own puts do not change the
  // number.
  size_t reads() const { return store->count("get", "scalar-index/"); }

  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
};

TEST_F(ScalarIndexStore, LoadIndexCachesWhatFits) {
  const ScalarIndex index = ScalarIndex::default_bitmap("tag");
  const Multihash address = put(index);
  // The encoded size is what the capacities below are measured against.
  const uint64_t size = index.to_canonical_cbor()->size();

  struct Case {
    const char* name;
    uint64_t capacity;
    size_t reads_after_three_loads;
  };
  // The limit is inclusive: an object of `size` bytes fits a cache of `size` and is read once,
  // while at `size - 1` it is read on all three loads.
  const Case cases[] = {
      {"default capacity", ObjectCache::kDefaultCapacity, 1},
      {"disabled", 0, 3},
      {"smaller than the object", size - 1, 3},
      {"exactly the object", size, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of calls and not the objects, as the loads that follow still find the
    // index.
    store->clear();
    ObjectCache cache(c.capacity);
    for (int i = 0; i < 3; ++i) {
      auto loaded = scalar_btree::load_index(cache, *store, address);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(*loaded, index);
    }
    EXPECT_EQ(reads(), c.reads_after_three_loads);
    // An object too large for the cache is still returned to the caller. It is just not kept, so
    // three reads go with zero entries.
    EXPECT_EQ(cache.stats().entries, c.reads_after_three_loads == 1 ? 1u : 0u);
  }
}

TEST_F(ScalarIndexStore, LoadIndexFailures) {
  ObjectCache cache;
  // Missing object: the verified read's error, naming the label.
  auto missing = scalar_btree::load_index(cache, *store, Multihash::hash_bytes(ByteView()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("scalar index"), std::string::npos) << missing.error().display();

  // Stored bytes that are no ScalarIndex.
  const std::vector<uint8_t> not_a_map = {0x01};
  // The byte 0x01 is the CBOR integer 1: well-formed, but not the map an index is decoded from. It
  // is stored under its true hash, so the failure is one of decoding and not of the address.
  auto garbage = scalar_btree::load_index(cache, *store, put_bytes(not_a_map));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_TRUE(garbage.error().display().starts_with("protocol: decode scalar index: ")) << garbage.error().display();
  // Neither failure may leave anything behind, or a later load could be answered from it.
  EXPECT_EQ(cache.stats().entries, 0u);
}

class ResolveIndex : public ScalarIndexStore {
 protected:
  // One field with a B-tree default, one with a bitmap default and one that is not scalar, which
  // are the three kinds the checks tell apart.
  void SetUp() override {
    add_field("n", FieldKind::Scalar{ScalarType::Int});
    add_field("c", FieldKind::Scalar{ScalarType::Categorical});
    add_field("t", FieldKind::Text{});
  }
  void add_field(std::string name, FieldKind kind) {
    ASSERT_TRUE(schema.add_field(SchemaField{std::move(name), true, std::move(kind)}).has_value());
  }
  // The track hash and modality are the same fixed values for any field, so the index entry is
  // what a test varies. A second bind of the same field replaces the first.
  void bind(const std::string& field, FieldIndexEntry index) {
    tracks.insert_or_assign(field, FieldTrack{Multihash::hash_bytes(ByteView()), "m", std::move(index)});
  }
  // The context is put together on each call and therefore sees the bindings as they are now,
  // while the cache lives on between calls of one test.
  Result<ScalarIndex, DatasetError> resolve(std::string_view field) {
    return scalar_btree::resolve_index(scalar_btree::IndexContext{tracks, schema, cache, *store}, field);
  }

  Schema schema;
  FieldTrackMap tracks;
  ObjectCache cache;
};

TEST_F(ResolveIndex, AcceptsMatchingAndBitmapBindings) {
  const ScalarIndex btree = *scalar_btree::default_index("n", ScalarType::Int);
  bind("n", FieldIndexEntry::One{put(btree)});
  auto resolved = resolve("n");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(*resolved, btree);

  // Bitmap parameters are not compared with the value type's default.
  const ScalarIndex bitmap = ScalarIndex::default_bitmap("n");
  // The default for an Int field is a B-tree, and yet a bitmap bound to it is accepted.
  bind("n", FieldIndexEntry::One{put(bitmap)});
  resolved = resolve("n");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(*resolved, bitmap);
}

TEST_F(ResolveIndex, Refusals) {
  struct Case {
    const char* name;
    std::string field;
    std::optional<FieldIndexEntry> binding;
    std::optional<ScalarIndex> stored;
    DatasetError expected;
  };
  // A row fills `binding` for an entry used as it stands, or `stored` for an index that is first
  // put in the store and then bound by its hash. The first row fills neither and so leaves the
  // field without a track.
  const std::vector<Case> cases = {
      {"no FieldTrack", "n", std::nullopt, std::nullopt, DatasetError::config("scalar field `n` has no FieldTrack")},
      {"no index", "n", FieldIndexEntry::None{}, std::nullopt, DatasetError::schema("field `n` has no index")},
      {"ambiguous", "n", FieldIndexEntry::Ambiguous{2, "mod"}, std::nullopt,
       DatasetError::ambiguous_index_binding("n", "mod", 2)},
      {"index of another field", "n", std::nullopt, ScalarIndex::default_bitmap("a"),
       DatasetError::protocol("scalar index field `a` does not match binding `n`")},
      {"no Schema field", "gone", std::nullopt, ScalarIndex::default_bitmap("gone"),
       DatasetError::protocol("scalar binding `gone` has no Schema field")},
      {"not a scalar field", "t", std::nullopt, ScalarIndex::default_bitmap("t"),
       DatasetError::protocol("scalar binding `t` points at Schema kind text")},
      {"categorical bound to a B-tree", "c", std::nullopt, ScalarIndex::default_btree(kBTreeStringAlgorithm, "c"),
       DatasetError::protocol("scalar index algorithm `kelvora.btree-string` does not match `c` value type")},
      {"int bound to a float B-tree", "n", std::nullopt, ScalarIndex::default_btree(kBTreeFloat64Algorithm, "n"),
       DatasetError::protocol("scalar index algorithm `kelvora.btree-float64` does not match `n` value type")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a binding from an earlier row would remain, and the row that expects no
    // FieldTrack depends on there being none.
    tracks.clear();
    if (c.binding) bind(c.field, *c.binding);
    if (c.stored) bind(c.field, FieldIndexEntry::One{put(*c.stored)});
    auto resolved = resolve(c.field);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error(), c.expected) << resolved.error().display();
  }
}

TEST_F(ScalarIndexStore, LoadIndexForMerge) {
  const ScalarIndex index = ScalarIndex::default_bitmap("c");
  const Multihash address = put(index);
  const std::vector<uint8_t> hash(address.as_bytes().begin(), address.as_bytes().end());
  // One byte short of a full address: a byte string under the right key, but of the wrong length.
  const std::vector<uint8_t> short_hash(hash.begin(), hash.end() - 1);
  auto binding = [](std::vector<CborValue::Pair> pairs) { return CborValue::map(std::move(pairs)); };
  // Bindings are given as a list of pairs so that a key can appear twice in a chosen order, which
  // the rows on repeated keys rely on.
  auto pair = [](std::string key, CborValue value) { return CborValue::Pair(CborValue::text(key), std::move(value)); };

  ObjectCache cache;
  // The first byte-string value under the key is taken; others are skipped.
  const RegistryEntries good = {
      {"mod", binding({pair("kind", CborValue::text("scalar")), pair("scalar_index_hash", CborValue::integer(1)),
                       pair("scalar_index_hash", CborValue::bytes(hash))})}};
  auto loaded = scalar_btree::load_index_for_merge(good, "mod", cache, *store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(*loaded, index);

  // A single error covers six different ways of having no usable hash, from a binding that is no
  // map to a hash of the wrong length or tag.
  const DatasetError no_hash = DatasetError::protocol("scalar modality `mod` has no scalar_index_hash");
  struct Case {
    const char* name;
    RegistryEntries registry;
    DatasetError expected;
  };
  std::vector<uint8_t> wrong_tag = hash;
  // The length stays right and just the first byte changes, so the refusal must come from the tag.
  wrong_tag[0] = 0x12;
  // The last row fixes the choice: the first byte string under the key is final. Being too short,
  // it is refused, and the good hash after it is not tried. `key missing` uses a shorter, similar
  // key to show that the name has to match in full.
  const std::vector<Case> cases = {
      {"absent", {{"other", binding({})}}, DatasetError::protocol("scalar modality `mod` has no registry binding")},
      {"two values",
       {{"mod", binding({})}, {"mod", binding({pair("x", CborValue::integer(1))})}},
       DatasetError::protocol("scalar modality `mod` has 2 distinct registry bindings")},
      {"not a map", {{"mod", CborValue::bytes(hash)}}, no_hash},
      {"key missing", {{"mod", binding({pair("scalar_index", CborValue::bytes(hash))})}}, no_hash},
      {"only a text value", {{"mod", binding({pair("scalar_index_hash", CborValue::text("x"))})}}, no_hash},
      {"32 bytes", {{"mod", binding({pair("scalar_index_hash", CborValue::bytes(short_hash))})}}, no_hash},
      {"another tag", {{"mod", binding({pair("scalar_index_hash", CborValue::bytes(wrong_tag))})}}, no_hash},
      {"short first, good second",
       {{"mod", binding({pair("scalar_index_hash", CborValue::bytes(short_hash)),
                         pair("scalar_index_hash", CborValue::bytes(hash))})}},
       no_hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = scalar_btree::load_index_for_merge(c.registry, "mod", cache, *store);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.expected) << refused.error().display();
  }
}

}  // namespace scalar_btree_test
}  // namespace kelvora
