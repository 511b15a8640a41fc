// kelvora.ivf-cosine: an inverted file over cosine similarity. `k` trained
// centroids, scaled to unit length when the assigner is built; a vector's
// cell is its most similar centroid, and a query probes the cells of its best
// centroids in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "protocol/vector/cosine_error.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

struct SpatialIndex;  // protocol/spatial_index.h

struct IvfCosineParams {
  uint32_t version = 1;
  uint32_t k = 0;
  // k × dim values, centroid-major.
  std::vector<float> centroids;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IvfCosineParams&, const IvfCosineParams&) = default;
};

namespace ivf_cosine {

class SpatialIndexError {
 public:
  enum class Kind {
    AlgorithmMismatch,
    MetricMismatch,
    ParamsShape,
    DimZero,
    KZero,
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
    // Keys wider than the 32-bit centroid ids are refused, not padded.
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
  // BitsTooNarrow { bits: 2, k: 5 }
  struct BitsTooNarrow {
    uint32_t bits = 0;
    uint32_t k = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const BitsTooNarrow&, const BitsTooNarrow&) = default;
  };
  // CentroidLength { expected: 6, actual: 5 }: values, k × dim expected.
  struct CentroidLength {
    uint64_t expected = 0;
    uint64_t actual = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidLength&, const CentroidLength&) = default;
  };
  // CentroidNonFinite(1)
  struct CentroidNonFinite {
    uint32_t centroid = 0;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidNonFinite&, const CentroidNonFinite&) = default;
  };
  // CentroidZeroNorm(2)
  struct CentroidZeroNorm {
    uint32_t centroid = 0;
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
  static SpatialIndexError bits_too_narrow(uint32_t bits, uint32_t k);
  static SpatialIndexError centroid_length(uint64_t expected, uint64_t actual);
  static SpatialIndexError centroid_non_finite(uint32_t centroid);
  static SpatialIndexError centroid_zero_norm(uint32_t centroid);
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
  using Error = ivf_cosine::SpatialIndexError;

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
  static Result<IvfCosineAssigner, ivf_cosine::SpatialIndexError> build(uint32_t dim, uint32_t k, uint32_t bits,
                                                                        const IvfCosineParams& params);

  Result<void, Error> unit_vector(std::span<const float> v, float* unit) const;

  uint32_t dim_;
  uint32_t k_;
  uint32_t bits_;
  spatial_math::DotTable table_;
};

namespace ivf_cosine {

Result<std::vector<float>, SpatialIndexError> normalize(std::span<const float> v);

// The key of centroid `index`: its value in `bits` binary digits, most
// significant first, zero-padded.
SpatialKey centroid_key(uint32_t index, uint32_t bits);

Result<IvfCosineAssigner, SpatialIndexError> from_index(const SpatialIndex& index);

}  // namespace ivf_cosine
}  // namespace kelvora
