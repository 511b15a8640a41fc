// Where a Manifest keeps its tombstones: the registry entry
// `kelvora.tombstones` (legacy `tessal.tombstones`) and its `head`. The
// filters over them are Dataset methods (tombstones, tombstones_in_range,
// tombstoned_among, is_tombstoned), defined in filters.cpp.
#pragma once

#include <optional>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/manifest.h"

namespace kelvora::tombstone {

inline constexpr std::string_view kRegistryKey = "kelvora.tombstones";

// The head of the first registry entry whose key reads ".tombstones" from
// its first "." on; none without such an entry or when its map has no
// "head". A value that is not a map, or a "head" that is not a 33-byte
// BLAKE3 multihash, is Protocol "tombstone registry entry `{}` is
// malformed: {}": reading it as "no tombstones" would bring every deleted
// anchor back.
Result<std::optional<Multihash>, DatasetError> registry_head(const ManifestFields& registry);

}  // namespace kelvora::tombstone
