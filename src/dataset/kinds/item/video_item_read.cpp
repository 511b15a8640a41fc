/*
 * Answers lookups of a single VideoItem by key or by time anchor and returns a VideoItemRecord,
 * without reading any media. Both lookups start with resolve_video_item_track, which ties the
 * field name to a checked binding, modality and loaded Track, and both end in record_of. An item
 * that is not found is an empty optional, whereas indexes that contradict each other are an error.
 */
#include "dataset/kinds/item/video_item_read.h"

#include <utility>

#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/pager/video_item.h"
#include "dataset/text_cat.h"

namespace kelvora {

namespace video_item {

// Reported as a config error because the key comes from the caller, not from stored data.
Result<void, DatasetError> check_item_key(const ItemKey& key) {
  if (key.empty() || key.size() > kMaxItemKeyLength) {
    return std::unexpected(
        DatasetError::config(text::cat("VideoItem item_key must contain 1..=", kMaxItemKeyLength, " bytes")));
  }
  return {};
}

}  // namespace video_item

namespace video_item_read {

// The tuple comes from the index entry and only the init address from the loaded object, so
// `loaded` must hold a non-null item.
VideoItemRecord record_of(const ResolvedVideoItemTrack& resolved, const fetch::LoadedVideoItem& loaded) {
  const VideoItemEntry& e = loaded.entry;
  return VideoItemRecord{resolved.binding.modality, e.item_key, e.t_start, e.duration, e.item_address,
                         loaded.item->init};
}

Result<ResolvedVideoItemTrack, DatasetError> resolve_video_item_track(const Dataset& dataset, std::string_view field) {
  std::optional<TrackBinding> binding = KV_TRY(dataset.track_binding(field));
  if (!binding) return std::unexpected(DatasetError::config(text::cat("VideoItem field ", echo_quoted(field), " is not bound")));
  // Holding the view keeps the referenced Timeline alive until the function returns, and the Track
  // entry below is resolved through the same view.
  const std::shared_ptr<const DatasetView> timeline_pin = dataset.view();
  const Multihash& timeline = timeline_pin->timeline;
  if (binding->timeline != timeline) {
    return std::unexpected(
        DatasetError::protocol(text::cat("VideoItem field ", echo_quoted(field), " belongs to Timeline ",
                                         binding->timeline.to_base32(), ", Dataset uses ", timeline.to_base32())));
  }
  auto tag = ModalityTag::parse(binding->modality);
  if (!tag) {
    return std::unexpected(DatasetError::protocol(
        text::cat("VideoItem field ", echo_quoted(field), " has invalid modality `", binding->modality, "`: "), tag.error()));
  }
  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*timeline_pin, binding->track));
  // Kind, object kind and modality text are settled before the Track itself is loaded, so a field
  // of another kind gets a schema error here.
  if (entry.track_kind != TrackKind::Continuous || entry.object_kind != ObjectKind::VideoItem ||
      entry.modality != binding->modality) {
    return std::unexpected(
        DatasetError::schema(text::cat("field ", echo_quoted(field), " is not bound to a Continuous/VideoItem Track")));
  }
  fetch::VideoItemTrack track = KV_TRY(fetch::video_item_track(dataset, binding->track, *tag));
  return ResolvedVideoItemTrack{std::move(*binding), std::move(*tag), std::move(track)};
}

Result<std::optional<VideoItemRecord>, DatasetError> video_item_by_key(const Dataset& dataset, std::string_view field,
                                                                       const ItemKey& item_key) {
  // Checked first, so a malformed key fails before any binding or index is read.
  KV_TRY(video_item::check_item_key(item_key));
  const ResolvedVideoItemTrack resolved = KV_TRY(resolve_video_item_track(dataset, field));
  const auto loaded = KV_TRY(fetch::video_item_by_key(dataset, resolved.binding.track, resolved.tag, item_key));
  if (!loaded) return std::optional<VideoItemRecord>();
  return std::optional(record_of(resolved, *loaded));
}

Result<std::optional<VideoItemRecord>, DatasetError> video_item_at(const Dataset& dataset, std::string_view field,
                                                                   uint64_t anchor) {
  const ResolvedVideoItemTrack resolved = KV_TRY(resolve_video_item_track(dataset, field));
  // Both references borrow from `resolved`, which has to outlive the walks.
  const ResolvedTrackEntry& entry = resolved.track.entry;
  const KeyedTrack& track = *resolved.track.track;
  // Intervals are half open: an item starting at 100 with duration 50 covers 100 to 149, and an
  // anchor of 150 does not find it.
  const auto by_time = KV_TRY(fetch::walk_video_time_index(dataset, entry, track, anchor));
  if (!by_time) return std::optional<VideoItemRecord>();
  const auto by_key = KV_TRY(fetch::walk_video_key_index(dataset, entry, track, by_time->item_key));
  // The time index has just named this key, so its absence from the key index is a contradiction
  // in the Track and not a miss.
  if (!by_key) {
    return std::unexpected(
        DatasetError::protocol(text::cat("VideoItem at ", by_time->t_start, " has no key-index counterpart")));
  }
  // Both entries must agree before the object is loaded; the lookup by key has the same
  // cross-check inside fetch::video_item_by_key.
  KV_TRY(video_item::check_outer_indexes_agree(*by_key, *by_time));
  const fetch::LoadedVideoItem loaded = KV_TRY(fetch::load_video_item(dataset, entry, resolved.tag, *by_time));
  return std::optional(record_of(resolved, loaded));
}

}  // namespace video_item_read
}  // namespace kelvora
