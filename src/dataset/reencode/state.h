// The re-encoding checkpoint a Manifest carries under
// "kelvora.reencode_state", and the two facts about an embedding field every
// re-encode starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/cbor.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"

namespace kelvora {

struct DatasetView;

// Progress of one re-encoding, as of its last published batch.
struct ReencodeState {
  std::string source_modality;
  std::string target_modality;
  // The caller's identifier of the transform.
  Multihash transform_ref;
  // Items re-encoded so far, over every run of the same re-encoding.
  uint64_t items_done;
  uint64_t items_total;
  // The largest anchor of the last completed batch.
  uint64_t last_anchor;
  // Nanoseconds since the UNIX epoch; 0 before it.
  uint64_t checkpoint_at;

  // The checkpoint of the first entry whose key past its first "." is
  // "reencode_state" (either spelling); none without one. A malformed
  // record is Protocol. Unknown map keys and later duplicates are ignored.
  static Result<std::optional<ReencodeState>, DatasetError> decode(RegistryView entries);
  // The unsigned value of the first `key` entry of the checkpoint map.
  static Result<uint64_t, DatasetError> read_u64(const CborValue::Map& map, std::string_view key);

  friend bool operator==(const ReencodeState&, const ReencodeState&) = default;
};

namespace reencode {

// The modality of the current Track of embedding field `field`. Reads
// nothing from the store.
Result<std::string, DatasetError> embedding_field_track(const DatasetView& view, std::string_view field);
// The embedding registry value of `field` from the Schema's declaration, the
// handle's compatibility records and the field's embedding spec, if any.
Result<CborValue, DatasetError> embedding_registry_value(const DatasetView& view, std::string_view field);
// The same with `relations` as the field's compatibility records.
Result<CborValue, DatasetError> embedding_registry_value(const DatasetView& view, std::string_view field,
                                                         std::span<const CompatibleWithEntry> relations);

}  // namespace reencode
}  // namespace kelvora
