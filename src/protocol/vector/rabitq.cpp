#include "protocol/vector/rabitq.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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

[[gnu::always_inline]] inline V16 load16(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store16(float* p, V16 v) { std::memcpy(p, &v, sizeof v); }

constexpr size_t kTile = 6;  // vectors per pass down the columns

// ys[r][i] = Σ_j columns[j × dim + i] × xs[r][j] for i in whole blocks of
// 16, j ascending from +0; R vectors share each column load.
template <size_t R>
[[gnu::always_inline]] inline void rotate_tile(const float* columns, size_t dim, const float* const* xs,
                                               float* const* ys) {
  for (size_t i0 = 0; i0 + kLanes <= dim; i0 += kLanes) {
    V16 acc[R];
    for (size_t r = 0; r < R; ++r) acc[r] = V16{};
    for (size_t j = 0; j < dim; ++j) {
      const V16 col = load16(columns + j * dim + i0);
#pragma GCC unroll 6
      for (size_t r = 0; r < R; ++r) acc[r] = acc[r] + col * xs[r][j];
    }
    for (size_t r = 0; r < R; ++r) store16(ys[r] + i0, acc[r]);
  }
}

[[gnu::always_inline]] inline void rotate_body(const float* columns, size_t dim, const float* const* xs, size_t n,
                                               float* const* ys) {
  size_t v = 0;
  for (; v + kTile <= n; v += kTile) rotate_tile<kTile>(columns, dim, xs + v, ys + v);
  for (; v < n; ++v) rotate_tile<1>(columns, dim, xs + v, ys + v);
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
#endif
void rotate_generic(const float* c, size_t dim, const float* const* xs, size_t n, float* const* ys) {
  rotate_body(c, dim, xs, n, ys);
}

void rotate(const float* columns, size_t dim, const float* const* xs, size_t n, float* const* ys) {
  using Isa = spatial_math::KernelIsa;
  switch (spatial_math::kernel_isa()) {
#if defined(__x86_64__)
    case Isa::Avx512: rotate_avx512(columns, dim, xs, n, ys); break;
    case Isa::Avx2: rotate_avx2(columns, dim, xs, n, ys); break;
#endif
    default: rotate_generic(columns, dim, xs, n, ys); break;
  }
  // Rows past the last whole block of 16, one sum at a time.
  for (size_t i = dim - dim % kLanes; i < dim; ++i) {
    for (size_t v = 0; v < n; ++v) {
      float s = 0.0f;
      for (size_t j = 0; j < dim; ++j) s = s + columns[j * dim + i] * xs[v][j];
      ys[v][i] = s;
    }
  }
}

}  // namespace

Rotation::Rotation(uint32_t dim, std::span<const float> rows) : dim_(dim), columns_(rows.size()) {
  if (rows.size() != uint64_t{dim} * dim) panic("Rotation: rows do not hold dim x dim values");
  for (size_t i = 0; i < dim; ++i) {
    for (size_t j = 0; j < dim; ++j) columns_[j * dim + i] = rows[i * dim + j];
  }
}

void Rotation::apply(const float* x, float* y) const { apply_many(&x, 1, &y); }

void Rotation::apply_many(const float* const* xs, size_t n, float* const* ys) const {
  rotate(columns_.data(), dim_, xs, n, ys);
}

void Rotation::apply_transpose(const float* y, float* x) const {
  const size_t dim = dim_;
  size_t j = 0;
  // Eight columns at a time: eight independent sums in flight.
  for (; j + 8 <= dim; j += 8) {
    float s[8] = {};
    for (size_t i = 0; i < dim; ++i) {
      const float yi = y[i];
#pragma GCC unroll 8
      for (size_t q = 0; q < 8; ++q) s[q] = s[q] + columns_[(j + q) * dim + i] * yi;
    }
    std::copy(s, s + 8, x + j);
  }
  for (; j < dim; ++j) {
    float s = 0.0f;
    for (size_t i = 0; i < dim; ++i) s = s + columns_[j * dim + i] * y[i];
    x[j] = s;
  }
}

std::vector<float> generate_rotation(uint32_t dim, const std::array<uint8_t, 32>& seed) {
  const size_t n = dim;
  if (uint64_t{dim} * dim > kMaxRotationValues) panic("generate_rotation: dim beyond the rotation cap");
  std::vector<float> r(n * n);
  {
    auto stream = ChaCha20Stream::from_seed(seed);
    std::vector<uint8_t> raw(n * 4);
    for (size_t i = 0; i < n; ++i) {
      stream.fill(raw);
      float* row = r.data() + i * n;
      for (size_t j = 0; j < n; ++j) {
        row[j] = static_cast<float>(static_cast<int32_t>(load_le<uint32_t>(raw.data() + 4 * j))) * 0x1p-31f;
      }
    }
  }
  // Modified Gram-Schmidt, row i taking d = <row i, row j> × row j off for
  // j = 0 … i − 1 in order, then scaled to unit length. Run here column of
  // updates by column: once row j is final, every later row takes its
  // update from it; each row still sees the same operations in the same
  // order, and the rows' updates are independent of one another.
  const size_t grain = std::max<size_t>(8, 65536 / std::max<size_t>(n, 1));
  for (size_t j = 0; j < n; ++j) {
    float* rj = r.data() + j * n;
    float n2 = 0.0f;
    for (size_t t = 0; t < n; ++t) n2 = n2 + rj[t] * rj[t];
    if (n2 > 0.0f) {
      const float inv = 1.0f / std::sqrt(n2);
      for (size_t t = 0; t < n; ++t) rj[t] = rj[t] * inv;
    } else {
      rj[j] = 1.0f;
    }
    auto update = [&](size_t i0, size_t i1) {
      size_t i = i0;
      for (; i + 8 <= i1; i += 8) {
        float* rows = r.data() + i * n;
        float d[8] = {};
        for (size_t t = 0; t < n; ++t) {
          const float x = rj[t];
#pragma GCC unroll 8
          for (size_t q = 0; q < 8; ++q) d[q] = d[q] + rows[q * n + t] * x;
        }
        for (size_t q = 0; q < 8; ++q) {
          float* ri = rows + q * n;
          for (size_t t = 0; t < n; ++t) ri[t] = ri[t] - d[q] * rj[t];
        }
      }
      for (; i < i1; ++i) {
        float* ri = r.data() + i * n;
        float d = 0.0f;
        for (size_t t = 0; t < n; ++t) d = d + ri[t] * rj[t];
        for (size_t t = 0; t < n; ++t) ri[t] = ri[t] - d * rj[t];
      }
    };
    if (n - j - 1 <= grain) {
      update(j + 1, n);
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(j + 1, n, grain),
                        [&](const tbb::blocked_range<size_t>& b) { update(b.begin(), b.end()); });
    }
  }
  return r;
}

namespace {

struct CacheKey {
  uint32_t dim;
  std::array<uint8_t, 32> seed;
  friend auto operator<=>(const CacheKey&, const CacheKey&) = default;
};

struct RotationCache {
  std::mutex mutex;
  std::map<CacheKey, std::shared_ptr<const Rotation>> entries;
};

RotationCache& cache() {
  // Never destroyed: rotations stay valid for the whole process.
  static auto* c = new RotationCache;
  return *c;
}

}  // namespace

Result<std::shared_ptr<const Rotation>, VectorCompressorError> rotation(uint32_t dim,
                                                                        const std::array<uint8_t, 32>& seed) {
  if (uint64_t{dim} * dim > kMaxRotationValues) {
    return std::unexpected(Err::unsupported("RaBitQ dim=" + std::to_string(dim) +
                                            " too large for a rotation (dim × dim above 2^30 values)"));
  }
  const CacheKey key{dim, seed};
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }
  const auto rows = generate_rotation(dim, seed);
  auto made = std::make_shared<const Rotation>(dim, rows);
  std::lock_guard lock(c.mutex);
  return c.entries.emplace(key, std::move(made)).first->second;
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
