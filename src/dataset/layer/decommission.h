// Modality decommissioning: retiring one field, typically a superseded
// version of a versioned modality. The field leaves the Schema, its active
// binding leaves the Manifest and its index binding leaves its modality's
// registry entry, in one published child. Nothing is deleted: what the old
// binding named is left to reachability-based garbage collection.
#pragma once

#include <optional>
#include <string_view>

#include "core/cbor.h"
#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"

namespace kelvora::layer {

// What retiring a field takes out of its modality's registry entry.
struct RetiredIndexBinding {
  // The entry without its index binding, when anything else remains.
  std::optional<CborValue> upsert;
  // The entry held nothing but its index binding and goes whole.
  bool remove = false;
};

// Protocol "{operation}: the registry entry for `{modality}` is not a map,
// ...": the refusal of an entry whose index binding cannot be taken out.
DatasetError remove_binding_context(std::string_view operation, std::string_view modality);

// The registry change that takes `field`'s index binding out of the entry of
// `modality`. No entry: nothing for a built-in modality, Protocol for a
// user-defined one. Differing entries are AmbiguousIndexBinding, repeated
// equal ones RepeatedRegistryKey. A user-defined modality must keep a whole
// `kind`/`object_kind` declaration, or nothing could resolve it.
Result<RetiredIndexBinding, DatasetError> retire_index_binding(RegistryView registry, std::string_view field,
                                                               const ModalityTag& modality, std::string_view operation);

}  // namespace kelvora::layer
