/*
 * Finds the buffered values of a scalar field and the cold Track beneath them, and refuses any
 * combination whose parts disagree. resolve_typed_overlay() is the centre: starting from the
 * field's binding in a view, it loads the bound Track, the registry reference, the cold base and
 * the HotShard, and checks them against one another. active_scalar_overlay() runs it for its
 * checks and then hands back the cold base, while typed_values_by_anchor() runs it and decodes the
 * items. The forms without a view argument pin the dataset's current view and forward, so a call
 * works against one view throughout. A missing overlay is an empty optional, and disagreement is a
 * Protocol error.
 */
#include "dataset/kinds/scalar/hot_overlay.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "core/cbor_reader.h"
#include "core/echo.h"
#include "core/endian.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora::hot_shard {

namespace {

// The largest finite binary64 with the sign bit cleared.
constexpr uint64_t kMaxFiniteBits = 0x7FEFFFFFFFFFFFFFull;

// Returns the bare unexpected value, which converts to whichever Result type the calling function
// has, so one helper serves them all.
template <class... A>
std::unexpected<DatasetError> protocol(A&&... args) {
  return std::unexpected(DatasetError::protocol(std::forward<A>(args)...));
}

// Accepts the two cold forms, a B-tree index and inline bucket entries. A hot overlay is neither,
// which is how resolve_typed_overlay() keeps one overlay from being the base of another.
bool is_cold_scalar(const Track& track) {
  const ObjectIndex& index = track.object_index;
  if (index.form() == ObjectIndex::Form::ScalarBTree) return true;
  const TrackEntries* entries = index.get<TrackEntries>();
  return entries != nullptr && entries->get<std::vector<ScalarBucketEntry>>() != nullptr;
}

// True only for an inline bucket list without entries. A B-tree Track gives false whatever it
// holds, so its extent is always checked against the overlay's coverage.
bool is_empty_inline(const Track& track) {
  const TrackEntries* entries = track.object_index.get<TrackEntries>();
  if (entries == nullptr) return false;
  const auto* list = entries->get<std::vector<ScalarBucketEntry>>();
  return list != nullptr && list->empty();
}

// The HotShard address the registry entry of `modality` names: none for an
// absent or null `hot_shard`.
Result<std::optional<Multihash>, DatasetError> registry_reference(const Manifest& manifest, std::string_view modality) {
  const RegistryMatch found = Registry::find(manifest.registry, modality);
  // Exactly one registry entry has to match. With none or several there is no single HotShard
  // reference to compare with the Track, so both cases are errors.
  if (!found.is_one() || found.count() != 1) return protocol("missing or ambiguous scalar registry entry");
  const CborValue::Map* map = found.value().as_map();
  if (map == nullptr) return protocol("scalar registry must be a map");
  const std::vector<const CborValue*> values = registry_hot_shard_values(*map);
  // Counted before the null test, so two hot_shard keys are an error even when both are null.
  if (values.size() > 1) return protocol("duplicate scalar hot_shard key");
  if (values.empty() || values.front()->is_null()) return std::optional<Multihash>();
  const std::vector<uint8_t>* bytes = values.front()->as_bytes();
  if (bytes == nullptr) return protocol("scalar registry hot_shard must be a multihash");
  return std::optional<Multihash>(KV_TRY(overlay_multihash_error(Multihash::from_bytes(*bytes))));
}

}  // namespace

Result<ScalarValue, DatasetError> decode_typed_payload(ScalarType type, ByteView payload) {
  auto wrong = [] { return std::unexpected(DatasetError::protocol(HotShardError::field_type("typed payload"))); };
  switch (static_cast<ScalarType::Value>(type)) {
    case ScalarType::Int:
      if (payload.size() != 8) return wrong();
      // The bits are reinterpreted as two's complement. The bytes FE FF FF FF FF FF FF FF load as
      // 0xFFFFFFFFFFFFFFFE and give -2.
      return ScalarValue::integer(std::bit_cast<int64_t>(load_le<uint64_t>(payload.data())));
    case ScalarType::Timestamp:
      if (payload.size() != 8) return wrong();
      return ScalarValue::timestamp(std::bit_cast<int64_t>(load_le<uint64_t>(payload.data())));
    case ScalarType::Float: {
      if (payload.size() != 8) return wrong();
      const uint64_t bits = load_le<uint64_t>(payload.data());
      // Clearing the sign bit lets one comparison cover both signs. Infinity, 0x7FF0000000000000
      // once masked, and every NaN lie above the limit, while negative zero becomes 0 and passes.
      if ((bits & ~(uint64_t{1} << 63)) > kMaxFiniteBits) return wrong();
      return ScalarValue::floating(std::bit_cast<double>(bits));
    }
    case ScalarType::Bool:
      if (payload.size() != 1 || payload[0] > 1) return wrong();
      return ScalarValue::boolean(payload[0] == 1);
    case ScalarType::String:
    case ScalarType::Categorical: {
      // check_utf8() reports a problem by returning a value, so a value here means the payload is
      // not valid UTF-8.
      if (cbor::check_utf8(payload).has_value()) return wrong();
      std::string text(payload.begin(), payload.end());
      if (type == ScalarType::String) return ScalarValue::string(std::move(text));
      return ScalarValue::categorical(std::move(text));
    }
  }
  // Reached only when `type` holds a number outside the enumerators above, which is then reported
  // like any other bad payload.
  return wrong();
}

// Returns every match, so that the caller can tell a duplicate key from a single one. The pointers
// lead into `entries` and are valid only while that map lives unchanged.
std::vector<const CborValue*> registry_hot_shard_values(const CborValue::Map& entries) {
  std::vector<const CborValue*> out;
  for (const auto& [key, value] : entries) {
    const std::string* name = key.as_text();
    if (name != nullptr && *name == "hot_shard") out.push_back(&value);
  }
  return out;
}

Result<Multihash, DatasetError> overlay_multihash_error(Result<Multihash, MultihashError> read) {
  if (!read) return protocol(read.error());
  return *read;
}

Result<ResolvedTrackEntry, DatasetError> overlay_kind_error(Result<ResolvedTrackEntry, RegistrationError> resolved) {
  if (!resolved) return protocol(resolved.error());
  return std::move(*resolved);
}

// Searches the retained entries of the current Manifest for the base, then rebuilds its resolved
// entry from the registry, fetches the object and decodes it. An object that merely exists in
// storage is not enough, since the Manifest has to retain it.
Result<Track, DatasetError> overlay_cold_base(const DatasetView& view, const Multihash& base,
                                              const ModalityTag& modality) {
  const CurrentManifest current = KV_TRY(Dataset::load_current_manifest(view));
  std::optional<TrackEntryIter> entries = Manifest::retained_entries(current.manifest);
  if (!entries) return protocol("paged Legacy track lists are not enumerable through this accessor");
  std::optional<TrackEntryView> found;
  while (auto item = entries->next()) {
    const TrackEntryView& entry = item->view;
    // Address, modality and timeline must all agree. The same address listed under another
    // modality or timeline is passed over, and the first full match ends the search.
    if (*entry.address == base && entry.modality == modality.text() && *entry.timeline == view.timeline) {
      found = entry;
      break;
    }
  }
  if (!found) return protocol("hot overlay cold base is not retained in lineage");

  const ResolvedTrackEntry entry = KV_TRY(
      overlay_kind_error(ResolvedTrackEntry::create(current.manifest->registry, std::string(found->modality), base,
                                                    view.timeline, std::string(found->kind), found->coverage)));
  const std::string key = ObjectKey::track(view.timeline, modality, base).to_path();
  // `base` goes along as the address the bytes must match, so decoding, which takes the hash as
  // already checked, starts only after this succeeds.
  const Bytes bytes = KV_TRY(fetch::get_verified_object(*view.connector, key, base, "hot overlay cold base"));
  auto track = Track::decode_hash_checked(entry, bytes);
  if (!track) return protocol(track.error());
  return std::move(*track);
}

Result<std::optional<TypedOverlay>, DatasetError> resolve_typed_overlay(const Dataset& dataset,
                                                                        std::string_view field) {
  // The temporary shared pointer from view() lives until the whole return expression is done, so
  // the view stays pinned for the entire call.
  return resolve_typed_overlay(dataset, *dataset.view(), field);
}

Result<std::optional<TypedOverlay>, DatasetError> resolve_typed_overlay(const Dataset& dataset, const DatasetView& view,
                                                                        std::string_view field) {
  const SchemaField* declared = view.schema.field(field);
  // An unknown field, or one that is not scalar, simply has no overlay. Past these two tests the
  // field is a declared scalar, so a missing binding is an error and not an empty result.
  if (declared == nullptr) return std::optional<TypedOverlay>();
  const FieldKind::Scalar* scalar = declared->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) return std::optional<TypedOverlay>();

  const auto binding = view.field_tracks.find(field);
  if (binding == view.field_tracks.end()) return protocol(text::cat("no scalar Track for ", echo_quoted(field), ""));
  const auto& tag = binding->second.modality.parsed();
  if (!tag) return protocol(tag.error());
  const std::shared_ptr<const Track> bound = KV_TRY(dataset.cached_track(view, binding->second.track, *tag));
  const CurrentManifest current = KV_TRY(Dataset::load_current_manifest(view));
  const std::optional<Multihash> reference = KV_TRY(registry_reference(*current.manifest, tag->text()));

  const ObjectIndex::HotOverlay* overlay = bound->object_index.get<ObjectIndex::HotOverlay>();
  // Track and registry have to tell the same story. Neither naming a HotShard means no overlay,
  // only one of them naming it is an error, and when both do the addresses must be equal.
  if (overlay == nullptr) {
    if (!reference) return std::optional<TypedOverlay>();
    return protocol("scalar hot reference requires hot-overlay-v1 Track");
  }
  if (!reference || *reference != overlay->hot_shard) return protocol("scalar hot Track/registry reference mismatch");

  const Track base = KV_TRY(overlay_cold_base(view, overlay->base_track, *tag));
  if (!is_cold_scalar(base)) return protocol("hot overlay base must be a cold scalar Track (no nesting)");

  const std::string key = ObjectKey::hot_shard(view.timeline, *tag, overlay->hot_shard).to_path();
  const Bytes bytes = KV_TRY(fetch::get_verified_object(*view.connector, key, overlay->hot_shard, "typed hot shard"));
  auto shard = TypedHotShard::decode(bytes);
  if (!shard) return protocol(shard.error());
  // The shard must have been written over this very base and for the field's declared type. The
  // payloads are later decoded by the Schema's type, so a differing kind would make them be read
  // as the wrong values.
  if (shard->parent_track != overlay->base_track ||
      static_cast<ScalarType::Value>(shard->field_kind) != static_cast<ScalarType::Value>(scalar->value_type)) {
    return protocol("typed HotShard parent/kind differs from bound Track/Schema");
  }

  const uint64_t o_min = bound->t_min;
  const uint64_t o_max = bound->t_max;
  // Buffered anchors must lie at or after the end of the cold data and before the overlay's end.
  // With an overlay of 100 to 200 over a base of 100 to 150, `lowest` becomes 150, so 150 and 199
  // pass while 149 and 200 fail. An empty inline base has no extent to respect, and `lowest` stays
  // 100.
  uint64_t lowest = o_min;
  if (!is_empty_inline(base)) {
    if (base.t_min < o_min || o_max < base.t_max) return protocol("hot overlay coverage excludes its cold base");
    lowest = std::max(o_min, base.t_max);
  }
  for (const TypedHotShardItem& item : shard->items) {
    if (item.anchor < lowest || item.anchor >= o_max) {
      return protocol("typed hot anchor violates append-only cold extent or overlay coverage");
    }
  }

  // The items are moved out of the shard, and the value type is taken from the Schema, which was
  // found equal to the shard's kind above.
  return std::optional<TypedOverlay>(TypedOverlay{overlay->base_track, overlay->hot_shard, std::move(shard->items),
                                                  shard->published_at, shard->flush_threshold, shard->ttl_seconds,
                                                  scalar->value_type});
}

std::optional<std::string> field_bound_to(const DatasetView& view, const Multihash& track,
                                          const ModalityTag& modality) {
  // A linear search over all bindings that returns the first match. Address and modality text must
  // both agree.
  for (const auto& [name, binding] : view.field_tracks) {
    if (binding.track == track && binding.modality == modality.text()) return name;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const Track>, DatasetError> active_scalar_overlay(const Dataset& dataset, const Multihash& track,
                                                                         const ModalityTag& modality) {
  return active_scalar_overlay(dataset, *dataset.view(), track, modality);
}

Result<std::shared_ptr<const Track>, DatasetError> active_scalar_overlay(const Dataset& dataset,
                                                                         const DatasetView& view,
                                                                         const Multihash& track,
                                                                         const ModalityTag& modality) {
  std::shared_ptr<const Track> bound = KV_TRY(dataset.cached_track(view, track, modality));
  const ObjectIndex::HotOverlay* overlay = bound->object_index.get<ObjectIndex::HotOverlay>();
  // A cold Track is returned as the cache gave it, so fields without buffered values cost no
  // further reads.
  if (overlay == nullptr) return bound;

  // The caller knows the overlay only by address, but resolving needs a field name. An overlay
  // that no field in this view is bound to, such as one already replaced, is refused here.
  const std::optional<std::string> field = field_bound_to(view, track, modality);
  if (!field) return protocol("hot overlay is not the active scalar binding");
  // Called only for its checks, and the overlay itself is dropped. It carries just the address of
  // the base, so the next line loads the base Track again.
  KV_TRY(resolve_typed_overlay(dataset, view, *field));
  Track base = KV_TRY(overlay_cold_base(view, overlay->base_track, modality));
  return std::shared_ptr<const Track>(std::make_shared<const Track>(std::move(base)));
}

Result<std::optional<std::map<uint64_t, ScalarValue>>, DatasetError> typed_values_by_anchor(const Dataset& dataset,
                                                                                            std::string_view field) {
  return typed_values_by_anchor(dataset, *dataset.view(), field);
}

Result<std::optional<std::map<uint64_t, ScalarValue>>, DatasetError> typed_values_by_anchor(const Dataset& dataset,
                                                                                            const DatasetView& view,
                                                                                            std::string_view field) {
  std::optional<TypedOverlay> overlay = KV_TRY(resolve_typed_overlay(dataset, view, field));
  // No overlay gives an empty optional, which callers can tell apart from an overlay whose map
  // happens to be empty.
  if (!overlay) return std::optional<std::map<uint64_t, ScalarValue>>();
  std::vector<std::pair<uint64_t, ScalarValue>> pairs;
  pairs.reserve(overlay->items.size());
  for (const TypedHotShardItem& item : overlay->items) {
    // A single payload that does not decode fails the whole read, so no partial map is returned.
    pairs.emplace_back(item.anchor, KV_TRY(decode_typed_payload(overlay->value_type, item.payload)));
  }
  // The stable sort keeps items of equal anchor in shard order, and insert_or_assign() lets the
  // later one win. Items (7, a), (5, b), (7, c) sort to (5, b), (7, a), (7, c) and give 5 to b and
  // 7 to c.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<uint64_t, ScalarValue> out;
  for (auto& [anchor, value] : pairs) out.insert_or_assign(anchor, std::move(value));
  return std::optional<std::map<uint64_t, ScalarValue>>(std::move(out));
}

}  // namespace kelvora::hot_shard
