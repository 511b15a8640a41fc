/*
 * Checks the Index Page codec in both directions, the summary a page gives its parent, the hash
 * and size gates in front of decoding, and the text and structure of the related errors. Small
 * helpers build CBOR trees by hand; decode tests serialise such a tree, pass it to the decoder and
 * compare the outcome as text, while encode tests compare the page writer's bytes with a tree
 * encoded canonically. Most tests are tables of rows run by a loop at the end, with the row name
 * printed on failure. Expected error texts are exact, so rewording a message or changing which
 * check runs first shows up here.
 */
#include "protocol/track/index_page.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/track/leaf_entry.h"

namespace kelvora {
namespace index_page_test {

// Used as a page or entry bound to reach the top of the 64-bit range, where a start delta or a
// duration can overflow.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Leaves of VideoItemEntry are accepted only under a modality of this form; tests that swap in
// another tag expect the "invalid v1 VideoItem modality" error.
const std::string kVideoItem = "ai.morvane.media.video_item.h264.version=1";
// A user-defined tag implies no Object kind of its own, so one modality can serve for Fragment,
// SpatialBucket, TimeBucketedBatch, Unbucketed and GraphPage leaves alike.
const std::string kUser = "com.example.lab.lidar.raw";

// Equal numbers give equal hashes, so an expected value can be built apart from the input.
// Different numbers keep rows from passing when two hashes are swapped.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }
CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// Takes a 128-bit value so that tests can write integers no uint64_t holds, such as -1 or kMax +
// 1.
CborValue I(__int128 v) { return CborValue::integer(v); }
// Hashes travel as CBOR byte strings made from the multihash's own bytes, which the entry errors
// expect to be 33 bytes long.
CborValue HB(int i) { return CborValue::bytes(H(i).as_bytes()); }
CborValue A(CborValue::Array a) { return CborValue::array(std::move(a)); }
CborValue M(CborValue::Map m) { return CborValue::map(std::move(m)); }
// Unwraps the parse result, so the text must be valid base2. Rows that need a bad key, such as
// "012", pass plain text through T instead.
SpatialKey SK(std::string_view s) { return SpatialKey::from_base2(s).value(); }
ItemKey K(std::string_view s) { return ItemKey(s.begin(), s.end()); }

// Serialises trees that need not form a legal page: rows pass it integer map keys, repeated keys
// and lone fields, and the refusal has to come from the decoder.
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. A failed encode
  // is reported, and the bytes written so far are still returned.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

// Takes the times as 128-bit integers and the entries as any value, so a test can put a map where
// the array belongs.
CborValue page_value(std::string type, std::string modality, __int128 t_min, __int128 t_max, CborValue entries) {
  return M({{T("type"), T(std::move(type))},
            {T("modality"), T(std::move(modality))},
            {T("t_min"), I(t_min)},
            {T("t_max"), I(t_max)},
            {T("entries"), std::move(entries)}});
}
// With the default range, a start delta of 0 in an entry means time 100. Rows that test coverage
// or overlap spell the range out.
CborValue leaf(CborValue entries, __int128 t_min = 100, __int128 t_max = 200, std::string modality = kUser) {
  return page_value("leaf", std::move(modality), t_min, t_max, std::move(entries));
}

// Folds success and failure into one string, so a refusal that unexpectedly succeeds shows as "ok"
// against the expected message instead of touching an error that is not there.
template <class T>
std::string outcome(const Result<T, IndexPageError>& r) {
  return r ? "ok" : r.error().display();
}

// Encodes a page, decodes the bytes, then encodes the result again. Both the page and the bytes
// must come back equal.
TEST(IndexPage, RoundTripEveryKind) {
  struct Case {
    std::string name;
    IndexPage page;
    // The caller supplies the kind to the decoder, which uses it to choose the leaf entry shape;
    // the bytes themselves name just "leaf" or "internal".
    ObjectKind kind;
  };
  // Some rows mark what the codec tolerates: bucket entries may be out of key order and may end
  // past t_max (300 against 200). The internal row has a modality that is no tag and a kind
  // refused for leaves, since neither is checked there. No row pairs a rerank hash with an absent
  // table_id, because that reads back as table_id 0 and would not compare equal.
  const Case cases[] = {
      {"fragment",
       {std::vector<FragmentEntry>{{100, 110, 7, H(1), false, std::nullopt},
                                   {110, 150, 8, H(2), true, std::nullopt},
                                   {150, 151, 9, H(3), false, 4096}},
        "video.h264", 100, 200},
       ObjectKind::Fragment},
      {"empty fragment leaf", {std::vector<FragmentEntry>{}, "video.h264", 0, 1}, ObjectKind::Fragment},
      {"video item",
       {std::vector<VideoItemEntry>{{K("a"), 100, 50, H(1)}, {K("b"), 150, 50, H(2)}}, kVideoItem, 100, 200},
       ObjectKind::VideoItem},
      {"empty video item leaf", {std::vector<VideoItemEntry>{}, kVideoItem, 0, 1}, ObjectKind::VideoItem},
      {"spatial bucket",
       {std::vector<SpatialBucketEntry>{{SK("01"), 100, 120, 64, H(1), std::nullopt, std::nullopt},
                                        {SK(""), 100, 101, 1, H(2), 7, std::nullopt},
                                        {SK("1"), 105, 300, 2, H(3), 3, H(4)}},
        "embedding.f32.dim=512.bucketed", 100, 200},
       ObjectKind::SpatialBucket},
      {"time batch", {std::vector<TimeBatchEntry>{{100, 160, 3, H(1)}, {90 + 70, kMax, 4, H(2)}}, kUser, 100, 200},
       ObjectKind::TimeBucketedBatch},
      {"unbucketed", {std::vector<UnbucketedEntry>{{H(1), 100}, {H(2), kMax}}, kUser, 100, 200},
       ObjectKind::Unbucketed},
      {"graph page", {std::vector<Multihash>{H(1), H(2)}, "embedding.f32.dim=8.graph", 0, 10}, ObjectKind::GraphPage},
      {"internal",
       {std::vector<IndexChild>{{std::nullopt, std::nullopt, 5, 10, 3, H(1)}, {SK("0"), SK("011"), 0, 1, 0, H(2)}},
        "not a tag at all", 0, 1},
       ObjectKind::ScalarBucket},
  };
  for (const auto& c : cases) {
    const auto bytes = c.page.encode();
    // Must stop the test here: the next statement dereferences the result.
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().display();
    const auto decoded = IndexPage::decode(*bytes, c.kind);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().display();
    EXPECT_EQ(*decoded, c.page) << c.name;
    // A page is addressed by the hash of its bytes, so decoding and writing it again must not
    // change them.
    EXPECT_EQ(decoded->encode().value(), *bytes) << c.name;
  }
}

TEST(IndexPage, EncodedLayout) {
  // Leaves carry start deltas from t_min and durations; a rerank hash
  // without table_id writes 0 in its place and reads back as table_id 0.
  const IndexPage page{std::vector<SpatialBucketEntry>{{SK("10"), 105, 115, 9, H(1), std::nullopt, H(2)}},
                       "embedding.f32.dim=512.bucketed", 100, 200};
  const auto bytes = page.encode().value();
  // Traced: start 105 - 100 = 5, duration 115 - 105 = 10, then 9 and the hash. The 0 keeps the
  // rerank hash at position 6, since the decoder tells optional fields apart by position.
  EXPECT_EQ(bytes, cbor::to_canonical_vec(page_value("leaf", page.modality, 100, 200,
                                                     A({A({T("10"), I(5), I(10), I(9), HB(1), I(0), HB(2)})})))
                       .value());
  // The index is the position of SpatialBucketEntry in the entries variant, so reordering the
  // variant's alternatives breaks this line. An empty optional would not equal 0u, which shows
  // that the filler becomes a real value.
  EXPECT_EQ(std::get<2>(IndexPage::decode(bytes, ObjectKind::SpatialBucket).value().entries)[0].table_id, 0u);

  // is_manifest wins over a pack offset.
  const IndexPage both{std::vector<FragmentEntry>{{100, 101, 1, H(1), true, 5}}, "video.h264", 100, 200};
  // The entry has five elements, 0, 1, 1, the hash and true; the offset 5 is dropped without an
  // error, so such a page does not round-trip to an equal one.
  EXPECT_EQ(both.encode().value(),
            cbor::to_canonical_vec(leaf(A({A({I(0), I(1), I(1), HB(1), CborValue::boolean(true)})}), 100, 200,
                                        "video.h264"))
                .value());

  // VideoItem leaves are written relative to t_min.
  const IndexPage items{std::vector<VideoItemEntry>{{K("k"), 105, 95, H(1)}}, kVideoItem, 105, 200};
  // The wire order differs from the struct order: start delta, duration, key, hash. The struct
  // already holds a duration, so 95 is written unchanged, and 105 + 95 = 200 meets the rule that
  // the entries' envelope equals the page range.
  EXPECT_EQ(items.encode().value(),
            cbor::to_canonical_vec(leaf(A({A({I(0), I(95), CborValue::bytes(as_bytes("k")), HB(1)})}), 105, 200,
                                        kVideoItem))
                .value());
}

// The generic canonical encoder's bytes for `page`: the oracle of the
// page writer.
std::vector<uint8_t> tree_bytes(const IndexPage& page) {
  CborValue::Array out;
  // Subtracted from leaf start times below. The arithmetic is unsigned, so a case must not contain
  // a leaf entry that starts before its page, or the delta wraps.
  const uint64_t base = page.t_min;
  std::visit(
      [&](const auto& list) {
        // The lambda is instantiated for every alternative of the variant, which is why the
        // branches use if constexpr: the entry types have different fields. A type that matches no
        // branch adds nothing to the array, so a case with a new entry type needs a branch here
        // first.
        for (const auto& e : list) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, FragmentEntry>) {
            // The three branches with a start and an end pass the delta and the duration in, and
            // leave the optional trailing positions to the shared leaf_entry builders.
            out.push_back(leaf_entry::fragment_value(e, e.t_start - base, e.t_end - e.t_start));
          } else if constexpr (std::is_same_v<E, SpatialBucketEntry>) {
            out.push_back(leaf_entry::spatial_bucket_value(e, e.t_start - base, e.t_end - e.t_start));
          } else if constexpr (std::is_same_v<E, TimeBatchEntry>) {
            out.push_back(leaf_entry::time_batch_value(e, e.t_start - base, e.t_end - e.t_start));
          } else if constexpr (std::is_same_v<E, UnbucketedEntry>) {
            // One time per entry, so there is a delta but no duration. The hash comes first,
            // unlike in the time-led shapes.
            out.push_back(A({CborValue::bytes(e.item_hash.as_bytes()), I(e.time_anchor - base)}));
          } else if constexpr (std::is_same_v<E, Multihash>) {
            // Even a lone hash is wrapped in an array of one element; the decoder refuses a bare
            // byte string as a graph-page entry.
            out.push_back(A({CborValue::bytes(e.as_bytes())}));
          } else if constexpr (std::is_same_v<E, IndexChild>) {
            // Children carry absolute start and end times: base is not subtracted and no duration
            // is formed.
            CborValue::Array a = {I(e.t_start), I(e.t_end), CborValue::bytes(e.child_address.as_bytes()),
                                  I(e.item_count)};
            // Only min_key is tested before both are dereferenced, so cases must give both bounds
            // or neither. The page encoder itself refuses an unpaired bound.
            if (e.min_key) {
              a.push_back(T(e.min_key->to_base2()));
              a.push_back(T(e.max_key->to_base2()));
            }
            out.push_back(A(std::move(a)));
          }
        }
      },
      page.entries);
  // An empty list still has a kind, taken from the variant's alternative, so an empty internal
  // page is not written as a leaf.
  const std::string type = page.kind() == PageKind::Internal ? "internal" : "leaf";
  return cbor::to_canonical_vec(page_value(type, page.modality, page.t_min, page.t_max, A(std::move(out)))).value();
}

// Pages are written item by item; every kind, optional position and head
// width must give the generic encoder's canonical bytes, or a page's
// address would change.
TEST(IndexPage, WrittenBytesAreTheGenericEncoders) {
  // CBOR puts a length up to 23 in the head byte, up to 255 in one more byte and up to 65535 in
  // two. A length of 300 therefore needs the two-byte form.
  const std::string long_text(300, 'm');
  // 24 is the smallest length that no longer fits in the head byte.
  const SpatialKey k24 = SK(std::string(24, '1'));
  const SpatialKey k300 = SK(std::string(300, '0'));
  std::vector<SpatialBucketEntry> twenty_four;
  // Twenty-four entries push the array head itself past the inline form. Entry i covers [10 + i,
  // 11 + i), so the last one ends at 34, the t_max of the page that uses the list.
  for (uint64_t i = 0; i < 24; ++i) twenty_four.push_back({k24, 10 + i, 11 + i, i, H(int(i)), std::nullopt, std::nullopt});
  // Times and counts sit on the head-width borders: 23 is inline, 24 and 255 take one extra byte,
  // 65536 takes four, and 2^32 and kMax take eight. The last child has no keys, so four- and
  // six-element entries share a page.
  std::vector<IndexChild> keyed = {{SK(""), SK("0"), 0, 23, 0, H(1)},
                                   {k24, k300, 24, 1ull << 32, kMax, H(2)},
                                   {std::nullopt, std::nullopt, 255, kMax, 65536, H(3)}};
  struct Case {
    std::string name;
    IndexPage page;
  };
  // What gets encoded is the delta and the duration, not the end time. The second fragment, 24 to
  // 256, writes 24 and 232; the third, 256 to 65536, writes 256 and 65280. Its pack offset of 0 is
  // a present value and differs from no offset. The second fragment sets both the manifest flag
  // and an offset, and the bucket rows cover the four combinations of table_id and rerank hash.
  const Case cases[] = {
      {"fragment widths and flags",
       {std::vector<FragmentEntry>{{0, 23, 24, H(1), false, std::nullopt},
                                   {24, 256, 255, H(2), true, 7},
                                   {256, 65536, 65535, H(3), false, 0},
                                   {65536, 1ull << 33, 0xffffffffull, H(4), false, 0xffffffffu}},
        "video.h264", 0, 1ull << 33}},
      {"spatial keys, tables and rerank",
       {std::vector<SpatialBucketEntry>{{SK(""), 100, 101, 0, H(1), std::nullopt, std::nullopt},
                                        {k24, 100, 356, 1ull << 40, H(2), 0, std::nullopt},
                                        {k300, 123, kMax, 24, H(3), std::nullopt, H(4)},
                                        {SK("0101"), 5000, 5001, 1, H(5), 0xffffffffu, H(6)}},
        long_text, 100, kMax}},
      {"24 spatial entries", {twenty_four, "embedding.f32.dim=512.bucketed", 10, 34}},
      {"time batches",
       {std::vector<TimeBatchEntry>{{7, 8, 0, H(1)}, {30, 1ull << 32, 1ull << 32, H(2)}}, "tensor.f32", 7, kMax}},
      {"unbucketed", {std::vector<UnbucketedEntry>{{H(1), 1}, {H(2), 1ull << 20}}, kUser, 1, (1ull << 20) + 1}},
      {"graph pages", {std::vector<Multihash>{H(1), H(2), H(3)}, "embedding.f32.dim=8.graph", 0, 1}},
      {"internal, keyed and not", {keyed, long_text, 0, kMax}},
      {"empty leaf", {std::vector<SpatialBucketEntry>{}, "", 0, 1}},
      {"empty internal", {std::vector<IndexChild>{}, "x", kMax - 1, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.page.encode();
    ASSERT_TRUE(bytes) << bytes.error().display();
    // On a mismatch, first find out which side moved: tree_bytes takes some entries from
    // leaf_entry, so a change there alters the expected bytes, not the written ones.
    EXPECT_EQ(*bytes, tree_bytes(c.page));
  }
}

// The rows also pin the order of checks. A map holding one bad field reports that field, although
// the required ones are absent too, so field values are judged before completeness.
TEST(IndexPage, DecodeRefusals) {
  // A well-formed entry, placed first in the row whose second element is empty, so that the error
  // can only come from reading on past the first.
  const CborValue frag = A({I(0), I(1), I(1), HB(1)});
  struct Case {
    std::string name;
    CborValue value;
    ObjectKind kind;
    std::string text;
  };
  // A known key with a value of the wrong type is reported as an unknown field, except that
  // `entries` has its own type error. Absent fields are reported in the order type, modality,
  // t_min, t_max, entries. The cast in the "past u64" row comes before the + 1, which would
  // otherwise wrap to 0. Among the VideoItem rows, the gap entry ends at 150 where the page ends
  // at 200; the overlap pair, 100 to 160 and 150 to 200, fills the range exactly, so overlap is
  // the rule left to fail; and 100 + 101 = 201 passes t_max by one.
  const Case cases[] = {
      {"not a map", A({}), ObjectKind::Fragment, "Index Page CBOR must be a map"},
      // A non-text key is already refused by the canonical decoder.
      {"non-text key", M({{I(1), I(1)}}), ObjectKind::Fragment,
       "CBOR error: " + CanonicalCborError::non_string_map_key().display()},
      {"t_min text", M({{T("t_min"), T("5")}}), ObjectKind::Fragment, "Index Page has unknown field: t_min"},
      {"type integer", M({{T("type"), I(1)}}), ObjectKind::Fragment, "Index Page has unknown field: type"},
      {"modality bytes", M({{T("modality"), CborValue::bytes(as_bytes("m"))}}), ObjectKind::Fragment,
       "Index Page has unknown field: modality"},
      {"extra key", M({{T("version"), I(1)}}), ObjectKind::Fragment, "Index Page has unknown field: version"},
      {"type branch", M({{T("type"), T("branch")}}), ObjectKind::Fragment, "unknown page type: branch"},
      {"t_max negative", M({{T("t_max"), I(-1)}}), ObjectKind::Fragment, "integer field out of range"},
      {"t_min past u64", M({{T("t_min"), I(static_cast<__int128>(kMax) + 1)}}), ObjectKind::Fragment,
       "integer field out of range"},
      {"no type nor modality", M({{T("t_min"), I(0)}, {T("t_max"), I(1)}, {T("entries"), A({})}}),
       ObjectKind::Fragment, "Index Page missing required field: type"},
      {"no modality", M({{T("type"), T("leaf")}}), ObjectKind::Fragment, "Index Page missing required field: modality"},
      {"no t_min", M({{T("type"), T("leaf")}, {T("modality"), T(kUser)}}), ObjectKind::Fragment,
       "Index Page missing required field: t_min"},
      {"no t_max", M({{T("type"), T("leaf")}, {T("modality"), T(kUser)}, {T("t_min"), I(0)}}), ObjectKind::Fragment,
       "Index Page missing required field: t_max"},
      {"no entries", M({{T("type"), T("leaf")}, {T("modality"), T(kUser)}, {T("t_min"), I(0)}, {T("t_max"), I(1)}}),
       ObjectKind::Fragment, "Index Page missing required field: entries"},
      {"range [5, 5)", leaf(A({}), 5, 5), ObjectKind::Fragment, "Index Page t_max must be > t_min (got [5, 5))"},
      {"range inverted", leaf(A({}), 6, 5), ObjectKind::Fragment, "Index Page t_max must be > t_min (got [6, 5))"},
      {"entries a map", leaf(M({})), ObjectKind::Fragment, "Index Page field `entries` had wrong CBOR type"},
      {"malformed modality", leaf(A({}), 0, 1, "Not.A.Tag"), ObjectKind::Fragment,
       "Index Page modality tag is malformed"},
      {"kind mismatch", leaf(A({}), 0, 1, "embedding.f32.dim=512.bucketed"), ObjectKind::Fragment,
       "index page modality `embedding.f32.dim=512.bucketed` implies Object kind SpatialBucket, but the Track it was "
       "reached through resolves to Fragment"},
      {"scalar bucket Track", leaf(A({})), ObjectKind::ScalarBucket,
       "Constant Tracks have a single Constant Object and do not use the paged form"},
      {"constant Track", leaf(A({})), ObjectKind::Constant,
       "Constant Tracks have a single Constant Object and do not use the paged form"},
      {"geometry Track", leaf(A({})), ObjectKind::GeometryItem, "Index Page modality tag is malformed"},
      {"video item, wrong modality", leaf(A({})), ObjectKind::VideoItem,
       "invalid VideoItem Index Page: invalid v1 VideoItem modality `" + kUser + "`"},
      {"video item, gap", leaf(A({A({I(0), I(50), CborValue::bytes(as_bytes("a")), HB(1)})}), 100, 200, kVideoItem),
       ObjectKind::VideoItem,
       "invalid VideoItem Index Page: VideoItem Track coverage does not equal its inline entry envelope"},
      {"video item, overlap",
       leaf(A({A({I(0), I(60), CborValue::bytes(as_bytes("a")), HB(1)}),
               A({I(50), I(50), CborValue::bytes(as_bytes("b")), HB(2)})}),
            100, 200, kVideoItem),
       ObjectKind::VideoItem, "invalid VideoItem Index Page: VideoItem outer intervals overlap"},
      {"video item, past t_max", leaf(A({A({I(0), I(101), CborValue::bytes(as_bytes("a")), HB(1)})}), 100, 200,
                                      kVideoItem),
       ObjectKind::VideoItem, "invalid VideoItem Index Page: VideoItem entry falls outside Track coverage"},
      {"second element fails", leaf(A({frag, A({})})), ObjectKind::Fragment,
       "Fragment entry has too few fields: expected \u2265 4, got 0"},
  };
  // The whole message is compared, which tells apart errors of the same kind that name different
  // fields.
  for (const auto& c : cases) EXPECT_EQ(outcome(IndexPage::decode(raw(c.value), c.kind)), c.text) << c.name;

  // A repeated key replaces its earlier value.
  const auto twice = IndexPage::decode(
      raw(M({{T("type"), T("internal")}, {T("type"), T("leaf")}, {T("modality"), T(kUser)}, {T("t_min"), I(0)},
             {T("t_max"), I(1)}, {T("entries"), A({})}})),
      ObjectKind::Fragment);
  ASSERT_TRUE(twice) << twice.error().display();
  // With an empty entries array the map would be a valid page under either type, so the kind shows
  // which of the two values was kept.
  EXPECT_EQ(twice->kind(), PageKind::Leaf);

  // Input that ends before its first item is complete fails in the CBOR layer, before there are
  // fields to look at.
  const std::vector<uint8_t> cut = {0xa5, 0x64};
  const auto r = IndexPage::decode(cut, ObjectKind::Fragment);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IndexPageError::Kind::Cbor);
  // Compares against the wrapped error's own text, so the test checks the prefix and the wrapping
  // without fixing the CBOR layer's wording.
  EXPECT_EQ(r.error().display(), "CBOR error: " + r.error().source<CanonicalCborError>()->display());
}

// Puts one malformed entry at a time into an otherwise valid page, so the entry reader is what
// refuses it.
TEST(IndexPage, EntryRefusals) {
  const CborValue h = HB(1);
  // Has the right length of 33 bytes, so the algorithm tag in the first byte is what gets refused.
  const CborValue bad_tag = CborValue::bytes(std::vector<uint8_t>(33, 0x12));
  // Twenty bytes instead of 33, to reach the length error rather than the tag error.
  const CborValue short_hash = CborValue::bytes(std::vector<uint8_t>(20, 0x1e));
  // 2^32, one more than the 32-bit pack offset and table_id can hold.
  const CborValue big = I(4294967296);
  struct Case {
    std::string name;
    ObjectKind kind;
    CborValue entry;
    std::string text;
    // Last and defaulted, so that only the overflow rows have to name it.
    uint64_t t_min = 100;
  };
  // The overflow rows start the page at kMax - 10. A delta of 5 gives kMax - 5, and a duration of
  // 10 then passes the maximum; a delta of 11 already overflows at the start, as does a duration
  // of 11 from delta 0. A zero duration is refused for fragments and buckets, and equal start and
  // end for children. A child with five elements has a min key without a max key, which is
  // reported as unpaired, not as too short.
  const Case cases[] = {
      // Internal (modality not parsed).
      {"internal not array", ObjectKind::Fragment, I(1), "Index Page field `internal entry` had wrong CBOR type"},
      {"internal too short", ObjectKind::Fragment, A({I(0), I(1), h}),
       "Internal entry has too few fields: expected \u2265 4, got 3"},
      {"internal start text", ObjectKind::Fragment, A({T("0"), I(1), h, I(1)}),
       "Index Page field `integer` had wrong CBOR type"},
      {"internal address text", ObjectKind::Fragment, A({I(0), I(1), T("h"), I(1)}),
       "Index Page field `bytes (multihash)` had wrong CBOR type"},
      {"internal count negative", ObjectKind::Fragment, A({I(0), I(1), h, I(-1)}), "integer field out of range"},
      {"internal empty extent", ObjectKind::Fragment, A({I(5), I(5), h, I(1)}),
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      {"internal five elements", ObjectKind::Fragment, A({I(0), I(1), h, I(1), T("0")}),
       "internal entry has inconsistent spatial-key bounds (min and max must be paired)"},
      {"internal key integer", ObjectKind::Fragment, A({I(0), I(1), h, I(1), I(0), T("1")}),
       "Index Page field `spatial-key text` had wrong CBOR type"},
      {"internal key not base2", ObjectKind::Fragment, A({I(0), I(1), h, I(1), T("0"), T("012")}),
       "Index Page field `spatial-key base2 string` had wrong CBOR type"},
      {"internal bad hash tag", ObjectKind::Fragment, A({I(0), I(1), bad_tag, I(1)}),
       "invalid multihash in Index Page entry: " + MultihashError::unknown_algorithm_tag(0x12).display()},
      // Fragment.
      {"fragment not array", ObjectKind::Fragment, T("x"), "Index Page field `fragment leaf entry` had wrong CBOR type"},
      {"fragment too short", ObjectKind::Fragment, A({I(0), I(1), I(1)}),
       "Fragment entry has too few fields: expected \u2265 4, got 3"},
      {"fragment short hash", ObjectKind::Fragment, A({I(0), I(1), I(1), short_hash}),
       "invalid multihash in Index Page entry: " + MultihashError::wrong_length(33, 20).display()},
      {"fragment pack offset 2^32", ObjectKind::Fragment, A({I(0), I(1), I(1), h, CborValue::boolean(false), big}),
       "integer field out of range"},
      {"fragment zero duration", ObjectKind::Fragment, A({I(0), I(0), I(1), h}),
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      {"fragment end overflow", ObjectKind::Fragment, A({I(5), I(10), I(1), h}),
       "integer field overflowed during encoding", kMax - 10},
      {"fragment start overflow", ObjectKind::Fragment, A({I(11), I(1), I(1), h}),
       "integer field overflowed during encoding", kMax - 10},
      // SpatialBucket.
      {"bucket not array", ObjectKind::SpatialBucket, I(0),
       "Index Page field `spatial-bucket leaf entry` had wrong CBOR type"},
      {"bucket too short", ObjectKind::SpatialBucket, A({T("0"), I(0), I(1), I(1)}),
       "SpatialBucket entry has too few fields: expected \u2265 5, got 4"},
      {"bucket key integer", ObjectKind::SpatialBucket, A({I(0), I(0), I(1), I(1), h}),
       "Index Page field `spatial_key` had wrong CBOR type"},
      {"bucket key not base2", ObjectKind::SpatialBucket, A({T("01x1"), I(0), I(1), I(1), h}),
       "invalid spatial key: invalid base2 char 'x' at position 2 (expected '0' or '1')"},
      {"bucket table_id 2^32", ObjectKind::SpatialBucket, A({T("0"), I(0), I(1), I(1), h, big}),
       "integer field out of range"},
      {"bucket table_id text", ObjectKind::SpatialBucket, A({T("0"), I(0), I(1), I(1), h, T("1")}),
       "Index Page field `integer` had wrong CBOR type"},
      {"bucket rerank text", ObjectKind::SpatialBucket, A({T("0"), I(0), I(1), I(1), h, I(1), T("h")}),
       "Index Page field `bytes (multihash)` had wrong CBOR type"},
      {"bucket zero duration", ObjectKind::SpatialBucket, A({T("0"), I(0), I(0), I(1), h}),
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      // TimeBatch.
      {"batch not array", ObjectKind::TimeBucketedBatch, M({}),
       "Index Page field `time-batch leaf entry` had wrong CBOR type"},
      {"batch too short", ObjectKind::TimeBucketedBatch, A({I(0)}),
       "TimeBatch entry has too few fields: expected \u2265 4, got 1"},
      {"batch bucket negative", ObjectKind::TimeBucketedBatch, A({I(0), I(1), I(-2), h}), "integer field out of range"},
      {"batch end overflow", ObjectKind::TimeBucketedBatch, A({I(0), I(11), I(0), h}),
       "integer field overflowed during encoding", kMax - 10},
      // Unbucketed: position 1 is read before position 0.
      {"unbucketed not array", ObjectKind::Unbucketed, I(0),
       "Index Page field `unbucketed leaf entry` had wrong CBOR type"},
      {"unbucketed too short", ObjectKind::Unbucketed, A({h}),
       "Unbucketed entry has too few fields: expected \u2265 2, got 1"},
      {"unbucketed both wrong", ObjectKind::Unbucketed, A({I(0), T("0")}),
       "Index Page field `integer` had wrong CBOR type"},
      {"unbucketed hash wrong", ObjectKind::Unbucketed, A({I(0), I(0)}),
       "Index Page field `bytes (multihash)` had wrong CBOR type"},
      {"unbucketed anchor overflow", ObjectKind::Unbucketed, A({h, I(11)}), "integer field overflowed during encoding",
       kMax - 10},
      // GraphPage.
      {"graph not array", ObjectKind::GraphPage, h, "Index Page field `graph-page leaf entry` had wrong CBOR type"},
      {"graph empty", ObjectKind::GraphPage, A({}), "GraphPage entry has too few fields: expected \u2265 1, got 0"},
      {"graph hash wrong", ObjectKind::GraphPage, A({short_hash}),
       "invalid multihash in Index Page entry: " + MultihashError::wrong_length(33, 20).display()},
  };
  for (const auto& c : cases) {
    // The row name selects the page type, so a row for an internal entry must have a name starting
    // with "internal", and a leaf row must not.
    const bool internal = c.name.starts_with("internal");
    // t_max is the largest value, which keeps the page range valid even for the rows that start at
    // kMax - 10.
    const CborValue page = page_value(internal ? "internal" : "leaf", kUser, c.t_min, kMax, A({c.entry}));
    EXPECT_EQ(outcome(IndexPage::decode(raw(page), c.kind)), c.text) << c.name;
  }
}

TEST(IndexPage, TolerantTails) {
  const CborValue h = HB(1);
  // Unwraps the result, so this helper suits entries that must decode; refusals belong in the
  // tables above.
  const auto decode_one = [&](const char* type, ObjectKind kind, CborValue entry) {
    return IndexPage::decode(raw(page_value(type, kUser, 100, 200, A({std::move(entry)}))), kind).value();
  };
  // A fifth element that is not a bool means "not a manifest"; a sixth that
  // is not an integer is no pack offset; `true` drops the pack offset.
  struct FragmentCase {
    CborValue entry;
    FragmentEntry expected;
  };
  // The page starts at 100, so delta 10 and duration 20 read back as 110 to 130. The value 100 in
  // third place is not a time and stays as it is. The last row shows that elements after the sixth
  // are ignored.
  const FragmentCase fragments[] = {
      {A({I(10), I(20), I(100), h, I(3)}), {110, 130, 100, H(1), false, std::nullopt}},
      {A({I(10), I(20), I(100), h, CborValue::boolean(true), I(7)}), {110, 130, 100, H(1), true, std::nullopt}},
      {A({I(10), I(20), I(100), h, CborValue::boolean(false), T("7")}), {110, 130, 100, H(1), false, std::nullopt}},
      {A({I(10), I(20), I(100), h, CborValue::boolean(false), I(7), T("extra")}), {110, 130, 100, H(1), false, 7}},
  };
  for (const auto& c : fragments) {
    // Index 0 is FragmentEntry in the entries variant. The temporary page lives until the end of
    // the full expression, so the reference into it is still valid during the comparison.
    EXPECT_EQ(std::get<0>(decode_one("leaf", ObjectKind::Fragment, c.entry).entries)[0], c.expected);
  }
  // Eight elements: the first six are read.
  const IndexPage internal = decode_one("internal", ObjectKind::Fragment, A({I(1), I(2), h, I(3), T("0"), T("1"), I(9), I(9)}));
  // The child keeps times 1 and 2 although the page starts at 100: they are absolute and are not
  // checked against the page start. Index 6 is the IndexChild alternative.
  EXPECT_EQ(std::get<6>(internal.entries)[0], (IndexChild{SK("0"), SK("1"), 1, 2, 3, H(1)}));
}

// The encoder applies the structural rules itself, so a caller that breaks them gets an error and
// no bytes.
TEST(IndexPage, EncodeRefusals) {
  struct Case {
    std::string name;
    IndexPage page;
    std::string text;
  };
  // A start of 99 under a t_min of 100 would need a delta of -1, which the unsigned field cannot
  // carry. In the VideoItem order row both entries start at 0, so the keys decide, and "b" before
  // "a" breaks the order. The coverage row ends at 10 while its page ends at 30. The modality row
  // has no entries, so that check does not depend on there being one.
  const Case cases[] = {
      {"range [5, 5)", {std::vector<FragmentEntry>{}, kUser, 5, 5}, "Index Page t_max must be > t_min (got [5, 5))"},
      {"fragment below t_min", {std::vector<FragmentEntry>{{99, 120, 1, H(1), false, std::nullopt}}, kUser, 100, 200},
       "entry t_start (99) is below page t_min (100); deltas must be non-negative"},
      {"fragment empty extent", {std::vector<FragmentEntry>{{120, 120, 1, H(1), false, std::nullopt}}, kUser, 100, 200},
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      {"bucket below t_min",
       {std::vector<SpatialBucketEntry>{{SK("0"), 50, 120, 1, H(1), std::nullopt, std::nullopt}}, kUser, 100, 200},
       "entry t_start (50) is below page t_min (100); deltas must be non-negative"},
      {"batch inverted", {std::vector<TimeBatchEntry>{{130, 120, 1, H(1)}}, kUser, 100, 200},
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      {"unbucketed below t_min", {std::vector<UnbucketedEntry>{{H(1), 7}}, kUser, 100, 200},
       "entry t_start (7) is below page t_min (100); deltas must be non-negative"},
      {"internal empty extent", {std::vector<IndexChild>{{std::nullopt, std::nullopt, 3, 3, 1, H(1)}}, kUser, 0, 10},
       "entry extent must be positive (t_end > t_start, or duration > 0)"},
      {"internal unpaired keys", {std::vector<IndexChild>{{SK("0"), std::nullopt, 3, 4, 1, H(1)}}, kUser, 0, 10},
       "internal entry has inconsistent spatial-key bounds (min and max must be paired)"},
      {"video item modality", {std::vector<VideoItemEntry>{}, kUser, 0, 1},
       "invalid VideoItem Index Page: invalid v1 VideoItem modality `" + kUser + "`"},
      {"video item order",
       {std::vector<VideoItemEntry>{{K("b"), 0, 10, H(1)}, {K("a"), 0, 10, H(2)}}, kVideoItem, 0, 10},
       "invalid VideoItem Index Page: VideoItem time index is not strictly ordered"},
      {"video item coverage", {std::vector<VideoItemEntry>{{K("a"), 0, 10, H(1)}}, kVideoItem, 0, 30},
       "invalid VideoItem Index Page: VideoItem Track coverage does not equal its inline entry envelope"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.page.encode()), c.text) << c.name;
}

// The summary is the IndexChild a parent page would hold for this page. Its time range is the
// page's own, which the empty leaf shows by returning 3 to 4 without entries.
TEST(IndexPage, ChildSummary) {
  struct Case {
    std::string name;
    IndexPage page;
    std::optional<IndexChild> expected;
  };
  // The address is handed in by the caller and copied into the summary; it need not be the hash of
  // the page in these cases.
  const Multihash at = H(99);
  // Keys are folded over the entries that have them: "01" to "011", none, and "0" to "1" give "0"
  // to "1", and the counts add up as 2 + 4 + 3 = 9. A key sorts before its own extensions, so
  // "10", "1", "11" give "1" and "11". A sum of kMax + 1 yields no summary at all instead of a
  // wrapped count, while kMax - 1 + 1 still fits.
  const Case cases[] = {
      {"internal keys",
       {std::vector<IndexChild>{{SK("01"), SK("011"), 0, 5, 2, H(1)},
                                {std::nullopt, std::nullopt, 5, 6, 4, H(2)},
                                {SK("0"), SK("1"), 6, 9, 3, H(3)}},
        kUser, 0, 9},
       IndexChild{SK("0"), SK("1"), 0, 9, 9, at}},
      {"internal without keys", {std::vector<IndexChild>{{std::nullopt, std::nullopt, 1, 2, 5, H(1)}}, kUser, 1, 2},
       IndexChild{std::nullopt, std::nullopt, 1, 2, 5, at}},
      {"internal counts overflow",
       {std::vector<IndexChild>{{std::nullopt, std::nullopt, 0, 1, kMax, H(1)}, {std::nullopt, std::nullopt, 1, 2, 1, H(2)}},
        kUser, 0, 2},
       std::nullopt},
      {"internal counts at the top",
       {std::vector<IndexChild>{{std::nullopt, std::nullopt, 0, 1, kMax - 1, H(1)}, {std::nullopt, std::nullopt, 1, 2, 1, H(2)}},
        kUser, 0, 2},
       IndexChild{std::nullopt, std::nullopt, 0, 2, kMax, at}},
      {"empty bucket leaf", {std::vector<SpatialBucketEntry>{}, kUser, 3, 4}, IndexChild{std::nullopt, std::nullopt, 3, 4, 0, at}},
      {"bucket leaf keys",
       {std::vector<SpatialBucketEntry>{{SK("10"), 0, 1, 1, H(1), std::nullopt, std::nullopt},
                                        {SK("1"), 0, 1, 1, H(2), std::nullopt, std::nullopt},
                                        {SK("11"), 0, 1, 1, H(3), std::nullopt, std::nullopt}},
        kUser, 0, 1},
       IndexChild{SK("1"), SK("11"), 0, 1, 3, at}},
      {"fragment leaf", {std::vector<FragmentEntry>{{0, 1, 1, H(1), false, std::nullopt}}, kUser, 0, 1},
       IndexChild{std::nullopt, std::nullopt, 0, 1, 1, at}},
  };
  // Compares optionals, so "no summary" is an expected value like the others and needs no separate
  // branch.
  for (const auto& c : cases) EXPECT_EQ(c.page.child_summary(at), c.expected) << c.name;
}

TEST(IndexPage, VerifyBytes) {
  const std::vector<uint8_t> small = {1, 2, 3};
  // Three arbitrary bytes are enough: this check covers hash and size and does not try to decode.
  EXPECT_TRUE(IndexPage::verify_bytes(Multihash::hash_bytes(small), small));
  const auto wrong = IndexPage::verify_bytes(H(1), small);
  ASSERT_FALSE(wrong);
  // The message names the hash of the bytes first and the requested address second.
  EXPECT_EQ(wrong.error().display(), "Track bytes hash to " + Multihash::hash_bytes(small).to_base32() +
                                         " but the Manifest entry addressed " + H(1).to_base32());

  std::vector<uint8_t> at_limit(kIndexPageMaxBytes, 0x5a);
  // The limit is inclusive, so exactly kIndexPageMaxBytes passes.
  EXPECT_TRUE(IndexPage::verify_bytes(Multihash::hash_bytes(at_limit), at_limit));
  at_limit.push_back(0x5a);
  // The address is computed again for the longer buffer, so the hash matches and the size is what
  // fails.
  const auto over = IndexPage::verify_bytes(Multihash::hash_bytes(at_limit), at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Index Page decode failed: Index Page encodes to 1048577 bytes, over the 1048576 byte compatibility limit");
}

// The entry of a fragment Track of `modality`; declared kind unless bare.
ResolvedTrackEntry track_entry(std::string modality, bool bare = false) {
  // Parsed before the next statement moves the string away. The unwrap means that callers must
  // pass a well-formed tag.
  ModalityTag tag = ModalityTag::parse(modality).value();
  // A bare entry leaves the declared kind empty; the resolved TrackKind and ObjectKind are filled
  // in either way. Callers that need another ObjectKind overwrite it afterwards.
  return ResolvedTrackEntry{std::move(modality),
                            std::move(tag),
                            bare ? std::nullopt : std::optional<std::string>("continuous"),
                            {100, 200},
                            H(50),
                            H(0),
                            TrackKind::Continuous,
                            ObjectKind::Fragment};
}

// Follows the whole path from a resolved Track entry to a page: address, size, decoding, then
// agreement of the modalities.
TEST(IndexPage, DecodeVerified) {
  const IndexPage page{std::vector<FragmentEntry>{{110, 120, 3, H(1), false, std::nullopt}}, kUser, 100, 200};
  const std::vector<uint8_t> bytes = page.encode().value();
  const Multihash at = Multihash::hash_bytes(bytes);
  // Valid CBOR with a matching hash but an array at the top, so it passes the address check and
  // fails in the decoder.
  const std::vector<uint8_t> not_a_page = raw(A({}));
  std::vector<uint8_t> at_limit(kIndexPageMaxBytes, 0x5a);
  std::vector<uint8_t> over_limit(kIndexPageMaxBytes + 1, 0x5a);
  const std::string wrong_address =
      "Track bytes hash to " + at.to_base32() + " but the Manifest entry addressed " + H(7).to_base32();
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash address;
    // A pointer, so that buffers of about a mebibyte are not copied into rows. The vectors above
    // must outlive the table.
    const std::vector<uint8_t>* bytes;
    std::string text;
  };
  // Leaving out the declared kind does not relax the address check. A buffer at the limit gets as
  // far as the decoder, whose own message is computed for comparison, while one byte more is
  // refused for its size despite a matching address. In the modality row the address is right, so
  // the one changed character is what fails.
  const Case cases[] = {
      {"agrees", track_entry(kUser), at, &bytes, "ok"},
      {"agrees, bare", track_entry(kUser, true), at, &bytes, "ok"},
      {"another page's address", track_entry(kUser), H(7), &bytes, wrong_address},
      {"another page's address, bare", track_entry(kUser, true), H(7), &bytes, wrong_address},
      {"modality one character off", track_entry("com.example.lab.lidar.rax"), at, &bytes,
       "entry declares modality `com.example.lab.lidar.rax` but the Track says `com.example.lab.lidar.raw`"},
      {"not a page", track_entry(kUser), Multihash::hash_bytes(not_a_page), &not_a_page,
       "Index Page decode failed: Index Page CBOR must be a map"},
      {"at the byte limit: decoded", track_entry(kUser), Multihash::hash_bytes(at_limit), &at_limit,
       "Index Page decode failed: " + IndexPage::decode(at_limit, ObjectKind::Fragment).error().display()},
      {"one byte over", track_entry(kUser), Multihash::hash_bytes(over_limit), &over_limit,
       "Index Page decode failed: Index Page encodes to 1048577 bytes, over the 1048576 byte compatibility limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = IndexPage::decode_verified(c.entry, c.address, *c.bytes);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.text);
    if (r) {
      EXPECT_EQ(*r, page);
    }
  }
  const auto modality = IndexPage::decode_verified(track_entry("com.example.lab.lidar.rax"), at, bytes);
  ASSERT_FALSE(modality);
  // A disagreement between entry and page keeps its own kind instead of being folded into the Page
  // kind, so a caller can tell the two apart without reading the text.
  EXPECT_EQ(modality.error().kind(), TrackResolutionError::Kind::Mismatch);
}

TEST(IndexPage, DecodeVideoItemFragmentPage) {
  // A page of one VideoItem's Fragment index: Fragment leaves, times relative
  // to the item's start, the Track's VideoItem modality.
  const IndexPage page{std::vector<FragmentEntry>{{0, 40, 3, H(1), false, std::nullopt}, {40, 80, 3, H(2), true, std::nullopt}},
                       kVideoItem, 0, 80};
  const std::vector<uint8_t> bytes = page.encode().value();
  const Multihash at = Multihash::hash_bytes(bytes);
  // The same entries under another VideoItem modality. Its hash is taken separately, so it passes
  // the address check and reaches the comparison of modalities.
  IndexPage av1 = page;
  av1.modality = "ai.morvane.media.video_item.av1.version=1";
  const std::vector<uint8_t> av1_bytes = av1.encode().value();
  std::vector<uint8_t> over_limit(kIndexPageMaxBytes + 1, 0x5a);
  // track_entry produces a Fragment Track, whereas the function under test wants one that resolves
  // to VideoItem, so the kind is replaced here.
  const auto entry = [](std::string modality, ObjectKind kind = ObjectKind::VideoItem, bool bare = false) {
    ResolvedTrackEntry e = track_entry(std::move(modality), bare);
    e.object_kind = kind;
    return e;
  };
  const std::string wrong_address =
      "Track bytes hash to " + at.to_base32() + " but the Manifest entry addressed " + H(7).to_base32();
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Multihash address;
    const std::vector<uint8_t>* bytes;
    std::string text;
  };
  // The "Track of Fragments" row also passes a wrong address, yet gets the kind error, which fixes
  // that the kind is checked before the bytes are hashed. In the `video.h264` row the Track's
  // modality also differs from the page's, but the invalid Track modality is what gets reported.
  const Case cases[] = {
      {"agrees", entry(kVideoItem), at, &bytes, "ok"},
      {"Track of Fragments, before hashing", entry(kVideoItem, ObjectKind::Fragment), H(7), &bytes,
       "VideoItem decode failed: Track resolves to Fragment, not VideoItem"},
      {"another page's address", entry(kVideoItem), H(7), &bytes, wrong_address},
      {"another page's address, bare entry", entry(kVideoItem, ObjectKind::VideoItem, true), H(7), &bytes,
       wrong_address},
      {"one byte over the limit", entry(kVideoItem), Multihash::hash_bytes(over_limit), &over_limit,
       "Index Page decode failed: Index Page encodes to 1048577 bytes, over the 1048576 byte compatibility limit"},
      {"Track modality not a VideoItem one", entry("video.h264"), at, &bytes,
       "Index Page decode failed: invalid VideoItem Index Page: invalid v1 VideoItem modality `video.h264`"},
      {"page of another modality", entry(kVideoItem), Multihash::hash_bytes(av1_bytes), &av1_bytes,
       "Index Page decode failed: index page modality `ai.morvane.media.video_item.av1.version=1` does not match "
       "parent modality `" + kVideoItem + "`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = IndexPage::decode_video_item(c.entry, c.address, *c.bytes);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.text);
    if (r) {
      EXPECT_EQ(*r, page);
    }
  }
}

TEST(IndexPage, VideoItemFragmentLeavesOrderedAndDisjoint) {
  // The leaf rules of inline Fragments hold on a page; a plain Fragment
  // Track's page keeps its tolerant reading.
  const auto leaf_of = [](std::vector<FragmentEntry> fragments) {
    // The range stays 10 to 100 whatever the fragments cover. The rows that pass end at 80 or 90,
    // so these leaves need not fill their page, unlike VideoItem entry leaves.
    return IndexPage{std::move(fragments), kVideoItem, 10, 100};
  };
  // Intervals are half-open: this one ends at 40 where the next begins, and the two do not
  // overlap.
  const FragmentEntry a{10, 40, 3, H(1), false, std::nullopt};
  const FragmentEntry b{40, 80, 3, H(2), false, std::nullopt};
  const FragmentEntry late{60, 90, 3, H(2), false, std::nullopt};
  // Equal to `a` except for a pack offset of 0, which the codec keeps distinct from no offset.
  const FragmentEntry a_packed{10, 40, 3, H(1), false, 0};
  const std::string failed = "Index Page decode failed: invalid VideoItem Index Page: ";
  struct Case {
    std::string name;
    IndexPage page;
    std::string text;
  };
  // Order and overlap are separate rules. Two copies of `a` are not strictly increasing, so the
  // order rule refuses them. `a` followed by `a_packed` passes it, because the offset makes the
  // second one greater, and then fails since both cover 10 to 40. A start of 30 before the
  // previous end of 40 is also an overlap. Internal pages hold children, not fragments, so these
  // leaf rules do not apply to them.
  const Case cases[] = {
      {"touching", leaf_of({a, b}), "ok"},
      {"with a gap", leaf_of({a, late}), "ok"},
      {"out of order", leaf_of({b, a}), failed + "VideoItem Fragment index is not strictly ordered"},
      {"overlapping", leaf_of({a, {30, 50, 3, H(2), false, std::nullopt}}), failed + "VideoItem Fragment intervals overlap"},
      {"one Fragment twice", leaf_of({a, a}), failed + "VideoItem Fragment index is not strictly ordered"},
      {"same start, then a pack slice of it", leaf_of({a, a_packed}), failed + "VideoItem Fragment intervals overlap"},
      {"internal page", IndexPage{std::vector<IndexChild>{{std::nullopt, std::nullopt, 10, 40, 2, H(5)}}, kVideoItem, 10, 100},
       "ok"},
  };
  ResolvedTrackEntry entry = track_entry(kVideoItem);
  entry.object_kind = ObjectKind::VideoItem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Encoding succeeds for the refused rows as well: the page writer does not check fragment
    // order or overlap.
    const std::vector<uint8_t> bytes = c.page.encode().value();
    const auto r = IndexPage::decode_video_item(entry, Multihash::hash_bytes(bytes), bytes);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.text);
    // The same bytes decode as a Fragment page in each row, which places the stricter rules in
    // decode_video_item and not in the shared decoder.
    EXPECT_TRUE(IndexPage::decode(bytes, ObjectKind::Fragment));
  }
}

TEST(CheckObjectKind, BuiltinAgainstResolved) {
  // A built-in tag implies a kind, which has to equal the one the Track resolves to.
  EXPECT_EQ(check_object_kind("video.h264", ObjectKind::Fragment).value(), ObjectKind::Fragment);
  // Nothing can be derived from a user-defined tag, so the resolved kind is returned as given.
  EXPECT_EQ(check_object_kind(kUser, ObjectKind::GraphPage).value(), ObjectKind::GraphPage);
  EXPECT_EQ(check_object_kind("video.h264", ObjectKind::Unbucketed).error(),
            ObjectKindCheckError::mismatch("video.h264", ObjectKind::Fragment, ObjectKind::Unbucketed));
  EXPECT_EQ(check_object_kind("", ObjectKind::Fragment).error().kind(), ObjectKindCheckError::Kind::Malformed);
  EXPECT_EQ(check_object_kind("", ObjectKind::Fragment).error().debug(), "Malformed { modality: \"\" }");
  EXPECT_EQ(check_object_kind("video.h264", ObjectKind::Unbucketed).error().debug(),
            "Mismatch { modality: \"video.h264\", derived: Fragment, resolved: Unbucketed }");
  // Equality covers the payload as well as the kind.
  EXPECT_NE(ObjectKindCheckError::malformed("a"), ObjectKindCheckError::malformed("b"));
}

TEST(IndexPageErrorText, DisplayAndDebug) {
  using K = IndexPageError::Kind;
  struct Case {
    IndexPageError error;
    std::string display;
    std::string debug;
  };
  // Rows must stand in the order of the Kind enumerators, because the loop compares each kind with
  // the row's position. The first row and the Multihash and SpatialKey rows rely on implicit
  // conversion from the underlying error, while the last one needs its factory to be told apart
  // from Cbor.
  const Case cases[] = {
      {CanonicalCborError::non_deterministic(), "CBOR error: " + CanonicalCborError::non_deterministic().display(),
       "Cbor(NonDeterministic)"},
      {IndexPageError::of(K::NotAMap), "Index Page CBOR must be a map", "NotAMap"},
      {IndexPageError::of(K::NonStringKey), "Index Page map contains a non-string key", "NonStringKey"},
      {IndexPageError::missing_field("type"), "Index Page missing required field: type", "MissingField(\"type\")"},
      {IndexPageError::unknown_field("t_min"), "Index Page has unknown field: t_min", "UnknownField(\"t_min\")"},
      {IndexPageError::field_type("entries"), "Index Page field `entries` had wrong CBOR type",
       "FieldType(\"entries\")"},
      {IndexPageError::unknown_page_type("x"), "unknown page type: x", "UnknownPageType(\"x\")"},
      {IndexPageError::invalid_range(5, 5), "Index Page t_max must be > t_min (got [5, 5))",
       "InvalidRange { t_min: 5, t_max: 5 }"},
      {IndexPageError::of(K::NonPositiveExtent), "entry extent must be positive (t_end > t_start, or duration > 0)",
       "NonPositiveExtent"},
      {IndexPageError::entry_below_page_start(99, 100),
       "entry t_start (99) is below page t_min (100); deltas must be non-negative",
       "EntryBelowPageStart { t_start: 99, t_min: 100 }"},
      {IndexPageError::entry_too_short("Fragment", 4, 2), "Fragment entry has too few fields: expected \u2265 4, got 2",
       "EntryTooShort { entry: \"Fragment\", expected_min: 4, actual: 2 }"},
      {IndexPageError::of(K::MalformedModality), "Index Page modality tag is malformed", "MalformedModality"},
      {IndexPageError::object_kind_mismatch("scalar.i64", ObjectKind::ScalarBucket, ObjectKind::TimeBucketedBatch),
       "index page modality `scalar.i64` implies Object kind ScalarBucket, but the Track it was reached through "
       "resolves to TimeBucketedBatch",
       "ObjectKindMismatch { modality: \"scalar.i64\", derived: ScalarBucket, resolved: TimeBucketedBatch }"},
      {IndexPageError::modality_mismatch("a.b", "a.c"), "index page modality `a.c` does not match parent modality `a.b`",
       "ModalityMismatch { expected: \"a.b\", actual: \"a.c\" }"},
      {IndexPageError::of(K::UserDefinedModality),
       "modality is user-defined; Object kind not derivable from tag (registry needed)", "UserDefinedModality"},
      {IndexPageError::of(K::ConstantPaged),
       "Constant Tracks have a single Constant Object and do not use the paged form", "ConstantPaged"},
      {IndexPageError::video_item("VideoItem outer intervals overlap"),
       "invalid VideoItem Index Page: VideoItem outer intervals overlap",
       "VideoItem(\"VideoItem outer intervals overlap\")"},
      {MultihashError::wrong_length(33, 2),
       "invalid multihash in Index Page entry: " + MultihashError::wrong_length(33, 2).display(),
       "Multihash(WrongLength { expected: 33, actual: 2 })"},
      {SpatialKeyParseError(U'2', 1), "invalid spatial key: invalid base2 char '2' at position 1 (expected '0' or '1')",
       "SpatialKey(" + SpatialKeyParseError(U'2', 1).debug() + ")"},
      {IndexPageError::of(K::IntegerOverflow), "integer field overflowed during encoding", "IntegerOverflow"},
      {IndexPageError::of(K::IntegerOutOfRange), "integer field out of range", "IntegerOutOfRange"},
      {IndexPageError::of(K::UnpairedSpatialKeys),
       "internal entry has inconsistent spatial-key bounds (min and max must be paired)", "UnpairedSpatialKeys"},
      {IndexPageError::of(K::NoChildren), "cannot build an internal page with zero children", "NoChildren"},
      {IndexPageError::cbor_encode(CanonicalCborError::float_forbidden()),
       "CBOR error: " + CanonicalCborError::float_forbidden().display(), "CborEncode(FloatForbidden)"},
  };
  int position = 0;
  for (const auto& c : cases) {
    // A new enumerator needs its row at the matching position, or the rows after it fail. The
    // debug text identifies the row, as there is no name field.
    EXPECT_EQ(static_cast<int>(c.error.kind()), position++) << c.debug;
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Asking for the fields of another kind gives a null pointer, so callers can probe an error
// without checking its kind first.
TEST(IndexPageErrorFields, ReachedThroughTheirKindOnly) {
  // The factories just carry the values: 5 and 3 are stored as given, and the error is not judged
  // itself.
  const IndexPageError range = IndexPageError::invalid_range(5, 3);
  const IndexPageError below = IndexPageError::entry_below_page_start(2, 9);
  ASSERT_NE(range.get<IndexPageError::InvalidRange>(), nullptr);
  EXPECT_EQ(range.get<IndexPageError::InvalidRange>()->t_min, 5u);
  EXPECT_EQ(range.get<IndexPageError::EntryBelowPageStart>(), nullptr);
  ASSERT_NE(below.get<IndexPageError::EntryBelowPageStart>(), nullptr);
  EXPECT_EQ(below.get<IndexPageError::EntryBelowPageStart>()->t_start, 2u);
  EXPECT_EQ(below.get<IndexPageError::EntryBelowPageStart>()->t_min, 9u);
  EXPECT_EQ(below.get<IndexPageError::InvalidRange>(), nullptr);

  // Cbor and CborEncode wrap the same error type and stay apart.
  const IndexPageError encode = IndexPageError::cbor_encode(CanonicalCborError::float_forbidden());
  EXPECT_EQ(encode.get<IndexPageError::Cbor>(), nullptr);
  // The display texts of the two kinds match, so equality has to compare the kind to keep a
  // decoding failure apart from an encoding one.
  EXPECT_NE(encode, IndexPageError(CanonicalCborError::float_forbidden()));
  // source finds the wrapped error whichever of the two kinds holds it, while get, above, asks for
  // one particular kind.
  ASSERT_NE(encode.source<CanonicalCborError>(), nullptr);
  EXPECT_EQ(*encode.source<CanonicalCborError>(), CanonicalCborError::float_forbidden());
}

TEST(TrackResolutionErrorText, DisplayDebugAndSource) {
  using K = TrackResolutionError::Kind;
  // Supplies a wrapped error whose own text can be compared, since Mismatch passes the display
  // through without a prefix.
  const TrackTypeError coverage = TrackTypeError::coverage({0, 10}, {0, 20});
  struct Case {
    TrackResolutionError error;
    K kind;
    std::string display;
    std::string debug;
  };
  // The address factory takes the entry's address first and the actual hash second, but the
  // sentence names them the other way round. As in the table above, the rows follow the order of
  // the enumerators.
  const Case cases[] = {
      {TrackResolutionError::address("aaa", "bbb"), K::Address,
       "Track bytes hash to bbb but the Manifest entry addressed aaa", "Address { entry: \"aaa\", actual: \"bbb\" }"},
      {TrackResolutionError::track("x"), K::Track, "Track decode failed: x", "Track(\"x\")"},
      {TrackResolutionError::page("y"), K::Page, "Index Page decode failed: y", "Page(\"y\")"},
      {TrackResolutionError::video_item("z"), K::VideoItem, "VideoItem decode failed: z", "VideoItem(\"z\")"},
      {coverage, K::Mismatch, coverage.display(), "Mismatch(Coverage { entry: (0, 10), object: (0, 20) })"},
  };
  int position = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind()), position++);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only Mismatch keeps a typed source; the other kinds carry text, so there is nothing to
    // unwrap.
    EXPECT_EQ(c.error.source<TrackTypeError>() != nullptr, c.kind == K::Mismatch);
  }
}

TEST(IndexPageRecords, Debug) {
  const FragmentEntry no_pack{1, 2, 3, H(1), false, std::nullopt};
  // Compares just the tail, because the address printed before it is covered by the exact
  // comparison of TimeBatchEntry below.
  EXPECT_TRUE(debug_string(no_pack).ends_with(", is_manifest: false, pack_offset: None }"));
  const FragmentEntry packed{1, 2, 3, H(1), false, 4096};
  EXPECT_TRUE(debug_string(packed).ends_with("pack_offset: Some(4096) }"));
  EXPECT_EQ(debug_string(TimeBatchEntry{1, 2, 3, H(1)}),
            "TimeBatchEntry { t_start: 1, t_end: 2, time_bucket: 3, batch_address: " + H(1).debug() + " }");
  const IndexPage page{std::vector<FragmentEntry>{}, "video.h264", 0, 1};
  // The entry kind is printed even for an empty list, so the text tells an empty Fragment leaf
  // from other empty pages.
  EXPECT_EQ(debug_string(page), "IndexPage { entries: Fragment([]), modality: \"video.h264\", t_min: 0, t_max: 1 }");
}

}  // namespace index_page_test
}  // namespace kelvora
