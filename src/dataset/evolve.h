// Schema evolution: provisioning the empty Track (and side objects) of one
// field, and adding a field to an open, published Dataset as a new Manifest.
#pragma once

#include <optional>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/container.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;

// What provisioning a field yields: its Manifest entry (coverage [0, 1)),
// the registry entry its kind needs, and its binding for the handle.
struct ProvisionedField {
  TrackEntry entry;
  std::optional<RegistryItem> registry_entry;
  FieldTrack field_track;
};

namespace evolve {

// Queues an empty Track (and, for a scalar field, its default ScalarIndex)
// for `field` on `timeline`. Nothing for audio and text fields; constant and
// embedding fields are refused. Never reads the store.
Result<std::optional<ProvisionedField>, DatasetError> add_field(const Multihash& timeline, const SchemaField& field,
                                                                WriteQueue& queue);

// Adds `field` to the handle's Dataset and publishes the result ("add_field").
// The handle changes only when the publish succeeds.
Result<void, DatasetError> add_field_and_publish(Dataset& dataset, const SchemaField& field);

// The per-kind steps create shares: an empty media Track ("{class}.{mime}")
// and an empty scalar Track with its default ScalarIndex.
Result<ProvisionedField, DatasetError> provision_media(const Multihash& timeline, std::string_view field,
                                                       std::string_view class_word, std::string_view mime,
                                                       WriteQueue& queue);
Result<ProvisionedField, DatasetError> provision_scalar(const Multihash& timeline, std::string_view field,
                                                        ScalarValueType value_type, WriteQueue& queue);

}  // namespace evolve
}  // namespace kelvora
