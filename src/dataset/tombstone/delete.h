// Deleting by tombstone: anchors go into the Timeline's paged tombstone
// index and a new Manifest points `kelvora.tombstones` at the new index. No
// record is removed from storage; every read from that Manifest on
// suppresses the anchors in every field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;
class ProductKeyMatch;

namespace tombstone {

// The registry edits pointing `kelvora.tombstones` at `head`: its upsert,
// and the removal of the legacy key `found` names, if any.
void record_head(const ProductKeyMatch& found, const Multihash& head, RegistryEntries& upserts,
                 std::vector<std::string>& removals);

// Tombstones `anchors` (any order, repeats allowed) with `reason` (at most
// 256 bytes) and publishes the Manifest ("delete"); returns its address.
// Keyed Datasets are refused (their anchors retire through the entity
// writes), as is a tombstone entry that does not read: nothing is written
// before every check has passed. The index objects are stored create-only
// before the publish; the handle moves only when the publish lands.
Result<Multihash, DatasetError> delete_anchors(Dataset& dataset, std::span<const uint64_t> anchors,
                                               const std::optional<std::string>& reason);

}  // namespace tombstone
}  // namespace kelvora
