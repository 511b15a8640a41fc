// Opening a dataset: index verification against the Schema, opening by name
// and by Manifest, metadata entries, and chunked item reassembly.
#include "dataset/open.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/address.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/item/item_manifest.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "protocol/track/item_manifest.h"
#include "protocol/vector/graph_index.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "support/embedding_identity_fixture.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/publish_fixture.h"
#include "support/forwarding_connector.h"

namespace kelvora {
namespace open_test {

using test::RecordingConnector;
using test::schema_of;

// Every dataset in these tests is created with this fixed nonce, so that input to `create` does
// not vary between runs.
constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kLsh = "kelvora.lsh-cosine";
constexpr std::string_view kVamana = "kelvora.vamana-cosine";

// The field is required, and each optional embedding setting starts out empty or false. Tests copy
// the result and switch on single settings through `emb`, so a case differs from the plain field
// only in what it names.
SchemaField embedding(std::string name, uint32_t dim = 8, std::string algorithm = std::string(kLsh)) {
  return SchemaField{std::move(name), true, FieldKind::Embedding{dim, std::move(algorithm), {}, {}, {}, false, {}}};
}
// The field must hold an Embedding, because the pointer is dereferenced unchecked. Casting away
// const is allowed since `f` itself is taken by non-const reference; the edit lands in the
// caller's field.
FieldKind::Embedding& emb(SchemaField& f) {
  return *const_cast<FieldKind::Embedding*>(f.kind.get<FieldKind::Embedding>());
}


std::vector<uint8_t> bytes_of(const SpatialIndex& i) { return i.to_canonical_cbor().value(); }
std::vector<uint8_t> bytes_of(const VectorCompressor& c) { return c.to_canonical_cbor().value(); }
// ADD_FAILURE marks the test as failed but does not leave the function, so a failed encode still
// needs something to return. The empty vector serves for that.
std::vector<uint8_t> bytes_of(const GraphIndex& g) {
  auto bytes = g.to_cbor();
  if (!bytes) ADD_FAILURE() << bytes.error().display();
  return bytes.value_or(std::vector<uint8_t>{});
}
// An object's address is the hash of its encoded bytes. Storing bytes under `address_of` of those
// same bytes therefore passes the content check, and storing them under any other address is how
// the tests provoke a mismatch.
Multihash address_of(const std::vector<uint8_t>& b) { return Multihash::hash_bytes(b); }

// Changing only `bits` gives another valid index of the same dimension with different bytes, and
// so a different address. `lsh(8)` and `lsh(8, 21)` are such a pair.
SpatialIndex lsh(uint32_t dim, uint32_t bits = 20) { return lsh_cosine::default_index(dim, bits, {}); }

// The code length is computed from the same parameters that go into the descriptor, so the two
// cannot drift apart when a parameter is edited here. Graph cases reuse `code_bytes` as their
// record size.
VectorCompressor rabitq(uint32_t dim) {
  RabitqParams p{.version = 1, .rotation_seed = {}, .bits_per_dim = 1, .with_correction_factors = true};
  return VectorCompressor{.algorithm = "kelvora.rabitq-cosine",
                          .metric = "cosine",
                          .dim = dim,
                          .code_bytes = *vector_compressor::rabitq_code_length(dim, p),
                          .supports_decode = true,
                          .params = p};
}

// `record_bytes` is left to the caller because it depends on what a node stores: 4 bytes per
// dimension for raw vectors, so 32 for dim 8, or the compressor's `code_bytes` when one is named.
// The default entry point 3 is well inside the 600 nodes.
GraphIndex graph(uint32_t dim, uint32_t record_bytes, uint32_t version = 1,
                 std::optional<Multihash> compressor = std::nullopt) {
  VamanaParams p;
  p.version = version;
  return GraphIndex{.algorithm = std::string(kVamana),
                    .dim = dim,
                    .metric = "cosine",
                    .params = p,
                    .graph_layout = GraphLayout{.r = 8,
                                                .page_node_count = 256,
                                                .page_bytes_target = 65536,
                                                .entry_point = 3,
                                                .node_count = 600,
                                                .vector_layout = VectorLayout{record_bytes, compressor}},
                    .embedding_spec_id = std::nullopt,
                    .shard_routing = std::nullopt};
}

// The result is the modality string that keys the registry and the Track binding. Leaving `cap`
// empty and passing the default value explicitly are separate declarations, and one of the cases
// below depends on that.
std::string tag(uint32_t dim, std::string_view algorithm = kLsh, std::optional<uint64_t> cap = std::nullopt) {
  return modality::embedding_tag(dim, std::nullopt, cap, algorithm, std::nullopt);
}

// One store object: its path and bytes.
struct Stored {
  std::string path;
  std::vector<uint8_t> bytes;
};
// The address and the bytes are separate arguments so that a case can file the wrong bytes under
// an address. The overload below derives the address from the index and so cannot disagree with
// itself.
Stored spatial(const Multihash& named, std::vector<uint8_t> bytes) {
  return {ObjectKey::spatial_index(named).to_path(), std::move(bytes)};
}
Stored spatial(const SpatialIndex& i) { return spatial(address_of(bytes_of(i)), bytes_of(i)); }
Stored compressor_object(const VectorCompressor& c) {
  return {ObjectKey::vector_compressor(address_of(bytes_of(c))).to_path(), bytes_of(c)};
}
// As with `spatial`, this form takes the address on its own, which lets a case store undecodable
// bytes where the registry expects a graph.
Stored graph_object(const Multihash& named, std::vector<uint8_t> bytes) {
  return {ObjectKey::graph_index(named).to_path(), std::move(bytes)};
}
Stored graph_object(const GraphIndex& g) { return graph_object(address_of(bytes_of(g)), bytes_of(g)); }

// `indexes` may name several SpatialIndexes, whose order gives the position quoted in errors such
// as `SpatialIndex[1]`. `algorithm` can be overridden to make the registry disagree with the
// Schema.
CborValue lsh_entry(std::vector<Multihash> indexes, std::optional<Multihash> vc = std::nullopt,
                    std::string algorithm = std::string(kLsh)) {
  return RegistryEntry::embedding_value(std::move(algorithm), indexes, vc, {});
}

// One row holds all the inputs of an `open_field_indexes` call plus its expected outcome. A row
// that leaves `bound` empty tests a field with no Track binding.
struct IndexCase {
  std::string name;
  Schema schema;
  // The bound modality of every field, when bound.
  std::vector<std::pair<std::string, std::string>> bound;
  // The entries form a list rather than a map, so a row can hold the same modality twice with
  // differing values.
  RegistryEntries registry;
  std::vector<Stored> objects;
  // Empty means that opening must succeed. Otherwise the whole error is compared, so a change of
  // message wording shows up here.
  std::optional<DatasetError> error;
  // Objects left in the cache afterwards.
  uint64_t cached = 0;
};

DatasetError protocol(std::string text) { return DatasetError::protocol(std::move(text)); }

TEST(OpenFieldIndexes, VerifiesEveryIndexAgainstTheSchema) {
  const SpatialIndex si = lsh(8);
  const Multihash a = address_of(bytes_of(si));
  // This index has the right dimension and decodes cleanly. When it is stored under the address of
  // `si`, only the content hash can tell the two apart.
  const SpatialIndex other = lsh(8, 21);
  const SpatialIndex wrong_dim = lsh(9);
  const VectorCompressor vc = rabitq(8);
  const Multihash c = address_of(bytes_of(vc));
  const std::string m = tag(8);
  const std::vector<uint8_t> junk = {0x01, 0x02};
  const std::string l2 = tag(8, "kelvora.lsh-l2");

  SchemaField l2_field = embedding("e", 8, "kelvora.lsh-l2");
  // The copy is taken before `lsh_bits` is set, so `l2_field` keeps the default and only `l2_32`
  // carries the width that an L2 field is refused for.
  SchemaField l2_32 = l2_field;
  emb(l2_32).lsh_bits = 32;
  SchemaField with_cap = embedding("e");
  emb(with_cap).bucket_max_bytes = schema::kMinBucketMaxBytes;

  // Graph fields.
  const uint32_t big = (1u << 30) - 1;
  // Raw records take 4 bytes per dimension, and (2^30 - 1) * 4 = 4,294,967,292 is the largest such
  // size that still fits in 32 bits. This graph must be accepted.
  const GraphIndex g_max = graph(big, 4294967292u);
  // One dimension more gives 2^30 * 4 = 2^32, which wraps to 0 in 32 bits. A record size of 0
  // would match the wrapped product, so the row passes only if the overflow itself is detected.
  const GraphIndex g_over = graph(1u << 30, 0);
  // Node numbers run from 0 to 599, so an entry point of 600 is the first value out of range. The
  // lambda runs at once, which lets `g_entry` stay const after the edit.
  const GraphIndex g_entry = [] {
    GraphIndex g = graph(8, 32);
    g.graph_layout.entry_point = g.graph_layout.node_count;
    return g;
  }();
  // `vc_bound` is the compressor named by the registry, while the graph carries its own in
  // `vector_layout` and the field may carry a third. Keeping them apart lets a row make any of
  // them disagree. `cached` stays 0, so graph rows expect an empty cache even when they succeed.
  auto graph_case = [&](std::string name, SchemaField field, const GraphIndex& g, std::optional<Multihash> vc_bound,
                        std::vector<Stored> extra, std::optional<DatasetError> error) {
    // The modality is computed before `field` is moved into the Schema below; reading the field
    // after that move would see an emptied value.
    const std::string mod = tag(emb(field).dim, kVamana);
    extra.push_back(graph_object(g));
    return IndexCase{
        std::move(name),  schema_of({std::move(field)}),
        {{"e", mod}},     {{mod, RegistryEntry::graph_value(std::string(kVamana), address_of(bytes_of(g)), vc_bound)}},
        std::move(extra), std::move(error)};
  };
  SchemaField vamana = embedding("e", 8, std::string(kVamana));
  SchemaField vamana_rerank = vamana;
  emb(vamana_rerank).rerank = true;
  SchemaField compressed = vamana;
  // The field, the graph and the registry entry must all name the same compressor for the
  // compressed rows to get as far as the layout and rerank check.
  emb(compressed).compressor = c;
  SchemaField compressed_rerank = compressed;
  emb(compressed_rerank).rerank = true;
  const uint32_t code = vc.code_bytes;
  SchemaField lsh_compressed = embedding("e");
  emb(lsh_compressed).compressor = c;
  // No object is stored under this address. The row that uses it expects the mismatch between the
  // registry and the field to be reported, not a failed read.
  const Multihash other_c = address_of(bytes_of(rabitq(16)));
  const std::string layout = "graph layout/rerank declaration mismatch";

  // Typed-array fields: a declaration and one differing only in its units.
  DenseArrayDescriptor metres;
  metres.shape = {3};
  metres.units = "m";
  // Shape and all other properties are copied, so a mismatch between the two descriptors can only
  // come from the units.
  DenseArrayDescriptor seconds = metres;
  seconds.units = "s";
  auto array_field = [](const DenseArrayDescriptor& d) {
    return SchemaField{"a", true,
                       FieldKind::Array{ArrayFieldKind::create(d, TrackKind::Event, ObjectKind::Unbucketed).value()}};
  };
  // The tag and the registry entry built by `array_entry` come from the same kind of declaration.
  // In the units row both use seconds, so registry and binding agree with each other and the
  // Schema, in metres, is the odd one out.
  auto array_tag = [](const DenseArrayDescriptor& d) {
    return TypedArrayDeclaration(d).modality_tag(TrackKind::Event, ObjectKind::Unbucketed).value().to_string();
  };
  auto array_entry = [](const DenseArrayDescriptor& d) {
    return CborValue::map({{CborValue::text("item_type"), TypedArrayDeclaration(d).to_value().value()}});
  };

  // Several rows pin the order of the checks through `cached`. With three indexes, the second of
  // the wrong dimension, 2 entries remain and not 3, because opening stops at `SpatialIndex[1]`.
  // With a differing registry compressor 1 entry remains, because the index was already verified
  // and cached when the compressors were compared. An index whose hash does not match leaves 0.
  std::vector<IndexCase> cases = {
      {"no indexed fields: nothing read", schema_of({SchemaField{"t", true, FieldKind::Text{}}}), {}, {}, {}, {}},
      {"one index, verified and cached",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a})}},
       {spatial(si)},
       std::nullopt,
       1},
      {"unbound field projects its modality",
       schema_of({embedding("e")}),
       {},
       {{m, lsh_entry({a})}},
       {spatial(si)},
       std::nullopt,
       1},
      {"no registry entry",
       schema_of({embedding("e")}),
       {{"e", m}},
       {},
       {},
       protocol("field `e` (modality `" + m +
                "`): missing/invalid registry binding: " + RegistryLookupError::absent(m).display())},
      {"two differing registry entries: skipped",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a})}, {m, lsh_entry({address_of(bytes_of(other))})}},
       {},
       std::nullopt},
      {"explicit default cap against an absent one",
       schema_of({embedding("e")}),
       {{"e", tag(8, kLsh, schema::kMinBucketMaxBytes)}},
       {},
       {},
       protocol("field `e`: Schema declares bucket_max_bytes=absent but its stored modality `" +
                tag(8, kLsh, schema::kMinBucketMaxBytes) +
                "` declares 1048576; the two must agree exactly, and an absent parameter is not the same declaration "
                "as an explicit default (0007 §6.4)")},
      {"equal caps",
       schema_of({with_cap}),
       {{"e", tag(8, kLsh, schema::kMinBucketMaxBytes)}},
       {{tag(8, kLsh, schema::kMinBucketMaxBytes), lsh_entry({a})}},
       {spatial(si)},
       std::nullopt,
       1},
      {"l2 field without metric",
       schema_of({l2_field}),
       {{"e", m}},
       {},
       {},
       protocol("field `e`: metric/storage binding mismatch or unsupported L2 compression/rerank")},
      {"cosine field with a metric",
       schema_of({embedding("e")}),
       {{"e", l2}},
       {},
       {},
       protocol("field `e`: metric/storage binding mismatch or unsupported L2 compression/rerank")},
      {"l2 field with 32 bits",
       schema_of({l2_32}),
       {{"e", l2}},
       {},
       {},
       protocol("field `e`: metric/storage binding mismatch or unsupported L2 compression/rerank")},
      {"legacy registry algorithm spelling",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a}, std::nullopt, "tessal.lsh-cosine")}},
       {spatial(si)},
       std::nullopt,
       1},
      {"registry algorithm differs",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a}, std::nullopt, "kelvora.ivf-cosine")}},
       {},
       protocol("field `e`: registry algorithm `kelvora.ivf-cosine` != schema algorithm `kelvora.lsh-cosine`")},
      {"another valid index under the address",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a})}},
       {spatial(a, bytes_of(other))},
       protocol("SpatialIndex content hash mismatch")},
      {"bytes that do not decode: decode error first",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a})}},
       {spatial(a, junk)},
       protocol("field `e`: decode SpatialIndex[0]: " + SpatialIndex::decode(junk).error().display())},
      {"second of three indexes has the wrong dim",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a, address_of(bytes_of(wrong_dim)), address_of(bytes_of(other))})}},
       {spatial(si), spatial(wrong_dim), spatial(other)},
       protocol("field `e`: SpatialIndex[1] dim 9 != schema dim 8 (spec/0004 §3.3.1) — reject malformed Manifest"),
       2},
      {"registry compressor accepted by a field without one",
       schema_of({embedding("e")}),
       {{"e", m}},
       {{m, lsh_entry({a}, c)}},
       {spatial(si), compressor_object(vc)},
       std::nullopt,
       2},
      {"registry compressor differs from the field's",
       schema_of({lsh_compressed}),
       {{"e", m}},
       {{m, lsh_entry({a}, other_c)}},
       {spatial(si)},
       protocol("field `e`: registry vector_compressor `" + other_c.to_base32() + "` != schema compressor `" +
                c.to_base32() + "`"),
       1},
      graph_case("graph dim 2^30 - 1: records of 4,294,967,292 bytes", embedding("e", big, std::string(kVamana)), g_max,
                 std::nullopt, {}, std::nullopt),
      graph_case("graph dim 2^30 overflows", embedding("e", 1u << 30, std::string(kVamana)), g_over, std::nullopt, {},
                 protocol("graph dimension overflow")),
      graph_case("entry point equals node count", vamana, g_entry, std::nullopt, {},
                 protocol("field `e`: GraphIndex entry_point 600 >= node_count 600 (spec/0013 §3.4)")),
      graph_case("version 1, rerank off", vamana, graph(8, 32, 1), std::nullopt, {}, std::nullopt),
      graph_case("version 1, rerank on", vamana_rerank, graph(8, 32, 1), std::nullopt, {}, protocol(layout)),
      graph_case("version 3, compressor, rerank off", compressed, graph(8, code, 3, c), c, {compressor_object(vc)},
                 std::nullopt),
      graph_case("version 3, compressor, rerank on", compressed_rerank, graph(8, code, 3, c), c,
                 {compressor_object(vc)}, protocol(layout)),
      graph_case("version 4, compressor, rerank on", compressed_rerank, graph(8, code, 4, c), c,
                 {compressor_object(vc)}, std::nullopt),
      graph_case("version 4, compressor, rerank off", compressed, graph(8, code, 4, c), c, {compressor_object(vc)},
                 protocol(layout)),
      graph_case("graph names a compressor the field does not", vamana, graph(8, 32, 1, c), std::nullopt, {},
                 protocol("field `e`: graph compressor binding mismatch")),
      {"typed-array declarations agree",
       schema_of({array_field(metres)}),
       {{"a", array_tag(metres)}},
       {{array_tag(metres), array_entry(metres)}},
       {},
       std::nullopt},
      {"typed-array registry differs only in units",
       schema_of({array_field(metres)}),
       {{"a", array_tag(seconds)}},
       {{array_tag(seconds), array_entry(seconds)}},
       {},
       protocol("array field `a` Schema/registry/Track identity mismatch")},
      {"typed-array modality without entry",
       schema_of({array_field(metres)}),
       {},
       {},
       {},
       protocol("array field `a`: typed-array modality `" + array_tag(metres) + "` has no registry entry")},
  };
  // A graph whose bytes do not decode fails on the decode, before the hash.
  {
    // The row starts from a valid graph case, so its Schema, binding and registry are all in order
    // and the stored bytes are the only thing wrong.
    IndexCase c2 = graph_case("graph bytes that do not decode", vamana, graph(8, 32), std::nullopt, {}, {});
    const Multihash named = address_of(bytes_of(graph(8, 32)));
    const std::vector<uint8_t> empty_map = {0xa0};
    // The list is replaced rather than extended, because `graph_case` has already added the
    // correct graph object at this very path.
    c2.objects = {graph_object(named, empty_map)};
    // The expected text is taken from the decoder itself, so this row checks the prefix and the
    // order of checks without fixing the decoder's wording.
    c2.error = protocol("field `e`: decode GraphIndex: " + GraphIndex::decode(empty_map).error().display());
    cases.push_back(std::move(c2));
  }

  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Store and cache are new for each row, so neither the read counts nor the cached entries of
    // one row leak into the next.
    auto store = std::make_shared<RecordingConnector>(MemoryConnector::create());
    for (const Stored& o : c.objects) {
      // Objects are put through the inner store, past the recorder, so the recorded calls are only
      // those made by the code under test.
      ASSERT_TRUE(store->inner()->put(o.path, Bytes::copy_from(ByteView(o.bytes)), PutPrecondition::none()));
    }
    FieldTrackMap bindings;
    for (const auto& [field, modality] : c.bound) {
      // Nothing is stored at this Track address. The rows that succeed show that the index check
      // works from the bound modality without needing the Track object.
      bindings.emplace(field, FieldTrack{test::hash_of("track"), modality, {}});
    }
    ObjectCache cache;
    auto got = Dataset::open_field_indexes(*store, c.registry, cache, c.schema, bindings);
    // The ASSERT inside leaves the whole test, not just this row, so the rows after a wrongly
    // accepted one do not run. The EXPECT on the message lets the loop go on.
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error) << got.error().display();
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    }
    // The count is checked for refused rows too, since objects that were verified before the
    // failure stay in the cache.
    EXPECT_EQ(cache.stats().entries, c.cached);
    // A row without objects has to be settled from the Schema, the bindings and the registry
    // alone. An attempted read would show in the count even if its result were ignored.
    if (c.objects.empty()) {
      EXPECT_EQ(store->count("get"), 0u);
    }
  }
}

// --- Opening by name and by Manifest -------------------------------------------

class OpenTest : public test::DatasetFixture {
 protected:
  // The dataset goes into the fixture's recording store. Callers check the pointer against null
  // before use, and those that count calls clear the recorder afterwards, since creating also
  // writes.
  std::unique_ptr<Dataset> created(Schema schema, std::string name = "main") {
    return test::create_dataset(store, std::move(schema), kNonce, std::move(name));
  }
  // Publishes a child of the Ref's head with its registry patched; returns
  // the child's address.
  Multihash patch_registry(std::string_view name, RegistryEntries upserts, std::vector<std::string> removals = {}) {
    // This publishes through the store and not through a handle, so a Dataset that is already open
    // keeps its old `current_manifest`. The commit tests use that to make a handle stale.
    return test::publish_registry_patch(store, name, std::move(upserts), std::move(removals));
  }
  // The persisted Schema value of a Manifest.
  CborValue schema_value(const Multihash& address) {
    // The Manifest is read back from the store, so the value is what was really persisted. Only
    // the current spelling is searched; a Manifest holding just `tessal.schema` would fail here.
    const Manifest m = fetch::load_manifest(*store, address).value();
    for (const auto& [k, v] : m.registry) {
      if (k == "kelvora.schema") return v;
    }
    ADD_FAILURE() << "no schema";
    return CborValue::null();
  }
};

// The fields cover four kinds, with `img` the only optional one. `caption` matters most to the
// open test, because a text field has no Track at this stage and must still open.
Schema mixed_schema() {
  return schema_of({SchemaField{"caption", true, FieldKind::Text{}}, embedding("e"),
                    SchemaField{"n", true, FieldKind::Scalar{ScalarType::Int}},
                    SchemaField{"img", false, FieldKind::Image{"jpeg", {}, {}}}});
}

TEST_F(OpenTest, OpensWhatCreateWroteIncludingTextFields) {
  auto made = created(mixed_schema());
  ASSERT_NE(made, nullptr);
  // Creating the dataset wrote objects through the same recorder. Clearing it here makes the later
  // check of 0 puts speak for `open` alone.
  store->clear();
  auto ds = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(ds.has_value()) << ds.error().display();
  // No Schema was supplied, so this value can only have come from the Manifest. The handle
  // returned by `create` is the reference for the other comparisons.
  EXPECT_EQ((*ds)->view()->schema, mixed_schema());
  EXPECT_EQ((*ds)->view()->name_text(), "main");
  EXPECT_EQ((*ds)->view()->current_manifest, made->view()->current_manifest);
  EXPECT_EQ((*ds)->view()->timeline, made->view()->timeline);
  // A text field has no Track until it is indexed: it opens unbound.
  EXPECT_EQ((*ds)->view()->field_tracks, made->view()->field_tracks);
  EXPECT_FALSE((*ds)->view()->field_tracks.contains("caption"));
  EXPECT_EQ((*ds)->publisher(), Publisher::core_package());
  EXPECT_EQ(store->count("put"), 0u);
  // The verified SpatialIndex and the Manifest are in the handle's cache.
  EXPECT_GE((*ds)->view()->cache->stats().entries, 2u);
  // The state snapshot has to belong to the Manifest that was opened.
  EXPECT_TRUE((*ds)->state_snapshot().is_valid_for((*ds)->view()->current_manifest));

  // The same Manifest by address.
  auto by_address = Dataset::open_by_manifest(*made->view()->current_manifest, store);
  ASSERT_TRUE(by_address.has_value()) << by_address.error().display();
  // A handle opened by address reports "@" plus the address as its name, even though a Ref points
  // at the same Manifest.
  EXPECT_EQ((*by_address)->view()->name_text(), "@" + made->view()->current_manifest->to_base32());
  EXPECT_EQ((*by_address)->view()->field_tracks, made->view()->field_tracks);
  EXPECT_EQ((*by_address)->publisher(), Publisher::core_package());
}

TEST_F(OpenTest, SuppliedSchemaMustAgreeWithThePersistedOne) {
  // The spec is built for 8 dimensions to fit field `e`, so attaching it succeeds and the refusal
  // below comes from comparing Schemas.
  const EmbeddingSpec spec = EmbeddingSpec::from_value(identity_fixture::valid_spec(8)).value();
  ASSERT_NE(created(mixed_schema()), nullptr);
  // Everything matches `mixed_schema` except the flag of `n`, which goes from required to
  // optional.
  Schema optional_n = schema_of({SchemaField{"caption", true, FieldKind::Text{}}, embedding("e"),
                                 SchemaField{"n", false, FieldKind::Scalar{ScalarType::Int}},
                                 SchemaField{"img", false, FieldKind::Image{"jpeg", {}, {}}}});
  Schema with_spec = mixed_schema();
  ASSERT_TRUE(with_spec.attach_embed_spec("e", spec).has_value());
  const DatasetError disagrees = DatasetError::schema(
      "supplied Schema disagrees with the one persisted in the Manifest — re-open with kl.Dataset.open_inferred or "
      "fix your Schema");
  struct Case {
    std::string name;
    Schema supplied;
    std::optional<DatasetError> error;
  };
  // Both kinds of difference give the same error, which does not name the field at fault. An
  // attached embedding spec counts as a difference although names and kinds are equal.
  const std::vector<Case> cases = {
      {"equal", mixed_schema(), std::nullopt},
      {"required flag differs", optional_n, disagrees},
      {"embedding spec differs", with_spec, disagrees},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = Dataset::open("main", c.supplied, store);
    if (c.error) {
      ASSERT_FALSE(ds.has_value());
      EXPECT_EQ(ds.error(), *c.error);
    } else {
      EXPECT_TRUE(ds.has_value()) << ds.error().display();
    }
  }
}

TEST_F(OpenTest, PersistedSchemaSpellingsAndAbsence) {
  const Schema schema = schema_of({SchemaField{"n", true, FieldKind::Scalar{ScalarType::Int}}});
  auto made = created(schema, "legacy");
  ASSERT_NE(made, nullptr);
  // The value must be read before the next patch, which removes `kelvora.schema` and writes the
  // same value back under `tessal.schema`.
  const CborValue persisted = schema_value(*made->view()->current_manifest);
  // Only the legacy spelling: opens with that Schema.
  patch_registry("legacy", {{"tessal.schema", persisted}}, {"kelvora.schema"});
  auto legacy = Dataset::open("legacy", std::nullopt, store);
  ASSERT_TRUE(legacy.has_value()) << legacy.error().display();
  EXPECT_EQ((*legacy)->view()->schema, schema);

  // No persisted Schema at all.
  const Multihash bare = patch_registry("legacy", {}, {"tessal.schema"});
  auto none = Dataset::open("legacy", std::nullopt, store);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            DatasetError::schema("Manifest has no persisted Schema and none was supplied. Pass an explicit Schema to "
                                 "Dataset::open, or use a Manifest created with a kelvora-dataset/0.1+ writer."));
  // With nothing persisted there is nothing to disagree with, so the supplied Schema is accepted
  // and becomes the one in use.
  auto supplied = Dataset::open("legacy", schema, store);
  ASSERT_TRUE(supplied.has_value()) << supplied.error().display();
  EXPECT_EQ((*supplied)->view()->current_manifest, bare);
  // This call passes no Schema, so a Manifest without one cannot be opened this way. It has its
  // own message, since the advice to pass a Schema would not apply.
  auto by_address = Dataset::open_by_manifest(bare, store);
  ASSERT_FALSE(by_address.has_value());
  EXPECT_EQ(by_address.error(), DatasetError::schema("Manifest has no persisted Schema — cannot open by hash"));
}

TEST_F(OpenTest, NamesAreCheckedBeforeAnyRead) {
  auto made = created(Schema{});
  ASSERT_NE(made, nullptr);
  const std::string at = "@" + made->view()->current_manifest->to_base32();
  // Malformed names share one message that quotes the name as given. A damaged address is reported
  // the same way, as a bad ref name.
  auto refused = [](std::string_view name) {
    return DatasetError::config(
        "ref name `" + std::string(name) +
        "` is not valid: lowercase ASCII `/`-separated segments of [a-z0-9_@-], each 1-64 chars (spec/0002 §10)");
  };
  struct Case {
    std::string name;
    DatasetError error;
  };
  // The long name has 65 characters, one over the limit of 64 for a segment. The two damaged
  // addresses are one cut to 20 characters and one with a letter too many. The empty name is the
  // exception with a message of its own.
  const std::vector<Case> cases = {
      {"Main", refused("Main")},
      {"../main", refused("../main")},
      {"a//b", refused("a//b")},
      {"main/", refused("main/")},
      {std::string(65, 'a'), refused(std::string(65, 'a'))},
      {"@", refused("@")},
      {at.substr(0, 20), refused(at.substr(0, 20))},
      {at + "a", refused(at + "a")},
      {"", DatasetError::config("dataset name must not be empty")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->clear();
    auto ds = Dataset::open(c.name, Schema{}, store);
    ASSERT_FALSE(ds.has_value());
    EXPECT_EQ(ds.error(), c.error);
    // The recorder was cleared just before the open, so an empty list shows that the name was
    // refused before the store was touched, with no read or write attempted.
    EXPECT_TRUE(store->calls().empty());
  }

  // A never-created Ref is a configuration error, not a connector one.
  auto missing = Dataset::open("nope", std::nullopt, store);
  ASSERT_FALSE(missing.has_value());
  // The name is well formed but has no Ref. The caller gets advice to create the dataset instead
  // of the store's own not-found error.
  EXPECT_EQ(missing.error(), DatasetError::config("dataset `nope` not found — call create first"));

  // "@" and an address opens that Manifest with a Schema, but never on the
  // inferred path.
  store->clear();
  auto inferred = Dataset::open_inferred(at, store);
  ASSERT_FALSE(inferred.has_value());
  // The very text refused here is accepted by `open` just below, so the refusal belongs to the
  // inferred path and not to the address.
  EXPECT_EQ(inferred.error(), refused(at));
  EXPECT_TRUE(store->calls().empty());
  // The empty Schema equals the one the dataset was created with, so the agreement check passes.
  auto by_at = Dataset::open(at, Schema{}, store);
  ASSERT_TRUE(by_at.has_value()) << by_at.error().display();
  EXPECT_EQ((*by_at)->view()->name_text(), at);
  EXPECT_EQ((*by_at)->view()->current_manifest, made->view()->current_manifest);
}

TEST(OpenMeta, NamespacedEntries) {
  // Each entry gets its own number, so an expected value also shows which of two spellings was
  // chosen.
  auto v = [](int64_t n) { return CborValue::integer(n); };
  const RegistryEntries registry = {
      {"tessal.labels", v(1)},
      {"kelvora.labels", v(2)},
      {"kelvora.schema", v(3)},
      {"tessal.tombstones", v(4)},
      {"kelvora.reencode_state", v(5)},
      {"tessal.entity_keys", v(6)},
      {"kelvora.x.schema", v(7)},
      {"other.labels", v(8)},
      {"tessal.", v(9)},
      {"kelvora.tombstones", v(10)},
      {"image.jpeg", v(11)},
  };
  // The old prefix is rewritten, so "tessal." becomes "kelvora.". The names schema, tombstones,
  // reencode_state and entity_keys are left out, but `kelvora.x.schema` stays because only the
  // whole name counts. `other.labels` and `image.jpeg` have neither prefix. For the doubled
  // `labels` the value 2 under the current spelling is kept and 1 is dropped.
  const std::vector<std::pair<std::string, CborValue>> expected = {
      {"kelvora.labels", v(1)}, {"kelvora.x.schema", v(7)}, {"kelvora.", v(9)}};
  EXPECT_EQ(meta::namespaced_entries(registry), expected);
  // Both spellings are present, with 4 under the old one listed first and 10 under the current
  // one. The lookup gives 4, so it settles a doubled name differently from `namespaced_entries`
  // above.
  EXPECT_EQ(meta::tombstones_entry(registry), v(4));
  EXPECT_EQ(meta::reencode_state_entry(registry), v(5));
  EXPECT_EQ(meta::tombstones_entry(RegistryEntries{{"image.jpeg", v(1)}}), std::nullopt);
}

// --- Chunked item reassembly ----------------------------------------------------

TEST(ItemReassembly, VerifiesTheManifestAndEveryChunk) {
  const Multihash timeline = test::hash_of("timeline");
  const ModalityTag modality = ModalityTag::parse("image.jpeg").value();
  const std::vector<uint8_t> one = {1, 2, 3, 4};
  const std::vector<uint8_t> two = {5, 6, 7};
  // The forged chunk has 4 bytes like `one`, so it passes the size check and has to be caught by
  // its hash.
  const std::vector<uint8_t> forged = {9, 9, 9, 9};
  auto chunk_path = [&](const Multihash& h) { return ObjectKey::fragment(timeline, modality, 0, h).to_path(); };
  // The total is summed while `chunks` is still intact; moving the list first would leave the loop
  // nothing to add. Each manifest built here therefore has a total equal to the sum of its chunk
  // sizes.
  auto manifest_of = [](std::vector<ItemChunk> chunks) {
    ItemManifest m;
    for (const ItemChunk& c : chunks) m.total_size += c.size;
    m.chunks = std::move(chunks);
    return m.to_canonical_cbor().value();
  };
  const std::vector<uint8_t> good = manifest_of({{4, address_of(one)}, {3, address_of(two)}});
  // This is a complete, decodable manifest with a single chunk. It is wrong only in being stored
  // under the address of `good`.
  const std::vector<uint8_t> other = manifest_of({{3, address_of(two)}});
  // A manifest declaring a terabyte of payload in one chunk.
  const std::vector<uint8_t> huge = manifest_of({{uint64_t{1} << 40, address_of(one)}});

  struct Case {
    std::string name;
    std::vector<uint8_t> manifest;
    std::vector<Stored> objects;
    std::optional<DatasetError> error;
  };
  // Every row stores its manifest under this one address and asks for it, whichever bytes the row
  // supplies.
  const Multihash at = address_of(good);
  const std::string manifest_path = ObjectKey::items(timeline, modality, at).to_path();
  // The short chunk {1, 2} has both the wrong size and the wrong hash, and the size error is
  // expected, so size is checked first. The row with the other manifest supplies that manifest's
  // chunk too, so the failure is due to the manifest's own hash.
  const std::vector<Case> cases = {
      {"whole", good, {{chunk_path(address_of(one)), one}, {chunk_path(address_of(two)), two}}, std::nullopt},
      {"chunk of the right size but other bytes",
       good,
       {{chunk_path(address_of(one)), forged}, {chunk_path(address_of(two)), two}},
       fetch::content_mismatch("chunk", chunk_path(address_of(one)), 4, address_of(forged), address_of(one))},
      {"chunk shorter than declared",
       good,
       {{chunk_path(address_of(one)), {1, 2}}, {chunk_path(address_of(two)), two}},
       DatasetError::protocol("chunk size mismatch: manifest declared 4, fetched 2")},
      {"missing chunk",
       good,
       {{chunk_path(address_of(one)), one}},
       DatasetError::connector("GET chunk: " + ConnectorError::not_found(chunk_path(address_of(two))).display())},
      {"another valid manifest under the address",
       other,
       {{chunk_path(address_of(two)), two}},
       fetch::content_mismatch("item manifest", manifest_path, other.size(), address_of(other), at)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = MemoryConnector::create();
    ASSERT_TRUE(store->put(manifest_path, Bytes::copy_from(ByteView(c.manifest)), PutPrecondition::none()));
    for (const Stored& o : c.objects) {
      ASSERT_TRUE(store->put(o.path, Bytes::copy_from(ByteView(o.bytes)), PutPrecondition::none()));
    }
    auto got = item_manifest::fetch_and_reassemble(*store, timeline, modality, at);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error) << got.error().display();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      // The payload is the chunks joined in manifest order: 4 bytes from `one`, then 3 from `two`.
      EXPECT_EQ(got->to_vec(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    }
  }

  // A declared total far beyond the bytes is not reserved up front.
  auto store = MemoryConnector::create();
  const Multihash huge_at = address_of(huge);
  // Here the manifest is filed under its own address, so it passes its hash check and the false
  // size is met only when the chunk is fetched.
  ASSERT_TRUE(store->put(ObjectKey::items(timeline, modality, huge_at).to_path(), Bytes::copy_from(ByteView(huge)),
                         PutPrecondition::none()));
  ASSERT_TRUE(store->put(chunk_path(address_of(one)), Bytes::copy_from(ByteView(one)), PutPrecondition::none()));
  auto got = item_manifest::fetch_and_reassemble(*store, timeline, modality, huge_at);
  ASSERT_FALSE(got.has_value());
  // The declared size is 2^40 = 1,099,511,627,776 bytes against 4 fetched. The test expects this
  // ordinary error and not a failed allocation.
  EXPECT_EQ(got.error(), DatasetError::protocol("chunk size mismatch: manifest declared 1099511627776, fetched 4"));
}

// --- Commit ------------------------------------------------------------------------

// A memory store whose flush barrier fails while `fail_flush` is set.
class FlushFailingConnector final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  // The flag starts false, so a dataset can be created through this store before a test makes
  // flushing fail. It is public so that a test can clear it again and retry.
  bool fail_flush = false;
  ConnectorResult flush() override {
    // The failure is returned before the inner store is called, so nothing is flushed in that
    // case.
    if (fail_flush) return std::unexpected(ConnectorError::transient("disk went away"));
    return inner_->flush();
  }
};

class CommitTest : public OpenTest {
 protected:
  // The name `x` is a prefix of `xy`, which gives the test of field order a pair that must sort
  // with the shorter name first.
  void SetUp() override {
    create(schema_of({SchemaField{"x", true, FieldKind::Scalar{ScalarType::Int}},
                      SchemaField{"xy", true, FieldKind::Scalar{ScalarType::Int}}}),
           kNonce);
  }
  // The active binding of `field` in the Manifest at `address`.
  TrackEntry active(const Multihash& address, std::string_view field) {
    // The binding is read from the stored Manifest and not from the handle, so the checks see what
    // was really published.
    return test::active_binding(fetch::load_manifest(*store, address).value(), field);
  }
  // Stages `track` for `field` over the field's current binding.
  void stage(std::string field, const Multihash& track, bool record_base = true) {
    // Timeline, modality and kind are taken over from the current binding, so the staged Track
    // differs in its address and in the range {0, 50}. Staging a field again replaces its earlier
    // entry.
    const TrackEntry base = active(*ds->view()->current_manifest, field);
    ds->staged().tracks.insert_or_assign(field,
                                         StagedTrack{field, track, base.timeline, base.modality, base.kind, {0, 50}});
    // The recorded base says which Track version the staged work grew from. `commit` compares it
    // with the version now bound, and passing false leaves it out to test the refusal.
    if (record_base) {
      ds->staged().published_bases.insert_or_assign(
          field, TrackBindingRecord{base.timeline, base.field, base.modality, base.address});
    }
  }
  Multihash ref_head() {
    // The Ref is read through the inner store, so this helper leaves no trace in the recorded
    // calls. The Ref object's bytes are the Manifest address itself.
    auto got =
        store->inner()->get(ObjectKey::ref(RefName::parse(ds->view()->name_text()).value()).to_path(), std::nullopt);
    return Multihash::from_bytes(got.value().bytes).value();
  }
};

TEST_F(CommitTest, NothingStagedDoesNoIo) {
  const auto before = ds->view()->current_manifest;
  // The fixture's SetUp has already created a dataset through this recorder, so its calls must be
  // dropped before counting.
  store->clear();
  ASSERT_TRUE(ds->commit().has_value());
  EXPECT_TRUE(store->calls().empty());
  EXPECT_EQ(ds->view()->current_manifest, before);
}

TEST_F(CommitTest, PublishesStagedTracksAndClearsTheStaging) {
  const Multihash before = *ds->view()->current_manifest;
  // Passing the address already bound lets the test stage a field without changing it.
  const Multihash unchanged = active(before, "xy").address;
  stage("x", test::hash_of("x v2"));
  // The same address as published: nothing new for the field, but the
  // commit still publishes.
  stage("xy", unchanged);
  auto done = ds->commit();
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_NE(*ds->view()->current_manifest, before);
  // The Ref in the store and the handle must move together. If they differed, the next commit from
  // this handle would conflict with its own work.
  EXPECT_EQ(ref_head(), *ds->view()->current_manifest);
  EXPECT_EQ(active(*ds->view()->current_manifest, "x").address, test::hash_of("x v2"));
  EXPECT_EQ(active(*ds->view()->current_manifest, "x").coverage, (std::pair<uint64_t, uint64_t>{0, 50}));
  EXPECT_EQ(active(*ds->view()->current_manifest, "xy").address, unchanged);
  // Both maps have to be emptied. A base left behind would describe a version that this commit has
  // just replaced.
  EXPECT_TRUE(ds->staged().tracks.empty());
  EXPECT_TRUE(ds->staged().published_bases.empty());
  const Manifest m = fetch::load_manifest(*store, *ds->view()->current_manifest).value();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("commit"));

  // Only the field's staged Track moved; the reopened handle sees it.
  auto reopened = Dataset::open("main", std::nullopt, store);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  // The new handle starts from the Ref alone, so this shows that the change is in the store and
  // not just in the first handle's memory.
  EXPECT_EQ((*reopened)->view()->field_tracks.at("x").track, test::hash_of("x v2"));
}

TEST_F(CommitTest, RefusalsKeepTheStaging) {
  const Multihash before = *ds->view()->current_manifest;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    DatasetError error;
  };
  // The bound address is noted before anything is staged, because the stale-handle message has to
  // quote it.
  const Multihash bound_x = active(before, "x").address;
  // In the first row `xy` is staged before `x`, yet the error names `x`, so the order of staging
  // does not decide which field is reported. In the second row a base exists but its address is
  // replaced with one that was never bound.
  const std::vector<Case> cases = {
      {"no recorded base: the first field in byte order is named",
       [&] {
         stage("xy", test::hash_of("xy v2"), false);
         stage("x", test::hash_of("x v2"), false);
       },
       DatasetError::protocol("commit: field `x` has a staged Track but no recorded published base; the stage that "
                              "produced it did not run under a bound session")},
      {"stale handle: the base is not the bound version",
       [&] {
         stage("x", test::hash_of("x v2"));
         ds->staged().published_bases.at("x").track = test::hash_of("older");
       },
       DatasetError::protocol("commit: field `x`'s staged work grows the version at " +
                              test::hash_of("older").to_base32() + " but the Manifest now binds " +
                              bound_x.to_base32() +
                              "; publishing it would discard the bound version (stale handle? reopen and retry)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused commit keeps its staging, so the previous row's entries are still there and must
    // be cleared by hand.
    ds->staged().tracks.clear();
    ds->staged().published_bases.clear();
    c.arrange();
    // The count is taken after `arrange` and differs by row: 2 for the missing bases and 1 for the
    // stale one.
    const size_t staged = ds->staged().tracks.size();
    auto got = ds->commit();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(ds->staged().tracks.size(), staged);
    EXPECT_EQ(ds->view()->current_manifest, before);
    EXPECT_EQ(ref_head(), before);
  }

  // The Ref moved under the handle.
  ds->staged().tracks.clear();
  ds->staged().published_bases.clear();
  stage("x", test::hash_of("x v2"));
  // The other writer's patch names no Track, so the base recorded for `x` still matches the
  // handle's Manifest. The commit fails all the same, because the Ref no longer points at the head
  // this handle knows.
  const Multihash moved = patch_registry("main", {{"kelvora.note", CborValue::text("other writer")}});
  auto conflict = ds->commit();
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), DatasetError::publish_conflict("main"));
  EXPECT_EQ(ds->staged().tracks.size(), 1u);
  // The other writer's Manifest must remain the head; the losing commit may not overwrite it.
  EXPECT_EQ(ref_head(), moved);
}

TEST(Commit, FailedFlushPublishesNothingAndKeepsTheStaging) {
  auto store = std::make_shared<FlushFailingConnector>(MemoryConnector::create());
  auto made = Dataset::create("main", schema_of({SchemaField{"x", true, FieldKind::Scalar{ScalarType::Int}}}), store,
                              kNonce, Publisher::core_package());
  ASSERT_TRUE(made.has_value()) << made.error().display();
  Dataset& ds = **made;
  const Multihash before = *ds.view()->current_manifest;
  const Manifest m = fetch::load_manifest(*store, before).value();
  // The Schema has a single field, so the first active binding is the one for `x`.
  const TrackEntry base = m.tracks.as_lineage()->active.front();
  ds.staged().tracks.insert_or_assign(
      "x", StagedTrack{"x", test::hash_of("x v2"), base.timeline, base.modality, base.kind, {0, 9}});
  ds.staged().published_bases.insert_or_assign(
      "x", TrackBindingRecord{base.timeline, base.field, base.modality, base.address});
  // The flag is set only now, after creation and staging, so that the commit's own flush is the
  // one that fails.
  store->fail_flush = true;
  auto got = ds.commit();
  ASSERT_FALSE(got.has_value());
  // Only the prefix is compared, since the rest of the message comes from the store's error.
  EXPECT_NE(got.error().display().find("commit: flush before publish: "), std::string::npos) << got.error().display();
  EXPECT_EQ(ds.staged().tracks.size(), 1u);
  EXPECT_EQ(ds.view()->current_manifest, before);
  store->fail_flush = false;
  // The same staging is committed again without being rebuilt, so a failed flush costs the caller
  // no more than a retry.
  ASSERT_TRUE(ds.commit().has_value());
  EXPECT_NE(ds.view()->current_manifest, before);
}

TEST_F(CommitTest, EntityCommitCarriesPatchAndIndex) {
  const Multihash index = test::hash_of("entity key index");
  // The queue is empty and no Track is staged, so the new Manifest owes its changes to the patch
  // and the index alone.
  WriteQueue queue("entity");
  auto patch = RegistryPatch::create({{"kelvora.entity_note", CborValue::text("v")}}, {}).value();
  auto done = ds->commit_entity(std::move(patch), queue, index);
  ASSERT_TRUE(done.has_value()) << done.error().display();
  const Manifest m = fetch::load_manifest(*store, *ds->view()->current_manifest).value();
  EXPECT_EQ(m.writer, Publisher::core_package().writer_string("entity"));
  std::optional<CborValue> note;
  // The patch names only the note. The index address is passed as a separate argument, and the
  // commit itself must add it to the registry under `kelvora.entity_keys`.
  std::optional<CborValue> keys;
  for (const auto& [k, v] : m.registry) {
    if (k == "kelvora.entity_note") note = v;
    if (k == "kelvora.entity_keys") keys = v;
  }
  EXPECT_EQ(note, CborValue::text("v"));
  // The index is recorded as a CBOR byte string holding the raw address, not as its base32 text.
  EXPECT_EQ(keys, CborValue::bytes(index.as_bytes()));
  EXPECT_EQ(ref_head(), *ds->view()->current_manifest);
}

}  // namespace open_test
}  // namespace kelvora
