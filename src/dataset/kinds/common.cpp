#include "dataset/kinds/common.h"

#include <string>
#include <utility>
#include <vector>

#include "dataset/write_queue.h"
#include "dataset/writer_util.h"

namespace kelvora::kinds {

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
  const Track track{tag.to_string(), timeline, 0, 1, ObjectIndex(std::move(leaf)), std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  return queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(timeline, tag));
}

std::optional<column::ColumnSpec> column_under(const SchemaField& field, const BindingModality& modality) {
  if (modality.tag() == nullptr) return std::nullopt;
  return column::ColumnSpec{field.name, *modality.tag(), CellValue::Kind::Image, ScalarType::Int, 0, {}};
}

}  // namespace kelvora::kinds
