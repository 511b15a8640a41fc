/*
 * Builds the small texts, bytes, entries and digests that writing a Track needs. The functions
 * keep no shared state and none needs an earlier call; field_modality alone builds on another one,
 * value_type_word. Those that can fail return a DatasetError as the unexpected value, wrapping the
 * lower layer's error where there is one, so a caller handles one error type throughout.
 */
#include "dataset/writer_util.h"

#include <algorithm>
#include <chrono>

#include "protocol/track/track.h"

namespace kelvora {

namespace modality {

std::string default_track_kind(const ModalityTag& modality) {
  const ModalityFamily family = modality.family();
  return family == ModalityFamily::Scalar || family == ModalityFamily::Text ? "event" : "continuous";
}

}  // namespace modality

namespace scalar {

std::string_view value_type_word(ScalarValueType type) {
  switch (static_cast<ScalarType::Value>(type)) {
    case ScalarType::Int: return "i64";
    case ScalarType::Float: return "f64";
    case ScalarType::Bool: return "bool";
    case ScalarType::String: return "str";
    case ScalarType::Categorical: return "cat";
    case ScalarType::Timestamp: return "ts";
  }
  return "i64";
}

// A Float field named `speed` gives `scalar.f64.field=speed`; the field name is appended
// unchanged.
std::string field_modality(ScalarValueType type, std::string_view field) {
  std::string out = "scalar.";
  out += value_type_word(type);
  out += ".field=";
  out += field;
  return out;
}

}  // namespace scalar

namespace lineage {

Result<TrackEntry, DatasetError> new_track_entry(const TrackBindingRecord& record) {
  auto entry = TrackEntry::create(record.timeline, record.field, record.modality, record.track);
  if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
  return std::move(*entry);
}

}  // namespace lineage

namespace dataset {

Result<std::vector<uint8_t>, DatasetError> encode_track_with_init_segment(const Track& track) {
  auto kinds = TrackTypeRegistry::resolve(RegistryView{}, track.modality);
  if (!kinds) {
    return std::unexpected(DatasetError::protocol(
        "cannot resolve a type to encode Track `" + track.modality + "` against: ", kinds.error()));
  }
  // Encoding needs only the second half of the resolved pair.
  auto bytes = track.encode_with_init_segment(kinds->second);
  if (!bytes) {
    return std::unexpected(DatasetError::protocol("encode track `" + track.modality + "`: ", bytes.error()));
  }
  return std::move(*bytes);
}

}  // namespace dataset

namespace registry {

Result<void, DatasetError> ensure_key_absent(RegistryView entries, std::string_view key, std::string_view operation) {
  // Scans the entries one after another, so no ordering of the registry is required.
  const bool present = std::ranges::any_of(entries, [key](const RegistryItem& e) { return e.first == key; });
  if (present)
    return std::unexpected(DatasetError::registry_key_already_present(std::string(operation), std::string(key)));
  return {};
}

}  // namespace registry

namespace util {

uint64_t now_unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Tested while the count is still signed: a clock at -1 ns would become 2^64 - 1 after the cast.
  if (ns <= 0) return 0;
  return static_cast<uint64_t>(ns);
}

std::array<uint8_t, 32> hash_concatenation(ByteView a, ByteView b) {
  std::vector<uint8_t> joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.insert(joined.end(), a.begin(), a.end());
  // Marks where a ends: `ab` with `c` hashes `ab/c`, while `a` with `bc` hashes `a/bc`. Without it
  // both would hash `abc`.
  joined.push_back('/');
  joined.insert(joined.end(), b.begin(), b.end());
  const Multihash h = Multihash::hash_bytes(joined);
  std::array<uint8_t, 32> out;
  std::ranges::copy(h.digest(), out.begin());
  return out;
}

}  // namespace util

}  // namespace kelvora
