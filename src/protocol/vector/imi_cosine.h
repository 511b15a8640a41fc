// kelvora.imi-cosine: an inverted multi-index over cosine similarity. Two
// codebooks of `k_sub` unit centroids, one per half of the vector; the pair
// of best centroids names one of k_sub² cells, and a query walks the cells in
// descending combined score (the multi-sequence algorithm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

struct ImiCosineParams {
  uint32_t version = 1;
  uint32_t k_sub = 0;
  // k_sub × dim/2 values each, centroid-major; "high" serves the first half
  // of a vector's components, "low" the second.
  std::vector<float> centroids_high;
  std::vector<float> centroids_low;

  KELVORA_DEBUG_STRUCT(ImiCosineParams, version, k_sub, centroids_high, centroids_low);
};

class ImiCosineAssigner {
 public:
  using Error = CosineError;

  // Largest k_sub × dim/2 per codebook.
  static constexpr uint64_t kMaxTableValues = uint64_t{1} << 30;

  // The system calls this constructor `new`.
  static Result<ImiCosineAssigner, Error> create(uint32_t dim, uint32_t bits, const ImiCosineParams& params);

  uint32_t dim() const { return dim_; }
  uint32_t k_sub() const { return k_sub_; }
  uint32_t bits() const { return bits_; }
  // The unit half-centroids, k_sub × dim/2 values each, centroid-major.
  std::vector<float> centroids_high() const { return high_.rows(); }
  std::vector<float> centroids_low() const { return low_.rows(); }

  // best high index × k_sub + best low index.
  Result<uint32_t, Error> cell(std::span<const float> v) const;
  Result<SpatialKey, Error> assign(std::span<const float> v) const;
  Result<std::vector<SpatialKey>, Error> assign_many(std::span<const std::span<const float>> vs) const;
  // Cells in descending combined score by the multi-sequence walk,
  // min(k_sub², spatial_math::probe_limit(probe_count, bits)) keys.
  Result<std::vector<SpatialKey>, Error> probe_keys(std::span<const float> query, size_t probe_count) const;

 private:
  ImiCosineAssigner(uint32_t dim, uint32_t k_sub, uint32_t bits, spatial_math::DotTable high,
                    spatial_math::DotTable low)
      : dim_(dim), k_sub_(k_sub), bits_(bits), high_(std::move(high)), low_(std::move(low)) {}

  // The unit query's high- and low-half scores.
  Result<std::pair<std::vector<float>, std::vector<float>>, Error> half_score_lists(std::span<const float> v) const;

  uint32_t dim_;
  uint32_t k_sub_;
  uint32_t bits_;
  spatial_math::DotTable high_;
  spatial_math::DotTable low_;
};

namespace imi_cosine {

// The high and low halves of v's unit vector (the halves are not
// normalised again).
Result<std::pair<std::vector<float>, std::vector<float>>, CosineError> split_query(std::span<const float> v,
                                                                                   uint32_t dim);

// score i = Σ half[t] × row_i[t], t ascending in f32, for the k_sub rows of
// `codebook` (k_sub × half.size() values, centroid-major).
std::vector<float> half_scores(std::span<const float> half, std::span<const float> codebook, uint32_t k_sub);

// The key of `cell` in `bits` binary digits, most significant first.
SpatialKey cell_key(uint32_t cell, uint32_t bits);

}  // namespace imi_cosine
}  // namespace kelvora
