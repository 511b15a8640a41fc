/*
 * Runs the operations that Connector provides by default on top of a minimal backend, and checks
 * the texts of the connector errors. PlainConnector forwards to a MemoryConnector and counts puts
 * and gets, so a test can tell how many backend calls an operation made. The fixture stores a
 * ten-byte object and an empty one before each of its tests. Setting `chunked` swaps the default
 * stream for one of fixed chunks. The last test needs no backend and compares display and debug
 * texts with tables.
 */
#include <gtest/gtest.h>

#include <deque>

#include "connector/memory.h"
#include "connector/outboard.h"
#include "connector/verified_range.h"
#include "connector/write_budget.h"

namespace kelvora {
namespace defaults_test {

// A backend supplying only the five required operations (over a memory
// store), so every other operation runs the interface's defaults. It counts
// its gets, and can serve streams of fixed chunks with no announced size.
class PlainConnector final : public Connector {
 public:
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body, const PutPrecondition& pre) override {
    // Counted before the store decides, so a refused put counts as well.
    ++puts;
    return inner.put(path, std::move(body), pre);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    ++gets;
    return inner.get(path, range);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner.head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner.list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner.delete_(path); }

  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override {
    // With chunks set the path is not looked at, so a test may stream a name that was never
    // stored. Each call builds a new stream that starts at the first chunk again.
    if (!chunked) return Connector::get_stream(path);
    struct Chunks final : ByteStream {
      std::deque<Bytes> left;
      std::optional<Result<Bytes, ConnectorError>> next() override {
        if (left.empty()) return std::nullopt;
        Bytes b = left.front();
        left.pop_front();
        return Result<Bytes, ConnectorError>(b);
      }
    };
    auto s = std::make_unique<Chunks>();
    for (const auto& c : *chunked) s->left.push_back(Bytes::copy_from(c));
    // Both optionals are empty, so the reader learns no size beforehand and has to count what
    // arrives.
    return GetStreamResult{std::nullopt, std::nullopt, std::move(s)};
  }

  MemoryConnector inner;
  int puts = 0;
  int gets = 0;
  std::optional<std::vector<std::string>> chunked;
};

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c.put("ten", Bytes::copy_from(std::string_view("0123456789")), {}).has_value());
    ASSERT_TRUE(c.put("empty", Bytes(), {}).has_value());
    // `puts` is not reset: it stays at 2, and the outboard test's total includes that.
    c.gets = 0;
  }
  PlainConnector c;
};

TEST_F(DefaultsTest, GetStreamYieldsOneChunk) {
  for (const char* path : {"ten", "empty"}) {
    auto s = c.get_stream(path).value();
    auto first = s.stream->next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->value().size(), *s.size);  // also one empty chunk for an empty object
    EXPECT_FALSE(s.stream->next().has_value());
  }
  // A missing object is reported by the call itself, not by the stream's first chunk.
  EXPECT_TRUE(c.get_stream("missing").error().is_not_found());
}

TEST_F(DefaultsTest, BoundedReads) {
  // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9.
  EXPECT_EQ(c.get_bounded("ten", 10).value().bytes.as_string_view(), "0123456789");
  c.gets = 0;
  auto refused = c.get_bounded("ten", 9);
  EXPECT_EQ(refused.error().display(), "backend error: bounded object read exceeds limit");
  EXPECT_TRUE(refused.error().is_bounded_exceeded());
  // Told by how it was made, not by its text.
  EXPECT_FALSE(ConnectorError::backend("bounded object read exceeds limit").is_bounded_exceeded());
  EXPECT_EQ(c.get_bounded("empty", 0).value().bytes.size(), 0u);
  EXPECT_EQ(get_all(c, "ten", 100).value().as_string_view(), "0123456789");
  EXPECT_TRUE(get_all(c, "missing", 100).error().is_not_found());

  // No announced size: the limit still applies to the bytes delivered.
  c.chunked = std::vector<std::string>{"aaaa", "bbbb", "cccc"};
  // The running sum is 4, 8, 12, so the third chunk breaks the limit of 10, while a limit of 12
  // passes below. Equality with a plain backend error holds although that one is not marked as
  // bounded, so the mark needs its own check.
  EXPECT_EQ(c.get_bounded("any", 10).error(), ConnectorError::backend("bounded object read exceeds limit"));
  EXPECT_TRUE(c.get_bounded("any", 10).error().is_bounded_exceeded());
  auto ok = c.get_bounded("any", 12).value();
  EXPECT_EQ(ok.bytes.as_string_view(), "aaaabbbbcccc");
  EXPECT_FALSE(ok.size.has_value());
}

TEST_F(DefaultsTest, RangesInOrderAndAllOrNothing) {
  EXPECT_TRUE(c.get_ranges("ten", {}).value().empty());
  EXPECT_EQ(c.gets, 0);
  // Neither sorted nor unique: the answers must follow the order asked for, with [0, 2) given
  // twice. Ends are exclusive, so {8, 10} is "89".
  std::vector<ByteRange> ranges{{8, 10}, {0, 2}, {0, 2}, {3, 6}};
  auto out = c.get_ranges("ten", ranges).value();
  std::vector<std::string> got;
  for (auto& b : out) got.emplace_back(b.as_string_view());
  EXPECT_EQ(got, (std::vector<std::string>{"89", "01", "01", "345"}));
  // The first range is good, yet the call gives just the error of the second, whose end of 20 lies
  // past the 10 bytes.
  std::vector<ByteRange> bad{{0, 4}, {8, 20}};
  EXPECT_EQ(c.get_ranges("ten", bad).error(), ConnectorError::range_out_of_bounds({8, 20}, 10));
}

TEST_F(DefaultsTest, ListAfterReturnsCompleteListing) {
  auto page = c.list_after("", std::nullopt).value();
  EXPECT_EQ(page.entries.size(), 2u);
  EXPECT_FALSE(page.next.has_value());
  EXPECT_FALSE(page.paged);
  auto cursor = ListCursor::create("", "ten").value();
  // The cursor is refused rather than ignored: ignoring it would hand the caller entries it
  // already has.
  auto refused = c.list_after("", cursor);
  EXPECT_EQ(refused.error().display(),
            "operation not supported: resuming a listing: this connector returns complete listings only");
  EXPECT_TRUE(c.flush().has_value());
  EXPECT_EQ(c.write_budget(), nullptr);
  EXPECT_EQ(c.read_budget(), nullptr);
}

TEST_F(DefaultsTest, PutLeasedReleasesTheClaimWhateverTheOutcome) {
  // Four permits, all taken by the lease in each turn. A claim kept after the put would show as
  // missing permits, whether the put wrote, found the object there or failed its condition.
  auto budget = WriteBudget::create(4);
  struct Case {
    const char* path;
    PutPrecondition pre;
    PutOutcome::Kind outcome;
  };
  const Case cases[] = {
      {"new", PutPrecondition::create_only(), PutOutcome::Kind::Written},
      {"ten", PutPrecondition::create_only(), PutOutcome::Kind::AlreadyExists},
      {"missing", PutPrecondition::matching(ETag{"nope"}), PutOutcome::Kind::CasFailed},
  };
  for (const auto& c2 : cases) {
    std::vector<uint64_t> sizes{4 * WriteBudget::kPermitBytes};
    auto lease = WriteBudget::lease(budget, sizes).value();
    auto claim = WriteLease::claim(lease, 100).value();
    // If the test held on to its own reference, the permits would still be taken after the put.
    lease.reset();  // the claim alone keeps the lease alive
    EXPECT_EQ(budget->available_permits(), 0u);
    auto r = put_leased(c, c2.path, Bytes::copy_from(std::string_view("body")), c2.pre, std::move(claim));
    EXPECT_EQ(r.value().kind(), c2.outcome) << c2.path;
    EXPECT_EQ(budget->available_permits(), 4u) << c2.path;
    EXPECT_EQ(budget->outstanding_bytes(), 0u);
  }
  // Without a claim it is a plain put; the precondition is passed unchanged.
  EXPECT_EQ(put_leased(c, "ten", Bytes(), PutPrecondition::create_only(), std::nullopt).value(),
            PutOutcome::already_exists());
}

TEST_F(DefaultsTest, OutboardWritesAndVerifiedReadsGoThroughTheBackend) {
  Bytes body = Bytes::copy_from(std::string(3000, 'x'));
  Multihash root = Multihash::hash_bytes(body);
  EXPECT_TRUE(put_with_outboard(c, "big", body, PutPrecondition::create_only()).value().is_written());
  EXPECT_EQ(c.puts, 4);  // the fixture's two, then body and outboard
  // 3000 bytes make three chunks of at most 1024, hence two parent nodes: 8 bytes of length plus 2
  // * 64 is 136.
  EXPECT_EQ(c.inner.head("bao-outboard/" + root.to_base32()).value().size, 136u);
  c.gets = 0;
  // The ten bytes lie in the third chunk, which starts at 2048.
  EXPECT_EQ(verified_range::get_verified_range(c, "big", root, {2990, 3000}).value().as_string_view(), "xxxxxxxxxx");
  EXPECT_EQ(c.gets, 3);  // outboard header, its planned nodes, the data span
}

TEST(ConnectorTexts, DisplayAndDebug) {
  struct Case {
    ConnectorError error;
    const char* display;
    const char* debug;
  };
  // The debug text quotes and escapes strings where the display text shows them as they are; the
  // case with inner quotes tells the two apart.
  const Case cases[] = {
      {ConnectorError::not_found("refs/main"), "not found: refs/main", R"(NotFound { path: "refs/main" })"},
      {ConnectorError::invalid_range(5, 5), "invalid byte range: end (5) must be > start (5)",
       "InvalidRange { start: 5, end: 5 }"},
      {ConnectorError::range_out_of_bounds({10, 20}, 15),
       "range out of bounds: requested ByteRange { start: 10, end: 20 } but object has only 15 bytes",
       "RangeOutOfBounds { requested: ByteRange { start: 10, end: 20 }, object_len: 15 }"},
      {ConnectorError::not_supported("x"), "operation not supported: x", R"(NotSupported("x"))"},
      {ConnectorError::auth_failed("bad key"), "authentication failed: bad key", R"(AuthFailed("bad key"))"},
      {ConnectorError::transient("slow \"down\""), "backend transient error: slow \"down\"",
       R"(Transient("slow \"down\""))"},
      {ConnectorError::backend("boom"), "backend error: boom", R"(Backend("boom"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }

  // Two different hashes, so that expected and actual printed the wrong way round would show.
  Multihash a = Multihash::hash_bytes(as_bytes("a"));
  Multihash b = Multihash::hash_bytes(as_bytes("b"));
  IoError io{IoError::Kind::InvalidData, "Bao outboard byte 72 was not fetched for this range"};
  struct VCase {
    VerifiedReadError error;
    // Strings rather than the literals of Case, because the content mismatch texts are put
    // together at run time from the two hashes.
    std::string display;
    std::string debug;
    bool has_source;
  };
  // A wrapped connector error keeps its display text, while its debug text gains the name of its
  // kind around it. Of these cases, just the one built from an IoError has a source.
  const VCase vcases[] = {
      {VerifiedReadError(ConnectorError::not_found("p")), "not found: p", R"(Connector(NotFound { path: "p" }))",
       false},
      {VerifiedReadError(RangeVerificationError::data_span_mismatch(0, 1024, 0, 2048)),
       "aligned data span mismatch: expected [0, 1024), got [0, 2048)",
       "Verification(DataSpanMismatch { expected_start: 0, expected_end: 1024, actual_start: 0, actual_end: 2048 })",
       false},
      {VerifiedReadError(RangeVerificationError::verification(io)),
       "Bao range verification failed: Bao outboard byte 72 was not fetched for this range",
       R"(Verification(Verification(Custom { kind: InvalidData, error: "Bao outboard byte 72 was not fetched for this range" })))",
       true},
      {VerifiedReadError(RangeVerificationError::invalid_range(3, 3)),
       "invalid byte range: end (3) must be > start (3)", "Verification(InvalidRange { start: 3, end: 3 })", false},
      {VerifiedReadError::content_mismatch(a, b),
       "whole-object fallback content mismatch: expected " + a.to_base32() + ", got " + b.to_base32(),
       "ContentMismatch { expected: " + a.debug() + ", actual: " + b.debug() + " }", false},
  };
  for (const auto& c : vcases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source);
  }
}

}  // namespace defaults_test
}  // namespace kelvora
