#include "core/blake3_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/multihash.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace blake3_tree_test {

using test::b3sum_hex;
using test::pattern_bytes;
using test::to_hex;

std::string hex(const blake3_tree::Digest& d) { return to_hex(ByteView(d.data(), d.size())); }

TEST(Blake3Tree, LargeInputsMatchB3sumAroundThreadedSizes) {
  const size_t MiB = size_t{1} << 20;
  const size_t KiB = 1024;
  const auto data = pattern_bytes(32 * MiB + 2 * KiB, 16);
  // Below and at the threaded threshold; one more chunk, byte and piece; an
  // odd number of pieces with a short last chunk; around the next power of
  // two, where the root's left subtree doubles.
  const size_t sizes[] = {
      16 * MiB - 1,           16 * MiB,     16 * MiB + 1, 16 * MiB + KiB, 16 * MiB + KiB + 1, 16 * MiB + 256 * KiB + 1,
      24 * MiB + 3 * KiB + 7, 32 * MiB - 1, 32 * MiB,     32 * MiB + 1,   32 * MiB + 2 * KiB};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const ByteView body = ByteView(data).first(n);
    const Multihash address = Multihash::hash_bytes(body);
    EXPECT_EQ(to_hex(address.digest()), b3sum_hex(body));
    EXPECT_EQ(hex(blake3_tree::hash(body)), hex(blake3_tree::hash_single_thread(body)));
  }
}

TEST(Blake3Tree, PiecesGiveTheSingleThreadDigestOnEverySize) {
  // Tiny pieces put piece, batch and power-of-two boundaries at small sizes:
  // every size around every chunk boundary up to 140 chunks, with pieces of
  // one chunk up to pieces above the 64-chunk batches.
  const auto data = pattern_bytes(140 * 1024 + 1, 7);
  for (size_t piece : {size_t{1}, size_t{2}, size_t{4}, size_t{8}, size_t{64}, size_t{128}}) {
    for (size_t chunks = 0; chunks <= 140; ++chunks) {
      for (size_t n : {chunks * 1024 - (chunks > 0 ? 1 : 0), chunks * 1024, chunks * 1024 + 1}) {
        const ByteView body = ByteView(data).first(n);
        ASSERT_EQ(hex(blake3_tree::hash_pieces(body, piece)), hex(blake3_tree::hash_single_thread(body)))
            << "piece " << piece << " size " << n;
      }
    }
  }
}

TEST(Blake3Tree, PieceSizeMustBeAPowerOfTwo) {
  const auto data = pattern_bytes(4096, 1);
  for (size_t piece : {size_t{0}, size_t{3}, size_t{96}, size_t{1} << 17}) {
    EXPECT_THROW(blake3_tree::hash_pieces(data, piece), Panic) << piece;
  }
}

}  // namespace blake3_tree_test
}  // namespace kelvora
