#include "connector/bao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/endian.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace bao_test {

using test::pattern_bytes;
using test::to_hex;
using test::b3sum_hex;

// Verifies [start, end) of a subject through its whole outboard; the data
// reader holds only the aligned span of the range.
Result<std::vector<uint8_t>, IoError> decode(const Multihash& root, ByteView outboard, ByteView subject,
                                             uint64_t start, uint64_t end) {
  uint64_t a = start / 1024 * 1024;
  uint64_t b = std::min<uint64_t>(subject.size(), (end + 1023) / 1024 * 1024);
  SliceReader tree(outboard);
  SpanReader data(subject.subspan(a, b - a), subject.size(), a);
  std::vector<uint8_t> out;
  KV_TRY(bao::decode_range(root.digest(), tree, data, start, end, out));
  return out;
}

TEST(BaoEncode, RootsMatchB3sumAndEveryNodeVerifies) {
  const size_t MiB = size_t{1} << 20;
  // Around chunk and power-of-two boundaries, with outboard sizes where fixed.
  struct Case {
    size_t n;
    uint64_t outboard;
  };
  const Case cases[] = {
      {0, 8},         {1, 8},         {1023, 8},      {1024, 8},        {1025, 72},
      {2048, 72},     {2049, 136},    {3072, 136},    {3073, 200},      {4096, 200},
      {10240, 584},   {65536, 4040},  {65537, 4104},  {66560, 4104},    {3 * MiB + 1, 196616},
      {4 * MiB, 262088},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto body = pattern_bytes(c.n, static_cast<uint32_t>(c.n));
    bao::Encoded e = bao::encode_outboard(body);
    EXPECT_EQ(to_hex(e.root.digest()), b3sum_hex(body));
    EXPECT_EQ(e.root, Multihash::hash_bytes(body));
    ASSERT_EQ(e.outboard.size(), c.outboard);
    EXPECT_EQ(bao::outboard_size(c.n), c.outboard);
    EXPECT_EQ(load_le<uint64_t>(e.outboard.data()), c.n);
    // A read of the whole subject checks every parent node where the decoder
    // expects it, so this also pins the pre-order placement.
    if (c.n > 0) {
      auto all = decode(e.root, e.outboard, body, 0, c.n);
      ASSERT_TRUE(all.has_value()) << all.error().message;
      EXPECT_TRUE(*all == body);
    }
  }
}

TEST(BaoEncode, LargeBodiesKeepTheirOutboardBytes) {
  // Bodies encoded on several threads, around the size where that starts and
  // past the next power of two of chunks; the digests of their outboards were
  // taken from the single-threaded encoder.
  const size_t MiB = size_t{1} << 20;
  struct Case {
    size_t n;
    uint64_t outboard;
    std::string outboard_digest;
    std::string root;
  };
  const Case cases[] = {
      {16 * MiB, 1048520, "f37ae9b01a80b376f1e85901f1d799e584c19796fb83ad79fbec9d826d675df2",
       "4c6b2b98d52291de08491c0fe90b6b9a2851fb2cfd5295667697a68a2c9a87c9"},
      {16 * MiB + 1025, 1048648, "6caaccc46488d2f67ceddd0084717998b2701d84fded67dfe7cd00f7a8b473ae",
       "98166db0e39f38f79fc50f8d051b2e267e8460275e73ea79aa70f0a595c81e4b"},
      {33 * MiB + 7, 2162696, "42609f8126ad8853b5466aacacef2b0b3459f767e88addc726ccc2bc178f7d4d",
       "e5de480bb56be73401cae3aea23dd82c69a7105ef3d018af2d48b706d154cbb5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto body = pattern_bytes(c.n, static_cast<uint32_t>(c.n));
    bao::Encoded e = bao::encode_outboard(body);
    ASSERT_EQ(e.outboard.size(), c.outboard);
    EXPECT_EQ(to_hex(Multihash::hash_bytes(e.outboard).digest()), c.outboard_digest);
    EXPECT_EQ(to_hex(e.root.digest()), c.root);
    EXPECT_EQ(e.root, Multihash::hash_bytes(body));
    auto all = decode(e.root, e.outboard, body, 0, c.n);
    ASSERT_TRUE(all.has_value()) << all.error().message;
    EXPECT_TRUE(*all == body);
  }
}

TEST(BaoEncode, TwoChunkParentHoldsBothChunkValues) {
  auto body = pattern_bytes(1025, 3);
  bao::Encoded e = bao::encode_outboard(body);
  auto left = bao::chunk_cv(ByteView(body).first(1024), 0, false);
  auto right = bao::chunk_cv(ByteView(body).subspan(1024), 1, false);
  ASSERT_EQ(e.outboard.size(), 72u);
  EXPECT_TRUE(std::equal(left.begin(), left.end(), e.outboard.data() + 8));
  EXPECT_TRUE(std::equal(right.begin(), right.end(), e.outboard.data() + 40));
  auto root = bao::parent_cv(e.outboard.data() + 8, true);
  EXPECT_TRUE(std::equal(root.begin(), root.end(), e.root.digest().begin()));
  // Without the root flag the same node gives another value.
  EXPECT_NE(bao::parent_cv(e.outboard.data() + 8, false), root);
  // An empty subject: eight zero bytes.
  EXPECT_EQ(bao::encode_outboard({}).outboard.to_vec(), std::vector<uint8_t>(8, 0));
}

TEST(BaoDecode, TamperingOnThePathFailsAndOffThePathDoesNot) {
  // 10 chunks: the read [5000, 5100) lies in chunk 4, under the parents at
  // outboard offsets 8 (root), 72 (chunks 0-7), 328 (4-7) and 392 (4-5).
  auto body = pattern_bytes(10240, 11);
  bao::Encoded e = bao::encode_outboard(body);
  struct Case {
    const char* what;
    bool in_outboard;
    size_t offset;
    const char* error;  // nullptr: the read succeeds
  };
  const Case cases[] = {
      {"data byte in the read chunk", false, 4100, "hash mismatch"},
      {"data byte in the read chunk, outside the range", false, 5119, "hash mismatch"},
      {"data byte in another chunk", false, 7000, nullptr},
      {"root node", true, 8 + 40, "hash mismatch"},
      {"node on the path", true, 392 + 3, "hash mismatch"},
      {"right half of a node on the path", true, 392 + 32 + 3, "hash mismatch"},
      {"node off the path", true, 136 + 5, nullptr},
      {"last node", true, 520 + 63, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = body;
    auto outboard = e.outboard.to_vec();
    (c.in_outboard ? outboard : data)[c.offset] ^= 0x01;
    auto r = decode(e.root, outboard, data, 5000, 5100);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (IoError{IoError::Kind::InvalidData, c.error}));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_TRUE(std::equal(r->begin(), r->end(), body.begin() + 5000));
    }
  }
  // Another root, or a body of another length under the same nodes, fails.
  auto other = Multihash::hash_bytes(as_bytes("other"));
  EXPECT_FALSE(decode(other, e.outboard, body, 0, 1).has_value());
}

// A range over whole subtrees has them proven in one piece; that meets every
// altered node and data byte as the node-by-node walk does, also when the
// chunks at the range's ends are held apart from the rest of the span.
TEST(BaoDecode, WholeSubtreesMeetEveryAlteration) {
  // 17 chunks: a complete subtree of 16 left of the root, then a short chunk.
  const auto body = pattern_bytes(16 * 1024 + 300, 21);
  const uint64_t n = body.size();
  const bao::Encoded e = bao::encode_outboard(body);
  // The whole subject, or [100, n - 50) from a span of just those bytes and
  // its two end chunks held apart.
  const auto decode_with = [&](const std::vector<uint8_t>& data, const std::vector<uint8_t>& outboard, bool apart) {
    SliceReader tree(outboard);
    std::vector<uint8_t> out;
    if (!apart) {
      SpanReader all(data, n, 0);
      return bao::decode_range(e.root.digest(), tree, all, 0, n, out).has_value() && out == body;
    }
    const std::vector<uint8_t> first(data.begin(), data.begin() + 1024);
    const std::vector<uint8_t> last(data.begin() + 16384, data.end());
    SpanReader inner(ByteView(data).subspan(100, n - 150), n, 100);
    inner.hold_apart(0, first);
    inner.hold_apart(16384, last);
    return bao::decode_range(e.root.digest(), tree, inner, 100, n - 50, out).has_value() &&
           std::ranges::equal(out, ByteView(body).subspan(100, n - 150));
  };
  const std::vector<uint8_t> outboard = e.outboard.to_vec();
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "ends held apart" : "one span");
    EXPECT_TRUE(decode_with(body, outboard, apart));
    for (uint64_t node = 0; node < 16; ++node) {
      std::vector<uint8_t> altered = outboard;
      altered[8 + 64 * node + (node * 7) % 64] ^= 0x10;
      EXPECT_FALSE(decode_with(body, altered, apart)) << "node " << node;
    }
    for (uint64_t chunk = 0; chunk < 17; ++chunk) {
      std::vector<uint8_t> altered = body;
      altered[chunk * 1024 + 5] ^= 0x10;
      EXPECT_FALSE(decode_with(altered, outboard, apart)) << "chunk " << chunk;
    }
  }
  // A read longer than a chunk held apart is not served across it.
  SpanReader s(ByteView(body).subspan(100, 2000), n, 100);
  s.hold_apart(0, ByteView(body).first(1024));
  ASSERT_TRUE(s.seek(SeekFrom::from_start(0)).has_value());
  EXPECT_FALSE(s.read_exact_view(2048).has_value());
  EXPECT_EQ(s.read_exact_view(1024).value().data(), body.data());
}

TEST(BaoDecode, ReadersReportOutOfSpanAndTruncation) {
  auto body = pattern_bytes(5000, 5);
  bao::Encoded e = bao::encode_outboard(body);
  std::vector<uint8_t> out;

  // The span holds chunk 1 only; the range needs chunk 2 as well.
  SliceReader tree(e.outboard);
  SpanReader data(ByteView(body).subspan(1024, 1024), body.size(), 1024);
  auto r = bao::decode_range(e.root.digest(), tree, data, 1500, 2100, out);
  EXPECT_EQ(r.error(), (IoError{IoError::Kind::UnexpectedEof, "Bao requested bytes outside the supplied aligned span"}));
  EXPECT_TRUE(out.empty());  // nothing escapes a failed read

  // An outboard cut short inside a node.
  auto cut = e.outboard.to_vec();
  cut.resize(100);
  SliceReader short_tree(cut);
  SpanReader all(body, body.size(), 0);
  EXPECT_EQ(bao::decode_range(e.root.digest(), short_tree, all, 100, 200, out).error(),
            (IoError{IoError::Kind::UnexpectedEof, "truncated encoding"}));

  // Seeks of the readers.
  SpanReader s(ByteView(body).subspan(0, 1024), body.size(), 0);
  EXPECT_EQ(s.seek(SeekFrom::from_start(5000)).value(), 5000u);
  EXPECT_EQ(s.seek(SeekFrom::from_start(5001)).error(),
            (IoError{IoError::Kind::InvalidInput, "seek outside the subject Object"}));
  EXPECT_EQ(s.seek(SeekFrom::from_end(-1)).value(), 4999u);
  EXPECT_FALSE(s.seek(SeekFrom::from_current(-5000)).has_value());
  SliceReader m(e.outboard);
  EXPECT_EQ(m.seek(SeekFrom::from_end(10)).value(), e.outboard.size() + 10);
  uint8_t buf[4];
  EXPECT_EQ(m.read(buf).value(), 0u);
  EXPECT_EQ(m.seek(SeekFrom::from_current(-1000000)).error().kind, IoError::Kind::InvalidInput);
}

}  // namespace bao_test
}  // namespace kelvora
