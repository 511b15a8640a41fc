#include "core/address.h"

namespace kelvora {

std::string AddressError::display() const {
  switch (kind_) {
    case Kind::Empty:
      return "address is empty";
    case Kind::WrongSegmentCount:
      return "wrong segment count for address";
    case Kind::UnrecognizedSegment:
      return "unrecognized address segment: " + get<UnrecognizedSegment>()->segment;
    case Kind::InvalidRefName:
      return "invalid ref name: " + get<InvalidRefName>()->name;
    case Kind::WrongScheme:
      return "URI does not start with kelvora:// scheme";
    case Kind::LocatorPrefix:
      return "intra-object locator must start with 'bytes:'";
    case Kind::MalformedLocator:
      return "malformed bytes:<start>-<end> locator";
    case Kind::Multihash:
      return "invalid multihash in address: " + multihash_error()->display();
    case Kind::Modality:
      return "invalid modality in address: " + modality_error()->display();
    case Kind::SpatialKey:
      return "invalid spatial key in address: " + spatial_key_error()->display();
    case Kind::TimeAnchor:
      return "invalid time encoding in address: " + time_anchor_error()->display();
  }
  return {};
}

void AddressError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Empty:
      f.write("Empty");
      return;
    case Kind::WrongSegmentCount:
      f.write("WrongSegmentCount");
      return;
    case Kind::UnrecognizedSegment:
      get<UnrecognizedSegment>()->fmt_debug(f);
      return;
    case Kind::InvalidRefName:
      get<InvalidRefName>()->fmt_debug(f);
      return;
    case Kind::WrongScheme:
      f.write("WrongScheme");
      return;
    case Kind::LocatorPrefix:
      f.write("LocatorPrefix");
      return;
    case Kind::MalformedLocator:
      f.write("MalformedLocator");
      return;
    case Kind::Multihash:
      f.debug_tuple("Multihash").field(*multihash_error()).finish();
      return;
    case Kind::Modality:
      f.debug_tuple("Modality").field(*modality_error()).finish();
      return;
    case Kind::SpatialKey:
      f.debug_tuple("SpatialKey").field(*spatial_key_error()).finish();
      return;
    case Kind::TimeAnchor:
      f.debug_tuple("TimeAnchor").field(*time_anchor_error()).finish();
      return;
  }
}

namespace ref_name {

namespace {

constexpr bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '@' || c == '-';
}

// Every allowed character is one ASCII byte, so checking bytes is the same
// as checking decoded characters: any byte of a multi-byte or ill-formed
// sequence is refused.
bool is_valid(std::string_view name) {
  if (name.empty() || name.size() > kMaxLength) return false;
  size_t ats = 0;
  for (char c : name) ats += c == '@';
  if (ats > 1) return false;
  for (size_t start = 0;;) {
    size_t slash = name.find('/', start);
    std::string_view seg =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg.size() > kMaxSegmentLength) return false;
    if (seg.front() == '@' || seg.back() == '@') return false;
    for (char c : seg) {
      if (!is_ref_char(c)) return false;
    }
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

AddressError::AddressError(const AddressError&) = default;
AddressError::AddressError(AddressError&&) noexcept = default;
AddressError& AddressError::operator=(const AddressError&) = default;
AddressError& AddressError::operator=(AddressError&&) noexcept = default;
AddressError::~AddressError() = default;
bool operator==(const AddressError&, const AddressError&) = default;
AddressError::AddressError(Kind kind, Fields fields) : kind_(kind), fields_(std::move(fields)) {}
AddressError AddressError::empty() { return AddressError(Kind::Empty, std::monostate{}); }
AddressError AddressError::wrong_segment_count() { return AddressError(Kind::WrongSegmentCount, std::monostate{}); }
AddressError AddressError::unrecognized_segment(std::string segment) {
  return AddressError(Kind::UnrecognizedSegment, UnrecognizedSegment{std::move(segment)});
}
AddressError AddressError::invalid_ref_name(std::string name) {
  return AddressError(Kind::InvalidRefName, InvalidRefName{std::move(name)});
}
AddressError AddressError::wrong_scheme() { return AddressError(Kind::WrongScheme, std::monostate{}); }
AddressError AddressError::locator_prefix() { return AddressError(Kind::LocatorPrefix, std::monostate{}); }
AddressError AddressError::malformed_locator() { return AddressError(Kind::MalformedLocator, std::monostate{}); }

}  // namespace kelvora
