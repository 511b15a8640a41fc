// The last step of the writers that change an existing Dataset: derive the child Manifest from the lineage head the
// writer started from, flush the writer's queue and publish. The handle changes only after a successful publish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/lineage/container.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;
class RegistryPatch;
class WriteQueue;
struct LineageHead;

namespace layer {

// A lineage builder's failure as the writer's error.
template <class T>
Result<T, DatasetError> built(Result<T, LineageError> result) {
  if (!result) return std::unexpected(DatasetError::build(std::move(result.error())));
  return std::move(*result);
}

// A Track a writer grew from a field's current Track and queued.
struct GrownTrack {
  std::string modality;
  Multihash timeline;
  // The Track the writer grew (the field's binding when it started).
  Multihash base_address;
  // The grown Track, queued.
  Multihash new_address;
  // [t_min, t_max) of the grown Track.
  std::pair<uint64_t, uint64_t> coverage;
};

// What rebind_track published.
struct Rebound {
  Multihash manifest_address;
  Manifest manifest;
};

// The child of `head` that adds `entry` as a layer of `parent` (role and
// layer edge) with `upserts` and `removals` applied to the registry, written
// by `operation`. Nothing is written.
Result<Manifest, DatasetError> layer_child(const Dataset& dataset, const LineageHead& head, std::string_view operation,
                                           TrackEntry entry, const TrackEntry& parent, RegistryEntries upserts,
                                           std::vector<std::string> removals);

// The child of `head` whose only change is `patch`, written by `operation`.
// Nothing is written.
Result<Manifest, DatasetError> registry_child(const Dataset& dataset, const LineageHead& head,
                                              std::string_view operation, RegistryPatch patch);

// Publishes a child of `head` whose only change is `patch`; records it as
// the handle's current Manifest. A flush failure is returned unchanged and
// nothing is published.
Result<Multihash, DatasetError> publish_lineage_update(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                                       RegistryPatch patch, std::string_view operation);

// A new field as a writer publishes it: the binding of its Track, the
// registry change, and what the handle takes once it is published.
struct FieldAddition {
  TrackEntry entry;
  RegistryEntries upserts;
  std::vector<std::string> removals;
  // The Schema that declares the field, and the field's binding.
  Schema schema;
  std::string field;
  FieldTrack binding;
};

// Publishes the child of `head` that binds `added.entry` (its layer role)
// with the registry patch applied, written by `operation`, after flushing
// `queue`; then the handle takes the new Schema, binding and Manifest. A
// refused child or a failed flush publishes nothing.
Result<void, DatasetError> publish_field_addition(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                                  std::string_view operation, FieldAddition added);

// The exact parent of the layer edge whose child is `binding` in `head`; a
// binding replacing it carries the edge over, or the role it inherits would
// name no ancestor.
std::optional<BindingRef> layer_parent(const LineageHead& head, const BindingRef& binding);

// The child of `head` in which the active binding `bound` is replaced by a
// binding to `new_track` (same Timeline, field, modality and kind; the given
// coverage), carrying over the layer edge `bound` has, with `patch` applied,
// written by `operation`. Nothing is written.
Result<Manifest, DatasetError> rebound_child(const Dataset& dataset, const LineageHead& head, const TrackEntry& bound,
                                             const Multihash& new_track, std::pair<uint64_t, uint64_t> coverage,
                                             RegistryPatch patch, std::string_view operation);

// Flushes `queue`, publishes `child` on the handle's Ref (`label` prefixes
// publish failures) and then binds `field` to `new_track` in the handle,
// whose current Manifest becomes the child. A failed flush publishes nothing.
Result<Multihash, DatasetError> publish_rebound(Dataset& dataset, const LineageHead& head, std::string_view field,
                                                const Multihash& new_track, Manifest child, WriteQueue& queue,
                                                std::string_view label);

// Publishes a child of `head` in which `field`'s one active binding is
// replaced by a binding to `grown.new_address` (same Timeline, field,
// modality and kind; the grown coverage), with `patch` applied. Refuses,
// before anything is written, a binding whose Timeline, modality or Track
// address is not the one the writer grew. On success the handle's binding of
// the field names the grown Track and its current Manifest is the child.
Result<Rebound, DatasetError> rebind_track(Dataset& dataset, const LineageHead& head, std::string_view field,
                                           const GrownTrack& grown, WriteQueue& queue, RegistryPatch patch,
                                           std::string_view operation);

}  // namespace layer
}  // namespace kelvora
