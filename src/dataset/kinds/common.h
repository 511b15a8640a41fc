// What the field kind handlers share: each handler's instance, and the
// provisioning, append and read steps several kinds take alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"
#include "protocol/lineage/container.h"
#include "protocol/track/track.h"

namespace kelvora::kinds {

// The entry of a provisioned Track: TrackEntry::new, then with_kind over the
// placeholder coverage [0, 1).
Result<TrackEntry, DatasetError> provisioned_entry(const Multihash& timeline, std::string_view field,
                                                   const std::string& modality, const Multihash& track,
                                                   std::string kind_word);

// Encodes and queues an empty Track of `tag` with an inline index of
// `leaf`; returns its address.
Result<Multihash, DatasetError> queue_empty_track(const Multihash& timeline, const ModalityTag& tag, TrackEntries leaf,
                                                  WriteQueue& queue);

// A field's modality tag as parsed, or Protocol: the text `context()` gives,
// then the parse error.
Result<ModalityTag, DatasetError> checked_tag(const Result<ModalityTag, ModalityTagError>& tag, auto&& context) {
  if (!tag) return std::unexpected(DatasetError::protocol(context(), tag.error()));
  return *tag;
}

// The tag a field's declaration builds, as parsed, or Protocol: the text
// `context()` gives, then the parse error.
Result<ModalityTag, DatasetError> declared_tag(std::string_view text, auto&& context) {
  return checked_tag(ModalityTag::parse(text), context);
}

// The column `field` serves under `modality`, with the cell parameters left
// at their defaults; none when the modality text does not parse.
std::optional<column::ColumnSpec> column_under(const SchemaField& field, const BindingModality& modality);

// The index a registry entry names under `key`: its address, or None when
// the value there is not one (or the entry is not a map).
FieldIndexEntry index_under(const CborValue& entry, std::string_view key);

// The index a registry entry names for a searched field (text, embedding):
// the first address of the spatial list, then graph_index, then text_index;
// a malformed choice falls through to the next.
FieldIndexEntry search_index(const CborValue& entry);

}  // namespace kelvora::kinds
