// The embedding field path of the cold append, driven directly: assignment
// checks, cell and bucket writing, bucket sizing, the field's compressor and
// index, and the growth of its Track over several appends.
#include "dataset/kinds/embedding/append.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/write_budget.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "protocol/vector/ivf_cosine.h"
#include "protocol/vector/spatial_bucket.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"
#include "protocol/vector/vector_storage.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/view_edits.h"

namespace kelvora {
namespace append_embedding_test {

using append::CellMember;
using append::EmbeddingFieldResult;
using test::RecordingConnector;

constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Fails every put of a non-outboard object from the `fail_at`-th on (counted
// from 1); 0 never fails.
class FailingConnector final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  size_t fail_at = 0;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    // The order of these tests matters. Outboard writes pass through uncounted, and while fail_at
    // is 0 the counter does not move, so counting starts when a test sets it. With fail_at = 2 the
    // first object is stored (1 >= 2 is false), and the second and later ones fail.
    if (!path.starts_with("bao-outboard/") && fail_at != 0 && ++objects_ >= fail_at) {
      return std::unexpected(ConnectorError::backend("disk full"));
    }
    return inner_->put(path, std::move(body), precondition);
  }

 private:
  size_t objects_ = 0;
};

// Fields not set here keep their defaults, so a test adds only the compressor, index, rerank flag
// or bucket limit that it is about.
FieldKind::Embedding embedding(uint32_t dim, std::string algorithm = "kelvora.lsh-cosine") {
  FieldKind::Embedding e;
  e.dim = dim;
  e.algorithm = std::move(algorithm);
  return e;
}

Sample sample(std::vector<float> v, std::string algorithm = "kelvora.lsh-cosine", std::string field = "e") {
  Sample s;
  s.fields.emplace(std::move(field), SampleValue::Embedding{std::move(algorithm), std::move(v)});
  return s;
}

// `n` vectors of dimension `dim` in one direction (one cosine cell), each
// scaled by its position so that every record differs.
std::vector<Sample> one_direction(size_t n, uint32_t dim) {
  std::vector<Sample> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    // Components run 1 to 7 and start again, so dimension 8 gives 1, 2, 3, 4, 5, 6, 7, 1 for the
    // first vector and twice that for the second. A positive factor leaves the cosine direction
    // alone, which keeps the vectors in one cell while their payload bytes differ.
    for (uint32_t j = 0; j < dim; ++j) v[j] = static_cast<float>((j % 7) + 1) * static_cast<float>(i + 1);
    out.push_back(sample(std::move(v)));
  }
  return out;
}

// Pseudo-random vectors, spread over many cells.
std::vector<Sample> scattered(size_t n, uint32_t dim, uint32_t seed) {
  std::vector<Sample> out;
  // The generator below maps a zero state to zero for ever, so the state must start non-zero,
  // which the added 1 gives even for seed 0. The same seed yields the same batch on each run.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (auto& c : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The remainder lies in 0 to 2000, so components run from -1.0 to 1.0 in steps of 0.001. The
      // cast to a signed type must come before the subtraction; a remainder of 0 would otherwise
      // wrap to a huge value instead of becoming -1000.
      c = static_cast<float>(static_cast<int64_t>(x % 2001) - 1000) / 1000.0F;
    }
    out.push_back(sample(std::move(v)));
  }
  return out;
}

// For example, base 7000 with three anchors and the default step gives 7000, 8000 and 9000. The
// anchors rise, so the last one decides the end of the coverage.
std::vector<uint64_t> anchors_from(uint64_t base, size_t n, uint64_t step = 1000) {
  std::vector<uint64_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = base + step * i;
  return out;
}

// The floats' memory is copied as it lies, so the result is little-endian on a little-endian host.
std::vector<uint8_t> le_bytes(const std::vector<float>& v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// The reference points into the Sample, which must stay alive while it is used. The field has to
// be present and an embedding, since at() throws on a missing key and the pointer is dereferenced
// unchecked.
const std::vector<float>& vector_of(const Sample& s) { return s.fields.at("e").get<SampleValue::Embedding>()->vector; }

std::vector<uint8_t> bytes_of(const SpatialIndex& i) { return i.to_canonical_cbor().value(); }
std::vector<uint8_t> bytes_of(const VectorCompressor& c) { return c.to_canonical_cbor().value(); }

// A code is the raw vector at 4 bytes per component: dimension 8 gives 32 code bytes, and with the
// 8 bytes in front a 40-byte bucket record.
VectorCompressor raw_compressor(uint32_t dim) {
  return VectorCompressor{.algorithm = std::string(kRawF32Algorithm),
                          .metric = "cosine",
                          .dim = dim,
                          .code_bytes = 4 * dim,
                          .supports_decode = true,
                          .params = RawF32Params{}};
}

// Four centroids along the first four axes of an 8-dimensional space.
SpatialIndex ivf_index(std::string algorithm) {
  IvfCosineParams p;
  p.k = 4;
  p.centroids.assign(32, 0.0F);
  // The centroids lie one after another, 8 floats each, so component c of centroid c is at offset
  // c * 8 + c: 0, 9, 18 and 27. Four centroids need the two key bits set below, which is why
  // centroid 2 has the key "10".
  for (uint32_t c = 0; c < 4; ++c) p.centroids[c * 8 + c] = 1.0F;
  return SpatialIndex{.algorithm = std::move(algorithm),
                      .metric = "cosine",
                      .dim = 8,
                      .bits = 2,
                      .params = p,
                      .embedding_spec_id = std::nullopt,
                      .parents = {}};
}

class EmbeddingAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calls made by the code under test go through store, then failing, then memory. The helpers
    // talk to memory directly, so their own reads and writes are neither recorded nor made to
    // fail.
    memory = MemoryConnector::create();
    failing = std::make_shared<FailingConnector>(memory);
    store = std::make_shared<RecordingConnector>(failing);
    // A small budget: every declaration must cover the claims made on it.
    store->budget = WriteBudget::create(16);
  }

  // Stores `bytes` under `path`, unrecorded.
  void put_raw(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(memory->put(path, Bytes::copy_from(bytes), PutPrecondition::none()).has_value());
  }
  Multihash put_object(const SpatialIndex& index) {
    const std::vector<uint8_t> b = bytes_of(index);
    const Multihash a = Multihash::hash_bytes(b);
    put_raw(ObjectKey::spatial_index(a).to_path(), b);
    return a;
  }
  Multihash put_object(const VectorCompressor& c) {
    const std::vector<uint8_t> b = bytes_of(c);
    // The key is the hash of the very bytes stored, which the append compares when it loads the
    // compressor. A test that wants a mismatch calls put_raw with another object's address
    // instead.
    const Multihash a = Multihash::hash_bytes(b);
    put_raw(ObjectKey::vector_compressor(a).to_path(), b);
    return a;
  }
  // A failed read marks the test as failed but returns empty bytes, so the caller goes on and its
  // decoding step has to cope with them.
  Bytes read(const std::string& path) {
    auto got = memory->get(path, std::nullopt);
    EXPECT_TRUE(got.has_value()) << path;
    return got ? got->bytes : Bytes();
  }

  std::unique_ptr<Dataset> make(FieldKind::Embedding e, bool required = true) {
    // Cases of a table share the store: each gets a Ref of its own.
    auto ds = test::create_dataset(store, test::schema_of({{"e", required, std::move(e)}}), kNonce,
                                   "ds" + std::to_string(made_++));
    // Creating the dataset makes calls of its own. Clearing the record here means that later
    // counts, such as zero puts after a refusal, speak only of what the append did.
    store->clear();
    return ds;
  }

  // Runs the path for field "e" on a runtime, as the cold append does.
  Result<EmbeddingFieldResult, DatasetError> run(const Dataset& ds, const std::vector<Sample>& samples,
                                                 const std::vector<uint64_t>& anchors,
                                                 std::optional<FieldTrack> binding = std::nullopt) {
    // Without an explicit binding the field's current one is taken from the view, so an append
    // that follows stage() builds on the Track staged there.
    const FieldTrack track = binding.value_or(ds.view()->field_tracks.at("e"));
    // The declaration is a plain pointer into this view's schema. Holding the view keeps that
    // pointer valid until the append has finished.
    const std::shared_ptr<const DatasetView> decl_pin = ds.view();
    const auto* decl = decl_pin->schema.field("e")->kind.get<FieldKind::Embedding>();
    // The guard is a member so that a test can still look at its direct_write flag after run()
    // returns. Each run replaces the previous guard.
    guard = std::make_unique<DrainGuard>(store, "append");
    const append::EmbeddingFieldJob job{"e", *decl, track, samples, anchors};
    // block_on returns once the work is done, so the lambda can capture the locals by reference.
    return runtime.block_on([&] { return append::append_embedding_field(ds, *guard, job); });
  }

  // What the core does with a result: rebinds the field and stages its Track.
  void stage(Dataset& ds, const EmbeddingFieldResult& r) {
    // Rebinding changes what the next run() starts from, and staging lets cached_track find the
    // new Track by its address. A second append needs both. Tracks are staged under the field
    // name, so a later result replaces the earlier one.
    test::bind_field(ds, "e", r.field_track);
    ds.staged().tracks.insert_or_assign(
        "e", StagedTrack{"e", r.track, ds.view()->timeline, r.field_track.modality, "continuous", r.coverage});
  }

  // The field's Track after `r`, staged first.
  std::shared_ptr<const Track> grown(Dataset& ds, const EmbeddingFieldResult& r) {
    stage(ds, r);
    auto track = ds.cached_track(r.track, ModalityTag::parse(r.field_track.modality).value());
    // The streamed message is evaluated only when the expectation fails, so error() is not touched
    // on a Track that was found.
    EXPECT_TRUE(track.has_value()) << track.error().display();
    return track ? *track : nullptr;
  }
  // Valid only for a Track whose index is still inline; a paged one holds a PagedReference, and
  // get() then yields null. The returned reference points into the Track, so the caller must keep
  // the Track alive.
  static const std::vector<SpatialBucketEntry>& inline_entries(const Track& t) {
    return *t.object_index.get<TrackEntries>()->get<std::vector<SpatialBucketEntry>>();
  }
  std::string bucket_path(const Dataset& ds, const std::string& modality, const SpatialBucketEntry& e) {
    return ObjectKey::spatial_bucket(ds.view()->timeline, ModalityTag::parse(modality).value(), e.spatial_key,
                                     e.bucket_address)
        .to_path();
  }
  // The records of an entry's bucket, decoded.
  std::vector<BucketRecord> records(const Dataset& ds, const std::string& modality, const SpatialBucketEntry& e) {
    auto decoded = SpatialBucket::decode(read(bucket_path(ds, modality, e)));
    EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
    return decoded ? decoded->records : std::vector<BucketRecord>{};
  }
  std::optional<SpatialBucket> bucket(const Dataset& ds, const std::string& modality, const SpatialBucketEntry& e) {
    auto decoded = SpatialBucket::decode(read(bucket_path(ds, modality, e)));
    EXPECT_TRUE(decoded.has_value()) << decoded.error().display();
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  std::shared_ptr<MemoryConnector> memory;
  std::shared_ptr<FailingConnector> failing;
  std::shared_ptr<RecordingConnector> store;
  std::unique_ptr<DrainGuard> guard;
  Runtime runtime{4};
  // SetUp leaves this counter alone, so names stay distinct even when a test calls SetUp again
  // between its cases.
  size_t made_ = 0;
};

// --- Assignment ---------------------------------------------------------------

TEST_F(EmbeddingAppendTest, SampleRefusalsComeBeforeAnyWrite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    DatasetError error;
  };
  // The batches are valid for dimension 8, and each case then spoils a single Sample. The expected
  // error names that Sample's position, so a check that stopped at the wrong one would show up.
  auto batch = [](size_t n) { return scattered(n, 8, 3); };
  std::vector<Case> cases;
  {
    auto s = batch(4);
    s[2].fields.clear();
    // The Sample still holds a good embedding under another name, so the refusal is about the
    // missing field "e" and not about an empty Sample.
    s[2].fields.emplace("other", SampleValue::Embedding{"kelvora.lsh-cosine", std::vector<float>(8, 1.0F)});
    cases.push_back({"a Sample lacks the field", std::move(s), DatasetError::missing_field("e")});
  }
  {
    auto s = batch(5);
    s[3] = sample(std::vector<float>(7, 1.0F));
    cases.push_back(
        {"one short", std::move(s), DatasetError::schema("field `e` sample 3: vector dim 7 != schema dim 8")});
  }
  {
    auto s = batch(3);
    s[1] = sample(std::vector<float>(8, 1.0F), "kelvora.ivf-cosine");
    cases.push_back(
        {"ivf against lsh", std::move(s),
         DatasetError::schema(
             "field `e` sample 1: algorithm `kelvora.ivf-cosine` != schema algorithm `kelvora.lsh-cosine`")});
  }
  {
    auto s = batch(3);
    // NaN stands at position 5 counted from zero, and the message must give that number. The other
    // components are finite, so the finiteness check is the one that refuses.
    s[1] = sample({1, 2, 3, 4, 5, nan, 7, 8});
    cases.push_back(
        {"NaN", std::move(s), DatasetError::schema("field `e` sample 1: vector component 5 is not finite")});
  }
  {
    auto s = batch(3);
    s[2] = sample({-inf, 2, 3, 4, 5, 6, 7, 8});
    cases.push_back(
        {"infinity", std::move(s), DatasetError::schema("field `e` sample 2: vector component 0 is not finite")});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The field is declared optional, yet a Sample without it is still refused on this path.
    auto ds = make(embedding(8), /*required=*/false);
    auto r = run(*ds, c.samples, anchors_from(1000, c.samples.size()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error) << r.error().display();
    EXPECT_EQ(store->count("put"), 0U);
    // The flag becomes true once a bucket write is under way, as the cell test below shows.
    // Finding it false here proves that the refusal came before that stage, not merely that no put
    // arrived.
    EXPECT_FALSE(guard->direct_write.load());
  }
}

TEST_F(EmbeddingAppendTest, AlgorithmSpellingsAcrossNamespaces) {
  struct Case {
    std::string schema, sample;
    bool accepted;
  };
  const Case cases[] = {
      {"kelvora.ivf-cosine", "tessal.ivf-cosine", true},  {"tessal.ivf-cosine", "kelvora.ivf-cosine", true},
      {"kelvora.ivf-cosine", "kelvora.ivf-cosine", true}, {"kelvora.ivf-cosine", "kelvora.lsh-cosine", false},
      {"tessal.ivf-cosine", "tessal.lsh-cosine", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema + " / " + c.sample);
    FieldKind::Embedding e = embedding(8, c.schema);
    // The stored index names its algorithm in the kelvora namespace in every case, so the tessal
    // schema row also checks that the index is accepted across namespaces.
    e.spatial_index = put_object(ivf_index("kelvora.ivf-cosine"));
    auto ds = make(e);
    // Axis 2 and axis 0: centroids 2 and 0.
    std::vector<float> a(8, 0.0F), b(8, 0.0F);
    a[2] = 1;
    b[0] = 2;
    const std::vector<Sample> samples = {sample(a, c.sample), sample(b, c.sample), sample(a, c.sample)};
    auto r = run(*ds, samples, {5, 6, 7});
    if (!c.accepted) {
      ASSERT_FALSE(r.has_value());
      // All three Samples carry the same spelling, so the first one, sample 0, is reported. The
      // message quotes both names as given, with their namespaces.
      EXPECT_EQ(r.error(), DatasetError::schema("field `e` sample 0: algorithm `" + c.sample +
                                                "` != schema algorithm `" + c.schema + "`"));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto track = grown(*ds, *r);
    const auto& entries = inline_entries(*track);
    ASSERT_EQ(entries.size(), 2U);
    std::set<std::string> keys;
    for (const auto& entry : entries) keys.insert(entry.spatial_key.to_base2());
    // Vector b has length 2 but lies on axis 0, so only its direction counts and it goes to
    // centroid 0. A set is compared because the order of the entries is not part of this check.
    EXPECT_EQ(keys, (std::set<std::string>{"00", "10"}));
    for (const auto& entry : entries) {
      std::vector<uint64_t> anchors;
      for (const auto& rec : records(*ds, r->field_track.modality, entry)) anchors.push_back(rec.time_anchor);
      // Samples 0 and 2 share centroid 2, in batch order.
      const std::vector<uint64_t> expected =
          entry.spatial_key.to_base2() == "10" ? std::vector<uint64_t>{5, 7} : std::vector<uint64_t>{6};
      EXPECT_EQ(anchors, expected);
    }
    // The coverage is half-open: the smallest anchor is 5 and the largest 7, so the end is 8.
    EXPECT_EQ(r->coverage, (std::pair<uint64_t, uint64_t>{5, 8}));
  }
}

// --- Cells ----------------------------------------------------------------------

TEST_F(EmbeddingAppendTest, CellChunksKeepMemberOrderAndSaturateTheirEnd) {
  const std::vector<Sample> samples = one_direction(4, 4);
  const auto tag = ModalityTag::parse("embedding.f32.dim=4.bucketed").value();
  DrainGuard g(store, "append");
  const Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  const Multihash index = Multihash::hash_bytes(as_bytes("index"));
  // The 2 is the number of records a bucket may hold, and 24 is the record size: 8 bytes of anchor
  // plus 4 floats of 4 bytes. Four members therefore give two buckets.
  const append::CellWriteContext context{g, timeline, tag, index, std::nullopt, 2, 24, false, 4, samples, "e"};
  // The third and fourth anchors are out of order on purpose. Sorting the members by time would
  // put 30 before kMax and break the record order expected below.
  const append::SpatialCellGroup group{SpatialKey::from_base2("101").value(),
                                       {CellMember{0, 10}, CellMember{1, 20}, CellMember{2, kMax}, CellMember{3, 30}}};

  auto entries = append::write_spatial_cell(group, context);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 2U);
  // An entry spans its smallest anchor to one past its largest. The first chunk has 10 and 20,
  // giving 10 to 21. The second has kMax and 30; one past kMax would wrap to 0, so the end stays
  // at kMax.
  const uint64_t spans[][2] = {{10, 21}, {30, kMax}};
  const std::vector<std::vector<uint64_t>> anchors = {{10, 20}, {kMax, 30}};
  for (size_t i = 0; i < 2; ++i) {
    const SpatialBucketEntry& e = (*entries)[i];
    EXPECT_EQ(e.spatial_key.to_base2(), "101");
    EXPECT_EQ(e.t_start, spans[i][0]);
    EXPECT_EQ(e.t_end, spans[i][1]);
    EXPECT_EQ(e.table_id, std::optional<uint32_t>(0));
    EXPECT_FALSE(e.rerank_storage_hash.has_value());
    const Bytes bytes = read(ObjectKey::spatial_bucket(timeline, tag, e.spatial_key, e.bucket_address).to_path());
    EXPECT_EQ(e.byte_size, bytes.size());
    // The address in the entry is the hash of the stored bytes, so a bucket can be checked against
    // the index that names it.
    EXPECT_EQ(Multihash::hash_bytes(bytes), e.bucket_address);
    const SpatialBucket b = SpatialBucket::decode(bytes).value();
    EXPECT_EQ(b.header.header_size, 160U);
    EXPECT_EQ(b.header.record_size, 24U);
    EXPECT_EQ(b.header.spatial_index_hash, index);
    ASSERT_EQ(b.records.size(), 2U);
    for (size_t j = 0; j < 2; ++j) {
      EXPECT_EQ(b.records[j].time_anchor, anchors[i][j]);
      const std::vector<uint8_t> payload(b.records[j].payload.view().begin(), b.records[j].payload.view().end());
      // Chunk i starts at member 2 * i, so record j must hold the vector of Sample 2 * i + j. This
      // catches payloads paired with the wrong anchor.
      EXPECT_EQ(payload, le_bytes(vector_of(samples[2 * i + j])));
    }
  }
  // One outboard is written for each of the two buckets.
  EXPECT_EQ(store->count("put", "bao-outboard/"), 2U);
  EXPECT_TRUE(g.direct_write.load());
}

TEST_F(EmbeddingAppendTest, FailingSecondChunkLeavesTheFirstBucketAndNoEntries) {
  const std::vector<Sample> samples = one_direction(3, 4);
  const auto tag = ModalityTag::parse("embedding.f32.dim=4.bucketed").value();
  DrainGuard g(store, "append");
  const Multihash timeline = Multihash::hash_bytes(as_bytes("timeline"));
  const append::CellWriteContext context{
      g, timeline, tag, Multihash::hash_bytes(as_bytes("index")), std::nullopt, 2, 24, false, 4, samples, "e"};
  const append::SpatialCellGroup group{SpatialKey::from_base2("0").value(),
                                       {CellMember{0, 1}, CellMember{1, 2}, CellMember{2, 3}}};
  // Three members at two per bucket make the chunks {1, 2} and {3}. The first bucket is put 1 and
  // succeeds, the second is put 2 and fails; outboards are not counted.
  failing->fail_at = 2;
  auto entries = append::write_spatial_cell(group, context);
  ASSERT_FALSE(entries.has_value());
  // The path goes on with the bucket's hash, so the test compares only the part before it and the
  // connector's own message at the end.
  const std::string prefix = "connector: append: PUT " + timeline.to_base32() + "/embedding.f32.dim=4.bucketed/0/";
  EXPECT_TRUE(entries.error().display().starts_with(prefix)) << entries.error().display();
  EXPECT_TRUE(entries.error().display().ends_with(ConnectorError::backend("disk full").display()));

  // The first chunk's bucket is in the store, whole.
  auto listed = memory->list(timeline.to_base32() + "/");
  ASSERT_TRUE(listed.has_value());
  // One object is listed because outboards live under a prefix of their own. The write is not
  // rolled back: the caller gets an error and no entry, while the finished bucket stays in the
  // store without an index entry.
  ASSERT_EQ(listed->size(), 1U);
  const SpatialBucket first = SpatialBucket::decode(read(listed->front().path)).value();
  ASSERT_EQ(first.records.size(), 2U);
  EXPECT_EQ(first.records[1].time_anchor, 2U);
}

TEST_F(EmbeddingAppendTest, RerankSidecarHoldsTheBucketsVectorsInRecordOrder) {
  for (const bool rerank : {true, false}) {
    SCOPED_TRACE(rerank ? "rerank" : "no rerank");
    FieldKind::Embedding e = embedding(6);
    e.rerank = rerank;
    auto ds = make(e);
    const std::vector<Sample> samples = one_direction(5, 6);
    // The anchors are shuffled so that time order and batch order differ. The span must still be
    // 10 to 51, taken from the smallest and largest anchor rather than from the first and last.
    auto r = run(*ds, samples, {50, 10, 40, 20, 30});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto track = grown(*ds, *r);
    ASSERT_EQ(inline_entries(*track).size(), 1U);
    const SpatialBucketEntry& entry = inline_entries(*track).front();
    EXPECT_EQ(entry.t_start, 10U);
    EXPECT_EQ(entry.t_end, 51U);
    const std::optional<SpatialBucket> b = bucket(*ds, r->field_track.modality, entry);
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->records.size(), 5U);
    if (!rerank) {
      EXPECT_FALSE(entry.rerank_storage_hash.has_value());
      // Without rerank there must be no stray sidecar either, so the puts below the vectors
      // directory are counted as well as the entry's missing hash.
      EXPECT_EQ(store->count("put", ds->view()->timeline.to_base32() + "/" + r->field_track.modality + "/vectors/"), 0U);
      continue;
    }
    ASSERT_TRUE(entry.rerank_storage_hash.has_value());
    const auto tag = ModalityTag::parse(r->field_track.modality).value();
    const Bytes vs_bytes = read(ObjectKey::vectors(ds->view()->timeline, tag, *entry.rerank_storage_hash).to_path());
    EXPECT_EQ(Multihash::hash_bytes(vs_bytes), *entry.rerank_storage_hash);
    const VectorStorage vs = VectorStorage::decode(vs_bytes).value();
    // A sidecar record is the bare vector, 6 floats of 4 bytes. It carries no anchor, so position
    // is the only link to the bucket: record i of one belongs to record i of the other.
    EXPECT_EQ(vs.record_size, 24U);
    ASSERT_EQ(vs.records.size(), 5U);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(b->records[i].time_anchor, (std::vector<uint64_t>{50, 10, 40, 20, 30})[i]);
      const std::vector<uint8_t> record(vs.records[i].view().begin(), vs.records[i].view().end());
      EXPECT_EQ(record, le_bytes(vector_of(samples[i])));
      const std::vector<uint8_t> payload(b->records[i].payload.view().begin(), b->records[i].payload.view().end());
      // The field has no compressor, so the bucket stores the raw vector as well and the two
      // payloads must be equal.
      EXPECT_EQ(payload, record);
    }
  }
}

TEST_F(EmbeddingAppendTest, CompressorSelectsTheLongHeaderAndCodeRecords) {
  FieldKind::Embedding e = embedding(8);
  const VectorCompressor vc = raw_compressor(8);
  e.compressor = put_object(vc);
  auto ds = make(e);
  const std::vector<Sample> samples = one_direction(3, 8);
  auto r = run(*ds, samples, {1, 2, 3});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto track = grown(*ds, *r);
  const std::optional<SpatialBucket> b = bucket(*ds, r->field_track.modality, inline_entries(*track).front());
  ASSERT_TRUE(b.has_value());
  // Buckets written without a compressor have a 160-byte header, as the cell test shows; naming a
  // compressor makes it 200.
  EXPECT_EQ(b->header.header_size, 200U);
  // The record size follows the compressor's code, 32 bytes plus 8 for the anchor. The raw f32
  // code is as long as the vector, so the compressor hash in the header is what tells the two
  // layouts apart.
  EXPECT_EQ(b->header.record_size, 40U);
  EXPECT_EQ(b->header.vector_compressor_hash, e.compressor);
  ASSERT_EQ(b->records.size(), 3U);
  const std::vector<uint8_t> code = vc.encode_vector(vector_of(samples[1])).value();
  EXPECT_EQ(std::vector<uint8_t>(b->records[1].payload.view().begin(), b->records[1].payload.view().end()), code);
}

TEST_F(EmbeddingAppendTest, CapacityPlusOneMembersMakeTwoBuckets) {
  // 1 MiB buckets of 2,056-byte records hold 510 records.
  FieldKind::Embedding e = embedding(512);
  e.bucket_max_bytes = 1048576;
  auto ds = make(e);
  const std::vector<Sample> samples = one_direction(511, 512);
  auto r = run(*ds, samples, anchors_from(7000, 511));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto track = grown(*ds, *r);
  // This is a copy, unlike the references taken elsewhere, because the entries are sorted below
  // and the Track is const.
  auto entries = inline_entries(*track);
  ASSERT_EQ(entries.size(), 2U);
  // Both buckets belong to one cell, so the key cannot order them; the start time can.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.t_start < b.t_start; });
  EXPECT_EQ(entries[0].spatial_key, entries[1].spatial_key);
  EXPECT_EQ(entries[0].t_start, 7000U);
  // The last anchor of the first bucket belongs to record 509, which is 516000, so the end is
  // 516001. The next record, at 517000, opens the second bucket.
  EXPECT_EQ(entries[0].t_end, 7000U + 509 * 1000 + 1);
  EXPECT_EQ(entries[1].t_start, 7000U + 510 * 1000);
  EXPECT_EQ(entries[1].t_end, 7000U + 510 * 1000 + 1);
  EXPECT_EQ(records(*ds, r->field_track.modality, entries[0]).size(), 510U);
  EXPECT_EQ(records(*ds, r->field_track.modality, entries[1]).size(), 1U);
  // The limit applies to the records and the header comes on top: 510 records of 2,056 bytes take
  // 1,048,560 bytes, and the 160-byte header takes the file past 1 MiB.
  EXPECT_LE(entries[0].byte_size, 1048576U + 160U);
}

// --- Sizing ---------------------------------------------------------------------

TEST(EmbeddingBucketSizing, RecordSizeAndCapacity) {
  struct Case {
    uint32_t dim;
    std::optional<uint32_t> code_bytes;
    std::string tag;
    std::optional<append::BucketSizing> sizing;
    std::string error;
  };
  const std::string plain = "embedding.f32.dim=512.bucketed";
  const std::string mib = "embedding.f32.dim=512.bucketed.bucket_max_bytes=1048576";
  // A record takes 8 bytes plus the code, or plus 4 bytes per dimension when there is no code, and
  // the capacity is the limit divided by that, rounded down. A tag without a limit uses
  // 104,857,600 bytes: 40-byte records fit 2,621,440 times, 2,056-byte ones 51,000 times.
  // Dimension 26,214,398 fills the limit exactly and is accepted with a capacity of one.
  const Case cases[] = {
      {512, 32, plain, append::BucketSizing{40, 104857600, 2621440}, ""},
      {512, std::nullopt, plain, append::BucketSizing{2056, 104857600, 51000}, ""},
      {512, std::nullopt, mib, append::BucketSizing{2056, 1048576, 510}, ""},
      {26214400, std::nullopt, plain, std::nullopt,
       "config: one 104857608-byte record exceeds bucket_max_bytes=104857600; no compliant Bucket exists for this "
       "modality"},
      {26214398, std::nullopt, plain, append::BucketSizing{104857600, 104857600, 1}, ""},
      // Past 32 bits: 4 × 2^30 + 8 and 2^32 − 1 + 8 are refused, not wrapped.
      {1073741824, std::nullopt, plain, std::nullopt,
       "config: one 4294967304-byte record exceeds bucket_max_bytes=104857600; no compliant Bucket exists for this "
       "modality"},
      {8, 4294967295U, plain, std::nullopt,
       "config: one 4294967303-byte record exceeds bucket_max_bytes=104857600; no compliant Bucket exists for this "
       "modality"},
      {512, std::nullopt, "embedding.f32.dim=512.bucketed.bucket_max_bytes=01048576", std::nullopt,
       "config: bucket_max_bytes=01048576 is not a canonical decimal byte count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " dim " + std::to_string(c.dim));
    auto got = append::size_buckets(c.dim, c.code_bytes, ModalityTag::parse(c.tag).value());
    // A row with a sizing expects success, and a row without one expects its error text, so a row
    // must fill in exactly one of the two.
    if (c.sizing) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, *c.sizing);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST_F(EmbeddingAppendTest, RecordOverTheBucketLimitIsRefusedBeforeAnyBucket) {
  // 4 × 262,143 + 8 = 1,048,580 bytes, four more than a 1 MiB bucket.
  FieldKind::Embedding e = embedding(262143);
  e.bucket_max_bytes = 1048576;
  auto ds = make(e);
  auto r = run(*ds, {sample(std::vector<float>(262143, 0.5F))}, {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatasetError::config("one 1048580-byte record exceeds bucket_max_bytes=1048576; no compliant "
                                            "Bucket exists for this modality"));
  // Sizing has to come before writing: even the outboard of an oversized bucket must not reach the
  // store.
  EXPECT_EQ(store->count("put"), 0U);
}

// --- The field's index and compressor ------------------------------------------------

TEST_F(EmbeddingAppendTest, CompressorIsVerifiedAndMatchedBeforeAnyBucket) {
  const VectorCompressor good = raw_compressor(8);
  const Multihash good_address = Multihash::hash_bytes(bytes_of(good));
  struct Case {
    const char* name;
    // The arrange step stores whatever the case needs and returns the address that the field will
    // name. The error builder gets the same address, because some messages contain it.
    std::function<Multihash()> arrange;
    std::function<std::string(const Multihash&)> error;
  };
  const Case cases[] = {
      {"another compressor's bytes under its address",
       [&] {
         // A compressor that decodes fine, with the right dim, but is not the
         // one the field names.
         VectorCompressor other = raw_compressor(8);
         // Changing the metric changes the bytes and so the hash, while the dimension stays 8. The
         // dimension check would pass, which leaves the address check as the one that must refuse.
         other.metric = "dot";
         put_raw(ObjectKey::vector_compressor(good_address).to_path(), bytes_of(other));
         return good_address;
       },
       [&](const Multihash&) {
         return "protocol: VectorCompressor at " + ObjectKey::vector_compressor(good_address).to_path() +
                " does not match its address";
       }},
      {"dim mismatch", [&] { return put_object(raw_compressor(4)); },
       [](const Multihash&) {
         return std::string("schema mismatch: field `e`: VectorCompressor dim 4 != schema dim 8");
       }},
      {"absent", [&] { return Multihash::hash_bytes(as_bytes("no such compressor")); },
       [](const Multihash& a) { return "connector: GET VectorCompressor `" + a.to_base32() + "`: "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already called this once; calling it again gives each case an empty store.
    // It must come before arrange(), which writes into that store, and arrange() before make(),
    // which needs the address.
    SetUp();
    FieldKind::Embedding e = embedding(8);
    e.compressor = c.arrange();
    auto ds = make(e);
    auto r = run(*ds, one_direction(3, 8), {1, 2, 3});
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, since for the absent compressor the connector's own wording
    // follows and is not fixed here.
    EXPECT_TRUE(r.error().display().starts_with(c.error(*e.compressor))) << r.error().display();
    EXPECT_EQ(store->count("put"), 0U);
  }
}

TEST_F(EmbeddingAppendTest, NoIndexBindingFailsBeforeAnyRead) {
  auto ds = make(embedding(8));
  // The binding is copied and changed on the copy, then handed to run(). The dataset's own view
  // still has its index, so the test also shows that the job's binding is the one used.
  FieldTrack unbound = ds->view()->field_tracks.at("e");
  unbound.index = FieldIndexEntry::None{};
  auto r = run(*ds, one_direction(2, 8), {1, 2}, unbound);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DatasetError::schema("field `e` has no index"));
  // This is stricter than counting puts: a missing index must be noticed before the store is asked
  // for anything.
  EXPECT_TRUE(store->calls().empty());
}

// --- Growing the Track ----------------------------------------------------------------

TEST_F(EmbeddingAppendTest, SecondAppendWritesNewBucketsOnly) {
  auto ds = make(embedding(16));
  auto first = run(*ds, scattered(40, 16, 1), anchors_from(1000, 40));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // The entries are copied within this statement. The Track returned by grown() is a temporary,
  // and a reference into it would dangle on the next line.
  const std::vector<SpatialBucketEntry> before = inline_entries(*grown(*ds, *first));
  std::set<std::string> first_puts;
  for (const std::string& c : store->calls()) first_puts.insert(c);
  store->clear();

  // Another seed gives other vectors, and the anchors start at 100000, well after the first
  // batch's last anchor of 40000. The two batches may share cells but not records.
  auto second = run(*ds, scattered(30, 16, 2), anchors_from(100000, 30));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  for (const std::string& c : store->calls()) {
    if (c.starts_with("put ")) {
      // A put to a path from the first append would mean that an old bucket was written again.
      // Reads are let through, since loading the same index twice is no fault.
      EXPECT_FALSE(first_puts.contains(c)) << c;
    }
  }
  const auto after = grown(*ds, *second);
  const std::vector<SpatialBucketEntry>& entries = inline_entries(*after);
  // Every earlier bucket is still indexed as it was, and none is reopened.
  for (const SpatialBucketEntry& e : before) EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end());
  uint64_t total = 0;
  for (const SpatialBucketEntry& e : entries) total += records(*ds, second->field_track.modality, e).size();
  // The first batch's 40 records and the second's 30 must all be reachable through the grown
  // index, with none lost or counted twice.
  EXPECT_EQ(total, 70U);
  // The coverage is that of the whole field, not of the last batch: it starts at the first
  // append's 1000 and ends one past the second's last anchor, at 129001.
  EXPECT_EQ(second->coverage, (std::pair<uint64_t, uint64_t>{1000, 100000 + 29 * 1000 + 1}));
  EXPECT_EQ(after->t_min, 1000U);
  EXPECT_NE(second->track, first->track);
  // Growing the field gives its Track a new address but keeps the index binding, so old and new
  // buckets use the same cell keys.
  EXPECT_EQ(second->field_track.index, first->field_track.index);
}

TEST_F(EmbeddingAppendTest, PagedIndexGrowsCopyOnWrite) {
  auto ds = make(embedding(32));
  // Enough distinct cells (about 30,000) that the inline index passes 1 MiB and is paged.
  auto first = run(*ds, scattered(30000, 32, 5), anchors_from(1, 30000, 10));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto paged_track = grown(*ds, *first);
  // This points into paged_track, which therefore has to stay in scope until the last comparison
  // below.
  const PagedReference* before = paged_track->object_index.get<PagedReference>();
  ASSERT_NE(before, nullptr);
  // With only a page or two, rewriting the whole index would look the same as rewriting one path,
  // and the counts at the end would prove nothing.
  ASSERT_GE(before->page_count, 4U);

  const std::string modality = first->field_track.modality;
  const std::string pages_prefix =
      ObjectKey::track_index_page(ds->view()->timeline, ModalityTag::parse(modality).value(), before->root).to_path();
  // Cutting the root page's path after its last slash leaves the directory of the index pages,
  // slash included, so the count below takes in pages of any address and no buckets.
  const std::string page_dir = pages_prefix.substr(0, pages_prefix.rfind('/') + 1);
  store->clear();
  // One cell: a single new entry, so one root-to-leaf path is rewritten.
  auto second = run(*ds, one_direction(3, 32), anchors_from(10000000, 3));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  const auto after = grown(*ds, *second);
  const PagedReference* grown_ref = after->object_index.get<PagedReference>();
  ASSERT_NE(grown_ref, nullptr);
  EXPECT_NE(grown_ref->root, before->root);
  EXPECT_EQ(grown_ref->total_items, before->total_items + 1);
  // Only the path to the new entry is rewritten (with a split sibling at
  // most): the other pages keep their addresses.
  const size_t written = store->count("put", page_dir);
  EXPECT_GE(written, 1U);
  // On each level the rewritten page may split in two, so the bound is twice the height: a tree of
  // height 3 allows at most 6 pages.
  EXPECT_LE(written, 2 * grown_ref->tree_height);
  EXPECT_LT(written, before->page_count);
  EXPECT_EQ(second->coverage.first, 1U);
  // The last of the three anchors is 10,002,000, and the end lies one past it. The start is still
  // the first append's 1.
  EXPECT_EQ(second->coverage.second, 10000000U + 2000 + 1);
}

}  // namespace append_embedding_test
}  // namespace kelvora
