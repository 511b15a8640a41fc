// What open verifies of a typed-array field.
#pragma once

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"

namespace kelvora::open_check {

// A typed-array field: its registered declaration and its bound modality
// agree with the Schema's.
Result<void, DatasetError> array_field(RegistryView registry, const SchemaField& field, const ArrayFieldKind& kind,
                                       const FieldTrackMap& bindings);

}  // namespace kelvora::open_check
