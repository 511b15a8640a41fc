/*
 * Builds the errors of the three cosine assigners and turns them into text. The factories pair an
 * algorithm with a kind and its fields; display and fmt_debug later read that stored algorithm to
 * choose wording where the assigners differ. Centroid errors also carry an optional codebook half,
 * present for imi and absent for ivf, which decides both the message prefix and the debug form.
 * The table budget text is a free function, so it can be used without a CosineError.
 */
#include "protocol/vector/cosine_error.h"

#include <bit>

namespace kelvora {

std::string_view cosine_algorithm_tag(CosineAlgorithm algorithm) {
  switch (algorithm) {
    case CosineAlgorithm::Lsh: return kLshCosineAlgorithm;
    case CosineAlgorithm::Ivf: return kIvfCosineAlgorithm;
    case CosineAlgorithm::Imi: return kImiCosineAlgorithm;
  }
  // The switch covers every enumerator, so this is reached only by a value outside the enum, which
  // gets an empty tag.
  return {};
}

std::string table_budget_text(uint32_t dim, uint32_t bits, bool allocation_failed) {
  const std::string tables = "tables for dim " + std::to_string(dim) + " and bits " + std::to_string(bits);
  if (allocation_failed) return tables + " could not be allocated";
  return tables + " exceed the 256 MiB assigner cap";
}

namespace imi_cosine {

std::string_view half_name(Half half) { return half == Half::High ? "high" : "low"; }

// Indices run from 0 to k_sub - 1, so one half needs 32 - countl_zero(k_sub - 1) bits, and the two
// halves together need twice that. For k_sub = 3, the top index 2 has 30 leading zeros, giving 64
// - 60 = 4 bits; k_sub = 4 also gives 4, and k_sub = 5 gives 6. k_sub must not be 0, because the
// subtraction would wrap.
uint32_t bits_needed(uint32_t k_sub) { return 64 - 2 * static_cast<uint32_t>(std::countl_zero(k_sub - 1)); }

}  // namespace imi_cosine

namespace {

using Half = imi_cosine::Half;

// "high-half centroid" for imi, "centroid" for ivf.
std::string centroid_text(const std::optional<Half>& half) {
  return half ? std::string(imi_cosine::half_name(*half)) + "-half centroid" : "centroid";
}

}  // namespace

void CosineErrorSpec::CentroidLength::fmt_debug(Formatter& f) const {
  auto s = f.debug_struct("CentroidLength");
  // The half is written first and left out entirely when absent, so an ivf error shows just the
  // two lengths.
  if (half) s.field("half", imi_cosine::half_name(*half));
  s.field("expected", expected).field("actual", actual).finish();
}
// "CentroidNonFinite(1)" without a half, "CentroidNonFinite { half: "high",
// row: 1 }" with one.
template <CosineErrorSpec::Kind K>
void CosineErrorSpec::CentroidRow<K>::fmt_debug(Formatter& f) const {
  // The name comes from the template's kind, which lets one body print both centroid row errors.
  const std::string_view name = CosineError::kind_name(K);
  if (half) {
    f.debug_struct(name).field("half", imi_cosine::half_name(*half)).field("row", row).finish();
  } else {
    f.debug_tuple(name).field(row).finish();
  }
}
// The member template's body is defined in this source file, so other translation units can link
// to it only through these explicit instantiations. Another kind built on CentroidRow needs its
// own line here.
template struct CosineErrorSpec::CentroidRow<CosineErrorSpec::Kind::CentroidNonFinite>;
template struct CosineErrorSpec::CentroidRow<CosineErrorSpec::Kind::CentroidZeroNorm>;

void CosineError::fmt_debug(Formatter& f) const {
  // The pointer is null when the error holds another kind, so it is tested before use. For imi the
  // count is printed first and under the name k_sub, although the shared struct stores it as k
  // after bits.
  const auto* e = get<BitsTooNarrow>();
  if (e != nullptr && algorithm_ == CosineAlgorithm::Imi) {
    f.debug_struct("BitsTooNarrow").field("k_sub", e->k).field("bits", e->bits).finish();
    return;
  }
  // The base class must be named here: an unqualified call would find this same function and
  // recurse without end.
  ErrorFamily::fmt_debug(f);
}

std::string CosineError::display() const {
  auto n = [](uint64_t v) { return std::to_string(v); };
  const std::string tag(cosine_algorithm_tag(algorithm_));
  const bool lsh = algorithm_ == CosineAlgorithm::Lsh, imi = algorithm_ == CosineAlgorithm::Imi;
  // Each case dereferences get<...>() without a null test, relying on the stored fields matching
  // kind(). A case that reads a different struct from its own kind would dereference null.
  switch (kind()) {
    case Kind::AlgorithmMismatch:
      return "expected algorithm `" + tag + "`, got `" + get<AlgorithmMismatch>()->algorithm + "`";
    case Kind::MetricMismatch: return "expected metric `cosine`, got `" + get<MetricMismatch>()->metric + "`";
    case Kind::ParamsShape: return "SpatialIndex params shape doesn't match `" + tag + "`";
    case Kind::DimZero: return "dim must be ≥ 1";
    case Kind::DimOdd: return "dim must be even (IMI half-split convention)";
    case Kind::KZero: return "k (centroid count) must be ≥ 1";
    case Kind::KSubZero: return "k_sub (per-half centroid count) must be ≥ 1";
    case Kind::BitsZero: return "bits must be ≥ 1";
    case Kind::BitsTooNarrow: {
      const auto& e = *get<BitsTooNarrow>();
      if (imi) {
        // k is widened before squaring because the product can pass 32 bits: 70000² is
        // 4,900,000,000. With bits 3 and k_sub 3, the text reports 9 cells and a need of at least
        // 4 bits.
        return "bits=" + n(e.bits) + " too narrow to encode k_sub²=" + n(uint64_t{e.k} * e.k) + " cells (need ≥ " +
               n(imi_cosine::bits_needed(e.k)) + ")";
      }
      return "bits=" + n(e.bits) + " too narrow to encode k=" + n(e.k) + " centroid ids";
    }
    case Kind::TableTooLarge:
      if (lsh) return "hyperplane table size would exceed cap (dim × bits × 4 > 4 GiB)";
      if (imi) return "centroid table size exceeds cap (k_sub × dim/2 × 4 > 4 GiB)";
      return "centroid table size would exceed cap (k × dim × 4 > 4 GiB)";
    case Kind::RetryBudget:
      return "ChaCha20 hyperplane draw exceeded retry budget at plane " + n(get<RetryBudget>()->plane);
    case Kind::CentroidLength: {
      const auto& e = *get<CentroidLength>();
      // Without a half the subject is "centroid array", not centroid_text's "centroid", because
      // the length concerns the whole array rather than one row.
      const std::string what = e.half ? centroid_text(e.half) : "centroid array";
      return what + " length mismatch: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::CentroidNonFinite: {
      const auto& e = *get<CentroidNonFinite>();
      return centroid_text(e.half) + " " + n(e.row) + " contains NaN or infinity";
    }
    case Kind::CentroidZeroNorm: {
      const auto& e = *get<CentroidZeroNorm>();
      return centroid_text(e.half) + " " + n(e.row) + " has zero norm";
    }
    case Kind::WrongDim: {
      const auto& e = *get<WrongDim>();
      return "input vector has wrong dimensionality: expected " + n(e.expected) + ", got " + n(e.actual);
    }
    case Kind::NonFinite: return "input vector contains NaN or infinity";
    case Kind::NumericOverflow:
      if (lsh) return "intermediate f32 computation produced NaN/inf (overflow on huge magnitudes)";
      return "intermediate f32 computation produced NaN/inf";
    case Kind::ZeroNorm: return "vector norm is zero (cannot normalize)";
    case Kind::ProbeCountZero:
      if (lsh) return "probe_count must be ≥ 1 (use 1 for exact-key match)";
      return "probe_count must be ≥ 1";
    case Kind::HammingZero: return "max_hamming_distance must be ≥ 1";
    case Kind::HammingUnsupported:
      return "max_hamming_distance " + n(get<HammingUnsupported>()->max_hamming_distance) +
             " not supported (v0 supports 1 or 2)";
    case Kind::BitsTooWide:
      return "bits=" + n(get<BitsTooWide>()->bits) + " exceeds the 32-bit " + (imi ? "cell" : "centroid") +
             " ids it encodes";
    case Kind::TableBudget: {
      const auto& e = *get<TableBudget>();
      return table_budget_text(e.dim, e.bits, e.allocation_failed);
    }
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(CosineError)

CosineError CosineError::algorithm_mismatch(CosineAlgorithm algorithm, std::string found) {
  return CosineError(algorithm, AlgorithmMismatch{std::move(found)});
}
CosineError CosineError::metric_mismatch(CosineAlgorithm algorithm, std::string metric) {
  return CosineError(algorithm, MetricMismatch{std::move(metric)});
}
// Both numbers are uint32_t, so swapped arguments would compile silently; the order bits, k
// follows the struct's fields.
CosineError CosineError::bits_too_narrow(CosineAlgorithm algorithm, uint32_t bits, uint32_t k) {
  return CosineError(algorithm, BitsTooNarrow{bits, k});
}
CosineError CosineError::wrong_dim(CosineAlgorithm algorithm, uint64_t expected, uint64_t actual) {
  return CosineError(algorithm, WrongDim{expected, actual});
}
CosineError CosineError::table_budget(CosineAlgorithm algorithm, uint32_t dim, uint32_t bits, bool allocation_failed) {
  return CosineError(algorithm, TableBudget{dim, bits, allocation_failed});
}
CosineError CosineError::bits_too_wide(CosineAlgorithm algorithm, uint32_t bits) {
  return CosineError(algorithm, BitsTooWide{bits});
}
CosineError CosineError::norm(CosineAlgorithm algorithm, spatial_math::NormFailure failure) {
  // Both kinds carry no fields, so the constructor taking a bare Kind is used. Any failure other
  // than ZeroNorm is reported as NumericOverflow.
  return CosineError(algorithm,
                     failure == spatial_math::NormFailure::ZeroNorm ? Kind::ZeroNorm : Kind::NumericOverflow);
}
// The algorithm is fixed to Lsh rather than passed in, as for hamming_unsupported below; it takes
// part in equality as well as in the wording.
CosineError CosineError::retry_budget(uint32_t plane) { return CosineError(CosineAlgorithm::Lsh, RetryBudget{plane}); }
CosineError CosineError::hamming_unsupported(uint32_t max_hamming_distance) {
  return CosineError(CosineAlgorithm::Lsh, HammingUnsupported{max_hamming_distance});
}
// The overload chosen settles the algorithm: without a half the error belongs to ivf, with one to
// imi. The same split holds for the row errors below, so the stored half and algorithm agree in
// errors built this way.
CosineError CosineError::centroid_length(uint64_t expected, uint64_t actual) {
  return CosineError(CosineAlgorithm::Ivf, CentroidLength{std::nullopt, expected, actual});
}
CosineError CosineError::centroid_length(Half half, uint64_t expected, uint64_t actual) {
  return CosineError(CosineAlgorithm::Imi, CentroidLength{half, expected, actual});
}
CosineError CosineError::centroid_non_finite(uint32_t centroid) {
  // The empty half makes the debug form a tuple, such as CentroidNonFinite(1), and the message
  // "centroid 1 contains NaN or infinity".
  return CosineError(CosineAlgorithm::Ivf, CentroidNonFinite{std::nullopt, centroid});
}
CosineError CosineError::centroid_non_finite(Half half, uint32_t row) {
  return CosineError(CosineAlgorithm::Imi, CentroidNonFinite{half, row});
}
CosineError CosineError::centroid_zero_norm(uint32_t centroid) {
  return CosineError(CosineAlgorithm::Ivf, CentroidZeroNorm{std::nullopt, centroid});
}
CosineError CosineError::centroid_zero_norm(Half half, uint32_t row) {
  // The row counts within the given half, so the message needs both: High and 1 read "high-half
  // centroid 1 has zero norm".
  return CosineError(CosineAlgorithm::Imi, CentroidZeroNorm{half, row});
}

}  // namespace kelvora
