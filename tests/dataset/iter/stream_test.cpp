// The streaming batch iterator over datasets made by Dataset::create on a
// memory store: its refusals, batch shapes, window and tombstone handling,
// field choice, and damaged or missing buckets.
#include "dataset/iter/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/sample.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/track/hot_shard/typed.h"
#include "protocol/vector/spatial_bucket.h"
#include "support/dataset_fixture.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace stream_test {

using test::RecordingConnector;
using FieldSet = std::set<std::string, std::less<>>;

constexpr std::array<uint8_t, 16> kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kAlgorithm = "kelvora.lsh-cosine";

// The vector stored for `anchor` in field `field`: one direction, so a
// field's records of one append share a bucket, scaled so each differs.
std::vector<float> vector_for(std::string_view field, uint64_t anchor) {
  // The + 1 keeps anchors such as 0 and 1000 from giving a zero vector, which has no direction.
  // Anchor 100 in field `a` gives {101, 202, 303, 404}. Anchors 1000 apart get the same vector.
  const float s = static_cast<float>(anchor % 1000) + 1;
  if (field == "b") return {s, s, -s, 2 * s};
  return {s, 2 * s, 3 * s, 4 * s};
}

// Everything a stream gave, in order.
struct Drained {
  std::vector<std::vector<uint64_t>> batches;
  // Set at most once, since draining stops at the first error; batches received before it are
  // kept.
  std::optional<DatasetError> error;
  // The column key of every batch.
  std::set<std::string> columns;
  // Items given after the error or the end (must stay none).
  bool polled_past_end = false;

  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
  // Rows in the order they arrived, not sorted; callers sort when buckets may be read
  // concurrently.
  std::vector<uint64_t> rows() const {
    std::vector<uint64_t> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

class StreamTest : public test::DatasetFixture {
 protected:
  void SetUp() override {
    FieldKind::Embedding emb;
    emb.dim = 4;
    emb.algorithm = std::string(kAlgorithm);
    // Two embedding fields and one scalar, so the tests can see which embedding is chosen and what
    // happens when a scalar alone is named.
    create(test::schema_of({{"a", false, emb}, {"b", false, emb}, test::scalar_field("c", ScalarType::Categorical, false)}),
           kNonce);
  }

  // One committed append of `anchors` carrying each of `fields`.
  void append(const std::vector<uint64_t>& anchors, const std::vector<std::string>& fields = {"a"}) {
    // Field `c` takes the same value "x" for each anchor, so a Where clause on "x" matches the
    // rows that carry it. A failed append ends this helper but not the calling test.
    std::vector<Sample> samples;
    for (uint64_t anchor : anchors) {
      Sample s;
      s.anchor = anchor;
      for (const std::string& f : fields) {
        if (f == "c") {
          s.fields.emplace(f, SampleValue::Scalar{ScalarValue::categorical("x")});
        } else {
          s.fields.emplace(f, SampleValue::Embedding{std::string(kAlgorithm), vector_for(f, anchor)});
        }
      }
      samples.push_back(std::move(s));
    }
    auto appended = ds->append(std::move(samples));
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  // Walks the Track named by the handle's present view, so call it after the appends or rebinds
  // whose buckets are wanted; an earlier result does not follow later changes.
  std::vector<SpatialBucketEntry> entries(std::string_view field = "a") const {
    return fetch::walk_spatial_track(*ds, ds->view()->field_tracks.at(std::string(field)).track, tag(field)).value();
  }
  std::string bucket_key(const SpatialBucketEntry& e, std::string_view field = "a") const {
    return ObjectKey::spatial_bucket(ds->view()->timeline, tag(field), e.spatial_key, e.bucket_address).to_path();
  }
  void put(const std::string& key, ByteView bytes) {
    // Written to the wrapped store directly, so the setup does not pass through the recorder whose
    // counts the tests check.
    ASSERT_TRUE(store->inner()->put(key, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }

  // Binds field `a` to a new inline Track of `list`.
  void rebind_a(std::vector<SpatialBucketEntry> list) {
    // Supplies the modality, timeline and time bounds of the new Track. The bounds are carried
    // over as they were, even when `list` holds a bucket that ends later.
    const std::shared_ptr<const Track> old = ds->cached_track(ds->view()->field_tracks.at("a").track, tag("a")).value();
    const Track track{old->modality, old->timeline, old->t_min, old->t_max, ObjectIndex(TrackEntries(std::move(list))),
                      std::nullopt};
    const std::vector<uint8_t> bytes = dataset::encode_track_with_init_segment(track).value();
    // Objects are named by the hash of their bytes, so the Track must be encoded before the
    // Manifest can point to it, and it is stored before anything names it.
    const Multihash address = Multihash::hash_bytes(bytes);
    put(ObjectKey::track(ds->view()->timeline, tag("a"), address).to_path(), bytes);
    install([&](Manifest& m) {
      for (TrackEntry& e : m.tracks.as_lineage()->active) {
        if (e.field == "a") e.address = address;
      }
    });
    // The stored Manifest and the open handle's view are changed separately; without this step
    // `entries()` and the streams would still follow the view's earlier Track address.
    test::rebind_track(*ds, "a", address);
  }
  // Stores `bytes` as a bucket of `a` over [t_start, t_end) and returns its
  // entry (named by the bytes' own address).
  SpatialBucketEntry store_bucket(ByteView bytes, uint64_t t_start, uint64_t t_end, const SpatialKey& cell) {
    // The extent is whatever the caller claims and is not checked against the records, which lets
    // a case describe a bucket that spans more than the window.
    SpatialBucketEntry e{cell, t_start, t_end, bytes.size(), Multihash::hash_bytes(bytes), std::nullopt, std::nullopt};
    put(bucket_key(e), bytes);
    return e;
  }
  // Bucket bytes of `a` with records (anchor, payload).
  std::vector<uint8_t> bucket_bytes(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& records,
                                    uint32_t record_size) {
    // Borrows the modality and spatial index hash from the field's first stored bucket, so at
    // least one append to `a` must come first.
    const Bytes like = store->inner()->get(bucket_key(entries().front()), std::nullopt).value().bytes;
    const SpatialBucket decoded = SpatialBucket::decode(like).value();
    std::vector<BucketRecordInput> inputs;
    // `record_size` must cover the payload and 8 bytes more: 24 for a 16-byte vector, 20 for 12
    // bytes, 28 for 20. The pair is turned round here, payload before anchor.
    for (const auto& [anchor, payload] : records) inputs.emplace_back(payload, anchor);
    return SpatialBucket::encode(decoded.header.modality, record_size, decoded.header.spatial_index_hash, std::nullopt,
                                 inputs)
        .value();
  }

  iter::BatchStream stream(Filter filter, uint64_t batch_size, std::optional<FieldSet> fields = std::nullopt) {
    return Dataset::iter_stream(ds, std::move(filter), batch_size, std::move(fields));
  }
  // Drains a stream, checking every batch's shape and cells on the way.
  static Drained drain(iter::BatchStream s) {
    Drained out;
    // next() has three outcomes: no item at the end, an item holding an error, or an item holding
    // a batch.
    while (auto item = s.next()) {
      if (!item->has_value()) {
        out.error = item->error();
        // Leaves the loop without polling again, so the extra poll below is the first one after
        // the error.
        break;
      }
      const Batch& batch = **item;
      EXPECT_FALSE(batch.anchors.empty()) << "an empty batch";
      EXPECT_EQ(batch.columns.size(), 1u);
      for (const auto& [name, column] : batch.columns) {
        out.columns.insert(name);
        EXPECT_EQ(column.size(), batch.anchors.size());
        // Bounded by both sizes, so a column of the wrong length is reported above without
        // indexing past the shorter one.
        for (size_t i = 0; i < column.size() && i < batch.anchors.size(); ++i) {
          const auto* v = column[i] ? column[i]->get<CellValue::Vector>() : nullptr;
          if (v == nullptr) {
            ADD_FAILURE() << "row " << i << " has no vector cell";
            continue;
          }
          EXPECT_EQ(v->tag, kAlgorithm);
          // The expected vector is rebuilt from the anchor in the same row, so cells shifted
          // against their anchors are caught, not just wrong values.
          EXPECT_EQ(v->values, vector_for(name, batch.anchors[i])) << "anchor " << batch.anchors[i];
        }
      }
      out.batches.push_back(batch.anchors);
    }
    // One more poll after the end or the error. An item here would mean that the stream started
    // again.
    out.polled_past_end = s.next().has_value();
    return out;
  }
};

std::vector<uint64_t> range(uint64_t first, uint64_t count) {
  std::vector<uint64_t> out(count);
  // For example, range(100, 4) is 100, 101, 102, 103.
  for (uint64_t i = 0; i < count; ++i) out[i] = first + i;
  return out;
}

std::string error_text(const Drained& d) { return d.error ? d.error->display() : std::string("(no error)"); }

// --- Refusals ------------------------------------------------------------------

TEST_F(StreamTest, RefusalsComeFirstAndInOrder) {
  // Gives the dataset real rows and both kinds of field, so a refusal cannot come from an empty
  // dataset.
  append(range(100, 4), {"a", "c"});
  const Filter window = Filter::time_range(0, 1000);
  const Filter vec = Filter::vector("a", {1, 2, 3, 4}, 3);
  const Filter where = Filter::where("c", ScalarOp::Eq, ScalarValue::categorical("x"));
  const Filter sample = Filter::RandomSample{{0.5, 1}, std::nullopt};
  const std::string nyi = "not yet implemented (planned for B1+): ";
  struct Case {
    const char* name;
    Filter filter;
    uint64_t batch_size;
    std::optional<FieldSet> fields;
    std::string error;
  };
  // Several cases break two rules at once, and the expected text shows which is checked first:
  // batch size, then sampling, then the planning of the filter, then a Vector clause, then the
  // missing window, then a negative start, then the field choice.
  const std::vector<Case> cases = {
      {"batch 0 before a sampling clause", Filter::all_of({sample, vec}), 0, std::nullopt,
       "config: batch_size must be ≥ 1"},
      {"sampling under And, before the Vector clause", Filter::all_of({window, vec, sample}), 4, std::nullopt,
       "filter unsupported in this build: filter requires Phase 4 (random/stratified sampling)"},
      {"sampling hidden under Or", Filter::all_of({window, Filter::any_of({where, sample})}), 4, std::nullopt,
       "filter unsupported in this build: filter requires Phase 4 (random/stratified sampling)"},
      {"plan refused: two windows", Filter::all_of({window, vec, Filter::time_range(5, 6)}), 4, std::nullopt,
       "config: multiple TimeRange clauses in one Filter"},
      {"plan refused: empty window", Filter::time_range(5, 5), 4, std::nullopt,
       "config: TimeRange end_ns (5) must be > start_ns (5)"},
      {"Vector clause before a missing window", vec, 4, std::nullopt,
       nyi + "streaming iter with Vector filter — use top-K query path instead"},
      {"no TimeRange", where, 4, std::nullopt, nyi + "streaming iter without TimeRange filter"},
      {"empty filter", Filter::empty(), 4, std::nullopt, nyi + "streaming iter without TimeRange filter"},
      {"empty And", Filter::all_of({}), 4, std::nullopt, nyi + "streaming iter without TimeRange filter"},
      {"negative start", Filter::time_range(-10, 0), 4, std::nullopt, "config: TimeRange start_ns must be ≥ 0"},
      {"negative start before the field checks", Filter::time_range(-10, 200), 4, FieldSet{"c"},
       "config: TimeRange start_ns must be ≥ 0"},
      {"scalar-only fields", window, 4, FieldSet{"c"},
       nyi + "streaming iter with no embedding fields — use iter() for scalar-only"},
      {"names matching no field", window, 4, FieldSet{"nope"},
       nyi + "streaming iter with no embedding fields — use iter() for scalar-only"},
      {"empty field set", window, 4, FieldSet{},
       nyi + "streaming iter with no embedding fields — use iter() for scalar-only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the recorded calls, so the check below sees those of this stream alone.
    store->clear();
    const Drained d = drain(stream(c.filter, c.batch_size, c.fields));
    EXPECT_TRUE(d.batches.empty());
    EXPECT_EQ(error_text(d), c.error);
    EXPECT_FALSE(d.polled_past_end);
    // Every refusal before the field checks reads nothing.
    if (!c.fields) {
      EXPECT_TRUE(store->calls().empty());
    }
  }
  // Creating a stream checks nothing; the refusal comes with the first poll.
  iter::BatchStream s = stream(Filter::empty(), 0);
  // Batch size 0 and the missing window are both wrong here; the Config kind shows that the batch
  // size is reported.
  auto first = s.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().kind(), DatasetError::Kind::Config);
}

TEST_F(StreamTest, TypedHotOverlayOnAnyExaminedScalarFieldIsRefused) {
  append(range(100, 4), {"a", "c"});
  // Bind `c` to an overlay of its cold Track with one buffered value.
  const Manifest published = *ds->load_current_manifest().value().manifest;
  // Copied out before the Manifest is edited, because the overlay and the lineage both need the
  // cold Track's own entry.
  std::optional<TrackEntry> found;
  for (const TrackEntry& e : published.tracks.as_lineage()->active) {
    if (e.field == "c") found = e;
  }
  ASSERT_TRUE(found.has_value());
  const TrackEntry base_entry = *found;
  const ModalityTag c_tag = tag("c");
  TypedHotShard shard{{}, 11, 5, 6, ScalarType::Categorical, base_entry.address};
  shard.items.push_back(TypedHotShardItem{{'y'}, uint64_t{1} << 30});
  // The objects are built from the bottom up, since each is named by its hash: first the shard,
  // then the overlay Track that holds the shard's address, then the Manifest entry that holds the
  // overlay's.
  const std::vector<uint8_t> shard_bytes = shard.to_canonical_cbor().value();
  const Multihash hot = Multihash::hash_bytes(shard_bytes);
  put(ObjectKey::hot_shard(ds->view()->timeline, c_tag, hot).to_path(), shard_bytes);
  const Track overlay{std::string(c_tag.text()),
                      ds->view()->timeline,
                      0,
                      uint64_t{1} << 40,
                      ObjectIndex::HotOverlay{base_entry.address, hot},
                      std::nullopt};
  const std::vector<uint8_t> overlay_bytes = overlay.encode_with_init_segment(ObjectKind::ScalarBucket).value();
  const Multihash overlay_address = Multihash::hash_bytes(overlay_bytes);
  put(ObjectKey::track(ds->view()->timeline, c_tag, overlay_address).to_path(), overlay_bytes);
  install([&](Manifest& m) {
    for (TrackEntry& e : m.tracks.as_lineage()->active) {
      if (e.field != "c") continue;
      e.address = overlay_address;
      // The same bounds as the overlay Track itself, [0, 2^40).
      e.coverage = {0, uint64_t{1} << 40};
    }
    // The cold Track leaves the active list but remains the overlay's base, so its entry is kept
    // in the lineage.
    m.tracks.as_lineage()->lineage.push_back(base_entry);
    for (auto& [key, value] : m.registry) {
      if (key != c_tag.text()) continue;
      // The registry value is copied, extended with the shard's address and put back whole; the
      // other keys of the map stay as they were.
      CborValue::Map map = *value.as_map();
      map.emplace_back(CborValue::text("hot_shard"), CborValue::bytes(hot.as_bytes()));
      value = CborValue::map(std::move(map));
    }
  });
  // Moves the open handle's view to the overlay as well, since the streams below are made from
  // this handle.
  test::rebind_track(*ds, "c", overlay_address);

  const std::string refused =
      "filter unsupported in this build: iter_stream cannot materialize typed hot scalars; use iter";
  const Filter window = Filter::time_range(0, 1000);
  const Filter where = Filter::where("c", ScalarOp::Eq, ScalarValue::categorical("x"));
  struct Case {
    const char* name;
    Filter filter;
    std::optional<FieldSet> fields;
    std::string error;  // empty: streams a's four rows
  };
  // What counts is whether `c` would be examined: by default, by name or through a Where clause.
  // When fields name `a` alone and the filter has no Where clause, the overlay does no harm and
  // the rows come through.
  const std::vector<Case> cases = {
      {"every field considered", window, std::nullopt, refused},
      {"scalar field named", window, FieldSet{"a", "c"}, refused},
      {"unnamed, but a Where clause", Filter::all_of({window, where}), FieldSet{"a"}, refused},
      {"unnamed, no Where clause", window, FieldSet{"a"}, ""},
      {"refused before the embedding choice", window, FieldSet{"c"}, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A batch size above the four rows, so the case that succeeds gives a single batch.
    const Drained d = drain(stream(c.filter, 10, c.fields));
    if (c.error.empty()) {
      EXPECT_FALSE(d.error.has_value()) << error_text(d);
      EXPECT_EQ(d.rows(), range(100, 4));
    } else {
      EXPECT_TRUE(d.batches.empty());
      EXPECT_EQ(error_text(d), c.error);
    }
  }
}

// --- Batches -------------------------------------------------------------------

TEST_F(StreamTest, FullBatchesThenOneShorterAndNeverAnEmptyOne) {
  // Three buckets (one per append), so batches span buckets.
  append(range(100, 4));
  append(range(104, 3));
  append(range(107, 3));
  // The sizes below rely on buckets of 4, 3 and 3 rows; had the appends merged, no batch would
  // have to cross a bucket boundary.
  ASSERT_EQ(entries().size(), 3u);
  struct Case {
    uint64_t batch_size;
    std::vector<size_t> sizes;
  };
  // Batch size 4 fills its second batch from buckets two and three and leaves 2 rows over. Sizes
  // 5, 10 and 1 divide the ten rows evenly, where a careless ending would add an empty batch.
  // UINT64_MAX shows that the size is a limit and not an amount to reserve or add to.
  const std::vector<Case> cases = {
      {4, {4, 4, 2}},    {5, {5, 5}},        {10, {10}}, {11, {10}}, {1, std::vector<size_t>(10, 1)},
      {3, {3, 3, 3, 1}}, {UINT64_MAX, {10}},
  };
  for (const bool with_runtime : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "batch " << c.batch_size << (with_runtime ? " on a runtime" : ""));
      Drained d;
      if (with_runtime) {
        Runtime rt(4);
        d = rt.block_on([&] { return drain(stream(Filter::time_range(0, 1000), c.batch_size)); });
      } else {
        d = drain(stream(Filter::time_range(0, 1000), c.batch_size));
      }
      EXPECT_FALSE(d.error.has_value()) << error_text(d);
      // Sizes are compared exactly even on a runtime: buckets may arrive in another order, but
      // rows are still cut into full batches.
      EXPECT_EQ(d.sizes(), c.sizes);
      EXPECT_EQ(d.columns, std::set<std::string>{"a"});
      std::vector<uint64_t> rows = d.rows();
      // Without a runtime, buckets are read one at a time in Track order.
      if (with_runtime) std::sort(rows.begin(), rows.end());
      EXPECT_EQ(rows, range(100, 10));
      EXPECT_FALSE(d.polled_past_end);
    }
  }
}

TEST_F(StreamTest, WindowEndsAndBucketsOutsideTheWindow) {
  append(range(100, 5));
  append(range(200, 5));
  const std::vector<SpatialBucketEntry> list = entries();
  ASSERT_EQ(list.size(), 2u);
  // Parallel to `list`, so held[i] must be the anchors of list[i]. The t_start check below
  // confirms that the bucket starting at 100 comes first.
  const std::vector<std::vector<uint64_t>> held = {range(100, 5), range(200, 5)};
  ASSERT_EQ(list[0].t_start, 100u);
  struct Case {
    int64_t start, end;
    std::vector<uint64_t> rows;
  };
  // The windows are half-open: [104, 200) keeps 104 and drops 200. The last three fall between the
  // buckets, before them and after them, and must end without a batch or an error.
  const std::vector<Case> cases = {
      {0, 1000, {100, 101, 102, 103, 104, 200, 201, 202, 203, 204}},
      {101, 203, {101, 102, 103, 104, 200, 201, 202}},
      {100, 101, {100}},
      {104, 200, {104}},
      {204, 205, {204}},
      {105, 200, {}},
      {0, 100, {}},
      {205, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
    // Resets the counts, so the reads below belong to this window alone.
    store->clear();
    const Drained d = drain(stream(Filter::time_range(c.start, c.end), 3));
    EXPECT_FALSE(d.error.has_value()) << error_text(d);
    EXPECT_EQ(d.rows(), c.rows);
    EXPECT_TRUE(d.batches.empty() || d.batches.back().size() <= 3);
    const auto start = static_cast<uint64_t>(c.start);
    const auto end = static_cast<uint64_t>(c.end);
    for (size_t i = 0; i < list.size(); ++i) {
      const SpatialBucketEntry& e = list[i];
      const size_t reads = store->count("get", bucket_key(e));
      // Read once when it holds a row of the window; never when its extent
      // lies wholly outside the window.
      const bool needed =
          std::any_of(held[i].begin(), held[i].end(), [&](uint64_t a) { return a >= start && a < end; });
      if (needed) {
        EXPECT_EQ(reads, 1u) << "bucket " << i;
      }
      // An entry whose t_end equals the window's start is left open here: it may be read or
      // skipped, and just the limit of one read applies.
      if (e.t_end < start || e.t_start >= end) {
        EXPECT_EQ(reads, 0u) << "bucket " << i;
      }
      EXPECT_LE(reads, 1u);
    }
  }
}

TEST_F(StreamTest, TombstonedAnchorsLeaveNoHoleInBatches) {
  append(range(100, 10));
  // Anchor 500 was not appended, so a tombstone that matches no row must change nothing.
  tombstone({103, 500});
  const Drained d = drain(stream(Filter::time_range(0, 1000), 3));
  EXPECT_FALSE(d.error.has_value()) << error_text(d);
  // Nine rows are left, and 104 moves up to start the second batch. Dropping rows after batches
  // were cut would give {103 missing} a short batch in the middle.
  EXPECT_EQ(d.batches, (std::vector<std::vector<uint64_t>>{{100, 101, 102}, {104, 105, 106}, {107, 108, 109}}));
}

TEST_F(StreamTest, StreamsTheFirstNamedEmbeddingFieldOnly) {
  // Anchors 200 and 201 carry `b` alone, so the rows, and not just the column name, show which
  // field was streamed.
  append(range(100, 3), {"a", "b", "c"});
  append(range(200, 2), {"b"});
  struct Case {
    const char* name;
    std::optional<FieldSet> fields;
    std::string column;
    std::vector<uint64_t> rows;
  };
  // FieldSet is ordered, so writing "b" before "a" makes no difference and `a` is taken. The
  // scalar `c` and the unknown "zz" are passed over as long as an embedding field is named with
  // them.
  const std::vector<Case> cases = {
      {"all fields", std::nullopt, "a", range(100, 3)},
      {"b named", FieldSet{"b"}, "b", {100, 101, 102, 200, 201}},
      {"both named", FieldSet{"b", "a"}, "a", range(100, 3)},
      {"b and a scalar", FieldSet{"c", "b", "zz"}, "b", {100, 101, 102, 200, 201}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Drained d = drain(stream(Filter::time_range(0, 1000), 100, c.fields));
    EXPECT_FALSE(d.error.has_value()) << error_text(d);
    EXPECT_EQ(d.columns, std::set<std::string>{c.column});
    EXPECT_EQ(d.rows(), c.rows);
  }
}

TEST_F(StreamTest, DroppedMidwayWithReadsInFlight) {
  for (uint64_t i = 0; i < 20; ++i) append(range(1000 * i, 2));
  const std::vector<SpatialBucketEntry> list = entries();
  ASSERT_EQ(list.size(), 20u);
  // Counts gets over the 20 buckets and leaves out reads of other objects. It reads the recorder
  // when called, so the same lambda serves after the runtime has ended.
  auto bucket_reads = [&] {
    size_t n = 0;
    for (const SpatialBucketEntry& e : list) n += store->count("get", bucket_key(e));
    return n;
  };
  store->clear();
  {
    Runtime rt(4);
    rt.block_on([&] {
      // With batch size 1, the first bucket to arrive is enough for a batch, so other reads may
      // still be running when `s` is destroyed at the end of the lambda.
      iter::BatchStream s = stream(Filter::time_range(0, 100000), 1);
      auto first = s.next();
      ASSERT_TRUE(first.has_value());
      ASSERT_TRUE(first->has_value()) << first->error().display();
    });
    // Reads still running own what they touch; the runtime's end waits for
    // them, and those not begun never read.
  }
  // Counted after the runtime's scope has closed, so no read can still be adding to the number. At
  // least one bucket gave the first batch, and the limit on reads in flight caps the rest below
  // the 20 buckets of a full pass.
  EXPECT_GE(bucket_reads(), 1u);
  EXPECT_LE(bucket_reads(), iter::kStreamReadsInFlight);
  Runtime rt(4);
  // The whole stream on a runtime: every row once, every bucket read once.
  store->clear();
  // The 40 rows come in batches of 7, so batches cross the two-row buckets. Order is not fixed on
  // a runtime, hence the sort below.
  const Drained d = rt.block_on([&] { return drain(stream(Filter::time_range(0, 100000), 7)); });
  EXPECT_FALSE(d.error.has_value()) << error_text(d);
  std::vector<uint64_t> rows = d.rows();
  std::sort(rows.begin(), rows.end());
  std::vector<uint64_t> want;
  for (uint64_t i = 0; i < 20; ++i) want.insert(want.end(), {1000 * i, 1000 * i + 1});
  EXPECT_EQ(rows, want);
  for (const SpatialBucketEntry& e : list) EXPECT_EQ(store->count("get", bucket_key(e)), 1u);
}

// --- Damaged store -----------------------------------------------------------

TEST_F(StreamTest, MissingBucketEndsTheStreamAfterEarlierBatches) {
  append(range(100, 5));
  append(range(105, 5));
  const std::vector<SpatialBucketEntry> list = entries();
  ASSERT_EQ(list.size(), 2u);
  // The second bucket in Track order; without a runtime the first is read before it, which makes
  // the batches before the error predictable.
  const std::string missing = bucket_key(list[1]);
  ASSERT_TRUE(store->inner()->delete_(missing).has_value());
  const Drained d = drain(stream(Filter::time_range(0, 1000), 2));
  // The good bucket holds 100 to 104. Row 104 was waiting for a partner when the next read failed,
  // and it is not handed out as a short batch.
  EXPECT_EQ(d.batches, (std::vector<std::vector<uint64_t>>{{100, 101}, {102, 103}}));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->kind(), DatasetError::Kind::Connector);
  const std::string not_found = ConnectorError::not_found(missing).display();
  EXPECT_EQ(d.error->display(), "connector: fetch bucket " + missing + ": " + not_found);
  EXPECT_FALSE(d.polled_past_end);
}

TEST_F(StreamTest, DamagedBucketsAreRefusedNotSkipped) {
  append(range(100, 5));
  // Each case rebuilds the Track from this saved entry and one new bucket, so the second bucket of
  // an earlier case is gone.
  const std::vector<SpatialBucketEntry> good = entries();
  ASSERT_EQ(good.size(), 1u);
  const SpatialKey cell = good[0].spatial_key;
  auto payload = [](uint64_t anchor) { return vector::f32_to_le_bytes(vector_for("a", anchor)); };

  struct Case {
    const char* name;
    // Arranges a second bucket after the good one; returns the error text.
    std::function<std::string()> arrange;
    // With batch size 3 the good bucket gives {100, 101, 102} and leaves 103 and 104 waiting; an
    // error then drops those two.
    std::vector<std::vector<uint64_t>> batches;
  };
  const std::vector<Case> cases = {
      {"replaced bucket",
       [&] {
         const std::vector<uint8_t> named = bucket_bytes({{105, payload(105)}, {106, payload(106)}}, 24);
         // Same anchors and record size, but anchor 106 carries the payload of 107. The bytes
         // decode well, so comparing their hash with the address is what reveals the swap.
         const std::vector<uint8_t> other = bucket_bytes({{105, payload(105)}, {106, payload(107)}}, 24);
         SpatialBucketEntry e = store_bucket(named, 105, 107, cell);
         // Overwrites the object under the address of `named`, which the Track entry goes on
         // using.
         put(bucket_key(e), other);
         rebind_a({good[0], e});
         return "protocol: bucket at " + e.bucket_address.to_base32() + " hashes to " +
                Multihash::hash_bytes(other).to_base32() + ", not the address the Track names";
       },
       {{100, 101, 102}}},
      {"short records",
       [&] {
         // Records of 20 bytes hold 12-byte payloads: dim 4 needs 16.
         std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records = {{105, payload(105)}, {106, payload(106)}};
         // Keeps three of the four floats. The bucket itself stays well formed, as its record size
         // is 12 + 8 = 20, so the fault shows when a record is turned into a vector.
         for (auto& r : records) r.second.resize(12);
         rebind_a({good[0], store_bucket(bucket_bytes(records, 20), 105, 107, cell)});
         return std::string(
             "protocol: decode bucket: record at anchor 105: payload of 12 bytes, expected 16 (4 "
             "float32 components)");
       },
       {{100, 101, 102}}},
      {"long records",
       [&] {
         std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records = {{105, payload(105)}, {106, payload(106)}};
         // Resizing upward appends four zero bytes, one float too many, and the record size
         // follows: 20 + 8 = 28.
         for (auto& r : records) r.second.resize(20);
         rebind_a({good[0], store_bucket(bucket_bytes(records, 28), 105, 107, cell)});
         return std::string(
             "protocol: decode bucket: record at anchor 105: payload of 20 bytes, expected 16 (4 "
             "float32 components)");
       },
       {{100, 101, 102}}},
      {"bucket that does not decode",
       [&] {
         std::vector<uint8_t> bytes = bucket_bytes({{105, payload(105)}}, 24);
         bytes.pop_back();
         // The address is taken from the bytes already cut short, so the hash agrees and the
         // refusal has to come from decoding.
         const SpatialBucketEntry e = store_bucket(bytes, 105, 106, cell);
         rebind_a({good[0], e});
         return "protocol: decode bucket: " + SpatialBucket::decode(Bytes::copy_from(bytes)).error().display();
       },
       {{100, 101, 102}}},
      {"short records outside the window or tombstoned are never decoded",
       [&] {
         // The window is [0, 1000); the bucket's extent overlaps it.
         std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records = {{2000, payload(2000)}, {104, payload(104)}};
         for (auto& r : records) r.second.resize(12);
         // Also removes anchor 104 from the good bucket, which is why the last batch is {103} and
         // not {103, 104}.
         tombstone({104});
         // The extent [104, 2001) takes in both anchors and overlaps the window, so the bucket
         // cannot be skipped by its extent alone.
         rebind_a({good[0], store_bucket(bucket_bytes(records, 20), 104, 2001, cell)});
         return std::string();
       },
       {{100, 101, 102}, {103}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must run before the stream is made: it stores the bucket and rebinds the Track that the
    // stream will walk.
    const std::string error = c.arrange();
    const Drained d = drain(stream(Filter::time_range(0, 1000), 3));
    EXPECT_EQ(d.batches, c.batches);
    if (error.empty()) {
      EXPECT_FALSE(d.error.has_value()) << error_text(d);
    } else {
      ASSERT_TRUE(d.error.has_value());
      EXPECT_EQ(d.error->kind(), DatasetError::Kind::Protocol);
      EXPECT_EQ(d.error->display(), error);
    }
    EXPECT_FALSE(d.polled_past_end);
  }
}

// --- The inline drain behind Dataset.iter_stream_batches ---------------------

TEST_F(StreamTest, InlineDrainGivesEveryBatchOrTheFirstErrorAlone) {
  append(range(100, 5));
  append(range(105, 5));
  Runtime rt(4);
  auto drained = rt.block_on(
      [&] { return iter::collect(Dataset::iter_stream(ds, Filter::time_range(0, 1000), 4, std::nullopt)); });
  ASSERT_TRUE(drained.has_value()) << drained.error().display();
  std::vector<uint64_t> rows;
  std::vector<size_t> sizes;
  // Sizes are summed and bounded here instead of compared with a list; the exact shapes have their
  // own test above.
  for (const Batch& b : *drained) {
    sizes.push_back(b.anchors.size());
    rows.insert(rows.end(), b.anchors.begin(), b.anchors.end());
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, range(100, 10));
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), 10u);
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](size_t n) { return n >= 1 && n <= 4; }));

  // The window and the batch size reach the stream as given.
  auto refused = rt.block_on(
      [&] { return iter::collect(Dataset::iter_stream(ds, Filter::time_range(0, 1000), 0, std::nullopt)); });
  // collect passes the stream's own refusal on unchanged instead of giving an empty list.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "config: batch_size must be ≥ 1");
  auto windowed = rt.block_on(
      [&] { return iter::collect(Dataset::iter_stream(ds, Filter::time_range(103, 107), 64, FieldSet{"a"})); });
  ASSERT_TRUE(windowed.has_value()) << windowed.error().display();
  rows.clear();
  for (const Batch& b : *windowed) rows.insert(rows.end(), b.anchors.begin(), b.anchors.end());
  std::sort(rows.begin(), rows.end());
  // The window [103, 107) takes 103 and 104 from the first bucket and 105 and 106 from the second,
  // so it cuts into both.
  EXPECT_EQ(rows, range(103, 4));

  // A bucket that cannot be read fails the whole drain, whatever came before.
  const std::vector<SpatialBucketEntry> list = entries();
  ASSERT_EQ(list.size(), 2u);
  // This handle has already streamed the bucket, so the failure expected below also requires that
  // the stream fetches it again.
  ASSERT_TRUE(store->inner()->delete_(bucket_key(list[1])).has_value());
  auto failed = rt.block_on(
      [&] { return iter::collect(Dataset::iter_stream(ds, Filter::time_range(0, 1000), 2, std::nullopt)); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), DatasetError::Kind::Connector);
}

}  // namespace stream_test
}  // namespace kelvora
