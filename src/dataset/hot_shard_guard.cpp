/*
 * Scans registry entries in order and stops with a config error at the first scalar modality that
 * still refers to a hot shard, so the named operation can be held back until the buffer is
 * flushed.
 */
#include "dataset/hot_shard_guard.h"

#include <string>

#include "core/modality.h"

namespace kelvora::hot_shard {

Result<void, DatasetError> check_no_pending_typed(RegistryView entries, std::string_view operation) {
  for (const auto& [key, value] : entries) {
    // Keys are scalar modality tags; one that does not parse names no scalar.
    const auto tag = ModalityTag::parse(key);
    if (!tag || tag->family() != ModalityFamily::Scalar) continue;
    const CborValue::Map* map = value.as_map();
    if (map == nullptr) continue;
    for (const auto& pair : *map) {
      const std::string* name = pair.first.as_text();
      // An explicit null counts as no reference, just like a missing key.
      if (name != nullptr && *name == "hot_shard" && !pair.second.is_null()) {
        return std::unexpected(
            DatasetError::config("flush_hot before " + std::string(operation) + ": typed scalar HotShard is pending"));
      }
    }
  }
  return {};
}

}  // namespace kelvora::hot_shard
