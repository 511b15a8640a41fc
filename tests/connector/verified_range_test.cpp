/*
 * Exercises reads of byte ranges that are verified against an object's root hash with a Bao
 * outboard, the tree of hashes stored beside the object under a key made from that root. The first
 * tests take the steps one by one: ranges are validated and widened to 1024-byte chunks, the
 * outboard bytes they need are planned, fetched pieces are assembled, and spans are verified.
 * Later ones run the whole path through a connector that logs its gets and can imitate other
 * backends, including the fallback to reading the object whole. The last group covers writing the
 * outboard after the body and the write budget.
 */
#include "connector/verified_range.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/write_budget.h"
#include "core/runtime.h"

namespace kelvora {
namespace verified_range_test {

using verified_range::coalesce_outboard_ranges;
using verified_range::plan_outboard_ranges;

// The generator's sequence is fixed by the standard, so the same length and seed give the same
// bytes, and the same root hash, on every run.
Bytes pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return Bytes(std::move(v));
}

std::string text_of(const VerifiedReadError& e) { return e.display(); }

// A backend with only the five required operations over a memory store, so
// every verified read and outboard write runs the interface's defaults. It
// logs each get and can misbehave like other backends do.
class ProbeConnector final : public Connector {
 public:
  // A range of nullopt stands for a get of the whole object. The defaulted equality lets a test
  // compare a full log with a list of expected requests.
  struct Request {
    std::string path;
    std::optional<ByteRange> range;
    friend bool operator==(const Request&, const Request&) = default;
  };

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& pre) override {
    // Refuses outboard keys alone, so the body is stored first and the failure falls on the second
    // write. CasFailed is an outcome, not an error, and the writer has to notice it.
    if (refuse_outboards && path.starts_with("bao-outboard/")) return PutOutcome::cas_failed();
    return inner.put(path, std::move(body), pre);
  }

  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    // Logged before the switches below change the range, so the log holds what the caller asked
    // for and not what inner was asked.
    log.push_back({std::string(path), range});
    bool outboard = path.starts_with("bao-outboard/");
    // Dropping the range also turns off clip and eight_byte_heads for this call, since both need
    // one.
    if (outboard && whole_outboards) range.reset();
    if (clip && range) {
      // As the local-directory backend: a range is cut at the object's end.
      auto all = inner.get(path, std::nullopt);
      if (!all) return all;
      uint64_t len = all->bytes.size();
      // Just the end is cut: asking 0 to 8 of a 5-byte object becomes 0 to 5. A range that starts
      // at or past the end goes to inner as it is.
      if (range->start < len && range->end > len) range->end = len;
    }
    auto r = inner.get(path, range);
    if (!r) return r;
    // Shortens the answer after the read and leaves the reported size in place. The size test
    // keeps the slice within the bytes that came back.
    if (outboard && eight_byte_heads && range && range->start == 0 && r->bytes.size() > 8) {
      r->bytes = r->bytes.slice(0, 8);
    }
    // Imitates a backend that does not report the object's total length.
    if (hide_sizes) r->size.reset();
    return r;
  }

  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner.head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner.list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner.delete_(path); }
  std::shared_ptr<WriteBudget> write_budget() const override { return budget; }

  MemoryConnector inner;
  std::vector<Request> log;
  bool clip = false;
  bool hide_sizes = false;
  bool whole_outboards = false;
  // Ranged outboard reads from offset 0 answer the header only.
  bool eight_byte_heads = false;
  bool refuse_outboards = false;
  std::shared_ptr<WriteBudget> budget;
};

// ---- ranges, plans and outboard checks ----------------------------------------------

TEST(VerifiedRangeValidate, AlignedSpansAndRefusals) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::vector<ByteRange> ranges;
    uint64_t n;
    std::vector<ByteRange> spans;
    // Empty for a row that should succeed. Otherwise spans is not looked at.
    std::string error;
  };
  // Starts round down to a multiple of 1024 and ends round up, cut at the subject's length: 5000
  // to 5100 becomes 4096 to 5120, while 1100 to 1200 of 1500 bytes ends at 1500. In the row with
  // two bad ranges the earlier one in the list is reported. The largest end allowed, kMax - 1023,
  // is itself a multiple of 1024; one more would round up to 2^64, which does not fit.
  const Case cases[] = {
      {{{5000, 5100}, {0, 10240}, {10239, 10240}, {0, 1}},
       10240,
       {{4096, 5120}, {0, 10240}, {9216, 10240}, {0, 1024}},
       ""},
      {{{1100, 1200}}, 1500, {{1024, 1500}}, ""},
      {{}, 0, {}, ""},
      {{{0, 1}, {5, 5}, {0, 99999}}, 10240, {}, "invalid byte range: end (5) must be > start (5)"},
      {{{7, 3}}, 10240, {}, "invalid byte range: end (3) must be > start (7)"},
      {{{0, 10241}},
       10240,
       {},
       "range out of bounds: requested ByteRange { start: 0, end: 10241 } but object has only 10240 bytes"},
      {{{0, 1}}, 0, {}, "range out of bounds: requested ByteRange { start: 0, end: 1 } but object has only 0 bytes"},
      // Ends whose aligned span would overflow are out of bounds even for the largest subject.
      {{{1, kMax - 1023}}, kMax, {{0, kMax - 1023}}, ""},
      {{{1, kMax - 1022}},
       kMax,
       {},
       "range out of bounds: requested ByteRange { start: 1, end: 18446744073709550593 } but object has only "
       "18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    auto r = verified_range::validate_ranges(c.ranges, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << text_of(r.error());
      // One span per range in the caller's order, with overlaps kept, so later steps can pair
      // ranges, spans and buffers by index.
      EXPECT_EQ(*r, c.spans);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), VerifiedReadError::Kind::Verification);
      EXPECT_EQ(text_of(r.error()), c.error);
    }
  }
}

TEST(VerifiedRangePlan, WorkedExamples) {
  using R = std::vector<ByteRange>;
  // An outboard is an 8-byte header followed by one 64-byte node per parent, each parent placed
  // before its left subtree and then its right one. Ten chunks have nine parents, so 8 + 9 * 64 =
  // 584 bytes.
  const uint64_t ten_mib = 10 * 1024 * 1024;
  // 10 chunks, chunk 4: nodes at 8, 72, 328, 392, coalesced across 192 bytes.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 8), (R{{8, 456}}));
  // Chunk 5120 of 10240. The root and its left child fill 8 to 136, the 4095 nodes of a subtree
  // that is not needed are skipped, two more follow at 262216, then 1023 are skipped, and the last
  // ten run from 327816 to 328456. Both gaps are over 16 KiB, so three requests remain.
  EXPECT_EQ(plan_outboard_ranges(ten_mib, R{{5242880, 5243904}}, 8), (R{{8, 136}, {262216, 262344}, {327816, 328456}}));
  // Nothing left to fetch.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 584), R{});
  // Holding more bytes than the outboard has is accepted and leaves nothing to fetch.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 10000), R{});
  // A single chunk has no parents, so its outboard is the header alone.
  EXPECT_EQ(plan_outboard_ranges(1024, R{{0, 1024}}, 8), R{});
  EXPECT_EQ(plan_outboard_ranges(0, R{}, 8), R{});
  // A whole subject needs every node: one range for the rest of the outboard.
  EXPECT_EQ(plan_outboard_ranges(ten_mib, R{{0, ten_mib}}, 8), (R{{8, 655304}}));
  // Touching spans become one chunk interval.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}, {5120, 6144}}, 8), (R{{8, 456}}));
  // Exact plans (cheap requests): the needed nodes only, adjacent ones joined,
  // nothing merged across a gap, what is held left out.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 8, true), (R{{8, 136}, {328, 456}}));
  // The held prefix may end inside a node. Node 72 to 136 is then fetched from byte 100 on.
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 100, true), (R{{100, 136}, {328, 456}}));
  EXPECT_EQ(plan_outboard_ranges(10240, R{{4096, 5120}}, 584, true), R{});

  std::vector<ByteRange> parents;
  // The arguments are the offset of the subtree's first node, its first chunk, its chunk count,
  // and the first and last chunk wanted, the last one included. The result lists nodes separately
  // and does not join neighbours.
  verified_range::push_parent_ranges(8, 0, 10, 4, 4, parents);
  EXPECT_EQ(parents, (R{{8, 72}, {72, 136}, {328, 392}, {392, 456}}));
  // The function appends to the vector, so the earlier nodes have to go first.
  parents.clear();
  verified_range::push_parent_ranges(8, 0, 10, 4, 7, parents);  // chunks 4-7 are one whole subtree
  EXPECT_EQ(parents, (R{{8, 72}, {72, 136}, {328, 520}}));
}

TEST(VerifiedRangePlan, CoalescingRules) {
  using R = std::vector<ByteRange>;
  const uint64_t big = 10'000'000;
  struct Case {
    // Input ranges in ascending order without overlap, as the rows below give them.
    R merged;
    uint64_t held;
    uint64_t outboard_len;
    R plan;
  };
  // The first row has gaps of 20000, 40000 and 20000 bytes, all too wide to join for their size,
  // but a plan holds at most three ranges, so the first 20000 gap is fetched as well. For the half
  // rule, the two ranges need 39992 bytes past the held 8. That is over half of the 59992 missing
  // from a 60000-byte outboard, and under half of the 80001 missing from one of 80009.
  const Case cases[] = {
      // Four ranges: the pair with the smallest gap joins, the first of equal gaps.
      {{{8, 100}, {20100, 20200}, {60200, 60300}, {80300, 80400}},
       8,
       big,
       {{8, 20200}, {60200, 60300}, {80300, 80400}}},
      // Gaps of exactly 16 KiB are fetched; one byte more is not.
      {{{0, 100}, {16484, 16600}}, 8, big, {{8, 16600}}},
      {{{0, 100}, {16485, 16600}}, 8, big, {{8, 100}, {16485, 16600}}},
      // Two ranges covering at least half of what is missing: the whole rest.
      {{{0, 20000}, {40000, 60000}}, 8, 60000, {{8, 60000}}},
      {{{0, 20000}, {40000, 60000}}, 8, 80009, {{8, 20000}, {40000, 60000}}},
      // Ranges within what is held are dropped; the others start after it.
      {{{0, 136}, {328, 456}}, 200, big, {{328, 456}}},
      {{{0, 136}, {40000, 40064}}, 100, big, {{100, 136}, {40000, 40064}}},
      {{{0, 8}}, 8, big, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(coalesce_outboard_ranges(c.merged, c.held, c.outboard_len), c.plan);
}

TEST(VerifiedRangeOutboard, HeaderAndLengthChecks) {
  auto encoded = bao::encode_outboard(pattern(10240, 1));  // 584-byte outboard
  Bytes ob = encoded.outboard;
  const std::string wrong_len =
      "Bao range verification failed: outboard for a 10240-byte subject is 585 bytes; standard Bao requires 584";
  struct Case {
    Bytes bytes;
    // The outboard's total length as the backend reports it, or nullopt when it reports none.
    std::optional<uint64_t> size;
    std::optional<FetchedOutboard::Kind> kind;  // nullopt with no error: fetch it whole
    std::string error;
  };
  // Eight bytes with a total of 584 are a header to plan from. Eight bytes with no total could be
  // a complete outboard or the head of a longer one, so the answer is to fetch it whole. A
  // complete outboard needs no reported total, since its header says 10240 and that implies 584.
  // An answer of 100 bytes is neither a header nor the whole.
  const Case cases[] = {
      {ob.slice(0, 8), 584, FetchedOutboard::Kind::Prefix, ""},
      {ob.slice(0, 8), std::nullopt, std::nullopt, ""},
      {ob, 584, FetchedOutboard::Kind::Whole, ""},
      {ob, std::nullopt, FetchedOutboard::Kind::Whole, ""},
      {ob.slice(0, 5), 5, std::nullopt, "Bao range verification failed: outboard is missing its 8-byte length header"},
      {ob.slice(0, 8), 585, std::nullopt, wrong_len},
      {ob.slice(0, 100), 584, std::nullopt,
       "Bao range verification failed: outboard header GET returned 100 bytes; expected 8"},
  };
  for (const auto& c : cases) {
    auto r = verified_range::check_outboard_size(GetResult{c.size, std::nullopt, c.bytes});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(text_of(r.error()), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << text_of(r.error());
    // Two layers: the outer result says whether the answer was acceptable, the inner optional
    // whether it can be used without fetching the whole outboard.
    ASSERT_EQ(r->has_value(), c.kind.has_value());
    if (*r) {
      EXPECT_EQ((*r)->kind(), *c.kind);
      // The value is the subject's length taken from the header, not the length of the outboard.
      EXPECT_EQ(verified_range::check_outboard_len(**r).value(), 10240u);
    }
  }

  auto longer = ob.to_vec();
  longer.push_back(0);
  auto len = verified_range::check_outboard_len(FetchedOutboard::whole(Bytes(std::move(longer))));
  EXPECT_EQ(text_of(len.error()), wrong_len);
  // Seven bytes cannot hold the header, and the underlying I/O error stays reachable through
  // source.
  EXPECT_EQ(verified_range::check_outboard_len(FetchedOutboard::whole(ob.slice(0, 7))).error().source()->kind,
            IoError::Kind::UnexpectedEof);
  // With no reported total there is nothing to contradict the header, so the check passes.
  EXPECT_TRUE(verified_range::check_outboard_total(10240, std::nullopt).has_value());
  EXPECT_TRUE(verified_range::check_outboard_total(10240, 584).has_value());
  EXPECT_EQ(text_of(verified_range::check_outboard_total(10240, 585).error()), wrong_len);
}

TEST(VerifiedRangeOutboard, AssembledOutboardHoldsOnlyWhatWasFetched) {
  Bytes ob = bao::encode_outboard(pattern(10240, 1)).outboard;
  auto prefix = FetchedOutboard::prefix(ob.slice(0, 8), 10240);
  // Deliberately out of offset order. Buffers are matched to the plan by position, and sorting
  // happens during assembly.
  std::vector<ByteRange> plan{{328, 456}, {72, 136}};
  std::vector<Bytes> buffers{ob.slice(328, 456), ob.slice(72, 136)};

  auto miscount = verified_range::assemble_outboard(prefix, std::span(buffers).first(1), 10240, plan);
  EXPECT_EQ(miscount.error(),
            VerifiedReadError(ConnectorError::backend("outboard multi-range returned 1 chunks for 2 ranges")));
  // The first planned range is 128 bytes long and this buffer holds 100 of them. A short answer is
  // refused here, before any hashing.
  std::vector<Bytes> short_one{ob.slice(328, 428), ob.slice(72, 136)};
  EXPECT_EQ(text_of(verified_range::assemble_outboard(prefix, short_one, 10240, plan).error()),
            "Bao range verification failed: outboard range ByteRange { start: 328, end: 456 } returned 100 bytes");

  // The size is the full 584 bytes of the outboard although 200 are held, so seeks work with real
  // offsets.
  SparseOutboard sparse = verified_range::assemble_outboard(prefix, buffers, 10240, plan).value();
  EXPECT_EQ(sparse.size(), 584u);
  ASSERT_EQ(sparse.segments().size(), 3u);
  EXPECT_EQ(sparse.segments()[1].offset, 72u);  // ordered by offset
  // Segments refer to the fetched buffers and do not copy them.
  EXPECT_TRUE(sparse.segments()[2].bytes.shares_storage_with(ob));

  // Reads stop at a segment's end; a byte no segment holds fails.
  uint8_t buf[200];
  EXPECT_EQ(sparse.seek(SeekFrom::from_start(100)).value(), 100u);
  // The buffer has room for 200 bytes, but the segment from 72 ends at 136, so 36 come back and
  // the position stops at the gap.
  EXPECT_EQ(sparse.read(buf).value(), 36u);
  EXPECT_TRUE(std::equal(buf, buf + 36, ob.data() + 100));
  auto missing = sparse.read(buf);
  EXPECT_EQ(missing.error(),
            (IoError{IoError::Kind::InvalidData, "Bao outboard byte 136 was not fetched for this range"}));
  // At or past the end, and for empty reads, nothing is read.
  EXPECT_EQ(sparse.seek(SeekFrom::from_end(0)).value(), 584u);
  EXPECT_EQ(sparse.read(buf).value(), 0u);
  EXPECT_EQ(sparse.seek(SeekFrom::from_start(200)).value(), 200u);
  // Byte 200 lies in a gap, yet an empty read there succeeds, because it needs no byte.
  EXPECT_EQ(sparse.read(std::span<uint8_t>()).value(), 0u);
  // Seeks outside leave the position.
  for (SeekFrom to : {SeekFrom::from_start(585), SeekFrom::from_end(1), SeekFrom::from_current(-201),
                      SeekFrom::from_current(std::numeric_limits<int64_t>::max())}) {
    // From position 200, going back 201 would land before the start, and the largest offset would
    // run far past the end, so the sum must be checked without wrapping.
    EXPECT_EQ(sparse.seek(to).error(), (IoError{IoError::Kind::InvalidInput, "seek outside the Bao outboard"}));
    EXPECT_EQ(sparse.position(), 200u);
  }
}

// ---- span verification ------------------------------------------------------------------

TEST(VerifiedRangeSpans, PlannedNodesSufficeForEveryRead) {
  // For many shapes and ranges: the header plus exactly the planned outboard
  // bytes verify the spans, and the parent ranges alone (no coalescing) do too.
  std::mt19937 rng(99);
  // Lengths on and just beside chunk boundaries, and trees that are not full, where the split into
  // subtrees is easiest to get wrong.
  for (size_t n : {size_t{1}, size_t{1024}, size_t{1025}, size_t{3000}, size_t{5 * 1024 + 1}, size_t{17 * 1024},
                   size_t{33 * 1024 - 5}, size_t{100 * 1024 + 77}, size_t{700 * 1024 + 3}}) {
    Bytes body = pattern(n, static_cast<uint32_t>(n));
    auto encoded = bao::encode_outboard(body);
    Multihash root = encoded.root;
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<ByteRange> ranges;
      int count = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; ++i) {
        uint64_t s = rng() % n;
        // The remainder is at most n - s - 1, so the end stays within n and no range is empty.
        // Even trials use short ranges, odd ones may cross several chunks.
        uint64_t e = s + 1 + rng() % std::min<uint64_t>(n - s, trial % 2 ? 5000 : 50);
        ranges.push_back({s, e});
      }
      SCOPED_TRACE(testing::Message() << "n=" << n << " first range " << ranges[0].start << ".." << ranges[0].end);
      auto spans = verified_range::validate_ranges(ranges, n).value();
      std::vector<Bytes> data;
      for (const auto& s : spans) data.push_back(body.slice(s.start, s.end));

      auto prefix = FetchedOutboard::prefix(encoded.outboard.slice(0, 8), n);
      auto plan = plan_outboard_ranges(n, spans, 8);
      // The same ceiling of three requests that the coalescing rules keep, here for random inputs.
      ASSERT_LE(plan.size(), 3u);
      std::vector<Bytes> fetched;
      for (const auto& r : plan) fetched.push_back(encoded.outboard.slice(r.start, r.end));
      // A sparse outboard fails on a byte it does not hold, so success below proves that the plan
      // covered every node the verifier read.
      auto sparse = verified_range::assemble_outboard(prefix, fetched, n, plan).value();
      auto out = verified_range::verify_spans(root, n, sparse, ranges, spans, data);
      ASSERT_TRUE(out.has_value()) << text_of(out.error());
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ((*out)[i], body.slice(ranges[i].start, ranges[i].end));
      }

      for (size_t i = 0; i < ranges.size(); ++i) {
        std::vector<ByteRange> nodes;
        // The last chunk is included, hence the minus one: a span ending at 5120 ends in chunk 4,
        // not 5.
        verified_range::push_parent_ranges(8, 0, bao::chunk_count(n), spans[i].start / 1024, (spans[i].end - 1) / 1024,
                                           nodes);
        // The header is no parent node and has to be added by hand, or the verifier could not read
        // the subject's length.
        std::vector<OutboardSegment> segments{{0, encoded.outboard.slice(0, 8)}};
        for (const auto& r : nodes) segments.push_back({r.start, encoded.outboard.slice(r.start, r.end)});
        SparseOutboard exact(std::move(segments), encoded.outboard.size());
        auto one = verified_range::verify_span(root, n, exact, spans[i].start, data[i], ranges[i].start, ranges[i].end);
        ASSERT_TRUE(one.has_value()) << one.error().display();
        EXPECT_EQ(*one, body.slice(ranges[i].start, ranges[i].end));
      }
    }
  }
}

TEST(VerifiedRangeSpans, RefusalsBeforeAndDuringDecoding) {
  Bytes body = pattern(10240, 4);
  auto encoded = bao::encode_outboard(body);
  const Multihash& root = encoded.root;
  ByteView ob = encoded.outboard;
  struct Case {
    const char* what;
    uint64_t span_offset;
    Bytes span;
    uint64_t start;
    uint64_t end;
    std::string error;
  };
  // Range 5000 to 5100 needs exactly the span 4096 to 5120, so a wrong length or offset is refused
  // before hashing. The last row passes those checks with 1024 bytes at offset 0, but they are
  // chunk 1's bytes, and the hash tells them apart.
  const Case cases[] = {
      {"span one byte short", 4096, body.slice(4096, 5119), 5000, 5100,
       "aligned data span mismatch: expected [4096, 5120), got [4096, 5119)"},
      {"span of another chunk", 5120, body.slice(5120, 6144), 5000, 5100,
       "aligned data span mismatch: expected [4096, 5120), got [5120, 6144)"},
      {"empty range", 4096, body.slice(4096, 5120), 5000, 5000,
       "invalid byte range: end (5000) must be > start (5000)"},
      {"past the end", 9216, body.slice(9216, 10240), 10000, 10241,
       "range out of bounds: requested ByteRange { start: 10000, end: 10241 } but object has only 10240 bytes"},
      {"wrong bytes in the span", 0, body.slice(1024, 2048), 10, 20, "Bao range verification failed: hash mismatch"},
  };
  for (const auto& c : cases) {
    auto r = verified_range::verify_in_memory(root, ob, c.span_offset, c.span, c.start, c.end);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.error) << c.what;
  }
  EXPECT_EQ(verified_range::verify_in_memory(root, ob, 4096, body.slice(4096, 5120), 5000, 5100).value(),
            body.slice(5000, 5100));

  EXPECT_EQ(verified_range::verify_in_memory(root, ob.first(7), 0, body.slice(0, 1024), 0, 1).error().display(),
            "Bao range verification failed: outboard is missing its 8-byte length header");
  std::vector<uint8_t> longer(ob.begin(), ob.end());
  longer.push_back(0);
  EXPECT_EQ(verified_range::verify_in_memory(root, longer, 0, body.slice(0, 1024), 0, 1).error().display(),
            "Bao range verification failed: outboard for a 10240-byte subject is 585 bytes; standard Bao requires 584");

  // An outboard whose header claims fewer bytes (10000, still ten chunks)
  // than the caller's n: nothing past its own length is produced, and its
  // shorter last chunk does not verify.
  std::vector<uint8_t> shorter(ob.begin(), ob.end());
  // The header is a little-endian length, so these two bytes turn 0x2800, 10240, into 0x2710,
  // 10000. The chunk count is still ten, which leaves the tree's shape and the outboard's length
  // valid.
  shorter[0] = 0x10;
  shorter[1] = 0x27;
  SliceReader reader(shorter);
  EXPECT_EQ(
      verified_range::verify_span(root, 10240, reader, 9216, body.slice(9216, 10240), 10100, 10200).error().display(),
      "Bao range verification failed: verified 0 bytes for a 100-byte request");
  // This range lies inside the claimed 10000 bytes, so the last chunk is hashed as 784 bytes
  // instead of 1024 and cannot match. The range before it starts at 10100, past the claimed end,
  // and yields nothing.
  EXPECT_EQ(
      verified_range::verify_span(root, 10240, reader, 9216, body.slice(9216, 10240), 9300, 9400).error().display(),
      "Bao range verification failed: hash mismatch");

  // An outboard node the plan did not fetch.
  SparseOutboard sparse({{0, encoded.outboard.slice(0, 136)}}, 584);
  // Held are the header and the nodes at 8 and 72. Chunk 4 next needs the node at 328, which the
  // error names.
  auto unfetched = verified_range::verify_span(root, 10240, sparse, 4096, body.slice(4096, 5120), 5000, 5100);
  EXPECT_EQ(unfetched.error().display(),
            "Bao range verification failed: Bao outboard byte 328 was not fetched for this range");

  // verify_spans: one buffer per range.
  std::vector<ByteRange> ranges{{0, 1}, {5, 6}};
  // Both ranges fall in chunk 0 and share a span, but a buffer is still expected for each.
  std::vector<ByteRange> spans{{0, 1024}, {0, 1024}};
  std::vector<Bytes> one_buffer{body.slice(0, 1024)};
  SparseOutboard whole({{0, encoded.outboard}}, 584);
  EXPECT_EQ(verified_range::verify_spans(root, 10240, whole, ranges, spans, one_buffer).error(),
            VerifiedReadError(ConnectorError::backend("verified multi-range returned 1 chunks for 2 ranges")));
}

TEST(VerifiedRangeFallback, WholeObjectIsHashedBeforeRangesAreJudged) {
  Bytes body = pattern(3000, 8);
  Multihash root = Multihash::hash_bytes(body);
  GetResult whole{3000, std::nullopt, body};
  // Unsorted, overlapping and repeated ranges are allowed, and the results follow this order.
  std::vector<ByteRange> ranges{{2000, 2500}, {0, 3000}, {10, 11}, {2000, 2500}};
  auto out = verified_range::whole_object_fallback(root, whole, ranges).value();
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(out[i], body.slice(ranges[i].start, ranges[i].end));
    // The results are slices of the one fetched body, so even a repeated range costs no copy.
    EXPECT_TRUE(out[i].shares_storage_with(body));
  }
  std::vector<ByteRange> bad{{5, 5}, {0, 4000}};
  EXPECT_EQ(text_of(verified_range::whole_object_fallback(root, whole, std::span(bad).last(1)).error()),
            "range out of bounds: requested ByteRange { start: 0, end: 4000 } but object has only 3000 bytes");
  EXPECT_EQ(text_of(verified_range::whole_object_fallback(root, whole, bad).error()),
            "invalid byte range: end (5) must be > start (5)");
  Multihash other = Multihash::hash_bytes(as_bytes("other"));
  // The ranges are bad too, but the mismatch wins: lengths of an object that is not the expected
  // one say nothing about the ranges.
  auto mismatch = verified_range::whole_object_fallback(other, whole, bad);
  EXPECT_EQ(mismatch.error(), VerifiedReadError::content_mismatch(other, root));
  EXPECT_EQ(text_of(mismatch.error()),
            "whole-object fallback content mismatch: expected " + other.to_base32() + ", got " + root.to_base32());
}

// ---- reads through a connector -----------------------------------------------------------

class VerifiedRangeRead : public ::testing::Test {
 protected:
  // Stores `n` bytes with their outboard under "obj".
  void store(size_t n, uint32_t seed = 1) {
    body = pattern(n, seed);
    root = Multihash::hash_bytes(body);
    ob_path = "bao-outboard/" + root.to_base32();
    // The put below creates and does not replace, so an earlier object has to go first. That lets
    // a test call store more than once.
    ASSERT_TRUE(c.delete_("obj").has_value());
    ASSERT_TRUE(put_with_outboard(c, "obj", body, PutPrecondition::create_only()).has_value());
    // Drops gets made while storing, so that a log holds the requests of the read under test.
    c.log.clear();
  }
  ProbeConnector::Request outboard(std::optional<ByteRange> r) const { return {ob_path, r}; }
  ProbeConnector::Request object(std::optional<ByteRange> r) const { return {"obj", r}; }

  ProbeConnector c;
  Bytes body;
  // The hash of no bytes until store sets it to that of the body.
  Multihash root = Multihash::hash_bytes({});
  std::string ob_path;
};

using Requests = std::vector<ProbeConnector::Request>;

TEST_F(VerifiedRangeRead, RequestsOfTheThreeOperations) {
  store(10240);
  EXPECT_EQ(verified_range::get_verified_range(c, "obj", root, {5000, 5100}).value(), body.slice(5000, 5100));
  // Three steps in turn: the header gives the length, the length gives the plan, and the data is
  // asked for as the aligned chunk, not as the 100 bytes wanted.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8}), outboard(ByteRange{8, 456}), object(ByteRange{4096, 5120})}));

  // read_verified: the header comes with the first planned nodes.
  c.log.clear();
  std::vector<ByteRange> ranges{{5000, 5100}};
  // Passing the expected length lets the plan be made before any request, so the header and the
  // nodes travel in one get from 0 to 456.
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, ranges, 10240).value(),
            std::vector<Bytes>{body.slice(5000, 5100)});
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 456}), object(ByteRange{4096, 5120})}));

  // Empty lists cost nothing.
  c.log.clear();
  EXPECT_TRUE(verified_range::get_verified_ranges(c, "obj", root, {}).value().empty());
  EXPECT_TRUE(verified_range::read_verified(c, "obj", root, {}, 10240).value().empty());
  EXPECT_TRUE(c.log.empty());

  // A one-chunk subject: the head request brings the whole outboard.
  store(1000, 2);
  EXPECT_EQ(verified_range::get_verified_range(c, "obj", root, {10, 20}).value(), body.slice(10, 20));
  // The header's 8 bytes are the complete outboard, so no second outboard request follows, and the
  // span ends at the object's 1000 bytes.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8}), object(ByteRange{0, 1000})}));
}

TEST_F(VerifiedRangeRead, ModesAgreeOnOverlappingUnsortedRanges) {
  store(100 * 1024 + 17, 3);
  // The second range is the whole object of 102417 bytes and contains the others, and the first
  // and last are the same.
  std::vector<ByteRange> ranges{{90000, 90001}, {0, 102417}, {5, 3000}, {2999, 3001}, {90000, 90001}};
  std::vector<Bytes> expected;
  for (const auto& r : ranges) expected.push_back(body.slice(r.start, r.end));
  for (auto mode : {DataFetchMode::Single, DataFetchMode::Batched, DataFetchMode::Sequential}) {
    EXPECT_EQ(verified_range::get_verified_ranges_with(c, "obj", root, ranges, mode).value(), expected);
  }
  EXPECT_EQ(verified_range::get_verified_ranges(c, "obj", root, ranges).value(), expected);
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, ranges, body.size()).value(), expected);

  // Sequential: the outboard first, then one data request per span.
  c.log.clear();
  std::vector<ByteRange> two{{90000, 90001}, {5, 3000}};
  ASSERT_TRUE(verified_range::get_verified_ranges_with(c, "obj", root, two, DataFetchMode::Sequential).has_value());
  // How many outboard requests the plan makes is left open. The header must be first and the data
  // requests last.
  ASSERT_GE(c.log.size(), 4u);
  EXPECT_EQ(c.log[0], outboard(ByteRange{0, 8}));
  // Data requests follow the caller's order, so the span at 89088 comes before the one at 0.
  EXPECT_EQ(c.log[c.log.size() - 2], object(ByteRange{89088, 90112}));
  EXPECT_EQ(c.log.back(), object(ByteRange{0, 3072}));

  // Inside a runtime the two fetches run as a task and the caller; same answers.
  Runtime rt(2);
  rt.block_on([&] {
    EXPECT_EQ(verified_range::get_verified_ranges(c, "obj", root, ranges).value(), expected);
    EXPECT_EQ(verified_range::read_verified(c, "obj", root, ranges, body.size()).value(), expected);
  });
}

TEST_F(VerifiedRangeRead, CorruptedChunkFailsTheWholeCall) {
  store(10240);
  auto tampered = body.to_vec();
  tampered[5050] ^= 0x40;
  // Written through inner, which leaves the outboard of the original body in place. Byte 5050 is
  // in chunk 4.
  ASSERT_TRUE(c.inner.put("obj", Bytes(std::move(tampered)), {}).has_value());
  std::vector<ByteRange> ranges{{0, 100}, {5000, 5100}};
  // The first range lies in an intact chunk, yet none of these calls returns it: one bad chunk
  // fails all the ranges asked for together.
  for (auto r : {verified_range::get_verified_ranges(c, "obj", root, ranges),
                 verified_range::read_verified(c, "obj", root, ranges, 10240),
                 verified_range::get_verified_ranges_with(c, "obj", root, ranges, DataFetchMode::Sequential)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text_of(r.error()), "Bao range verification failed: hash mismatch");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->kind, IoError::Kind::InvalidData);
  }
  // A range elsewhere is still served.
  EXPECT_EQ(verified_range::get_verified_range(c, "obj", root, {0, 100}).value(), body.slice(0, 100));
}

TEST_F(VerifiedRangeRead, ObjectsWithoutOutboardAreReadWhole) {
  store(5000);
  ASSERT_TRUE(c.delete_(ob_path).has_value());
  std::vector<ByteRange> ranges{{4000, 4100}, {0, 10}};
  std::vector<Bytes> expected{body.slice(4000, 4100), body.slice(0, 10)};
  EXPECT_EQ(verified_range::get_verified_ranges(c, "obj", root, ranges).value(), expected);
  // A missing outboard shows up on the header request, and the next request reads the object
  // without a range.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8}), object(std::nullopt)}));
  c.log.clear();
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, ranges, 5000).value(), expected);
  EXPECT_EQ(c.log.back(), object(std::nullopt));

  // Under another address the whole object does not match.
  Multihash other = Multihash::hash_bytes(as_bytes("other"));
  // Outboard keys come from the address, so there is none for this one either. The read falls back
  // to the whole object, whose hash then differs.
  auto r = verified_range::get_verified_range(c, "obj", other, {0, 10});
  EXPECT_EQ(r.error(), VerifiedReadError::content_mismatch(other, root));

  // Both missing: the object's NotFound. Outboard present, object missing: the same.
  EXPECT_EQ(verified_range::get_verified_range(c, "nothing", other, {0, 1}).error(),
            VerifiedReadError(ConnectorError::not_found("nothing")));
  // Puts the outboard back, so that this time the object is the missing part.
  store(5000);
  ASSERT_TRUE(c.delete_("obj").has_value());
  EXPECT_EQ(verified_range::get_verified_range(c, "obj", root, {0, 1}).error(),
            VerifiedReadError(ConnectorError::not_found("obj")));
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, std::vector<ByteRange>{{0, 1}}, 5000).error(),
            VerifiedReadError(ConnectorError::not_found("obj")));
}

TEST_F(VerifiedRangeRead, RangeErrorsAndExpectedLengths) {
  store(10240);
  // An empty range: get_verified_range asks for the header first, read_verified asks nothing.
  EXPECT_EQ(text_of(verified_range::get_verified_range(c, "obj", root, {5, 5}).error()),
            "invalid byte range: end (5) must be > start (5)");
  // The header is needed to learn the length, and the ranges are judged after that.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8})}));
  c.log.clear();
  // With an expected length the ranges can be judged at once, so a bad one costs no request.
  EXPECT_FALSE(verified_range::read_verified(c, "obj", root, std::vector<ByteRange>{{5, 5}}, 10240).has_value());
  EXPECT_TRUE(c.log.empty());

  // Expected length too small: out of bounds against it, before any request.
  std::vector<ByteRange> tail{{9000, 10240}};
  EXPECT_EQ(text_of(verified_range::read_verified(c, "obj", root, tail, 8000).error()),
            "range out of bounds: requested ByteRange { start: 9000, end: 10240 } but object has only 8000 bytes");
  EXPECT_TRUE(c.log.empty());

  // Expected length too large: the call falls back to the outboard's own length.
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, tail, 50000).value(),
            std::vector<Bytes>{body.slice(9000, 10240)});
  // Within the expected 50000 bytes, so this passes the first check and fails against the true
  // length after the fallback.
  std::vector<ByteRange> beyond{{10000, 20000}};
  EXPECT_EQ(text_of(verified_range::read_verified(c, "obj", root, beyond, 50000).error()),
            "range out of bounds: requested ByteRange { start: 10000, end: 20000 } but object has only 10240 bytes");
  // Same with a backend that clips ranges: the header disagrees.
  c.clip = true;
  EXPECT_EQ(verified_range::read_verified(c, "obj", root, tail, 50000).value(),
            std::vector<Bytes>{body.slice(9000, 10240)});
}

TEST_F(VerifiedRangeRead, OutboardAnswersOfOtherBackends) {
  store(10240);
  std::vector<ByteRange> ranges{{5000, 5100}};
  std::vector<Bytes> expected{body.slice(5000, 5100)};

  // A backend that returns the whole outboard for any range.
  c.whole_outboards = true;
  EXPECT_EQ(verified_range::get_verified_ranges(c, "obj", root, ranges).value(), expected);
  // The answer to the header request was already all 584 bytes, so planning finds nothing left to
  // fetch.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8}), object(ByteRange{4096, 5120})}));
  c.whole_outboards = false;

  // Exactly 8 bytes and no reported length: the whole outboard is fetched
  // before planning; read_verified's longer head request comes back short.
  c.eight_byte_heads = true;
  c.hide_sizes = true;
  c.log.clear();
  EXPECT_EQ(verified_range::get_verified_ranges(c, "obj", root, ranges).value(), expected);
  // A get without a range is not shortened by eight_byte_heads, so the second request brings the
  // outboard complete.
  EXPECT_EQ(c.log, (Requests{outboard(ByteRange{0, 8}), outboard(std::nullopt), object(ByteRange{4096, 5120})}));
  // Here the plan was made up front, so 8 bytes in place of 456 count as a short answer and fail
  // the call.
  EXPECT_EQ(text_of(verified_range::read_verified(c, "obj", root, ranges, 10240).error()),
            "Bao range verification failed: outboard range ByteRange { start: 0, end: 456 } returned 8 bytes");
  c.eight_byte_heads = false;
  c.hide_sizes = false;

  // A 5-byte outboard: refused by the memory backend, returned by a clipping one.
  ASSERT_TRUE(c.inner.put(ob_path, Bytes::copy_from(std::string_view("abcde")), {}).has_value());
  // The two backends fail differently, one with an out-of-bounds error and one with five bytes,
  // and both must end in the same message.
  for (bool clip : {false, true}) {
    c.clip = clip;
    EXPECT_EQ(text_of(verified_range::get_verified_ranges(c, "obj", root, ranges).error()),
              "Bao range verification failed: outboard is missing its 8-byte length header");
    EXPECT_EQ(text_of(verified_range::read_verified(c, "obj", root, ranges, 10240).error()),
              "Bao range verification failed: outboard is missing its 8-byte length header");
  }
  c.clip = false;

  // An outboard one byte too long.
  auto longer = bao::encode_outboard(body).outboard.to_vec();
  longer.push_back(0);
  ASSERT_TRUE(c.inner.put(ob_path, Bytes(std::move(longer)), {}).has_value());
  // The stored length of 585 contradicts the header, and that is enough to refuse the outboard
  // before its nodes are used.
  EXPECT_EQ(text_of(verified_range::get_verified_ranges(c, "obj", root, ranges).error()),
            "Bao range verification failed: outboard for a 10240-byte subject is 585 bytes; standard Bao requires 584");
  EXPECT_EQ(text_of(verified_range::read_verified(c, "obj", root, ranges, 10240).error()),
            "Bao range verification failed: outboard for a 10240-byte subject is 585 bytes; standard Bao requires 584");
}

// ---- outboard writes ---------------------------------------------------------------------

class BaoOutboardWrite : public ::testing::Test {
 protected:
  // The key depends on the content alone, so equal bodies at different paths share one outboard.
  std::string key_of(const Bytes& b) const { return "bao-outboard/" + Multihash::hash_bytes(b).to_base32(); }
  ProbeConnector c;
};

TEST_F(BaoOutboardWrite, OutboardSizesAndKeys) {
  struct Case {
    size_t n;
    size_t outboard;
  };
  // The size is 8 + 64 * (chunks - 1), with an empty body counted as one chunk: 1025 bytes make
  // two chunks and 72 bytes, 2049 make three and 136.
  for (const Case& cs : {Case{0, 8}, Case{1024, 8}, Case{1025, 72}, Case{2049, 136}}) {
    Bytes body = pattern(cs.n, 5);
    auto r = put_with_outboard(c, "obj" + std::to_string(cs.n), body, PutPrecondition::create_only());
    EXPECT_EQ(r.value(), PutOutcome::written(ETag{Multihash::hash_bytes(body).to_base32()}));
    Bytes stored = c.inner.get(key_of(body), std::nullopt).value().bytes;
    EXPECT_EQ(stored.size(), cs.outboard);
    EXPECT_EQ(stored, bao::encode_outboard(body).outboard);
  }
  // An empty body still gets an outboard, whose header is the length zero.
  EXPECT_EQ(c.inner.get(key_of(Bytes()), std::nullopt).value().bytes.to_vec(), std::vector<uint8_t>(8, 0));
}

TEST_F(BaoOutboardWrite, ExistingBodiesAndOutboards) {
  Bytes body = pattern(3000, 6);
  const std::string key = key_of(body);
  const auto create = PutPrecondition::create_only();
  ASSERT_TRUE(put_with_outboard(c, "obj", body, create).value().is_written());
  // The same body again: AlreadyExists, and the stored outboard is accepted.
  EXPECT_EQ(put_with_outboard(c, "obj", body, create).value(), PutOutcome::already_exists());
  // A body whose outboard went missing gets it back.
  ASSERT_TRUE(c.delete_(key).has_value());
  // AlreadyExists for the body does not end the work: the outboard is still written when it is
  // absent.
  EXPECT_EQ(put_with_outboard(c, "obj", body, create).value(), PutOutcome::already_exists());
  EXPECT_EQ(c.inner.get(key, std::nullopt).value().bytes, bao::encode_outboard(body).outboard);

  auto good = bao::encode_outboard(body).outboard.to_vec();
  auto flipped = good;
  // Byte 40 is inside the first node, so header and length stay right and just a comparison of the
  // bytes finds the change.
  flipped[40] ^= 1;
  auto shorter = std::vector<uint8_t>(good.begin(), good.end() - 1);
  auto longer = good;
  longer.push_back(0);
  struct Case {
    std::vector<uint8_t> stored;
    std::string error;
  };
  const Case cases[] = {
      {flipped, "backend error: existing Bao outboard does not match deterministic bytes at " + key},
      {shorter, "backend error: existing Bao outboard does not match deterministic bytes at " + key},
      {longer, "backend error: bounded object read exceeds limit"},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(c.inner.put(key, Bytes::copy_from(cs.stored), {}).has_value());
    EXPECT_EQ(put_with_outboard(c, "obj", body, create).error().display(), cs.error);
  }

  // A body write that fails its precondition gets no outboard.
  Bytes other = pattern(5000, 7);
  // The outcome is passed on unchanged, and the check below shows that no outboard was left for a
  // body that was not stored.
  EXPECT_EQ(put_with_outboard(c, "obj", other, PutPrecondition::matching(ETag{"nope"})).value(),
            PutOutcome::cas_failed());
  EXPECT_TRUE(c.inner.get(key_of(other), std::nullopt).error().is_not_found());
  // An outboard write answered by CasFailed.
  c.refuse_outboards = true;
  // The body's own put succeeded, so CasFailed on the outboard is turned into an error rather than
  // returned as an outcome.
  EXPECT_EQ(put_with_outboard(c, "other", other, create).error(),
            ConnectorError::backend("conditional PUT did not establish Bao outboard " + key_of(other)));
  EXPECT_TRUE(c.inner.get("other", std::nullopt).has_value());  // the body stays
}

TEST_F(BaoOutboardWrite, BudgetsAreReleasedAndNeverTakenTwice) {
  // A connector with a budget leases both writes itself when no claim is given.
  c.budget = WriteBudget::create(1);
  Bytes body = pattern(200000, 9);
  ASSERT_TRUE(put_with_outboard(c, "obj", body, PutPrecondition::create_only()).value().is_written());
  // With one permit in all, a full count afterwards shows that it was given back once both writes
  // were done.
  EXPECT_EQ(c.budget->available_permits(), 1u);
  EXPECT_EQ(c.budget->outstanding_bytes(), 0u);

  // A caller holding the only permit: no second lease is waited for.
  std::vector<uint64_t> sizes{body.size()};
  auto lease = WriteBudget::lease(c.budget, sizes).value();
  auto claim = WriteLease::claim(lease, body.size()).value();
  // From here the claim alone stands for the permit. It is moved into the write below, and the
  // permit is back when that returns.
  lease.reset();
  Bytes other = pattern(300000, 10);
  EXPECT_TRUE(put_with_outboard_leased(c, "obj2", other, PutPrecondition::create_only(), std::move(claim))
                  .value()
                  .is_written());
  EXPECT_EQ(c.budget->available_permits(), 1u);
  // The outboard was written under the same claim as the body, with no lease of its own.
  EXPECT_TRUE(c.inner.get(key_of(other), std::nullopt).has_value());
}

}  // namespace verified_range_test
}  // namespace kelvora
