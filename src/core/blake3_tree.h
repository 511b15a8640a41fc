// The BLAKE3 tree built from its parts: chunk and parent chaining values
// computed many at a time with the library's SIMD kernels, and whole-input
// hashing that splits large inputs into subtrees hashed on several threads.
//
// A tree over c > 1 chunks of 1024 bytes has a left subtree of the largest
// power of two of chunks below c and a right subtree of the rest; equivalently,
// each level pairs neighbours from the left and carries an odd last one up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace kelvora::blake3_tree {

inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kCvLen = 32;
// Inputs from this size on are hashed on several threads.
inline constexpr size_t kParallelThreshold = size_t{16} << 20;

using Digest = std::array<uint8_t, 32>;

// Chunks of an input of `len` bytes (1 for the empty input).
inline uint64_t chunk_count(uint64_t len) { return len == 0 ? 1 : (len - 1) / kChunkLen + 1; }

// Chaining value of one chunk (at most 1024 bytes; empty only for the empty
// input) with index `index`, finalised as the root when `is_root`.
void chunk_cv(const uint8_t* data, size_t len, uint64_t index, bool is_root, uint8_t* out);
// Chaining value of a 64-byte parent node (left cv, right cv).
void parent_cv(const uint8_t* node, bool is_root, uint8_t* out);

// Chaining values of `count` full chunks at `chunks[i]` with the consecutive
// indices from `first`; 32 bytes each into `out`.
void full_chunk_cvs(const uint8_t* const* chunks, size_t count, uint64_t first, uint8_t* out);
// Chaining values of `count` non-root parent nodes at `nodes[i]`.
void parent_cvs(const uint8_t* const* nodes, size_t count, uint8_t* out);

// BLAKE3 (unkeyed, 32 bytes) of `data`; inputs of kParallelThreshold bytes and
// more are split over the threads of the data-parallel pool. Same digest as
// the single-threaded hasher for every input.
Digest hash(ByteView data);
// The same digest, always on the calling thread alone.
Digest hash_single_thread(ByteView data);
// The same digest, with the input split into aligned pieces of
// `piece_chunks` chunks (a power of two, at most 2^16) hashed on the pool's
// threads and their chaining values combined here.
Digest hash_pieces(ByteView data, size_t piece_chunks);

}  // namespace kelvora::blake3_tree
