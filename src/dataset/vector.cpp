/*
 * Converts float vectors to and from little-endian bytes, scales them to unit length and scores
 * queries against stored records by cosine. The scoring functions work on the encoded bytes
 * directly, without decoding a record into floats first.
 */
#include "dataset/vector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/endian.h"
#include "protocol/vector/kernels.h"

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

// Trailing bytes that do not fill a float are dropped: 10 bytes give 2 values.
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
  // A zero vector is returned unchanged, avoiding a division by zero; [3, 4] becomes [0.6, 0.8].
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
  // Empty and all-zero inputs have sum 0, and a NaN or infinite component makes the norm
  // non-finite, so none of them yields a vector. Summing in double keeps a component such as
  // 1e-30, whose square would vanish in float.
  if (sum == 0.0 || !std::isfinite(norm)) return std::nullopt;
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(static_cast<double>(values[i]) / norm);
  return out;
}

float cosine_to_record(std::span<const float> query, ByteView record) {
  return kernels::cosine_record(query, record.data(), record.size() / 4);
}

// `scores` needs room for one value per record, in record order.
void cosine_to_records(std::span<const float> query, std::span<const ByteView> records, std::span<float> scores) {
  // Full-length records go to the shared kernel together; any other
  // length, and every record of an empty query, singly.
  const size_t bytes = query.size() * 4;
  std::vector<const uint8_t*> group;
  std::vector<size_t> at;
  group.reserve(records.size());
  at.reserve(records.size());
  for (size_t j = 0; j < records.size(); ++j) {
    if (bytes == 0 || records[j].size() != bytes) {
      scores[j] = cosine_to_record(query, records[j]);
      continue;
    }
    group.push_back(records[j].data());
    at.push_back(j);
  }
  // With nothing scored singly, group order equals record order, so the kernel can write straight
  // into `scores`.
  if (group.size() == records.size()) {
    kernels::cosine_records(query, group.data(), group.size(), scores.data());
    return;
  }
  std::vector<float> out(group.size());
  kernels::cosine_records(query, group.data(), group.size(), out.data());
  // If record 1 of 4 was scored singly, `at` is {0, 2, 3} and out[1] belongs to scores[2].
  for (size_t k = 0; k < at.size(); ++k) scores[at[k]] = out[k];
}

}  // namespace kelvora::vector
