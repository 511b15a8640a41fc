// Map types keyed by field name that the handle's interface names; the value
// types are defined with the code that reads them (dataset/bindings.h,
// protocol/registry/registry.h).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/multihash.h"

namespace kelvora {

struct FieldTrack;
struct ResolvedTrackEntry;

// Hashes std::string keys and looks them up by string_view.
struct FieldNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Each Schema field's binding in a Manifest, by field name.
using FieldTrackMap = std::unordered_map<std::string, FieldTrack, FieldNameHash, std::equal_to<>>;

// A set of field names, looked up by string_view.
using FieldNameSet = std::set<std::string, std::less<>>;

// Supplied embedding identities by field name.
using IdentityMap = std::map<std::string, Multihash, std::less<>>;

// Every Track entry of a Manifest by Track address, with its resolved kinds.
using TrackHandles = std::unordered_map<Multihash, ResolvedTrackEntry>;

}  // namespace kelvora
