#include "protocol/vector/cosine_error.h"

namespace kelvora::cosine_error {

void AlgorithmMismatch::fmt_debug(Formatter& f) const { f.debug_tuple("AlgorithmMismatch").field(algorithm).finish(); }

void MetricMismatch::fmt_debug(Formatter& f) const { f.debug_tuple("MetricMismatch").field(metric).finish(); }

void WrongDim::fmt_debug(Formatter& f) const {
  f.debug_struct("WrongDim").field("expected", expected).field("actual", actual).finish();
}

void BitsTooWide::fmt_debug(Formatter& f) const { f.debug_tuple("BitsTooWide").field(bits).finish(); }

void TableBudget::fmt_debug(Formatter& f) const {
  f.debug_struct("TableBudget")
      .field("dim", dim)
      .field("bits", bits)
      .field("allocation_failed", allocation_failed)
      .finish();
}

std::string display(const TableBudget& e) {
  const std::string tables = "tables for dim " + std::to_string(e.dim) + " and bits " + std::to_string(e.bits);
  if (e.allocation_failed) return tables + " could not be allocated";
  return tables + " exceed the 256 MiB assigner cap";
}

std::string display(const AlgorithmMismatch& e, std::string_view tag) {
  return "expected algorithm `" + std::string(tag) + "`, got `" + e.algorithm + "`";
}

std::string display(const MetricMismatch& e) { return "expected metric `cosine`, got `" + e.metric + "`"; }

std::string display(const WrongDim& e) {
  return "input vector has wrong dimensionality: expected " + std::to_string(e.expected) + ", got " +
         std::to_string(e.actual);
}

std::string display(const BitsTooWide& e, std::string_view ids) {
  return "bits=" + std::to_string(e.bits) + " exceeds the 32-bit " + std::string(ids) + " ids it encodes";
}

std::string params_shape_display(std::string_view tag) {
  return "SpatialIndex params shape doesn't match `" + std::string(tag) + "`";
}

}  // namespace kelvora::cosine_error
