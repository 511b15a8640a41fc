// The guard that keeps scalar-Track rewrites off a pending typed HotShard.
#pragma once

#include <string_view>

#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"

namespace kelvora::hot_shard {

// Config "flush_hot before {operation}: typed scalar HotShard is pending"
// when a registry entry keyed by a scalar modality tag is a map whose text
// key "hot_shard" holds anything but null. Other entries (keys of another
// family or that do not parse), and scalar entries that are not maps, are
// skipped. Reads and changes nothing else.
Result<void, DatasetError> check_no_pending_typed(RegistryView entries, std::string_view operation);

}  // namespace kelvora::hot_shard
