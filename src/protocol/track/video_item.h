// VideoItem Tracks: the records of a VideoItem field's time index (by start
// time) and key index (by item_key), the VideoItem key index pages, the
// inline-or-paged form of an index, the built-in VideoItem modality, and
// TrackError, the error of every VideoItem structure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/track/track.h"

namespace kelvora {

class TrackError {
 public:
  enum class Kind {
    Cbor,
    NonStringKey,
    MissingField,
    DuplicateField,
    UnknownField,
    FieldType,
    UnsupportedVersion,
    InvalidModality,
    WrongResolvedType,
    InvalidCoverage,
    EmptyTrackCoverage,
    InvalidDuration,
    TimeOverflow,
    ByteRangeOverflow,
    InvalidItemKeyLength,
    EntryOutsideCoverage,
    CoverageMismatch,
    TimeIndexNotStrictlyOrdered,
    OverlappingItems,
    KeyIndexNotStrictlyOrdered,
    IndexCountMismatch,
    IndexBijectionMismatch,
    InvalidFragmentExtent,
    InvalidFragmentStorage,
    FragmentIndexNotStrictlyOrdered,
    OverlappingFragments,
    ModalityMismatch,
    IndexShape,
    EntryArity,
    EntryTooShort,
    IntegerOutOfRange,
    BadHash,
    UnknownPageType,
    KeyPageShape,
    InvalidKeyChild,
    OverlappingKeyChildren,
  };
  using Pair = std::pair<uint64_t, uint64_t>;

  TrackError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Cbor), cbor_(std::move(e)) {}
  TrackError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::BadHash), multihash_(std::move(e)) {}

  // The variants without fields.
  static TrackError of(Kind kind);
  static TrackError non_string_key() { return of(Kind::NonStringKey); }
  static TrackError missing_field(std::string field) { return with_text(Kind::MissingField, std::move(field)); }
  static TrackError duplicate_field(std::string field) { return with_text(Kind::DuplicateField, std::move(field)); }
  static TrackError unknown_field(std::string field) { return with_text(Kind::UnknownField, std::move(field)); }
  static TrackError field_type(std::string field) { return with_text(Kind::FieldType, std::move(field)); }
  static TrackError unsupported_version(uint64_t version) { return with_numbers(Kind::UnsupportedVersion, version, 0); }
  // The modality text, or the tag parser's message for a text that does not parse.
  static TrackError invalid_modality(std::string text) { return with_text(Kind::InvalidModality, std::move(text)); }
  static TrackError wrong_resolved_type(TrackKind track, ObjectKind object) {
    TrackError e(Kind::WrongResolvedType);
    e.track_ = track;
    e.object_ = object;
    return e;
  }
  static TrackError invalid_coverage(uint64_t t_min, uint64_t t_max) {
    return with_numbers(Kind::InvalidCoverage, t_min, t_max);
  }
  static TrackError empty_track_coverage(Pair coverage) {
    return with_numbers(Kind::EmptyTrackCoverage, coverage.first, coverage.second);
  }
  static TrackError invalid_item_key_length(uint64_t len) { return with_numbers(Kind::InvalidItemKeyLength, len, 0); }
  static TrackError index_count_mismatch(uint64_t time_len, uint64_t key_len) {
    return with_numbers(Kind::IndexCountMismatch, time_len, key_len);
  }
  // `expected` is the parent's modality, `actual` the object's.
  static TrackError modality_mismatch(std::string expected, std::string actual) {
    TrackError e = with_text(Kind::ModalityMismatch, std::move(expected));
    e.text2_ = std::move(actual);
    return e;
  }
  static TrackError entry_arity(std::string entry, uint64_t expected, uint64_t actual) {
    TrackError e = with_text(Kind::EntryArity, std::move(entry));
    e.a_ = expected;
    e.b_ = actual;
    return e;
  }
  static TrackError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
    TrackError e = with_text(Kind::EntryTooShort, std::move(entry));
    e.a_ = expected_min;
    e.b_ = actual;
    return e;
  }
  static TrackError unknown_page_type(std::string type) { return with_text(Kind::UnknownPageType, std::move(type)); }

  Kind kind() const { return kind_; }
  // MissingField, DuplicateField, UnknownField, FieldType, InvalidModality,
  // UnknownPageType: the one text.
  const std::string& text() const { return text_; }
  // EntryArity, EntryTooShort.
  const std::string& entry() const { return text_; }
  // ModalityMismatch.
  const std::string& expected_modality() const { return text_; }
  const std::string& actual_modality() const { return text2_; }
  // UnsupportedVersion.
  uint64_t version() const { return a_; }
  // InvalidItemKeyLength.
  uint64_t length() const { return a_; }
  // InvalidCoverage, EmptyTrackCoverage.
  uint64_t t_min() const { return a_; }
  uint64_t t_max() const { return b_; }
  // IndexCountMismatch.
  uint64_t time_len() const { return a_; }
  uint64_t key_len() const { return b_; }
  // EntryArity (expected) and EntryTooShort (expected_min), both: actual.
  uint64_t expected() const { return a_; }
  uint64_t expected_min() const { return a_; }
  uint64_t actual() const { return b_; }
  // WrongResolvedType.
  TrackKind track() const { return track_; }
  ObjectKind object() const { return object_; }
  // Cbor, BadHash: the wrapped error.
  const CanonicalCborError* cbor_error() const { return cbor_ ? &*cbor_ : nullptr; }
  const MultihashError* multihash_error() const { return multihash_ ? &*multihash_ : nullptr; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TrackError& a, const TrackError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.text2_ == b.text2_ && a.a_ == b.a_ && a.b_ == b.b_ &&
           a.track_ == b.track_ && a.object_ == b.object_ && a.cbor_ == b.cbor_ && a.multihash_ == b.multihash_;
  }

 private:
  explicit TrackError(Kind kind) : kind_(kind) {}
  static TrackError with_text(Kind kind, std::string text) {
    TrackError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static TrackError with_numbers(Kind kind, uint64_t a, uint64_t b) {
    TrackError e(kind);
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  Kind kind_;
  std::string text_;
  std::string text2_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  TrackKind track_ = TrackKind::Continuous;
  ObjectKind object_ = ObjectKind::Fragment;
  std::optional<CanonicalCborError> cbor_;
  std::optional<MultihashError> multihash_;
};

// An item key: 1 to 255 opaque bytes. Keys order bytewise, a proper prefix
// before its extensions.
using ItemKey = std::vector<uint8_t>;

// A time index entry: one VideoItem, by start time. Times are absolute
// TimeAnchor nanoseconds; the item covers [t_start, t_start + duration).
struct VideoItemEntry {
  ItemKey item_key;
  uint64_t t_start = 0;
  uint64_t duration = 0;
  Multihash item_address;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VideoItemEntry&, const VideoItemEntry&) = default;
};

// A key index leaf entry: the same fields, ordered by item_key.
struct VideoItemKeyEntry {
  ItemKey item_key;
  uint64_t t_start = 0;
  uint64_t duration = 0;
  Multihash item_address;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VideoItemKeyEntry&, const VideoItemKeyEntry&) = default;
};

// A key index internal entry: the key range and item count of a child page.
struct KeyChild {
  ItemKey first_key;
  ItemKey last_key;
  uint64_t item_count = 0;
  Multihash child_address;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const KeyChild&, const KeyChild&) = default;
};

// An index of a VideoItem Track (or a VideoItem's Fragment index): the list
// itself, or a reference to the root of a page tree.
template <class Entry>
using VideoItemIndex = std::variant<std::vector<Entry>, PagedReference>;
using VideoItemTimeIndex = VideoItemIndex<VideoItemEntry>;
using VideoItemKeyIndex = VideoItemIndex<VideoItemKeyEntry>;

// A page of a VideoItem key index tree.
class VideoItemKeyPage {
 public:
  struct Leaf {
    std::vector<VideoItemKeyEntry> entries;
    friend bool operator==(const Leaf&, const Leaf&) = default;
  };
  struct Internal {
    std::vector<KeyChild> children;
    friend bool operator==(const Internal&, const Internal&) = default;
  };

  static VideoItemKeyPage leaf(std::vector<VideoItemKeyEntry> entries) { return VideoItemKeyPage(Leaf{std::move(entries)}); }
  static VideoItemKeyPage internal(std::vector<KeyChild> children) {
    return VideoItemKeyPage(Internal{std::move(children)});
  }

  bool is_leaf() const { return std::holds_alternative<Leaf>(body_); }
  // Leaf pages: the entries; internal pages: the children. Empty otherwise.
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&body_); }
  const Internal* as_internal() const { return std::get_if<Internal>(&body_); }

  // The checked page as canonical CBOR; the caller hashes it for its address.
  Result<std::vector<uint8_t>, TrackError> encode() const;
  // The content rules of a key page over bytes already verified against
  // their address: canonical CBOR, then the map, its keys and the entries or
  // children, checked.
  static Result<VideoItemKeyPage, TrackError> decode_content(ByteView bytes);
  // Key entries as a CBOR array, `t_start` relative to `base` (each start
  // must be at least `base`, else EntryOutsideCoverage).
  static Result<CborValue, TrackError> encode_entries(const std::vector<VideoItemKeyEntry>& entries, uint64_t base);

  // Leaf { entries: [..] } or Internal { children: [..] }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VideoItemKeyPage&, const VideoItemKeyPage&) = default;

 private:
  explicit VideoItemKeyPage(std::variant<Leaf, Internal> body) : body_(std::move(body)) {}
  std::variant<Leaf, Internal> body_;
};

namespace video_item {

inline constexpr size_t kMaxItemKeyLength = 255;
inline constexpr std::string_view kModalityPrefix = "ai.morvane.media";
inline constexpr std::string_view kModalityClass = "video_item";

// The modality "ai.morvane.media.video_item.<codec>.version=1".
std::string modality_for_codec(std::string_view codec);
// Accepts exactly the VideoItem modality shape; else InvalidModality with the
// parser's message (unparsable) or the modality text (another shape).
Result<void, TrackError> check_modality(std::string_view modality);

// Time index entries [t_start_delta, duration, item_key, item_address],
// starts relative to `base`.
Result<std::vector<VideoItemEntry>, TrackError> decode_time_entries(const CborValue& value, uint64_t base);
// The list against the extent [start, end): keys, durations, containment,
// order, no overlap, and the first start and last end on the extent's bounds.
// An empty list passes.
Result<void, TrackError> check_time_entries(const std::vector<VideoItemEntry>& entries, uint64_t start, uint64_t end);
// Writes [t_start - base, duration, item_key, item_address] per entry; a
// start below `base` is EntryOutsideCoverage. Callers check the list first.
Result<CborValue, TrackError> encode_time_entries(const std::vector<VideoItemEntry>& entries, uint64_t base);

// Key index entries [item_key, t_start_delta, duration, item_address].
Result<std::vector<VideoItemKeyEntry>, TrackError> decode_key_entries(const CborValue& value, uint64_t base);
// Keys, durations, time overflow and strictly increasing keys.
Result<void, TrackError> check_key_entries(const std::vector<VideoItemKeyEntry>& entries);

// Key children [first_key, last_key, child_address, item_count].
Result<std::vector<KeyChild>, TrackError> decode_key_children(const CborValue& value);
// Key lengths, first <= last, non-zero counts, and disjoint ascending ranges.
Result<void, TrackError> check_key_children(const std::vector<KeyChild>& children);

// The paged index map {"form": "paged", "root", "page_count", "total_items",
// "tree_height", "fanout"}.
Result<PagedReference, TrackError> decode_paged_index(const CborValue& value);
CborValue encode_paged_index(const PagedReference& reference);

// An index value by its CBOR type: an array is the inline list (decoded, not
// checked), a map the paged form, anything else IndexShape.
Result<VideoItemTimeIndex, TrackError> decode_time_index(const CborValue& value, uint64_t base);
Result<VideoItemKeyIndex, TrackError> decode_key_index(const CborValue& value, uint64_t base);

}  // namespace video_item
}  // namespace kelvora
