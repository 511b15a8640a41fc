/*
 * Scales float vectors to unit length with spatial_math::normalize_into and turns its failure code
 * into a CosineError for the calling algorithm. Two functions take a single vector, one returning
 * a new vector and one filling the caller's buffer; the third walks a flat row-by-row matrix and
 * stops at the first bad row.
 */
#include "protocol/vector/cosine_unit.h"

#include <algorithm>
#include <cmath>

namespace kelvora::cosine_unit {

Result<std::vector<float>, CosineError> normalize(CosineAlgorithm algorithm, std::span<const float> v) {
  std::vector<float> out(v.size());
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, out.data(), &failure)) {
    return std::unexpected(CosineError::norm(algorithm, failure));
  }
  return out;
}

Result<void, CosineError> unit_vector(CosineAlgorithm algorithm, std::span<const float> v, uint32_t dim, float* unit) {
  if (v.size() != dim) return std::unexpected(CosineError::wrong_dim(algorithm, dim, v.size()));
  // Tested before the norm so that a NaN or infinite component is reported as NonFinite and not as
  // an overflow of the sum.
  for (float x : v) {
    if (!std::isfinite(x)) return std::unexpected(CosineError(algorithm, CosineError::Kind::NonFinite));
  }
  spatial_math::NormFailure failure;
  if (!spatial_math::normalize_into(v, unit, &failure)) return std::unexpected(CosineError::norm(algorithm, failure));
  return {};
}

Result<std::vector<float>, CosineError> unit_rows(std::optional<imi_cosine::Half> half, std::span<const float> rows,
                                                  uint32_t count, uint32_t width) {
  // Widened to size_t before multiplying, since 70000 rows of 70000 values would wrap a 32-bit
  // product.
  std::vector<float> unit(size_t{count} * width);
  for (uint32_t i = 0; i < count; ++i) {
    const std::span<const float> row = rows.subspan(size_t{i} * width, width);
    if (!std::all_of(row.begin(), row.end(), [](float x) { return std::isfinite(x); })) {
      return std::unexpected(half ? CosineError::centroid_non_finite(*half, i) : CosineError::centroid_non_finite(i));
    }
    spatial_math::NormFailure failure;
    if (!spatial_math::normalize_into(row, unit.data() + size_t{i} * width, &failure)) {
      if (failure == spatial_math::NormFailure::ZeroNorm) {
        return std::unexpected(half ? CosineError::centroid_zero_norm(*half, i) : CosineError::centroid_zero_norm(i));
      }
      // With finite components the sum itself overflowed: 1e20 squared is 1e40, beyond the f32
      // maximum of about 3.4e38.
      const CosineAlgorithm algorithm = half ? CosineAlgorithm::Imi : CosineAlgorithm::Ivf;
      return std::unexpected(CosineError(algorithm, CosineError::Kind::NumericOverflow));
    }
  }
  return unit;
}

}  // namespace kelvora::cosine_unit
