// Rows of vector hits over a dataset in a memory store: batching in rank
// order, the projection, the values of media, scalar and typed-array cells,
// which failures leave a cell absent (a missing media object) and which end
// the call (failed reads, substituted objects, malformed pack entries), the
// hot scalar overlay and the decoding of vector cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/iter/hit_rows.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/track/track.h"
#include "protocol/vector/vector_compressor.h"
#include "support/dataset_fixture.h"
#include "support/mixed_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace hit_rows_test {

using iter::ScoredCandidate;
using iter::VectorCandidate;
using Fields = std::optional<std::set<std::string, std::less<>>>;

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Spelled out again for the raw compressor and the chunked schema, which do not take it from
// kMixed. It must agree with the length of the vectors kMixed makes; at 4, a raw record is 16
// bytes.
constexpr uint32_t kDim = 4;

// A memory store whose reads of chosen paths fail, counting reads.
class HitStore final : public Connector {
 public:
  // Public so that tests can delete and read objects behind the wrapper, without being counted and
  // without meeting the injected failure.
  std::shared_ptr<MemoryConnector> inner = MemoryConnector::create();
  // Reads of paths containing this text fail with a backend error.
  std::string fail_part;

  // Writes pass straight through; only reads can be made to fail.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    {
      // The lock covers the counter alone and is released before the read itself, so concurrent
      // reads do not wait for each other here.
      std::lock_guard lock(mutex_);
      ++gets_;
    }
    // The empty check is needed because an empty text is found in every path, so without it every
    // read would fail by default.
    if (!fail_part.empty() && path.find(fail_part) != std::string_view::npos) {
      return std::unexpected(ConnectorError::backend("injected read failure"));
    }
    return inner->get(path, range);
  }
  // Neither head nor list is counted or made to fail, so gets() speaks of object reads only.
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner->delete_(path); }

  size_t gets() const {
    std::lock_guard lock(mutex_);
    return gets_;
  }
  // Replaces the object at `path` by `bytes`, bypassing every address.
  void substitute(const std::string& path, std::vector<uint8_t> bytes) {
    // Written without a precondition, so it overwrites what is there. A fatal failure here leaves
    // only this helper; the calling test goes on.
    ASSERT_TRUE(inner->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }

 private:
  mutable std::mutex mutex_;
  size_t gets_ = 0;
};

// The one source of both the appended samples and the expected values, so the helpers below can
// state what a cell must hold without reading the store.
constexpr test::MixedDataset kMixed{.cam_pack = 4, .image_base = 64, .clips = false};
std::vector<float> stored(uint64_t anchor) { return kMixed.vector_at(anchor); }
std::vector<uint8_t> image(uint64_t anchor) { return kMixed.image_at(anchor); }
std::vector<uint8_t> sound(uint64_t anchor) { return kMixed.sound_at(anchor); }
std::vector<uint8_t> item(uint64_t anchor) { return kMixed.item_at(anchor); }

// The rank order of the hits: ten of the stored anchors.
const std::vector<uint64_t> kRank = {7, 3, 11, 1, 9, 2, 12, 4, 10, 8};

// arr (typed array, every third anchor), cam (packed image, all but 5),
// emb (embedding), label (scalar text, never written), n (scalar int,
// anchor x 10), notes (text), snd (audio, one object each, all but 6);
// anchors 1 to 12.
class HitRowsTest : public ::testing::Test {
 protected:
  // Kept under its own type, not as a plain Connector, so that tests can set fail_part and read
  // the counter.
  std::shared_ptr<HitStore> store = std::make_shared<HitStore>();
  std::unique_ptr<Dataset> ds;
  // Owns the payloads. The hits point into this vector, so it must not reallocate while hits built
  // from it are in use.
  std::vector<VectorCandidate> candidates;

  void SetUp() override {
    ds = test::create_dataset(store, kMixed.schema(), kNonce);
    ASSERT_NE(ds, nullptr);
    auto appended = ds->append(kMixed.samples());
    ASSERT_TRUE(appended.has_value()) << appended.error().display();

    // Room for four more than the ranked ten, so a test can push its own candidates without moving
    // those that existing hits point to.
    candidates.reserve(kRank.size() + 4);
    // The candidates are built by hand from the known vectors, so these tests depend on no search
    // and the rank order is simply that of kRank.
    for (const uint64_t a : kRank) candidates.push_back(candidate(a, vector::f32_to_le_bytes(stored(a))));
  }

  static VectorCandidate candidate(uint64_t anchor, std::vector<uint8_t> payload) {
    VectorCandidate c;
    c.anchor = anchor;
    c.payload = Bytes::copy_from(payload);
    return c;
  }
  // Points at the first n candidates, so n must not exceed their number. Scores fall by 0.01 per
  // rank, from 1.00 to 0.91 for all ten.
  std::vector<ScoredCandidate> hits(size_t n = kRank.size(), bool hot = false) const {
    std::vector<ScoredCandidate> out;
    for (size_t i = 0; i < n; ++i) out.push_back(ScoredCandidate{&candidates[i], 1.0f - 0.01f * i, hot});
    return out;
  }
  Result<std::vector<Batch>, DatasetError> rows(const std::vector<ScoredCandidate>& h, uint64_t batch_size = 4,
                                                const Fields& fields = std::nullopt,
                                                const VectorCompressor* compressor = nullptr) const {
    // A null compressor means the payloads are raw f32 records. Empty fields mean no projection,
    // which differs from a projection holding no names.
    return iter::materialise_hits(*ds, h, "emb", compressor, batch_size, fields);
  }

  ModalityTag tag(std::string_view field) const {
    // Reads the modality from the view's current binding, so it follows edits to the view and
    // throws for a field that is unbound.
    return ModalityTag::parse(ds->view()->field_tracks.at(std::string(field)).modality).value();
  }
  // The Fragment entry of `anchor` in media field `field`.
  FragmentEntry fragment(std::string_view field, uint64_t anchor) const {
    const auto track = ds->cached_track(ds->view()->field_tracks.at(std::string(field)).track, tag(field)).value();
    // The nested lookups are dereferenced unchecked, so this works only for a field whose Track
    // holds Fragment entries.
    for (const FragmentEntry& e : *track->object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>()) {
      // An exact match on the start is enough, as each record here begins at its own anchor.
      if (e.t_start == anchor) return e;
    }
    // A non-fatal failure, since this function returns a value. The entry returned after it only
    // satisfies the signature; the test has failed by then.
    ADD_FAILURE() << "no Fragment entry at " << anchor;
    return FragmentEntry{0, 0, 0, Multihash::hash_bytes(ByteView()), false, std::nullopt};
  }
  std::string fragment_key(std::string_view field, uint64_t anchor) const {
    // For packed records the address names the pack, so anchors sharing a pack give the same path.
    // The missing-object test uses this to tell which rows a deleted pack takes with it.
    return ObjectKey::fragment(ds->view()->timeline, tag(field), 0, fragment(field, anchor).fragment_address).to_path();
  }
  std::string item_key(uint64_t anchor) const {
    // The address is the hash of the item's bytes, so the path can be computed from the expected
    // content without consulting the Track.
    return ObjectKey::time_batch(ds->view()->timeline, tag("arr"), anchor, Multihash::hash_bytes(item(anchor)))
        .to_path();
  }
  std::vector<uint8_t> object_at(const std::string& path) const {
    // Reads through inner, so it leaves the counter alone and works while failures are injected. A
    // missing object throws.
    return store->inner->get(path, std::nullopt).value().bytes.to_vec();
  }
};

// Every row of `batches` in order, one cell of column `field` each.
std::vector<std::optional<CellValue>> cells(const std::vector<Batch>& batches, const std::string& field) {
  std::vector<std::optional<CellValue>> out;
  for (const Batch& b : batches) {
    const Column& c = b.columns.at(field);
    // An absent cell must still take its place in the column. Otherwise the index into the result
    // would no longer match the index into kRank.
    EXPECT_EQ(c.size(), b.anchors.size()) << field;
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}
std::vector<uint64_t> anchors_of(const std::vector<Batch>& batches) {
  std::vector<uint64_t> out;
  for (const Batch& b : batches) out.insert(out.end(), b.anchors.begin(), b.anchors.end());
  return out;
}
// Keeps absent apart from empty: no cell gives nullopt, while a cell of zero bytes gives an empty
// vector. A cell of a kind without bytes fails the test.
std::optional<std::vector<uint8_t>> bytes_of(const std::optional<CellValue>& cell) {
  if (!cell) return std::nullopt;
  if (const auto* v = cell->get<CellValue::Image>()) return v->bytes.to_vec();
  if (const auto* v = cell->get<CellValue::Audio>()) return v->bytes.to_vec();
  if (const auto* v = cell->get<CellValue::TypedArrayItem>()) return v->bytes.to_vec();
  ADD_FAILURE() << "not a bytes cell";
  return std::nullopt;
}

TEST_F(HitRowsTest, BatchesKeepTheRankOrder) {
  struct Case {
    uint64_t batch_size;
    std::vector<size_t> sizes;
  };
  // Ten rows at 4 per batch give 4, 4 and 2. At exactly 10 there is one batch and no empty one
  // after it, and 64 gives a single short batch.
  for (const Case& c : std::vector<Case>{{4, {4, 4, 2}}, {1, std::vector<size_t>(10, 1)}, {10, {10}}, {64, {10}}}) {
    SCOPED_TRACE(c.batch_size);
    // A text field is not served, so this projection leaves only the vector column and keeps the
    // other fields out of the test.
    auto got = rows(hits(), c.batch_size, Fields{{"notes"}});
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<size_t> sizes;
    for (const Batch& b : *got) sizes.push_back(b.anchors.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(anchors_of(*got), kRank);
    const auto vectors = cells(*got, "emb");
    for (size_t i = 0; i < kRank.size(); ++i) {
      const auto* v = vectors[i]->get<CellValue::Vector>();
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->tag, "kelvora.lsh-cosine");
      // Exact equality: the f32 values must survive the trip to bytes and back unchanged.
      EXPECT_EQ(v->values, stored(kRank[i]));
    }
  }

  // No hits must give no batches at all, not one empty batch, and must not touch the store.
  const size_t before = store->gets();
  auto none = rows({});
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(store->gets(), before);
}

TEST_F(HitRowsTest, ProjectionChoosesTheColumns) {
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    Fields fields;
    Names columns;
  };
  // notes is declared and written but appears in no result. label was never written yet gets a
  // column, so a column's presence says nothing about its values. The queried field is added
  // whether the projection names it or not.
  const std::vector<Case> cases = {
      {"every served field", std::nullopt, {"arr", "cam", "emb", "label", "n", "snd"}},
      {"a text field alone: the vector column", Fields{{"notes"}}, {"emb"}},
      {"an empty projection: the vector column", Fields{std::set<std::string, std::less<>>{}}, {"emb"}},
      {"an undeclared name is ignored", Fields{{"cam", "nope"}}, {"cam", "emb"}},
      {"the queried field named or not", Fields{{"emb", "n"}}, {"emb", "n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rows(hits(), 4, c.fields);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // Checks each batch, so the last, shorter one must carry the same columns as the others.
    for (const Batch& b : *got) {
      Names names;
      for (const auto& [name, column] : b.columns) names.insert(name);
      EXPECT_EQ(names, c.columns);
    }
  }
}

TEST_F(HitRowsTest, CellsHoldEachRowsValues) {
  auto got = rows(hits());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto cam = cells(*got, "cam");
  const auto snd = cells(*got, "snd");
  const auto arr = cells(*got, "arr");
  const auto n = cells(*got, "n");
  const auto label = cells(*got, "label");
  for (size_t i = 0; i < kRank.size(); ++i) {
    const uint64_t a = kRank[i];
    SCOPED_TRACE(a);
    // bytes_of accepts image, audio and typed-array cells alike, so a cell of the wrong kind with
    // the right bytes would pass without these checks.
    ASSERT_TRUE(!cam[i] || cam[i]->kind() == CellValue::Kind::Image);
    ASSERT_TRUE(!snd[i] || snd[i]->kind() == CellValue::Kind::Audio);
    EXPECT_EQ(bytes_of(cam[i]), a == 5 ? std::nullopt : std::optional(image(a)));
    EXPECT_EQ(bytes_of(snd[i]), a == 6 ? std::nullopt : std::optional(sound(a)));
    // Of the ranked anchors only 3, 9 and 12 are multiples of three, so the other seven cells must
    // be absent, not empty.
    EXPECT_EQ(bytes_of(arr[i]), a % 3 == 0 ? std::optional(item(a)) : std::nullopt);
    ASSERT_TRUE(n[i].has_value());
    // Anchor 7 must give 70, for example. A value taken from a neighbouring row would show at
    // once, since no two anchors share one.
    EXPECT_EQ(n[i]->get<CellValue::Scalar>()->value, ScalarValue::integer(static_cast<int64_t>(a) * 10));
    EXPECT_FALSE(label[i].has_value());
  }
}

// A media object missing from the store leaves its cells absent; so does a
// scalar field without a binding.
TEST_F(HitRowsTest, MissingMediaObjectsAndBindingsLeaveCellsAbsent) {
  // The key is worked out before the delete, from the entry of anchor 7. Deleting this object
  // removes every image in the same pack, not only that of 7.
  const std::string pack = fragment_key("cam", 7);
  ASSERT_TRUE(store->inner->delete_(pack).has_value());
  // Audio has one object per anchor, so this takes away the sound of 3 alone.
  ASSERT_TRUE(store->inner->delete_(fragment_key("snd", 3)).has_value());
  test::unbind_field(*ds, "n");

  auto got = rows(hits());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto cam = cells(*got, "cam");
  const auto snd = cells(*got, "snd");
  const auto n = cells(*got, "n");
  for (size_t i = 0; i < kRank.size(); ++i) {
    const uint64_t a = kRank[i];
    SCOPED_TRACE(a);
    // Membership is found by comparing keys, so the test does not assume which anchors share a
    // pack. The check for 5 comes first because fragment_key reports a failure for an anchor
    // without an entry.
    const bool in_pack = a != 5 && fragment_key("cam", a) == pack;
    EXPECT_EQ(cam[i].has_value(), a != 5 && !in_pack);
    EXPECT_EQ(snd[i].has_value(), a != 6 && a != 3);
    EXPECT_FALSE(n[i].has_value());
  }
}

// Every failure but a missing media object ends the call: a failed read,
// and stored bytes other than those their address names.
TEST_F(HitRowsTest, FailedAndSubstitutedReadsEndTheCall) {
  // Every case reads the store again: nothing is kept between calls.
  ds->view()->cache->set_capacity(0);
  const std::string pack = fragment_key("cam", 7);
  const std::string standalone = fragment_key("snd", 3);
  // A piece of path, not a whole key: it matches whichever buckets of n the call reads, so their
  // hashes need not be known.
  const std::string scalar_prefix = "/" + scalar::field_modality(ScalarType::Int, "n") + "/bucket/";
  // Anchor 9 is both ranked and a multiple of three, so its item is read by the call. The name
  // hides the helper item() from here on.
  const std::string item = item_key(9);
  struct Case {
    const char* name;
    std::string fail_part;
    std::function<void()> substitute;
    std::string prefix;
  };
  // The prefix tells the two sorts of failure apart: a read that fails is reported as connector,
  // bytes that do not match their address as protocol.
  const std::vector<Case> cases = {
      {"pack read fails", pack, nullptr, "connector: verified FragmentPack range `" + pack + "`: "},
      {"whole object read fails", standalone, nullptr, "connector: GET Fragment payload " + standalone + ": "},
      {"scalar bucket read fails", scalar_prefix, nullptr, "connector: GET scalar bucket: "},
      {"typed-array item read fails", item, nullptr, "connector: GET typed-array Item " + item + ": "},
      {"substituted pack bytes", "",
       [&] {
         std::vector<uint8_t> b = object_at(pack);
         // Changes each byte but keeps the length, so the range read still succeeds and only the
         // verification can refuse it.
         for (uint8_t& x : b) x ^= 0x5a;
         store->substitute(pack, b);
       },
       "protocol: verified FragmentPack range `" + pack + "`: "},
      {"substituted whole object", "",
       [&] {
         // Four bytes, the count the expected message quotes.
         store->substitute(standalone, {'f', 'a', 'k', 'e'});
       },
       "protocol: Fragment payload at " + standalone + " does not match its address: 4 bytes hash to "},
      {"substituted typed-array item", "",
       [&] {
         // Eight bytes that are a well-formed pair of f32 values, so it is the address and not the
         // form of the data that gives them away.
         store->substitute(item, vector::f32_to_le_bytes(std::vector<float>{5.0f, 5.0f}));
       },
       "protocol: typed-array Item at " + item + " does not match its address: "},
  };
  std::map<std::string, std::vector<uint8_t>> originals;
  // Copied before the loop, while the objects are still those that append wrote.
  for (const std::string& path : {pack, standalone, item}) originals[path] = object_at(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->fail_part = c.fail_part;
    if (c.substitute) c.substitute();
    auto got = rows(hits());
    ASSERT_FALSE(got.has_value());
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with check that leaves the rest of the message open.
    EXPECT_EQ(got.error().display().rfind(c.prefix, 0), 0u) << got.error().display();
    store->fail_part.clear();
    // All three objects are put back after each case, whichever was replaced, so no case depends
    // on the one before.
    for (const auto& [path, bytes] : originals) store->substitute(path, bytes);
  }
  // Restored, the same rows read.
  auto restored = rows(hits());
  EXPECT_TRUE(restored.has_value()) << restored.error().display();
}

// Pack entries: length 0 is empty bytes without a read; an end beyond 64
// bits is refused before any read.
TEST_F(HitRowsTest, EmptyAndOverflowingPackEntries) {
  // A real entry, so the cases differ from a valid one only in the anchor, offset and length set
  // below.
  const FragmentEntry real = fragment("cam", 7);
  struct Case {
    const char* name;
    uint32_t offset;
    uint64_t size;
    std::optional<std::vector<uint8_t>> bytes;
    std::string error;
  };
  // The second case adds 5 to 2^64 - 5, which is exactly 2^64 and would wrap to 0 in 64 bits. An
  // unchecked sum would pass for a small end.
  const std::vector<Case> cases = {
      {"length 0", 3, 0, std::vector<uint8_t>{}, ""},
      {"offset plus length overflows", 5, std::numeric_limits<uint64_t>::max() - 4, std::nullopt,
       "protocol: fragment entry at anchor 42 overflows its pack"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentEntry e = real;
    // An anchor that is not in the dataset, so the 42 in the error message can only come from the
    // entry itself.
    e.t_start = 42;
    e.pack_offset = c.offset;
    e.byte_size = c.size;
    const size_t before = store->gets();
    auto got = iter::read_media_record(*ds, tag("cam"), e);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      // Two layers: the outer result says that the read did not fail, the inner optional that the
      // object was not missing. Length 0 must fill both.
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->to_vec(), *c.bytes);
      EXPECT_EQ(store->gets(), before);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display().rfind(c.error, 0), 0u) << got.error().display();
      EXPECT_EQ(store->gets(), before);
    }
  }
}

// A media field bound to a Track of another form, and a typed-array field
// without a binding, end the call.
TEST_F(HitRowsTest, TracksOfAnotherFormAreRefused) {
  // A hot value for n turns its Track into an overlay, the scalar-only form that the second case
  // binds to cam.
  Sample hot;
  hot.anchor = 13;
  hot.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(1)});
  ASSERT_TRUE(ds->append_hot(nullptr, {hot}, false).has_value());
  // A copy and not a reference, because the view it comes from is replaced in every case below.
  const FieldTrackMap bound = ds->view()->field_tracks;
  // Makes sure that the hot append had that effect; without it the second case would test some
  // other form.
  ASSERT_EQ(ds->cached_track(bound.at("n").track, tag("n")).value()->object_index.form(),
            ObjectIndex::Form::HotOverlay);
  struct Case {
    const char* name;
    std::function<void(FieldTrackMap&)> edit;
    std::string error;
  };
  // The last case differs from a scalar field without a binding, which only leaves its cells
  // absent: a typed-array field without one ends the call.
  const std::vector<Case> cases = {
      {"SpatialBucket Track", [](FieldTrackMap& m) { m.insert_or_assign("cam", m.at("emb")); },
       "protocol: expected Fragment track, got SpatialBucket("},
      {"scalar-only Track", [](FieldTrackMap& m) { m.insert_or_assign("cam", m.at("n")); },
       "protocol: Fragment field resolved to a scalar-only Track"},
      {"typed-array field without a binding", [](FieldTrackMap& m) { m.erase("arr"); },
       "protocol: typed-array field `arr` has no active Track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the original bindings before each edit, so the cases do not pile up and cam is
    // bound properly again when arr is erased.
    test::set_field_bindings(*ds, bound);
    test::install_edited_view(*ds, [&](DatasetView& v) { c.edit(v.field_tracks); });
    auto got = rows(hits());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display().rfind(c.error, 0), 0u) << got.error().display();
  }
}

// A hot scalar value shows at its anchor; hot candidates keep their raw
// f32 form under a compressor, cold ones are decoded by it.
TEST_F(HitRowsTest, HotValuesAndCompressedVectors) {
  Sample hot;
  hot.anchor = 13;
  // By the rule of the stored rows anchor 13 would hold 130, so -5 can only be the hot value.
  hot.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(-5)});
  auto buffered = ds->append_hot(nullptr, {hot}, false);
  ASSERT_TRUE(buffered.has_value()) << buffered.error().display();

  // Its codes are the same f32 bytes the candidates already carry, 16 per vector, so a decoded
  // cold vector can be compared with the stored one exactly.
  const VectorCompressor raw{.algorithm = std::string(kRawF32Algorithm),
                             .metric = "cosine",
                             .dim = kDim,
                             .code_bytes = 4 * kDim,
                             .supports_decode = true,
                             .params = RawF32Params{}};
  candidates.push_back(candidate(13, vector::f32_to_le_bytes(stored(13))));
  // Puts a hot row and a cold one, anchor 7, in the same batch, so the form of the payload must be
  // chosen per hit and not per call.
  const std::vector<ScoredCandidate> h = {ScoredCandidate{&candidates.back(), 1.0f, true},
                                          ScoredCandidate{&candidates[0], 0.5f, false}};
  auto got = rows(h, 4, Fields{{"n"}}, &raw);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto n = cells(*got, "n");
  ASSERT_TRUE(n[0].has_value());
  EXPECT_EQ(n[0]->get<CellValue::Scalar>()->value, ScalarValue::integer(-5));
  // The cold row still finds its value of 7 x 10 although the field now has an overlay on top.
  EXPECT_EQ(n[1]->get<CellValue::Scalar>()->value, ScalarValue::integer(70));
  const auto v = cells(*got, "emb");
  EXPECT_EQ(v[0]->get<CellValue::Vector>()->values, stored(13));
  EXPECT_EQ(v[1]->get<CellValue::Vector>()->values, stored(7));

  // A cold code the compressor cannot decode; the same bytes as a hot raw
  // vector read as whatever whole f32 values they hold.
  candidates.push_back(candidate(2, {1, 2, 3}));
  // Projecting only notes keeps other columns from being read, so the error can come from nothing
  // but the vector cell.
  auto bad = rows({ScoredCandidate{&candidates.back(), 1.0f, false}}, 4, Fields{{"notes"}}, &raw);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display().rfind("protocol: compressor.decode: ", 0), 0u) << bad.error().display();
  auto as_hot = rows({ScoredCandidate{&candidates.back(), 1.0f, true}}, 4, Fields{{"notes"}}, &raw);
  ASSERT_TRUE(as_hot.has_value()) << as_hot.error().display();
  // Three bytes hold no whole 4-byte value, so the hot reading gives an empty vector and no error.
  EXPECT_TRUE(cells(*as_hot, "emb")[0]->get<CellValue::Vector>()->values.empty());
}

// Chunked records: a missing ItemManifest leaves the cell absent, one that
// does not match its address ends the call.
TEST(HitRowsChunked, MissingAndSubstitutedItemManifests) {
  // Builds its own dataset because kMixed is set up without clips.
  auto store = std::make_shared<HitStore>();
  FieldKind::Embedding emb;
  emb.dim = kDim;
  emb.algorithm = std::string(Schema::kDefaultEmbeddingAlgorithm);
  Schema schema;
  ASSERT_TRUE(schema.add_field({"clip", false, FieldKind::Video{"mp4", 16, std::nullopt}}).has_value());
  ASSERT_TRUE(schema.add_field({"emb", false, emb}).has_value());
  auto ds = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package()).value();
  std::vector<Sample> samples;
  for (uint64_t a = 1; a <= 3; ++a) {
    Sample s;
    s.anchor = a;
    s.fields.emplace("emb", SampleValue::Embedding{std::string(Schema::kDefaultEmbeddingAlgorithm), stored(a)});
    // Image bytes stand for the clip. The test compares them byte for byte and does not need them
    // to be playable video.
    s.fields.emplace("clip", SampleValue::Video{image(a)});
    samples.push_back(std::move(s));
  }
  ASSERT_TRUE(ds->append(std::move(samples)).has_value());

  const ModalityTag tag = ModalityTag::parse(ds->view()->field_tracks.at("clip").modality).value();
  const auto track = ds->cached_track(ds->view()->field_tracks.at("clip").track, tag).value();
  std::map<uint64_t, std::string> manifest_key;
  for (const FragmentEntry& e : *track->object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>()) {
    // The test rests on each clip being stored through a manifest. If one were stored whole, the
    // key computed next would not name its object.
    ASSERT_TRUE(e.is_manifest);
    manifest_key[e.t_start] = ObjectKey::items(ds->view()->timeline, tag, e.fragment_address).to_path();
  }
  std::vector<VectorCandidate> candidates;
  for (uint64_t a = 1; a <= 3; ++a) {
    VectorCandidate c;
    c.anchor = a;
    c.payload = Bytes::copy_from(vector::f32_to_le_bytes(stored(a)));
    candidates.push_back(std::move(c));
  }
  std::vector<ScoredCandidate> h;
  // The pointers are taken only once the vector is complete. Nothing was reserved, so a later
  // push_back could move the candidates and leave earlier hits dangling.
  for (const VectorCandidate& c : candidates) h.push_back(ScoredCandidate{&c, 1.0f, false});

  ASSERT_TRUE(store->inner->delete_(manifest_key.at(2)).has_value());
  auto got = iter::materialise_hits(*ds, h, "emb", nullptr, 8, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const auto clip = cells(*got, "clip");
  ASSERT_EQ(clip.size(), 3u);
  ASSERT_TRUE(clip[0].has_value());
  EXPECT_EQ(clip[0]->get<CellValue::Video>()->bytes.to_vec(), image(1));
  // Only the row of anchor 2 loses its clip; the rows on either side, in the same batch, keep
  // theirs.
  EXPECT_FALSE(clip[1].has_value());
  EXPECT_EQ(clip[2]->get<CellValue::Video>()->bytes.to_vec(), image(3));

  // The manifest of 2 is still missing here, so the same call meets both conditions and only the
  // substituted one ends it. The first call already read the manifest of 3, so the change must be
  // noticed on a later read.
  store->substitute(manifest_key.at(3), {0xa0});
  auto refused = iter::materialise_hits(*ds, h, "emb", nullptr, 8, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display().rfind("protocol: item manifest at " + manifest_key.at(3), 0), 0u)
      << refused.error().display();
}

}  // namespace hit_rows_test
}  // namespace kelvora
