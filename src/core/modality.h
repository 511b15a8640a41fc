// Modality tags: the dotted names of what a Track holds
// ("embedding.f32.dim=512.bucketed", "com.example.lab.lidar.pcd"), their
// parser, and the Track and Object kinds a built-in tag implies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/debug.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora {

struct ModalityTagErrorSpec {
  KELVORA_ERROR_KINDS(Empty, EmptySegment, TooLong, InvalidSegment, EmptyParamKey, InvalidParamValue, MissingEncoding,
                      UserDefinedRequiresReverseDns, UserDefinedUsesBuiltinClass, AmbiguousNamespace);
  // The tag's byte length and the limit: TooLong { len: 300, max: 256 }.
  KELVORA_ERROR_KIND_STRUCT(TooLong, (uint64_t, len, 0), (uint64_t, max, 0));
  KELVORA_ERROR_KIND_TUPLE(InvalidSegment, (std::string, segment));
  KELVORA_ERROR_KIND_TUPLE(InvalidParamValue, (std::string, value));
  KELVORA_ERROR_KIND_TUPLE(UserDefinedUsesBuiltinClass, (std::string, class_name));
  using Fields = std::variant<std::monostate, TooLong, InvalidSegment, InvalidParamValue, UserDefinedUsesBuiltinClass>;
};

class ModalityTagError : public ErrorFamily<ModalityTagError, ModalityTagErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static ModalityTagError empty();
  static ModalityTagError empty_segment();
  static ModalityTagError too_long(uint64_t len, uint64_t max);
  static ModalityTagError invalid_segment(std::string segment);
  static ModalityTagError empty_param_key();
  static ModalityTagError invalid_param_value(std::string value);
  static ModalityTagError missing_encoding();
  static ModalityTagError user_defined_requires_reverse_dns();
  static ModalityTagError user_defined_uses_builtin_class(std::string class_name);
  static ModalityTagError ambiguous_namespace();

  std::string display() const;
  KELVORA_ERROR_FAMILY(ModalityTagError);
};

// How a Track's items relate to time.
class TrackKind {
 public:
  enum class Value : uint8_t { Continuous, Event, Constant };
  using enum Value;
  static constexpr size_t kCount = 3;

  constexpr TrackKind(Value v) : value_(v) {}          // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }

  // "continuous", "event" or "constant".
  std::string_view as_wire_str() const;
  static std::optional<TrackKind> from_name(std::string_view name);

  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// The storage layout of the objects a Track lists.
class ObjectKind {
 public:
  enum class Value : uint8_t {
    Fragment,
    VideoItem,
    GeometryItem,
    SpatialBucket,
    TimeBucketedBatch,
    Unbucketed,
    GraphPage,
    Constant,
    ScalarBucket,
  };
  using enum Value;
  static constexpr size_t kCount = 9;

  constexpr ObjectKind(Value v) : value_(v) {}         // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }

  // The current wire name ("fragment", "time-batch", ...).
  std::string_view as_wire_str() const;
  // Accepts the wire names and the older "time-bucketed-batch".
  static std::optional<ObjectKind> from_name(std::string_view name);

  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// Schema field kinds, by position; the FieldKind record delegates its name here.
enum class FieldKindId : uint8_t { Geometry, Array, Image, Audio, Video, VideoItem, Text, Constant, Embedding, Scalar };

// "geometry", "array", ..., "video_item", ..., "scalar".
std::string_view field_kind_as_str(FieldKindId kind);

// The class of a tag: one of the 16 built-in classes, in the order of the
// class table, or UserDefined for a tag with a reverse-DNS namespace.
enum class ModalityFamily : uint8_t {
  Text,
  Video,
  Audio,
  Image,
  Array,
  Scene,
  Title,
  Scalar,
  Sensor,
  Author,
  Source,
  License,
  Embedding,
  Transcript,
  Annotation,
  Description,
  UserDefined,
};

// One segment after the encoding: a bare word, or key=value split at the
// first '='. Views point into the text of the tag it came from and stay valid
// while that tag (or any copy of it) lives.
class ModalityParam {
 public:
  static ModalityParam bare(std::string_view word) { return ModalityParam(std::nullopt, word); }
  static ModalityParam key_value(std::string_view key, std::string_view value) { return ModalityParam(key, value); }

  bool is_bare() const { return !key_.has_value(); }
  // The key of a key=value parameter; none for a bare word.
  std::optional<std::string_view> key() const { return key_; }
  // The value of a key=value parameter, or the bare word itself.
  std::string_view value() const { return value_; }

  // The bare word, or key and value joined by '='.
  std::string to_text() const;

  friend bool operator==(const ModalityParam&, const ModalityParam&) = default;

 private:
  ModalityParam(std::optional<std::string_view> key, std::string_view value) : key_(key), value_(value) {}
  std::optional<std::string_view> key_;
  std::string_view value_;
};

// A parsed modality tag. Immutable; copies share one representation, so
// passing and storing tags costs a reference count.
class ModalityTag {
 public:
  static constexpr size_t kMaxLength = 256;
  static constexpr size_t kBuiltinClassCount = 16;

  static Result<ModalityTag, ModalityTagError> parse(std::string_view text);

  // Whether `segment` is one of the 16 built-in class names (case-sensitive).
  static bool is_builtin_class(std::string_view segment);

  // The input text, byte for byte.
  std::string_view text() const { return repr_->text; }
  std::string to_string() const { return repr_->text; }
  size_t size() const { return repr_->text.size(); }

  std::string_view class_name() const { return repr_->class_name; }
  std::string_view encoding() const { return repr_->encoding; }
  std::span<const ModalityParam> parameters() const { return repr_->params; }

  // A user-defined tag has a reverse-DNS namespace of at least three segments
  // before its class; a built-in tag has none (empty span).
  bool is_user_defined() const { return !repr_->namespace_segments.empty(); }
  std::span<const std::string_view> namespace_segments() const { return repr_->namespace_segments; }

  // The value of the first key=value parameter with this key; bare words never match.
  std::optional<std::string_view> param(std::string_view key) const;
  // Whether `word` is one of the bare-word parameters; key=value parameters never match.
  bool has_flag(std::string_view word) const;

  // The built-in class of the tag, or UserDefined.
  ModalityFamily family() const;
  // Whether the tag carries the bare word "bucketed" (bucketed embeddings).
  bool is_bucketed() const { return has_flag("bucketed"); }

  // The kinds a built-in tag implies; none for user-defined tags (their kinds
  // live in the Manifest's registry) and for classes without a fixed kind.
  std::optional<TrackKind> track_kind() const;
  std::optional<ObjectKind> object_kind() const;

  friend bool operator==(const ModalityTag& a, const ModalityTag& b) { return a.text() == b.text(); }
  friend auto operator<=>(const ModalityTag& a, const ModalityTag& b) { return a.text() <=> b.text(); }

 private:
  struct Repr {
    Repr() = default;
    Repr(const Repr&) = delete;  // the views below point into `text`
    Repr& operator=(const Repr&) = delete;

    std::string text;
    std::string_view class_name;
    std::string_view encoding;
    std::vector<std::string_view> namespace_segments;
    std::vector<ModalityParam> params;
    int8_t builtin_class = -1;  // index into the built-in class table, or -1
  };

  explicit ModalityTag(std::shared_ptr<const Repr> repr) : repr_(std::move(repr)) {}
  std::shared_ptr<const Repr> repr_;
};

}  // namespace kelvora
