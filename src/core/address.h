// AddressError, the error family of object addresses, and Ref names: the
// checked names under which Refs are stored ("main", "datasets/cars",
// "main@rc1").
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "core/time.h"

namespace kelvora {

class AddressError {
 public:
  enum class Kind {
    Empty,
    WrongSegmentCount,
    UnrecognizedSegment,
    InvalidRefName,
    WrongScheme,
    LocatorPrefix,
    MalformedLocator,
    Multihash,
    Modality,
    SpatialKey,
    TimeAnchor,
  };

  // UnrecognizedSegment("…"): the segment.
  struct UnrecognizedSegment {
    std::string segment;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnrecognizedSegment").field(segment).finish(); }
    friend bool operator==(const UnrecognizedSegment&, const UnrecognizedSegment&) = default;
  };
  // InvalidRefName("…"): the whole name.
  struct InvalidRefName {
    std::string name;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidRefName").field(name).finish(); }
    friend bool operator==(const InvalidRefName&, const InvalidRefName&) = default;
  };
  // The fields of the kinds that carry any: the two structs above, or the
  // wrapped error of Multihash, Modality, SpatialKey and TimeAnchor (also the
  // error's source). std::monostate for the others.
  using Fields = std::variant<std::monostate, UnrecognizedSegment, InvalidRefName, MultihashError, ModalityTagError,
                              SpatialKeyParseError, TimeAnchorError>;

  static AddressError empty();
  static AddressError wrong_segment_count();
  static AddressError unrecognized_segment(std::string segment);
  static AddressError invalid_ref_name(std::string name);
  static AddressError wrong_scheme();
  static AddressError locator_prefix();
  static AddressError malformed_locator();

  // Wrapping conversions (KV_TRY converts through these).
  AddressError(MultihashError e) : kind_(Kind::Multihash), fields_(std::move(e)) {}         // NOLINT
  AddressError(ModalityTagError e) : kind_(Kind::Modality), fields_(std::move(e)) {}        // NOLINT
  AddressError(SpatialKeyParseError e) : kind_(Kind::SpatialKey), fields_(std::move(e)) {}  // NOLINT
  AddressError(TimeAnchorError e) : kind_(Kind::TimeAnchor), fields_(std::move(e)) {}       // NOLINT

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  // The wrapped error of Multihash, Modality, SpatialKey and TimeAnchor; null otherwise.
  const MultihashError* multihash_error() const { return get<MultihashError>(); }
  const ModalityTagError* modality_error() const { return get<ModalityTagError>(); }
  const SpatialKeyParseError* spatial_key_error() const { return get<SpatialKeyParseError>(); }
  const TimeAnchorError* time_anchor_error() const { return get<TimeAnchorError>(); }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

  // Out of line, so that includers do not each compile the members of the
  // variant of kinds.
  AddressError(const AddressError&);
  AddressError(AddressError&&) noexcept;
  AddressError& operator=(const AddressError&);
  AddressError& operator=(AddressError&&) noexcept;
  ~AddressError();
  friend bool operator==(const AddressError&, const AddressError&);

 private:
  AddressError(Kind kind, Fields fields);
  Kind kind_;
  Fields fields_;
};

namespace ref_name {

inline constexpr size_t kMaxLength = 256;
inline constexpr size_t kMaxSegmentLength = 64;

// Accepts a Ref name: 1 to 256 bytes; at most one '@'; '/'-separated
// segments of 1 to 64 bytes, none beginning or ending with '@'; only
// a-z 0-9 _ @ -. Refusal is AddressError::InvalidRefName with the whole name.
Result<void, AddressError> validate(std::string_view name);

}  // namespace ref_name

// A Ref name that passed ref_name::validate; the only form in which a name
// reaches a store path. It can hold no '.', so no "." or ".." segment.
class RefName {
 public:
  static Result<RefName, AddressError> parse(std::string_view name);

  std::string_view as_str() const { return name_; }
  const std::string& str() const { return name_; }
  size_t size() const { return name_.size(); }

  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const { f.write_text_quoted(name_); }

  friend bool operator==(const RefName&, const RefName&) = default;
  friend auto operator<=>(const RefName&, const RefName&) = default;

 private:
  explicit RefName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace kelvora
