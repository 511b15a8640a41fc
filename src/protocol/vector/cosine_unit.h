// The unit vectors of the three cosine assigners: the checks and the
// normalising they share, refused with the calling assigner's errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/result.h"
#include "protocol/vector/cosine_error.h"

namespace kelvora::cosine_unit {

// v divided by its Euclidean norm (sum of squares in f32, first component
// first). Empty or zero: ZeroNorm; infinite or NaN sum: NumericOverflow.
Result<std::vector<float>, CosineError> normalize(CosineAlgorithm algorithm, std::span<const float> v);

// Checks an input vector (WrongDim against `dim`, NonFinite) and normalises
// it into `unit` (dim values).
Result<void, CosineError> unit_vector(CosineAlgorithm algorithm, std::span<const float> v, uint32_t dim, float* unit);

// The `count` rows of `width` values in `rows`, each checked finite and
// normalised, in row order: ivf's centroids (no half) or one of imi's
// codebooks (its half).
Result<std::vector<float>, CosineError> unit_rows(std::optional<imi_cosine::Half> half, std::span<const float> rows,
                                                  uint32_t count, uint32_t width);

}  // namespace kelvora::cosine_unit
