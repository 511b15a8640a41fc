// Opening a dataset: the index verification every open runs before it hands
// out a handle (the Dataset::open* members are declared with the class), and
// the readers of the metadata entries a handle keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"

namespace kelvora {
struct Manifest;
struct DatasetView;
}  // namespace kelvora

// What open verifies of the name it is given (each field kind's handler
// verifies its fields).
namespace kelvora::open_check {

// Config "ref name `{name}` is not valid: …": the refusal of a name that
// breaks the Ref name rule.
DatasetError invalid_ref_name(std::string_view name);

}  // namespace kelvora::open_check

namespace kelvora::meta {

// The product-namespace entries ("kelvora." or "tessal.") other than the
// schema, tombstones, reencode_state and entity_keys entries, in stored
// order, keys spelled "kelvora."; the first of two spellings wins.
std::vector<std::pair<std::string, CborValue>> namespaced_entries(RegistryView entries);
// The value of the first entry whose key, past its first ".", is
// "tombstones" (respectively "reencode_state"); none when there is none.
std::optional<CborValue> tombstones_entry(RegistryView entries);
std::optional<CborValue> reencode_state_entry(RegistryView entries);
// The Schema persisted in the Manifest's registry, none when it has none;
// Schema "decode persisted schema: {}" when it does not decode.
Result<std::optional<Schema>, DatasetError> persisted_schema(const Manifest& manifest);
// Sets the view's three entries above from `entries`.
void fill_entries(DatasetView& view, RegistryView entries);

}  // namespace kelvora::meta
