// Vector query ranking: the byte-range planner, the exact rerank of a
// candidate pool over VS objects kept in a memory store (which reads, how
// many ranges, every refusal with its text), the score order, the scoring
// stage, and the whole query over a dataset in a memory store (its refusals
// in order, the Manifest it reads, tombstones and restrictions).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/bao.h"
#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/iter/rerank.h"
#include "dataset/range_plan.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "protocol/vector/vector_compressor.h"
#include "protocol/vector/vector_storage.h"
#include "support/dataset_fixture.h"
#include "support/embedding_identity_fixture.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/tombstone_fixture.h"
#include "support/tombstone_publish.h"
#include "support/vector_dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace dataset_query_vector_test {

using iter::ScoredCandidate;
using iter::VectorCandidate;
using test::hash_of;

constexpr std::string_view kModality = "embedding.f32.dim=4.bucketed";
constexpr uint32_t kDim = 4;
// Bytes of one exact record: four floats of four bytes, 16 in all. Record i of a VS object starts
// at 128 + 16 * i.
constexpr uint64_t kRs = 4 * kDim;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The text of a Protocol, Config or Connector error.
std::string text_of(const DatasetError& e) {
  // Leaves out the kind prefix that display() adds, so that tests can check kind and text
  // separately. Errors of other kinds fall back to the full display.
  if (const auto* p = e.get<DatasetError::Protocol>()) return p->text();
  if (const auto* c = e.get<DatasetError::Config>()) return c->text();
  if (const auto* c = e.get<DatasetError::Connector>()) return c->text();
  return e.display();
}

// ---------------------------------------------------------------- planner

TEST(RangePlan, CoalescesWithinTheGapAndKeepsTheAlignedTotal) {
  // `aligned_total` counts the bytes after each range is widened to 1024-byte boundaries, which is
  // more than the plain sum of the lengths.
  struct Case {
    const char* name;
    std::vector<ByteRange> added;
    std::vector<ByteRange> expected;
    uint64_t aligned_total;
  };
  // The first range ends at 16, so a start at 4112 leaves a gap of 4096 and merges, while 4113
  // stays apart. The merged [0, 4128) widens to five units of 1024, or 5120; the two separate
  // ranges take one unit each, or 2048. In the last case the first end plus 4096 passes 2^64, so
  // the comparison has to saturate; wrapped around, it would keep the ranges apart.
  const std::vector<Case> cases = {
      {"gap of 4096 merges", {{0, 16}, {4112, 4128}}, {{0, 4128}}, 5120},
      {"gap of 4097 stays apart", {{0, 16}, {4113, 4129}}, {{0, 16}, {4113, 4129}}, 2048},
      {"a range before merges back", {{8192, 8200}, {0, 4096}}, {{0, 8200}}, 9216},
      {"a range bridges two", {{0, 10}, {9000, 9010}, {4000, 5000}}, {{0, 9010}}, 9216},
      {"overlap and containment", {{100, 2000}, {150, 160}, {1500, 3000}}, {{100, 3000}}, 3072},
      {"ends near 2^64 saturate",
       {{0xFFFF'FFFF'FFFF'F000, 0xFFFF'FFFF'FFFF'F010}, {0xFFFF'FFFF'FFFF'F100, 0xFFFF'FFFF'FFFF'F110}},
       {{0xFFFF'FFFF'FFFF'F000, 0xFFFF'FFFF'FFFF'F110}},
       1024},
  };
  for (const Case& c : cases) {
    // A new set for each case, because ranges merge with whatever was added before.
    range_plan::RangeSet set;
    for (const ByteRange& r : c.added) ASSERT_TRUE(set.add(r).has_value()) << c.name;
    EXPECT_EQ(set.ranges(), c.expected) << c.name;
    EXPECT_EQ(set.aligned_total(), c.aligned_total) << c.name;
  }
}

TEST(RangePlan, UnalignableEndsAreRefusedAndTotalsPreviewed) {
  range_plan::RangeSet set;
  ASSERT_TRUE(set.add({0, 10}));
  // The gap from 10 to 2000 is small enough to merge, so the preview is [0, 5000) widened to 5120.
  // The size of 1 afterwards shows that a preview adds nothing.
  EXPECT_EQ(set.aligned_total_with({2000, 5000}), 5120u);
  EXPECT_EQ(set.size(), 1u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // This end is 2^64 - 1023, and rounding it up to a multiple of 1024 gives 2^64, which does not
  // fit. One byte less is itself a multiple, so the range added below is accepted.
  EXPECT_FALSE(set.add({max - 2000, max - 1022}).has_value());
  EXPECT_FALSE(set.aligned_total_with({max - 2000, max - 1022}).has_value());
  EXPECT_TRUE(set.add({max - 2000, max - 1023}).has_value());
  // The first range and the accepted one: the refused add left nothing behind.
  EXPECT_EQ(set.size(), 2u);

  // locate() returns the index of the range that holds an offset, with ends excluded: 39 is in the
  // second range, while 20 falls in the gap and 5 lies before both.
  const std::vector<ByteRange> ranges = {{10, 20}, {30, 40}};
  EXPECT_EQ(range_plan::locate(ranges, 10), 0u);
  EXPECT_EQ(range_plan::locate(ranges, 39), 1u);
  EXPECT_EQ(range_plan::locate(ranges, 20), std::nullopt);
  EXPECT_EQ(range_plan::locate(ranges, 5), std::nullopt);
}

// ---------------------------------------------------------------- score order

TEST(ScoreOrder, HighestFirstNaNLastTiesInPoolOrder) {
  struct Case {
    const char* name;
    std::vector<float> scores;
    std::vector<size_t> expected;
  };
  // NaN compares false with every number, so a plain "greater than" is no valid sort order once
  // one is present. Here NaN sorts after even minus infinity, and several NaN entries count as
  // ties.
  const std::vector<Case> cases = {
      {"plain", {0.1f, 0.9f, 0.5f}, {1, 2, 0}},
      {"ties keep pool order", {0.5f, 0.9f, 0.5f, 0.9f}, {1, 3, 0, 2}},
      {"NaN after every number", {kNaN, -1.0f, kNaN, 0.25f}, {3, 1, 0, 2}},
      {"all NaN keep pool order", {kNaN, kNaN, kNaN}, {0, 1, 2}},
      {"infinities", {-INFINITY, kNaN, INFINITY}, {2, 0, 1}},
  };
  // Empty candidates that serve only as identities; eight are enough for the longest case.
  std::vector<VectorCandidate> candidates(8);
  for (const Case& c : cases) {
    std::vector<ScoredCandidate> pool;
    for (size_t i = 0; i < c.scores.size(); ++i) pool.push_back({&candidates[i], c.scores[i], false});
    iter::sort_scored(pool, false);
    std::vector<size_t> order;
    // The distance from the start of `candidates` recovers the pool position of each sorted entry.
    for (const ScoredCandidate& s : pool) order.push_back(static_cast<size_t>(s.candidate - candidates.data()));
    EXPECT_EQ(order, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------- rerank

// A memory store that records heads and the verified reads of VS objects,
// and can answer a head without a length or a data read with a chunk
// dropped or cut. A verified read shows as its data request: get_ranges of
// the aligned spans of the requested ranges. It was planned from a known
// object length when the first request for the object's outboard reached
// past the 8-byte header (given an object of more than one chunk): a read
// that learns the length asks for the bare header first.
class RecordingConnector final : public Connector {
 public:
  explicit RecordingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  // Makes head() succeed without a size, which a rerank by reference has to refuse because it
  // needs the object's length.
  bool head_without_size = false;
  // Both chunk switches change the answer to a data read only; outboard requests are passed on
  // untouched.
  bool drop_last_chunk = false;
  bool cut_last_chunk = false;

  struct Read {
    std::string path;
    std::vector<ByteRange> spans;
    // Left false when the read is recorded and worked out in reads(), since the outboard requests
    // are noted separately in get().
    bool length_known = false;
  };

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (path.starts_with(kOutboard)) {
      std::lock_guard lock(mutex_);
      // try_emplace keeps the first request for an outboard and ignores later ones, because only
      // the first tells whether the length was already known. A read without a range counts as
      // reaching to the end.
      first_outboard_end_.try_emplace(std::string(path.substr(kOutboard.size())),
                                      range ? range->end : std::numeric_limits<uint64_t>::max());
    }
    return inner_->get(path, range);
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    // Outboard reads are not data requests and stay out of `reads_`. The base class version runs
    // on this object, so gets it makes come back through get() above.
    if (path.starts_with(kOutboard)) return Connector::get_ranges(path, ranges);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the read is made, so a request that fails still shows.
      reads_.push_back(Read{std::string(path), {ranges.begin(), ranges.end()}, false});
    }
    auto r = Connector::get_ranges(path, ranges);
    if (r && !r->empty() && drop_last_chunk) r->pop_back();
    // Takes a single byte off the last chunk: the number of chunks still fits, and only the length
    // check can refuse it.
    if (r && !r->empty() && cut_last_chunk) r->back() = r->back().slice(0, r->back().size() - 1);
    return r;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    {
      std::lock_guard lock(mutex_);
      ++heads_;
    }
    auto h = inner_->head(path);
    if (h && head_without_size) h->size.reset();
    return h;
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  // Lets the fixture store objects without leaving a trace in the recorded reads and heads.
  Connector& inner() { return *inner_; }
  std::vector<Read> reads() const {
    std::lock_guard lock(mutex_);
    std::vector<Read> out = reads_;
    // Works on a copy, so calling reads() repeatedly does not alter the record.
    for (Read& r : out) {
      // A VS object's key ends in its address, as its outboard's does.
      const auto it = first_outboard_end_.find(r.path.substr(r.path.rfind('/') + 1));
      // A first request that stops at the 8-byte header was made to learn the length. No outboard
      // request at all also counts as unknown.
      r.length_known = it != first_outboard_end_.end() && it->second > bao::kHeaderLen;
    }
    return out;
  }
  size_t heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The outboard ends have to go as well. Since only a first request is kept, an entry left from
  // an earlier case would decide `length_known` for the next one.
  void clear() {
    std::lock_guard lock(mutex_);
    reads_.clear();
    first_outboard_end_.clear();
    heads_ = 0;
  }

 private:
  // What follows this prefix in a path is the object's address, which get() uses as its key and
  // reads() looks up.
  static constexpr std::string_view kOutboard = "bao-outboard/";

  ConnectorHandle inner_;
  mutable std::mutex mutex_;
  std::vector<Read> reads_;
  // The end of the first request for each outboard, by address.
  std::map<std::string, uint64_t> first_outboard_end_;
  size_t heads_ = 0;
};

// The aligned spans a verified read of `ranges` of an object of `len` bytes
// requests.
std::vector<ByteRange> spans_of(const std::vector<ByteRange>& ranges, uint64_t len) {
  return verified_range::validate_ranges(ranges, len).value();
}

// A candidate with no exact source.
VectorCandidate bare(TimeAnchor anchor) {
  // Without payload, aligned source or reference, such a candidate lowers the exact coverage of
  // its pool.
  VectorCandidate c;
  c.anchor = anchor;
  return c;
}

// The exact vector of record i of a VS object.
std::vector<float> exact(uint32_t i) {
  // Only the second component grows with i, and the fixture's query points along that axis, so the
  // cosine rises with the record number.
  const float f = static_cast<float>(i);
  return {1.0f, 0.001f * f, 0.5f, 0.25f};
}

class RerankTest : public ::testing::Test {
 protected:
  ModalityTag tag() const { return ModalityTag::parse(kModality).value(); }

  // Stores a VS object of `count` records (with its outboard) and returns its
  // address.
  Multihash add_vs(uint32_t count, std::string_view modality = kModality, uint32_t record_size = kRs) {
    // Modality and record size can be set apart from the field's own, to store objects whose
    // header the rerank must refuse.
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<ByteView> records;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<float> v = exact(i);
      // Fills a longer record with zeros: 32-byte records get four zero floats after the real
      // ones.
      v.resize(record_size / 4, 0.0f);
      payloads.push_back(vector::f32_to_le_bytes(v));
    }
    for (const auto& p : payloads) records.emplace_back(p);
    return add_object(VectorStorage::encode(modality, record_size, records).value());
  }
  // Stores the bytes under the field's own key, whatever their header claims, so a wrong header is
  // found only by reading it. Writing to inner() keeps the recorder empty.
  Multihash add_object(const std::vector<uint8_t>& bytes) {
    const Multihash address = Multihash::hash_bytes(bytes);
    auto r = put_with_outboard(store->inner(), ObjectKey::vectors(timeline, tag(), address).to_path(),
                               Bytes::copy_from(bytes), PutPrecondition::none());
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return address;
  }
  std::string key(const Multihash& vs) const { return ObjectKey::vectors(timeline, tag(), vs).to_path(); }

  // A candidate at record `position` of the VS object aligned with a bucket
  // of `bucket_records` 11-byte records under a 160-byte header (which no
  // 200-byte header fits: 40 is no multiple of 11).
  VectorCandidate aligned(TimeAnchor anchor, const Multihash& vs, uint32_t position, uint64_t bucket_records) {
    VectorCandidate c;
    c.anchor = anchor;
    // An 11-byte record is 8 bytes plus a payload of 3. For 600 records the length is 160 + 6600 =
    // 6760, from which the rerank can work back to the count of 600 and so to the length of the VS
    // object.
    c.aligned = iter::AlignedExactSource{vs, position, 160 + bucket_records * 11, 3};
    return c;
  }
  // `offset` is a byte position in the VS object, so record 7 is at 128 + 7 * 16 = 240.
  VectorCandidate reference(TimeAnchor anchor, const Multihash& vs, uint64_t offset) {
    VectorCandidate c;
    c.anchor = anchor;
    c.reference = iter::ReferenceExactSource{vs, offset};
    return c;
  }
  // Carries the raw vector in its payload, so it can be scored exactly without a read.
  VectorCandidate hot(TimeAnchor anchor, const std::vector<float>& v) {
    VectorCandidate c;
    c.anchor = anchor;
    c.payload = Bytes::copy_from(vector::f32_to_le_bytes(v));
    return c;
  }

  // The request points to the fixture's modality and dataset, so it must not outlive the test. The
  // defaults describe a compressed field that declares rerank, asked for an exact ranking.
  iter::RerankRequest request(RerankMode mode = RerankMode::Exact, bool field_rerank = true,
                              bool compressor = true) const {
    return iter::RerankRequest{query, kDim, &modality, dataset.get(), mode, field_rerank, compressor};
  }
  // Pool of `candidates` in order, with descending approximate scores.
  std::vector<ScoredCandidate> pool_of(const std::vector<VectorCandidate>& candidates,
                                       const std::vector<bool>& hot_flags = {}) const {
    // Pool entries point into `candidates`, so that vector has to stay alive and unchanged for as
    // long as the pool or a result is used.
    std::vector<ScoredCandidate> pool;
    for (size_t i = 0; i < candidates.size(); ++i) {
      // Scores fall by 0.01 per position, so the pool starts in approximate order. Positions
      // beyond the end of `hot_flags` count as not hot.
      pool.push_back({&candidates[i], 1.0f - 0.01f * static_cast<float>(i), i < hot_flags.size() && hot_flags[i]});
    }
    return pool;
  }
  static std::vector<TimeAnchor> anchors(const std::vector<ScoredCandidate>& pool) {
    std::vector<TimeAnchor> out;
    for (const ScoredCandidate& s : pool) out.push_back(s.candidate->anchor);
    return out;
  }
  // The exact cosine of record i against the query.
  float cosine(uint32_t i) const {
    // Uses the same scoring function on the same bytes a VS record holds, so the tests can compare
    // scores for equality and need no tolerance.
    return vector::cosine_to_record(query, Bytes::copy_from(vector::f32_to_le_bytes(exact(i))).view());
  }

  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());
  Multihash timeline = hash_of("timeline");
  ModalityTag modality = tag();
  // Declared after `store` and `timeline` because its initializer uses both, and members are
  // initialized in the order of declaration.
  std::unique_ptr<Dataset> dataset =
      std::make_unique<Dataset>(store, RefName::parse("main").value(), Schema{}, timeline, std::nullopt);
  // Scores record i higher than every record before it.
  std::vector<float> query = vector::l2_normalize(std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f});
};

TEST_F(RerankTest, DecisionTable) {
  // Pools without any exact source: a rerank is refused, no rerank returns
  // the pool as it came, without a read.
  struct Case {
    RerankMode mode;
    bool compressor;
    bool field_rerank;
    bool reranks;
  };
  // All twelve combinations. Inherit follows what the field declares and Approximate never
  // reranks. Exact reranks if the field has a compressor or declares rerank; with neither it
  // leaves the pool alone.
  const std::vector<Case> cases = {
      {RerankMode::Inherit, false, false, false},     {RerankMode::Inherit, true, false, false},
      {RerankMode::Inherit, false, true, true},       {RerankMode::Inherit, true, true, true},
      {RerankMode::Approximate, false, false, false}, {RerankMode::Approximate, true, false, false},
      {RerankMode::Approximate, false, true, false},  {RerankMode::Approximate, true, true, false},
      {RerankMode::Exact, false, false, false},       {RerankMode::Exact, true, false, true},
      {RerankMode::Exact, false, true, true},         {RerankMode::Exact, true, true, true},
  };
  const std::vector<VectorCandidate> candidates = {bare(5), bare(3)};
  for (const Case& c : cases) {
    const std::string name = text::cat(rerank_mode_word(c.mode), " compressor=", c.compressor ? "yes" : "no",
                                       " rerank=", c.field_rerank ? "yes" : "no");
    auto got = iter::rerank_pool(pool_of(candidates), request(c.mode, c.field_rerank, c.compressor));
    if (!c.reranks) {
      ASSERT_TRUE(got.has_value()) << name;
      // Anchor 5 stays ahead of 3, so the pool was not sorted again by anchor.
      EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{5, 3})) << name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << name;
    // The kind tells whose demand could not be met: Protocol when the field declares rerank,
    // Config when only the query asked for it.
    EXPECT_EQ(got.error().kind(), c.field_rerank ? DatasetError::Kind::Protocol : DatasetError::Kind::Config) << name;
    EXPECT_EQ(text_of(got.error()),
              text::cat(c.field_rerank ? "field declares rerank" : "query requests exact ranking",
                        ", but exact-vector coverage over the 2 selected candidates is none (0 of them have an exact "
                        "source). An exact ranking cannot be produced from a mixture, and returning one scored partly "
                        "by approximation would be indistinguishable from an exact answer"))
        << name;
  }
  // Coverage is judged from the candidates alone, so the refusals cost no read.
  EXPECT_TRUE(store->reads().empty());
  // An empty pool gives an empty result even in Exact mode; zero coverage of zero candidates is no
  // refusal.
  EXPECT_EQ(iter::rerank_pool({}, request())->size(), 0u);
}

TEST_F(RerankTest, PartialCoverageIsRefused) {
  const Multihash vs = add_vs(4);
  // The aligned candidate and the hot one have an exact source and anchor 2 has none, hence "2 of
  // them" out of 3.
  const std::vector<VectorCandidate> candidates = {aligned(1, vs, 0, 4), bare(2), hot(3, exact(2))};
  auto got = iter::rerank_pool(pool_of(candidates, {false, false, true}), request(RerankMode::Exact, false, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::Config);
  EXPECT_NE(text_of(got.error())
                .find("coverage over the 3 selected candidates is partial (2 of them have an exact "
                      "source)"),
            std::string::npos)
      << text_of(got.error());
  EXPECT_TRUE(store->reads().empty());
}

TEST_F(RerankTest, RescoresFromOneVerifiedReadPerObject) {
  // Object A is aligned with a bucket (length known, no head, no header);
  // object B is reached by compressed references (head and header read).
  // Both span several chunks, so a read planned from a known length shows.
  const Multihash a = add_vs(600);
  // 80 records make 128 + 1280 = 1408 bytes, just past one 1024-byte chunk.
  const Multihash b = add_vs(80);
  const std::vector<VectorCandidate> candidates = {
      aligned(10, a, 0, 600),    // range [128, 144)
      aligned(11, a, 257, 600),  // starts 4096 after the end of record 0: same range
      aligned(12, a, 515, 600),  // starts 4112 after record 257 ends: a range of its own
      reference(20, b, 128 + 7 * kRs), reference(21, b, 128 + 1 * kRs), hot(30, exact(300)),
  };
  // The pool starts in candidate order with 10 first; after exact scoring 10 must come last, so a
  // skipped rerank cannot pass.
  auto got = iter::rerank_pool(pool_of(candidates, {false, false, false, false, false, true}), request());
  ASSERT_TRUE(got.has_value()) << got.error().display();

  // Record i scores higher with a larger i.
  EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{12, 30, 11, 20, 21, 10}));
  // Record 300 comes from the hot payload and ranks between records 257 and 515, which shows that
  // read and in-memory vectors are sorted together.
  const std::map<TimeAnchor, float> expected = {{10, cosine(0)}, {11, cosine(257)}, {12, cosine(515)},
                                                {20, cosine(7)}, {21, cosine(1)},   {30, cosine(300)}};
  for (const ScoredCandidate& s : *got) EXPECT_EQ(s.score, expected.at(s.candidate->anchor)) << s.candidate->anchor;

  std::map<std::string, RecordingConnector::Read> reads;
  for (const auto& r : store->reads()) reads.emplace(r.path, r);
  ASSERT_EQ(reads.size(), 2u);
  const auto& ra = reads.at(key(a));
  // Records 0 and 257 are fetched as one range with everything between them, and record 515 as a
  // second one in the same request.
  EXPECT_EQ(ra.spans, spans_of({{128, 128 + 258 * kRs}, {128 + 515 * kRs, 128 + 516 * kRs}}, 128 + 600 * kRs));
  EXPECT_TRUE(ra.length_known);
  const auto& rb = reads.at(key(b));
  // The header goes into the same request as the records, because a reference says nothing about
  // what the object declares. Records 1 and 7 lie close enough together to form one range.
  EXPECT_EQ(rb.spans, spans_of({{0, 128}, {128 + kRs, 128 + 8 * kRs}}, 128 + 80 * kRs));
  EXPECT_TRUE(rb.length_known);
  // Only object B needed a head; the length of A followed from its bucket.
  EXPECT_EQ(store->heads(), 1u);
}

TEST_F(RerankTest, AlignedSourcesGiveTheLengthOnlyWhenOneHeaderFits) {
  // Positions 3 and 5 of a 100-record object (two chunks). Without one
  // agreed length the read discovers the length itself. A wrong length
  // would be found in the outboard and the read made again.
  const Multihash a = add_vs(100);
  struct Case {
    const char* name;
    uint64_t payload_len;
    uint64_t bucket_len_0;
    uint64_t bucket_len_1;
    bool length_known;
  };
  // With 11-byte records, 160 + 1100 = 1260 leaves 1060 after a 200-byte header, no multiple of
  // 11, so the count of 100 is certain. With 10-byte records, 1160 leaves 1000 or 960, and both
  // divide evenly, so neither count can be relied on. In the last case the second bucket holds two
  // records, yet its candidate claims position 5.
  const std::vector<Case> cases = {
      {"only the 160-byte header fits", 3, 160 + 100 * 11, 160 + 100 * 11, true},
      {"only the 200-byte header fits", 3, 200 + 100 * 11, 200 + 100 * 11, true},
      {"both headers fit", 2, 160 + 100 * 10, 160 + 100 * 10, false},
      {"no header fits", 3, 565, 565, false},
      {"shorter than either header", 3, 150, 150, false},
      {"lengths differ", 3, 160 + 100 * 11, 160 + 99 * 11, false},
      {"position past the count", 3, 160 + 100 * 11, 160 + 2 * 11, false},
  };
  for (const Case& c : cases) {
    // Drops the reads and outboard requests of the case before; length_known would otherwise
    // describe an older read.
    store->clear();
    // The bucket length made here is a placeholder; payload and bucket lengths are set from the
    // case just below.
    std::vector<VectorCandidate> candidates = {aligned(1, a, 3, 0), aligned(2, a, 5, 0)};
    for (size_t i = 0; i < 2; ++i) candidates[i].aligned->payload_len = c.payload_len;
    candidates[0].aligned->bucket_len = c.bucket_len_0;
    candidates[1].aligned->bucket_len = c.bucket_len_1;
    auto got = iter::rerank_pool(pool_of(candidates), request());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{2, 1})) << c.name;
    ASSERT_EQ(store->reads().size(), 1u) << c.name;
    EXPECT_EQ(store->reads()[0].length_known, c.length_known) << c.name;
    // Records 3 to 5 are read as [176, 224) in every case; not knowing the length changes how the
    // read is planned, not what it fetches.
    EXPECT_EQ(store->reads()[0].spans, spans_of({{128 + 3 * kRs, 128 + 6 * kRs}}, 128 + 100 * kRs)) << c.name;
    EXPECT_EQ(store->heads(), 0u) << c.name;
  }
}

TEST_F(RerankTest, EqualExactScoresKeepTheApproximateOrder) {
  const Multihash a = add_vs(4);
  // All four name record 2, through three kinds of source, and so score the same. Their anchors
  // are in no sorted order, so a sort by anchor would show.
  const std::vector<VectorCandidate> candidates = {aligned(9, a, 2, 4), aligned(4, a, 2, 4), hot(7, exact(2)),
                                                   reference(1, a, 128 + 2 * kRs)};
  auto got = iter::rerank_pool(pool_of(candidates, {false, false, true, false}), request());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{9, 4, 7, 1}));
}

TEST_F(RerankTest, NonFiniteQueryKeepsTheApproximateOrder) {
  const Multihash a = add_vs(4);
  // Every cosine with this query is NaN. The rerank still succeeds, and since NaN scores tie, the
  // pool order remains.
  query = {kNaN, 0.0f, 0.0f, 0.0f};
  const std::vector<VectorCandidate> candidates = {aligned(1, a, 0, 4), aligned(2, a, 3, 4), hot(3, exact(1))};
  auto got = iter::rerank_pool(pool_of(candidates, {false, false, true}), request());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{1, 2, 3}));
  for (const ScoredCandidate& s : *got) EXPECT_TRUE(std::isnan(s.score));
}

TEST_F(RerankTest, RefusalsWithTheirTexts) {
  // The widest field: the last aligned record start below 2^64 has no room
  // for its record.
  constexpr uint32_t kWideDim = 0xFFFFFFFF;
  constexpr uint64_t kWideRs = uint64_t{kWideDim} * 4;
  // The offset is a whole number of records past 128, and that number, about 2^30, fits 32 bits.
  // It therefore passes the alignment and ordinal checks, and only adding the record's length
  // overflows.
  constexpr uint64_t kLastWideOffset = 128 + (std::numeric_limits<uint64_t>::max() - 128) / kWideRs * kWideRs;
  static_assert(kLastWideOffset > std::numeric_limits<uint64_t>::max() - kWideRs);
  const Multihash good = add_vs(4);
  const Multihash wide = add_vs(4, kModality, 2 * kRs);
  // Same dimension and record size as the field, so the modality text in the header is the one
  // difference.
  const Multihash other = add_vs(4, "embedding.f32.dim=4.other");
  // 100 bytes cannot hold the 128-byte header, so the refusal can rest on the length from the
  // head.
  const Multihash tiny = add_object(std::vector<uint8_t>(100, 7));
  const Multihash absent = hash_of("no such object");
  const std::string g = good.to_base32();

  struct Case {
    const char* name;
    std::vector<VectorCandidate> candidates;
    DatasetError::Kind kind;
    // A message that ends in a space is a prefix; the text after it comes from the layer below and
    // is not compared.
    std::string message;
    uint32_t dim = kDim;
    std::function<void(RecordingConnector&)> setup = nullptr;
  };
  // Offset 130 is 2 past the first record and 16 does not divide 2; offset 127 lies inside the
  // header. With 2^32 records skipped, the ordinal is one more than 32 bits can hold. In the cut
  // case four records end at 128 + 64 = 192, so one byte less gives the 191 in the text.
  const std::vector<Case> cases = {
      {"zero dimension",
       {aligned(1, good, 0, 4)},
       DatasetError::Kind::Protocol,
       "cannot rerank a field whose published dimension is zero",
       0},
      {"offset 130",
       {reference(6, good, 130)},
       DatasetError::Kind::Protocol,
       "compressed reference at anchor 6 has unaligned exact-vector offset 130"},
      {"offset 127",
       {reference(6, good, 127)},
       DatasetError::Kind::Protocol,
       "compressed reference at anchor 6 has unaligned exact-vector offset 127"},
      {"ordinal outside u32",
       {reference(6, good, 128 + (uint64_t{1} << 32) * kRs)},
       DatasetError::Kind::Protocol,
       "compressed reference at anchor 6 has exact-vector ordinal outside u32"},
      {"range overflow",
       {reference(6, good, kLastWideOffset)},
       DatasetError::Kind::Protocol,
       text::cat("exact-vector byte range overflows for VS `", g, "`"),
       kWideDim},
      {"HEAD fails",
       {reference(6, absent, 128)},
       DatasetError::Kind::Connector,
       text::cat("HEAD exact-vector VS `", absent.to_base32(), "`: ")},
      {"HEAD without length",
       {reference(6, good, 128)},
       DatasetError::Kind::Connector,
       text::cat("HEAD exact-vector VS `", g, "` returned no content length"),
       kDim,
       [](RecordingConnector& c) { c.head_without_size = true; }},
      {"object shorter than a header",
       {reference(6, tiny, 128)},
       DatasetError::Kind::Protocol,
       text::cat("exact-vector VS `", tiny.to_base32(), "` is only 100 bytes, shorter than its 128-byte header")},
      {"record size",
       {reference(6, wide, 128)},
       DatasetError::Kind::Protocol,
       text::cat("exact-vector VS `", wide.to_base32(), "` stores 32-byte records but the field requires 16")},
      {"modality",
       {reference(6, other, 128)},
       DatasetError::Kind::Protocol,
       text::cat("exact-vector VS `", other.to_base32(),
                 "` declares modality `embedding.f32.dim=4.other`, expected `embedding.f32.dim=4.bucketed`")},
      // The header's records fill the object, so the verified read already
      // refuses a reference past them.
      {"reference past the records",
       {reference(6, good, 128), reference(7, good, 128 + 4 * kRs)},
       DatasetError::Kind::Protocol,
       text::cat("rerank VS verified multi-range `", g, "`: ")},
      {"aligned read of a missing object",
       {aligned(6, absent, 0, 4)},
       DatasetError::Kind::Connector,
       text::cat("rerank VS verified multi-range `", absent.to_base32(), "`: ")},
      // The backend answers the data read with a chunk missing or cut.
      {"chunk count",
       {aligned(6, good, 0, 4), aligned(7, good, 3, 4)},
       DatasetError::Kind::Connector,
       text::cat("rerank VS verified multi-range `", g,
                 "`: backend error: verified multi-range returned 0 chunks for 1 ranges"),
       kDim,
       [](RecordingConnector& c) { c.drop_last_chunk = true; }},
      {"chunk too short",
       {aligned(6, good, 0, 4), aligned(7, good, 3, 4)},
       DatasetError::Kind::Protocol,
       text::cat("rerank VS verified multi-range `", g,
                 "`: aligned data span mismatch: expected [0, 192), got [0, 191)"),
       kDim,
       [](RecordingConnector& c) { c.cut_last_chunk = true; }},
  };
  for (const Case& c : cases) {
    // The switches live in the shared store, so they are cleared before a case sets its own.
    store->head_without_size = store->drop_last_chunk = store->cut_last_chunk = false;
    if (c.setup) c.setup(*store);
    iter::RerankRequest req = request();
    req.dim = c.dim;
    auto got = iter::rerank_pool(pool_of(c.candidates), req);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().display();
    EXPECT_EQ(text_of(got.error()).substr(0, c.message.size()), c.message) << c.name;
    // Messages without the trailing space have to match to the last character.
    if (c.message.back() != ' ') {
      EXPECT_EQ(text_of(got.error()), c.message) << c.name;
    }
  }
}

TEST_F(RerankTest, ReadsAreVerified) {
  // Bytes stored under an address they do not hash to are refused.
  const Multihash a = add_vs(4);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<ByteView> records;
  // The same four records in reverse order give a well-formed object of equal length, so neither
  // header nor size betrays the swap.
  for (uint32_t i = 0; i < 4; ++i) payloads.push_back(vector::f32_to_le_bytes(exact(3 - i)));
  for (const auto& p : payloads) records.emplace_back(p);
  const std::vector<uint8_t> forged = VectorStorage::encode(kModality, kRs, records).value();
  // Replaces the object's bytes only. The outboard made for the original stays in place, and the
  // read is checked against it.
  ASSERT_TRUE(store->inner().put(key(a), Bytes::copy_from(forged), PutPrecondition::none()));
  const std::vector<VectorCandidate> candidates = {aligned(1, a, 0, 4)};
  auto got = iter::rerank_pool(pool_of(candidates), request());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::Protocol) << got.error().display();
  EXPECT_EQ(text_of(got.error()).rfind(text::cat("rerank VS verified multi-range `", a.to_base32(), "`: "), 0), 0u)
      << text_of(got.error());
}

}  // namespace dataset_query_vector_test
}  // namespace kelvora

// ---------------------------------------------------------------- scoring

namespace kelvora {
namespace dataset_query_vector_test {

// Cosine scoring is given a query of unit length here, which is also what the whole-query test
// normalizes to when it checks scores.
std::vector<float> cosine_query(std::vector<float> v) { return vector::l2_normalize(v); }

// Drives score_candidates directly on hand-made lists, with rerank switched off by the Approximate
// mode. Tests fill `cold_` and `hot_` and then call score(); the results point into those two
// lists, so refilling one makes earlier results unusable.
class ScoreTest : public ::testing::Test {
 protected:
  // `table` and `position` matter only for fields with several tables, where they decide which
  // copy of an anchor is kept.
  VectorCandidate cold(TimeAnchor anchor, const std::vector<float>& v, uint32_t table = 0, uint32_t position = 0) {
    VectorCandidate c = bare(anchor);
    c.payload = Bytes::copy_from(vector::f32_to_le_bytes(v));
    c.table = table;
    c.spatial_key = "01";
    c.position = position;
    return c;
  }
  // Scores `cold` and `hot` under `modality` with every anchor visible
  // unless `hidden`, no rerank.
  Result<std::vector<ScoredCandidate>, DatasetError> score(std::string_view modality_text,
                                                           const std::vector<float>& query, uint64_t pool = 100,
                                                           std::vector<TimeAnchor> hidden = {},
                                                           bool field_rerank = false) {
    // The modality and query are copied into members because the request refers to them and does
    // not own them.
    modality = ModalityTag::parse(modality_text).value();
    query_ = query;
    iter::ScoreRequest r;
    r.cold = cold_;
    r.hot = hot_;
    r.query = query_;
    // `hidden` is captured by value, so the predicate does not depend on the caller's list.
    r.visible = [hidden](TimeAnchor a) { return std::ranges::find(hidden, a) == hidden.end(); };
    r.pool = pool;
    r.modality = &modality;
    r.dim = kDim;
    r.rerank_mode = RerankMode::Approximate;
    r.field_rerank = field_rerank;
    // A null compressor means that cold payloads are raw floats.
    r.compressor = compressor ? &*compressor : nullptr;
    r.prepared = prepared ? &*prepared : nullptr;
    r.dataset = dataset.get();
    return iter::score_candidates(r);
  }
  static std::vector<TimeAnchor> anchors(const std::vector<ScoredCandidate>& list) {
    std::vector<TimeAnchor> out;
    for (const ScoredCandidate& s : list) out.push_back(s.candidate->anchor);
    return out;
  }

  std::vector<VectorCandidate> cold_;
  std::vector<VectorCandidate> hot_;
  std::vector<float> query_;
  std::optional<VectorCompressor> compressor;
  std::optional<PreparedQuery> prepared;
  ModalityTag modality = ModalityTag::parse(kModality).value();
  std::unique_ptr<Dataset> dataset = std::make_unique<Dataset>(
      MemoryConnector::create(), RefName::parse("main").value(), Schema{}, hash_of("timeline"), std::nullopt);
};

constexpr std::string_view kL2 = "embedding.f32.dim=4.metric=l2.bucketed";

TEST_F(ScoreTest, TiesAndNonFiniteQueries) {
  // 5 and 3 tie, 9 scores best, 7 (hot) worst under both metrics.
  const std::vector<float> near = {1, 0, 0, 0};
  const std::vector<float> tie = {0.5f, 0.5f, 0, 0};
  // Anchor 5 is listed before 3 on purpose: the two tie, and the metrics break the tie
  // differently.
  cold_ = {cold(5, tie), cold(3, tie), cold(9, near)};
  hot_ = {cold(7, {-1, 0, 0, 0})};
  struct Case {
    const char* name;
    std::string_view modality;
    std::vector<float> query;
    std::vector<TimeAnchor> expected;
    bool all_nan = false;
  };
  // Under cosine the list order decides, so 5 precedes 3; under L2 the smaller anchor goes first.
  // A NaN query is accepted under cosine and makes all scores equal in rank, so cold entries keep
  // their order and the hot one follows.
  const std::vector<Case> cases = {
      {"cosine ties keep list order", kModality, cosine_query({1, 0, 0, 0}), {9, 5, 3, 7}},
      {"l2 ties by ascending anchor", kL2, {1, 0, 0, 0}, {9, 3, 5, 7}},
      {"cosine NaN query keeps list order", kModality, {kNaN, 0, 0, 0}, {5, 3, 9, 7}, true},
  };
  for (const Case& c : cases) {
    auto got = score(c.modality, c.query);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(anchors(*got), c.expected) << c.name;
    for (const ScoredCandidate& s : *got) EXPECT_EQ(std::isnan(s.score), c.all_nan) << c.name;
  }
  auto l2 = score(kL2, {1, 0, 0, 0});
  ASSERT_TRUE(l2.has_value());
  // L2 scores are negated squared distances, so that higher is better under both metrics. Anchor 9
  // equals the query and scores zero; the tied records score -(0.25 + 0.25) = -0.5.
  EXPECT_EQ((*l2)[0].score, -0.0f);
  EXPECT_EQ((*l2)[1].score, -0.5f);
  EXPECT_TRUE((*l2)[3].hot);
}

TEST_F(ScoreTest, EveryPoolIsAPrefixOfTheFullOrder) {
  // Ties, a NaN record (cosine only) and anchors out of list order: a pool
  // smaller than the list keeps exactly the first entries of the full order.
  const std::vector<float> tie = {0.5f, 0.5f, 0, 0};
  struct Case {
    const char* name;
    std::string_view modality;
    std::vector<float> query;
    std::vector<VectorCandidate> cold;
  };
  // The L2 list has no NaN record because L2 refuses values that are not finite. For cosine the
  // full order is 5, 4, 8, 3, 1, 9, 2, 7, so a pool of 3 cuts between the tied anchors 8 and 3,
  // and larger ones cut through the NaN entries.
  const std::vector<Case> cases = {
      {"cosine",
       kModality,
       cosine_query({1, 0, 0, 0}),
       {cold(8, tie), cold(2, {kNaN, 0, 0, 0}), cold(5, {1, 0, 0, 0}), cold(3, tie), cold(9, {0, 1, 0, 0}),
        cold(1, tie), cold(7, {kNaN, 1, 0, 0}), cold(4, {1, 0, 0, 0})}},
      {"l2",
       kL2,
       {1, 0, 0, 0},
       {cold(8, tie), cold(5, {1, 0, 0, 0}), cold(3, tie), cold(9, {0, 1, 0, 0}), cold(1, tie), cold(4, {1, 0, 0, 0}),
        cold(6, tie)}},
  };
  for (const Case& c : cases) {
    cold_ = c.cold;
    hot_.clear();
    // A pool as large as the list cuts nothing and gives the reference order.
    auto full = score(c.modality, c.query, c.cold.size());
    ASSERT_TRUE(full.has_value()) << c.name << ": " << full.error().display();
    const std::vector<TimeAnchor> order = anchors(*full);
    // Starts at 0, where the result has to be empty, and runs up to one less than the list.
    for (uint64_t pool = 0; pool < c.cold.size(); ++pool) {
      auto cut = score(c.modality, c.query, pool);
      ASSERT_TRUE(cut.has_value()) << c.name;
      EXPECT_EQ(anchors(*cut), std::vector<TimeAnchor>(order.begin(), order.begin() + static_cast<ptrdiff_t>(pool)))
          << c.name << " pool " << pool;
    }
  }
}

TEST_F(ScoreTest, PoolsCutFromEstimatesEqualTheExactOrder) {
  // Records whose exact scores differ only in their last bits (closer than
  // the estimates can tell apart), exact ties, records without an estimate
  // (NaN, infinite, zero and tiny values) and a hot one: every pool smaller
  // than the list is the prefix of the fully exact order, scores included.
  std::mt19937 rng(9);
  // The steps are small enough that most records differ from `base` only in the last few bits of
  // each component.
  std::uniform_int_distribution<int> ulps(-40, 40);
  const std::vector<float> base = {0.3f, -0.7f, 0.2f, 0.6f};
  cold_.clear();
  for (uint32_t i = 0; i < 120; ++i) {
    std::vector<float> v = base;
    // Adding to the integer form of a finite, nonzero float moves it by that many representable
    // steps.
    for (float& x : v) x = std::bit_cast<float>(std::bit_cast<int32_t>(x) + ulps(rng));
    // Every seventh record is an exact tie. Every eleventh gets a quite different vector, and
    // since that line runs second, it wins for i = 0 and i = 77.
    if (i % 7 == 0) v = {0.3f, -0.7f, 0.2f, 0.6f};
    if (i % 11 == 0) v = {-0.3f, 0.7f, 0.25f, 0.1f};
    // Anchors fall as the list goes on, so ties sorted by anchor would come out reversed.
    cold_.push_back(cold(1000 - i, v, 0, i));
  }
  cold_.push_back(cold(5, {kNaN, 0, 0, 0}));
  cold_.push_back(cold(6, {std::numeric_limits<float>::infinity(), 0, 0, 0}));
  cold_.push_back(cold(7, {0, 0, 0, 0}));
  cold_.push_back(cold(8, {1e-30f, -1e-30f, 0, 0}));
  hot_ = {cold(9, base)};
  const std::vector<float> q = cosine_query({0.31f, -0.69f, 0.2f, 0.61f});
  // 120 near records, four special ones and one hot make 125, so the largest pool tried below,
  // 124, leaves out a single entry.
  const size_t total = cold_.size() + hot_.size();
  auto full = score(kModality, q, total);
  ASSERT_TRUE(full.has_value()) << full.error().display();
  for (const ScoredCandidate& s : *full) {
    const float want = vector::cosine_to_record(q, s.candidate->payload.view());
    // Scores are compared bit by bit, which also tells 0.0 from -0.0. NaN is matched as a class,
    // since its bits may vary.
    EXPECT_TRUE(std::bit_cast<uint32_t>(s.score) == std::bit_cast<uint32_t>(want) ||
                (std::isnan(s.score) && std::isnan(want)));
  }
  for (const uint64_t pool : {1, 2, 10, 30, 60, 119, 124}) {
    auto cut = score(kModality, q, pool);
    ASSERT_TRUE(cut.has_value()) << pool;
    ASSERT_EQ(cut->size(), pool);
    for (size_t i = 0; i < pool; ++i) {
      // Comparing pointers proves that the very same record was kept, not merely one with an equal
      // score.
      EXPECT_EQ((*cut)[i].candidate, (*full)[i].candidate) << "pool " << pool << " entry " << i;
      EXPECT_EQ(std::bit_cast<uint32_t>((*cut)[i].score), std::bit_cast<uint32_t>((*full)[i].score))
          << "pool " << pool << " entry " << i;
    }
  }
}

TEST_F(ScoreTest, L2GuardAndScoreFailures) {
  // Close to the largest float: the difference of `big` and `-big` is 6e38, and its square is far
  // beyond what a float can hold.
  const float big = 3e38f;
  struct Case {
    const char* name;
    std::vector<float> payload;
    std::vector<float> query;
    bool field_rerank;
    bool with_compressor;
    std::string error;
  };
  // The first two cases use harmless vectors, so the refusal comes from the field's settings
  // alone. The others use neither rerank nor compressor and fail on the values or lengths. Unlike
  // cosine, L2 turns a value that is not finite into an error and does not rank it last.
  const std::vector<Case> cases = {
      {"rerank declared", {1, 0, 0, 0}, {1, 0, 0, 0}, true, false, "protocol: L2 compression/rerank is unsupported"},
      {"compressor", {1, 0, 0, 0}, {1, 0, 0, 0}, false, true, "protocol: L2 compression/rerank is unsupported"},
      {"infinite component",
       {INFINITY, 0, 0, 0},
       {1, 0, 0, 0},
       false,
       false,
       "protocol: L2 index: nonfinite score component"},
      {"NaN query", {1, 0, 0, 0}, {kNaN, 0, 0, 0}, false, false, "protocol: L2 index: nonfinite score component"},
      {"distance past f32",
       {big, big, 0, 0},
       {-big, 0, 0, 0},
       false,
       false,
       "protocol: L2 index: squared distance does not fit the public f32 score"},
      {"query of another length",
       {1, 0, 0, 0},
       {1, 0, 0},
       false,
       false,
       "protocol: L2 index: score dimension mismatch"},
      {"record of another length",
       {1, 0, 0},
       {1, 0, 0, 0},
       false,
       false,
       "protocol: vector record at anchor 4 holds 12 bytes, but the field declares dim 4 (16 bytes)"},
  };
  for (const Case& c : cases) {
    cold_ = {cold(4, c.payload)};
    // Cleared in each round, because a compressor left from the case before would give its error
    // instead.
    compressor.reset();
    if (c.with_compressor) {
      // The plainest compressor there is, raw floats; its mere presence is enough for L2 to
      // refuse.
      compressor = VectorCompressor{.algorithm = std::string(kRawF32Algorithm),
                                    .metric = "cosine",
                                    .dim = kDim,
                                    .code_bytes = 4 * kDim,
                                    .supports_decode = true,
                                    .params = RawF32Params{}};
    }
    auto got = score(kL2, c.query, 100, {}, c.field_rerank);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().display(), c.error) << c.name;
  }
}

TEST_F(ScoreTest, MultiTableCandidatesAreKeptOncePerAnchor) {
  constexpr std::string_view kThree = "embedding.f32.dim=4.bucketed.tables=3";
  const std::vector<float> a = {1, 0, 0, 0};
  const std::vector<float> b = {0, 1, 0, 0};
  // Anchor 8 from tables 2, 0 and 1 with equal bytes: one entry, the record
  // of table 0 (position 0 before 4 within it).
  cold_ = {cold(8, a, 2), cold(6, b, 0), cold(8, a, 0, 4), cold(8, a, 1), cold(8, a, 0, 0)};
  auto got = score(kThree, cosine_query({1, 1, 0, 0}));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(anchors(*got), (std::vector<TimeAnchor>{8, 6}));
  // Index 4 is the copy at table 0, position 0. It is listed last, so the choice follows table and
  // position and not the order of arrival.
  EXPECT_EQ((*got)[0].candidate, &cold_[4]);

  // Differing bytes for one anchor name both tables and the table count.
  cold_ = {cold(8, a, 2), cold(6, b, 0), cold(8, b, 1)};
  // Anchor 8 now has vector `a` in table 2 and `b` in table 1, and the text names the tables in
  // list order.
  got = score(kThree, cosine_query({1, 1, 0, 0}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(),
            "protocol: anchor 8 holds different vector bytes in two records (tables 2 and 1) of a tables=3 field; they "
            "disagree about one Item, and a query must not choose between them");
  // A hidden disagreeing record is never compared.
  got = score(kThree, cosine_query({1, 1, 0, 0}), 100, {8});
  // Hiding anchor 8 turns the error into a plain result, so visibility is applied before records
  // are compared.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{6}));

  // One table: repeated anchors are not merged.
  cold_ = {cold(8, a), cold(8, b)};
  got = score(kModality, cosine_query({1, 1, 0, 0}));
  ASSERT_TRUE(got.has_value());
  // Both records of anchor 8 stay, although their bytes differ: the agreement check belongs to
  // fields with several tables.
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(ScoreTest, VisibilityAndPool) {
  cold_ = {cold(1, {1, 0, 0, 0}), cold(2, {0.9f, 0.1f, 0, 0}), cold(3, {0.8f, 0.2f, 0, 0})};
  hot_ = {cold(4, {1, 0.05f, 0, 0}), cold(5, {1, 0.01f, 0, 0})};
  // Anchors 1 and 5 would rank first and second but are hidden. The pool of 3 is still full, so
  // hidden candidates take up no places in it.
  auto got = score(kModality, cosine_query({1, 0, 0, 0}), 3, {1, 5});
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(anchors(*got), (std::vector<TimeAnchor>{4, 2, 3}));
  // A pool of zero is a valid request with an empty answer.
  got = score(kModality, cosine_query({1, 0, 0, 0}), 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

TEST_F(ScoreTest, HotCandidatesOfACompressedFieldAreEncodedFirst) {
  // The same vector stored as a code and held raw in the HotShard scores
  // the same.
  constexpr uint32_t kWide = 64;
  // One bit per dimension with correction factors, which makes a lossy code; equal scores below
  // therefore need both sides to be encoded the same way.
  RabitqParams p{.version = 1, .rotation_seed = {}, .bits_per_dim = 1, .with_correction_factors = true};
  compressor = VectorCompressor{.algorithm = std::string(kRabitqCosineAlgorithm),
                                .metric = "cosine",
                                .dim = kWide,
                                .code_bytes = *vector_compressor::rabitq_code_length(kWide, p),
                                .supports_decode = true,
                                .params = p};
  std::vector<float> v(kWide), w(kWide), q(kWide);
  for (uint32_t i = 0; i < kWide; ++i) {
    v[i] = std::sin(static_cast<float>(i));
    w[i] = std::cos(static_cast<float>(i));
    // The query is `v` with a small share of `w`, so candidates made from `v` must rank above the
    // one made from `w`.
    q[i] = v[i] + 0.1f * w[i];
  }
  q = vector::l2_normalize(q);
  // Prepared from the normalized query, the same vector that goes into the request as `query`; the
  // two have to stay in step.
  prepared = compressor->prepare_query(q).value();
  VectorCandidate stored = bare(1);
  stored.payload = Bytes::copy_from(compressor->encode_vector(v).value());
  VectorCandidate other = bare(2);
  other.payload = Bytes::copy_from(compressor->encode_vector(w).value());
  // The better candidate is listed second, so it cannot come first through list order.
  cold_ = {other, stored};
  VectorCandidate raw = bare(3);
  raw.payload = Bytes::copy_from(vector::f32_to_le_bytes(v));
  hot_ = {raw};
  modality = ModalityTag::parse(kModality).value();
  // Built by hand because score() fixes the dimension at 4 and this field has 64.
  iter::ScoreRequest r;
  r.cold = cold_;
  r.hot = hot_;
  r.query = q;
  r.visible = [](TimeAnchor) { return true; };
  r.pool = 10;
  r.modality = &modality;
  r.dim = kWide;
  r.rerank_mode = RerankMode::Approximate;
  r.compressor = &*compressor;
  r.prepared = &*prepared;
  r.dataset = dataset.get();
  auto got = iter::score_candidates(r);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Anchors 1 and 3 tie, and the cold one goes first; the hot one is marked as such.
  ASSERT_EQ(anchors(*got), (std::vector<TimeAnchor>{1, 3, 2}));
  EXPECT_EQ((*got)[0].score, (*got)[1].score);
  EXPECT_TRUE((*got)[1].hot);

  // A hot payload that is no vector of the field's dimension.
  hot_[0].payload = Bytes::copy_from(vector::f32_to_le_bytes(std::vector<float>{1, 2}));
  // Assigned again after the payload changed, so that the request refers to the current list.
  r.hot = hot_;
  got = iter::score_candidates(r);
  ASSERT_FALSE(got.has_value());
  // Two floats cannot be encoded for 64 dimensions. The error names the encoding step, and the
  // rest of its text belongs to the compressor and is not compared.
  EXPECT_EQ(got.error().display().rfind("protocol: compressor.encode of a hot candidate: ", 0), 0u)
      << got.error().display();
}

}  // namespace dataset_query_vector_test
}  // namespace kelvora

// ---------------------------------------------------------------- whole query

namespace kelvora {
namespace dataset_query_vector_test {

constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
using test::four_cell_embedding;
using test::kLsh;
using test::spec_of;
using test::stored_vector;
// Length 2 on purpose: the query is not normalized, so the scores show whether query_vector does
// that itself.
const std::vector<float> kQuery = {2.0f, 0.0f, 0.0f, 0.0f};

// Runs query_vector against a dataset written through the normal append path. Handles opened on
// the same store stand for separate readers and writers, which is how the tests tell a handle's
// own view from the Manifest currently published.
class QueryVectorTest : public test::DatasetFixture {
 protected:
  // A new store holding `main`, anchors 1 to 6 appended to `emb`.
  void SetUp() override {
    store = std::make_shared<test::RecordingConnector>(MemoryConnector::create());
    // Three fields for three outcomes: `emb` has no embedding spec, `bound` gets one attached
    // below, and `n` is no embedding at all.
    Schema schema = test::schema_of({{"emb", false, four_cell_embedding()},
                                     {"bound", false, four_cell_embedding()},
                                     {"n", false, FieldKind::Scalar{ScalarType::Int}}});
    ASSERT_TRUE(schema.attach_embed_spec("bound", spec_of()));
    ASSERT_NO_FATAL_FAILURE(create(std::move(schema), kNonce));
    append(*ds, {1, 2, 3, 4, 5, 6});
  }

  static void append(Dataset& handle, const std::vector<uint64_t>& anchors) {
    test::append_vectors(handle, anchors, false);
  }
  std::unique_ptr<Dataset> open() { return test::open_dataset(store); }
  // Publishes, as another writer would, a child of the Ref's head whose
  // tombstone head lists `anchors`.
  void delete_elsewhere(const std::vector<uint64_t>& anchors) {
    test::publish_deletes_elsewhere(store, *store->inner(), "main", anchors);
  }

  // Uses the defaults for nprobe, pool size and rerank mode, so that each case changes only what
  // it tests. `kQuery` is a global, so the query outlives every request.
  static iter::VectorQuery request(uint64_t top_k = 3) {
    iter::VectorQuery q;
    q.query = kQuery;
    q.top_k = top_k;
    return q;
  }
  static std::vector<TimeAnchor> anchors(const std::vector<iter::VectorHit>& hits) {
    std::vector<TimeAnchor> out;
    for (const iter::VectorHit& h : hits) out.push_back(h.anchor);
    return out;
  }
  // Reduces the hits to their anchors and passes an error through unchanged.
  Result<std::vector<TimeAnchor>, DatasetError> ranked(const Dataset& handle, const iter::VectorQuery& q,
                                                       std::string_view field = "emb") {
    auto hits = iter::query_vector(handle, field, q);
    if (!hits) return std::unexpected(hits.error());
    return anchors(*hits);
  }
};

TEST_F(QueryVectorTest, HitsComeBestFirstWithTheirScores) {
  auto hits = iter::query_vector(*ds, "emb", request(4));
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  ASSERT_EQ(anchors(*hits), (std::vector<TimeAnchor>{1, 2, 3, 4}));
  const std::vector<float> q = vector::l2_normalize(kQuery);
  for (const iter::VectorHit& h : *hits) {
    // Equality without a tolerance: the reported score is the cosine of the stored vector with the
    // normalized query.
    EXPECT_EQ(h.score, vector::cosine_to_record(q, Bytes::copy_from(vector::f32_to_le_bytes(stored_vector(h.anchor))).view()))
        << h.anchor;
  }
  struct Case {
    const char* name;
    uint64_t top_k;
    std::optional<uint64_t> pool;
    std::vector<TimeAnchor> expected;
  };
  // A pool equal to `top_k` is the smallest one allowed. Asking for ten of six stored vectors
  // gives all six and no error, and `top_k` 0 gives an empty list.
  const std::vector<Case> cases = {
      {"top_k 0 without a pool size", 0, std::nullopt, {}},
      {"pool size equal to top_k", 2, 2, {1, 2}},
      {"more wanted than stored", 10, std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"nprobe 1 reaches the query's own cell", 1, std::nullopt, {1}},
  };
  for (const Case& c : cases) {
    iter::VectorQuery q = request(c.top_k);
    q.rerank_pool_size = c.pool;
    // The case is recognized by its name, so renaming it would silently drop the nprobe setting.
    if (std::string_view(c.name).starts_with("nprobe")) q.nprobe = 1;
    auto got = ranked(*ds, q);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST_F(QueryVectorTest, RefusalsInOrder) {
  const EmbeddingSpec bound = spec_of();
  const EmbeddingSpec other = spec_of("org/model@v2");
  const std::string bound_id = bound.spec_id().to_base32();
  const std::string other_id = other.spec_id().to_base32();
  // Two cases rely on the specs having different ids; with equal ids neither mismatch would arise.
  ASSERT_NE(bound_id, other_id);
  const std::string kPoolText = DatasetError::config("rerank_pool_size must be positive and at least top_k").display();
  const std::string kGraphText =
      DatasetError::config("nprobe, rerank_pool_size and rerank_mode apply to partition indexes, not graphs").display();
  // `edit` changes the request or the handle before the query and may be null. A `display` that
  // ends in ": " is compared as a prefix only.
  struct Case {
    const char* name;
    std::string field;
    std::function<void(iter::VectorQuery&, Dataset&)> edit;
    std::string display;
    // Whether the refusal comes before anything is read.
    bool before_reads = false;
  };
  // Declares the graph field in this handle's view alone. Nothing is ever stored for it, so a
  // query that gets past the refusals ends at the missing FieldTrack.
  auto graph = [](Dataset& d) {
    test::install_edited_view(d, [&](DatasetView& v) {
      ASSERT_TRUE(v.schema.add_field({"g", false, four_cell_embedding("tessal.vamana-cosine")}));
    });
  };
  // Cases with two faults fix the order of the checks: with an undeclared field and a pool of 0,
  // the pool is reported. The default `top_k` is 3, so a pool of 2 is already too small. Up to the
  // modality check nothing may be read; the later cases need the Ref, the Manifest or its
  // registry.
  const std::vector<Case> cases = {
      {"pool size 0", "emb", [](auto& q, auto&) { q.rerank_pool_size = 0; }, kPoolText, true},
      {"pool size below top_k", "emb", [](auto& q, auto&) { q.rerank_pool_size = 2; }, kPoolText, true},
      {"pool size checked before the field", "nope", [](auto& q, auto&) { q.rerank_pool_size = 0; }, kPoolText, true},
      {"undeclared field", "nope", nullptr, DatasetError::schema("field `nope` not declared in schema").display(),
       true},
      {"not an embedding", "n", nullptr,
       DatasetError::schema("queryVector on field `n` which is kind scalar (not Embedding)").display(), true},
      {"bound field without spec id", "bound", nullptr,
       DatasetError::embedding_identity_required("queryVector", "bound", bound.spec_id()).display(), true},
      {"bound field with another spec id", "bound", [&](auto& q, auto&) { q.spec_id = other.spec_id(); },
       DatasetError::embedding_identity_mismatch("queryVector", "bound", bound.spec_id(), other.spec_id()).display(),
       true},
      {"legacy field with a spec id", "emb", [&](auto& q, auto&) { q.spec_id = bound.spec_id(); },
       DatasetError::unexpected_embedding_identity("queryVector", "emb", bound.spec_id()).display(), true},
      {"graph field with a restriction", "g",
       [&](auto& q, auto& d) {
         // Static because the request keeps only a pointer to the set, which has to stay valid
         // after this lambda returns.
         static const std::unordered_set<uint64_t> only = {1};
         q.restriction = &only;
         // A second fault next to the restriction; the expected text shows that the restriction is
         // reported first.
         q.rerank_mode = RerankMode::Approximate;
         graph(d);
       },
       DatasetError::not_yet_implemented("queryVector", "restricted or partition-traced graph queries").display(),
       true},
      {"graph field asked for approximate", "g",
       [&](auto& q, auto& d) {
         q.rerank_mode = RerankMode::Approximate;
         graph(d);
       },
       kGraphText, true},
      {"graph field given nprobe", "g",
       [&](auto& q, auto& d) {
         q.nprobe = 4;
         graph(d);
       },
       kGraphText, true},
      // Past the refusals the graph query runs; a field never stored has no
      // binding.
      {"graph field otherwise", "g", [&](auto&, auto& d) { graph(d); },
       DatasetError::config("field `g` has no FieldTrack").display(), true},
      {"query of another dim", "emb", [](auto& q, auto&) { q.query = std::span(kQuery).first(3); },
       DatasetError::schema("queryVector query dim 3 != schema dim 4 for field `emb`").display(), true},
      {"no FieldTrack", "emb",
       [](auto&, auto& d) { test::unbind_field(d, "emb"); },
       "config: field `emb` has no FieldTrack", true},
      {"modality that does not parse", "emb",
       [](auto&, auto& d) { test::set_bound_modality(d, "emb", "x"); },
       text::cat("protocol: modality `x`: ", ModalityTag::parse("x").error().display()), true},
      {"Ref gone", "emb",
       [](auto&, auto& d) { test::rename_handle(d, RefName::parse("gone").value()); },
       "connector: open ref: " + OpenError::ref_not_found("gone").display()},
      {"registry entry missing", "emb",
       [](auto&, auto& d) {
         test::set_bound_modality(d, "emb", "embedding.f32.dim=4.other");
       },
       "protocol: queryVector: "},
      {"registry names a spec the Schema does not", "bound",
       [](auto&, auto& d) {
         // Removing and adding the field again strips its spec from the view, while the registry
         // in the store keeps it.
         test::install_edited_view(d, [&](DatasetView& v) { ASSERT_TRUE(v.schema.remove_field("bound")); });
         test::install_edited_view(d, [&](DatasetView& v) { ASSERT_TRUE(v.schema.add_field({"bound", false, four_cell_embedding()})); });
       },
       "protocol: queryVector: legacy field `bound` is bound to identified registry spec " + bound_id},
      {"Schema names a spec the registry omits", "emb",
       [&](auto& q, auto& d) {
         test::install_edited_view(d, [&](DatasetView& v) { ASSERT_TRUE(v.schema.attach_embed_spec("emb", bound)); });
         q.spec_id = bound.spec_id();
       },
       "protocol: queryVector: Manifest registry for field `emb` omits required embedding spec " + bound_id},
      {"registry and Schema name different specs", "bound",
       [&](auto& q, auto& d) {
         // Query and Schema agree on the other spec here, so the early identity check passes and
         // only the registry disagrees.
         test::install_edited_view(d, [&](DatasetView& v) { ASSERT_TRUE(v.schema.attach_embed_spec("bound", other)); });
         q.spec_id = other.spec_id();
       },
       "protocol: queryVector: Manifest registry for field `bound` names embedding spec " + bound_id +
           ", but Schema names " + other_id},
      {"nprobe 0", "emb", [](auto& q, auto&) { q.nprobe = 0; }, "protocol: query_vectors_resolved: "},
  };
  // Edits change the handle and not the store, so opening a new one for each case keeps them
  // apart.
  for (const Case& c : cases) {
    auto handle = open();
    ASSERT_NE(handle, nullptr);
    iter::VectorQuery q = request();
    if (c.edit) c.edit(q, *handle);
    // Comes after opening and editing, so that only calls made by the query itself remain.
    store->clear();
    auto got = iter::query_vector(*handle, c.field, q);
    ASSERT_FALSE(got.has_value()) << c.name;
    const std::string display = got.error().display();
    if (c.display.ends_with(": ")) {
      EXPECT_TRUE(display.starts_with(c.display)) << c.name << ": " << display;
    } else {
      EXPECT_EQ(display, c.display) << c.name;
    }
    if (c.before_reads) {
      // Holds for the marked cases only: an early refusal makes no call to the store at all.
      EXPECT_EQ(store->calls(), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST_F(QueryVectorTest, CandidatesAndTombstonesComeFromTheRefsCurrentManifest) {
  // Anchor 42 was never stored; a restriction may name such anchors without harm.
  const std::unordered_set<uint64_t> three_and_up = {3, 4, 5, 6, 42};
  // An empty set is not the same as a null pointer: null means no restriction, while the empty set
  // lets nothing through.
  const std::unordered_set<uint64_t> none;
  struct Case {
    const char* name;
    std::vector<uint64_t> deleted;
    // Whether this handle opens after the delete (else before it).
    bool opens_after = false;
    const std::unordered_set<uint64_t>* restriction = nullptr;
    std::vector<TimeAnchor> expected;
  };
  // The closest anchors are the smallest, so deleting 1 and 3 moves the three best hits to 2, 4
  // and 5. The result is always full where enough anchors are left, so deleted or excluded ones
  // are dropped before the cut to three and not after it.
  const std::vector<Case> cases = {
      {"nothing deleted", {}, false, nullptr, {1, 2, 3}},
      {"a delete seen at open", {1, 3}, true, nullptr, {2, 4, 5}},
      {"a delete published after this handle opened", {1, 3}, false, nullptr, {2, 4, 5}},
      {"a restriction", {}, false, &three_and_up, {3, 4, 5}},
      {"a restriction and a later delete", {3}, false, &three_and_up, {4, 5, 6}},
      {"an empty restriction admits nothing", {}, false, &none, {}},
  };
  for (const Case& c : cases) {
    // Called by hand for a new store in each case, because the deletes are published in the store
    // and would carry over.
    SetUp();
    // The order of opening and deleting is the point here: a handle opened first has an older view
    // and must still heed the delete.
    std::unique_ptr<Dataset> handle = c.opens_after ? nullptr : open();
    if (!c.deleted.empty()) delete_elsewhere(c.deleted);
    if (c.opens_after) handle = open();
    iter::VectorQuery q = request();
    q.restriction = c.restriction;
    auto got = ranked(*handle, q);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
    EXPECT_EQ(*got, c.expected) << c.name;
  }

  // An append published by another handle is found, its tombstones heeded.
  SetUp();
  // Opened before the append below, so its own view does not contain anchor 0.
  auto reader = open();
  auto writer = open();
  append(*writer, {0});
  auto got = ranked(*reader, request(2));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // Anchor 0 ranks before 1, so finding it first proves that the reader's query used the newly
  // published Manifest.
  EXPECT_EQ(*got, (std::vector<TimeAnchor>{0, 1}));
  delete_elsewhere({0});
  got = ranked(*reader, request(2));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<TimeAnchor>{1, 2}));
}

TEST_F(QueryVectorTest, HotItemsAreCandidatesUnlessDeleted) {
  // Anchor 100 exists only in this handle's hot buffer, and its vector has the same direction as
  // the query, so it ranks first.
  auto hot = ds->append_hot(nullptr, {[] {
                              Sample s;
                              s.anchor = 100;
                              s.fields.emplace("emb", SampleValue::Embedding{std::string(kLsh), {1, 0, 0, 0}});
                              return s;
                            }()},
                            false);
  ASSERT_TRUE(hot.has_value()) << hot.error().display();
  auto got = ranked(*ds, request(2));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, (std::vector<TimeAnchor>{100, 1}));

  // The delete is published by another writer while the item is still buffered here; tombstones
  // from the Manifest have to cover hot items too.
  delete_elsewhere({100});
  got = ranked(*ds, request(2));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  // With the hot item gone, anchor 2 moves up, so the result is again two hits long.
  EXPECT_EQ(*got, (std::vector<TimeAnchor>{1, 2}));
}

}  // namespace dataset_query_vector_test
}  // namespace kelvora
