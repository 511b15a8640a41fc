/*
 * Fetches a spatial index by its content address through the shared object loader, supplying what
 * differs for this type: a callback that builds the storage path, a label and a decoder.
 */
#include "protocol/vector/spatial_index_load.h"

#include "core/object_key.h"
#include "protocol/session/object_load.h"

namespace kelvora::session {

Result<std::shared_ptr<const SpatialIndex>, SessionError> load_spatial_index(const Session& session,
                                                                             const Multihash& address) {
  return load_object<SpatialIndex>(
      session, address, [&] { return ObjectKey::spatial_index(address).to_path(); }, address, kSpatialIndexLabel,
      [](const Bytes& bytes) { return SpatialIndex::decode(bytes); });
}

}  // namespace kelvora::session
