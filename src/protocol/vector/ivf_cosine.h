// kelvora.ivf-cosine: an inverted file over cosine similarity. `k` trained
// centroids, scaled to unit length when the assigner is built; a vector's
// cell is its most similar centroid, and a query probes the cells of its best
// centroids in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

struct IvfCosineParams {
  uint32_t version = 1;
  uint32_t k = 0;
  // k × dim values, centroid-major.
  std::vector<float> centroids;

  KELVORA_DEBUG_STRUCT(IvfCosineParams, version, k, centroids);
};

namespace ivf_cosine {

// How a score's dot product is summed.
enum class DotRule {
  // Components 0 … dim − 1 in order (assignment).
  Sequential,
  // Eight partial sums over the complete blocks of eight, added left to
  // right, then the remaining components in order (probing).
  EightLane,
};

}  // namespace ivf_cosine

class IvfCosineAssigner {
 public:
  using Error = CosineError;

  static constexpr uint64_t kMaxTableValues = uint64_t{1} << 30;

  // The system calls this constructor `new`.
  static Result<IvfCosineAssigner, Error> create(uint32_t dim, uint32_t bits, const IvfCosineParams& params);

  uint32_t dim() const { return dim_; }
  uint32_t k() const { return k_; }
  uint32_t bits() const { return bits_; }
  // The unit centroids, k × dim values, centroid-major.
  std::vector<float> centroids() const { return table_.rows(); }

  // The k cosine scores of v in centroid order.
  Result<std::vector<float>, Error> scores(std::span<const float> v, ivf_cosine::DotRule rule) const;
  // The first centroid of the highest sequential score.
  Result<uint32_t, Error> best_centroid(std::span<const float> v) const;
  Result<std::vector<uint32_t>, Error> best_centroids(std::span<const std::span<const float>> vs) const;
  Result<SpatialKey, Error> assign(std::span<const float> v) const;
  Result<std::vector<SpatialKey>, Error> assign_many(std::span<const std::span<const float>> vs) const;
  // Keys of the best min(k, spatial_math::probe_limit(probe_count, bits))
  // centroids by eight-lane score, highest first, ties to the lower index.
  Result<std::vector<SpatialKey>, Error> probe_keys(std::span<const float> query, size_t probe_count) const;

 private:
  IvfCosineAssigner(uint32_t dim, uint32_t k, uint32_t bits, spatial_math::DotTable table)
      : dim_(dim), k_(k), bits_(bits), table_(std::move(table)) {}
  // create() past its checks: allocates and fills the table.
  static Result<IvfCosineAssigner, CosineError> build(uint32_t dim, uint32_t k, uint32_t bits,
                                                      const IvfCosineParams& params);

  uint32_t dim_;
  uint32_t k_;
  uint32_t bits_;
  spatial_math::DotTable table_;
};

namespace ivf_cosine {

// The key of centroid `index`: its value in `bits` binary digits, most
// significant first, zero-padded.
SpatialKey centroid_key(uint32_t index, uint32_t bits);

}  // namespace ivf_cosine
}  // namespace kelvora
