// Sample: one row of an append, an optional explicit time anchor and one
// value per field, and its checks against a Schema.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/scalar_value.h"
#include "dataset/schema.h"

namespace kelvora {

// One value of a Sample. Variants in kind order: array, image, audio, video,
// text, embedding, scalar.
class SampleValue {
 public:
  enum class Kind : uint8_t { Array, Image, Audio, Video, Text, Embedding, Scalar };

  // A typed array's payload bytes, laid out as the field declares.
  struct Array {
    std::vector<uint8_t> payload;
    friend bool operator==(const Array&, const Array&) = default;
  };
  template <Kind K>
  struct Blob {
    std::vector<uint8_t> payload;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  using Image = Blob<Kind::Image>;
  using Audio = Blob<Kind::Audio>;
  using Video = Blob<Kind::Video>;
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Embedding {
    std::string algorithm;
    std::vector<float> vector;
    friend bool operator==(const Embedding&, const Embedding&) = default;
  };
  struct Scalar {
    ScalarValue value;
    friend bool operator==(const Scalar&, const Scalar&) = default;
  };
  using Variant = std::variant<Array, Image, Audio, Video, Text, Embedding, Scalar>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> SampleValue(V&& v)  // NOLINT(google-explicit-constructor)
      : v_(std::forward<V>(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // "array", "image", "audio", "video", "text", "embedding", "scalar".
  std::string_view kind_word() const;
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  // For the owner of a batch that hands payloads on without copying them.
  template <class V>
  V* get_mut() {
    return std::get_if<V>(&v_);
  }

  friend bool operator==(const SampleValue&, const SampleValue&) = default;

 private:
  Variant v_;
};

// One row of an embedding layer.
struct EmbeddingSample {
  uint64_t anchor = 0;
  std::vector<float> vector;
};

struct Sample {
  // Explicit time anchor in nanoseconds; unset: the append assigns one.
  std::optional<uint64_t> anchor;
  // Field name to value, in byte order of the names.
  std::map<std::string, SampleValue, std::less<>> fields;

  friend bool operator==(const Sample&, const Sample&) = default;
};

// Shared refusals of the append writers, raised before anything is written.
namespace sample_checks {

// An explicit anchor of u64::MAX cannot start a non-empty extent
// [anchor, anchor + 1): Schema "sample {} time_anchor is u64::MAX and cannot
// form a non-empty extent".
DatasetError anchor_max_error(uint64_t sample);

// The largest anchor a Sample may take, 2^63 - 2: every read window ends,
// exclusively, at 2^63 - 1 at the latest, so no read sees a larger anchor.
inline constexpr uint64_t kMaxReadableAnchor = 0x7FFF'FFFF'FFFF'FFFEULL;

// Refuses an anchor no read can serve: u64::MAX with anchor_max_error, any
// other anchor above kMaxReadableAnchor with Schema "sample {} time_anchor
// {} is above {}, the largest anchor reads serve (they end at 2^63 - 1)".
Result<void, DatasetError> check_readable_anchor(uint64_t sample, uint64_t anchor);

// Schema "field `{}` sample {}: vector component {} is not finite" for the
// first NaN or infinite component.
Result<void, DatasetError> check_finite_vector(std::string_view field, uint64_t sample, std::span<const float> vector);

}  // namespace sample_checks

}  // namespace kelvora
