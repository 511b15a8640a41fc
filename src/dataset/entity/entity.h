// Entity keys: the keyed-dataset mode in which each caller key names one
// entity whose current content is one Sample at an anchor the writer
// allocates. The key-to-anchor map is one immutable EntityKeyIndex bound
// under `kelvora.entity_keys`; every write replaces it, appends the Sample
// through the cold append, tombstones the anchor it replaces and publishes
// all of it in one Manifest. Writers name the revision they expect, so a
// stale or concurrent writer is refused instead of overwriting.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/batch.h"
#include "dataset/sample.h"
#include "protocol/scalar/tombstone_index.h"
#include "protocol/track/entity_keys.h"

namespace kelvora {

class Connector;
class Dataset;
struct LineageHead;

using EntityToken = std::array<uint8_t, 16>;

// The stored Sample of a live entity: its anchor and one value per field
// the row carries, in byte order of the field names.
struct EntitySample {
  uint64_t anchor = 0;
  std::vector<std::pair<std::string, CellValue>> fields;
};

// What get_entity finds for a created key: the entry and, for a live
// entity, its Sample.
struct EntityLookup {
  EntityKeyEntry entry;
  std::optional<EntitySample> sample;
};

// One entity write: the Sample (none for a delete), the revision the writer
// expects (none: the key must never have been written) and whether the
// entity must be live.
struct EntityWriteRequest {
  EntityKey key;
  std::optional<Sample> sample;
  std::optional<EntityToken> expected;
  bool require_live = false;
  IdentityMap embedding_specs;
};

namespace entity {

inline constexpr std::string_view kRevisionReason = "entity revision";
inline constexpr std::string_view kConflict =
    "entity revision conflict: key existence, live state or expected token differs";

// Refuses staged work, re-reads the Ref (label "entity") and refuses a head
// whose registry holds an unflushed HotShard buffer. Returns the head.
Result<LineageHead, DatasetError> check_write_preconditions(const Dataset& dataset);
// The index bound in the handle's current Manifest, shared through the
// handle's object cache; null when unbound.
Result<std::shared_ptr<const EntityKeyIndex>, DatasetError> load_key_index(const Dataset& dataset);
// One past the largest anchor of the entries; none for an empty index.
std::optional<uint64_t> next_index_anchor(const EntityKeyIndex& index);
// A copy of the entry at `pos`.
EntityKeyEntry take_revision_entry(const EntityKeyIndex& index, size_t pos);
// Orders entries by the canonical bytes of their keys.
Result<void, DatasetError> sort_validated_keys(std::vector<EntityKeyEntry>& entries);
// Inserts `entry`, whose key none of `entries` holds, at its place in key
// order; the same order sort_validated_keys gives, without re-encoding
// every key.
Result<void, DatasetError> insert_in_key_order(std::vector<EntityKeyEntry>& entries, EntityKeyEntry entry);
// Protocol "invalid entity-key index: {}".
DatasetError entity_key_index_context(const EntityKeyError& error);
// Protocol "paged Legacy track lists are not enumerable through this accessor".
DatasetError legacy_track_list_error();

// Performs one write and returns the key's new entry. The handle changes
// only when the write was published.
Result<EntityKeyEntry, DatasetError> write_entity(Dataset& dataset, EntityWriteRequest request);

}  // namespace entity
}  // namespace kelvora
