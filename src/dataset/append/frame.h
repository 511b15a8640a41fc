// The entry of every cold append: which caller runs it, and the frame that
// checks embedding identities, runs the core under a drain guard and settles
// the connector after a failure that followed a direct write. The layers
// themselves are Dataset methods (dataset.h).
#pragma once

#include <cstdint>

namespace kelvora {

// Which kind of caller runs the frame; chooses the core's sample checks and
// preconditions. Never persisted.
enum class AppendOrigin : uint8_t { Plain, Entity, HotShardFlush };

}  // namespace kelvora
