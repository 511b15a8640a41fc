/*
 * Reads the checkpoint back from registry entries and builds the registry value of an embedding
 * field. Decoding is strict: an absent entry is a normal empty result, but once the entry exists
 * every field must be present with the right type. The two field helpers work on a DatasetView
 * passed in and change nothing; a run uses them to find its modalities and to encode the relations
 * it is about to publish.
 */
#include "dataset/reencode/state.h"

#include <span>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "dataset/open.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/registry/registry_entry.h"

namespace kelvora {

namespace {

// The value of the first `key` entry with a text key; null when none.
const CborValue* first_value(const CborValue::Map& map, std::string_view key) {
  // Entries whose key is not text are passed over, and later duplicates of a key are ignored. The
  // result points into `map` and is valid only as long as the map is.
  for (const auto& [k, v] : map) {
    if (const std::string* name = k.as_text(); name != nullptr && *name == key) return &v;
  }
  return nullptr;
}

Result<std::string, DatasetError> read_text(const CborValue::Map& map, std::string_view key) {
  const CborValue* v = first_value(map, key);
  const std::string* s = v != nullptr ? v->as_text() : nullptr;
  // A missing key and a value of another type end in the same error. The text is copied, so it
  // outlives the map.
  if (s == nullptr) {
    return std::unexpected(DatasetError::protocol(text::cat("reencode_state missing text `", key, "`")));
  }
  return *s;
}

// The embedding parameters the Schema declares for `field`; null for an
// absent field or one of another kind.
const FieldKind::Embedding* embedding_kind(const DatasetView& view, std::string_view field) {
  const SchemaField* f = view.schema.field(field);
  return f != nullptr ? f->kind.get<FieldKind::Embedding>() : nullptr;
}

}  // namespace

Result<uint64_t, DatasetError> ReencodeState::read_u64(const CborValue::Map& map, std::string_view key) {
  const CborValue* v = first_value(map, key);
  const std::optional<__int128> n = v != nullptr ? v->as_integer() : std::nullopt;
  if (!n) return std::unexpected(DatasetError::protocol(text::cat("reencode_state missing integer `", key, "`")));
  // The range is checked while the number is still 128 bits wide; casting first would turn -1 into
  // 18446744073709551615 and accept it as a count.
  if (*n < 0 || *n > static_cast<__int128>(UINT64_MAX)) {
    return std::unexpected(DatasetError::protocol(text::cat("reencode_state `", key, "` out of u64 range")));
  }
  return static_cast<uint64_t>(*n);
}

Result<std::optional<ReencodeState>, DatasetError> ReencodeState::decode(RegistryView entries) {
  const std::optional<CborValue> entry = meta::reencode_state_entry(entries);
  // Success with an empty optional means that there is no checkpoint, whereas a damaged one is a
  // Protocol error, so callers can tell the two apart.
  if (!entry) return std::optional<ReencodeState>();
  const CborValue::Map* map = entry->as_map();
  if (map == nullptr) return std::unexpected(DatasetError::protocol("reencode_state is not a CBOR map"));

  const CborValue* ref = first_value(*map, "transform_ref");
  const std::vector<uint8_t>* ref_bytes = ref != nullptr ? ref->as_bytes() : nullptr;
  if (ref_bytes == nullptr) {
    return std::unexpected(DatasetError::protocol("reencode_state missing bytes `transform_ref`"));
  }
  auto transform_ref = Multihash::from_bytes(ByteView(*ref_bytes));
  if (!transform_ref) {
    return std::unexpected(DatasetError::protocol("reencode_state transform_ref: ", transform_ref.error()));
  }
  std::string source = KV_TRY(read_text(*map, "source_modality"));
  std::string target = KV_TRY(read_text(*map, "target_modality"));
  const uint64_t items_done = KV_TRY(read_u64(*map, "items_done"));
  const uint64_t items_total = KV_TRY(read_u64(*map, "items_total"));
  const uint64_t last_anchor = KV_TRY(read_u64(*map, "last_anchor"));
  const uint64_t checkpoint_at = KV_TRY(read_u64(*map, "checkpoint_at"));
  // The values are given by position, and four of them are plain uint64_t, so a swapped pair would
  // still compile. The order must follow the fields of ReencodeState.
  ReencodeState state{std::move(source), std::move(target), *transform_ref, items_done,
                      items_total,       last_anchor,       checkpoint_at};
  return std::optional<ReencodeState>(std::move(state));
}

namespace reencode {

Result<std::string, DatasetError> embedding_field_track(const DatasetView& view, std::string_view field) {
  const SchemaField* f = view.schema.field(field);
  if (f == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("reencode field ", echo_quoted(field), " does not exist")));
  }
  // The kind is tested before the track is looked up, so a field of another kind gets this error
  // whether or not it is bound to a track.
  if (f->kind.get<FieldKind::Embedding>() == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("reencode field ", echo_quoted(field), " is not an embedding field")));
  }
  const FieldTrack* bound = KV_TRY(find_field_track(view.field_tracks, field, UnboundField::Field));
  return bound->modality;
}

Result<CborValue, DatasetError> embedding_registry_value(const DatasetView& view, std::string_view field) {
  if (const auto listed = view.compatible_with.find(field); listed != view.compatible_with.end()) {
    return embedding_registry_value(view, field, listed->second);
  }
  // A field without recorded relations is encoded with an empty list rather than refused.
  return embedding_registry_value(view, field, {});
}

Result<CborValue, DatasetError> embedding_registry_value(const DatasetView& view, std::string_view field,
                                                         std::span<const CompatibleWithEntry> relations) {
  const FieldKind::Embedding* declared = embedding_kind(view, field);
  // Tested here as well, since callers can reach this function without going through
  // embedding_field_track.
  if (declared == nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " is not an embedding field")));
  }
  const FieldKind::Embedding& kind = *declared;
  std::vector<Multihash> spatial;
  // The encoder takes a list, while the Schema declares at most one spatial index, so the list has
  // zero or one element.
  if (kind.spatial_index) spatial.push_back(*kind.spatial_index);
  // The value is built anew from the Schema and `relations`, so a caller has to pass the complete
  // list, not just the entry that changed.
  CborValue value = RegistryEntry::embedding_value(kind.algorithm, spatial, kind.compressor, relations);
  // The spec is added to the finished value, and a field that declares none keeps the value
  // without it.
  if (const EmbeddingSpec* spec = view.schema.embed_spec(field)) {
    value = RegistryEntry::insert_embed_spec(std::move(value), spec->value());
  }
  return value;
}

}  // namespace reencode
}  // namespace kelvora
