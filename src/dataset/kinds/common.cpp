/*
 * Builds the entry and the queued bytes of a Track that holds no data yet, describes a field's
 * column, and reads index addresses out of a registry entry's CBOR map. The address that
 * queue_empty_track returns is what provisioned_entry needs as its Track. The two index readers
 * report an absent or malformed index as None, not as an error, and test a value with
 * is_index_address before converting it.
 */
#include "dataset/kinds/common.h"

#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"

namespace kelvora::kinds {
namespace {

// The length is compared before the first byte is read, so an empty byte string is rejected
// without being indexed.
bool is_index_address(const CborValue& value) {
  const auto* bytes = value.as_bytes();
  return bytes != nullptr && bytes->size() == Multihash::kLength && (*bytes)[0] == Multihash::kBlake3Tag;
}

// The caller must have tested the value with is_index_address, because neither dereference is
// checked here.
Multihash to_address(const CborValue& value) { return *Multihash::from_bytes(*value.as_bytes()); }

}  // namespace

Result<TrackEntry, DatasetError> provisioned_entry(const Multihash& timeline, std::string_view field,
                                                   const std::string& modality, const Multihash& track,
                                                   std::string kind_word) {
  auto entry = TrackEntry::create(timeline, std::string(field), modality, track);
  if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
  auto kinded = std::move(*entry).with_kind(std::move(kind_word), 0, 1);
  if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));
  return std::move(*kinded);
}

Result<Multihash, DatasetError> queue_empty_track(const Multihash& timeline, const ModalityTag& tag, TrackEntries leaf,
                                                  WriteQueue& queue) {
  // The range [0, 1) is the same placeholder that provisioned_entry gives its entry, so the Track
  // and its entry agree.
  const Track track{tag.to_string(), timeline, 0, 1, ObjectIndex(std::move(leaf)), std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  return queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(timeline, tag));
}

std::optional<column::ColumnSpec> column_under(const SchemaField& field, const BindingModality& modality) {
  if (modality.tag() == nullptr) return std::nullopt;
  return column::ColumnSpec{field.name, *modality.tag(), CellValue::Kind::Image, ScalarType::Int, 0, {}};
}

FieldIndexEntry index_under(const CborValue& entry, std::string_view key) {
  const CborValue* v = entry.find(key);
  if (v != nullptr && is_index_address(*v)) return FieldIndexEntry::One{to_address(*v)};
  return FieldIndexEntry::None{};
}

FieldIndexEntry search_index(const CborValue& entry) {
  const auto* map = entry.as_map();
  if (map == nullptr) return FieldIndexEntry::None{};
  for (const auto& [k, v] : *map) {
    const auto* key = k.as_text();
    // Both spellings are accepted, in the map's own order. An empty list, or one whose first
    // element is not bytes, lets the scan go on to the other spelling.
    if (key == nullptr || (*key != "spatial_index" && *key != "spatial_index_hashes")) continue;
    const auto* list = v.as_array();
    if (list == nullptr || list->empty() || !(*list)[0].is_bytes()) continue;
    if (is_index_address((*list)[0])) return FieldIndexEntry::One{to_address((*list)[0])};
    // Bytes that are not an address end the spatial search, so a later spatial key is not tried
    // and the lookup moves on to the two keys below.
    break;
  }
  for (std::string_view key : {"graph_index", "text_index"}) {
    const CborValue* v = entry.find(key);
    if (v != nullptr && is_index_address(*v)) return FieldIndexEntry::One{to_address(*v)};
  }
  return FieldIndexEntry::None{};
}

}  // namespace kelvora::kinds
