/*
 * Converts dataset names to and from text and opens a session by either kind; a leading `@` marks
 * a Manifest address, and the variant's alternative then picks the way to open.
 */
#include "dataset/name.h"

#include "protocol/session/open.h"

namespace kelvora::dataset_name {

std::optional<DatasetName> parse(std::string_view text) {
  if (text.starts_with('@')) {
    // Text starting with `@` is never retried as a Ref name: a wrong length or an address that
    // does not decode gives no name.
    if (text.size() != 1 + Multihash::kTextLength) return std::nullopt;
    auto address = Multihash::parse_base32(text.substr(1));
    if (!address) return std::nullopt;
    return DatasetName(ManifestAddress{*address});
  }
  auto ref = RefName::parse(text);
  if (!ref) return std::nullopt;
  return DatasetName(std::move(*ref));
}

std::string text(const DatasetName& name) {
  if (const RefName* r = ref(name)) return r->str();
  return "@" + std::get<ManifestAddress>(name).address.to_base32();
}

Result<OpenedSession, OpenError> open(std::shared_ptr<Connector> connector, const DatasetName& name,
                                      std::shared_ptr<ObjectCache> cache) {
  if (const RefName* r = ref(name)) return verbs::open(std::move(connector), *r, std::move(cache));
  return verbs::open_detached(std::move(connector), std::get<ManifestAddress>(name).address, std::move(cache));
}

}  // namespace kelvora::dataset_name
