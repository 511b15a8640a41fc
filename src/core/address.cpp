/*
 * Turns address errors into messages and decides which Ref names are accepted. RefName::parse
 * sends a name through ref_name::validate and builds the object, with its own copy of the text,
 * only on success. The factories and wrapping constructors at the end fix which kind and payload
 * an AddressError holds, and display reads that payload back by kind.
 */
#include "core/address.h"

#include "core/echo.h"
namespace kelvora {

std::string AddressError::display() const {
  // The results of get and source are dereferenced without a check, so a kind that has a payload
  // must be built together with it. A new kind needs its own case here, or its message comes out
  // empty.
  switch (kind()) {
    case Kind::Empty: return "address is empty";
    case Kind::WrongSegmentCount: return "wrong segment count for address";
    case Kind::UnrecognizedSegment: return "unrecognized address segment: " + get<UnrecognizedSegment>()->segment;
    case Kind::InvalidRefName: return "invalid ref name: " + echo_bare(get<InvalidRefName>()->name);
    case Kind::WrongScheme: return "URI does not start with kelvora:// scheme";
    case Kind::LocatorPrefix: return "intra-object locator must start with 'bytes:'";
    case Kind::MalformedLocator: return "malformed bytes:<start>-<end> locator";
    case Kind::Multihash: return "invalid multihash in address: " + source<MultihashError>()->display();
    case Kind::Modality: return "invalid modality in address: " + source<ModalityTagError>()->display();
    case Kind::SpatialKey: return "invalid spatial key in address: " + source<SpatialKeyParseError>()->display();
    case Kind::TimeAnchor: return "invalid time encoding in address: " + source<TimeAnchorError>()->display();
  }
  return {};
}

namespace ref_name {

namespace {

// '/' is absent because is_valid splits the name on it before testing characters. Upper-case
// letters and '.' are refused.
constexpr bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '-';
}

// Every allowed character is one ASCII byte, so checking bytes is the same
// as checking decoded characters: any byte of a multi-byte or ill-formed
// sequence is refused.
bool is_valid(std::string_view name) {
  if (name.empty() || name.size() > kMaxLength) return false;
  size_t ats = 0;
  // Counted over the whole name, not per segment: "a@b/c@d" has two and is refused, though each
  // segment alone would pass.
  for (char c : name) ats += c == '@';
  if (ats > 1) return false;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, trailing or doubled '/' shows up here as an empty segment. For "a/" the second
    // round starts at name.size(), where substr still yields an empty view rather than throwing.
    if (seg.empty() || seg.size() > kMaxSegmentLength) return false;
    if (seg.front() == '@' || seg.back() == '@') return false;
    for (char c : seg) {
      if (!is_ref_char(c)) return false;
    }
    // Without a further '/' this was the last segment. For "datasets/cars" the first round checks
    // bytes 0 to 7, the second starts at 9 and ends here.
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<void, AddressError> validate(std::string_view name) {
  if (!is_valid(name)) return std::unexpected(AddressError::invalid_ref_name(std::string(name)));
  return {};
}

}  // namespace ref_name

Result<RefName, AddressError> RefName::parse(std::string_view name) {
  KV_TRY(ref_name::validate(name));
  return RefName(std::string(name));
}

KELVORA_ERROR_FAMILY_DEFAULTS(AddressError)
AddressError::AddressError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
// Like its neighbours, moves the wrapped error into the payload of the matching kind, so display
// can append the inner message to its own prefix.
AddressError::AddressError(ModalityTagError e) : ErrorFamily(Modality{std::move(e)}) {}
AddressError::AddressError(SpatialKeyParseError e) : ErrorFamily(SpatialKey{std::move(e)}) {}
AddressError::AddressError(TimeAnchorError e) : ErrorFamily(TimeAnchor{std::move(e)}) {}
AddressError AddressError::empty() { return AddressError(Kind::Empty); }
AddressError AddressError::wrong_segment_count() { return AddressError(Kind::WrongSegmentCount); }
AddressError AddressError::unrecognized_segment(std::string segment) {
  return AddressError(UnrecognizedSegment{std::move(segment)});
}
AddressError AddressError::invalid_ref_name(std::string name) { return AddressError(InvalidRefName{std::move(name)}); }
AddressError AddressError::wrong_scheme() { return AddressError(Kind::WrongScheme); }
AddressError AddressError::locator_prefix() { return AddressError(Kind::LocatorPrefix); }
AddressError AddressError::malformed_locator() { return AddressError(Kind::MalformedLocator); }

}  // namespace kelvora
