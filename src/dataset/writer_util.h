// Small shared pieces of every Track writer: the default Track kind of a
// modality, the modality text of a scalar field, the Manifest entry of a new
// Track, the encoding of a Track with an initialization segment, the guard
// against overwriting a registry key, the writer timestamp and the digest of
// two joined texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/lineage/container.h"
#include "protocol/registry/registry.h"

namespace kelvora {

struct Track;

namespace modality {
// "event" for the scalar and text families, "continuous" for every other.
std::string default_track_kind(const ModalityTag& modality);
}  // namespace modality

namespace scalar {
// The value type words by type index: "i64", "f64", "bool", "str", "cat",
// "ts".
std::string_view value_type_word(ScalarValueType type);
// "scalar.{word}.field={field}": the modality of a scalar field's Track. The
// one builder of that text for every writer and reader.
std::string field_modality(ScalarValueType type, std::string_view field);
}  // namespace scalar

// What a writer knows of a Track it has just written.
struct TrackBindingRecord {
  Multihash timeline;
  std::string field;
  std::string modality;
  // The Track object's address.
  Multihash track;
};

namespace lineage {
// The Manifest entry binding the record's Track; a malformed modality is
// Build carrying the TrackEntry error.
Result<TrackEntry, DatasetError> new_track_entry(const TrackBindingRecord& record);
}  // namespace lineage

namespace dataset {
// The canonical bytes of a Track carrying an initialization segment, its
// type resolved from the modality alone (built-in classes only). Protocol
// "cannot resolve a type to encode Track `{}` against: {}" or "encode track
// `{}`: {}".
Result<std::vector<uint8_t>, DatasetError> encode_track_with_init_segment(const Track& track);
}  // namespace dataset

namespace registry {
// Refuses, with RegistryKeyAlreadyPresent {operation, key}, a key the parent
// Manifest's registry already holds (compared byte for byte).
Result<void, DatasetError> ensure_key_absent(RegistryView entries, std::string_view key, std::string_view operation);
}  // namespace registry

namespace util {
// Wall-clock nanoseconds since the UNIX epoch (wrapping); 0 before it.
uint64_t now_unix_nanos();
// The BLAKE3 digest of a, one "/" byte and b: the digest part of their
// Multihash.
std::array<uint8_t, 32> hash_concatenation(ByteView a, ByteView b);
}  // namespace util

}  // namespace kelvora
