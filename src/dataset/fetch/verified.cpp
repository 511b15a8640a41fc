#include "dataset/fetch/verified.h"

#include "dataset/dataset.h"
#include "dataset/view.h"

namespace kelvora::fetch {

Result<Bytes, DatasetError> get_verified(const Dataset& dataset, std::string_view key, const Multihash& expected,
                                         std::string_view label) {
  return get_verified_object(*dataset.view()->connector, key, expected, label);
}

Result<Manifest, DatasetError> get_manifest(const Dataset& dataset, const Multihash& address) {
  return load_manifest(*dataset.view()->connector, address);
}

}  // namespace kelvora::fetch
