// Rendition playlists: the CMAF renditions of one piece of video (two to
// sixteen VideoItems, each with label, codec string, bandwidth and
// resolution), the default rendition and the time segmentation they share.
// Stored as canonical CBOR under the modality
// "ai.morvane.media.rendition_playlist.cmaf.renditions=N.version=1".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/track/video_item.h"

namespace kelvora {

namespace rendition_playlist {

inline constexpr uint64_t kMinRenditions = 2;
inline constexpr uint64_t kMaxRenditions = 16;
inline constexpr uint64_t kMaxItemKeyLength = 255;
inline constexpr uint64_t kMaxLabelLength = 64;
inline constexpr uint64_t kMaxCodecStringLength = 128;

}  // namespace rendition_playlist

struct RenditionPlaylistErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NonStringKey, MissingField, MissingRenditionField, DuplicateField, UnknownField,
                      UnknownRenditionField, FieldType, UnsupportedVersion, IntegerOutOfRange, BadHash,
                      InvalidItemKeyLength, InvalidExtent, InvalidRenditionCount, InvalidDefault, DuplicateLabel,
                      ZeroBandwidth, InvalidResolution, InvalidToken, InvalidModality, InvalidName, ResolutionShape,
                      InvalidSegments, SegmentShape, VideoItem);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // The playlist's field name.
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // The rendition's field name.
  KELVORA_ERROR_KIND_TUPLE(MissingRenditionField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownRenditionField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedVersion, (uint64_t, version, 0));
  // BadHash("item", WrongLength { … }): the field name and the multihash
  // error, which is also the error's source.
  KELVORA_ERROR_KIND_TUPLE(BadHash, (std::string, field), (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(InvalidItemKeyLength, (uint64_t, length, 0));
  KELVORA_ERROR_KIND_TUPLE(InvalidRenditionCount, (uint64_t, count, 0));
  KELVORA_ERROR_KIND_TUPLE(InvalidDefault, (uint32_t, index, 0));
  // The rendition's label.
  KELVORA_ERROR_KIND_TUPLE(DuplicateLabel, (std::string, label));
  KELVORA_ERROR_KIND_TUPLE(ZeroBandwidth, (std::string, label));
  KELVORA_ERROR_KIND_TUPLE(InvalidResolution, (std::string, label));
  KELVORA_ERROR_KIND_STRUCT(InvalidToken, (std::string, field), (std::string, value));
  // The tag parser's message, or the refused tag text.
  KELVORA_ERROR_KIND_TUPLE(InvalidModality, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(InvalidName, (std::string, name));
  // The VideoItem's own error.
  KELVORA_ERROR_KIND_TUPLE(VideoItem, (TrackError, error));
  using Fields = std::variant<std::monostate, Cbor, MissingField, MissingRenditionField, DuplicateField, UnknownField,
                              UnknownRenditionField, FieldType, UnsupportedVersion, BadHash, InvalidItemKeyLength,
                              InvalidRenditionCount, InvalidDefault, DuplicateLabel, ZeroBandwidth, InvalidResolution,
                              InvalidToken, InvalidModality, InvalidName, VideoItem>;
};

class RenditionPlaylistError : public ErrorFamily<RenditionPlaylistError, RenditionPlaylistErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  RenditionPlaylistError(CanonicalCborError e);  // NOLINT(google-explicit-constructor)
  RenditionPlaylistError(TrackError e);          // NOLINT(google-explicit-constructor)
  static RenditionPlaylistError non_string_key();
  static RenditionPlaylistError missing_field(std::string field);
  static RenditionPlaylistError missing_rendition_field(std::string field);
  static RenditionPlaylistError duplicate_field(std::string field);
  static RenditionPlaylistError unknown_field(std::string field);
  static RenditionPlaylistError unknown_rendition_field(std::string field);
  static RenditionPlaylistError field_type(std::string field);
  static RenditionPlaylistError unsupported_version(uint64_t version);
  static RenditionPlaylistError integer_out_of_range();
  static RenditionPlaylistError bad_hash(std::string field, MultihashError e);
  static RenditionPlaylistError invalid_item_key_length(uint64_t length);
  static RenditionPlaylistError invalid_extent();
  static RenditionPlaylistError invalid_rendition_count(uint64_t count);
  static RenditionPlaylistError invalid_default(uint32_t index);
  static RenditionPlaylistError duplicate_label(std::string label);
  static RenditionPlaylistError zero_bandwidth(std::string label);
  static RenditionPlaylistError invalid_resolution(std::string label);
  static RenditionPlaylistError invalid_token(std::string field, std::string value);
  static RenditionPlaylistError invalid_modality(std::string message);
  static RenditionPlaylistError invalid_name(std::string name);
  static RenditionPlaylistError resolution_shape();
  static RenditionPlaylistError invalid_segments();
  static RenditionPlaylistError segment_shape();

  // The CBOR error of Cbor, the multihash error of BadHash, and for
  // VideoItem the CBOR or multihash error its TrackError wraps.
  const CanonicalCborError* cbor_error() const;
  const MultihashError* multihash_error() const;

  std::string display() const;
  KELVORA_ERROR_FAMILY(RenditionPlaylistError);
};

struct RenditionResolution {
  uint32_t width = 0;
  uint32_t height = 0;

  KELVORA_DEBUG_STRUCT(RenditionResolution, width, height);
};

struct Rendition {
  // 1 to 64 bytes of a safe token; unique within the playlist.
  std::string label;
  // 1 to 128 bytes of a safe token.
  std::string codec_string;
  // Not zero.
  uint64_t bandwidth = 0;
  // Written as null when absent.
  std::optional<RenditionResolution> resolution;
  // The rendition's VideoItem object.
  Multihash item;
  // The VideoItem modality tag of that item.
  std::string modality;

  KELVORA_DEBUG_STRUCT(Rendition, label, codec_string, bandwidth, resolution, item, modality);
};

// Half-open [t_start, t_end), nanoseconds relative to the playlist start.
struct PlaylistSegment {
  uint64_t t_start = 0;
  uint64_t t_end = 0;

  KELVORA_DEBUG_STRUCT(PlaylistSegment, t_start, t_end);
};

struct RenditionPlaylist {
  // Stable opaque key, 1 to 255 bytes.
  std::vector<uint8_t> item_key;
  // Start on the Timeline and length, in nanoseconds; the end fits a u64.
  uint64_t t_start = 0;
  uint64_t duration = 0;
  // 2 to 16.
  std::vector<Rendition> renditions;
  // Contiguous, covering [0, duration).
  std::vector<PlaylistSegment> segments;
  // Index into renditions.
  uint32_t default_rendition = 0;

  // Decodes canonical bytes, reading renditions and segments, then validates.
  static Result<RenditionPlaylist, RenditionPlaylistError> decode(ByteView bytes);
  static Result<std::vector<Rendition>, RenditionPlaylistError> read_renditions(const CborValue::Array& array);
  static Result<std::vector<PlaylistSegment>, RenditionPlaylistError> read_segments(const CborValue::Array& array);
  static Result<void, RenditionPlaylistError> validate(const RenditionPlaylist& playlist);
  // Validates, then writes the canonical bytes the decoder accepts.
  Result<std::vector<uint8_t>, RenditionPlaylistError> to_canonical_cbor() const;

  KELVORA_DEBUG_STRUCT(RenditionPlaylist, item_key, t_start, duration, renditions, segments, default_rendition);
};

namespace rendition_playlist {

// The playlist tag for `renditions` renditions, parsed; InvalidRenditionCount
// outside 2 to 16.
Result<ModalityTag, RenditionPlaylistError> modality_text(uint64_t renditions);
// Whether `text` is exactly the playlist tag for the count it names:
// InvalidModality for any other text, InvalidRenditionCount for a count
// outside 2 to 16.
Result<void, RenditionPlaylistError> modality_tag(std::string_view text);
// ASCII letters, digits, '-', '.' and '_' only.
bool is_safe_token(std::string_view text);

}  // namespace rendition_playlist
}  // namespace kelvora
