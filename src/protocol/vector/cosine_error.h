// The error kinds the three cosine assigners (lsh_cosine.h, ivf_cosine.h,
// imi_cosine.h) share: the fields of those that carry any, and the texts
// that read alike. Each assigner's SpatialIndexError keeps its own Kind
// numbering, holds these structs for the shared kinds and adds its own.
// Every struct renders its kind's debug form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/debug.h"

namespace kelvora::cosine_error {

// AlgorithmMismatch("tessal.ivf-cosine"): the tag found.
struct AlgorithmMismatch {
  std::string algorithm;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const AlgorithmMismatch&, const AlgorithmMismatch&) = default;
};

// MetricMismatch("l2"): the metric found.
struct MetricMismatch {
  std::string metric;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const MetricMismatch&, const MetricMismatch&) = default;
};

// WrongDim { expected: 4, actual: 5 }: an input vector's length against the
// index's dim.
struct WrongDim {
  uint64_t expected = 0;
  uint64_t actual = 0;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const WrongDim&, const WrongDim&) = default;
};

// BitsTooWide(33), ivf and imi: a key wider than the 32-bit ids it encodes.
struct BitsTooWide {
  uint32_t bits = 0;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const BitsTooWide&, const BitsTooWide&) = default;
};

// TableBudget { dim: 16777216, bits: 64, allocation_failed: false }: the
// tables an assigner would build for this dim and bit count exceed
// kMaxAssignerTableBytes, or allocating them failed.
struct TableBudget {
  uint32_t dim = 0;
  uint32_t bits = 0;
  bool allocation_failed = false;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TableBudget&, const TableBudget&) = default;
};

// `tag` is the assigner's own algorithm tag ("kelvora.lsh-cosine").
std::string display(const AlgorithmMismatch& e, std::string_view tag);
std::string display(const MetricMismatch& e);
std::string display(const WrongDim& e);
// `ids` names what the key numbers: "centroid" (ivf) or "cell" (imi).
std::string display(const BitsTooWide& e, std::string_view ids);
std::string params_shape_display(std::string_view tag);
// "tables for dim 16777216 and bits 64 exceed the 256 MiB assigner cap", or
// "… could not be allocated". The L2 assigner uses the same texts.
std::string display(const TableBudget& e);

// The texts of shared kinds without fields that every assigner words alike.
inline constexpr std::string_view kDimZero = "dim must be ≥ 1";
inline constexpr std::string_view kBitsZero = "bits must be ≥ 1";
inline constexpr std::string_view kNonFinite = "input vector contains NaN or infinity";
inline constexpr std::string_view kZeroNorm = "vector norm is zero (cannot normalize)";

}  // namespace kelvora::cosine_error
