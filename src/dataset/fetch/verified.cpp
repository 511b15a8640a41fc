#include "dataset/fetch/verified.h"

#include "dataset/view.h"

namespace kelvora::fetch {

Result<Bytes, DatasetError> get_verified(const DatasetView& view, std::string_view key, const Multihash& expected,
                                         std::string_view label) {
  return get_verified_object(*view.connector, key, expected, label);
}

Result<Manifest, DatasetError> get_manifest(const DatasetView& view, const Multihash& address) {
  return load_manifest(*view.connector, address);
}

}  // namespace kelvora::fetch
