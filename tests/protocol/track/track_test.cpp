/*
 * Exercises the Track codec from both ends: hand-built CBOR trees go through Track::decode and are
 * held against an exact error text or an expected value, and Track values go through
 * encode_with_init_segment and back. Short builders make CBOR nodes, track_value and the map
 * helpers assemble them, and raw turns the tree into bytes without tidying it, so badly formed
 * maps reach the decoder intact. The outcome helpers fold a Result into "ok" or its error text,
 * which lets most tests be tables of rows. The later tests read and check a Track against a
 * ResolvedTrackEntry; entry_for makes one that agrees with the shared kStored in all but its
 * address unless an argument is overridden. kStoredBytes is encoded from kStored during static
 * initialisation, so the two must keep their order.
 */
#include "protocol/track/track.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/object_read.h"
#include "protocol/track/verified_decode.h"

namespace kelvora {
namespace track_test {

using E = TrackObjectError;
// Serves as the largest time, size and count in the round trips, and as the byte size that
// overflows once a pack offset of 1 is added to it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// One past UINT32_MAX: pack offset, table_id, byte_size, fanout and tree_height are each expected
// to refuse it as out of range, while UINT32_MAX itself is a legal pack offset.
constexpr __int128 k2p32 = __int128{1} << 32;
// One past kMax. It has to be a 128-bit constant, since the value does not fit uint64_t and
// shifting a 64-bit integer by 64 is undefined.
constexpr __int128 k2p64 = __int128{1} << 64;
// A user-defined modality: the tag fixes no object kind, so the ObjectKind passed to decode
// decides how an inline index is read. Rows for spatial, time-batch, unbucketed, graph-page and
// constant entries use it for that reason.
const std::string kUser = "com.example.lab.lidar.raw";
// A built-in modality whose inline index is read as Fragment; passing any other registry kind for
// it is an error rather than an override.
const std::string kVideo = "video.h264";
// The built-in modality tied to ScalarBucket, and the one under which scalar-btree-v1 and
// hot-overlay-v1 indexes are accepted.
const std::string kScalar = "scalar.i64";
// This text comes from the CBOR codec, not from the Track decoder, so it is the same whether the
// integer key stands in the Track map or inside object_index.
const std::string kNonTextKey =
    "CBOR error: Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 \u00a73.1)";

// A repeatable address: the same i gives the same hash in any test, and different numbers give
// different ones. H(0) is the timeline that track_value, make_track and entry_for share.
Multihash H(int i) { return Multihash::hash_bytes(as_bytes("object " + std::to_string(i))); }
CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// Takes __int128 so that a row can hold negative numbers and 2^64, which the decoder must refuse
// as out of range.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue B(std::vector<uint8_t> b) { return CborValue::bytes(std::move(b)); }
// The CBOR form of H(i): a tree holding HB(1) should decode to an entry holding H(1).
CborValue HB(int i) { return CborValue::bytes(H(i).as_bytes()); }
CborValue A(CborValue::Array a) { return CborValue::array(std::move(a)); }
CborValue M(CborValue::Map m) { return CborValue::map(std::move(m)); }
// Calls value() on the parse result, so s must be a valid base-2 key. Bad keys are tested as plain
// text inside a tree instead.
SpatialKey SK(std::string_view s) { return SpatialKey::from_base2(s).value(); }

// The bytes of a tree as it stands: keys in the given order, shortest heads.
std::vector<uint8_t> raw(const CborValue& v) {
  // Nothing is sorted or merged here, and the repeated-key and wrong-order rows depend on that;
  // to_canonical_vec is used where canonical bytes are wanted.
  std::vector<uint8_t> out;
  // EXPECT rather than ASSERT, because an ASSERT macro returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

// A Track map in canonical key order, with the given modality and index.
CborValue track_value(std::string modality, CborValue index, CborValue coverage = A({I(10), I(20)})) {
  // Canonical order puts shorter keys first: the three eight-letter names in byte order, then
  // object_index with twelve. This also places modality ahead of object_index, which the decoder
  // requires. The default coverage is [10, 20), the same extent as the usual fragment entry.
  return M({{T("coverage"), std::move(coverage)},
            {T("modality"), T(std::move(modality))},
            {T("timeline"), HB(0)},
            {T("object_index"), std::move(index)}});
}

// Folds a result into one string, so a row that expects a refusal but is accepted fails with a
// readable "ok" against the expected text. The decoded value itself is not looked at.
template <class V>
std::string outcome(const Result<V, E>& r) {
  return r ? "ok" : r.error().display();
}

// Goes through raw, so repeated or misplaced keys in v survive up to the decoder.
std::string decode_outcome(const CborValue& v, ObjectKind kind) { return outcome(Track::decode(raw(v), kind)); }

// A complete paged index of 3 pages and 40 items. Pairs in extra go after the six standard ones,
// so an extra with a standard key is a repeat, and for this form the later value wins.
CborValue paged_map(CborValue::Map extra = {}) {
  CborValue::Map m = {{T("form"), T("paged")},       {T("root"), HB(1)},        {T("page_count"), I(3)},
                      {T("total_items"), I(40)},     {T("tree_height"), I(2)},  {T("fanout"), I(16)}};
  // extra was taken by value, so its pairs can be moved out without touching the caller's map.
  for (auto& p : extra) m.push_back(std::move(p));
  return M(std::move(m));
}
// tree_height has its own parameter because this form refuses repeated keys. Passing a second
// tree_height through extra would give the same "malformed" text, but for the repeat and not for
// the height of 0 that the row is about.
CborValue btree_map(CborValue::Map extra = {}, __int128 tree_height = 1) {
  CborValue::Map m = {{T("form"), T("scalar-btree-v1")}, {T("root"), HB(1)},         {T("page_count"), I(3)},
                      {T("total_entries"), I(40)},       {T("tree_height"), I(tree_height)}};
  for (auto& p : extra) m.push_back(std::move(p));
  return M(std::move(m));
}
// The overlay form takes exactly these three keys, so a single extra pair is enough to make it
// malformed.
CborValue overlay_map(CborValue::Map extra = {}) {
  CborValue::Map m = {{T("form"), T("hot-overlay-v1")}, {T("base_track"), HB(1)}, {T("hot_shard"), HB(2)}};
  for (auto& p : extra) m.push_back(std::move(p));
  return M(std::move(m));
}

// Pins the two texts of each error variant. Display is for people and leaves strings as they are,
// while debug quotes and escapes them: the field x"y appears bare in one and as "x\"y" in the
// other.
TEST(TrackObjectErrorText, EveryVariantInOrder) {
  struct Case {
    E error;
    std::string display;
    std::string debug;
  };
  // The rows stand in the order of the kind enumeration, because the loop compares each row's
  // position with its kind number. Errors that wrap another one, for CBOR, multihash or spatial
  // key, build their expected text from the inner error's own display and debug where possible, so
  // rewording the inner error does not break these rows.
  const Case cases[] = {
      {E::kind_mismatch("scalar.i64", ObjectKind::Fragment, ObjectKind::ScalarBucket),
       "object index for scalar.i64 is Fragment but the registry declares ScalarBucket",
       "KindMismatch { modality: \"scalar.i64\", index_kind: Fragment, registry_kind: ScalarBucket }"},
      {E(CanonicalCborError::float_forbidden()),
       "CBOR error: Kelvora CBOR forbids floating-point values in hashable fields (per spec/0002 \u00a73.1)",
       "Cbor(FloatForbidden)"},
      {E::of(E::NotAMap{}), "Track Object CBOR must be a map", "NotAMap"},
      {E::of(E::NonStringKey{}), "Track Object map contains a non-string key", "NonStringKey"},
      {E::missing_field("timeline"), "Track Object missing required field: timeline", "MissingField(\"timeline\")"},
      {E::unknown_field("x\"y"), "Track Object has unknown field: x\"y", "UnknownField(\"x\\\"y\")"},
      {E::field_type("coverage"), "Track Object field `coverage` had wrong CBOR type", "FieldType(\"coverage\")"},
      {E::invalid_coverage(5, 5), "Track Object coverage must satisfy t_min < t_max (got [5, 5))",
       "InvalidCoverage { t_min: 5, t_max: 5 }"},
      {E::of(E::InvalidEntryExtent{}), "entry time extent must satisfy t_start < t_end", "InvalidEntryExtent"},
      {E::of(E::MalformedObjectIndex{}), "Track Object `object_index` is malformed", "MalformedObjectIndex"},
      {E::of(E::ObjectIndexBeforeModality{}), "Track Object decode requires modality field before object_index",
       "ObjectIndexBeforeModality"},
      {E::of(E::MalformedModality{}), "Track Object's modality tag is malformed", "MalformedModality"},
      {E::of(E::KindNotDerivable{}),
       "modality is user-defined; Object kind not derivable from tag alone (registry needed)", "KindNotDerivable"},
      {E::of(E::VideoItemTrack{}), "VideoItem Tracks require the dedicated VideoItem decoder", "VideoItemTrack"},
      {E::entry_too_short("Fragment", 4, 3), "Fragment entry has too few fields: expected \u2265 4, got 3",
       "EntryTooShort { entry: \"Fragment\", expected_min: 4, actual: 3 }"},
      {E(MultihashError::wrong_length(33, 32)),
       "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display(),
       "BadHash(" + MultihashError::wrong_length(33, 32).debug() + ")"},
      {E(SpatialKeyParseError(U'2', 1)), "invalid spatial key: " + SpatialKeyParseError(U'2', 1).display(),
       "BadSpatialKey(" + SpatialKeyParseError(U'2', 1).debug() + ")"},
      {E::of(E::IntegerOverflow{}), "integer field overflowed during encoding", "IntegerOverflow"},
      {E::of(E::IntegerOutOfRange{}), "integer field out of range", "IntegerOutOfRange"},
  };
  // Makes a new variant without a row fail here, before the position checks below could give
  // misleading results.
  ASSERT_EQ(std::size(cases), std::size(E::kKindNames));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].debug);
    // Inserting a variant in the middle shifts the numbers after it, and this line is what
    // notices.
    EXPECT_EQ(static_cast<size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.display(), cases[i].display);
    EXPECT_EQ(cases[i].error.debug(), cases[i].debug);
  }
}

TEST(TrackRecords, DebugTexts) {
  // An inline index prints as Inline(...) around its entry kind, even when the list is empty.
  EXPECT_EQ(debug_string(ObjectIndex(TrackEntries(std::vector<FragmentEntry>{}))), "Inline(Fragment([]))");
  // The flat optional pack_offset is written Some(4096) when set and None when absent, as the next
  // check also shows.
  EXPECT_EQ(debug_string(FragmentEntry{1, 2, 3, H(1), false, 4096}),
            "FragmentEntry { t_start: 1, t_end: 2, byte_size: 3, fragment_address: " + H(1).debug() +
                ", is_manifest: false, pack_offset: Some(4096) }");
  // Value bytes print as decimal numbers, so the bytes 1 and 255 give [1, 255].
  EXPECT_EQ(debug_string(ScalarBucketEntry{Bytes::copy_from(std::vector<uint8_t>{1, 255}), 1, 2, H(1), std::nullopt, std::nullopt}),
            "ScalarBucketEntry { value: [1, 255], t_start: 1, t_end: 2, bucket_address: " + H(1).debug() +
                ", pack_offset: None, byte_size: None }");
  EXPECT_EQ(debug_string(ObjectIndex(TrackEntries::constant(H(1)))), "Inline(Constant(" + H(1).debug() + "))");
  // The B-tree variant prints its own name around that of the reference struct, whereas HotOverlay
  // below prints its fields directly.
  EXPECT_EQ(debug_string(ObjectIndex(ScalarBTreeReference{H(1), 3, 40, 1})),
            "ScalarBTree(ScalarBTreeReference { root: " + H(1).debug() +
                ", page_count: 3, total_entries: 40, tree_height: 1 })");
  EXPECT_EQ(debug_string(ObjectIndex(ObjectIndex::HotOverlay{H(1), H(2)})),
            "HotOverlay { base_track: " + H(1).debug() + ", hot_shard: " + H(2).debug() + " }");
}

// What errors name of an index does not grow with it: a list's kind and
// length; a single object or a reference as its debug text.
TEST(TrackRecords, SummariesAreBounded) {
  // Five hundred distinct addresses: the full debug text would repeat each of them, while the
  // summary must stay at "500 entries".
  std::vector<Multihash> pages;
  for (int i = 0; i < 500; ++i) pages.push_back(H(i));
  struct Case {
    ObjectIndex index;
    std::string summary;
  };
  // The count is worded in the singular for one entry and in the plural for none. A Constant holds
  // one object and a B-tree reference has a fixed set of fields, so those two are given by their
  // debug text without growing.
  const Case cases[] = {
      {ObjectIndex(TrackEntries::graph_pages(pages)), "Inline(GraphPage(500 entries))"},
      {ObjectIndex(TrackEntries::graph_pages({H(1)})), "Inline(GraphPage(1 entry))"},
      {ObjectIndex(TrackEntries(std::vector<FragmentEntry>{})), "Inline(Fragment(0 entries))"},
      {ObjectIndex(TrackEntries(std::vector<SpatialBucketEntry>{})), "Inline(SpatialBucket(0 entries))"},
      {ObjectIndex(TrackEntries::constant(H(1))), "Inline(Constant(" + H(1).debug() + "))"},
      {ObjectIndex(ScalarBTreeReference{H(1), 3, 40, 1}),
       debug_string(ObjectIndex(ScalarBTreeReference{H(1), 3, 40, 1}))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.index.summary(), c.summary);
    // get returns null for an index that is not inline, so the comparison of the inner summary is
    // skipped for the B-tree row.
    if (const auto* entries = c.index.get<TrackEntries>()) {
      EXPECT_EQ("Inline(" + entries->summary() + ")", c.summary);
    }
  }
  // The kind name follows the type of the list and not its contents, so an empty list still has
  // one.
  EXPECT_EQ(TrackEntries::graph_pages(pages).kind_name(), "GraphPage");
  EXPECT_EQ(TrackEntries(std::vector<TimeBatchEntry>{}).kind_name(), "TimeBatch");
}

// Each row gives one malformed tree and the exact text it must be refused with. As each refusal
// names a single error, the rows also fix which check comes first when a tree is wrong in several
// ways.
TEST(TrackDecode, Refusals) {
  struct Case {
    std::string name;
    // Many of these maps hold just the bad key and lack the required ones. That is deliberate: a
    // bad value must be reported when its key is read, before missing keys are looked for,
    // otherwise these rows would answer "missing required field: timeline".
    CborValue value;
    // The kind the registry declares, passed to decode next to the bytes. For built-in modalities
    // it has to match the kind of the tag; for user-defined ones it selects the entry format.
    ObjectKind kind;
    // The whole display text, compared for equality. A known key with a value of the wrong CBOR
    // type is often reported as an unknown field, as with a text timeline or an integer modality,
    // so the wording matters here.
    std::string error;
  };
  // One byte short of the 33 a multihash takes, so the length check refuses it.
  const std::vector<uint8_t> short_hash(32, 0x1e);
  // Has the right length, so the refusal can only come from the tag in its first byte.
  std::vector<uint8_t> bad_tag(33, 0);
  bad_tag[0] = 0x1f;
  // Holds one valid entry, used as the first element of the "second fragment fails" row to show
  // that checking does not stop after the first entry.
  const CborValue frag = A({A({I(10), I(20), I(100), HB(1)})});
  // Some rows need working out. In "pack slice past 2^64" the size is 2^64 - 1 and the offset 1,
  // so offset plus size is 2^64 and no longer fits 64 bits; the same size without an offset is
  // legal and appears in the round trips. Scalar entries have 4 or 6 elements, so both 5 and 7 are
  // refused with the "expected ≥ 4" text. A constant needs exactly one hash, so two hashes give
  // that kind of text as well. Missing keys are reported in the order timeline, modality,
  // coverage, object_index.
  const Case cases[] = {
      // The map and its keys.
      {"not a map", A({}), ObjectKind::Fragment, "Track Object CBOR must be a map"},
      // The canonical codec refuses a key that is not text before the Track
      // decoder sees the map.
      {"integer key", M({{I(1), I(2)}}), ObjectKind::Fragment, kNonTextKey},
      {"unknown key", M({{T("extra"), I(1)}}), ObjectKind::Fragment, "Track Object has unknown field: extra"},
      {"item_key_index", M({{T("item_key_index"), A({})}}), ObjectKind::Fragment,
       "Track Object has unknown field: item_key_index"},
      {"text timeline", M({{T("timeline"), T("x")}}), ObjectKind::Fragment, "Track Object has unknown field: timeline"},
      {"32-byte timeline", M({{T("timeline"), B(short_hash)}}), ObjectKind::Fragment,
       "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display()},
      {"timeline tag 0x1f", M({{T("timeline"), B(bad_tag)}}), ObjectKind::Fragment,
       "invalid multihash in track entry: " + MultihashError::unknown_algorithm_tag(0x1f).display()},
      {"init_segment of 32 bytes", M({{T("init_segment"), B(short_hash)}}), ObjectKind::Fragment,
       "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display()},
      {"integer modality", M({{T("modality"), I(1)}}), ObjectKind::Fragment, "Track Object has unknown field: modality"},
      {"coverage not an array", M({{T("coverage"), I(1)}}), ObjectKind::Fragment,
       "Track Object has unknown field: coverage"},
      {"coverage of three", M({{T("coverage"), A({I(1), I(2), I(3)})}}), ObjectKind::Fragment,
       "Track Object has unknown field: coverage"},
      {"coverage text bound", M({{T("coverage"), A({I(1), T("2")})}}), ObjectKind::Fragment,
       "Track Object field `coverage` had wrong CBOR type"},
      {"coverage negative", M({{T("coverage"), A({I(-1), I(2)})}}), ObjectKind::Fragment,
       "integer field out of range"},
      {"coverage past u64", M({{T("coverage"), A({I(1), I(k2p64)})}}), ObjectKind::Fragment,
       "integer field out of range"},
      {"coverage [5, 5]", M({{T("coverage"), A({I(5), I(5)})}}), ObjectKind::Fragment,
       "Track Object coverage must satisfy t_min < t_max (got [5, 5))"},
      {"coverage [7, 3]", M({{T("coverage"), A({I(7), I(3)})}}), ObjectKind::Fragment,
       "Track Object coverage must satisfy t_min < t_max (got [7, 3))"},
      {"index before modality", M({{T("object_index"), A({})}, {T("modality"), T(kVideo)}}), ObjectKind::Fragment,
       "Track Object decode requires modality field before object_index"},
      {"index of another type", track_value(kVideo, T("x")), ObjectKind::Fragment,
       "Track Object `object_index` is malformed"},
      // Missing keys, in their order.
      {"empty map", M({}), ObjectKind::Fragment, "Track Object missing required field: timeline"},
      {"no modality", M({{T("timeline"), HB(0)}}), ObjectKind::Fragment,
       "Track Object missing required field: modality"},
      {"no coverage", M({{T("modality"), T(kVideo)}, {T("timeline"), HB(0)}}), ObjectKind::Fragment,
       "Track Object missing required field: coverage"},
      {"no index", M({{T("coverage"), A({I(1), I(2)})}, {T("modality"), T(kVideo)}, {T("timeline"), HB(0)}}),
       ObjectKind::Fragment, "Track Object missing required field: object_index"},
      // Kind resolution of inline indexes.
      {"malformed modality inline", track_value("Not A Tag", A({})), ObjectKind::Fragment,
       "Track Object's modality tag is malformed"},
      {"built-in kind differs", track_value(kVideo, A({})), ObjectKind::ScalarBucket,
       "modality is user-defined; Object kind not derivable from tag alone (registry needed)"},
      {"video item", track_value(kUser, A({})), ObjectKind::VideoItem,
       "VideoItem Tracks require the dedicated VideoItem decoder"},
      {"geometry", track_value(kUser, A({})), ObjectKind::GeometryItem,
       "Track Object field `geometry requires dedicated Track decoder` had wrong CBOR type"},
      // Fragment entries.
      {"fragment not an array", track_value(kVideo, A({I(1)})), ObjectKind::Fragment,
       "Track Object field `fragment entry` had wrong CBOR type"},
      {"fragment of 3", track_value(kVideo, A({A({I(10), I(20), I(100)})})), ObjectKind::Fragment,
       "Fragment entry has too few fields: expected \u2265 4, got 3"},
      {"fragment text time", track_value(kVideo, A({A({T("10"), I(20), I(100), HB(1)})})), ObjectKind::Fragment,
       "Track Object field `integer` had wrong CBOR type"},
      {"fragment negative size", track_value(kVideo, A({A({I(10), I(20), I(-100), HB(1)})})), ObjectKind::Fragment,
       "integer field out of range"},
      {"fragment text address", track_value(kVideo, A({A({I(10), I(20), I(100), T("h")})})), ObjectKind::Fragment,
       "Track Object field `bytes (multihash)` had wrong CBOR type"},
      {"fragment pack offset 2^32", track_value(kVideo, A({A({I(10), I(20), I(100), HB(1), CborValue::boolean(false),
                                                                I(k2p32)})})),
       ObjectKind::Fragment, "integer field out of range"},
      {"fragment [20, 20)", track_value(kVideo, A({A({I(20), I(20), I(100), HB(1)})})), ObjectKind::Fragment,
       "entry time extent must satisfy t_start < t_end"},
      {"second fragment fails", track_value(kVideo, A({frag.as_array()->at(0), A({I(30), I(20), I(1), HB(2)})})),
       ObjectKind::Fragment, "entry time extent must satisfy t_start < t_end"},
      {"pack slice past 2^64",
       track_value(kVideo, A({A({I(10), I(20), I(kMax), HB(1), CborValue::boolean(false), I(1)})})),
       ObjectKind::Fragment, "integer field overflowed during encoding"},
      // Spatial bucket entries.
      {"spatial not an array", track_value(kUser, A({I(1)})), ObjectKind::SpatialBucket,
       "Track Object field `spatial-bucket entry` had wrong CBOR type"},
      {"spatial of 4", track_value(kUser, A({A({T("01"), I(1), I(2), I(3)})})), ObjectKind::SpatialBucket,
       "SpatialBucket entry has too few fields: expected \u2265 5, got 4"},
      {"spatial key not text", track_value(kUser, A({A({I(1), I(1), I(2), I(3), HB(1)})})),
       ObjectKind::SpatialBucket, "Track Object field `spatial_key` had wrong CBOR type"},
      {"spatial key '012'", track_value(kUser, A({A({T("012"), I(1), I(2), I(3), HB(1)})})),
       ObjectKind::SpatialBucket, "invalid spatial key: " + SpatialKeyParseError(U'2', 2).display()},
      {"table_id 2^32", track_value(kUser, A({A({T("01"), I(1), I(2), I(3), HB(1), I(k2p32)})})),
       ObjectKind::SpatialBucket, "integer field out of range"},
      {"table_id text", track_value(kUser, A({A({T("01"), I(1), I(2), I(3), HB(1), T("7")})})),
       ObjectKind::SpatialBucket, "Track Object field `integer` had wrong CBOR type"},
      {"rerank hash text", track_value(kUser, A({A({T("01"), I(1), I(2), I(3), HB(1), I(7), T("h")})})),
       ObjectKind::SpatialBucket, "Track Object field `bytes (multihash)` had wrong CBOR type"},
      {"spatial [2, 1)", track_value(kUser, A({A({T("01"), I(2), I(1), I(3), HB(1)})})), ObjectKind::SpatialBucket,
       "entry time extent must satisfy t_start < t_end"},
      // Time batch, unbucketed, graph page entries.
      {"time batch not an array", track_value(kUser, A({I(1)})), ObjectKind::TimeBucketedBatch,
       "Track Object field `time-batch entry` had wrong CBOR type"},
      {"time batch of 3", track_value(kUser, A({A({I(1), I(2), I(3)})})), ObjectKind::TimeBucketedBatch,
       "TimeBatch entry has too few fields: expected \u2265 4, got 3"},
      {"time batch [2, 2)", track_value(kUser, A({A({I(2), I(2), I(3), HB(1)})})), ObjectKind::TimeBucketedBatch,
       "entry time extent must satisfy t_start < t_end"},
      {"unbucketed not an array", track_value(kUser, A({I(1)})), ObjectKind::Unbucketed,
       "Track Object field `unbucketed entry` had wrong CBOR type"},
      {"unbucketed of 1", track_value(kUser, A({A({HB(1)})})), ObjectKind::Unbucketed,
       "Unbucketed entry has too few fields: expected \u2265 2, got 1"},
      {"unbucketed time first", track_value(kUser, A({A({I(5), HB(1)})})), ObjectKind::Unbucketed,
       "Track Object field `bytes (multihash)` had wrong CBOR type"},
      {"graph page not an array", track_value(kUser, A({HB(1)})), ObjectKind::GraphPage,
       "Track Object field `graph-page entry` had wrong CBOR type"},
      {"graph page empty", track_value(kUser, A({A({})})), ObjectKind::GraphPage,
       "GraphPage entry has too few fields: expected \u2265 1, got 0"},
      // Constant.
      {"constant of two", track_value(kUser, A({HB(1), HB(2)})), ObjectKind::Constant,
       "Constant entry has too few fields: expected \u2265 1, got 2"},
      {"constant empty", track_value(kUser, A({})), ObjectKind::Constant,
       "Constant entry has too few fields: expected \u2265 1, got 0"},
      {"constant wrapped", track_value(kUser, A({A({HB(1)})})), ObjectKind::Constant,
       "Track Object field `bytes (multihash)` had wrong CBOR type"},
      // Scalar buckets.
      {"scalar not an array", track_value(kScalar, A({I(1)})), ObjectKind::ScalarBucket,
       "Track Object field `scalar-bucket entry` had wrong CBOR type"},
      {"scalar of 5", track_value(kScalar, A({A({B({1}), I(1), I(2), HB(1), I(0)})})), ObjectKind::ScalarBucket,
       "ScalarBucket entry has too few fields: expected \u2265 4, got 5"},
      {"scalar of 7", track_value(kScalar, A({A({B({1}), I(1), I(2), HB(1), I(0), I(0), I(0)})})),
       ObjectKind::ScalarBucket, "ScalarBucket entry has too few fields: expected \u2265 4, got 7"},
      {"scalar value text", track_value(kScalar, A({A({T("v"), I(1), I(2), HB(1)})})), ObjectKind::ScalarBucket,
       "Track Object field `scalar value-bytes` had wrong CBOR type"},
      {"scalar [2, 1)", track_value(kScalar, A({A({B({}), I(2), I(1), HB(1)})})), ObjectKind::ScalarBucket,
       "entry time extent must satisfy t_start < t_end"},
      {"scalar byte_size 2^32", track_value(kScalar, A({A({B({}), I(1), I(2), HB(1), I(0), I(k2p32)})})),
       ObjectKind::ScalarBucket, "integer field out of range"},
      // Map forms.
      {"map without form", track_value(kUser, M({{T("root"), HB(1)}})), ObjectKind::Fragment,
       "Track Object `object_index` is malformed"},
      {"unknown form", track_value(kUser, M({{T("form"), T("tree")}})), ObjectKind::Fragment,
       "Track Object `object_index` is malformed"},
      {"form not text", track_value(kUser, M({{T("form"), I(1)}})), ObjectKind::Fragment,
       "Track Object field `form` had wrong CBOR type"},
      {"map integer key", track_value(kUser, M({{I(1), I(1)}})), ObjectKind::Fragment, kNonTextKey},
      {"map unknown key", track_value(kUser, paged_map({{T("depth"), I(1)}})), ObjectKind::Fragment,
       "Track Object has unknown field: map object_index: `depth`"},
      {"map text root", track_value(kUser, M({{T("root"), T("r")}})), ObjectKind::Fragment,
       "Track Object has unknown field: map object_index: `root`"},
      {"map text page_count", track_value(kUser, M({{T("page_count"), T("1")}})), ObjectKind::Fragment,
       "Track Object has unknown field: map object_index: `page_count`"},
      {"map 32-byte root", track_value(kUser, M({{T("root"), B(short_hash)}})), ObjectKind::Fragment,
       "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display()},
      {"map negative total_items", track_value(kUser, M({{T("total_items"), I(-1)}})), ObjectKind::Fragment,
       "integer field out of range"},
      {"map fanout 2^32", track_value(kUser, M({{T("fanout"), I(k2p32)}})), ObjectKind::Fragment,
       "integer field out of range"},
      {"map tree_height 2^32", track_value(kUser, M({{T("tree_height"), I(k2p32)}})), ObjectKind::Fragment,
       "integer field out of range"},
      {"paged with total_entries", track_value(kUser, paged_map({{T("total_entries"), I(1)}})),
       ObjectKind::Fragment, "Track Object has unknown field: paged object_index: `total_entries`"},
      {"paged without root", track_value(kUser, M({{T("form"), T("paged")}})), ObjectKind::Fragment,
       "Track Object missing required field: paged: root"},
      {"paged without fanout",
       track_value(kUser, M({{T("form"), T("paged")}, {T("root"), HB(1)}, {T("page_count"), I(1)},
                             {T("total_items"), I(1)}, {T("tree_height"), I(1)}})),
       ObjectKind::Fragment, "Track Object missing required field: paged: fanout"},
      {"btree tree_height 0", track_value(kScalar, btree_map({}, 0)), ObjectKind::ScalarBucket,
       "Track Object `object_index` is malformed"},
      {"btree with fanout", track_value(kScalar, btree_map({{T("fanout"), I(2)}})), ObjectKind::ScalarBucket,
       "Track Object has unknown field: scalar-btree-v1 object_index contains a paged-only field"},
      {"btree root twice", track_value(kScalar, btree_map({{T("root"), HB(2)}})), ObjectKind::ScalarBucket,
       "Track Object `object_index` is malformed"},
      {"btree without total_entries",
       track_value(kScalar, M({{T("form"), T("scalar-btree-v1")}, {T("root"), HB(1)}, {T("page_count"), I(3)},
                               {T("tree_height"), I(1)}})),
       ObjectKind::ScalarBucket, "Track Object `object_index` is malformed"},
      {"btree for a fragment Track", track_value(kUser, btree_map()), ObjectKind::Fragment,
       "object index for com.example.lab.lidar.raw is ScalarBucket but the registry declares Fragment"},
      {"btree malformed modality", track_value("Not A Tag", btree_map()), ObjectKind::ScalarBucket,
       "Track Object's modality tag is malformed"},
      {"overlay fourth key", track_value(kScalar, overlay_map({{T("extra"), I(1)}})), ObjectKind::ScalarBucket,
       "Track Object `object_index` is malformed"},
      {"overlay key twice",
       track_value(kScalar, M({{T("form"), T("hot-overlay-v1")}, {T("base_track"), HB(1)}, {T("base_track"), HB(2)}})),
       ObjectKind::ScalarBucket, "Track Object `object_index` is malformed"},
      {"overlay integer key",
       track_value(kScalar, M({{T("form"), T("hot-overlay-v1")}, {T("base_track"), HB(1)}, {I(1), HB(2)}})),
       ObjectKind::ScalarBucket, kNonTextKey},
      {"overlay not scalar", track_value(kUser, overlay_map()), ObjectKind::Fragment,
       "Track Object `object_index` is malformed"},
      {"overlay built-in kind differs", track_value(kVideo, overlay_map()), ObjectKind::ScalarBucket,
       "modality is user-defined; Object kind not derivable from tag alone (registry needed)"},
      {"overlay text base",
       track_value(kScalar, M({{T("form"), T("hot-overlay-v1")}, {T("base_track"), T("b")}, {T("hot_shard"), HB(2)}})),
       ObjectKind::ScalarBucket, "Track Object `object_index` is malformed"},
      {"overlay 32-byte shard",
       track_value(kScalar,
                   M({{T("form"), T("hot-overlay-v1")}, {T("base_track"), HB(1)}, {T("hot_shard"), B(short_hash)}})),
       ObjectKind::ScalarBucket, "invalid multihash in track entry: " + MultihashError::wrong_length(33, 32).display()},
  };
  // The map-form rows differ by form. A paged index names the unknown or missing key, while a
  // B-tree or overlay mostly answers with the general "malformed" error. Keys are read before the
  // form is judged, so a text root is reported even in a map that has no form.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_outcome(c.value, c.kind), c.error);
  }
}

// A failure inside the CBOR codec has to come out as the Cbor variant with its cause unchanged,
// not turned into a Track error of its own.
TEST(TrackDecode, CborFailuresAreCarried) {
  // In CBOR terms these are no input at all, a one-pair map cut off inside its key, a 64-bit
  // float, and an array of indefinite length.
  const std::vector<std::vector<uint8_t>> inputs = {{}, {0xa1, 0x61}, {0xfb, 0, 0, 0, 0, 0, 0, 0, 0}, {0x9f, 0xff}};
  for (const auto& bytes : inputs) {
    const auto r = Track::decode(bytes, ObjectKind::Fragment);
    ASSERT_FALSE(r);
    const auto* cbor = r.error().get<E::Cbor>();
    // ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(cbor, nullptr);
    // The expected error is taken from the codec run on the same bytes, so this holds for whatever
    // error the codec chooses.
    EXPECT_EQ(cbor->error, cbor::from_canonical_slice(bytes).error());
  }
}

// The counterpart of the refusals: odd trees that must be accepted, with the value they are read
// as. Tightening the decoder so that one of them is refused would break the reading of stored data
// of that shape.
TEST(TrackDecode, AcceptedShapes) {
  // Wraps one entry in a complete video Track, decodes it and returns the entry that was read.
  const auto fragment_of = [](CborValue entry) {
    auto t = Track::decode(raw(track_value(kVideo, A({std::move(entry)}))), ObjectKind::Fragment);
    EXPECT_TRUE(t) << outcome(t);
    // The entry is returned as a copy, since the decoded Track ends with this call. On failure the
    // stand-by entry has times of 0, which match none of the expected entries, so the caller's
    // comparison fails as well instead of reading an empty result.
    return t ? (*t->object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>())[0]
             : FragmentEntry{0, 0, 0, H(0), false, std::nullopt};
  };
  // A non-boolean fifth element reads as "not a manifest".
  EXPECT_EQ(fragment_of(A({I(10), I(20), I(100), HB(1), T("x")})),
            (FragmentEntry{10, 20, 100, H(1), false, std::nullopt}));
  // A manifest has no pack offset.
  EXPECT_EQ(fragment_of(A({I(10), I(20), I(100), HB(1), CborValue::boolean(true), I(7)})),
            (FragmentEntry{10, 20, 100, H(1), true, std::nullopt}));
  // UINT32_MAX is the highest pack offset that fits; one more is refused in the table above. A
  // sixth element that is text is treated differently from a number that is too large: it reads as
  // no offset at all, as the next check shows.
  EXPECT_EQ(fragment_of(A({I(10), I(20), I(100), HB(1), CborValue::boolean(false), I(UINT32_MAX)})),
            (FragmentEntry{10, 20, 100, H(1), false, UINT32_MAX}));
  // Elements past the known ones are ignored.
  EXPECT_EQ(fragment_of(A({I(10), I(20), I(100), HB(1), CborValue::boolean(false), T("p"), I(1)})),
            (FragmentEntry{10, 20, 100, H(1), false, std::nullopt}));

  // A paged index parses no modality, accepts zero values and keeps the last of repeated keys.
  const auto paged = Track::decode(
      raw(track_value("Not A Tag", paged_map({{T("page_count"), I(0)}, {T("fanout"), I(0)}}))), ObjectKind::Fragment);
  ASSERT_TRUE(paged) << outcome(paged);
  // page_count goes from 3 to 0 and fanout from 16 to 0 because the appended pairs win; the 40
  // items and the height of 2 come from the first set of pairs.
  EXPECT_EQ(*paged->object_index.get<PagedReference>(), (PagedReference{H(1), 0, 40, 2, 0}));

  // A repeated Track key replaces its earlier value.
  const auto repeated =
      Track::decode(raw(M({{T("coverage"), A({I(1), I(2)})}, {T("coverage"), A({I(3), I(4)})}, {T("modality"), T(kUser)},
                           {T("timeline"), HB(0)}, {T("timeline"), HB(5)}, {T("object_index"), A({})}})),
                    ObjectKind::Unbucketed);
  ASSERT_TRUE(repeated) << outcome(repeated);
  // Both bounds come from the second coverage pair, [3, 4). Mixing the two pairs would leave a 1
  // or a 2 here.
  EXPECT_EQ(repeated->t_min, 3u);
  EXPECT_EQ(repeated->t_max, 4u);
  EXPECT_EQ(repeated->timeline, H(5));

  // The user-defined kind comes from the registry.
  const auto user = Track::decode(raw(track_value(kUser, A({A({HB(1), I(9)})}))), ObjectKind::Unbucketed);
  ASSERT_TRUE(user) << outcome(user);
  // The empty tag information of a user-defined modality is filled by the Unbucketed argument, and
  // the decoded index reports that same kind.
  EXPECT_EQ(user->object_index.object_kind(), ObjectKind::Unbucketed);
}

// The index is held against the modality the Track keeps, even when a later
// "modality" pair replaces the one that stood when the index was read.
TEST(TrackDecode, IndexFollowsTheModalityKept) {
  // One fragment entry, valid under a modality that is read as Fragment and wrong under
  // scalar.i64.
  const CborValue index = A({A({I(10), I(20), I(100), HB(1)})});
  // When the index is reached the modality is video.h264, which allows fragments; scalar.i64 then
  // replaces it. Without a second check at the end, the result would be a scalar Track that holds
  // a fragment list.
  const auto swapped = M({{T("coverage"), A({I(10), I(20)})},
                          {T("modality"), T(kVideo)},
                          {T("object_index"), index},
                          {T("modality"), T(kScalar)},
                          {T("timeline"), HB(0)}});
  // The built-in kind of the kept modality is ScalarBucket and the registry says Fragment, so this
  // is the same error as for a plain kind difference.
  EXPECT_EQ(decode_outcome(swapped, ObjectKind::Fragment),
            "modality is user-defined; Object kind not derivable from tag alone (registry needed)");
  // Here the modality changes too, but both tags agree with Fragment, so replacing the key alone
  // is no reason to refuse.
  const auto same = M({{T("coverage"), A({I(10), I(20)})},
                       {T("modality"), T(kUser)},
                       {T("object_index"), index},
                       {T("modality"), T(kVideo)},
                       {T("timeline"), HB(0)}});
  const auto r = Track::decode(raw(same), ObjectKind::Fragment);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->modality, kVideo);
}

// Builds a Track on timeline H(0) over [100, 200), the values that entry_for advertises by
// default.
Track make_track(std::string modality, ObjectIndex index, std::optional<Multihash> init = std::nullopt) {
  return Track{std::move(modality), H(0), 100, 200, std::move(index), init};
}

// Encodes each index form, decodes it, and demands the same Track and then the same bytes again.
// Rows must therefore be values the encoder does not rewrite; those it does rewrite are in the
// next test.
TEST(TrackCodec, RoundTrips) {
  struct Case {
    std::string name;
    Track track;
    ObjectKind kind;
  };
  // The rows lean on limits. One fragment covers [0, kMax) while the Track covers [100, 200), so
  // entries need not lie inside the coverage, and its size of kMax is fine as it has no pack
  // offset. An offset of 0 must stay distinct from an absent one. The paged row with the tag "Not
  // A Tag" passes in both directions, because a paged index does not cause the modality to be
  // parsed.
  const Case cases[] = {
      {"fragment",
       make_track(kVideo,
                  TrackEntries(std::vector<FragmentEntry>{{100, 110, 7, H(1), false, std::nullopt},
                                                          {110, 150, 8, H(2), true, std::nullopt},
                                                          {150, 151, 9, H(3), false, 4096},
                                                          {0, kMax, kMax, H(4), false, std::nullopt}}),
                  H(9)),
       ObjectKind::Fragment},
      {"empty fragment list", make_track(kVideo, TrackEntries(std::vector<FragmentEntry>{})), ObjectKind::Fragment},
      {"spatial bucket",
       make_track("embedding.f32.dim=512.bucketed",
                  TrackEntries(std::vector<SpatialBucketEntry>{{SK("01"), 100, 120, 64, H(1), std::nullopt, std::nullopt},
                                                               {SK(""), 100, 101, 1, H(2), 7, std::nullopt},
                                                               {SK("1"), 105, 300, 2, H(3), 3, H(4)}})),
       ObjectKind::SpatialBucket},
      {"time batch", make_track(kUser, TrackEntries(std::vector<TimeBatchEntry>{{1, 2, 3, H(1)}, {5, kMax, 0, H(2)}})),
       ObjectKind::TimeBucketedBatch},
      {"unbucketed", make_track(kUser, TrackEntries(std::vector<UnbucketedEntry>{{H(1), 0}, {H(2), kMax}})),
       ObjectKind::Unbucketed},
      {"graph page", make_track("embedding.f32.dim=8.graph", TrackEntries::graph_pages({H(1), H(2)})),
       ObjectKind::GraphPage},
      {"constant", make_track(kUser, TrackEntries::constant(H(1))), ObjectKind::Constant},
      {"scalar bucket",
       make_track(kScalar, TrackEntries(std::vector<ScalarBucketEntry>{{{}, 1, 2, H(1), std::nullopt, std::nullopt},
                                                                       {Bytes::copy_from(std::vector<uint8_t>{0, 1, 2}), 2, 9, H(2), 0, UINT32_MAX}})),
       ObjectKind::ScalarBucket},
      {"paged", make_track(kUser, PagedReference{H(1), 0, 0, 0, 0}), ObjectKind::Fragment},
      {"paged of a malformed modality", make_track("Not A Tag", PagedReference{H(1), kMax, kMax, UINT32_MAX, 1}),
       ObjectKind::GraphPage},
      {"scalar btree", make_track(kScalar, ScalarBTreeReference{H(1), 3, kMax, 2}), ObjectKind::ScalarBucket},
      {"hot overlay", make_track(kScalar, ObjectIndex::HotOverlay{H(1), H(2)}, H(3)), ObjectKind::ScalarBucket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.track.encode_with_init_segment(c.kind);
    ASSERT_TRUE(bytes) << outcome(bytes);
    // The encoder's output must also satisfy the strict CBOR reader on its own, apart from what
    // the Track decoder tolerates.
    EXPECT_TRUE(cbor::from_canonical_slice(*bytes).has_value());
    const auto decoded = Track::decode(*bytes, c.kind);
    ASSERT_TRUE(decoded) << outcome(decoded);
    EXPECT_EQ(*decoded, c.track);
    // Equal Tracks must give equal bytes, since a Track is addressed by the hash of its bytes.
    EXPECT_EQ(decoded->encode_with_init_segment(c.kind), bytes);
    // The measured length is the length of the index's canonical encoding.
    const auto len = c.track.object_index.encoded_len();
    ASSERT_TRUE(len) << outcome(len);
    // Compares the measured length with a real encoding of the index alone, so a change to either
    // the measuring or the writing that leaves the other behind is caught here.
    EXPECT_EQ(*len, cbor::to_canonical_vec(*c.track.object_index.to_value()).value().size());
  }
}

// Some accepted trees are not written back in the form they came in. Re-encoding such a Track
// gives other bytes and so another address, which is why a stored Track must be identified by the
// bytes read and not by a fresh encoding.
TEST(TrackCodec, EncoderNormalisesOptionalTails) {
  // "false" without a pack offset is read, and not written back.
  const CborValue with_false = track_value(kVideo, A({A({I(10), I(20), I(100), HB(1), CborValue::boolean(false)})}));
  const auto decoded = Track::decode(raw(with_false), ObjectKind::Fragment);
  ASSERT_TRUE(decoded) << outcome(decoded);
  const CborValue plain = track_value(kVideo, A({A({I(10), I(20), I(100), HB(1)})}));
  // Five elements were read and four are written: the entry is no manifest and has no offset, so
  // the flag carries nothing.
  EXPECT_EQ(decoded->encode_with_init_segment(ObjectKind::Fragment).value(), cbor::to_canonical_vec(plain).value());

  // A rerank hash without a table id writes 0 in its place.
  const Track spatial = make_track(
      kUser, TrackEntries(std::vector<SpatialBucketEntry>{{SK("1"), 1, 2, 3, H(1), std::nullopt, H(2)}}));
  // The entry has no table id but does have a rerank hash. This Track would fail the round-trip
  // test, as the filler comes back as a real value.
  const auto bytes = spatial.encode_with_init_segment(ObjectKind::SpatialBucket).value();
  const auto back = Track::decode(bytes, ObjectKind::SpatialBucket).value();
  // After decoding, table_id is 0 and no longer absent; the two cannot be told apart once written.
  EXPECT_EQ(back.object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>()->at(0).table_id, 0u);
  // Elements are known by position: the rerank hash is the seventh, so the sixth must be present
  // to keep it in its place.
  EXPECT_EQ(*spatial.object_index.to_value()->as_array()->at(0).as_array(),
            (CborValue::Array{T("1"), I(1), I(2), I(3), HB(1), I(0), HB(2)}));
}

// The encoder applies the value rules itself, so a Track built in memory and never decoded cannot
// be written with an empty extent or the wrong index kind.
TEST(TrackCodec, EncodeRefusals) {
  struct Case {
    std::string name;
    Track track;
    ObjectKind kind;
    std::string error;
  };
  // The first row uses an empty list, which shows that the kind comes from the list's type and not
  // from its entries. The extents are half open, so [5, 5) covers nothing and is refused like the
  // reversed [6, 5). Height, pages and entries of a B-tree must each be at least 1, unlike a paged
  // reference, for which zeros round-trip.
  const Case cases[] = {
      {"fragment list for a scalar registry", make_track(kScalar, TrackEntries(std::vector<FragmentEntry>{})),
       ObjectKind::ScalarBucket, "object index for scalar.i64 is Fragment but the registry declares ScalarBucket"},
      {"btree for a fragment registry", make_track(kVideo, ScalarBTreeReference{H(1), 1, 1, 1}), ObjectKind::Fragment,
       "object index for video.h264 is ScalarBucket but the registry declares Fragment"},
      {"coverage [t, t]", Track{kVideo, H(0), 7, 7, TrackEntries(std::vector<FragmentEntry>{}), std::nullopt},
       ObjectKind::Fragment, "Track Object coverage must satisfy t_min < t_max (got [7, 7))"},
      {"fragment [5, 5)", make_track(kVideo, TrackEntries(std::vector<FragmentEntry>{{5, 5, 1, H(1), false, {}}})),
       ObjectKind::Fragment, "entry time extent must satisfy t_start < t_end"},
      {"spatial [6, 5)",
       make_track(kUser, TrackEntries(std::vector<SpatialBucketEntry>{{SK("1"), 6, 5, 1, H(1), {}, {}}})),
       ObjectKind::SpatialBucket, "entry time extent must satisfy t_start < t_end"},
      {"time batch [5, 5)", make_track(kUser, TrackEntries(std::vector<TimeBatchEntry>{{5, 5, 1, H(1)}})),
       ObjectKind::TimeBucketedBatch, "entry time extent must satisfy t_start < t_end"},
      {"scalar [5, 5)", make_track(kScalar, TrackEntries(std::vector<ScalarBucketEntry>{{{}, 5, 5, H(1), {}, {}}})),
       ObjectKind::ScalarBucket, "entry time extent must satisfy t_start < t_end"},
      {"btree of height 0", make_track(kScalar, ScalarBTreeReference{H(1), 1, 1, 0}), ObjectKind::ScalarBucket,
       "Track Object `object_index` is malformed"},
      {"btree of no pages", make_track(kScalar, ScalarBTreeReference{H(1), 0, 1, 1}), ObjectKind::ScalarBucket,
       "Track Object `object_index` is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.track.encode_with_init_segment(c.kind)), c.error);
  }
  // Measuring the index alone applies the same rule, here to a B-tree of 0 entries, so a length is
  // not handed out for an index that could not be encoded.
  EXPECT_EQ(outcome(ObjectIndex(ScalarBTreeReference{H(1), 1, 0, 1}).encoded_len()),
            "Track Object `object_index` is malformed");
}

// ---------------------------------------------------------------------------
// Verified reads and the check before writing

// A fragment Track over [100, 200) on Timeline H(0), and an entry that names
// it: declared kind "continuous" unless bare.
const Track kStored = make_track(kVideo, TrackEntries(std::vector<FragmentEntry>{{100, 200, 5, H(3), false, {}}}));
// Taken with value() while the program starts, so kStored must stay a Track that encodes. Tests
// that need the right address hash these bytes.
const std::vector<uint8_t> kStoredBytes = kStored.encode_with_init_segment(ObjectKind::Fragment).value();

// Each argument after the address changes one claim of the entry, so a row can disagree with
// kStored in just the point it names. Passing nullopt for kind makes a bare entry, for which
// modality is the only claim compared with the Track.
ResolvedTrackEntry entry_for(const Multihash& address, std::optional<std::string> kind = "continuous",
                             std::string modality = kVideo, Multihash timeline = H(0),
                             ResolvedTrackEntry::Coverage coverage = {100, 200}) {
  // The modality must parse as a tag, as value() is called on it. The resolved kind stays
  // Continuous and the object kind Fragment whatever the arguments are; overriding kind changes
  // just the declared word, which is how the "event" and "constant" cases create a disagreement.
  return ResolvedTrackEntry{modality, ModalityTag::parse(modality).value(), std::move(kind), coverage, address, timeline,
                            TrackKind::Continuous, ObjectKind::Fragment};
}

// The same folding as outcome, for the error type of reads that go through an entry.
template <class V>
std::string read_outcome(const Result<V, TrackResolutionError>& r) {
  return r ? "ok" : r.error().display();
}

// A matching hash is required before anything else, so a valid Track returned for the wrong
// address is not accepted because it happens to decode.
TEST(TrackVerified, BytesMustHashToTheEntryInEveryForm) {
  // A valid Track fetched under another Track's entry: refused before
  // decoding, bare entries included.
  const Track other = make_track(kVideo, TrackEntries(std::vector<FragmentEntry>{}));
  // The address of a different but valid Track. A bare entry matters most here: both Tracks are
  // video.h264, so comparing the modality alone would let the wrong one through.
  const Multihash other_address = Multihash::hash_bytes(other.encode_with_init_segment(ObjectKind::Fragment).value());
  // The text gives the hash of the bytes received first and the address asked for second.
  const std::string mismatch = "Track bytes hash to " + Multihash::hash_bytes(kStoredBytes).to_base32() +
                               " but the Manifest entry addressed " + other_address.to_base32();
  // These bytes are not valid CBOR. Getting the address error for them, and not a decode error,
  // proves that the hash is compared first.
  const std::vector<uint8_t> not_cbor = {0xff, 0x00};
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {"declared kind", entry_for(other_address), kStoredBytes, mismatch},
      {"bare", entry_for(other_address, std::nullopt), kStoredBytes, mismatch},
      {"bare, bytes that do not even parse", entry_for(H(5), std::nullopt), not_cbor,
       "Track bytes hash to " + Multihash::hash_bytes(not_cbor).to_base32() + " but the Manifest entry addressed " +
           H(5).to_base32()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Track::decode_verified(c.entry, c.bytes);
    EXPECT_EQ(read_outcome(r), c.text);
    // A failed ASSERT leaves the whole test, so rows after it are not run; it is used here because
    // the lines below read the error.
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get<TrackResolutionError::Address>(), nullptr);
    // The variant also carries the wanted address as a field, so callers need not pick it out of
    // the text.
    EXPECT_EQ(r.error().get<TrackResolutionError::Address>()->entry, c.entry.address.to_base32());
  }
}

// With the address right, the remaining checks decide: the bytes must decode, and the Track must
// agree with what the entry claims.
TEST(TrackVerified, DecodeAndAgreeWithTheEntry) {
  const Multihash at = Multihash::hash_bytes(kStoredBytes);
  // Valid CBOR of the wrong shape. Its row uses the hash of these same bytes, so the address check
  // passes and the decoder's own error is reached.
  const std::vector<uint8_t> as_array = raw(A({T("coverage")}));
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Each refused row differs from the stored Track in one claim. The bare row has another
  // timeline, H(8), and another coverage, (1, 2), and still passes, while a different modality is
  // refused even for a bare entry.
  const Case cases[] = {
      {"agrees", entry_for(at), kStoredBytes, "ok"},
      {"bare: modality alone", entry_for(at, std::nullopt, kVideo, H(8), {1, 2}), kStoredBytes, "ok"},
      {"coverage", entry_for(at, "continuous", kVideo, H(0), {100, 201}), kStoredBytes,
       "entry advertises coverage (100, 201) but the Track says (100, 200)"},
      {"timeline", entry_for(at, "continuous", kVideo, H(8)), kStoredBytes,
       "entry places the Track on timeline " + H(8).to_base32() + " but it says " + H(0).to_base32()},
      {"kind word", entry_for(at, "event"), kStoredBytes,
       "entry declares kind `event` but the modality resolves to `continuous`"},
      {"modality, bare or not", entry_for(at, std::nullopt, "video.h265"), kStoredBytes,
       "entry declares modality `video.h265` but the Track says `video.h264`"},
      {"stored as an array", entry_for(Multihash::hash_bytes(as_array)), as_array,
       "Track decode failed: Track Object CBOR must be a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Track::decode_verified(c.entry, c.bytes);
    EXPECT_EQ(read_outcome(r), c.text);
    if (r) {
      EXPECT_EQ(*r, kStored);
    }
  }
  // The advertised range (0, 200) contains the Track's (100, 200) and is still refused: coverage
  // must be equal, not merely enclosing.
  const auto coverage = Track::decode_verified(entry_for(at, "continuous", kVideo, H(0), {0, 200}), kStoredBytes);
  ASSERT_FALSE(coverage);
  EXPECT_EQ(coverage.error().kind(), TrackResolutionError::Kind::Mismatch);
  EXPECT_EQ(coverage.error().debug(), "Mismatch(Coverage { entry: (0, 200), object: (100, 200) })");
}

// Reading through a store gives bytes that carry the address already checked. Decoding them must
// give the same answers as decode_verified, which hashes the bytes itself.
TEST(TrackVerified, VerifiedBytesAnswerAsTheHashingDecoder) {
  // Held by the address the reader checked rather than hashed again, the
  // bytes are still refused under another Track's entry, with the same text.
  const Multihash at = Multihash::hash_bytes(kStoredBytes);
  MemoryConnector store;
  ASSERT_TRUE(store.put("t", Bytes::copy_from(ByteView(kStoredBytes)), PutPrecondition::none()).has_value());
  // The address is handed to the read, so the value returned is tied to that address and not to
  // the name "t" alone.
  const VerifiedBytes read = object_read::get(store, "t", at, "track").value();
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
  };
  // The two rows with H(5) matter most: skipping the second hash must not mean skipping the
  // comparison between the address that was read and the one in the entry.
  const Case cases[] = {
      {"the Track read", entry_for(at)},
      {"another Track's entry", entry_for(H(5))},
      {"another Track's bare entry", entry_for(H(5), std::nullopt)},
      {"coverage", entry_for(at, "continuous", kVideo, H(0), {100, 201})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts of both paths are compared with each other, so the rows repeat no wording that the
    // tests above already pin down.
    EXPECT_EQ(read_outcome(track::decode(c.entry, read)), read_outcome(Track::decode_verified(c.entry, kStoredBytes)));
  }
  // The loop would also pass if both paths failed alike, so this line requires the matching entry
  // to yield the stored Track.
  EXPECT_EQ(track::decode(entry_for(at), read).value(), kStored);
}

// H(5) is not the hash of any of the bytes used here, and no result mentions it. A caller that has
// not compared the hash beforehand gets no protection from this function against receiving another
// Track.
TEST(TrackVerified, HashCheckedReadSkipsOnlyTheHash) {
  // For bytes the caller has verified itself: no hash, every other check.
  EXPECT_EQ(read_outcome(Track::decode_hash_checked(entry_for(H(5)), kStoredBytes)), "ok");
  // Bare with a foreign timeline still passes, by the same rule as in the hashing decoder.
  EXPECT_EQ(read_outcome(Track::decode_hash_checked(entry_for(H(5), std::nullopt, kVideo, H(8)), kStoredBytes)),
            "ok");
  // The declared kind word is still compared when the hash is not.
  EXPECT_EQ(read_outcome(Track::decode_hash_checked(entry_for(H(5), "constant"), kStoredBytes)),
            "entry declares kind `constant` but the modality resolves to `continuous`");
  EXPECT_EQ(read_outcome(Track::decode_hash_checked(entry_for(H(5)), raw(A({})))),
            "Track decode failed: Track Object CBOR must be a map");
}

// Before a Track is written, it is held against the entry that will describe it. The address is
// H(1) in these rows and does not match the content, yet the agreeing one passes, so the address
// plays no part in this check.
TEST(TrackWriteCheck, HeldAgainstTheEntry) {
  // Starts from a full entry and strips it with bare(), where the read tests build the bare form
  // by passing nullopt.
  const auto bare = [](ResolvedTrackEntry e) { return e.bare(); };
  struct Case {
    std::string name;
    ResolvedTrackEntry entry;
    Track track;
    std::string text;
  };
  // An empty list of scalar entries under a video modality: the only thing wrong with it is the
  // type of the list.
  const Track scalar_list = make_track(kVideo, TrackEntries(std::vector<ScalarBucketEntry>{}));
  // entry_for fixes the object kind to Fragment, so the two entries that need another kind are
  // changed after they are built.
  ResolvedTrackEntry spatial = entry_for(H(1));
  spatial.object_kind = ObjectKind::SpatialBucket;
  ResolvedTrackEntry graph = entry_for(H(1));
  graph.object_kind = ObjectKind::GraphPage;
  // Disagreement with the entry is worded as "this handle does not describe the Track", while a
  // wrong index kind or a bad value keeps its plain Track Object text. The paged row passes under
  // GraphPage because a paged reference does not say what kind of entries its pages hold. The last
  // row shows that the value rules apply here too, with the coverage [9, 9).
  const Case cases[] = {
      {"agrees", entry_for(H(1)), kStored, "ok"},
      {"modality",
       entry_for(H(1), "continuous", "video.h265"), kStored,
       "this handle does not describe the Track being encoded: entry declares modality `video.h265` but the Track "
       "says `video.h264`"},
      {"timeline", entry_for(H(1), "continuous", kVideo, H(8)), kStored,
       "this handle does not describe the Track being encoded: entry places the Track on timeline " +
           H(8).to_base32() + " but it says " + H(0).to_base32()},
      {"bare: another timeline passes", bare(entry_for(H(1), "continuous", kVideo, H(8))), kStored, "ok"},
      {"bare: another modality fails", bare(entry_for(H(1), "continuous", "video.h265")), kStored,
       "this handle does not describe the Track being encoded: entry declares modality `video.h265` but the Track "
       "says `video.h264`"},
      {"index of another kind", spatial, kStored,
       "object index for video.h264 is Fragment but the registry declares SpatialBucket"},
      {"scalar list for fragments", entry_for(H(1)), scalar_list,
       "object index for video.h264 is ScalarBucket but the registry declares Fragment"},
      {"paged: kind not checked here", graph, make_track(kVideo, PagedReference{H(1), 1, 1, 1, 2}), "ok"},
      {"value error passed on", entry_for(H(1)),
       Track{kVideo, H(0), 9, 9, TrackEntries(std::vector<FragmentEntry>{}), std::nullopt},
       "Track Object coverage must satisfy t_min < t_max (got [9, 9))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Track::check_modality_and_index(c.entry, c.track);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.text);
    // Refused rows have no value to inspect; the checks below are for accepted ones.
    if (!r) continue;
    // The canonical value and its length are those of the stored bytes.
    const auto bytes = cbor::to_canonical_vec(r->value).value();
    // A writer can rely on this length before encoding, so it must match the encoded size exactly.
    EXPECT_EQ(r->len, bytes.size());
    // Closes the loop: the bytes made from the checked value decode, under the entry's own object
    // kind, to the Track that was passed in.
    EXPECT_EQ(Track::decode(bytes, c.entry.object_kind).value(), c.track);
  }
}

// This error holds either a Track Object error or a disagreement with the handle, and converts
// from both.
TEST(TrackHandleErrorText, DisplayDebugAndKinds) {
  using K = TrackHandleError::Kind;
  const TrackHandleError object = TrackObjectError::of(TrackObjectError::NotAMap{});
  const TrackHandleError handle = TrackTypeError::modality("a", "b");
  EXPECT_EQ(object.kind(), K::Object);
  // An object error keeps its text as it is; the handle variant below adds a sentence in front of
  // its own.
  EXPECT_EQ(object.display(), "Track Object CBOR must be a map");
  EXPECT_EQ(object.debug(), "Object(NotAMap)");
  EXPECT_EQ(handle.kind(), K::Handle);
  EXPECT_EQ(handle.display(),
            "this handle does not describe the Track being encoded: entry declares modality `a` but the Track says `b`");
  EXPECT_EQ(handle.debug(), "Handle(Modality { entry: \"a\", object: \"b\" })");
  // Asking for the type that is not held gives null, so a caller can try each type in turn and
  // test the pointer.
  EXPECT_EQ(handle.source<TrackObjectError>(), nullptr);
  ASSERT_NE(handle.source<TrackTypeError>(), nullptr);
}

}  // namespace track_test
}  // namespace kelvora
