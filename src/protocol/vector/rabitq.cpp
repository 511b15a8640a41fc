#include "protocol/vector/rabitq.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/chacha.h"
#include "core/endian.h"
#include "core/panic.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora::rabitq {

namespace {

using Err = VectorCompressorError;

constexpr size_t kLanes = 16;

// Sixteen binary32 lanes, one output coordinate each: plain IEEE multiply
// and add per lane (the build forbids contraction), the same bits on every
// instruction set.
typedef float V16 __attribute__((vector_size(kLanes * sizeof(float))));

#pragma GCC diagnostic ignored "-Wpsabi"

// The matrix is held in tiles of kTileRows rows, each coordinate-major:
// row i's coordinate t is value t × kTileRows + i % kTileRows of tile
// i / kTileRows (a tile is dim × kTileRows values; the last one is padded
// with rows of zeros). One coordinate of a tile's rows is kTileRows lanes,
// worked on as kTileRows / L vectors of the instruction set's L lanes.
constexpr size_t kTileRows = 32;
typedef float V4 __attribute__((vector_size(4 * sizeof(float))));
typedef float V8 __attribute__((vector_size(8 * sizeof(float))));

template <class V>
[[gnu::always_inline]] inline V load_v(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store_v(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

constexpr size_t kTile = 6;  // vectors per pass down the matrix

// Each lane's row within its tile, as a float (exact: below 2^24).
constexpr std::array<float, kTileRows> kLaneRows = [] {
  std::array<float, kTileRows> rows{};
  for (size_t i = 0; i < kTileRows; ++i) rows[i] = static_cast<float>(i);
  return rows;
}();

// ys[r][i] = Σ_j R[i][j] × xs[r][j] for i in blocks of 16, j ascending from
// +0; R vectors share each load. Lanes of a last, partial block past dim
// are computed and not stored.
template <size_t R>
[[gnu::always_inline]] inline void rotate_tile(const float* tiles, size_t dim, const float* const* xs,
                                               float* const* ys) {
  for (size_t i0 = 0; i0 < dim; i0 += kLanes) {
    const float* lane0 = tiles + (i0 / kTileRows) * dim * kTileRows + i0 % kTileRows;
    V16 acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = V16{};
    for (size_t j = 0; j < dim; ++j) {
      const V16 col = load_v<V16>(lane0 + j * kTileRows);
#pragma GCC unroll 6
      for (size_t r = 0; r < R; ++r) acc[r] = acc[r] + col * xs[r][j];
    }
    if (i0 + kLanes <= dim) {
      for (size_t r = 0; r < R; ++r) store_v(ys[r] + i0, acc[r]);
    } else {
      for (size_t r = 0; r < R; ++r) std::memcpy(ys[r] + i0, &acc[r], (dim - i0) * sizeof(float));
    }
  }
}

[[gnu::always_inline]] inline void rotate_body(const float* tiles, size_t dim, const float* const* xs, size_t n,
                                               float* const* ys) {
  size_t v = 0;
  for (; v + kTile <= n; v += kTile) rotate_tile<kTile>(tiles, dim, xs + v, ys + v);
  for (; v < n; ++v) rotate_tile<1>(tiles, dim, xs + v, ys + v);
}

// ---- construction ----

// The updates by `count` final rows (`panel`, row-major) applied in order
// to each row of `tile`: d = <row, p_j> from +0 in coordinate order, then
// row -= d × p_j. The update by p_j and the inner product with p_j+1 share
// one pass; each coordinate is updated before p_j+1 reads it.
template <class V>
[[gnu::always_inline]] inline void apply_panel_body(float* tile, size_t n, const float* panel, size_t count) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  constexpr size_t K = kTileRows / L;
  V d[K];
  for (size_t k = 0; k < K; ++k) d[k] = V{};
  for (size_t t = 0; t < n; ++t) {
    const float p = panel[t];
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) d[k] = d[k] + load_v<V>(tile + t * kTileRows + k * L) * p;
  }
  for (size_t j = 0; j < count; ++j) {
    const float* p = panel + j * n;
    float* at = tile;
    if (j + 1 < count) {
      const float* next = p + n;
      V dn[K];
      for (size_t k = 0; k < K; ++k) dn[k] = V{};
      for (size_t t = 0; t < n; ++t, at += kTileRows) {
#pragma GCC unroll 8
        for (size_t k = 0; k < K; ++k) {
          const V w = load_v<V>(at + k * L) - d[k] * p[t];
          store_v(at + k * L, w);
          dn[k] = dn[k] + w * next[t];
        }
      }
      for (size_t k = 0; k < K; ++k) d[k] = dn[k];
    } else {
      for (size_t t = 0; t < n; ++t, at += kTileRows) {
#pragma GCC unroll 8
        for (size_t k = 0; k < K; ++k) store_v(at + k * L, load_v<V>(at + k * L) - d[k] * p[t]);
      }
    }
  }
}

// Rows first … first + count − 1 of `tile` made final in order: each row
// scaled to unit length (or, at zero length, its diagonal element set to
// 1), then taken off the later rows of the tile, as apply_panel_body does.
template <class V>
[[gnu::always_inline]] inline void finalize_body(float* tile, size_t n, size_t first, size_t count) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  constexpr size_t K = kTileRows / L;
  using Mask = decltype(V{} < V{});
  for (size_t a = 0; a < count; ++a) {
    float n2 = 0.0f;
    for (size_t t = 0; t < n; ++t) n2 = n2 + tile[t * kTileRows + a] * tile[t * kTileRows + a];
    if (n2 > 0.0f) {
      const float inv = 1.0f / std::sqrt(n2);
      for (size_t t = 0; t < n; ++t) tile[t * kTileRows + a] = tile[t * kTileRows + a] * inv;
    } else {
      tile[(first + a) * kTileRows + a] = 1.0f;
    }
    if (a + 1 == count) break;
    // Lanes of the rows after row a take its update; the others keep
    // their bits.
    Mask later[K];
    for (size_t k = 0; k < K; ++k) later[k] = load_v<V>(kLaneRows.data() + k * L) > static_cast<float>(a);
    V d[K];
    for (size_t k = 0; k < K; ++k) d[k] = V{};
    for (size_t t = 0; t < n; ++t) {
      const float x = tile[t * kTileRows + a];
#pragma GCC unroll 8
      for (size_t k = 0; k < K; ++k) d[k] = d[k] + load_v<V>(tile + t * kTileRows + k * L) * x;
    }
    for (size_t t = 0; t < n; ++t) {
      float* at = tile + t * kTileRows;
      const float x = at[a];
#pragma GCC unroll 8
      for (size_t k = 0; k < K; ++k) {
        const V v = load_v<V>(at + k * L);
        const V w = v - d[k] * x;
        store_v(at + k * L, later[k] ? w : v);
      }
    }
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void rotate_avx512(const float* c, size_t dim, const float* const* xs, size_t n,
                                                      float* const* ys) {
  rotate_body(c, dim, xs, n, ys);
}
__attribute__((target("avx2"))) void rotate_avx2(const float* c, size_t dim, const float* const* xs, size_t n,
                                                 float* const* ys) {
  rotate_body(c, dim, xs, n, ys);
}
__attribute__((target("avx512f"))) void apply_panel_avx512(float* tile, size_t n, const float* panel, size_t count) {
  apply_panel_body<V16>(tile, n, panel, count);
}
__attribute__((target("avx2"))) void apply_panel_avx2(float* tile, size_t n, const float* panel, size_t count) {
  apply_panel_body<V8>(tile, n, panel, count);
}
__attribute__((target("avx512f"))) void finalize_avx512(float* tile, size_t n, size_t first, size_t count) {
  finalize_body<V16>(tile, n, first, count);
}
__attribute__((target("avx2"))) void finalize_avx2(float* tile, size_t n, size_t first, size_t count) {
  finalize_body<V8>(tile, n, first, count);
}
#endif
void rotate_generic(const float* c, size_t dim, const float* const* xs, size_t n, float* const* ys) {
  rotate_body(c, dim, xs, n, ys);
}
void apply_panel_generic(float* tile, size_t n, const float* panel, size_t count) {
  apply_panel_body<V4>(tile, n, panel, count);
}
void finalize_generic(float* tile, size_t n, size_t first, size_t count) {
  finalize_body<V4>(tile, n, first, count);
}

using Isa = spatial_math::KernelIsa;

void rotate(const float* tiles, size_t dim, const float* const* xs, size_t n, float* const* ys) {
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: rotate_avx512(tiles, dim, xs, n, ys); break;
    case Isa::Avx2: rotate_avx2(tiles, dim, xs, n, ys); break;
#endif
    default: rotate_generic(tiles, dim, xs, n, ys); break;
  }
}

void apply_panel(float* tile, size_t n, const float* panel, size_t count) {
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: apply_panel_avx512(tile, n, panel, count); break;
    case Isa::Avx2: apply_panel_avx2(tile, n, panel, count); break;
#endif
    default: apply_panel_generic(tile, n, panel, count); break;
  }
}

void finalize(float* tile, size_t n, size_t first, size_t count) {
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: finalize_avx512(tile, n, first, count); break;
    case Isa::Avx2: finalize_avx2(tile, n, first, count); break;
#endif
    default: finalize_generic(tile, n, first, count); break;
  }
}

size_t tile_count(size_t dim) { return (dim + kTileRows - 1) / kTileRows; }

}  // namespace

// Modified Gram-Schmidt blocked by tiles: once the rows of tile k are final,
// every later tile takes their updates in row order, tiles in parallel, and
// the task that updates tile k + 1 then makes its rows final for the next
// round while the others still work. Each row still sees exactly the
// operations of the row-by-row order, in that order.
Rotation::Rotation(uint32_t dim, const std::array<uint8_t, 32>& seed) : dim_(dim) {
  if (dim > kMaxBuildDim) panic("Rotation: dim beyond the largest buildable");
  const size_t n = dim;
  const size_t tiles = tile_count(n);
  const size_t tile_size = n * kTileRows;
  // Every value is written below; no zero fill first.
  tiles_.reset(new float[tiles * tile_size]);
  float* const w = tiles_.get();
  // The keystream of row i is bytes [4 n i, 4 n (i + 1)): each tile reads
  // its own stretch from the block that holds its first byte.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, tiles, 1), [&](const tbb::blocked_range<size_t>& b) {
    std::vector<uint8_t> raw(n * 4);
    for (size_t k = b.begin(); k < b.end(); ++k) {
      const uint64_t start = uint64_t{k} * kTileRows * n * 4;
      auto stream = ChaCha20Stream(seed, ChaCha20Stream::Nonce{},
                                   static_cast<uint32_t>(start / ChaCha20Stream::kBlockLength));
      std::array<uint8_t, ChaCha20Stream::kBlockLength> skip;
      stream.fill(std::span(skip).first(start % ChaCha20Stream::kBlockLength));
      float* tile = w + k * tile_size;
      const size_t rows = std::min(kTileRows, n - k * kTileRows);
      for (size_t q = 0; q < rows; ++q) {
        stream.fill(raw);
        for (size_t t = 0; t < n; ++t) {
          tile[t * kTileRows + q] =
              static_cast<float>(static_cast<int32_t>(load_le<uint32_t>(raw.data() + 4 * t))) * 0x1p-31f;
        }
      }
      for (size_t t = 0; t < n; ++t) std::fill(tile + t * kTileRows + rows, tile + (t + 1) * kTileRows, 0.0f);
    }
  });
  // Panels of final rows, row-major: the one being applied and the next.
  std::vector<float> panels(2 * kTileRows * n);
  auto make_final = [&](size_t k) {
    float* tile = w + k * tile_size;
    finalize(tile, n, k * kTileRows, std::min(kTileRows, n - k * kTileRows));
    if (k + 1 == tiles) return;
    float* panel = panels.data() + (k % 2) * kTileRows * n;
    for (size_t q = 0; q < kTileRows; ++q) {
      for (size_t t = 0; t < n; ++t) panel[q * n + t] = tile[t * kTileRows + q];
    }
  };
  make_final(0);
  for (size_t k = 0; k + 1 < tiles; ++k) {
    const float* panel = panels.data() + (k % 2) * kTileRows * n;
    tbb::parallel_for(tbb::blocked_range<size_t>(k + 1, tiles, 1), [&](const tbb::blocked_range<size_t>& b) {
      for (size_t l = b.begin(); l < b.end(); ++l) {
        apply_panel(w + l * tile_size, n, panel, kTileRows);
        if (l == k + 1) make_final(l);
      }
    });
  }
}

float Rotation::at(uint32_t i, uint32_t j) const {
  return tiles_[(i / kTileRows) * size_t{dim_} * kTileRows + size_t{j} * kTileRows + i % kTileRows];
}

void Rotation::apply(const float* x, float* y) const { apply_many(&x, 1, &y); }

void Rotation::apply_many(const float* const* xs, size_t n, float* const* ys) const {
  rotate(tiles_.get(), dim_, xs, n, ys);
}

void Rotation::apply_transpose(const float* y, float* x) const {
  const size_t dim = dim_;
  const size_t tile_size = dim * kTileRows;
  size_t j = 0;
  // Eight columns at a time: eight independent sums in flight, i ascending.
  for (; j + 8 <= dim; j += 8) {
    float s[8] = {};
    for (size_t i = 0; i < dim; ++i) {
      const float* row = tiles_.get() + (i / kTileRows) * tile_size + i % kTileRows;
      const float yi = y[i];
#pragma GCC unroll 8
      for (size_t q = 0; q < 8; ++q) s[q] = s[q] + row[(j + q) * kTileRows] * yi;
    }
    std::copy(s, s + 8, x + j);
  }
  for (; j < dim; ++j) {
    float s = 0.0f;
    for (size_t i = 0; i < dim; ++i) s = s + at(static_cast<uint32_t>(i), static_cast<uint32_t>(j)) * y[i];
    x[j] = s;
  }
}

std::vector<float> Rotation::rows() const {
  std::vector<float> out(size_t{dim_} * dim_);
  for (uint32_t i = 0; i < dim_; ++i) {
    for (uint32_t j = 0; j < dim_; ++j) out[size_t{i} * dim_ + j] = at(i, j);
  }
  return out;
}

std::vector<float> generate_rotation(uint32_t dim, const std::array<uint8_t, 32>& seed) {
  return Rotation(dim, seed).rows();
}

uint64_t Rotation::bytes() const { return rotation_bytes(dim_); }

uint64_t rotation_bytes(uint32_t dim) {
  return uint64_t{tile_count(dim)} * kTileRows * dim * sizeof(float);
}

namespace {

struct CacheKey {
  uint32_t dim;
  std::array<uint8_t, 32> seed;
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

// Rotations by (dim, seed), the most recently used first in `order`, under
// a byte capacity.
struct RotationCache {
  struct Entry {
    CacheKey key;
    std::shared_ptr<const Rotation> rotation;
    uint64_t bytes;
  };
  std::mutex mutex;
  std::list<Entry> order;
  std::map<CacheKey, std::list<Entry>::iterator> index;
  uint64_t bytes = 0;
  uint64_t capacity = kDefaultRotationCacheBytes;

  // Drops least recently used entries until `bytes` + `room` fits the
  // capacity; the rotations go to `released`, to be let go unlocked.
  void evict_for(uint64_t room, std::vector<std::shared_ptr<const Rotation>>& released) {
    while (!order.empty() && bytes + room > capacity) {
      Entry& last = order.back();
      bytes -= last.bytes;
      released.push_back(std::move(last.rotation));
      index.erase(last.key);
      order.pop_back();
    }
  }
};

RotationCache& cache() {
  // Never destroyed: handed-out rotations are shared pointers and outlive
  // their entries anyway.
  static auto* c = new RotationCache;
  return *c;
}

}  // namespace

Result<void, VectorCompressorError> check_rotation_dim(uint32_t dim) {
  if (dim <= kMaxRotationDim) return {};
  return std::unexpected(Err::unsupported(
      "RaBitQ dim=" + std::to_string(dim) + " is above " + std::to_string(kMaxRotationDim) +
      ", the largest dim whose rotation is built (dim × dim binary32 values made by O(dim³) Gram-Schmidt work)"));
}

Result<std::shared_ptr<const Rotation>, VectorCompressorError> rotation(uint32_t dim,
                                                                        const std::array<uint8_t, 32>& seed) {
  KV_TRY(check_rotation_dim(dim));
  const CacheKey key{dim, seed};
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.index.find(key); it != c.index.end()) {
      c.order.splice(c.order.begin(), c.order, it->second);
      return it->second->rotation;
    }
  }
  auto made = std::make_shared<const Rotation>(dim, seed);
  const uint64_t size = made->bytes();
  // Declared before the lock: evicted rotations are freed after unlocking.
  std::vector<std::shared_ptr<const Rotation>> released;
  std::lock_guard lock(c.mutex);
  if (auto it = c.index.find(key); it != c.index.end()) {
    // Another thread made it first: share that one.
    c.order.splice(c.order.begin(), c.order, it->second);
    return it->second->rotation;
  }
  if (size > c.capacity) return std::shared_ptr<const Rotation>(std::move(made));
  c.evict_for(size, released);
  c.order.push_front({key, made, size});
  c.index.emplace(key, c.order.begin());
  c.bytes += size;
  return std::shared_ptr<const Rotation>(std::move(made));
}

CacheStats rotation_cache_stats() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return CacheStats{c.order.size(), c.bytes, c.capacity};
}

uint64_t set_rotation_cache_capacity(uint64_t capacity) {
  auto& c = cache();
  std::vector<std::shared_ptr<const Rotation>> released;
  std::lock_guard lock(c.mutex);
  const uint64_t before = c.bytes;
  c.capacity = capacity;
  c.evict_for(0, released);
  return before - c.bytes;
}

Scale scale(uint32_t dim, uint32_t bits_per_dim) {
  const float s = 1.0f / std::sqrt(static_cast<float>(dim));
  const float g = 4.0f * s;
  return Scale{s, g, (g + g) / static_cast<float>(uint32_t{1} << bits_per_dim)};
}

uint32_t level(float y, const Scale& sc, uint32_t bits_per_dim) {
  const float top = static_cast<float>((uint32_t{1} << bits_per_dim) - 1);
  const float t = std::floor((sc.g + y) / sc.step);
  // Clamped as a float: converting a NaN or out-of-range float to an
  // integer is undefined.
  if (!(t > 0.0f)) return 0;
  return static_cast<uint32_t>(std::min(t, top));
}

namespace {

bool valid_bits(uint32_t b) { return b == 1 || b == 2 || b == 4 || b == 8; }

// The coding refusals shared by encoding, query scoring and runs of codes.
Result<void, Err> check_bits(const RabitqParams& p) {
  if (!valid_bits(p.bits_per_dim)) {
    return std::unexpected(Err::unsupported("RaBitQ bits_per_dim=" + std::to_string(p.bits_per_dim) +
                                            " not supported (use 1, 2, 4, 8)"));
  }
  if (p.with_correction_factors && p.bits_per_dim != 1) {
    return std::unexpected(Err::unsupported("RaBitQ with_correction_factors only valid for bits_per_dim=1"));
  }
  return {};
}

Result<uint32_t, Err> code_length(uint32_t dim, const RabitqParams& p) {
  const auto len = vector_compressor::rabitq_code_length(dim, p);
  if (!len) return std::unexpected(Err(VectorCompressorError::Kind::IntegerOutOfRange));
  return *len;
}

// The code of one rotated vector y into `code` (zero-filled, L (+ 4) bytes).
void pack(std::span<const float> y, const RabitqParams& p, const Scale& sc, uint32_t levels_bytes, uint8_t* code) {
  const uint32_t b = p.bits_per_dim;
  if (b == 1) {
    for (size_t i = 0; i < y.size(); ++i) {
      if (y[i] >= 0.0f) code[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    }
  } else {
    for (size_t i = 0; i < y.size(); ++i) {
      const size_t bit = i * b;
      code[bit >> 3] |= static_cast<uint8_t>(level(y[i], sc, b) << (bit & 7));
    }
  }
  if (p.with_correction_factors) {
    float l1 = 0.0f;
    for (float v : y) l1 = l1 + std::fabs(v);
    const float factor = l1 > 0.0f ? 1.0f / l1 : 0.0f;
    store_le(code + levels_bytes, std::bit_cast<uint32_t>(factor));
  }
}

float correction(const uint8_t* code, uint32_t levels_bytes) {
  return std::bit_cast<float>(load_le<uint32_t>(code + levels_bytes));
}

// The 1-bit sum of one code byte: Σ over its first `count` bits k of
// ±q[k] (+ when bit k is set), from +0 in bit order.
float byte_sum(uint8_t v, const float* q, size_t count) {
  float s = 0.0f;
  for (size_t k = 0; k < count; ++k) s = s + ((v >> k) & 1 ? q[k] : -q[k]);
  return s;
}

// Runs at least this long score through a table of every byte's sum.
constexpr size_t kTableRun = 64;

}  // namespace

Result<std::vector<uint8_t>, VectorCompressorError> encode(uint32_t dim, const RabitqParams& params,
                                                           std::span<const float> vector) {
  KV_TRY(check_bits(params));
  if (vector.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, vector.size()));
  const uint32_t total = KV_TRY(code_length(dim, params));
  const auto rot = KV_TRY(rotation(dim, params.rotation_seed));
  std::vector<float> y(dim);
  rot->apply(vector.data(), y.data());
  std::vector<uint8_t> code(total, 0);
  const uint32_t levels_bytes = params.with_correction_factors ? total - 4 : total;
  pack(y, params, scale(dim, params.bits_per_dim), levels_bytes, code.data());
  return code;
}

Result<std::vector<uint8_t>, VectorCompressorError> encode_many(uint32_t dim, const RabitqParams& params,
                                                                std::span<const std::span<const float>> vectors) {
  KV_TRY(check_bits(params));
  for (const auto& v : vectors) {
    if (v.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, v.size()));
  }
  const uint32_t total = KV_TRY(code_length(dim, params));
  const auto rot = KV_TRY(rotation(dim, params.rotation_seed));
  const uint32_t levels_bytes = params.with_correction_factors ? total - 4 : total;
  const Scale sc = scale(dim, params.bits_per_dim);
  std::vector<uint8_t> codes(vectors.size() * total, 0);
  constexpr size_t kChunk = 48;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, vectors.size(), kChunk), [&](const tbb::blocked_range<size_t>& r) {
    const size_t n = r.size();
    std::vector<float> ys(n * dim);
    std::vector<const float*> in(n);
    std::vector<float*> out(n);
    for (size_t i = 0; i < n; ++i) {
      in[i] = vectors[r.begin() + i].data();
      out[i] = ys.data() + i * dim;
    }
    rot->apply_many(in.data(), n, out.data());
    for (size_t i = 0; i < n; ++i) {
      pack(std::span<const float>(out[i], dim), params, sc, levels_bytes, codes.data() + (r.begin() + i) * total);
    }
  });
  return codes;
}

Result<std::vector<float>, VectorCompressorError> decode(uint32_t dim, const RabitqParams& params, ByteView code) {
  const uint32_t total = KV_TRY(code_length(dim, params));
  if (code.size() != total) return std::unexpected(Err::code_length_mismatch(total, code.size()));
  const uint32_t b = params.bits_per_dim;
  if (!valid_bits(b)) {
    return std::unexpected(Err::unsupported("RaBitQ bits_per_dim=" + std::to_string(b) + " decode not supported"));
  }
  const auto rot = KV_TRY(rotation(dim, params.rotation_seed));
  const Scale sc = scale(dim, b);
  std::vector<float> xhat(dim);
  if (b == 1) {
    const float f = params.with_correction_factors ? correction(code.data(), total - 4) : sc.s;
    for (size_t i = 0; i < dim; ++i) xhat[i] = (code[i >> 3] >> (i & 7)) & 1 ? f : -f;
  } else {
    const uint32_t mask = (uint32_t{1} << b) - 1;
    for (size_t i = 0; i < dim; ++i) {
      const size_t bit = i * b;
      const uint32_t lv = (code[bit >> 3] >> (bit & 7)) & mask;
      xhat[i] = sc.step * (static_cast<float>(lv) + 0.5f) - sc.g;
    }
  }
  std::vector<float> out(dim);
  rot->apply_transpose(xhat.data(), out.data());
  return out;
}

Result<PreparedQuery, VectorCompressorError> prepare_query(uint32_t dim, const RabitqParams& params,
                                                           std::span<const float> query) {
  if (query.size() != dim) return std::unexpected(Err::dimension_mismatch(dim, query.size()));
  const auto rot = KV_TRY(rotation(dim, params.rotation_seed));
  PreparedQuery out;
  out.values.resize(dim);
  rot->apply(query.data(), out.values.data());
  return out;
}

Result<void, VectorCompressorError> score_many(uint32_t dim, const RabitqParams& params, const PreparedQuery& query,
                                               ByteView codes, std::span<float> out) {
  const uint32_t total = KV_TRY(code_length(dim, params));
  size_t run;
  if (__builtin_mul_overflow(size_t{total}, out.size(), &run) || codes.size() != run) {
    return std::unexpected(Err::code_length_mismatch(out.size() == 1 ? total : run, codes.size()));
  }
  if (query.values.size() != dim) return std::unexpected(Err::code_length_mismatch(dim, query.values.size()));
  KV_TRY(check_bits(params));
  const float* q = query.values.data();
  const uint32_t b = params.bits_per_dim;
  const Scale sc = scale(dim, b);

  if (b == 1) {
    const uint32_t levels_bytes = params.with_correction_factors ? total - 4 : total;
    auto count = [&](size_t byte) { return std::min<size_t>(8, dim - byte * 8); };
    // Per code: the byte sums added into four partial sums by byte index
    // modulo 4, then (a0 + a1) + (a2 + a3), times c.
    auto finish = [&](const uint8_t* code, float a0, float a1, float a2, float a3) {
      const float c = params.with_correction_factors ? correction(code, levels_bytes) : sc.s;
      return c * ((a0 + a1) + (a2 + a3));
    };
    if (out.size() < kTableRun) {
      for (size_t n = 0; n < out.size(); ++n) {
        const uint8_t* code = codes.data() + n * total;
        float a[4] = {};
        for (size_t byte = 0; byte < levels_bytes; ++byte) {
          a[byte & 3] += byte_sum(code[byte], q + byte * 8, count(byte));
        }
        out[n] = finish(code, a[0], a[1], a[2], a[3]);
      }
      return {};
    }
    std::vector<float> table(size_t{levels_bytes} * 256);
    for (size_t byte = 0; byte < levels_bytes; ++byte) {
      for (uint32_t v = 0; v < 256; ++v) table[byte * 256 + v] = byte_sum(static_cast<uint8_t>(v), q + byte * 8, count(byte));
    }
    for (size_t n = 0; n < out.size(); ++n) {
      const uint8_t* code = codes.data() + n * total;
      float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
      size_t byte = 0;
      for (; byte + 4 <= levels_bytes; byte += 4) {
        a0 += table[byte * 256 + code[byte]];
        a1 += table[(byte + 1) * 256 + code[byte + 1]];
        a2 += table[(byte + 2) * 256 + code[byte + 2]];
        a3 += table[(byte + 3) * 256 + code[byte + 3]];
      }
      float* rest[3] = {&a0, &a1, &a2};
      for (size_t t = 0; byte < levels_bytes; ++byte, ++t) *rest[t] += table[byte * 256 + code[byte]];
      out[n] = finish(code, a0, a1, a2, a3);
    }
    return {};
  }

  // b in {2, 4, 8}: Σ_i q[i] × value(level_i), four partial sums by i
  // modulo 4.
  const uint32_t levels = uint32_t{1} << b;
  std::vector<float> value(levels);
  for (uint32_t lv = 0; lv < levels; ++lv) value[lv] = sc.step * (static_cast<float>(lv) + 0.5f) - sc.g;
  const uint32_t mask = levels - 1;
  for (size_t n = 0; n < out.size(); ++n) {
    const uint8_t* code = codes.data() + n * total;
    float a[4] = {};
    for (size_t i = 0; i < dim; ++i) {
      const size_t bit = i * b;
      a[i & 3] += q[i] * value[(code[bit >> 3] >> (bit & 7)) & mask];
    }
    out[n] = (a[0] + a[1]) + (a[2] + a[3]);
  }
  return {};
}

}  // namespace kelvora::rabitq
