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
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

struct SpatialIndex;  // protocol/spatial_index.h

struct ImiCosineParams {
  uint32_t version = 1;
  uint32_t k_sub = 0;
  // k_sub × dim/2 values each, centroid-major; "high" serves the first half
  // of a vector's components, "low" the second.
  std::vector<float> centroids_high;
  std::vector<float> centroids_low;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ImiCosineParams&, const ImiCosineParams&) = default;
};

namespace imi_cosine {

enum class Half { High, Low };
// "high" or "low".
std::string_view half_name(Half half);

class SpatialIndexError {
 public:
  enum class Kind {
    AlgorithmMismatch,
    MetricMismatch,
    ParamsShape,
    DimZero,
    DimOdd,
    KSubZero,
    BitsZero,
    BitsTooNarrow,
    TableTooLarge,
    CentroidLength,
    CentroidNonFinite,
    CentroidZeroNorm,
    WrongDim,
    NonFinite,
    NumericOverflow,
    ZeroNorm,
    ProbeCountZero,
    // Keys wider than the 32-bit cell ids are refused, not padded.
    BitsTooWide,
    // The tables for this dim and bit count exceed kMaxAssignerTableBytes,
    // or allocating them failed.
    TableBudget,
  };

  using AlgorithmMismatch = cosine_error::AlgorithmMismatch;
  using MetricMismatch = cosine_error::MetricMismatch;
  using WrongDim = cosine_error::WrongDim;
  using TableBudget = cosine_error::TableBudget;
  using BitsTooWide = cosine_error::BitsTooWide;
  // BitsTooNarrow { k_sub: 3, bits: 3 }
  struct BitsTooNarrow {
    uint32_t k_sub = 0;
    uint32_t bits = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const BitsTooNarrow&, const BitsTooNarrow&) = default;
  };
  // CentroidLength { half: "low", expected: 4, actual: 3 }: values, k_sub × dim/2 expected.
  struct CentroidLength {
    Half half = Half::High;
    uint64_t expected = 0;
    uint64_t actual = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidLength&, const CentroidLength&) = default;
  };
  // CentroidNonFinite { half: "high", row: 1 }
  struct CentroidNonFinite {
    Half half = Half::High;
    uint32_t row = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidNonFinite&, const CentroidNonFinite&) = default;
  };
  // CentroidZeroNorm { half: "high", row: 2 }
  struct CentroidZeroNorm {
    Half half = Half::High;
    uint32_t row = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidZeroNorm&, const CentroidZeroNorm&) = default;
  };
  // The fields of the kinds that carry any; std::monostate for the others.
  using Fields = std::variant<std::monostate, AlgorithmMismatch, MetricMismatch, BitsTooNarrow, CentroidLength,
                              CentroidNonFinite, CentroidZeroNorm, WrongDim, BitsTooWide, TableBudget>;

  // Kinds without fields (panics for the others).
  explicit SpatialIndexError(Kind kind);
  static SpatialIndexError algorithm_mismatch(std::string algorithm);
  static SpatialIndexError metric_mismatch(std::string metric);
  static SpatialIndexError bits_too_narrow(uint32_t k_sub, uint32_t bits);
  static SpatialIndexError centroid_length(Half half, uint64_t expected, uint64_t actual);
  static SpatialIndexError centroid_non_finite(Half half, uint32_t row);
  static SpatialIndexError centroid_zero_norm(Half half, uint32_t row);
  static SpatialIndexError wrong_dim(uint64_t expected, uint64_t actual);
  static SpatialIndexError table_budget(uint32_t dim, uint32_t bits, bool allocation_failed);
  static SpatialIndexError bits_too_wide(uint32_t bits);

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  SpatialIndexError(const SpatialIndexError&);
  SpatialIndexError(SpatialIndexError&&) noexcept;
  SpatialIndexError& operator=(const SpatialIndexError&);
  SpatialIndexError& operator=(SpatialIndexError&&) noexcept;
  ~SpatialIndexError();
  friend bool operator==(const SpatialIndexError&, const SpatialIndexError&);

 private:
  SpatialIndexError(Kind kind, Fields fields);
  Kind kind_;
  Fields fields_;
};

}  // namespace imi_cosine

class ImiCosineAssigner {
 public:
  using Error = imi_cosine::SpatialIndexError;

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

Result<std::vector<float>, SpatialIndexError> normalize(std::span<const float> v);

// The high and low halves of v's unit vector (the halves are not
// normalised again).
Result<std::pair<std::vector<float>, std::vector<float>>, SpatialIndexError> split_query(std::span<const float> v,
                                                                                         uint32_t dim);

// score i = Σ half[t] × row_i[t], t ascending in f32, for the k_sub rows of
// `codebook` (k_sub × half.size() values, centroid-major).
std::vector<float> half_scores(std::span<const float> half, std::span<const float> codebook, uint32_t k_sub);

// The key of `cell` in `bits` binary digits, most significant first.
SpatialKey cell_key(uint32_t cell, uint32_t bits);

Result<ImiCosineAssigner, SpatialIndexError> from_index(const SpatialIndex& index);

}  // namespace imi_cosine
}  // namespace kelvora
