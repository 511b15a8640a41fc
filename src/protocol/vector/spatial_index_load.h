// The Session load of a SpatialIndex: verified against its address, decoded
// and cached like the session's own loads.
#pragma once

#include <memory>

#include "core/multihash.h"
#include "core/result.h"
#include "protocol/session/session.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora::session {

Result<std::shared_ptr<const SpatialIndex>, SessionError> load_spatial_index(const Session& session,
                                                                             const Multihash& address);

}  // namespace kelvora::session
