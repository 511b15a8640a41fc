/*
 * Supplies the printed word for a value's kind and the checks on anchors and vectors that append
 * writers share. The checks return Schema errors naming the sample, and change nothing.
 */
#include "dataset/sample.h"

#include <cmath>
#include <limits>

#include "core/echo.h"
#include "protocol/registry/typed_array/structured.h"

namespace kelvora {

std::string_view SampleValue::kind_word() const {
  switch (kind()) {
    case Kind::Array: return "array";
    case Kind::Image: return "image";
    case Kind::Audio: return "audio";
    case Kind::Video: return "video";
    case Kind::Text: return "text";
    case Kind::Embedding: return "embedding";
    case Kind::Scalar: return "scalar";
  }
  return "scalar";
}

namespace sample_checks {

DatasetError anchor_max_error(uint64_t sample) {
  return DatasetError::schema("sample " + std::to_string(sample) +
                              " time_anchor is u64::MAX and cannot form a non-empty extent");
}

Result<void, DatasetError> check_readable_anchor(uint64_t sample, uint64_t anchor) {
  // Tested first because this value also exceeds the readable limit and would otherwise get the
  // general message.
  if (anchor == std::numeric_limits<uint64_t>::max()) return std::unexpected(anchor_max_error(sample));
  // The limit itself passes: 2^63 - 2 is accepted, while 2^63 - 1 is refused because reads end
  // there exclusively.
  if (anchor <= kMaxReadableAnchor) return {};
  return std::unexpected(DatasetError::schema("sample " + std::to_string(sample) + " time_anchor " +
                                              std::to_string(anchor) + " is above " +
                                              std::to_string(kMaxReadableAnchor) +
                                              ", the largest anchor reads serve (they end at 2^63 - 1)"));
}

Result<void, DatasetError> check_finite_vector(std::string_view field, uint64_t sample, std::span<const float> vector) {
  // Stops at the first bad component: for {1.0, NaN, infinity} the error names component 1. An
  // empty vector passes, as its length is not checked here.
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return std::unexpected(DatasetError::schema("field " + echo_quoted(field) + " sample " +
                                                  std::to_string(sample) + ": vector component " + std::to_string(i) +
                                                  " is not finite"));
    }
  }
  return {};
}

}  // namespace sample_checks

}  // namespace kelvora
