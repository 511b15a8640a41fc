// The error of the three cosine assigners (lsh_cosine.h, ivf_cosine.h,
// imi_cosine.h). One kind list serves all three; each error carries the
// algorithm that raised it, and the algorithm picks the texts (and the one
// debug form) that differ between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/debug.h"
#include "core/error_fields.h"
#include "protocol/vector/spatial_math.h"

namespace kelvora {

inline constexpr std::string_view kLshCosineAlgorithm = "kelvora.lsh-cosine";
inline constexpr std::string_view kIvfCosineAlgorithm = "kelvora.ivf-cosine";
inline constexpr std::string_view kImiCosineAlgorithm = "kelvora.imi-cosine";

enum class CosineAlgorithm { Lsh, Ivf, Imi };

// "kelvora.lsh-cosine", "kelvora.ivf-cosine" or "kelvora.imi-cosine".
std::string_view cosine_algorithm_tag(CosineAlgorithm algorithm);

// "tables for dim 16777216 and bits 64 exceed the 256 MiB assigner cap", or
// "… could not be allocated": TableBudget's text, which the L2 assigner
// uses too.
std::string table_budget_text(uint32_t dim, uint32_t bits, bool allocation_failed);

namespace imi_cosine {

enum class Half { High, Low };
// "high" or "low".
std::string_view half_name(Half half);

// The key width k_sub² cells need: 2 × ⌈log2 k_sub⌉, for k_sub > 1.
uint32_t bits_needed(uint32_t k_sub);

}  // namespace imi_cosine

struct CosineErrorSpec {
  // Every algorithm's own kinds come in the same relative order here.
  KELVORA_ERROR_KINDS(AlgorithmMismatch, MetricMismatch, ParamsShape, DimZero, DimOdd, KZero, KSubZero, BitsZero,
                      BitsTooNarrow, TableTooLarge, RetryBudget, CentroidLength, CentroidNonFinite, CentroidZeroNorm,
                      WrongDim, NonFinite, NumericOverflow, ZeroNorm, ProbeCountZero, HammingZero, HammingUnsupported,
                      BitsTooWide, TableBudget);

  // AlgorithmMismatch("tessal.ivf-cosine"): the tag found.
  KELVORA_ERROR_KIND_TUPLE(AlgorithmMismatch, (std::string, algorithm));
  // MetricMismatch("l2"): the metric found.
  KELVORA_ERROR_KIND_TUPLE(MetricMismatch, (std::string, metric));
  // ivf and imi: the key width and the centroid count (k, or imi's k_sub)
  // it cannot number.
  KELVORA_ERROR_KIND_STRUCT(BitsTooNarrow, (uint32_t, bits, 0), (uint32_t, k, 0));
  // lsh: the hyperplane whose draws stayed zero.
  KELVORA_ERROR_KIND_TUPLE(RetryBudget, (uint32_t, plane, 0));
  // The centroid kinds name imi's codebook half; ivf has none.
  // CentroidLength { expected: 6, actual: 5 }, or with the half first.
  struct CentroidLength {
    std::optional<imi_cosine::Half> half;
    uint64_t expected = 0;
    uint64_t actual = 0;
    static constexpr Kind kKind = Kind::CentroidLength;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidLength&, const CentroidLength&) = default;
  };
  // The kinds of one centroid row: CentroidNonFinite(1), or
  // CentroidNonFinite { half: "high", row: 1 }.
  template <Kind K>
  struct CentroidRow {
    std::optional<imi_cosine::Half> half;
    uint32_t row = 0;
    static constexpr Kind kKind = K;
    void fmt_debug(Formatter& f) const;
    friend bool operator==(const CentroidRow&, const CentroidRow&) = default;
  };
  using CentroidNonFinite = CentroidRow<Kind::CentroidNonFinite>;
  using CentroidZeroNorm = CentroidRow<Kind::CentroidZeroNorm>;
  // An input vector's length against the index's dim.
  KELVORA_ERROR_KIND_STRUCT(WrongDim, (uint64_t, expected, 0), (uint64_t, actual, 0));
  // lsh: the distance asked for.
  KELVORA_ERROR_KIND_TUPLE(HammingUnsupported, (uint32_t, max_hamming_distance, 0));
  // ivf and imi: a key wider than the 32-bit ids it encodes.
  KELVORA_ERROR_KIND_TUPLE(BitsTooWide, (uint32_t, bits, 0));
  // The tables for this dim and bit count exceed kMaxAssignerTableBytes, or
  // allocating them failed.
  KELVORA_ERROR_KIND_STRUCT(TableBudget, (uint32_t, dim, 0), (uint32_t, bits, 0), (bool, allocation_failed, false));
  using Fields =
      std::variant<std::monostate, AlgorithmMismatch, MetricMismatch, BitsTooNarrow, RetryBudget, CentroidLength,
                   CentroidNonFinite, CentroidZeroNorm, WrongDim, HammingUnsupported, BitsTooWide, TableBudget>;
};

class CosineError : public ErrorFamily<CosineError, CosineErrorSpec> {
 public:
  // A kind without fields (panics for the others).
  CosineError(CosineAlgorithm algorithm, Kind kind) : ErrorFamily(kind), algorithm_(algorithm) {}
  template <class F>
  requires requires { F::kKind; }
  CosineError(CosineAlgorithm algorithm, F fields) : ErrorFamily(std::move(fields)), algorithm_(algorithm) {}

  static CosineError algorithm_mismatch(CosineAlgorithm algorithm, std::string found);
  static CosineError metric_mismatch(CosineAlgorithm algorithm, std::string metric);
  // `k` is imi's k_sub.
  static CosineError bits_too_narrow(CosineAlgorithm algorithm, uint32_t bits, uint32_t k);
  static CosineError wrong_dim(CosineAlgorithm algorithm, uint64_t expected, uint64_t actual);
  static CosineError table_budget(CosineAlgorithm algorithm, uint32_t dim, uint32_t bits, bool allocation_failed);
  static CosineError bits_too_wide(CosineAlgorithm algorithm, uint32_t bits);
  // ZeroNorm or NumericOverflow, as normalising failed.
  static CosineError norm(CosineAlgorithm algorithm, spatial_math::NormFailure failure);
  // lsh's own kinds.
  static CosineError retry_budget(uint32_t plane);
  static CosineError hamming_unsupported(uint32_t max_hamming_distance);
  // ivf's centroid kinds (no half) and imi's (a half and its row).
  static CosineError centroid_length(uint64_t expected, uint64_t actual);
  static CosineError centroid_length(imi_cosine::Half half, uint64_t expected, uint64_t actual);
  static CosineError centroid_non_finite(uint32_t centroid);
  static CosineError centroid_non_finite(imi_cosine::Half half, uint32_t row);
  static CosineError centroid_zero_norm(uint32_t centroid);
  static CosineError centroid_zero_norm(imi_cosine::Half half, uint32_t row);

  CosineAlgorithm algorithm() const { return algorithm_; }

  std::string display() const;
  // The kind's debug form; imi's BitsTooNarrow reads
  // BitsTooNarrow { k_sub: 3, bits: 3 }.
  void fmt_debug(Formatter& f) const;

  // Equal when the algorithm is too.
  KELVORA_ERROR_FAMILY(CosineError);

 private:
  CosineAlgorithm algorithm_;
};

}  // namespace kelvora
