// The name a Dataset handle goes by: the Ref it was created or opened under,
// or the Manifest address it was opened at (such a handle has no Ref).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/address.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

class Connector;
class ObjectCache;
class OpenError;
struct OpenedSession;

// A handle opened at one Manifest rather than through a Ref.
struct ManifestAddress {
  Multihash address;
  friend bool operator==(const ManifestAddress&, const ManifestAddress&) = default;
};

using DatasetName = std::variant<RefName, ManifestAddress>;

namespace dataset_name {

// A Ref name, or "@" and the base32 text of a Manifest address; none for
// any other text.
std::optional<DatasetName> parse(std::string_view text);
// The Ref name, or "@" and the address in base32.
std::string text(const DatasetName& name);
// The Ref, or null for a handle opened by Manifest address.
inline const RefName* ref(const DatasetName& name) { return std::get_if<RefName>(&name); }
// A session standing on the Manifest the name leads to: the Ref's head, or
// the Manifest itself.
Result<OpenedSession, OpenError> open(std::shared_ptr<Connector> connector, const DatasetName& name,
                                      std::shared_ptr<ObjectCache> cache);

}  // namespace dataset_name
}  // namespace kelvora
