// The scan road of filtered reads over a dataset in a memory store: windows,
// predicates, projection and batch shapes, the cells of every served kind,
// tombstones and hot values, damaged or substituted buckets, the winner of
// an anchor two buckets hold, and the per-batch media payload fetch (reads
// per pack, slice bounds, chunked payloads, substituted objects).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/media/fragment_stream.h"
#include "dataset/fetch/paged.h"
#include "dataset/kinds/media/media_fetch.h"
#include "dataset/iter/scan.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/registry/typed_array/declaration.h"
#include "protocol/track/track.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/dataset_fixture.h"
#include "support/lineage_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/mixed_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace bucket_scan_test {

using Fields = std::optional<std::set<std::string, std::less<>>>;
using Rows = std::vector<std::vector<uint64_t>>;

// A fixed nonce for create_dataset, so the dataset under test does not depend on a random one.
constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kDim = 4;
// The tag CellsHoldEachRowsValues expects on each vector cell the scan returns.
constexpr std::string_view kAlgorithm = "kelvora.lsh-cosine";

// A memory store counting reads by path; reads of paths containing
// `fail_part` fail, and those containing `slow_part` wait first.
class ScanStore final : public Connector {
 public:
  // Public so that tests can plant, read or delete objects directly, past the read counter and the
  // failure and delay switches of get().
  std::shared_ptr<MemoryConnector> inner = MemoryConnector::create();
  // Matched as a substring of the path. Tests set it to one object's whole path, so that exactly
  // that read fails; an empty string switches it off.
  std::string fail_part;
  std::string slow_part;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner->put(path, std::move(body), precondition);
  }
  // Counts the read first, so a read that then fails is still counted. Only after that come the
  // failure and the delay, and last the real read.
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    {
      // The lock covers the counter alone. Held over the sleep and the inner read, it would make
      // concurrent reads run one after another, and a slow read could no longer finish after a
      // fast one.
      std::lock_guard lock(mutex_);
      ++gets_[std::string(path)];
    }
    // The emptiness check is needed because find("") returns 0 for every path, which would make
    // all reads fail when the switch is unset.
    if (!fail_part.empty() && path.find(fail_part) != std::string_view::npos) {
      return std::unexpected(ConnectorError::backend("injected read failure"));
    }
    if (!slow_part.empty() && path.find(slow_part) != std::string_view::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return inner->get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner->delete_(path); }

  // Needs the whole path, unlike the substring switches. A path that was never read gives 0 and
  // gets no entry in the map.
  size_t gets(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = gets_.find(path);
    return it == gets_.end() ? 0 : it->second;
  }
  // Sums over all paths, so a read of an unexpected object also shows up in the total.
  size_t total_gets() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [_, count] : gets_) n += count;
    return n;
  }
  // Call this right before the measured step; otherwise the reads made by SetUp, refs_of and
  // buckets are counted too.
  void reset_counts() {
    std::lock_guard lock(mutex_);
    gets_.clear();
  }
  // Writes with no precondition, so it can replace an object already stored at `path`, which is
  // how tests put bytes under an address they do not hash to. A failed ASSERT leaves only this
  // helper, not the calling test.
  void put_raw(const std::string& path, ByteView bytes) {
    ASSERT_TRUE(inner->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  // Reads through `inner`, so fetching expected bytes does not change the counts.
  std::vector<uint8_t> object_at(const std::string& path) const {
    return inner->get(path, std::nullopt).value().bytes.to_vec();
  }

 private:
  // Mutable so that the const counters can lock it. Reads may arrive from several Runtime workers
  // at once.
  mutable std::mutex mutex_;
  std::map<std::string, size_t> gets_;
};

// With packs of three, cam anchors 1 to 3 share one pack and 4 starts the next; the read counts
// further down rest on that layout.
constexpr test::MixedDataset kMixed{.cam_pack = 3, .image_base = 40, .clips = true};
// These helpers ask the same generator that makes the appended samples, so expected values cannot
// drift from what SetUp stored.
std::vector<float> stored(uint64_t anchor) { return kMixed.vector_at(anchor); }
std::vector<uint8_t> image(uint64_t anchor) { return kMixed.image_at(anchor); }
std::vector<uint8_t> sound(uint64_t anchor) { return kMixed.sound_at(anchor); }
std::vector<uint8_t> clip(uint64_t anchor) { return kMixed.clip_at(anchor); }
std::vector<uint8_t> item(uint64_t anchor) { return kMixed.item_at(anchor); }

// Rebuilds the full error text. `size` and `actual` describe the bytes the backend returned,
// `expected` is the address they were asked for by; swapping the two hashes breaks every
// comparison.
std::string mismatch(std::string_view label, const std::string& key, size_t size, const Multihash& actual,
                     const Multihash& expected) {
  return "protocol: " + std::string(label) + " at " + key + " does not match its address: " + std::to_string(size) +
         " bytes hash to " + actual.to_base32() + " but the address says " + expected.to_base32() +
         ". The backend returned different bytes than the ones this object was committed with.";
}

// Anchors 1 to 12: arr (typed array, every third), cam (image packed by
// three, all but 5), clip (video in 16-byte chunks, 1 and 2), emb
// (embedding), label (scalar text, never written), n (scalar int, anchor x
// 10), notes (text, never written), snd (audio, one object each, all but 6).
class BucketScanTest : public ::testing::Test {
 protected:
  // Kept with its concrete type so that tests can turn its switches while `ds` is already reading
  // through it.
  std::shared_ptr<ScanStore> store = std::make_shared<ScanStore>();
  std::unique_ptr<Dataset> ds;

  // Each test gets a new store and dataset, so tombstones, rebound Tracks and replaced objects
  // never reach another test. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ds = test::create_dataset(store, kMixed.schema(), kNonce);
    ASSERT_NE(ds, nullptr);
    auto appended = ds->append(kMixed.samples());
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  // Runs one filtered read. By default there is no predicate and no projection, and a batch size
  // of 100 exceeds the 12 anchors, so all rows land in a single batch.
  Result<std::vector<Batch>, DatasetError> scan(std::optional<iter::TimeWindow> window,
                                                const std::vector<Filter::Where>& wheres = {},
                                                uint64_t batch_size = 100, const Fields& fields = std::nullopt) const {
    // The scan takes pointers into `wheres`, so the caller's vector has to live until scan_batches
    // returns.
    std::vector<const Filter::Where*> predicates;
    for (const Filter::Where& w : wheres) predicates.push_back(&w);
    return iter::scan_batches(window, predicates, *ds, batch_size, fields);
  }

  // Takes the modality from the handle's current view, so it follows a rebinding. An undeclared or
  // unbound field makes at() throw.
  ModalityTag tag(std::string_view field) const {
    return ModalityTag::parse(ds->view()->field_tracks.at(std::string(field)).modality).value();
  }
  // The scan's references of media field `field`.
  column::MediaFieldRefs refs_of(const std::string& field) const {
    column::MediaFieldRefs out{field, tag(field), {}};
    // The span 0 to 1000 takes in all anchors from 1 to 12, so no fragment of the field is left
    // out.
    const auto stream =
        fetch::stream_fragment_track(*ds, 0, 1000, ds->view()->field_tracks.at(field).track, tag(field)).value();
    // Keyed by the entry's start time, which serves as the anchor. If two entries start at the
    // same time, the later one in the stream replaces the earlier.
    for (const FragmentEntry& e : stream.entries) {
      out.refs.insert_or_assign(e.t_start, column::FragmentRef{e.pack_offset.has_value(), e.pack_offset.value_or(0),
                                                               e.byte_size, e.fragment_address, e.is_manifest});
    }
    return out;
  }
  // One key form serves a whole pack and a single unpacked payload alike; only the address tells
  // them apart.
  std::string fragment_key(const std::string& field, const Multihash& address) const {
    return ObjectKey::fragment(ds->view()->timeline, tag(field), 0, address).to_path();
  }

  // Lists the buckets in the order of the Track that is bound now. Tests that rebind `emb` must
  // therefore take their copy of the original list first.
  std::vector<SpatialBucketEntry> buckets() const {
    return fetch::walk_spatial_track(*ds, ds->view()->field_tracks.at("emb").track, tag("emb")).value();
  }
  std::string bucket_key(const SpatialBucketEntry& e) const {
    return ObjectKey::spatial_bucket(ds->view()->timeline, tag("emb"), e.spatial_key, e.bucket_address).to_path();
  }
  // Bucket bytes of `emb` holding records (anchor, payload).
  std::vector<uint8_t> bucket_bytes(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& records,
                                    uint32_t record_size) const {
    // Takes the modality and spatial index hash from a bucket already stored, so that a made
    // bucket differs only in records and record size. The first listed bucket must still be
    // readable at this point.
    const SpatialBucket like =
        SpatialBucket::decode(store->inner->get(bucket_key(buckets().front()), std::nullopt).value().bytes).value();
    std::vector<BucketRecordInput> inputs;
    for (const auto& [anchor, payload] : records) inputs.emplace_back(payload, anchor);
    // Callers pass a `record_size` of the payload plus 8 bytes: 24 for a full vector of 16 bytes,
    // 20 for one cut to 12.
    return SpatialBucket::encode(like.header.modality, record_size, like.header.spatial_index_hash, std::nullopt,
                                 inputs)
        .value();
  }
  // Stores `bytes` as a bucket of `emb` over [t_start, t_end), named by
  // their own address.
  SpatialBucketEntry store_bucket(ByteView bytes, uint64_t t_start, uint64_t t_end) {
    // The time span is whatever the caller states and is not derived from the records, so a test
    // can list a bucket over a wider span. Hashing `bytes` as given makes even a truncated bucket
    // pass the address check and fail later, at decoding.
    SpatialBucketEntry e{buckets().front().spatial_key, t_start,      t_end,       bytes.size(),
                         Multihash::hash_bytes(bytes),  std::nullopt, std::nullopt};
    store->put_raw(bucket_key(e), bytes);
    return e;
  }

  void install(const std::function<void(Manifest&)>& edit) { test::install_manifest(*ds, edit); }
  void tombstone(const std::vector<uint64_t>& anchors) { test::tombstone_manifest(*ds, *store->inner, anchors); }
  // Binds `emb` to an inline Track listing `list`, in that order.
  void rebind_emb(std::vector<SpatialBucketEntry> list) {
    // Only the entry list is replaced; modality, timeline and time bounds are carried over from
    // the Track bound so far.
    const std::shared_ptr<const Track> old =
        ds->cached_track(ds->view()->field_tracks.at("emb").track, tag("emb")).value();
    const Track track{old->modality, old->timeline, old->t_min, old->t_max, ObjectIndex(TrackEntries(std::move(list))),
                      std::nullopt};
    const std::vector<uint8_t> bytes = dataset::encode_track_with_init_segment(track).value();
    // The address comes from the encoded bytes, so encoding has to come first, and the object is
    // stored before the Manifest names it.
    const Multihash address = Multihash::hash_bytes(bytes);
    store->put_raw(ObjectKey::track(ds->view()->timeline, tag("emb"), address).to_path(), bytes);
    // The new address goes into the active Manifest entry here and into the open handle through
    // rebind_track below, so that both name the same Track.
    install([&](Manifest& m) {
      for (TrackEntry& e : m.tracks.as_lineage()->active) {
        if (e.field == "emb") e.address = address;
      }
    });
    test::rebind_track(*ds, "emb", address);
  }
};

// Field `n` holds ten times the anchor, so `Ge 50` selects anchors from 5 upwards and `Le 60`
// those up to 6.
Filter::Where where(ScalarOp op, int64_t value) { return Filter::Where{"n", op, ScalarValue::integer(value)}; }

// The anchors of each batch; every column must have one cell per anchor.
Rows shape(const std::vector<Batch>& batches) {
  Rows out;
  for (const Batch& b : batches) {
    // EXPECT and not ASSERT, because a fatal assertion is not allowed in a function that returns a
    // value.
    for (const auto& [name, column] : b.columns) EXPECT_EQ(column.size(), b.anchors.size()) << name;
    out.push_back(b.anchors);
  }
  return out;
}
// Joins one column over all batches, so index i is the i-th returned row whatever the batch size.
// A batch without the column makes at() throw.
std::vector<std::optional<CellValue>> cells(const std::vector<Batch>& batches, const std::string& field) {
  std::vector<std::optional<CellValue>> out;
  for (const Batch& b : batches) out.insert(out.end(), b.columns.at(field).begin(), b.columns.at(field).end());
  return out;
}
// An absent cell gives nullopt quietly. A cell of another kind, such as a scalar, also gives
// nullopt but records a failure, so it cannot pass for an absent one.
std::optional<std::vector<uint8_t>> bytes_of(const std::optional<CellValue>& cell) {
  if (!cell) return std::nullopt;
  if (const auto* v = cell->get<CellValue::Image>()) return v->bytes.to_vec();
  if (const auto* v = cell->get<CellValue::Audio>()) return v->bytes.to_vec();
  if (const auto* v = cell->get<CellValue::Video>()) return v->bytes.to_vec();
  if (const auto* v = cell->get<CellValue::TypedArrayItem>()) return v->bytes.to_vec();
  ADD_FAILURE() << "not a bytes cell";
  return std::nullopt;
}
// Both ends are included: range(5, 12) gives eight anchors. A `first` above `last` gives an empty
// list.
std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t a = first; a <= last; ++a) out.push_back(a);
  return out;
}

// --- The scan --------------------------------------------------------------

TEST_F(BucketScanTest, WindowsPredicatesProjectionAndBatchShapes) {
  using W = iter::TimeWindow;
  // `rows` holds the expected anchors batch by batch, so a case checks the selection and the
  // cutting into batches together.
  struct Case {
    const char* name;
    std::optional<W> window;
    std::vector<Filter::Where> wheres;
    uint64_t batch_size;
    Fields fields;
    Rows rows;
  };
  // A row needs a value in at least one served column. With `cam` projected and `n` at least 10,
  // all twelve anchors match but 5 has no image and drops out. With 30 to 60 and batches of two, 3
  // to 6 give {3, 4} and {5, 6}. No surviving row means no batch at all, not one empty batch.
  const std::vector<Case> cases = {
      {"no window and one Where", std::nullopt, {where(ScalarOp::Ge, 50)}, 100, std::nullopt, {range(5, 12)}},
      {"a window holding no value", W{1000, 2000}, {}, 3, std::nullopt, {}},
      {"seven anchors by three", W{1, 8}, {}, 3, std::nullopt, {{1, 2, 3}, {4, 5, 6}, {7}}},
      {"a batch larger than the anchors", W{1, 8}, {}, 100, std::nullopt, {range(1, 7)}},
      {"start inclusive, end exclusive", W{3, 5}, {}, 100, std::nullopt, {{3, 4}}},
      {"one row per batch", W{11, 100}, {}, 1, std::nullopt, {{11}, {12}}},
      {"an empty projection",
       std::nullopt,
       {where(ScalarOp::Ge, 0)},
       3,
       Fields{std::set<std::string, std::less<>>{}},
       {}},
      {"a predicate outside the projection keeps only anchors with a served value",
       std::nullopt,
       {where(ScalarOp::Ge, 10)},
       100,
       Fields{{"cam"}},
       {{1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}}},
      {"predicates intersect",
       W{0, 100},
       {where(ScalarOp::Ge, 30), where(ScalarOp::Le, 60)},
       2,
       std::nullopt,
       {{3, 4}, {5, 6}}},
      {"a predicate matching nothing", std::nullopt, {where(ScalarOp::Gt, 1000)}, 3, std::nullopt, {}},
      {"a served field with few values", std::nullopt, {}, 100, Fields{{"clip"}}, {{1, 2}}},
      {"text fields get no column nor rows", std::nullopt, {}, 100, Fields{{"notes"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = scan(c.window, c.wheres, c.batch_size, c.fields);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(shape(*got), c.rows);
  }
}

// Both bad arguments come back as Config errors; neither is answered with an empty result.
TEST_F(BucketScanTest, RefusesANegativeStartAndAZeroBatchSize) {
  auto negative = scan(iter::TimeWindow{-1, 10});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind(), DatasetError::Kind::Config);
  EXPECT_EQ(negative.error().display(),
            "config: TimeRange start_ns must be ≥ 0 (anchors are u64-ns since Genesis origin)");
  // Batches of zero rows could never get through the anchors, so zero is refused and not read as
  // "no limit".
  auto zero = scan(std::nullopt, {}, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), DatasetError::Kind::Config);
}

TEST_F(BucketScanTest, CellsHoldEachRowsValues) {
  // Batches of five split the twelve rows as 5, 5 and 2, so the cells compared below come from
  // three batches.
  auto got = scan(std::nullopt, {}, 5);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(shape(*got), (Rows{range(1, 5), range(6, 10), {11, 12}}));
  for (const Batch& b : *got) {
    std::set<std::string> names;
    for (const auto& [name, _] : b.columns) names.insert(name);
    // `label` has a column although nothing was ever written to it, while the text field `notes`
    // has none.
    EXPECT_EQ(names, (std::set<std::string>{"arr", "cam", "clip", "emb", "label", "n", "snd"}));
  }
  const auto arr = cells(*got, "arr");
  const auto cam = cells(*got, "cam");
  const auto clips = cells(*got, "clip");
  const auto emb = cells(*got, "emb");
  const auto label = cells(*got, "label");
  const auto n = cells(*got, "n");
  const auto snd = cells(*got, "snd");
  for (uint64_t a = 1; a <= 12; ++a) {
    SCOPED_TRACE(a);
    // Anchors run from 1 without a gap, so row a - 1 belongs to anchor a.
    const size_t i = a - 1;
    // The kind is checked on its own because bytes_of accepts all four byte kinds and would not
    // notice an image served as audio.
    EXPECT_TRUE(!cam[i] || cam[i]->kind() == CellValue::Kind::Image);
    EXPECT_TRUE(!snd[i] || snd[i]->kind() == CellValue::Kind::Audio);
    EXPECT_TRUE(!clips[i] || clips[i]->kind() == CellValue::Kind::Video);
    EXPECT_EQ(bytes_of(cam[i]), a == 5 ? std::nullopt : std::optional(image(a)));
    EXPECT_EQ(bytes_of(snd[i]), a == 6 ? std::nullopt : std::optional(sound(a)));
    EXPECT_EQ(bytes_of(clips[i]), a <= 2 ? std::optional(clip(a)) : std::nullopt);
    EXPECT_EQ(bytes_of(arr[i]), a % 3 == 0 ? std::optional(item(a)) : std::nullopt);
    // Fatal, because the next lines dereference the cell.
    ASSERT_TRUE(emb[i].has_value());
    const auto* v = emb[i]->get<CellValue::Vector>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->tag, kAlgorithm);
    EXPECT_EQ(v->values, stored(a));
    ASSERT_TRUE(n[i].has_value());
    EXPECT_EQ(n[i]->get<CellValue::Scalar>()->value, ScalarValue::integer(static_cast<int64_t>(a) * 10));
    EXPECT_FALSE(label[i].has_value());
  }
}

TEST_F(BucketScanTest, ColumnsFollowTheFieldsAndTheirBindings) {
  // A scalar field whose modality cannot be written gets no column; a field
  // without a Track gets a column of absent cells.
  test::install_edited_view(*ds, [&](DatasetView& v) {
    ASSERT_TRUE(v.schema.add_field({"Bad Name", false, FieldKind::Scalar{ScalarType::Int}}).has_value());
  });
  // Confirms the premise: if this name did produce a valid modality, the missing column below
  // would prove nothing.
  ASSERT_FALSE(ModalityTag::parse(scalar::field_modality(ScalarType::Int, "Bad Name")).has_value());
  test::unbind_field(*ds, "label");
  // `snd` does hold values for anchors 1 to 3, so its empty column shows that the cells follow the
  // binding and not the stored objects.
  test::unbind_field(*ds, "snd");
  // With `label` and `snd` unbound and the other two without a column, `cam` alone supplies the
  // rows 1, 2 and 3.
  auto got = scan(iter::TimeWindow{1, 4}, {}, 100, Fields{{"Bad Name", "cam", "label", "notes", "snd"}});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(shape(*got), (Rows{{1, 2, 3}}));
  std::set<std::string> names;
  for (const auto& [name, _] : got->front().columns) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"cam", "label", "snd"}));
  for (const std::string field : {"label", "snd"}) {
    for (const auto& cell : cells(*got, field)) EXPECT_FALSE(cell.has_value()) << field;
  }
}

TEST_F(BucketScanTest, TombstonesRemoveAnchorsAndHotValuesShow) {
  Sample hot13;
  hot13.anchor = 13;
  hot13.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(130)});
  auto buffered = ds->append_hot(nullptr, {hot13}, false);
  ASSERT_TRUE(buffered.has_value()) << buffered.error().display();
  // Anchor 4 lies inside the scanned window near its start, so its removal shifts the later rows:
  // row 2 is anchor 6 and row 3 is anchor 7.
  tombstone({4, 9});

  auto got = scan(iter::TimeWindow{3, 100}, {}, 100, Fields{{"emb", "n"}});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(shape(*got), (Rows{{3, 5, 6, 7, 8, 10, 11, 12, 13}}));
  const auto n = cells(*got, "n");
  const auto emb = cells(*got, "emb");
  EXPECT_EQ(n[3]->get<CellValue::Scalar>()->value, ScalarValue::integer(70));
  EXPECT_EQ(n[2]->get<CellValue::Scalar>()->value, ScalarValue::integer(60));
  // 13 holds a hot value only: its vector cell is absent.
  EXPECT_EQ(n[8]->get<CellValue::Scalar>()->value, ScalarValue::integer(130));
  EXPECT_FALSE(emb[8].has_value());
  // Row 7 is anchor 12, the last one with a stored vector, which shows that the gap at 13 does not
  // spread to its neighbour.
  EXPECT_TRUE(emb[7].has_value());
}

TEST_F(BucketScanTest, DamagedBucketsEndTheScan) {
  // Copied before the first rebinding, since buckets() would later return the damaged list as
  // well.
  const std::vector<SpatialBucketEntry> good = buckets();
  // The damaged entry goes last. That keeps a readable bucket in front, which bucket_bytes and
  // store_bucket use as their model.
  const auto with = [&](SpatialBucketEntry e) {
    std::vector<SpatialBucketEntry> list = good;
    list.push_back(std::move(e));
    return list;
  };
  auto payload = [](uint64_t anchor) { return vector::f32_to_le_bytes(stored(anchor)); };
  struct Case {
    const char* name;
    // Arranges a bucket after the good one; returns the error text.
    std::function<std::string()> arrange;
  };
  const std::vector<Case> cases = {
      {"a raw record four bytes short",
       [&] {
         // The bucket itself is well formed with its 20-byte records and a matching address; only
         // the comparison with the field's four floats can refuse it.
         std::vector<uint8_t> short_payload = payload(21);
         short_payload.resize(12);
         rebind_emb(with(store_bucket(bucket_bytes({{21, short_payload}}, 20), 21, 22)));
         return std::string(
             "protocol: decode bucket: record at anchor 21: payload of 12 bytes, expected 16 (4 float32 components)");
       }},
      {"a substituted bucket",
       [&] {
         // Both buckets have one record for the same anchor and the same size, so nothing but the
         // hash of the bytes tells them apart.
         const std::vector<uint8_t> named = bucket_bytes({{20, payload(20)}}, 24);
         const std::vector<uint8_t> other = bucket_bytes({{20, payload(21)}}, 24);
         const SpatialBucketEntry e = store_bucket(named, 20, 21);
         store->put_raw(bucket_key(e), other);
         rebind_emb(with(e));
         return mismatch("SpatialBucket", bucket_key(e), other.size(), Multihash::hash_bytes(other), e.bucket_address);
       }},
      {"a bucket that does not decode",
       [&] {
         // The shortened bytes are hashed after the cut, so they match their address and the
         // decoder is what refuses them.
         std::vector<uint8_t> bytes = bucket_bytes({{20, payload(20)}}, 24);
         bytes.pop_back();
         rebind_emb(with(store_bucket(bytes, 20, 21)));
         return "protocol: decode bucket: " + SpatialBucket::decode(Bytes::copy_from(bytes)).error().display();
       }},
      {"a missing bucket",
       [&] {
         const SpatialBucketEntry e = store_bucket(bucket_bytes({{20, payload(20)}}, 24), 20, 21);
         EXPECT_TRUE(store->inner->delete_(bucket_key(e)).has_value());
         rebind_emb(with(e));
         return "connector: fetch bucket " + bucket_key(e) + ": " + ConnectorError::not_found(bucket_key(e)).display();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the scan. Each call rebinds `emb` to the good buckets plus one, so damage
    // from earlier cases is no longer listed.
    const std::string error = c.arrange();
    auto got = scan(std::nullopt, {}, 100, Fields{{"emb"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), error);
  }

  // Records outside the window are never decoded.
  std::vector<uint8_t> short_payload = payload(2000);
  short_payload.resize(12);
  // The entry claims [20, 2001) and so overlaps the window, while its one record sits at 2000.
  // Decoding that 12-byte record would end the scan with the error of the first case.
  rebind_emb(with(store_bucket(bucket_bytes({{2000, short_payload}}, 20), 20, 2001)));
  auto windowed = scan(iter::TimeWindow{0, 1000}, {}, 100, Fields{{"emb"}});
  ASSERT_TRUE(windowed.has_value()) << windowed.error().display();
  EXPECT_EQ(shape(*windowed), (Rows{range(1, 12)}));
}

// Two buckets hold anchors 11 and 12: the entry later in the Track wins,
// even when its read finishes first.
TEST_F(BucketScanTest, OverlappingBucketsGiveTheTrackOrderWinner) {
  const std::vector<SpatialBucketEntry> originals = buckets();
  // Values unlike the stored ones, so each cell shows which bucket it came from.
  const std::vector<float> other = {9.0f, 9.0f, 9.0f, 9.0f};
  const SpatialBucketEntry overlay = store_bucket(
      bucket_bytes({{11, vector::f32_to_le_bytes(other)}, {12, vector::f32_to_le_bytes(other)}}, 24), 11, 13);
  struct Case {
    const char* name;
    // The entries listed before the others.
    std::vector<SpatialBucketEntry> order;
    bool overlay_wins;
  };
  const std::vector<Case> cases = {
      {"the overlay listed last", originals, true},
      {"the overlay listed first", {overlay}, false},
  };
  // Taken by value because the entry list is completed inside the loop.
  for (Case c : cases) {
    if (c.overlay_wins) {
      c.order.push_back(overlay);
    } else {
      c.order.insert(c.order.end(), originals.begin(), originals.end());
    }
    // The entry listed first is read slowly, so it finishes last.
    store->slow_part = c.order.front().bucket_address.to_base32();
    rebind_emb(c.order);
    // One worker and four, so that the result is checked both without and with reads overlapping
    // on several threads.
    for (const size_t workers : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      Runtime runtime(workers);
      // Finishing order depends on timing, so each setup is scanned three times.
      for (int round = 0; round < 3; ++round) {
        // Anchor 10 is in the original buckets only and serves as a control: it keeps its stored
        // vector whichever entry wins.
        auto got = runtime.block_on([&] { return scan(iter::TimeWindow{10, 13}, {}, 100, Fields{{"emb"}}); });
        ASSERT_TRUE(got.has_value()) << got.error().display();
        ASSERT_EQ(shape(*got), (Rows{{10, 11, 12}}));
        const auto emb = cells(*got, "emb");
        EXPECT_EQ(emb[0]->get<CellValue::Vector>()->values, stored(10));
        EXPECT_EQ(emb[1]->get<CellValue::Vector>()->values, c.overlay_wins ? other : stored(11));
        EXPECT_EQ(emb[2]->get<CellValue::Vector>()->values, c.overlay_wins ? other : stored(12));
      }
    }
  }
  store->slow_part.clear();
}

TEST_F(BucketScanTest, MediaIsFetchedPerBatchOncePerPack) {
  const column::MediaFieldRefs cam = refs_of("cam");
  // Checks the pack layout first, since the expected read count means nothing if 1 and 3 are in
  // different packs.
  ASSERT_EQ(cam.refs.at(1).address, cam.refs.at(3).address);
  ASSERT_NE(cam.refs.at(3).address, cam.refs.at(4).address);
  const std::string first_pack = fragment_key("cam", cam.refs.at(1).address);
  // Batches {1, 2}, {3, 4}, {6, 7}: the first pack is read by two of them.
  store->reset_counts();
  // `Ne 50` drops anchor 5, the one without an image, so that the batches are full pairs.
  auto got = scan(iter::TimeWindow{1, 8}, {where(ScalarOp::Ne, 50)}, 2, Fields{{"cam"}});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(shape(*got), (Rows{{1, 2}, {3, 4}, {6, 7}}));
  // Anchors 1 and 2 share one read and anchor 3 needs another in the next batch. A read per row
  // would give 3, and a pack kept between batches would give 1.
  EXPECT_EQ(store->gets(first_pack), 2u);
}

// --- Media payload fetch ---------------------------------------------------

TEST_F(BucketScanTest, MediaFetchReadsWhatTheBatchNeeds) {
  // The order matters: the result has one map per field at the same index, so 0 is cam, 1 is clip
  // and 2 is snd.
  const std::vector<column::MediaFieldRefs> fields = {refs_of("cam"), refs_of("clip"), refs_of("snd")};
  const std::string first_pack = fragment_key("cam", fields[0].refs.at(1).address);
  struct Case {
    const char* name;
    std::vector<uint64_t> anchors;
    size_t gets;
  };
  // Anchors 1 to 3 share one pack; clip 1 is an ItemManifest and four
  // chunks; every snd payload is an object.
  const std::vector<Case> cases = {
      {"three rows of one pack", {1, 2, 3}, 1 + 5 * 2 + 3},
      {"no media references", {50, 60}, 0},
      {"an empty batch", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->reset_counts();
    auto got = iter::fetch_media_payloads(*store, ds->view()->timeline, c.anchors, fields);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    // For the first case the total is 14: one pack, two clips at five reads each, and three
    // sounds.
    EXPECT_EQ(store->total_gets(), c.gets);
    // One map per field comes back even when the batch is empty or none of its anchors has a
    // reference.
    ASSERT_EQ(got->size(), 3u);
    for (const uint64_t a : c.anchors) {
      // Anchors 50 and 60 have no reference, so at() would throw for them.
      if (a > 12) continue;
      EXPECT_EQ((*got)[0].at(a).to_vec(), image(a));
      EXPECT_EQ((*got)[2].at(a).to_vec(), sound(a));
      if (a <= 2) {
        EXPECT_EQ((*got)[1].at(a).to_vec(), clip(a));
      }
    }
    // The emptiness check comes first because front() on an empty vector is undefined.
    if (!c.anchors.empty() && c.anchors.front() == 1) {
      EXPECT_EQ(store->gets(first_pack), 1u);
      // Slices share the pack's bytes.
      EXPECT_TRUE((*got)[0].at(1).shares_storage_with((*got)[0].at(2)));
    }
  }
}

TEST_F(BucketScanTest, MediaFetchSliceBoundsAndChunkedReferences) {
  const column::MediaFieldRefs cam = refs_of("cam");
  const Multihash pack = cam.refs.at(1).address;
  const uint64_t pack_len = store->object_at(fragment_key("cam", pack)).size();
  // Builds a reference into the first cam pack with free offset and size, so that the bounds check
  // can be tried without storing a matching pack.
  const auto slice_ref = [&](uint64_t offset, uint64_t size) {
    return column::FragmentRef{true, static_cast<uint32_t>(offset), size, pack, false};
  };
  struct Case {
    const char* name;
    column::FragmentRef ref;
    std::string error;
  };
  // A slice may touch the end but not pass it: offset pack_len - 4 with size 4 is accepted, with
  // size 5 refused. In the last case 1 + (2^64 - 1) wraps to 0, hence "[1,0)" in the text; a plain
  // comparison of that wrapped end with the pack length would let it through.
  const std::vector<Case> cases = {
      {"a slice ending at the pack's end", slice_ref(pack_len - 4, 4), ""},
      {"an empty slice", slice_ref(0, 0), ""},
      {"a slice one byte past the end", slice_ref(pack_len - 4, 5),
       "protocol: pack slice [" + std::to_string(pack_len - 4) + "," + std::to_string(pack_len + 1) +
           ") out of bounds (pack is " + std::to_string(pack_len) + " bytes) for anchor 77"},
      {"a slice whose end does not fit 64 bits", slice_ref(1, std::numeric_limits<uint64_t>::max()),
       "protocol: pack slice [1,0) out of bounds (pack is " + std::to_string(pack_len) + " bytes) for anchor 77"},
  };
  const std::vector<uint8_t> whole = store->object_at(fragment_key("cam", pack));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The dataset has no anchor 77. The fetch goes by the references it is handed, not by the
    // dataset's rows.
    const std::vector<column::MediaFieldRefs> fields = {{"cam", tag("cam"), {{77, c.ref}}}};
    const std::vector<uint64_t> anchors = {77};
    auto got = iter::fetch_media_payloads(*store, ds->view()->timeline, anchors, fields);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      const std::vector<uint8_t> want(whole.begin() + c.ref.pack_offset,
                                      whole.begin() + c.ref.pack_offset + static_cast<ptrdiff_t>(c.ref.byte_size));
      EXPECT_EQ((*got)[0].at(77).to_vec(), want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }

  // A chunked reference marked packed too is reassembled, never sliced.
  column::MediaFieldRefs clips = refs_of("clip");
  // A reference into `clips`, so the edits below change what is passed to the fetch.
  column::FragmentRef& ref = clips.refs.at(1);
  ASSERT_TRUE(ref.chunked);
  ref.packed = true;
  ref.pack_offset = 0;
  // Taken as a slice this would yield a single byte, so getting the whole clip proves that
  // `chunked` decides first.
  ref.byte_size = 1;
  store->reset_counts();
  const std::vector<uint64_t> one = {1};
  auto got = iter::fetch_media_payloads(*store, ds->view()->timeline, one, std::vector<column::MediaFieldRefs>{clips});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ((*got)[0].at(1).to_vec(), clip(1));
  EXPECT_EQ(store->gets(fragment_key("clip", ref.address)), 0u);
}

TEST_F(BucketScanTest, MediaFetchRefusesFailedAndSubstitutedReads) {
  const std::vector<column::MediaFieldRefs> fields = {refs_of("cam"), refs_of("snd")};
  const std::string pack = fragment_key("cam", fields[0].refs.at(1).address);
  const std::string blob = fragment_key("snd", fields[1].refs.at(2).address);
  // Kept so that both objects can be put back after each case.
  const std::vector<uint8_t> pack_bytes = store->object_at(pack);
  const std::vector<uint8_t> blob_bytes = store->object_at(blob);
  const std::string failed = ConnectorError::backend("injected read failure").display();
  struct Case {
    const char* name;
    std::string fail_part;
    // Object replaced: path, bytes.
    std::optional<std::pair<std::string, std::vector<uint8_t>>> substitute;
    std::string error;
  };
  std::vector<uint8_t> other_pack = pack_bytes;
  // One flipped bit keeps the length equal, so only the hash can reveal the change.
  other_pack.back() ^= 1;
  const std::vector<uint8_t> other_blob = {'w', 'a', 'v', 99};
  const std::vector<Case> cases = {
      {"a failed pack read", pack, std::nullopt, "connector: fetch pack " + pack + ": " + failed},
      {"a failed blob read", blob, std::nullopt, "connector: fetch blob " + blob + ": " + failed},
      {"a substituted pack", "", std::pair(pack, other_pack),
       mismatch("FragmentPack", pack, other_pack.size(), Multihash::hash_bytes(other_pack),
                fields[0].refs.at(1).address)},
      {"a substituted blob", "", std::pair(blob, other_blob),
       mismatch("Fragment payload", blob, other_blob.size(), Multihash::hash_bytes(other_blob),
                fields[1].refs.at(2).address)},
  };
  // Anchor 1 reaches the pack and anchor 2 the blob, so one batch touches both objects that the
  // cases damage.
  const std::vector<uint64_t> anchors = {1, 2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->fail_part = c.fail_part;
    if (c.substitute) store->put_raw(c.substitute->first, c.substitute->second);
    auto got = iter::fetch_media_payloads(*store, ds->view()->timeline, anchors, fields);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
    // The scan stops on the same error.
    auto scanned = scan(std::nullopt, {}, 100, Fields{{"cam", "snd"}});
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().display(), c.error);
    // Restores the store in every round, changed or not, so that the next case meets only its own
    // fault.
    store->fail_part.clear();
    store->put_raw(pack, pack_bytes);
    store->put_raw(blob, blob_bytes);
  }
}

}  // namespace bucket_scan_test
}  // namespace kelvora
