// kelvora.lsh-cosine: random-hyperplane LSH over cosine similarity. `bits`
// hyperplanes through the origin, stored in the SpatialIndex or drawn from
// its 32-byte seed; key bit p is set when a vector lies on the non-negative
// side of hyperplane p. Queries probe their own cell, then the cells reached
// by flipping the bits of the hyperplanes that pass closest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

struct LshCosineParams {
  uint32_t version = 1;
  std::array<uint8_t, 32> seed{};
  // bits × dim values, hyperplane-major; drawn from `seed` when absent.
  std::optional<std::vector<float>> explicit_hyperplanes;

  KELVORA_DEBUG_STRUCT(LshCosineParams, version, seed, explicit_hyperplanes);
};

class LshCosineAssigner {
 public:
  using Error = CosineError;

  // Largest dim × bits: the table stays within 4 GiB.
  static constexpr uint64_t kMaxTableValues = uint64_t{1} << 30;
  // Zero-norm draws in a row after which a seeded build gives up.
  static constexpr uint32_t kRetryBudget = 1025;

  // The system calls this constructor `new`.
  // Refuses tables above kMaxAssignerTableBytes (TableBudget).
  static Result<LshCosineAssigner, Error> create(uint32_t dim, uint32_t bits, const LshCosineParams& params);

  uint32_t dim() const { return dim_; }
  uint32_t bits() const { return bits_; }
  // bits × dim values, hyperplane-major, as used (seeded rows are unit
  // vectors; explicit rows are kept as stored).
  std::vector<float> hyperplanes() const { return table_.rows(); }

  // The projections of the unit vector on every hyperplane, each summed in
  // f32 from component 0 upward.
  Result<std::vector<float>, Error> project(std::span<const float> v) const;
  // Bit p is 1 when projection p is >= 0 (-0.0 included); bit 0 first.
  Result<SpatialKey, Error> assign(std::span<const float> v) const;
  // assign() for many vectors; the first failing vector's error.
  Result<std::vector<SpatialKey>, Error> assign_many(std::span<const std::span<const float>> vs) const;
  // The home key, then single (and for max_hamming_distance 2, pair) flips
  // by ascending margin, ties by flip list. At most min(1 + candidates,
  // spatial_math::probe_limit(probe_count, bits)) keys.
  Result<std::vector<SpatialKey>, Error> probe_keys(std::span<const float> query, size_t probe_count,
                                                    uint32_t max_hamming_distance) const;

 private:
  LshCosineAssigner(uint32_t dim, uint32_t bits, spatial_math::DotTable table)
      : dim_(dim), bits_(bits), table_(std::move(table)) {}
  // create() past its checks: allocates and fills the table.
  static Result<LshCosineAssigner, Error> build(uint32_t dim, uint32_t bits, const LshCosineParams& params);

  SpatialKey key_of(const float* projections) const;

  uint32_t dim_;
  uint32_t bits_;
  spatial_math::DotTable table_;
};

}  // namespace kelvora
