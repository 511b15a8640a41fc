// What open verifies of an embedding field.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"

namespace kelvora {
class Connector;
class ObjectCache;
}  // namespace kelvora

namespace kelvora::open_check {

// An embedding field: its stored modality agrees with the declaration, and
// its SpatialIndex, compressor and GraphIndex objects load and match it.
Result<void, DatasetError> embedding_field(Connector& connector, RegistryView registry, ObjectCache& cache,
                                           const Schema& schema, const SchemaField& field,
                                           const FieldKind::Embedding& emb, const FieldTrackMap& bindings);

}  // namespace kelvora::open_check
