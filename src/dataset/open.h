// Opening a dataset: the index verification every open runs before it hands
// out a handle (the Dataset::open* members are declared with the class), and
// the readers of the metadata entries a handle keeps.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "protocol/registry/registry.h"

namespace kelvora {
struct DatasetView;
}  // namespace kelvora

namespace kelvora::meta {

// The product-namespace entries ("kelvora." or "tessal.") other than the
// schema, tombstones, reencode_state and entity_keys entries, in stored
// order, keys spelled "kelvora."; the first of two spellings wins.
std::vector<std::pair<std::string, CborValue>> namespaced_entries(RegistryView entries);
// The value of the first entry whose key, past its first ".", is
// "tombstones" (respectively "reencode_state"); none when there is none.
std::optional<CborValue> tombstones_entry(RegistryView entries);
std::optional<CborValue> reencode_state_entry(RegistryView entries);
// Sets the view's three entries above from `entries`.
void fill_entries(DatasetView& view, RegistryView entries);

}  // namespace kelvora::meta
