// Typed hot overlays of scalar fields and the scalar field path of the cold
// append, run against datasets made by Dataset::create on a memory store.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/write_budget.h"
#include "core/object_key.h"
#include "dataset/kinds/scalar/append.h"
#include "dataset/dataset.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/id_list.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/view.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace scalar_append_test {

using append::ScalarFieldJob;
using append::ScalarValueGroup;
using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// Writes the lowest byte first whatever the host's byte order: 7 becomes 07 followed by seven zero
// bytes. The integer, timestamp and float payloads below are built this way.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// ---------------------------------------------------------------------------
// Payloads and registry lookups

TEST(TypedPayload, DecodesByValueType) {
  const std::string wrong = "protocol: hot-shard: field typed payload has wrong type";
  struct Case {
    const char* name;
    ScalarType type;
    std::vector<uint8_t> payload;
    std::optional<ScalarValue> value;  // none: refused
  };
  const double neg_zero = -0.0;
  // Integers need exactly eight bytes, so both the empty and the nine-byte payload are refused.
  // Floats must be finite: the subnormal and the largest finite magnitude pass, infinity and NaN
  // do not. A bool is a single byte, 0 or 1. Strings and categoricals may be empty in length but
  // must be valid UTF-8, which a lone 0x80 is not.
  const std::vector<Case> cases = {
      {"int", ScalarType::Int, le64(static_cast<uint64_t>(-5)), ScalarValue::integer(-5)},
      {"timestamp", ScalarType::Timestamp, le64(7), ScalarValue::timestamp(7)},
      {"empty int", ScalarType::Int, {}, std::nullopt},
      {"int of nine bytes", ScalarType::Int, std::vector<uint8_t>(9, 0), std::nullopt},
      {"float", ScalarType::Float, le64(std::bit_cast<uint64_t>(1.5)), ScalarValue::floating(1.5)},
      {"negative zero", ScalarType::Float, le64(std::bit_cast<uint64_t>(neg_zero)), ScalarValue::floating(neg_zero)},
      {"subnormal", ScalarType::Float, le64(1), ScalarValue::floating(std::bit_cast<double>(uint64_t{1}))},
      {"largest finite", ScalarType::Float, le64(0xFFEFFFFFFFFFFFFFull),
       ScalarValue::floating(-std::numeric_limits<double>::max())},
      {"infinity", ScalarType::Float, le64(std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity())),
       std::nullopt},
      {"nan", ScalarType::Float, le64(0x7FF8000000000000ull), std::nullopt},
      {"bool true", ScalarType::Bool, {1}, ScalarValue::boolean(true)},
      {"bool false", ScalarType::Bool, {0}, ScalarValue::boolean(false)},
      {"bool 2", ScalarType::Bool, {2}, std::nullopt},
      {"bool of two bytes", ScalarType::Bool, {0, 1}, std::nullopt},
      {"empty string", ScalarType::String, {}, ScalarValue::string("")},
      {"string", ScalarType::String, {'h', 0xC3, 0xA9}, ScalarValue::string("h\xC3\xA9")},
      {"categorical", ScalarType::Categorical, {'x'}, ScalarValue::categorical("x")},
      {"lone continuation byte", ScalarType::String, {0x80}, std::nullopt},
      {"categorical lone 0x80", ScalarType::Categorical, {'a', 0x80}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = hot_shard::decode_typed_payload(c.type, c.payload);
    if (c.value) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
      EXPECT_EQ(*decoded, *c.value);
    } else {
      ASSERT_FALSE(decoded.has_value());
      // Wrong length, a non-finite number and bad text are refused with the same kind and the same
      // message, so a caller cannot tell them apart.
      EXPECT_EQ(decoded.error().kind(), DatasetError::Kind::Protocol);
      EXPECT_EQ(decoded.error().display(), wrong);
    }
  }
  // Negative zero keeps its sign bit.
  const auto zero = hot_shard::decode_typed_payload(ScalarType::Float, le64(std::bit_cast<uint64_t>(neg_zero)));
  ASSERT_TRUE(zero.has_value());
  // As doubles, -0.0 and 0.0 compare equal, so the equality check in the table may not notice a
  // lost sign. Reading the sign bit does.
  EXPECT_TRUE(std::signbit(zero->get<ScalarValue::Float>()->value));
}

TEST(TypedPayload, RegistryHotShardValuesAndConversions) {
  const CborValue a = CborValue::bytes(std::vector<uint8_t>{1});
  const CborValue b = CborValue::null();
  // The map is built as a sequence of pairs, so one key can occur twice. The lookup must hand back
  // both occurrences in order, null included, which is what lets resolution refuse a repeated key
  // instead of picking one.
  CborValue::Map twice;
  twice.emplace_back(CborValue::text("algorithm"), CborValue::text("x"));
  twice.emplace_back(CborValue::text("hot_shard"), a);
  twice.emplace_back(CborValue::text("hot_shard"), b);
  const auto found = hot_shard::registry_hot_shard_values(twice);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*found[0], a);
  EXPECT_EQ(*found[1], b);

  CborValue::Map byte_key;
  // Neither key may match: the first has the same letters but is a byte string rather than text,
  // and the second is text with one extra character.
  byte_key.emplace_back(CborValue::bytes(std::vector<uint8_t>{'h', 'o', 't', '_', 's', 'h', 'a', 'r', 'd'}), a);
  byte_key.emplace_back(CborValue::text("hot_shard_"), a);
  EXPECT_TRUE(hot_shard::registry_hot_shard_values(byte_key).empty());

  // Thirty-two equal bytes do not parse as a multihash, which yields a genuine parse error. The
  // conversion must keep its message and put `protocol: ` in front, while a good hash passes
  // through unchanged.
  const auto bad = Multihash::from_bytes(std::vector<uint8_t>(32, 0x1e));
  ASSERT_FALSE(bad.has_value());
  const auto converted = hot_shard::overlay_multihash_error(bad);
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().display(), "protocol: " + bad.error().display());
  const Multihash ok = Multihash::hash_bytes(ByteView());
  EXPECT_EQ(hot_shard::overlay_multihash_error(ok).value(), ok);
}

// ---------------------------------------------------------------------------
// A dataset with a categorical field `c` (bitmap index), an int field `n`
// and a string field `s` (B-tree indexes).

class ScalarFieldTest : public test::DatasetFixture {
 protected:
  // Built together with the fixture, before SetUp runs, from the store the base fixture holds at
  // that point. The appends of one test share it, so its `direct_write` flag stays set after the
  // first write; a check that nothing was written needs a guard of its own.
  DrainGuard guard{store, "append"};

  void SetUp() override {
    create(test::schema_of({test::scalar_field("c", ScalarType::Categorical, false),
                            test::scalar_field("n", ScalarType::Int, false),
                            test::scalar_field("s", ScalarType::String, false)}),
           kNonce);
  }

  // The job the core would hand over for `field` as the handle binds it.
  ScalarFieldJob job(std::string_view field, std::vector<ScalarValueGroup> groups) {
    // `binding` refers into this view, so the pointer has to be held until the job has been built.
    const std::shared_ptr<const DatasetView> binding_pin = ds->view();
    const FieldTrack& binding = binding_pin->field_tracks.at(std::string(field));
    ScalarFieldJob out{std::string(field),
                       std::move(groups),
                       binding,
                       ds->resolved_track_entry(binding.track).value(),
                       hot_shard::active_scalar_overlay(*ds, binding.track, tag(field)).value(),
                       std::nullopt,
                       tag(field),
                       binding_pin->timeline,
                       binding_pin->cache};
    const ScalarIndex index = scalar_btree::resolve_index(scalar_btree::IndexContext::of(*ds->view()), field).value();
    // Only a B-tree index has these parameters. For the bitmap field `c` the pointer is null and
    // `btree` stays empty, so tests may dereference `btree` for `n` and `s` but not for `c`.
    if (const BTreeParams* p = index.params.btree()) {
      out.btree = append::ScalarBTreeIndex{index.algorithm, p->leaf_fanout, p->internal_fanout};
    }
    return out;
  }
  // The next job of the same field, growing the Track `grown` names.
  ScalarFieldJob next(ScalarFieldJob prior, const append::ScalarFieldResult& grown,
                      std::vector<ScalarValueGroup> groups) {
    prior.groups = std::move(groups);
    prior.field_track = grown.field_track;
    prior.cold_track = std::make_shared<const Track>(read_track(grown.field_track.track, prior.modality));
    return prior;
  }
  // Objects are stored under the hash of their bytes, so recomputing it shows that the append
  // wrote the Track under the address it reported. Decoding asks for scalar bucket entries, and
  // `value()` fails on a Track of another kind.
  Track read_track(const Multihash& address, const ModalityTag& modality) {
    const auto got =
        store->inner()->get(ObjectKey::track(ds->view()->timeline, modality, address).to_path(), std::nullopt);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(Multihash::hash_bytes(got->bytes), address);
    return Track::decode(got->bytes, ObjectKind::ScalarBucket).value();
  }
  // The anchors an entry's bitmap holds, read from its pack.
  std::vector<uint64_t> anchors_of(const ScalarBucketEntry& e, const ModalityTag& modality) {
    const auto got =
        store->inner()->get(ObjectKey::bucket(ds->view()->timeline, modality, e.bucket_address).to_path(), std::nullopt);
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    EXPECT_EQ(Multihash::hash_bytes(got->bytes), e.bucket_address);
    // The offset is widened before the addition so that the sum is made in 64 bits. An entry
    // reaching past its pack is reported here, before the slice is taken.
    EXPECT_LE(uint64_t{*e.pack_offset} + *e.byte_size, got->bytes.size());
    return id_list::decode(got->bytes.view().subspan(*e.pack_offset, *e.byte_size));
  }
  // Only for a Track holding an inline list of scalar entries, because both lookups are
  // dereferenced unchecked; a B-tree Track has no such list. The result refers into the Track, so
  // the caller must keep the Track in a variable while using it.
  static const std::vector<ScalarBucketEntry>& inline_entries(const Track& t) {
    return *t.object_index.get<TrackEntries>()->get<std::vector<ScalarBucketEntry>>();
  }
};

// The key is the value's CBOR encoding and is computed before the value is moved into the group.
// For "x" it is 0x61 followed by the letter. Anchors are passed on as given, unsorted and with
// repeats, leaving that work to the append.
ScalarValueGroup cat(std::string v, std::vector<uint64_t> anchors) {
  ScalarValue value = ScalarValue::categorical(v);
  std::vector<uint8_t> key = value.to_cbor_bytes();
  return ScalarValueGroup{std::move(value), std::move(key), std::move(anchors)};
}
// Integer keys differ in length with the value: 15 encodes as the single byte 0x0f, 100 as 0x18
// 0x64 and -1 as 0x20. Their byte order is therefore not their numeric order, which matters for
// the tree tests below.
ScalarValueGroup integer(int64_t v, std::vector<uint64_t> anchors) {
  ScalarValue value = ScalarValue::integer(v);
  std::vector<uint8_t> key = value.to_cbor_bytes();
  return ScalarValueGroup{std::move(value), std::move(key), std::move(anchors)};
}
// A string and a categorical of the same text are different values, so the field's declared type
// decides which helper to use: `s` takes this one, `c` takes `cat`.
ScalarValueGroup str(std::string v, std::vector<uint64_t> anchors) {
  ScalarValue value = ScalarValue::string(v);
  std::vector<uint8_t> key = value.to_cbor_bytes();
  return ScalarValueGroup{std::move(value), std::move(key), std::move(anchors)};
}

TEST_F(ScalarFieldTest, GroupsRepeatedAnchorsIntoOneEntry) {
  // The anchors come unsorted and with 10 twice. The append has to sort them and drop the repeat,
  // leaving 10 and 30 in the bitmap.
  auto grown = append::append_scalar_field(job("c", {cat("x", {30, 10, 10})}), guard);
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  // A successful append sets the flag on the guard; the refusals further down expect it to stay
  // clear.
  EXPECT_TRUE(guard.direct_write.load());
  const Track track = read_track(grown->field_track.track, tag("c"));
  const auto& entries = inline_entries(track);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].t_start, 10u);
  // The end is exclusive, so the last anchor 30 gives 31. The Track's own range and the staged
  // entry's coverage below follow the same rule.
  EXPECT_EQ(entries[0].t_end, 31u);
  EXPECT_EQ(entries[0].pack_offset, 0u);
  EXPECT_EQ(anchors_of(entries[0], tag("c")), (std::vector<uint64_t>{10, 30}));
  EXPECT_EQ(std::make_pair(track.t_min, track.t_max), std::make_pair(uint64_t{10}, uint64_t{31}));

  // The binding and the staged entry name the new Track.
  EXPECT_EQ(grown->field_track.modality, ds->view()->field_tracks.at("c").modality);
  EXPECT_EQ(grown->field_track.index, ds->view()->field_tracks.at("c").index);
  EXPECT_EQ(grown->entry.address, grown->field_track.track);
  EXPECT_EQ(grown->entry.field, "c");
  EXPECT_EQ(grown->entry.kind, "event");
  EXPECT_EQ(grown->entry.role, "base");
  EXPECT_EQ(grown->entry.timeline, ds->view()->timeline);
  EXPECT_EQ(grown->entry.coverage, std::make_pair(uint64_t{10}, uint64_t{31}));
}

TEST_F(ScalarFieldTest, OrdersValuesByTheirBytesAndPacksThemOnce) {
  // Raw keys: a proper prefix sorts first. Text encodings: "b" (0x61 'b')
  // before "ab" (0x62 ...).
  auto raw = [](std::vector<uint8_t> key, uint64_t anchor) {
    // The value is an empty categorical that does not match the hand-written key. The expected
    // order can only come from the key bytes, so sorting by the value would fail here.
    return ScalarValueGroup{ScalarValue::categorical(""), std::move(key), {anchor}};
  };
  // The anchors number the groups in input order, so the starts read back show how they were
  // rearranged: 5, 2, 1, 4, 3. "ab" goes last because its first byte carries the text length and
  // is 0x62, against 0x61 for "b".
  auto grown = append::append_scalar_field(
      job("c", {raw({0x61, 0x30}, 1), raw({0x61}, 2), cat("ab", {3}), cat("b", {4}), raw({0x60}, 5)}), guard);
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  const Track track = read_track(grown->field_track.track, tag("c"));
  const auto& entries = inline_entries(track);
  std::vector<std::vector<uint8_t>> keys;
  std::vector<uint64_t> starts;
  for (const auto& e : entries) {
    keys.emplace_back(e.value.view().begin(), e.value.view().end());
    starts.push_back(e.t_start);
    EXPECT_EQ(e.bucket_address, entries[0].bucket_address);
  }
  const std::vector<std::vector<uint8_t>> want = {{0x60}, {0x61}, {0x61, 0x30}, cat("b", {}).key, cat("ab", {}).key};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(starts, (std::vector<uint64_t>{5, 2, 1, 4, 3}));
  // One pack: offsets run on without gaps.
  uint64_t offset = 0;
  // Each offset must equal the sum of the sizes before it, starting at zero, so the bitmaps lie in
  // the pack in the same order as the entries.
  for (const auto& e : entries) {
    EXPECT_EQ(*e.pack_offset, offset);
    offset += *e.byte_size;
  }
  // Five values produce one bucket object. Writing a bitmap per value would give five puts here.
  EXPECT_EQ(store->count("put", ds->view()->timeline.to_base32() + "/" + std::string(tag("c").text()) + "/bucket/"), 1u);
}

TEST_F(ScalarFieldTest, BitmapIndexKeepsEarlierEntriesFirst) {
  ScalarFieldJob first = job("c", {cat("x", {5}), cat("m", {1})});
  auto one = append::append_scalar_field(first, guard);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  // "x" comes back with anchor 5, which the first append already stored, plus 7. The append does
  // not fold this into the earlier entry; the field ends up with two entries for "x" that both
  // hold 5.
  ScalarFieldJob second = next(first, *one, {cat("x", {5, 7}), cat("a", {9})});
  auto two = append::append_scalar_field(second, guard);
  ASSERT_TRUE(two.has_value()) << two.error().display();

  const Track track = read_track(two->field_track.track, tag("c"));
  const auto& entries = inline_entries(track);
  struct Row {
    std::vector<uint8_t> key;
    uint64_t t_start, t_end;
    std::vector<uint64_t> anchors;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  for (const auto& e : entries) {
    rows.push_back(Row{{e.value.view().begin(), e.value.view().end()}, e.t_start, e.t_end, anchors_of(e, tag("c"))});
  }
  // Rows are ordered by key, and for equal keys the older entry stays in front. Both "x" rows
  // start at 5, so it is their ends, 6 and 8, that show which append each came from.
  const std::vector<Row> want = {
      {cat("a", {}).key, 9, 10, {9}},
      {cat("m", {}).key, 1, 2, {1}},
      {cat("x", {}).key, 5, 6, {5}},
      {cat("x", {}).key, 5, 8, {5, 7}},
  };
  EXPECT_EQ(rows, want);
  // The earlier "x" entry names the first append's pack.
  const Track first_track = read_track(one->field_track.track, tag("c"));
  // The first Track is sorted as "m", "x", so its index 1 is the older "x". The older entry must
  // keep its pack address, and the new "x" must point at a different pack, since the earlier pack
  // is not rewritten.
  const auto& first_entries = inline_entries(first_track);
  EXPECT_EQ(entries[2].bucket_address, first_entries[1].bucket_address);
  EXPECT_NE(entries[3].bucket_address, entries[2].bucket_address);
  EXPECT_EQ(std::make_pair(track.t_min, track.t_max), std::make_pair(uint64_t{1}, uint64_t{10}));
}

TEST_F(ScalarFieldTest, BTreeFirstAppendBuildsThenInsertsCopyOnWrite) {
  // A budget on the store: every buffer must fit what was declared for it.
  store->budget = WriteBudget::create(64);
  std::vector<ScalarValueGroup> initial;
  // Values arrive in descending order and -1 comes last with unsorted anchors, so the build has to
  // sort both. Sixteen values and -1 make 17 entries. The anchors run from 10 to 40, which gives
  // the range [10, 41).
  for (int64_t v = 15; v >= 0; --v) initial.push_back(integer(v, {static_cast<uint64_t>(10 + v)}));
  initial.push_back(integer(-1, {40, 10}));
  ScalarFieldJob first = job("n", std::move(initial));
  ASSERT_TRUE(first.btree.has_value());
  EXPECT_EQ(first.btree->algorithm, kBTreeInt64Algorithm);
  // Small fanouts, so that inserts split pages.
  first.btree->leaf_fanout = 2;
  first.btree->internal_fanout = 2;
  auto one = append::append_scalar_field(first, guard);
  ASSERT_TRUE(one.has_value()) << one.error().display();
  const Track built = read_track(one->field_track.track, tag("n"));
  const auto* ref1 = built.object_index.get<ScalarBTreeReference>();
  ASSERT_NE(ref1, nullptr);
  EXPECT_EQ(ref1->total_entries, 17u);
  EXPECT_EQ(std::make_pair(built.t_min, built.t_max), std::make_pair(uint64_t{10}, uint64_t{41}));

  // Counted by the index prefix of this field, so Track and bucket writes do not mix in. A first
  // build writes each page of its tree once, which is why the count must equal the page count in
  // the reference.
  const uint64_t pages_before =
      store->count("put", ds->view()->timeline.to_base32() + "/" + std::string(tag("n").text()) + "/index/");
  EXPECT_EQ(pages_before, ref1->page_count);
  // 100 and 101 go in at the right edge, while 3 is already in the tree with anchor 13. The
  // repeated value becomes an entry of its own with anchor 5, so the total is 17 + 3 = 20, and the
  // range widens at both ends to [5, 1011).
  ScalarFieldJob second = next(first, *one, {integer(100, {1000}), integer(101, {1010}), integer(3, {5})});
  auto two = append::append_scalar_field(second, guard);
  ASSERT_TRUE(two.has_value()) << two.error().display();
  const Track grown = read_track(two->field_track.track, tag("n"));
  const auto* ref2 = grown.object_index.get<ScalarBTreeReference>();
  ASSERT_NE(ref2, nullptr);
  EXPECT_EQ(ref2->total_entries, 20u);
  EXPECT_GT(ref2->page_count, ref1->page_count);
  EXPECT_EQ(std::make_pair(grown.t_min, grown.t_max), std::make_pair(uint64_t{5}, uint64_t{1011}));

  // The full walk checks the declared page and entry counts against the tree.
  const scalar_btree::TreeSource source{*ds->view()->cache, *store, ds->view()->timeline, tag("n")};
  // The last two numbers are the fanouts set on the job by hand. They have to match it, because
  // the schema's own index parameters do not describe this tree.
  const BTreeParams params{1, 2, 2};
  auto all = scalar_btree::walk_future(source, kBTreeInt64Algorithm, params, *ref2);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 20u);
  // In CBOR -1 is 0x20, a larger byte than the encodings of 0 to 15. Finding it first shows that
  // the integer tree orders by number, unlike the bitmap field, which orders by key bytes.
  EXPECT_EQ(all->front().value.view()[0], 0x20);  // -1 first
  // Only the copied paths were written: fewer new pages than the tree holds,
  // and the first tree's pages are still reachable.
  const uint64_t pages_after =
      store->count("put", ds->view()->timeline.to_base32() + "/" + std::string(tag("n").text()) + "/index/");
  // Had the second append rewritten the whole tree, the new puts would reach its page count.
  // Staying below it means that some pages of the first tree are reused.
  EXPECT_LT(pages_after - pages_before, ref2->page_count);
  EXPECT_LE(ref2->page_count, pages_after);
  // Inserting must leave the old pages as they were, so a reader still holding the first reference
  // gets its 17 entries.
  auto old_tree = scalar_btree::walk_future(source, kBTreeInt64Algorithm, params, *ref1);
  ASSERT_TRUE(old_tree.has_value()) << old_tree.error().display();
  EXPECT_EQ(old_tree->size(), 17u);
  // Whatever the two appends reserved from the budget has to be given back by now; a remainder
  // would shrink the budget for later writes.
  EXPECT_EQ(store->budget->outstanding_bytes(), 0u);
}

// Appends of random values grow the tree by merging each batch in: after
// ten of them it has about the pages a bulk build of its entries makes.
TEST_F(ScalarFieldTest, BTreeAppendsStayAsCompactAsABulkBuild) {
  // The seed is fixed, so each run inserts the same values and the page counts compared below do
  // not vary between runs.
  std::mt19937_64 rng(3);
  uint64_t anchor = 100;
  // Shifting right by one clears the sign bit, so the values fit a signed integer and are
  // non-negative. The anchor counter is captured by reference and runs on across batches, which
  // gives the 600 entries distinct anchors.
  const auto batch = [&] {
    std::vector<ScalarValueGroup> out;
    for (int i = 0; i < 60; ++i) out.push_back(integer(static_cast<int64_t>(rng() >> 1), {anchor++}));
    return out;
  };
  ScalarFieldJob grown_job = job("n", batch());
  ASSERT_TRUE(grown_job.btree.has_value());
  grown_job.btree->leaf_fanout = 16;
  grown_job.btree->internal_fanout = 4;
  auto grown = append::append_scalar_field(grown_job, guard);
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  for (int round = 1; round < 10; ++round) {
    // The next job is built from the last result before `grown` is overwritten. The hand-set
    // fanouts travel along inside the job.
    grown_job = next(grown_job, *grown, batch());
    grown = append::append_scalar_field(grown_job, guard);
    ASSERT_TRUE(grown.has_value()) << grown.error().display();
  }
  const Track track = read_track(grown->field_track.track, tag("n"));
  const auto* reference = track.object_index.get<ScalarBTreeReference>();
  ASSERT_NE(reference, nullptr);
  const scalar_btree::TreeSource source{*ds->view()->cache, *store, ds->view()->timeline, tag("n")};
  // Reads the whole tree back with the job's fanouts, 16 and 4. The entries then serve as input to
  // the bulk build, so both trees hold the same 600 entries, ten batches of 60, under the same
  // fanouts.
  auto all = scalar_btree::walk_future(source, kBTreeInt64Algorithm, BTreeParams{1, 16, 4}, *reference);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 600u);
  const auto bulk = scalar_btree::build(kBTreeInt64Algorithm, 16, 4, *all);
  ASSERT_TRUE(bulk.has_value()) << bulk.error().display();
  // Whole-number form of allowing at most one and a half times the bulk build's pages: against a
  // bulk tree of 50 pages, 75 would still pass and 76 would not.
  EXPECT_LE(reference->page_count * 2, bulk->reference.page_count * 3)
      << reference->page_count << " pages, bulk " << bulk->reference.page_count;
}

TEST_F(ScalarFieldTest, RefusalsBeforeAnythingIsWritten) {
  // No object is stored under this address, so an append that tried to follow it would answer with
  // some other error than the ones expected below.
  const Multihash root = Multihash::hash_bytes(as_bytes(std::string_view("root")));
  // Starts from a regular job and swaps only the cold Track for one over [0, 10) with the given
  // index. The binding keeps its address, so the mismatch sits in the Track alone.
  auto with_cold = [&](std::string_view field, ObjectIndex index) {
    ScalarFieldJob j = job(field, {integer(1, {1})});
    j.cold_track = std::make_shared<const Track>(Track{j.field_track.modality, ds->view()->timeline, 0, 10, index, {}});
    return j;
  };
  ScalarFieldJob unsupported = job("n", {integer(1, {1})});
  unsupported.btree->algorithm = "kelvora.btree-quantum";
  ScalarFieldJob bitmap_on_tree = with_cold("c", ScalarBTreeReference{root, 1, 1, 1});
  ScalarFieldJob non_empty = job("n", {integer(1, {1})});
  // One inline entry is enough for the refusal: a tree field may start from an empty list, but
  // entries already kept inline are not carried over into a tree.
  non_empty.cold_track = std::make_shared<const Track>(
      Track{non_empty.field_track.modality,
            ds->view()->timeline,
            0,
            10,
            TrackEntries(std::vector<ScalarBucketEntry>{
                {Bytes::copy_from(ByteView(integer(1, {}).key)), 0, 1, root, std::nullopt, std::nullopt}}),
            {}});
  struct Case {
    const char* name;
    ScalarFieldJob job;
    std::string error;
  };
  // The numbers in a B-tree reference are page count, entry count and height, in that order, and a
  // zero in any one of them is refused. The fragment list is refused although it is empty, so an
  // empty list still has to be of the scalar kind.
  const std::vector<Case> cases = {
      {"zero entries", with_cold("n", ScalarBTreeReference{root, 1, 0, 1}),
       "protocol: scalar B-tree reference contains a zero count"},
      {"zero pages", with_cold("n", ScalarBTreeReference{root, 0, 1, 1}),
       "protocol: scalar B-tree reference contains a zero count"},
      {"zero height", with_cold("n", ScalarBTreeReference{root, 1, 1, 0}),
       "protocol: scalar B-tree reference contains a zero count"},
      {"unsupported algorithm", unsupported, "protocol: unsupported scalar index algorithm `kelvora.btree-quantum`"},
      {"bitmap over a tree", bitmap_on_tree, "protocol: bitmap ScalarIndex points at a scalar B-tree Track"},
      {"tree over a non-empty list", non_empty, "protocol: B-tree ScalarIndex has a non-empty inline Track"},
      {"paged Track", with_cold("n", PagedReference{root, 1, 1, 1, 2}),
       "protocol: scalar field points at a time-keyed pager or unresolved hot overlay"},
      {"fragment list", with_cold("c", TrackEntries(std::vector<FragmentEntry>{})),
       "protocol: expected ScalarBucket track, got Fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the recorded calls so that the put count covers this case alone. The guard is new for
    // the same reason: a flag set by an earlier append would hide whether this one wrote.
    store->clear();
    DrainGuard fresh{store, "append"};
    auto r = append::append_scalar_field(c.job, fresh);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(store->count("put"), 0u);
    EXPECT_FALSE(fresh.direct_write.load());
  }

  // A value that is not a key of the tree's type.
  ScalarFieldJob mistyped = job("n", {str("x", {1})});
  auto r = append::append_scalar_field(mistyped, guard);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("protocol: scalar B-tree key: ")) << r.error().display();
}

TEST_F(ScalarFieldTest, PageWrittenUnderAnotherAddressIsRefused) {
  // A tree of a single entry, enough to have a real page whose bytes and address match. The entry
  // points at no stored pack, which does not matter here because only pages are written.
  auto built = scalar_btree::build(kBTreeStringAlgorithm, 4, 4,
                                   {ScalarBucketEntry{Bytes::copy_from(ByteView(str("a", {}).key)), 1, 2,
                                                      Multihash::hash_bytes(ByteView()), 0u, 3u}});
  ASSERT_TRUE(built.has_value()) << built.error().display();
  // Changes are made on a copy. `built` keeps the correct page, from which the expected message
  // takes the hash of the real bytes.
  std::vector<scalar_btree::BuiltPage> pages = built->pages;
  const Multihash planned = Multihash::hash_bytes(as_bytes(std::string_view("elsewhere")));
  // Only the address is altered and the bytes stay as built, so the difference can be found only
  // by hashing the page again.
  pages[0].address = planned;
  store->clear();
  auto r = append::detail::write_btree_pages(guard, ds->view()->timeline, tag("s"), pages);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "protocol: scalar B-tree page written as " +
                                     Multihash::hash_bytes(ByteView(built->pages[0].bytes)).to_base32() +
                                     ", expected " + planned.to_base32());
  // The refusal has to come before the put; otherwise an object would be left behind that no Track
  // names.
  EXPECT_EQ(store->count("put"), 0u);
}

TEST_F(ScalarFieldTest, PacksSplitBeforeTheirOffsetsOverflow) {
  std::vector<ScalarValueGroup> groups;
  // Six values, "a" to "f", each with its own index and 100 as anchors. With two small ids apiece
  // the bitmaps serialize to the same length, which the size check below confirms.
  for (int i = 0; i < 6; ++i) groups.push_back(str(std::string(1, static_cast<char>('a' + i)), {uint64_t(i), 100}));
  ScalarFieldJob j = job("s", groups);
  const uint64_t one = util::roaring_serialize_ids(std::vector<uint64_t>{0, 100}).size();
  // Room for two bitmaps per pack.
  auto grown = append::detail::append_scalar_field(j, guard, 2 * one + 1);
  ASSERT_TRUE(grown.has_value()) << grown.error().display();
  const Track track = read_track(grown->field_track.track, tag("s"));
  const scalar_btree::TreeSource source{*ds->view()->cache, *store, ds->view()->timeline, tag("s")};
  auto all = scalar_btree::walk_future(source, kBTreeStringAlgorithm, BTreeParams{},
                                       *track.object_index.get<ScalarBTreeReference>());
  ASSERT_TRUE(all.has_value()) << all.error().display();
  ASSERT_EQ(all->size(), 6u);
  std::vector<Multihash> packs;
  for (size_t i = 0; i < all->size(); ++i) {
    const ScalarBucketEntry& e = (*all)[i];
    // Even positions open a pack and odd ones follow directly behind, so the offsets alternate
    // between 0 and the size of one bitmap.
    EXPECT_EQ(*e.pack_offset, (i % 2) * one);
    EXPECT_EQ(*e.byte_size, one);
    EXPECT_EQ(anchors_of(e, tag("s")), (std::vector<uint64_t>{i, 100}));
    // Compares with the last address only, so this counts runs of entries sharing a pack. Three
    // runs mean that the packs are filled in key order, without returning to an earlier one.
    if (packs.empty() || packs.back() != e.bucket_address) packs.push_back(e.bucket_address);
  }
  EXPECT_EQ(packs.size(), 3u);

  // A bitmap no pack can address is refused before anything is written,
  // even after values that would fit.
  const std::vector<uint64_t> spread = {0, uint64_t{1} << 33, uint64_t{2} << 33, uint64_t{3} << 33};
  const uint64_t big = util::roaring_serialize_ids(spread).size();
  // Guards the case itself: if the serialized form became small enough to fit the limit, the
  // refusal below would no longer be exercised.
  ASSERT_GT(big, 2 * one + 1);
  ScalarFieldJob oversized = job("s", groups);
  // "z" sorts after the six values that fit, so an append writing packs as it goes would already
  // have stored some before reaching it. The sizes must be checked for the whole job first.
  oversized.groups.push_back(str("z", spread));
  store->clear();
  auto too_big = append::detail::append_scalar_field(oversized, guard, 2 * one + 1);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().display(), "protocol: scalar field `s`: the anchors of one value take " +
                                           std::to_string(big) + " bytes, more than a scalar pack can address (" +
                                           std::to_string(2 * one + 1) + ")");
  EXPECT_EQ(store->count("put"), 0u);
}

// ---------------------------------------------------------------------------
// Typed hot overlays, built by hand on top of a base the append wrote.

class OverlayTest : public ScalarFieldTest {
 protected:
  // The cold base of `c`, covering [0, 100), and its binding.
  Multihash base = Multihash::hash_bytes(ByteView());
  // Empty until SetUp fills it from the append's result. The entry has the form of one kept in a
  // Manifest, so cases can use it as the active binding, as retained lineage, or as a pattern for
  // `entry_for`.
  std::optional<TrackEntry> base_entry;
  // The empty Track `c` was created with, and its binding.
  Multihash empty_base = Multihash::hash_bytes(ByteView());
  std::optional<TrackEntry> empty_entry;
  // The current Manifest.
  Manifest published;

  void SetUp() override {
    ScalarFieldTest::SetUp();
    // Taken before the append below. The append leaves the dataset's binding alone, so both this
    // address and the Manifest describe `c` as it was created.
    empty_base = ds->view()->field_tracks.at("c").track;
    const CurrentManifest current = ds->load_current_manifest().value();
    published = *current.manifest;
    for (const TrackEntry& e : published.tracks.as_lineage()->active) {
      if (e.field == "c") empty_entry = e;
    }
    // Anchors 0 and 99 set the limits of the base, [0, 100), against which the overlay cases place
    // their anchors. The base is stored but not bound, so a case has to install it before it takes
    // effect.
    auto grown = append::append_scalar_field(job("c", {cat("a", {0, 99}), cat("b", {50})}), guard);
    ASSERT_TRUE(grown.has_value()) << grown.error().display();
    base = grown->field_track.track;
    base_entry = grown->entry;
    ASSERT_TRUE(empty_entry.has_value());
  }

  // Stores a shard whose items get the text "v" plus their anchor, so 100 carries "v100". `parent`
  // is the address the shard claims to lie over and `kind` its value type; both are written
  // unchecked, which lets a case make them disagree with the Track or the schema. The address is
  // the hash of the encoded bytes.
  Multihash shard(const Multihash& parent, std::vector<uint64_t> anchors, ScalarType kind = ScalarType::Categorical) {
    // The numbers 11, 5 and 6 come back as `published_at`, `flush_threshold` and `ttl_seconds` of
    // the resolved shard. Being different, they would show a mix-up between the three.
    TypedHotShard s{{}, 11, 5, 6, kind, parent};
    for (uint64_t a : anchors) {
      const std::string v = "v" + std::to_string(a);
      s.items.push_back(TypedHotShardItem{{v.begin(), v.end()}, a});
    }
    const std::vector<uint8_t> bytes = s.to_canonical_cbor().value();
    return put_object(ObjectKey::hot_shard(ds->view()->timeline, tag("c"), Multihash::hash_bytes(bytes)), bytes);
  }
  // Stores a Track whose index names a base and a shard instead of listing entries. The range is
  // taken as given, including ones that resolution must refuse, and it is part of the hashed
  // bytes: the same base and shard under another range give another address.
  Multihash overlay_track(const Multihash& over, const Multihash& hot, uint64_t t_min, uint64_t t_max) {
    const Track t{
        std::string(tag("c").text()), ds->view()->timeline, t_min, t_max, ObjectIndex::HotOverlay{over, hot}, {}};
    const std::vector<uint8_t> bytes = t.encode_with_init_segment(ObjectKind::ScalarBucket).value();
    return put_object(ObjectKey::track(ds->view()->timeline, tag("c"), Multihash::hash_bytes(bytes)), bytes);
  }
  // Field, modality and the other parts stay as in `like`; only the address and the coverage
  // change. The coverage should repeat the range the Track was encoded with.
  static TrackEntry entry_for(const TrackEntry& like, const Multihash& address, uint64_t t_min, uint64_t t_max) {
    TrackEntry e = like;
    e.address = address;
    e.coverage = {t_min, t_max};
    return e;
  }
  // The registry value of c's modality with `hot_shard` entries appended.
  CborValue registry_value(std::vector<CborValue> hot_shards) {
    const RegistryMatch m = Registry::find(published.registry, tag("c").text());
    CborValue::Map map = *m.value().as_map();
    for (CborValue& v : hot_shards) map.emplace_back(CborValue::text("hot_shard"), std::move(v));
    return CborValue::map(std::move(map));
  }
  // Installs, as the handle's current Manifest, the published one with c
  // bound to `active`, `lineage` retained and c's registry value replaced.
  void install(const TrackEntry& active, std::vector<TrackEntry> lineage, std::optional<CborValue> value) {
    Manifest m = published;
    for (TrackEntry& e : m.tracks.as_lineage()->active) {
      if (e.field == "c") e = active;
    }
    for (TrackEntry& e : lineage) m.tracks.as_lineage()->lineage.push_back(std::move(e));
    ManifestFields registry;
    // Rebuilds the registry in its original order. The entry for `c` gets the new value, or is
    // left out altogether when none is given, which is how the missing entry case arises.
    for (auto& [k, v] : m.registry) {
      if (k != tag("c").text())
        registry.emplace_back(k, v);
      else if (value)
        registry.emplace_back(k, *value);
    }
    m.registry = std::move(registry);
    test::install_manifest(*ds, std::move(m));
    test::rebind_track(*ds, "c", active.address);
  }
  static CborValue hash_value(const Multihash& h) {
    return CborValue::bytes(std::vector<uint8_t>(h.as_bytes().begin(), h.as_bytes().end()));
  }
};

TEST_F(OverlayTest, ResolutionTable) {
  // The expected text is taken from the parser itself, so the table checks that its message is
  // passed on without repeating the wording.
  const std::string mh32 = Multihash::from_bytes(std::vector<uint8_t>(32, 0x1e)).error().display();
  struct Case {
    const char* name;
    // Builds the arrangement; returns nothing.
    std::function<void()> arrange;
    std::string error;                   // empty: resolves
    std::vector<uint64_t> anchors = {};  // of a resolved overlay
  };
  // Writes a shard and an overlay Track over `over`, then binds `c` to them with a registry that
  // names that shard. Unless `parent` is given, the shard claims the same base as the Track, so a
  // case departs from a valid arrangement only where its arguments say so.
  auto overlay_case = [&](Multihash over, std::vector<uint64_t> anchors, uint64_t o_min, uint64_t o_max,
                          std::vector<TrackEntry> lineage, ScalarType kind = ScalarType::Categorical,
                          std::optional<Multihash> parent = std::nullopt) {
    // The inner function runs long after this call has returned, so the arguments are captured by
    // copy; references to them would dangle.
    return [=, this] {
      const Multihash hot = shard(parent.value_or(over), anchors, kind);
      const Multihash track = overlay_track(over, hot, o_min, o_max);
      install(entry_for(*base_entry, track, o_min, o_max), lineage, registry_value({hash_value(hot)}));
    };
  };
  // The overlay is sound throughout: anchor 100 over the base, range [0, 200), base retained. Only
  // the registry's `hot_shard` values vary, so the outcome depends on them alone.
  auto registry_case = [&](std::vector<CborValue> values) {
    return [=, this] {
      const Multihash hot = shard(base, {100});
      const Multihash track = overlay_track(base, hot, 0, 200);
      install(entry_for(*base_entry, track, 0, 200), {*base_entry}, registry_value(values));
    };
  };
  const Multihash stranger = Multihash::hash_bytes(as_bytes(std::string_view("stranger")));
  // Hot anchors must lie past the base's end and inside the overlay: over [0, 100) with coverage
  // [0, 200), 99 and 200 are refused and 100 is accepted. Coverage must enclose the base, so it
  // may neither start at 10 nor end at 90. An empty base sets no such limit, and the overlay may
  // begin at 40. A null `hot_shard` counts as none, which suits a cold binding but not an overlay.
  const std::vector<Case> cases = {
      {"cold binding, no hot_shard", [&] { install(*base_entry, {}, registry_value({})); }, ""},
      {"cold binding, null hot_shard", [&] { install(*base_entry, {}, registry_value({CborValue::null()})); }, ""},
      {"cold binding named by the registry", [&] { install(*base_entry, {}, registry_value({hash_value(stranger)})); },
       "protocol: scalar hot reference requires hot-overlay-v1 Track"},
      {"base only in the lineage list", overlay_case(base, {100, 150}, 0, 200, {*base_entry}), "", {100, 150}},
      {"anchor 99 over a base [0, 100)", overlay_case(base, {99}, 0, 200, {*base_entry}),
       "protocol: typed hot anchor violates append-only cold extent or overlay coverage"},
      {"anchor at the overlay end", overlay_case(base, {200}, 0, 200, {*base_entry}),
       "protocol: typed hot anchor violates append-only cold extent or overlay coverage"},
      {"coverage excluding the base", overlay_case(base, {150}, 10, 200, {*base_entry}),
       "protocol: hot overlay coverage excludes its cold base"},
      {"coverage ending inside the base", overlay_case(base, {}, 0, 90, {*base_entry}),
       "protocol: hot overlay coverage excludes its cold base"},
      {"empty base", overlay_case(empty_base, {40, 41}, 40, 60, {*empty_entry}), "", {40, 41}},
      {"empty base, anchor before the overlay", overlay_case(empty_base, {39}, 40, 60, {*empty_entry}),
       "protocol: typed hot anchor violates append-only cold extent or overlay coverage"},
      {"base not retained", overlay_case(base, {100}, 0, 200, {}),
       "protocol: hot overlay cold base is not retained in lineage"},
      {"base bound under another modality", overlay_case(base, {100}, 0, 200, {[&] {
                                                           // Address and coverage stay right and only the
                                                           // modality names another field, so finding the
                                                           // base's address in the lineage is not enough: it
                                                           // must be retained for this field.
                                                           TrackEntry e = *base_entry;
                                                           e.modality = "scalar.cat.field=d";
                                                           return e;
                                                         }()}),
       "protocol: hot overlay cold base is not retained in lineage"},
      {"parent mismatch", overlay_case(base, {100}, 0, 200, {*base_entry}, ScalarType::Categorical, stranger),
       "protocol: typed HotShard parent/kind differs from bound Track/Schema"},
      {"kind mismatch", overlay_case(base, {100}, 0, 200, {*base_entry}, ScalarType::String),
       "protocol: typed HotShard parent/kind differs from bound Track/Schema"},
      {"null while bound to an overlay", registry_case({CborValue::null()}),
       "protocol: scalar hot Track/registry reference mismatch"},
      {"no hot_shard while bound to an overlay", registry_case({}),
       "protocol: scalar hot Track/registry reference mismatch"},
      {"another shard in the registry", registry_case({hash_value(stranger)}),
       "protocol: scalar hot Track/registry reference mismatch"},
      {"32-byte value", registry_case({CborValue::bytes(std::vector<uint8_t>(32, 0x1e))}), "protocol: " + mh32},
      {"repeated key", registry_case({CborValue::null(), CborValue::null()}),
       "protocol: duplicate scalar hot_shard key"},
      {"text value", registry_case({CborValue::text("x")}), "protocol: scalar registry hot_shard must be a multihash"},
      {"registry entry missing", [&] { install(*base_entry, {}, std::nullopt); },
       "protocol: missing or ambiguous scalar registry entry"},
      {"registry entry not a map", [&] { install(*base_entry, {}, CborValue::text("x")); },
       "protocol: scalar registry must be a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Drops the recorded calls but not the stored objects, since the resolution that follows still
    // reads what the case has just written.
    store->clear();
    auto resolved = hot_shard::resolve_typed_overlay(*ds, "c");
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
    // A row with neither error nor anchors stands for a cold field: the call succeeds and holds no
    // overlay, which differs from a refusal.
    if (c.anchors.empty()) {
      EXPECT_FALSE(resolved->has_value());
      // A plain cold field reads its bound Track (through the cache) and
      // neither a base nor a shard.
      EXPECT_LE(store->count("get"), 1u);
      EXPECT_EQ(
          store->count("get", ds->view()->timeline.to_base32() + "/" + std::string(tag("c").text()) + "/hot-shard/"),
          0u);
      const auto values = hot_shard::typed_values_by_anchor(*ds, "c");
      ASSERT_TRUE(values.has_value());
      EXPECT_FALSE(values->has_value());
      continue;
    }
    ASSERT_TRUE(resolved->has_value());
    std::vector<uint64_t> anchors;
    for (const auto& item : (*resolved)->items) anchors.push_back(item.anchor);
    EXPECT_EQ(anchors, c.anchors);
    EXPECT_EQ((*resolved)->published_at, 11u);
    EXPECT_EQ((*resolved)->flush_threshold, 5u);
    EXPECT_EQ((*resolved)->ttl_seconds, 6u);
    EXPECT_EQ(static_cast<ScalarType::Value>((*resolved)->value_type), ScalarType::Categorical);
  }
  // Fields without a scalar declaration have no overlay.
  EXPECT_FALSE(hot_shard::resolve_typed_overlay(*ds, "nope").value().has_value());
}

TEST_F(OverlayTest, NestedOverlayIsRefused) {
  // Two complete overlays are stacked: the inner covers [0, 200) over the cold base, the outer
  // covers [0, 400) with the inner as its base. Anchor 300 lies past the inner one, the parent
  // matches, the inner Track is retained and the registry names the outer shard, so the nesting is
  // the only ground for refusal.
  const Multihash inner_hot = shard(base, {100});
  const Multihash inner = overlay_track(base, inner_hot, 0, 200);
  const Multihash hot = shard(inner, {300});
  const Multihash outer = overlay_track(inner, hot, 0, 400);
  install(entry_for(*base_entry, outer, 0, 400), {entry_for(*base_entry, inner, 0, 200)},
          registry_value({hash_value(hot)}));
  auto resolved = hot_shard::resolve_typed_overlay(*ds, "c");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(), "protocol: hot overlay base must be a cold scalar Track (no nesting)");
}

TEST_F(OverlayTest, ActiveScalarOverlayAndValuesByAnchor) {
  // A cold Track is returned as it is, without looking at the registry (here
  // one that resolution would refuse).
  install(*base_entry, {}, CborValue::text("not a map"));
  store->clear();
  auto cold = hot_shard::active_scalar_overlay(*ds, base, tag("c"));
  ASSERT_TRUE(cold.has_value()) << cold.error().display();
  EXPECT_EQ(inline_entries(**cold).size(), 2u);
  EXPECT_FALSE(hot_shard::resolve_typed_overlay(*ds, "c").has_value());

  // An overlay yields its cold base, and its values come back by anchor.
  const Multihash hot = shard(base, {100, 110, 120});
  const Multihash track = overlay_track(base, hot, 0, 200);
  install(entry_for(*base_entry, track, 0, 200), {*base_entry}, registry_value({hash_value(hot)}));
  auto under = hot_shard::active_scalar_overlay(*ds, track, tag("c"));
  ASSERT_TRUE(under.has_value()) << under.error().display();
  // The overlay runs to 200 and the base to 100, so matching the base's end shows that the cold
  // Track came back and not the overlay.
  EXPECT_EQ(read_track(base, tag("c")).t_max, (*under)->t_max);
  EXPECT_EQ(inline_entries(**under).size(), 2u);
  auto values = hot_shard::typed_values_by_anchor(*ds, "c");
  ASSERT_TRUE(values.has_value()) << values.error().display();
  ASSERT_TRUE(values->has_value());
  const std::map<uint64_t, ScalarValue> want = {{100, ScalarValue::categorical("v100")},
                                                {110, ScalarValue::categorical("v110")},
                                                {120, ScalarValue::categorical("v120")}};
  EXPECT_EQ(**values, want);

  // An overlay the Manifest binds but the handle no longer does is refused.
  const Multihash stray = overlay_track(base, hot, 0, 300);
  install(entry_for(*base_entry, stray, 0, 300), {*base_entry}, registry_value({hash_value(hot)}));
  // `install` has just bound the stray overlay in both places. Rebinding moves only the handle
  // back to the earlier one, which leaves the Manifest and the handle naming different Tracks.
  test::rebind_track(*ds, "c", track);
  auto refused = hot_shard::active_scalar_overlay(*ds, stray, tag("c"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "protocol: hot overlay is not the active scalar binding");
}

}  // namespace scalar_append_test
}  // namespace kelvora
