#include "dataset/vector.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/endian.h"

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

}  // namespace kelvora::vector
