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
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "core/time.h"

namespace kelvora {

struct AddressErrorSpec {
  KELVORA_ERROR_KINDS(Empty, WrongSegmentCount, UnrecognizedSegment, InvalidRefName, WrongScheme, LocatorPrefix,
                      MalformedLocator, Multihash, Modality, SpatialKey, TimeAnchor);
  // UnrecognizedSegment("…"): the segment.
  KELVORA_ERROR_KIND_TUPLE(UnrecognizedSegment, (std::string, segment));
  // InvalidRefName("…"): the whole name.
  KELVORA_ERROR_KIND_TUPLE(InvalidRefName, (std::string, name));
  // The wrapped errors (also the error's source).
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(Modality, (ModalityTagError, error));
  KELVORA_ERROR_KIND_TUPLE(SpatialKey, (SpatialKeyParseError, error));
  KELVORA_ERROR_KIND_TUPLE(TimeAnchor, (TimeAnchorError, error));
  using Fields =
      std::variant<std::monostate, UnrecognizedSegment, InvalidRefName, Multihash, Modality, SpatialKey, TimeAnchor>;
};

class AddressError : public ErrorFamily<AddressError, AddressErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static AddressError empty();
  static AddressError wrong_segment_count();
  static AddressError unrecognized_segment(std::string segment);
  static AddressError invalid_ref_name(std::string name);
  static AddressError wrong_scheme();
  static AddressError locator_prefix();
  static AddressError malformed_locator();

  // Wrapping conversions (KV_TRY converts through these).
  AddressError(MultihashError e);        // NOLINT(google-explicit-constructor)
  AddressError(ModalityTagError e);      // NOLINT(google-explicit-constructor)
  AddressError(SpatialKeyParseError e);  // NOLINT(google-explicit-constructor)
  AddressError(TimeAnchorError e);       // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(AddressError);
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
