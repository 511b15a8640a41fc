// kelvora.rabitq-cosine coding: a seeded random orthonormal rotation, then
// 1, 2, 4 or 8 bits per rotated coordinate, with an optional per-vector
// correction factor (1-bit codes only), scored by inner product against the
// rotated query.
//
// Every reader regenerates the rotation from (dim, rotation_seed), so its
// arithmetic is fixed bit for bit: ChaCha20 words scaled by 2^-31, modified
// Gram-Schmidt in binary32, each inner product and sum of squares from +0 in
// index order, products rounded before they are added. Rotations are kept
// in a process-wide cache bounded by bytes, least recently used out first.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "protocol/session/cache.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora::rabitq {

// The largest dim whose rotation is built. The modified Gram-Schmidt costs
// about dim³ multiply-adds (bench/rotation_bench.cpp, six cores): dim 2048
// takes 0.1 s (0.5 CPU-seconds, 16 MiB); 4096 takes 0.7 s (3.8 CPU-seconds,
// 64 MiB) and 8192 5.6 s (32 CPU-seconds, 256 MiB), which a stored object
// must not be able to make a reader pay. A larger dim read from a stored
// object is refused before any work.
inline constexpr uint32_t kMaxRotationDim = 2048;
// Rotation's constructor builds up to this dim (256 MiB), for measuring
// what the limit above keeps readers from.
inline constexpr uint32_t kMaxBuildDim = 8192;
// The rotation cache's default capacity: four rotations of the largest dim.
inline constexpr uint64_t kDefaultRotationCacheBytes = uint64_t{64} << 20;

// An orthonormal dim × dim matrix R, immutable once built.
class Rotation {
 public:
  // R for (dim, seed), built here, without the cache and its limit; dim at
  // most kMaxBuildDim.
  Rotation(uint32_t dim, const std::array<uint8_t, 32>& seed);

  uint32_t dim() const { return dim_; }
  // R[i × dim + j].
  float at(uint32_t i, uint32_t j) const;
  // y = R x: y[i] = Σ_j R[i][j] × x[j], j ascending from +0.
  void apply(const float* x, float* y) const;
  // apply() for n vectors at once (the same bits).
  void apply_many(const float* const* xs, size_t n, float* const* ys) const;
  // x = Rᵀ y: x[j] = Σ_i R[i][j] × y[i], i ascending from +0.
  void apply_transpose(const float* y, float* x) const;
  // R row-major, dim × dim values.
  std::vector<float> rows() const;
  // The bytes the matrix holds (rotation_bytes(dim)).
  uint64_t bytes() const;

 private:
  uint32_t dim_;
  // Rows in groups of 32, each group coordinate-major: row i's coordinate
  // j at (i / 32) × dim × 32 + j × 32 + i % 32 (the last group padded with
  // rows of zeros).
  std::unique_ptr<float[]> tiles_;
};

// R for (dim, seed), generated without the cache; R row-major. The caller
// keeps dim within kMaxBuildDim.
std::vector<float> generate_rotation(uint32_t dim, const std::array<uint8_t, 32>& seed);

// The bytes a Rotation of `dim` holds: dim × dim binary32 values, rows
// padded to a multiple of 32.
uint64_t rotation_bytes(uint32_t dim);

// Unsupported for a dim above kMaxRotationDim: "RaBitQ dim={} is above {},
// the largest dim whose rotation is built (dim × dim binary32 values made by
// O(dim³) Gram-Schmidt work)". Writers test it too, so that no compressor is
// published that readers refuse.
Result<void, VectorCompressorError> check_rotation_dim(uint32_t dim);

// The shared rotation for (dim, seed) from the process-wide cache, made on
// first use outside the cache's lock (two threads may both make it; the first
// insert wins and both get that one). check_rotation_dim first, before any
// work. Inserting evicts least recently used rotations until
// the cache's bytes fit its capacity; a rotation larger than the whole
// capacity is returned without being kept. Evicted rotations stay valid for
// whoever holds them.
Result<std::shared_ptr<const Rotation>, VectorCompressorError> rotation(uint32_t dim,
                                                                        const std::array<uint8_t, 32>& seed);

// The rotation cache's (entries, bytes, capacity).
CacheStats rotation_cache_stats();
// Sets the capacity and evicts least recently used rotations until the bytes
// fit (every one for 0); returns the bytes released.
uint64_t set_rotation_cache_capacity(uint64_t capacity);

// Scale constants: s = 1 / √dim, g = 4 × s, step = (g + g) / 2^b, binary32.
struct Scale {
  float s, g, step;
};
Scale scale(uint32_t dim, uint32_t bits_per_dim);

// The level of a rotated coordinate for b in {2, 4, 8}: ⌊(g + y) / step⌋
// clamped to 0 … 2^b − 1; a value that is not a number gives 0.
uint32_t level(float y, const Scale& scale, uint32_t bits_per_dim);

// The operations of VectorCompressor for RabitqParams, after its first
// checks (vector length dim, code length code_bytes).
Result<std::vector<uint8_t>, VectorCompressorError> encode(uint32_t dim, const RabitqParams& params,
                                                           std::span<const float> vector);
Result<std::vector<float>, VectorCompressorError> decode(uint32_t dim, const RabitqParams& params, ByteView code);
// The rotated query, dim values.
Result<PreparedQuery, VectorCompressorError> prepare_query(uint32_t dim, const RabitqParams& params,
                                                           std::span<const float> query);
// Scores of codes of ⌈dim × b / 8⌉ (+ 4) bytes each, back to back. Sums run
// in a fixed order of their own (per code byte, then four partial sums), so
// one code scores the same alone or in a run.
Result<void, VectorCompressorError> score_many(uint32_t dim, const RabitqParams& params, const PreparedQuery& query,
                                               ByteView codes, std::span<float> out);

// encode() for many vectors, rotated in batches over the data-parallel pool;
// codes back to back, byte for byte encode()'s.
Result<std::vector<uint8_t>, VectorCompressorError> encode_many(uint32_t dim, const RabitqParams& params,
                                                                std::span<const std::span<const float>> vectors);

}  // namespace kelvora::rabitq
