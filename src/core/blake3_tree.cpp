#include "core/blake3_tree.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/endian.h"
#include "core/hasher.h"
#include "core/panic.h"

extern "C" {
#include <blake3.h>
#include <blake3_impl.h>
}

namespace kelvora::blake3_tree {

namespace {

static_assert(kChunkLen == BLAKE3_CHUNK_LEN && kCvLen == BLAKE3_OUT_LEN);

constexpr size_t kBlocksPerChunk = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;
// Subtrees of up to this many chunks are hashed level by level in wide batches.
constexpr size_t kBatchChunks = 64;
// Chunks per piece handed to a thread by hash().
constexpr size_t kPieceChunks = 256;

void store_cv(const uint32_t words[8], uint8_t* out) {
  for (int i = 0; i < 8; ++i) store_le<uint32_t>(out + 4 * i, words[i]);
}

// blake3_hash_many in calls of 4, 8 or 16 lanes: the SIMD kernels cost about
// the same whatever their width, and leftovers would otherwise be hashed one
// lane at a time. Padding lanes repeat the last input; their output is dropped.
void hash_many_padded(const uint8_t* const* inputs, size_t count, size_t blocks, uint64_t counter, bool increment,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  const uint8_t* lanes[16];
  uint8_t wide[16 * BLAKE3_OUT_LEN];
  while (count > 0) {
    size_t take = std::min<size_t>(count, 16);
    size_t width = take == 1 ? 1 : take <= 4 ? 4 : take <= 8 ? 8 : 16;
    for (size_t i = 0; i < width; ++i) lanes[i] = inputs[std::min(i, take - 1)];
    uint8_t* dst = width == take ? out : wide;
    blake3_hash_many(lanes, width, blocks, IV, counter, increment, flags, flags_start, flags_end, dst);
    if (dst != out) std::memcpy(out, wide, take * BLAKE3_OUT_LEN);
    inputs += take;
    count -= take;
    out += take * BLAKE3_OUT_LEN;
    if (increment) counter += take;
  }
}

// Chaining values of `count` contiguous 64-byte parent nodes; `out` must not
// overlap them.
void contiguous_parent_cvs(const uint8_t* nodes, size_t count, uint8_t* out) {
  const uint8_t* inputs[16];
  while (count > 0) {
    size_t take = std::min<size_t>(count, 16);
    for (size_t i = 0; i < take; ++i) inputs[i] = nodes + i * 2 * kCvLen;
    parent_cvs(inputs, take, out);
    nodes += take * 2 * kCvLen;
    out += take * kCvLen;
    count -= take;
  }
}

// Reduces `count` >= 1 consecutive chaining values in `cur` to the one of the
// tree above them: neighbours are paired from the left, an odd last one is
// carried up. `spare` holds at least (count + 1) / 2 values. With one value
// there is no parent: it is copied out as it is.
void reduce(uint8_t* cur, uint8_t* spare, size_t count, bool is_root, uint8_t* out) {
  while (count > 2) {
    const size_t pairs = count / 2;
    contiguous_parent_cvs(cur, pairs, spare);
    if (count % 2 != 0) std::memcpy(spare + pairs * kCvLen, cur + 2 * pairs * kCvLen, kCvLen);
    count = pairs + count % 2;
    std::swap(cur, spare);
  }
  if (count == 2) {
    parent_cv(cur, is_root, out);
  } else {
    std::memcpy(out, cur, kCvLen);
  }
}

// A subtree of 2..kBatchChunks chunks, leaves first, then one level at a time.
void batch_cv(const uint8_t* data, size_t len, uint64_t first_chunk, size_t count, bool is_root, uint8_t* out) {
  uint8_t level_a[kBatchChunks * kCvLen];
  uint8_t level_b[kBatchChunks / 2 * kCvLen];
  const uint8_t* inputs[kBatchChunks];
  // Only the input's last chunk can be short.
  const size_t full = std::min(count, len / kChunkLen);
  for (size_t i = 0; i < full; ++i) inputs[i] = data + i * kChunkLen;
  full_chunk_cvs(inputs, full, first_chunk, level_a);
  if (full < count)
    chunk_cv(data + full * kChunkLen, len - full * kChunkLen, first_chunk + full, false, level_a + full * kCvLen);
  reduce(level_a, level_b, count, is_root, out);
}

void subtree_rec(const uint8_t* data, size_t len, uint64_t first_chunk, bool is_root, uint8_t* out) {
  const uint64_t count = chunk_count(len);
  if (count == 1) {
    chunk_cv(data, len, first_chunk, is_root, out);
    return;
  }
  if (count <= kBatchChunks) {
    batch_cv(data, len, first_chunk, static_cast<size_t>(count), is_root, out);
    return;
  }
  const uint64_t left = uint64_t{1} << (63 - std::countl_zero(count - 1));
  uint8_t node[2 * kCvLen];
  subtree_rec(data, left * kChunkLen, first_chunk, false, node);
  subtree_rec(data + left * kChunkLen, len - left * kChunkLen, first_chunk + left, false, node + kCvLen);
  parent_cv(node, is_root, out);
}

}  // namespace

void chunk_cv(const uint8_t* data, size_t len, uint64_t index, bool is_root, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const size_t blocks = len == 0 ? 1 : (len + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const uint8_t flags = (b == 0 ? CHUNK_START : 0) | (last ? CHUNK_END : 0) | (last && is_root ? ROOT : 0);
    const size_t block_len = last ? len - b * BLAKE3_BLOCK_LEN : BLAKE3_BLOCK_LEN;
    if (block_len == BLAKE3_BLOCK_LEN) {
      blake3_compress_in_place(cv, data + b * BLAKE3_BLOCK_LEN, BLAKE3_BLOCK_LEN, index, flags);
    } else {
      uint8_t block[BLAKE3_BLOCK_LEN] = {};
      if (block_len > 0) std::memcpy(block, data + b * BLAKE3_BLOCK_LEN, block_len);
      blake3_compress_in_place(cv, block, static_cast<uint8_t>(block_len), index, flags);
    }
  }
  store_cv(cv, out);
}

void parent_cv(const uint8_t* node, bool is_root, uint8_t* out) {
  uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, node, BLAKE3_BLOCK_LEN, 0, PARENT | (is_root ? ROOT : 0));
  store_cv(cv, out);
}

void full_chunk_cvs(const uint8_t* const* chunks, size_t count, uint64_t first, uint8_t* out) {
  hash_many_padded(chunks, count, kBlocksPerChunk, first, true, 0, CHUNK_START, CHUNK_END, out);
}

void parent_cvs(const uint8_t* const* nodes, size_t count, uint8_t* out) {
  hash_many_padded(nodes, count, 1, 0, false, PARENT, 0, 0, out);
}

Digest hash_single_thread(ByteView data) { return Blake3Hasher::hash(data); }

Digest hash_pieces(ByteView data, size_t piece_chunks) {
  if (!std::has_single_bit(piece_chunks) || piece_chunks > (size_t{1} << 16)) {
    panic("BLAKE3 pieces must be a power of two of at most 2^16 chunks");
  }
  const size_t piece_len = piece_chunks * kChunkLen;
  const size_t n = data.size();
  if (n <= piece_len) return hash_single_thread(data);
  // Aligned pieces are subtrees of the whole tree (the last one may be
  // short), and the tree above them pairs their chaining values as the
  // levels below pair chunks.
  const size_t pieces = (n - 1) / piece_len + 1;
  std::vector<uint8_t> cvs(pieces * kCvLen);
  std::vector<uint8_t> spare((pieces + 1) / 2 * kCvLen);
  // Isolated: while it waits, the calling thread takes no unrelated work
  // (say, an outer loop's next item that wants a lock the caller holds).
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        const size_t at = i * piece_len;
        subtree_rec(data.data() + at, std::min(piece_len, n - at), i * piece_chunks, false, cvs.data() + i * kCvLen);
      }
    });
  });
  Digest out;
  reduce(cvs.data(), spare.data(), pieces, true, out.data());
  return out;
}

Digest hash(ByteView data) {
  if (data.size() < kParallelThreshold) return hash_single_thread(data);
  return hash_pieces(data, kPieceChunks);
}

}  // namespace kelvora::blake3_tree
