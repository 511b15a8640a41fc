// Scalar pack reads and scalar field queries against a memory store.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/cbor.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/scalar_packs.h"
#include "dataset/kinds/scalar/scalar_query.h"
#include "dataset/id_list.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/view.h"
#include "protocol/track/hot_shard/typed.h"
#include "support/dataset_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace scalar_query_test {

using test::RecordingConnector;

// Exercises scalar reads at three depths: turning packs of anchor ids into a list, answering
// predicates on a named field, and decoding one stored scalar from CBOR. The pack tests put
// objects directly under the path the read will ask for, while the query tests append real rows
// and then swap bindings, Tracks or the cache on the open handle. Packs appear as roaring bitmaps
// or as CBOR arrays of ids, and the reader must take both. Writes through the inner store bypass
// the recorder, and the log has to be cleared before a call whose reads are counted.
std::vector<uint8_t> cbor_ids(const std::vector<int64_t>& ids) {
  CborValue::Array items;
  for (int64_t id : ids) items.push_back(CborValue::integer(id));
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, CborValue::array(std::move(items))).has_value());
  return out;
}

// The function-local static is parsed once and lives to the end of the program, so returning a
// reference is sound. The pack tests use a dataset with an empty Schema, so this tag shapes object
// paths without any declared field behind it.
const ModalityTag& field_tag() {
  static const ModalityTag tag = ModalityTag::parse("scalar.int.v").value();
  return tag;
}

// Reads packs without a manifest or a bound Track: a test stores bytes, describes them with
// entries and passes those straight to the reader.
class ScalarPackReadTest : public ::testing::Test {
 protected:
  // Must stay above `dataset`, whose initialiser uses it: members are initialised in order of
  // declaration.
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  Dataset dataset{store, RefName::parse("main").value(), Schema{}, Multihash::hash_bytes(ByteView()), std::nullopt};

  // Builds the bucket path from timeline, tag and address. Tests use it both to place objects and
  // to look up recorded reads, so it has to agree with the path the reader builds.
  std::string key(const Multihash& address) {
    return ObjectKey::bucket(dataset.view()->timeline, field_tag(), address).to_path();
  }
  // Stores the bytes under their own hash, so they pass the reader's address check and any later
  // failure comes from slicing or decoding.
  Multihash put_bucket(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(ByteView(bytes));
    EXPECT_TRUE(store->inner()->put(key(address), Bytes(std::vector<uint8_t>(bytes)), PutPrecondition{}).has_value());
    return address;
  }
  // The value and the time range are the same in all entries, so the results in these tests can
  // differ only through bucket, offset and size. A missing offset or size stays distinct from
  // zero, since the range test covers both.
  static ScalarBucketEntry entry(const Multihash& bucket, std::optional<uint32_t> offset = std::nullopt,
                                 std::optional<uint32_t> size = std::nullopt) {
    return ScalarBucketEntry{
        .value = Bytes(), .t_start = 0, .t_end = 1, .bucket_address = bucket, .pack_offset = offset, .byte_size = size};
  }
  Result<std::vector<uint64_t>, DatasetError> read(std::vector<ScalarBucketEntry> entries) {
    return fetch::read_scalar_packs(*dataset.view(), field_tag(), std::move(entries));
  }
};

TEST_F(ScalarPackReadTest, ReadsEachBucketOnceInOrderOfFirstAppearance) {
  // Given out of order on purpose: a roaring bitmap is a set and yields 1, 2, whereas the CBOR
  // array below keeps its stored order 9, 4.
  const std::vector<uint64_t> first_ids = {2, 1};
  const std::vector<uint8_t> first = util::roaring_serialize_ids(first_ids);
  const std::vector<uint8_t> second = cbor_ids({9, 4});
  // One object with two packs in different encodings: the bitmap fills [0, n1) and the array [n1,
  // n1 + n2). Each slice must be decoded on its own.
  std::vector<uint8_t> joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  const Multihash a = put_bucket(joined);
  const Multihash b = put_bucket(cbor_ids({5}));
  const auto n1 = static_cast<uint32_t>(first.size());
  const auto n2 = static_cast<uint32_t>(second.size());

  // The entries name a, b, a. Ids come out grouped by bucket in order of first appearance, so the
  // second slice of `a` moves ahead of `b`: 1, 2, 9, 4, 5 and not 1, 2, 5, 9, 4.
  auto got = read({entry(a, 0, n1), entry(b), entry(a, n1, n2)});
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<uint64_t>{1, 2, 9, 4, 5}));
  // Two entries point into `a`, yet the object is fetched once and sliced twice.
  EXPECT_EQ(store->count("get", key(a)), 1U);
  EXPECT_EQ(store->count("get", key(b)), 1U);

  // Drops the reads above, so the empty log below speaks for the empty request alone.
  store->clear();
  auto none = read({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(ScalarPackReadTest, PackRanges) {
  // Encodes to three bytes: the array head 82, then 07 and 03.
  const std::vector<uint8_t> whole = cbor_ids({7, 3});
  const Multihash a = put_bucket(whole);
  const auto len = static_cast<uint32_t>(whole.size());
  struct Case {
    const char* name;
    ScalarBucketEntry e;
    std::vector<uint64_t> want;
    std::string error;
  };
  // A slice applies when both offset and a non-zero size are given; otherwise the whole object is
  // read. Offset 2 shows this, since the last byte alone would be the integer 3 and not a list.
  // With length 3, [0..3] is the largest slice allowed, offset 1 with size 3 ends at 4 and is
  // refused, and offset 8 with size 1 is reported as [8..9].
  const std::vector<Case> cases = {
      {"no offset nor size", entry(a), {7, 3}, ""},
      {"size zero", entry(a, 2, 0), {7, 3}, ""},
      {"offset only", entry(a, 2, std::nullopt), {7, 3}, ""},
      {"end at the length", entry(a, 0, len), {7, 3}, ""},
      {"end one past the length",
       entry(a, 1, len),
       {},
       "protocol: scalar pack slice [1.." + std::to_string(len + 1) + "] out of bounds (len " + std::to_string(len) +
           ")"},
      {"offset past the end",
       entry(a, len + 5, 1),
       {},
       "protocol: scalar pack slice [" + std::to_string(len + 5) + ".." + std::to_string(len + 6) +
           "] out of bounds (len " + std::to_string(len) + ")"},
  };
  for (const Case& c : cases) {
    auto got = read({c.e});
    // An empty error text marks a row that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST_F(ScalarPackReadTest, RefusesMissingReplacedAndUnreadableBuckets) {
  const std::vector<uint8_t> good = cbor_ids({1, 2});
  const Multihash replaced = Multihash::hash_bytes(ByteView(good));
  // Another list stored under the address of `good`: a truncated or swapped
  // object must not quietly drop anchors.
  ASSERT_TRUE(store->inner()->put(key(replaced), Bytes(cbor_ids({1})), PutPrecondition{}).has_value());
  // The substituted bytes are a well-formed id list and would decode to {1}, so nothing but the
  // hash comparison can expose them.
  auto swapped = read({entry(replaced)});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_NE(swapped.error().display().find("scalar bucket at " + key(replaced) + " does not match its address"),
            std::string::npos)
      << swapped.error().display();

  // A proper address with no object behind it. The failure is of kind Connector, which sets it
  // apart from stored bytes that are wrong.
  const Multihash missing = Multihash::hash_bytes(ByteView(cbor_ids({8})));
  auto absent = read({entry(missing)});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), DatasetError::Kind::Connector);
  // Only the prefix is compared, because the rest of the text comes from the store.
  EXPECT_TRUE(absent.error().display().starts_with("connector: GET scalar bucket: ")) << absent.error().display();

  // Well-formed CBOR, but a text item where a list of ids is needed.
  std::vector<uint8_t> text_pack;
  ASSERT_TRUE(cbor::encode_value(text_pack, CborValue::text("seven")).has_value());
  const std::vector<uint64_t> ids = {3};
  std::vector<uint8_t> torn = util::roaring_serialize_ids(ids);
  // One byte short, so the bitmap ends before its content is complete.
  torn.pop_back();
  for (const auto& bytes : {text_pack, torn}) {
    // put_bucket files the bytes under their own hash, so the address check passes and the
    // postings decoder has to refuse them.
    auto bad = read({entry(put_bucket(bytes))});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("protocol: scalar postings: ")) << bad.error().display();
  }

  // An empty pack holds no anchors.
  auto empty = read({entry(put_bucket({}))});
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

// ---------------------------------------------------------------------------
// Queries over a dataset made by Dataset::create and two cold appends:
//   anchor  c    n  s    f     t
//   10      a    5  x    1.5   100
//   20      b    7  y    -2    200
//   30      a    5  z    0     300
//   40      c    9  x    4     400
//   --- second append ---
//   50      b    7  w    1.5   500
//   60      d    1  x    8     600
// c is categorical (bitmap index); n, s, f and t have B-tree indexes; e (int)
// never gets a value; img is an image field.

constexpr std::array<uint8_t, 16> kNonce = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

using Anchors = std::vector<uint64_t>;

// The same CBOR text can be read back as a categorical or as a string, but queries keep the two
// types apart: a string "a" against the categorical field `c` is refused.
ScalarValue cat_v(std::string v) { return ScalarValue::categorical(std::move(v)); }
ScalarValue int_v(int64_t v) { return ScalarValue::integer(v); }
ScalarValue str_v(std::string v) { return ScalarValue::string(std::move(v)); }
ScalarValue float_v(double v) { return ScalarValue::floating(v); }
ScalarValue time_v(int64_t v) { return ScalarValue::timestamp(v); }

// Fills the five fields that get values and leaves out `e` and `img`, which later tests use as an
// empty scalar field and as a field that is not scalar. The timestamp is ten times the anchor, so
// anchor 30 carries 300.
Sample row(uint64_t anchor, std::string c, int64_t n, std::string s, double f) {
  Sample out;
  out.anchor = anchor;
  out.fields.emplace("c", SampleValue::Scalar{cat_v(std::move(c))});
  out.fields.emplace("n", SampleValue::Scalar{int_v(n)});
  out.fields.emplace("s", SampleValue::Scalar{str_v(std::move(s))});
  out.fields.emplace("f", SampleValue::Scalar{float_v(f)});
  out.fields.emplace("t", SampleValue::Scalar{time_v(static_cast<int64_t>(anchor) * 10)});
  return out;
}

// Builds the table above through real appends before each test, so a test may change bindings,
// cache or stored objects freely without affecting the next.
class ScalarQueryTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside create() returns from create() alone; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(create(test::schema_of({test::scalar_field("c", ScalarType::Categorical, false),
                                                    test::scalar_field("n", ScalarType::Int, false),
                                                    test::scalar_field("s", ScalarType::String, false),
                                                    test::scalar_field("f", ScalarType::Float, false),
                                                    test::scalar_field("t", ScalarType::Timestamp, false),
                                                    test::scalar_field("e", ScalarType::Int, false),
                                                    test::image_field("img", "jpeg", false)}),
                                   kNonce));
    // Two separate appends are needed: values b and 7 and the string x then occur in both, so
    // queries must merge postings from more than one bucket object.
    auto first = ds->append(
        {row(10, "a", 5, "x", 1.5), row(20, "b", 7, "y", -2.0), row(30, "a", 5, "z", 0.0), row(40, "c", 9, "x", 4.0)});
    ASSERT_TRUE(first.has_value()) << first.error().display();
    auto second = ds->append({row(50, "b", 7, "w", 1.5), row(60, "d", 1, "x", 8.0)});
    ASSERT_TRUE(second.has_value()) << second.error().display();
  }

  // Counts recorded reads of bucket paths since the last clear; manifest and Track reads are left
  // out.
  size_t bucket_gets() const { return gets_of("/bucket/"); }
  // A Track for `field` like its bound one, with `index` as its object index.
  Multihash put_track(std::string_view field, ObjectIndex index) {
    // This only stores the Track. Queries do not see it until an active entry with the returned
    // address is installed.
    return test::put_scalar_track(*ds, *store->inner(), field, std::move(index));
  }
  std::vector<ScalarBucketEntry> inline_of(std::string_view field) { return test::inline_scalar_entries(*ds, field); }
  // Gives `c` values on top of the cold appends, without adding to their packs.
  void overlay_c(const std::vector<std::pair<uint64_t, std::string>>& values) { overlay("c", values); }
};

TEST_F(ScalarQueryTest, SingleClauseTable) {
  // The longest string accepted as a B-tree key is 8192 bytes. This one is a valid predicate that
  // matches nothing, while one more byte turns the query into an error.
  const std::string longest(8192, 'q');
  const std::string too_long(8193, 'q');
  const double inf = std::numeric_limits<double>::infinity();
  // Takes the inner reason from the key decoder itself, so the table fixes the wrapping text and
  // which algorithm refuses the value, not the decoder's wording. The value must be one the
  // decoder rejects, since error() is taken without a check.
  const auto invalid = [](std::string_view field, std::string_view algorithm, const ScalarValue& v) {
    return "schema mismatch: scalar predicate value is invalid for `" + std::string(field) +
           "`: " + scalar_btree::decode_key(algorithm, v.to_cbor_bytes()).error().display();
  };
  struct Case {
    std::string field;
    ScalarOp op;
    ScalarValue value;
    Anchors want;
    // Left empty, the row must succeed and `want` is compared; otherwise the exact error text is.
    std::string error = {};
  };
  // Answers are in anchor order, not key order: `n` below 7 matches key 1 at anchor 60 and key 5
  // at 10 and 30, giving 10, 30, 60. Ne covers only anchors that have a value, so `e` returns
  // nothing even for "not 0". Negative zero finds the stored 0 at anchor 30, and 0.0 as an upper
  // bound leaves just -2 at anchor 20.
  const std::vector<Case> cases = {
      // Bitmap: equality by stored bytes, order by the decoded values.
      {"c", ScalarOp::Eq, cat_v("a"), {10, 30}},
      {"c", ScalarOp::Ne, cat_v("a"), {20, 40, 50, 60}},
      {"c", ScalarOp::Lt, cat_v("c"), {10, 20, 30, 50}},
      {"c", ScalarOp::Le, cat_v("b"), {10, 20, 30, 50}},
      {"c", ScalarOp::Gt, cat_v("b"), {40, 60}},
      {"c", ScalarOp::Ge, cat_v("c"), {40, 60}},
      {"c", ScalarOp::Lt, cat_v(""), {}},
      {"c", ScalarOp::Eq, cat_v("zz"), {}},
      // B-trees of every key type.
      {"n", ScalarOp::Eq, int_v(5), {10, 30}},
      {"n", ScalarOp::Ne, int_v(5), {20, 40, 50, 60}},
      {"n", ScalarOp::Lt, int_v(7), {10, 30, 60}},
      {"n", ScalarOp::Le, int_v(7), {10, 20, 30, 50, 60}},
      {"n", ScalarOp::Gt, int_v(7), {40}},
      {"n", ScalarOp::Ge, int_v(-100), {10, 20, 30, 40, 50, 60}},
      {"n", ScalarOp::Eq, int_v(6), {}},
      {"s", ScalarOp::Eq, str_v("x"), {10, 40, 60}},
      {"s", ScalarOp::Lt, str_v("x"), {50}},
      {"s", ScalarOp::Gt, str_v("x"), {20, 30}},
      {"s", ScalarOp::Eq, str_v(longest), {}},
      {"f", ScalarOp::Eq, float_v(1.5), {10, 50}},
      {"f", ScalarOp::Eq, float_v(-0.0), {30}},
      {"f", ScalarOp::Lt, float_v(0.0), {20}},
      {"f", ScalarOp::Ge, float_v(4.0), {40, 60}},
      {"t", ScalarOp::Eq, time_v(300), {30}},
      {"t", ScalarOp::Ge, time_v(400), {40, 50, 60}},
      // A B-tree field whose Track is still an empty inline list.
      {"e", ScalarOp::Ne, int_v(0), {}},
      // Refusals, in the order the query checks them.
      {"nope", ScalarOp::Eq, int_v(1), {}, "schema mismatch: Filter::Where field `nope` not declared in schema"},
      {"img",
       ScalarOp::Eq,
       int_v(1),
       {},
       "schema mismatch: Filter::Where on field `img` which is kind image (not Scalar)"},
      {"t", ScalarOp::Eq, int_v(300), {}, "schema mismatch: Filter::Where value does not match scalar field `t`"},
      {"c", ScalarOp::Eq, str_v("a"), {}, "schema mismatch: Filter::Where value does not match scalar field `c`"},
      {"n",
       ScalarOp::In,
       int_v(5),
       {},
       DatasetError::not_yet_implemented("Phase 2.2",
                                         "ScalarOp::In as a single clause \u2014 express as Or(Eq, \u2026)")
           .display()},
      {"f", ScalarOp::Eq, float_v(std::nan("")), {}, invalid("f", kBTreeFloat64Algorithm, float_v(std::nan("")))},
      {"f", ScalarOp::Lt, float_v(inf), {}, invalid("f", kBTreeFloat64Algorithm, float_v(inf))},
      {"f", ScalarOp::Gt, float_v(-inf), {}, invalid("f", kBTreeFloat64Algorithm, float_v(-inf))},
      {"s", ScalarOp::Eq, str_v(too_long), {}, invalid("s", kBTreeStringAlgorithm, str_v(too_long))},
  };
  for (const Case& c : cases) {
    // The cut at 40 characters keeps the 8 KB strings from flooding the trace.
    SCOPED_TRACE(c.field + " " + std::string(scalar_op_symbol(c.op)) + " " + c.value.debug().substr(0, 40));
    auto got = fetch::query_scalar_index(*ds, c.field, c.op, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

// Bindings that do not fit the field's index.
TEST_F(ScalarQueryTest, BindingRefusals) {
  // A copy, not a reference: the cases below replace the bindings on the handle, and this is what
  // they are reset from.
  const FieldTrackMap original = ds->view()->field_tracks;
  // Returns an action that gives `field` the Track of `to` while keeping the index kind of
  // `field`, so the two disagree. The names are captured by value because the action runs after
  // this call has returned and its parameters are gone.
  const auto rebind = [&](std::string field, std::string to) {
    return [this, field, to] {
      // Looked up when the action runs, so it sees the bindings restored for that case.
      FieldTrack moved = ds->view()->field_tracks.at(to);
      moved.index = ds->view()->field_tracks.at(field).index;
      test::bind_field(*ds, field, moved);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string field;
    ScalarValue value;
    std::string error;
  };
  // The index kind and the Track have to agree: a B-tree index takes a B-tree reference or an
  // empty inline list, and a bitmap index takes inline entries. Tying `n` to the Track of `c`
  // gives a B-tree index a filled inline list. The `img` Track is of the wrong kind altogether and
  // reports 0 entries because no row carries an image.
  const std::vector<Case> cases = {
      {"no FieldTrack", [this] { test::unbind_field(*ds, "n"); }, "n", int_v(5),
       "config: scalar field `n` has no FieldTrack \u2014 open the dataset first"},
      {"malformed modality",
       [this] { test::set_bound_modality(*ds, "n", "!bad"); }, "n", int_v(5),
       dataset::modality_error("!bad", ModalityTag::parse("!bad").error()).display()},
      {"B-tree over a non-empty inline Track", rebind("n", "c"), "n", int_v(5),
       "protocol: B-tree ScalarIndex has a non-empty inline Track"},
      {"B-tree over a Fragment Track", rebind("n", "img"), "n", int_v(5),
       "protocol: B-tree ScalarIndex points at Fragment(0 entries) Track"},
      {"bitmap over a scalar B-tree", rebind("c", "n"), "c", cat_v("a"),
       "protocol: bitmap ScalarIndex does not point at an inline ScalarBucket Track"},
      {"bitmap over a Fragment Track", rebind("c", "img"), "c", cat_v("a"),
       "protocol: bitmap ScalarIndex points at Fragment(0 entries) Track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case first, since an edit stays on the handle and would otherwise leak
    // into this one.
    test::set_field_bindings(*ds, original);
    c.arrange();
    auto got = fetch::query_scalar_index(*ds, c.field, ScalarOp::Eq, c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
    // The list form must refuse the same binding with the same text as the single clause.
    auto in = ds->query_scalar(c.field, std::vector<ScalarValue>{c.value});
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().display(), c.error);
  }
}

// A checked bucket object stays in the handle's cache by address: a repeated
// query reads no bucket again and answers the same.
TEST_F(ScalarQueryTest, RepeatedQueryReadsNoBucketAgain) {
  const std::vector<ScalarValue> values = {cat_v("b"), cat_v("a")};
  // Drops the calls made by SetUp, so the count belongs to the first query.
  store->clear();
  auto first = ds->query_scalar("c", values);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // One object per append: the first holds a and b, the second holds b again. Two reads therefore
  // serve three matching entries.
  EXPECT_EQ(bucket_gets(), 2u);
  store->clear();
  auto again = ds->query_scalar("c", values);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, *first);
  // Answering from the cache is sound because an address is the hash of the content, so a checked
  // object cannot go stale under it.
  EXPECT_EQ(bucket_gets(), 0u);
}

TEST_F(ScalarQueryTest, InForm) {
  // Bucket reads are counted per call: nothing is kept between calls.
  ds->view()->cache->set_capacity(0);
  // An empty list matches nothing, whatever the field.
  auto none = ds->query_scalar("nope", {});
  // The single clause refuses `nope` as undeclared, so here the empty list is answered before the
  // field is looked up.
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());

  struct Case {
    std::string field;
    std::vector<ScalarValue> values;
    Anchors want;
    // Expected bucket reads, compared for rows that succeed.
    size_t bucket_gets = 0;
    std::string error = {};
  };
  // For `n` in {1, 9, 2}, 9 lies in the first append and 1 in the second, which makes two reads; 2
  // exists nowhere and adds none. A value absent from the index costs no bucket read at all. One
  // bad value refuses the whole list even after a good one: the NaN follows 1.5, which would match
  // anchors 10 and 50.
  const std::vector<Case> cases = {
      // Repeats read each pack once; both appends' packs hold a and b.
      {"c", {cat_v("b"), cat_v("a"), cat_v("b"), cat_v("a")}, {10, 20, 30, 50}, 2},
      {"c", {cat_v("d")}, {60}, 1},
      {"c", {cat_v("zz")}, {}, 0},
      {"n", {int_v(7), int_v(5), int_v(7)}, {10, 20, 30, 50}, 2},
      {"n", {int_v(1), int_v(9), int_v(2)}, {40, 60}, 2},
      // Both zeros are the one key 0.
      {"f", {float_v(0.0), float_v(-0.0)}, {30}, 1},
      {"s", {str_v("x")}, {10, 40, 60}, 2},
      {"e", {int_v(1)}, {}, 0},
      {"n", {int_v(1), cat_v("a")}, {}, 0, "schema mismatch: Filter::Where value does not match scalar field `n`"},
      {"img", {int_v(1)}, {}, 0, "schema mismatch: Filter::Where on field `img` which is kind image (not Scalar)"},
      {"f",
       {float_v(1.5), float_v(std::nan(""))},
       {},
       0,
       "schema mismatch: scalar predicate value is invalid for `f`: " +
           scalar_btree::decode_key(kBTreeFloat64Algorithm, float_v(std::nan("")).to_cbor_bytes()).error().display()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " " + std::to_string(c.values.size()));
    // Clears the log for each row, so the counts do not add up across the table.
    store->clear();
    auto got = ds->query_scalar(c.field, c.values);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(bucket_gets(), c.bucket_gets);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

// The "in" form leaves tombstoned anchors out; the single clause keeps them
// for its callers to remove.
TEST_F(ScalarQueryTest, TombstonesOnlyLeaveTheInForm) {
  tombstone({20, 30});
  // Value a is at 10 and 30 and b at 20 and 50; without 20 and 30 that leaves 10 and 50.
  EXPECT_EQ(ds->query_scalar("c", std::vector<ScalarValue>{cat_v("a"), cat_v("b")}).value(), (Anchors{10, 50}));
  EXPECT_EQ(ds->query_scalar("n", std::vector<ScalarValue>{int_v(5)}).value(), (Anchors{10}));
  // Anchor 30 is still here although it is tombstoned, so a caller that uses this result directly
  // has to subtract the tombstones itself.
  EXPECT_EQ(fetch::query_scalar_index(*ds, "c", ScalarOp::Eq, cat_v("a")).value(), (Anchors{10, 30}));
}

TEST_F(ScalarQueryTest, HotValuesJoinColdMatches) {
  // One value that sorts between the cold ones and w, one equal to a cold value, and one above
  // them all. Between them they test equality and both directions of ordering.
  overlay_c({{100, "v100"}, {110, "a"}, {120, "zz"}});
  struct Case {
    ScalarOp op;
    ScalarValue value;
    Anchors want;
  };
  // Hot and cold matches are merged in anchor order: a is at 10 and 30 in the cold data and at 110
  // in the hot. Below w, v100 brings in anchor 100 while zz at 120 stays out. Gt is strict, so zz
  // is not above itself.
  const std::vector<Case> cases = {
      {ScalarOp::Eq, cat_v("a"), {10, 30, 110}}, {ScalarOp::Ne, cat_v("a"), {20, 40, 50, 60, 100, 120}},
      {ScalarOp::Lt, cat_v("b"), {10, 30, 110}}, {ScalarOp::Lt, cat_v("w"), {10, 20, 30, 40, 50, 60, 100, 110}},
      {ScalarOp::Ge, cat_v("v100"), {100, 120}}, {ScalarOp::Gt, cat_v("zz"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scalar_op_symbol(c.op)) + " " + c.value.debug());
    auto got = fetch::query_scalar_index(*ds, "c", c.op, c.value);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
  // The hot data alone holds zz and the cold data alone holds d, so the answer needs both sources.
  // The repeated zz still gives anchor 120 once.
  auto in = ds->query_scalar("c", std::vector<ScalarValue>{cat_v("zz"), cat_v("d"), cat_v("zz")});
  ASSERT_TRUE(in.has_value()) << in.error().display();
  EXPECT_EQ(*in, (Anchors{60, 120}));
}

// A stored value that is not of the field's type is passed over by the
// ordered comparisons; entries that share anchors give each anchor once.
TEST_F(ScalarQueryTest, InlineEntriesThatDoNotDecodeOrRepeatAnchors) {
  // A copy of the stored entries to extend; the original Track stays as it is in the store.
  std::vector<ScalarBucketEntry> entries = inline_of("c");
  const std::vector<uint8_t> a_key = cat_v("a").to_cbor_bytes();
  // Points into `entries`, so it is valid only until the vector grows.
  const ScalarBucketEntry* a = nullptr;
  for (const ScalarBucketEntry& e : entries) {
    if (std::ranges::equal(e.value.view(), a_key)) a = &e;
  }
  ASSERT_NE(a, nullptr);
  // All three copies are made before the first push_back, which may reallocate the vector and
  // leave `a` dangling. Each copy keeps the bucket and range of a, so it lists anchors 10 and 30
  // as well.
  ScalarBucketEntry number = *a;
  // A complete CBOR item, the integer 7, but not text as a categorical has to be.
  number.value = Bytes(std::vector<uint8_t>{0x07});
  ScalarBucketEntry torn = *a;
  // The head announces two bytes of text and just one follows, so the item is cut short.
  torn.value = Bytes(std::vector<uint8_t>{0x62, 0x61});
  ScalarBucketEntry also_a = *a;
  // A valid value that sorts between a and b, sharing its postings with a.
  also_a.value = Bytes(cat_v("aa").to_cbor_bytes());
  entries.push_back(number);
  entries.push_back(torn);
  entries.push_back(also_a);
  const Multihash track = put_track("c", ObjectIndex(TrackEntries(entries)));
  // Starts from the active entry and changes only the address, so the modality and the other
  // properties still fit the field.
  TrackEntry active = active_entry("c");
  active.address = track;
  // Publishes the changed entry; storing the Track alone would leave queries on the old one.
  install("c", active, {}, [](ManifestFields&) {});

  struct Case {
    ScalarOp op;
    ScalarValue value;
    Anchors want;
  };
  // Above a, the entry aa brings 10 and 30, b brings 20 and 50, and c and d bring 40 and 60, so
  // all six anchors appear. For "not b", the two undecodable entries, a and aa all give 10 and 30,
  // which must still appear once.
  const std::vector<Case> cases = {
      // a and aa both list 10 and 30.
      {ScalarOp::Lt, cat_v("b"), {10, 30}},
      {ScalarOp::Le, cat_v("aa"), {10, 30}},
      {ScalarOp::Gt, cat_v("a"), {10, 20, 30, 40, 50, 60}},
      // Equality compares bytes: the undecodable entries differ from "a".
      {ScalarOp::Ne, cat_v("b"), {10, 30, 40, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scalar_op_symbol(c.op)) + " " + c.value.debug());
    auto got = fetch::query_scalar_index(*ds, "c", c.op, c.value);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ScalarQueryTest, ResolveScalarTrack) {
  // Reduces entries to their stored value bytes, so that keys can be compared without naming
  // bucket addresses.
  const auto values = [](const std::vector<ScalarBucketEntry>& entries) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : entries) out.emplace_back(e.value.view().begin(), e.value.view().end());
    return out;
  };
  const auto keys_of = [](std::vector<ScalarValue> vs) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& v : vs) out.push_back(v.to_cbor_bytes());
    return out;
  };
  // A bitmap field lists its inline entries as they are.
  auto c = fetch::resolve_scalar_track(*ds, ds->view()->field_tracks.at("c").track, tag("c"));
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(*c, inline_of("c"));
  // A B-tree field lists every leaf entry in key order.
  auto n = fetch::resolve_scalar_track(*ds, ds->view()->field_tracks.at("n").track, tag("n"));
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // Key 7 appears twice because both appends contain it and each has its own entry. Key 5 appears
  // once, although it covers anchors 10 and 30, because both come from the first append. Resolving
  // therefore does not merge entries with equal keys.
  EXPECT_EQ(values(*n), keys_of({int_v(1), int_v(5), int_v(7), int_v(7), int_v(9)}));
  auto e = fetch::resolve_scalar_track(*ds, ds->view()->field_tracks.at("e").track, tag("e"));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  // No row gives `e` a value, yet its Track is bound and resolves to an empty list and not to an
  // error.
  EXPECT_TRUE(e->empty());

  const FieldTrackMap original = ds->view()->field_tracks;
  // Binds `field` to the Track and modality of `to`, which loses its binding.
  const auto rebind = [&](std::string field, std::string to) {
    FieldTrack moved = ds->view()->field_tracks.at(to);
    moved.index = ds->view()->field_tracks.at(field).index;
    test::bind_field(*ds, field, moved);
    // The resolver finds the field from the Track address. Were `to` still bound to the same
    // Track, the address would match two fields, one of them with a fitting index.
    test::unbind_field(*ds, to);
    // Hands back the address and modality to resolve, both taken from the borrowed binding, so the
    // object path is right and the index kind alone is at odds.
    return std::pair{moved.track, ModalityTag::parse(moved.modality).value()};
  };
  struct Case {
    const char* name;
    std::function<std::pair<Multihash, ModalityTag>()> arrange;
    std::string error;
  };
  // In the first row the Track still exists in the store and its address is right; what it lacks
  // is a field that binds it. The other rows find a field whose index does not suit the Track.
  const std::vector<Case> cases = {
      {"bound to no field",
       [&] {
         test::unbind_field(*ds, "n");
         return std::pair{original.at("n").track, ModalityTag::parse(original.at("n").modality).value()};
       },
       "protocol: scalar Track " + original.at("n").track.to_base32() + " is not bound to a field in this Manifest"},
      {"bitmap over a scalar B-tree", [&] { return rebind("c", "n"); },
       "protocol: bitmap ScalarIndex points at a scalar-only Track"},
      {"B-tree over a non-empty inline Track", [&] { return rebind("n", "c"); },
       "protocol: B-tree ScalarIndex has a non-empty inline Track"},
      {"Fragment Track", [&] { return rebind("n", "img"); },
       "protocol: expected ScalarBucket track, got Fragment(0 entries)"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Must come before arrange(), which looks up both fields in the current bindings, and the
    // previous case has removed one.
    test::set_field_bindings(*ds, original);
    const auto [track, modality] = cs.arrange();
    auto got = fetch::resolve_scalar_track(*ds, track, modality);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), cs.error);
  }

  // A Track the store no longer serves, with nothing cached.
  test::set_field_bindings(*ds, original);
  const Multihash n_track = original.at("n").track;
  // Deleted after the bindings are restored, so the lookup of the field succeeds and the failure
  // comes from the read itself.
  ASSERT_TRUE(store->inner()->delete_(ObjectKey::track(ds->view()->timeline, tag("n"), n_track).to_path()).has_value());
  // The Track was already resolved above and could be answered from the old cache, which would
  // hide the deletion.
  test::replace_cache(*ds, std::make_shared<ObjectCache>());
  auto gone = fetch::resolve_scalar_track(*ds, n_track, tag("n"));
  ASSERT_FALSE(gone.has_value());
  // A failed read is of kind Connector, unlike the binding mismatches above, whose texts are
  // protocol errors.
  EXPECT_EQ(gone.error().kind(), DatasetError::Kind::Connector);
  EXPECT_TRUE(gone.error().display().starts_with("connector: GET scalar track " + n_track.to_base32() + ": "))
      << gone.error().display();
}

TEST(ScalarValueFromCbor, ReadsOneItemOfTheType) {
  std::vector<uint8_t> big_text = {0x79, 0x20, 0x00};  // 8192-byte text head
  // The head 79 20 00 announces 0x2000 = 8192 bytes. resize keeps those three bytes and fills the
  // body with k.
  big_text.resize(3 + 8192, 'k');
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ScalarType type;
    // No value means the bytes must be refused for that type.
    std::optional<ScalarValue> want;
  };
  // CBOR stores a negative n as -1 - n: 38 63 is -1 - 99 = -100, and 3b with 2^63 - 1 is exactly
  // INT64_MIN, so one more no longer fits. Longer forms than needed are accepted, as 19 00 05 is
  // 5, and text in chunks is joined, a and b to "ab". There is no conversion between number kinds:
  // 01 is not a Float, and f9 3c 00, which is 1.0, is not an Int. Reading stops after one item, so
  // the ff after 05 does not matter.
  const std::vector<Case> cases = {
      {"int", {0x18, 0x64}, ScalarType::Int, int_v(100)},
      {"negative int", {0x38, 0x63}, ScalarType::Int, int_v(-100)},
      {"int64 max", {0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ScalarType::Int, int_v(INT64_MAX)},
      {"int64 max + 1", {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0}, ScalarType::Int, std::nullopt},
      {"int64 min", {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ScalarType::Int, int_v(INT64_MIN)},
      {"int64 min - 1", {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}, ScalarType::Timestamp, std::nullopt},
      {"non-shortest int", {0x19, 0x00, 0x05}, ScalarType::Timestamp, time_v(5)},
      {"trailing bytes are not read", {0x05, 0xff}, ScalarType::Int, int_v(5)},
      {"float from half", {0xf9, 0x3e, 0x00}, ScalarType::Float, float_v(1.5)},
      {"float from double", {0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, ScalarType::Float, float_v(1.5)},
      {"integer is no float", {0x01}, ScalarType::Float, std::nullopt},
      {"float is no int", {0xf9, 0x3c, 0x00}, ScalarType::Int, std::nullopt},
      {"bool", {0xf5}, ScalarType::Bool, ScalarValue::boolean(true)},
      {"null is no bool", {0xf6}, ScalarType::Bool, std::nullopt},
      {"text as string", {0x61, 0x78}, ScalarType::String, str_v("x")},
      {"text as categorical", {0x61, 0x78}, ScalarType::Categorical, cat_v("x")},
      {"long text", big_text, ScalarType::String, str_v(std::string(8192, 'k'))},
      {"indefinite text", {0x7f, 0x61, 0x61, 0x61, 0x62, 0xff}, ScalarType::Categorical, cat_v("ab")},
      {"bytes are no text", {0x41, 0x78}, ScalarType::String, std::nullopt},
      {"tagged text", {0xc0, 0x61, 0x78}, ScalarType::String, std::nullopt},
      {"invalid utf-8", {0x61, 0xff}, ScalarType::String, std::nullopt},
      {"truncated", {0x62, 0x61}, ScalarType::Categorical, std::nullopt},
      {"empty", {}, ScalarType::Int, std::nullopt},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it.
    EXPECT_EQ(ScalarValue::from_cbor_bytes(c.bytes, c.type), c.want) << c.name;
  }
}

}  // namespace scalar_query_test
}  // namespace kelvora
