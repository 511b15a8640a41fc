// Point reads over scalar fields: the tombstone-aware scalar query and the
// distinct values of a field with their live counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/iter/point_reads.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "protocol/track/hot_shard/typed.h"
#include "support/dataset_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace point_reads_test {

using test::RecordingConnector;
using Anchors = std::vector<uint64_t>;
using Counts = std::vector<std::pair<ScalarValue, uint64_t>>;

// Builds a small dataset with two cold appends, then checks query_scalar and distinct_values
// against hand-computed anchors and counts. Tests vary the shared `ds` through the fixture:
// overlay adds hot values, tombstone hides anchors, and rebind_c swaps in edited bucket entries
// for field c. Such changes have to come before the call under test, since each result depends on
// the dataset's state at that moment. The last tests feed in odd or broken entries to pin down
// what is tolerated, what is refused and how many bucket objects are read.
constexpr std::array<uint8_t, 16> kNonce = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5};

ScalarValue cat_v(std::string v) { return ScalarValue::categorical(std::move(v)); }
ScalarValue int_v(int64_t v) { return ScalarValue::integer(v); }

// Encodes the ids as a CBOR array in the order given, with repeats kept, so a test can store a
// bucket payload that is unsorted or holds duplicates.
std::vector<uint8_t> cbor_ids(const std::vector<int64_t>& ids) {
  CborValue::Array items;
  for (int64_t id : ids) items.push_back(CborValue::integer(id));
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::array(std::move(items))).has_value());
  return out;
}

// Sets only c and n. Field e is left out on purpose, so that it is declared but has no values to
// find.
Sample row(uint64_t anchor, std::string c, int64_t n) {
  Sample out;
  out.anchor = anchor;
  out.fields.emplace("c", SampleValue::Scalar{cat_v(std::move(c))});
  out.fields.emplace("n", SampleValue::Scalar{int_v(n)});
  return out;
}

// A dataset made by two cold appends:
//   anchor  10  20  30  40  50   60
//   c       a   bb  a   c   bb   zz
//   n       5   -1  0   -3  200  5
// c is categorical (bitmap index), n an int with a B-tree index; e never
// gets a value.
class PointReadsTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside create only leaves create itself. The wrapper makes SetUp stop as
    // well, before it uses `ds`.
    ASSERT_NO_FATAL_FAILURE(create(test::schema_of({test::scalar_field("c", ScalarType::Categorical, false),
                                                    test::scalar_field("n", ScalarType::Int, false),
                                                    test::scalar_field("e", ScalarType::Int, false),
                                                    test::embedding_field("emb", 2, "kelvora.lsh-cosine", false)}),
                                   kNonce));
    auto first = ds->append({row(10, "a", 5), row(20, "bb", -1), row(30, "a", 0), row(40, "c", -3)});
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // "bb" and the integer 5 already occur in the first append, so their anchors have to be
    // gathered from both appends: 20 and 50 for "bb", 10 and 60 for 5.
    auto second = ds->append({row(50, "bb", 200), row(60, "zz", 5)});
    ASSERT_TRUE(second.has_value()) << second.error().display();
  }

  size_t bucket_gets() const { return gets_of("/bucket/"); }
  std::vector<ScalarBucketEntry> inline_of(std::string_view field) { return test::inline_scalar_entries(*ds, field); }
  // Binds c to a copy of its Track whose inline entries are `entries`.
  void rebind_c(const std::vector<ScalarBucketEntry>& entries) {
    test::bind_scalar_entries(*ds, *store->inner(), "c", entries);
  }
  // Looks an entry up by its encoded key bytes, the form in which entries store their value. The
  // result refers into the caller's vector, so callers copy it before they add to that vector.
  const ScalarBucketEntry& entry_of(const std::vector<ScalarBucketEntry>& entries, const ScalarValue& value) {
    const std::vector<uint8_t> key = value.to_cbor_bytes();
    const auto it =
        std::ranges::find_if(entries, [&](const auto& e) { return std::ranges::equal(e.value.view(), key); });
    EXPECT_NE(it, entries.end());
    return *it;
  }
  void overlay_c(const std::vector<std::pair<uint64_t, std::string>>& values) { overlay("c", values); }
  Counts distinct(std::string_view field) {
    auto got = iter::distinct_values(*ds, field);
    // Without this check a failed call would look like a field with no values, because the next
    // line turns an error into an empty list.
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(Counts{});
  }
};

TEST_F(PointReadsTest, QueryScalarIsSortedDistinctAndLive) {
  // Only c gets hot values, so anchors 100, 110 and 120 can never appear in a result for n.
  overlay_c({{100, "a"}, {110, "zz"}, {120, "a"}});
  tombstone({30, 120});
  struct Case {
    std::string_view field;
    ScalarOp op;
    ScalarValue value;
    Anchors want;
  };
  // For Eq "a" the cold anchors 10 and 30 join the hot 100 and 120, and the tombstones leave 10
  // and 100. Ge "bb" includes anchor 40 with "c", so the comparison follows text order and not the
  // key-byte order used by distinct_values. A value that is not present, or a field without
  // values, gives an empty list and no error.
  const std::vector<Case> cases = {
      {"c", ScalarOp::Eq, cat_v("a"), {10, 100}},
      {"c", ScalarOp::Ne, cat_v("a"), {20, 40, 50, 60, 110}},
      {"c", ScalarOp::Ge, cat_v("bb"), {20, 40, 50, 60, 110}},
      {"c", ScalarOp::Eq, cat_v("nope"), {}},
      {"n", ScalarOp::Eq, int_v(5), {10, 60}},
      {"n", ScalarOp::Le, int_v(0), {20, 40}},
      {"n", ScalarOp::Gt, int_v(1000), {}},
      {"e", ScalarOp::Eq, int_v(5), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::string(scalar_op_symbol(c.op)) + " " + c.value.debug());
    auto got = iter::query_scalar(*ds, c.field, c.op, c.value);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PointReadsTest, QueryScalarPassesIndexErrorsOn) {
  struct Case {
    std::string_view field;
    ScalarOp op;
    ScalarValue value;
  };
  // In turn: an undeclared field, an embedding field, a value of the wrong type for the field, and
  // an operator that the index query refuses.
  const std::vector<Case> cases = {
      {"missing", ScalarOp::Eq, int_v(1)},
      {"emb", ScalarOp::Eq, int_v(1)},
      {"n", ScalarOp::Eq, cat_v("a")},
      {"c", ScalarOp::In, cat_v("a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + std::string(scalar_op_symbol(c.op)));
    // The expected text comes from the index query itself, so this test requires the message to
    // pass through unchanged without fixing its wording.
    auto want = fetch::query_scalar_index(*ds, c.field, c.op, c.value);
    ASSERT_FALSE(want.has_value());
    auto got = iter::query_scalar(*ds, c.field, c.op, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), want.error().display());
  }
}

// Values come in key-byte order: a shorter text first, non-negative
// integers ascending, then negative ones from -1 down.
TEST_F(PointReadsTest, DistinctValuesInKeyByteOrder) {
  EXPECT_EQ(distinct("c"), (Counts{{cat_v("a"), 2}, {cat_v("c"), 1}, {cat_v("bb"), 2}, {cat_v("zz"), 1}}));
  // The CBOR keys explain the order: 0 is 00, 5 is 05, 200 is 18 c8, -1 is 20 and -3 is 22,
  // compared byte by byte.
  EXPECT_EQ(distinct("n"), (Counts{{int_v(0), 1}, {int_v(5), 2}, {int_v(200), 1}, {int_v(-1), 1}, {int_v(-3), 1}}));
  EXPECT_EQ(distinct("e"), Counts{});
}

// Cold values whose anchors are all tombstoned stay with count 0; hot values
// whose anchors are all tombstoned are not listed; an anchor held by a
// value's two buckets counts once (see DistinctValuesOverOddEntries).
TEST_F(PointReadsTest, DistinctValuesCountLiveAnchorsOnce) {
  overlay_c({{100, "a"}, {110, "new"}, {120, "gone"}});
  tombstone({20, 30, 40, 50, 120});
  // "a" keeps cold anchor 10 and hot anchor 100, giving 2. "gone" existed only at the tombstoned
  // hot anchor 120 and is missing, while the cold "c" and "bb" remain with 0.
  EXPECT_EQ(distinct("c"),
            (Counts{{cat_v("a"), 2}, {cat_v("c"), 0}, {cat_v("bb"), 0}, {cat_v("zz"), 1}, {cat_v("new"), 1}}));
  // Tombstones apply to anchors, not to fields, so the same set also empties the counts for 0,
  // 200, -1 and -3. The value 5 keeps anchors 10 and 60.
  EXPECT_EQ(distinct("n"), (Counts{{int_v(0), 0}, {int_v(5), 2}, {int_v(200), 0}, {int_v(-1), 0}, {int_v(-3), 0}}));
}

// Repeated entries, whole-object entries with byte_size 0, empty packs and
// keys that are not of the field's type; each bucket object is read once.
TEST_F(PointReadsTest, DistinctValuesOverOddEntries) {
  std::vector<ScalarBucketEntry> entries = inline_of("c");
  const ScalarBucketEntry a = entry_of(entries, cat_v("a"));
  ScalarBucketEntry not_categorical = a;
  // The byte 07 is the CBOR integer 7, which cannot be a key of a categorical field. The expected
  // list has no trace of it, so such an entry is skipped and does not fail the call.
  not_categorical.value = Bytes(std::vector<uint8_t>{0x07});
  ScalarBucketEntry whole = a;
  whole.value = Bytes(cat_v("q").to_cbor_bytes());
  // Anchor 70 is listed twice but counts once, so "q" is expected with 2.
  whole.bucket_address = put_bucket("c", cbor_ids({70, 80, 70}));
  whole.pack_offset = 3;
  // A size of 0 means the whole object, and the offset of 3 set above is then ignored. Reading
  // from byte 3 would not yield the full list of ids.
  whole.byte_size = 0;
  ScalarBucketEntry empty = whole;
  empty.value = Bytes(cat_v("e").to_cbor_bytes());
  // A zero-length payload means no anchors: "e" is still listed, with count 0.
  empty.bucket_address = put_bucket("c", {});
  empty.pack_offset.reset();
  empty.byte_size.reset();
  entries.insert(entries.end(), {a, not_categorical, whole, empty});
  rebind_c(entries);

  size_t objects = 0;
  // Counts the distinct bucket addresses. The repeated "a" entry and the one with the integer key
  // share a's bucket and therefore add nothing to the expected number of reads.
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool seen = std::ranges::any_of(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(i),
                                          [&](const auto& e) { return e.bucket_address == entries[i].bucket_address; });
    if (!seen) ++objects;
  }
  // This must follow rebind_c and the bucket writes, so that the count below covers only the reads
  // made by distinct_values. It drops the recorded calls, not the stored objects.
  store->clear();
  EXPECT_EQ(
      distinct("c"),
      (Counts{{cat_v("a"), 2}, {cat_v("c"), 1}, {cat_v("e"), 0}, {cat_v("q"), 2}, {cat_v("bb"), 2}, {cat_v("zz"), 1}}));
  EXPECT_EQ(bucket_gets(), objects);
}

TEST_F(PointReadsTest, DistinctValuesRefusals) {
  const std::vector<ScalarBucketEntry> entries = inline_of("c");
  const ScalarBucketEntry a = entry_of(entries, cat_v("a"));
  const std::string a_key = ObjectKey::bucket(ds->view()->timeline, tag("c"), a.bucket_address).to_path();
  // Returns a setup step that appends one edited copy of the "a" entry to the good ones, so a
  // single bad entry must be enough to fail the whole call. The step runs later, inside the loop,
  // and therefore captures its data by value.
  const auto with_entry = [&](std::function<void(ScalarBucketEntry&)> edit) {
    return [this, entries, a, edit] {
      std::vector<ScalarBucketEntry> changed = entries;
      ScalarBucketEntry extra = a;
      edit(extra);
      changed.push_back(extra);
      rebind_c(changed);
    };
  };
  // Saved before any case runs, because the setups unbind c or replace its binding and every case
  // has to start from the original state.
  const FieldTrackMap original = ds->view()->field_tracks;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string field;
    std::string want;  // the whole text, or a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"not declared", [] {}, "x", "schema mismatch: distinct_values: field `x` not declared"},
      {"embedding", [] {}, "emb", "schema mismatch: distinct_values: field `emb` is embedding (not Scalar)"},
      {"no FieldTrack", [this] { test::unbind_field(*ds, "c"); }, "c",
       "config: scalar field `c` has no FieldTrack \u2014 open first"},
      {"malformed modality",
       [this] { test::set_bound_modality(*ds, "c", "!bad"); }, "c",
       "protocol: modality `!bad`: ..."},
      {"missing bucket",
       with_entry([this](ScalarBucketEntry& e) { e.bucket_address = Multihash::hash_bytes(ByteView()); }), "c",
       "connector: fetch scalar bucket " +
           ObjectKey::bucket(ds->view()->timeline, tag("c"), Multihash::hash_bytes(ByteView())).to_path() + ": ..."},
      {"slice beyond the object", with_entry([](ScalarBucketEntry& e) {
         // Offset 1 plus size 1000 gives the range [1..1001] quoted in the message, far past the
         // end of the small bucket.
         e.pack_offset = 1;
         e.byte_size = 1000;
       }),
       "c", "protocol: scalar pack slice [1..1001] out of bounds (len ..."},
      {"undecodable payload", with_entry([this](ScalarBucketEntry& e) {
         // The byte 02 is a valid CBOR integer but not an array of ids. Offset and size are
         // cleared below so that the whole object is read and the failure comes from decoding, not
         // from slicing.
         e.bucket_address = put_bucket("c", {0x02});
         e.pack_offset.reset();
         e.byte_size.reset();
       }),
       "c", "protocol: scalar postings: ..."},
      // Last: it changes a stored object the other cases read.
      {"replaced bucket",
       [&] {
         // These bytes decode well and even name a's own anchors, 10 and 30. The refusal therefore
         // rests only on the content no longer matching the hash in its address.
         const std::vector<uint8_t> other = cbor_ids({10, 30});
         ASSERT_TRUE(store->inner()->put(a_key, Bytes::copy_from(ByteView(other)), PutPrecondition::none()));
       },
       "c", "protocol: scalar bucket at " + a_key + " does not match its address: ..."},
  };
  const TrackEntry bound_entry = active_entry("c");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = iter::distinct_values(*ds, c.field);
    ASSERT_FALSE(got.has_value());
    const std::string text = got.error().display();
    // The three dots are cut off and the rest is compared as a prefix, for messages that go on
    // with text from a lower layer or a length not fixed here.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }
    // Undoes the setup by restoring the bindings and then the saved entry for c. Stored objects
    // are not restored, which is why the case that overwrites one has to stay last.
    test::set_field_bindings(*ds, original);
    install("c", bound_entry, {}, [](ManifestFields&) {});
  }
}

}  // namespace point_reads_test
}  // namespace kelvora
