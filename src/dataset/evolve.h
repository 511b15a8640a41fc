// Schema evolution: adding a field to an open, published Dataset as a new
// Manifest, its empty Track provisioned by its kind's handler.
#pragma once

#include <optional>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"
#include "dataset/schema.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/container.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Dataset;

namespace evolve {

// Queues an empty Track (and side objects) for `field` on `timeline`, as its
// kind's handler provisions it for add_field. Nothing for audio and text
// fields; constant and embedding fields are refused. Never reads the store.
Result<std::optional<ProvisionedField>, DatasetError> add_field(const Multihash& timeline, const SchemaField& field,
                                                                WriteQueue& queue);

// Adds `field` to the handle's Dataset and publishes the result ("add_field").
// The handle changes only when the publish succeeds.
Result<void, DatasetError> add_field_and_publish(Dataset& dataset, const SchemaField& field);

}  // namespace evolve
}  // namespace kelvora
