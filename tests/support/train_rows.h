// Deterministic sample rows for the index-training tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/vector/kmeans.h"

namespace kelvora::test {

// n rows of `dim` values in [-1, 1), not normalised; `salt` picks the set.
inline std::vector<std::vector<float>> make_rows(size_t n, size_t dim, uint64_t salt) {
  std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
  uint64_t s = 0x9e3779b97f4a7c15ULL ^ salt;
  for (auto& row : rows) {
    for (float& v : row) {
      s = vector_compressor::xorshift64(s);
      v = static_cast<float>(s >> 40) / static_cast<float>(1 << 23) - 1.0f;
    }
  }
  return rows;
}

}  // namespace kelvora::test
