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

  // The fields of the kinds that carry any, one struct per kind in Kind
  // order; each renders its debug form (MissingField("v"),
  // InvalidToken { field: "label", value: "h d" }). std::monostate for the
  // kinds without fields; VideoItem holds the TrackError itself.
  struct Cbor {
    CanonicalCborError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("Cbor").field(error).finish(); }
    friend bool operator==(const Cbor&, const Cbor&) = default;
  };
  // The playlist's field name.
  struct MissingField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("MissingField").field(field).finish(); }
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  // The rendition's field name.
  struct MissingRenditionField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("MissingRenditionField").field(field).finish(); }
    friend bool operator==(const MissingRenditionField&, const MissingRenditionField&) = default;
  };
  struct DuplicateField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("DuplicateField").field(field).finish(); }
    friend bool operator==(const DuplicateField&, const DuplicateField&) = default;
  };
  struct UnknownField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnknownField").field(field).finish(); }
    friend bool operator==(const UnknownField&, const UnknownField&) = default;
  };
  struct UnknownRenditionField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnknownRenditionField").field(field).finish(); }
    friend bool operator==(const UnknownRenditionField&, const UnknownRenditionField&) = default;
  };
  struct FieldType {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("FieldType").field(field).finish(); }
    friend bool operator==(const FieldType&, const FieldType&) = default;
  };
  struct UnsupportedVersion {
    uint64_t version = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnsupportedVersion").field(version).finish(); }
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  // BadHash("item", WrongLength { … }): the field name and the multihash
  // error, which is also the error's source.
  struct BadHash {
    std::string field;
    MultihashError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("BadHash").field(field).field(error).finish(); }
    friend bool operator==(const BadHash&, const BadHash&) = default;
  };
  struct InvalidItemKeyLength {
    uint64_t length = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidItemKeyLength").field(length).finish(); }
    friend bool operator==(const InvalidItemKeyLength&, const InvalidItemKeyLength&) = default;
  };
  struct InvalidRenditionCount {
    uint64_t count = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidRenditionCount").field(count).finish(); }
    friend bool operator==(const InvalidRenditionCount&, const InvalidRenditionCount&) = default;
  };
  struct InvalidDefault {
    uint32_t index = 0;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidDefault").field(index).finish(); }
    friend bool operator==(const InvalidDefault&, const InvalidDefault&) = default;
  };
  // The rendition's label.
  struct DuplicateLabel {
    std::string label;
    void fmt_debug(Formatter& f) const { f.debug_tuple("DuplicateLabel").field(label).finish(); }
    friend bool operator==(const DuplicateLabel&, const DuplicateLabel&) = default;
  };
  struct ZeroBandwidth {
    std::string label;
    void fmt_debug(Formatter& f) const { f.debug_tuple("ZeroBandwidth").field(label).finish(); }
    friend bool operator==(const ZeroBandwidth&, const ZeroBandwidth&) = default;
  };
  struct InvalidResolution {
    std::string label;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidResolution").field(label).finish(); }
    friend bool operator==(const InvalidResolution&, const InvalidResolution&) = default;
  };
  struct InvalidToken {
    std::string field;
    std::string value;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("InvalidToken").field("field", field).field("value", value).finish();
    }
    friend bool operator==(const InvalidToken&, const InvalidToken&) = default;
  };
  // The tag parser's message, or the refused tag text.
  struct InvalidModality {
    std::string message;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidModality").field(message).finish(); }
    friend bool operator==(const InvalidModality&, const InvalidModality&) = default;
  };
  struct InvalidName {
    std::string name;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidName").field(name).finish(); }
    friend bool operator==(const InvalidName&, const InvalidName&) = default;
  };
  using Fields = std::variant<std::monostate, Cbor, MissingField, MissingRenditionField, DuplicateField, UnknownField,
                              UnknownRenditionField, FieldType, UnsupportedVersion, BadHash, InvalidItemKeyLength,
                              InvalidRenditionCount, InvalidDefault, DuplicateLabel, ZeroBandwidth, InvalidResolution,
                              InvalidToken, InvalidModality, InvalidName, TrackError>;

  RenditionPlaylistError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : RenditionPlaylistError(Kind::Cbor, Cbor{std::move(e)}) {}
  RenditionPlaylistError(TrackError e)  // NOLINT(google-explicit-constructor)
      : RenditionPlaylistError(Kind::VideoItem, std::move(e)) {}
  static RenditionPlaylistError non_string_key() { return RenditionPlaylistError(Kind::NonStringKey); }
  static RenditionPlaylistError missing_field(std::string field) {
    return RenditionPlaylistError(Kind::MissingField, MissingField{std::move(field)});
  }
  static RenditionPlaylistError missing_rendition_field(std::string field) {
    return RenditionPlaylistError(Kind::MissingRenditionField, MissingRenditionField{std::move(field)});
  }
  static RenditionPlaylistError duplicate_field(std::string field) {
    return RenditionPlaylistError(Kind::DuplicateField, DuplicateField{std::move(field)});
  }
  static RenditionPlaylistError unknown_field(std::string field) {
    return RenditionPlaylistError(Kind::UnknownField, UnknownField{std::move(field)});
  }
  static RenditionPlaylistError unknown_rendition_field(std::string field) {
    return RenditionPlaylistError(Kind::UnknownRenditionField, UnknownRenditionField{std::move(field)});
  }
  static RenditionPlaylistError field_type(std::string field) {
    return RenditionPlaylistError(Kind::FieldType, FieldType{std::move(field)});
  }
  static RenditionPlaylistError unsupported_version(uint64_t version) {
    return RenditionPlaylistError(Kind::UnsupportedVersion, UnsupportedVersion{version});
  }
  static RenditionPlaylistError integer_out_of_range() { return RenditionPlaylistError(Kind::IntegerOutOfRange); }
  static RenditionPlaylistError bad_hash(std::string field, MultihashError e) {
    return RenditionPlaylistError(Kind::BadHash, BadHash{std::move(field), std::move(e)});
  }
  static RenditionPlaylistError invalid_item_key_length(uint64_t length) {
    return RenditionPlaylistError(Kind::InvalidItemKeyLength, InvalidItemKeyLength{length});
  }
  static RenditionPlaylistError invalid_extent() { return RenditionPlaylistError(Kind::InvalidExtent); }
  static RenditionPlaylistError invalid_rendition_count(uint64_t count) {
    return RenditionPlaylistError(Kind::InvalidRenditionCount, InvalidRenditionCount{count});
  }
  static RenditionPlaylistError invalid_default(uint32_t index) {
    return RenditionPlaylistError(Kind::InvalidDefault, InvalidDefault{index});
  }
  static RenditionPlaylistError duplicate_label(std::string label) {
    return RenditionPlaylistError(Kind::DuplicateLabel, DuplicateLabel{std::move(label)});
  }
  static RenditionPlaylistError zero_bandwidth(std::string label) {
    return RenditionPlaylistError(Kind::ZeroBandwidth, ZeroBandwidth{std::move(label)});
  }
  static RenditionPlaylistError invalid_resolution(std::string label) {
    return RenditionPlaylistError(Kind::InvalidResolution, InvalidResolution{std::move(label)});
  }
  static RenditionPlaylistError invalid_token(std::string field, std::string value) {
    return RenditionPlaylistError(Kind::InvalidToken, InvalidToken{std::move(field), std::move(value)});
  }
  static RenditionPlaylistError invalid_modality(std::string message) {
    return RenditionPlaylistError(Kind::InvalidModality, InvalidModality{std::move(message)});
  }
  static RenditionPlaylistError invalid_name(std::string name) {
    return RenditionPlaylistError(Kind::InvalidName, InvalidName{std::move(name)});
  }
  static RenditionPlaylistError resolution_shape() { return RenditionPlaylistError(Kind::ResolutionShape); }
  static RenditionPlaylistError invalid_segments() { return RenditionPlaylistError(Kind::InvalidSegments); }
  static RenditionPlaylistError segment_shape() { return RenditionPlaylistError(Kind::SegmentShape); }

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F (TrackError for VideoItem); null for an error of
  // another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  // The sources: the CBOR error of Cbor, the multihash error of BadHash, and
  // for VideoItem the CBOR or multihash error its TrackError wraps.
  const CanonicalCborError* cbor_error() const;
  const MultihashError* multihash_error() const;

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const RenditionPlaylistError&, const RenditionPlaylistError&) = default;

 private:
  explicit RenditionPlaylistError(Kind kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}
  Kind kind_;
  Fields fields_;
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
