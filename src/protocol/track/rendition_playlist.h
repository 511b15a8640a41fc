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
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

namespace rendition_playlist {

inline constexpr uint64_t kMinRenditions = 2;
inline constexpr uint64_t kMaxRenditions = 16;
inline constexpr uint64_t kMaxItemKeyLength = 255;
inline constexpr uint64_t kMaxLabelLength = 64;
inline constexpr uint64_t kMaxCodecStringLength = 128;

// A rendition's VideoItem modality that is well formed but not a version-1
// VideoItem tag. Renders as the VideoItem error's InvalidModality variant:
// display "invalid v1 VideoItem modality `{}`", debug InvalidModality("{}").
class VideoItemModalityError {
 public:
  explicit VideoItemModalityError(std::string modality) : modality_(std::move(modality)) {}

  const std::string& modality() const { return modality_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VideoItemModalityError&, const VideoItemModalityError&) = default;

 private:
  std::string modality_;
};

// Whether a parsed tag is a version-1 VideoItem modality: vendor prefix
// ai.morvane.media, class video_item, any encoding, and the single
// parameter version=1.
Result<void, VideoItemModalityError> check_video_item_modality(const ModalityTag& tag);

}  // namespace rendition_playlist

class RenditionPlaylistError {
 public:
  enum class Kind {
    Cbor,
    NonStringKey,
    MissingField,
    MissingRenditionField,
    DuplicateField,
    UnknownField,
    UnknownRenditionField,
    FieldType,
    UnsupportedVersion,
    IntegerOutOfRange,
    BadHash,
    InvalidItemKeyLength,
    InvalidExtent,
    InvalidRenditionCount,
    InvalidDefault,
    DuplicateLabel,
    ZeroBandwidth,
    InvalidResolution,
    InvalidToken,
    InvalidModality,
    InvalidName,
    ResolutionShape,
    InvalidSegments,
    SegmentShape,
    VideoItem,
  };

  RenditionPlaylistError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Cbor), cbor_(std::move(e)) {}
  RenditionPlaylistError(rendition_playlist::VideoItemModalityError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::VideoItem), video_item_(std::move(e)) {}
  static RenditionPlaylistError non_string_key() { return RenditionPlaylistError(Kind::NonStringKey); }
  static RenditionPlaylistError missing_field(std::string field) { return text(Kind::MissingField, std::move(field)); }
  static RenditionPlaylistError missing_rendition_field(std::string field) {
    return text(Kind::MissingRenditionField, std::move(field));
  }
  static RenditionPlaylistError duplicate_field(std::string field) {
    return text(Kind::DuplicateField, std::move(field));
  }
  static RenditionPlaylistError unknown_field(std::string field) { return text(Kind::UnknownField, std::move(field)); }
  static RenditionPlaylistError unknown_rendition_field(std::string field) {
    return text(Kind::UnknownRenditionField, std::move(field));
  }
  static RenditionPlaylistError field_type(std::string field) { return text(Kind::FieldType, std::move(field)); }
  static RenditionPlaylistError unsupported_version(uint64_t version) {
    return number(Kind::UnsupportedVersion, version);
  }
  static RenditionPlaylistError integer_out_of_range() { return RenditionPlaylistError(Kind::IntegerOutOfRange); }
  static RenditionPlaylistError bad_hash(std::string field, MultihashError e) {
    RenditionPlaylistError out = text(Kind::BadHash, std::move(field));
    out.multihash_ = std::move(e);
    return out;
  }
  static RenditionPlaylistError invalid_item_key_length(uint64_t length) {
    return number(Kind::InvalidItemKeyLength, length);
  }
  static RenditionPlaylistError invalid_extent() { return RenditionPlaylistError(Kind::InvalidExtent); }
  static RenditionPlaylistError invalid_rendition_count(uint64_t count) {
    return number(Kind::InvalidRenditionCount, count);
  }
  static RenditionPlaylistError invalid_default(uint32_t index) { return number(Kind::InvalidDefault, index); }
  static RenditionPlaylistError duplicate_label(std::string label) {
    return text(Kind::DuplicateLabel, std::move(label));
  }
  static RenditionPlaylistError zero_bandwidth(std::string label) { return text(Kind::ZeroBandwidth, std::move(label)); }
  static RenditionPlaylistError invalid_resolution(std::string label) {
    return text(Kind::InvalidResolution, std::move(label));
  }
  static RenditionPlaylistError invalid_token(std::string field, std::string value) {
    RenditionPlaylistError out = text(Kind::InvalidToken, std::move(field));
    out.value_ = std::move(value);
    return out;
  }
  static RenditionPlaylistError invalid_modality(std::string message) {
    return text(Kind::InvalidModality, std::move(message));
  }
  static RenditionPlaylistError invalid_name(std::string name) { return text(Kind::InvalidName, std::move(name)); }
  static RenditionPlaylistError resolution_shape() { return RenditionPlaylistError(Kind::ResolutionShape); }
  static RenditionPlaylistError invalid_segments() { return RenditionPlaylistError(Kind::InvalidSegments); }
  static RenditionPlaylistError segment_shape() { return RenditionPlaylistError(Kind::SegmentShape); }

  Kind kind() const { return kind_; }
  // MissingField, MissingRenditionField, DuplicateField, UnknownField,
  // UnknownRenditionField, FieldType, BadHash, InvalidToken: the field name.
  const std::string& field() const { return text_; }
  // DuplicateLabel, ZeroBandwidth, InvalidResolution: the rendition's label.
  const std::string& label() const { return text_; }
  // InvalidModality: the parser's message or the refused tag text.
  const std::string& message() const { return text_; }
  // InvalidName.
  const std::string& name() const { return text_; }
  // InvalidToken: the refused value.
  const std::string& value() const { return value_; }
  // UnsupportedVersion.
  uint64_t version() const { return number_; }
  // InvalidItemKeyLength.
  uint64_t length() const { return number_; }
  // InvalidRenditionCount.
  uint64_t count() const { return number_; }
  // InvalidDefault.
  uint32_t index() const { return static_cast<uint32_t>(number_); }
  // The wrapped errors. The sources: the CBOR error of Cbor, the multihash
  // error of BadHash; the VideoItem modality error has none.
  const CanonicalCborError* cbor_error() const { return cbor_ ? &*cbor_ : nullptr; }
  const MultihashError* multihash_error() const { return multihash_ ? &*multihash_ : nullptr; }
  const rendition_playlist::VideoItemModalityError* video_item_error() const {
    return video_item_ ? &*video_item_ : nullptr;
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RenditionPlaylistError&, const RenditionPlaylistError&) = default;

 private:
  explicit RenditionPlaylistError(Kind kind) : kind_(kind) {}
  static RenditionPlaylistError text(Kind kind, std::string text) {
    RenditionPlaylistError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static RenditionPlaylistError number(Kind kind, uint64_t n) {
    RenditionPlaylistError e(kind);
    e.number_ = n;
    return e;
  }
  Kind kind_;
  std::string text_;
  std::string value_;
  uint64_t number_ = 0;
  std::optional<CanonicalCborError> cbor_;
  std::optional<MultihashError> multihash_;
  std::optional<rendition_playlist::VideoItemModalityError> video_item_;
};

struct RenditionResolution {
  uint32_t width = 0;
  uint32_t height = 0;

  void fmt_debug(Formatter& f) const {
    f.debug_struct("RenditionResolution").field("width", width).field("height", height).finish();
  }
  friend bool operator==(const RenditionResolution&, const RenditionResolution&) = default;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const Rendition&, const Rendition&) = default;
};

// Half-open [t_start, t_end), nanoseconds relative to the playlist start.
struct PlaylistSegment {
  uint64_t t_start = 0;
  uint64_t t_end = 0;

  void fmt_debug(Formatter& f) const {
    f.debug_struct("PlaylistSegment").field("t_start", t_start).field("t_end", t_end).finish();
  }
  friend bool operator==(const PlaylistSegment&, const PlaylistSegment&) = default;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RenditionPlaylist&, const RenditionPlaylist&) = default;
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
