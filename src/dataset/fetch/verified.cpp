/*
 * Loads a Manifest by its address through the connector a DatasetView holds.
 */
#include "dataset/fetch/verified.h"

#include "dataset/view.h"

namespace kelvora::fetch {

Result<Manifest, DatasetError> get_manifest(const DatasetView& view, const Multihash& address) {
  return load_manifest(*view.connector, address);
}

}  // namespace kelvora::fetch
