#include "dataset/vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/endian.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora::vector {

std::vector<uint8_t> f32_to_le_bytes(std::span<const float> values) {
  std::vector<uint8_t> out(values.size() * 4);
  uint8_t* p = out.data();
  for (float v : values) {
    store_le<uint32_t>(p, std::bit_cast<uint32_t>(v));
    p += 4;
  }
  return out;
}

std::vector<float> f32_from_le_bytes(ByteView bytes) {
  std::vector<float> out(bytes.size() / 4);
  const uint8_t* p = bytes.data();
  for (float& v : out) {
    v = std::bit_cast<float>(load_le<uint32_t>(p));
    p += 4;
  }
  return out;
}

namespace {

float sum_of_squares(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  return sum;
}

}  // namespace

std::vector<float> l2_normalize(std::span<const float> values) {
  std::vector<float> out(values.begin(), values.end());
  const float sum = sum_of_squares(values);
  if (sum != 0.0f) {
    const float norm = std::sqrt(sum);
    for (float& v : out) v /= norm;
  }
  return out;
}

std::optional<std::vector<float>> unit_f64(std::span<const float> values) {
  double sum = 0.0;
  for (float v : values) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  if (sum == 0.0 || !std::isfinite(norm)) return std::nullopt;
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(static_cast<double>(values[i]) / norm);
  return out;
}

float cosine_to_record(std::span<const float> query, ByteView record) {
  // Decode, sum and normalise without materialising the record: the same
  // operations in the same order as l2_normalize(f32_from_le_bytes(record)).
  const size_t len = record.size() / 4;
  const uint8_t* base = record.data();
  auto at = [base](size_t i) { return std::bit_cast<float>(load_le<uint32_t>(base + 4 * i)); };
  float sum = 0.0f;
  for (size_t i = 0; i < len; ++i) {
    const float v = at(i);
    sum += v * v;
  }
  const size_t n = std::min(query.size(), len);
  float dot = 0.0f;
  if (sum != 0.0f) {
    const float norm = std::sqrt(sum);
    for (size_t i = 0; i < n; ++i) dot += query[i] * (at(i) / norm);
  } else {
    for (size_t i = 0; i < n; ++i) dot += query[i] * at(i);
  }
  return dot;
}

namespace {

#pragma GCC diagnostic ignored "-Wpsabi"

typedef float V4 __attribute__((vector_size(4 * sizeof(float))));
typedef float V8 __attribute__((vector_size(8 * sizeof(float))));
typedef float V16 __attribute__((vector_size(16 * sizeof(float))));

// One record per lane: `lanes` holds value i of lane j at i × L + j.
// Every lane runs cosine_to_record's operations in its order: the sum of
// squares from index 0, then the products with the divided values. A
// record whose sum is zero takes the scalar function (no division there).
template <class V>
[[gnu::always_inline]] inline void cosine_body(std::span<const float> query, const ByteView* records, float* lanes,
                                               float* out) {
  constexpr size_t L = sizeof(V) / sizeof(float);
  const size_t dim = query.size();
  for (size_t j = 0; j < L; ++j) {
    const uint8_t* base = records[j].data();
    for (size_t i = 0; i < dim; ++i) lanes[i * L + j] = std::bit_cast<float>(load_le<uint32_t>(base + 4 * i));
  }
  V sum{};
  for (size_t i = 0; i < dim; ++i) {
    V v;
    std::memcpy(&v, lanes + i * L, sizeof v);
    sum = sum + v * v;
  }
  V norm = sum;
  for (size_t j = 0; j < L; ++j) norm[j] = sum[j] != 0.0f ? std::sqrt(sum[j]) : 1.0f;
  V dot{};
  for (size_t i = 0; i < dim; ++i) {
    V v;
    std::memcpy(&v, lanes + i * L, sizeof v);
    dot = dot + query[i] * (v / norm);
  }
  for (size_t j = 0; j < L; ++j) out[j] = sum[j] != 0.0f ? dot[j] : cosine_to_record(query, records[j]);
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void cosine_avx512(std::span<const float> query, const ByteView* records,
                                                      float* lanes, float* out) {
  cosine_body<V16>(query, records, lanes, out);
}
__attribute__((target("avx2"))) void cosine_avx2(std::span<const float> query, const ByteView* records, float* lanes,
                                                 float* out) {
  cosine_body<V8>(query, records, lanes, out);
}
#endif
void cosine_generic(std::span<const float> query, const ByteView* records, float* lanes, float* out) {
  cosine_body<V4>(query, records, lanes, out);
}

}  // namespace

void cosine_to_records(std::span<const float> query, std::span<const ByteView> records, std::span<float> scores) {
  using Isa = spatial_math::KernelIsa;
  const Isa isa = spatial_math::kernel_isa();
  void (*kernel)(std::span<const float>, const ByteView*, float*, float*) = cosine_generic;
  size_t width = 4;
#if defined(__x86_64__)
  if (isa == Isa::Avx512) {
    kernel = cosine_avx512;
    width = 16;
  } else if (isa == Isa::Avx2) {
    kernel = cosine_avx2;
    width = 8;
  }
#endif
  const size_t bytes = query.size() * 4;
  std::vector<float> lanes;
  std::vector<ByteView> group;
  group.reserve(width);
  std::vector<size_t> at;
  at.reserve(width);
  float out[16];
  // Full-length records in groups of `width` (the last one padded with
  // repeats); any other length, and an empty query, singly.
  auto flush = [&] {
    if (group.empty()) return;
    while (group.size() < width) group.push_back(group.back());
    if (lanes.empty()) lanes.resize(query.size() * width);
    kernel(query, group.data(), lanes.data(), out);
    for (size_t k = 0; k < at.size(); ++k) scores[at[k]] = out[k];
    group.clear();
    at.clear();
  };
  for (size_t j = 0; j < records.size(); ++j) {
    if (bytes == 0 || records[j].size() != bytes) {
      scores[j] = cosine_to_record(query, records[j]);
      continue;
    }
    group.push_back(records[j]);
    at.push_back(j);
    if (group.size() == width) flush();
  }
  flush();
}

}  // namespace kelvora::vector
