// VideoItem Tracks: the records of a VideoItem field's time index (by start
// time) and key index (by item_key), the VideoItem key index pages, the
// inline-or-paged form of an index, the built-in VideoItem modality, the
// VideoItem Track itself (KeyedTrack), VideoItem objects with their
// Fragments, the verified reads of these structures, and TrackError, the
// error of every VideoItem structure.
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
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/track/track.h"

namespace kelvora {

struct TrackErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NonStringKey, MissingField, DuplicateField, UnknownField, FieldType, UnsupportedVersion,
                      InvalidModality, WrongResolvedType, InvalidCoverage, EmptyTrackCoverage, InvalidDuration,
                      TimeOverflow, ByteRangeOverflow, InvalidItemKeyLength, EntryOutsideCoverage, CoverageMismatch,
                      TimeIndexNotStrictlyOrdered, OverlappingItems, KeyIndexNotStrictlyOrdered, IndexCountMismatch,
                      IndexBijectionMismatch, InvalidFragmentExtent, InvalidFragmentStorage,
                      FragmentIndexNotStrictlyOrdered, OverlappingFragments, ModalityMismatch, IndexShape, EntryArity,
                      EntryTooShort, IntegerOutOfRange, BadHash, UnknownPageType, KeyPageShape, InvalidKeyChild,
                      OverlappingKeyChildren);
  using Pair = std::pair<uint64_t, uint64_t>;

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(DuplicateField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedVersion, (uint64_t, version, 0));
  // The modality text, or the tag parser's message for a text that does not
  // parse.
  KELVORA_ERROR_KIND_TUPLE(InvalidModality, (std::string, text));
  KELVORA_ERROR_KIND_STRUCT(WrongResolvedType, (TrackKind, track, TrackKind::Continuous), (ObjectKind, object, ObjectKind::Fragment));
  KELVORA_ERROR_KIND_STRUCT(InvalidCoverage, (uint64_t, t_min, 0), (uint64_t, t_max, 0));
  // The coverage (t_min, t_max) the empty Track declares.
  KELVORA_ERROR_KIND_TUPLE(EmptyTrackCoverage, (Pair, coverage));
  KELVORA_ERROR_KIND_TUPLE(InvalidItemKeyLength, (uint64_t, length, 0));
  KELVORA_ERROR_KIND_STRUCT(IndexCountMismatch, (uint64_t, time_len, 0), (uint64_t, key_len, 0));
  // `expected` is the parent's modality, `actual` the object's.
  KELVORA_ERROR_KIND_STRUCT(ModalityMismatch, (std::string, expected), (std::string, actual));
  KELVORA_ERROR_KIND_STRUCT(EntryArity, (std::string, entry), (uint64_t, expected, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_STRUCT(EntryTooShort, (std::string, entry), (uint64_t, expected_min, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_TUPLE(BadHash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(UnknownPageType, (std::string, type));
  using Fields = std::variant<std::monostate, Cbor, MissingField, DuplicateField, UnknownField, FieldType,
                              UnsupportedVersion, InvalidModality, WrongResolvedType, InvalidCoverage,
                              EmptyTrackCoverage, InvalidItemKeyLength, IndexCountMismatch, ModalityMismatch,
                              EntryArity, EntryTooShort, BadHash, UnknownPageType>;
};

class TrackError : public ErrorFamily<TrackError, TrackErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  TrackError(CanonicalCborError e);  // NOLINT(google-explicit-constructor)
  TrackError(MultihashError e);      // NOLINT(google-explicit-constructor)

  // The kinds without fields.
  static TrackError of(Kind kind);
  static TrackError non_string_key();
  static TrackError missing_field(std::string field);
  static TrackError duplicate_field(std::string field);
  static TrackError unknown_field(std::string field);
  static TrackError field_type(std::string field);
  static TrackError unsupported_version(uint64_t version);
  // The modality text, or the tag parser's message for a text that does not parse.
  static TrackError invalid_modality(std::string text);
  static TrackError wrong_resolved_type(TrackKind track, ObjectKind object);
  static TrackError invalid_coverage(uint64_t t_min, uint64_t t_max);
  static TrackError empty_track_coverage(Pair coverage);
  static TrackError invalid_item_key_length(uint64_t len);
  static TrackError index_count_mismatch(uint64_t time_len, uint64_t key_len);
  // `expected` is the parent's modality, `actual` the object's.
  static TrackError modality_mismatch(std::string expected, std::string actual);
  static TrackError entry_arity(std::string entry, uint64_t expected, uint64_t actual);
  static TrackError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual);
  static TrackError unknown_page_type(std::string type);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TrackError);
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

  KELVORA_DEBUG_STRUCT(VideoItemEntry, item_key, t_start, duration, item_address);
};

// A key index leaf entry: the same fields, ordered by item_key.
struct VideoItemKeyEntry {
  ItemKey item_key;
  uint64_t t_start = 0;
  uint64_t duration = 0;
  Multihash item_address;

  KELVORA_DEBUG_STRUCT(VideoItemKeyEntry, item_key, t_start, duration, item_address);
};

// A key index internal entry: the key range and item count of a child page.
struct KeyChild {
  ItemKey first_key;
  ItemKey last_key;
  uint64_t item_count = 0;
  Multihash child_address;

  KELVORA_DEBUG_STRUCT(KeyChild, first_key, last_key, item_count, child_address);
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
  // A key page fetched for `address` through the VideoItem Track `entry`:
  // the Track must resolve to video-item and carry the VideoItem modality,
  // then the bytes are verified (address, size limit) and read by the
  // content rules. Defined with IndexPage, whose checks it shares.
  static Result<VideoItemKeyPage, TrackResolutionError> decode(const ResolvedTrackEntry& entry,
                                                               const Multihash& address, ByteView bytes);
  // decode less the hash, for bytes a verified read has just compared with
  // their address.
  static Result<VideoItemKeyPage, TrackResolutionError> decode_hash_checked(const ResolvedTrackEntry& entry,
                                                                            ByteView bytes);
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

// A VideoItem Track: the items of a VideoItem field on one Timeline over
// [t_min, t_max), found by start time (time_index) and by item_key
// (key_index). Read with Track::decode_keyed, written with
// Track::encode_keyed.
struct KeyedTrack {
  std::string modality;
  Multihash timeline;
  uint64_t t_min = 0;
  uint64_t t_max = 0;
  VideoItemTimeIndex time_index;
  VideoItemKeyIndex key_index;

  // The VideoItem modality, coverage, equal item counts, and for inline
  // indexes their entries and that both list the same items. An empty Track
  // covers [0, 1).
  Result<void, TrackError> validate() const;

  // KeyedTrack { modality, timeline, t_min, t_max, time_index: Inline([..]) or Paged(..), key_index: .. }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const KeyedTrack&, const KeyedTrack&) = default;
};

// The Fragments of one VideoItem, inline or as a tree of Track index pages
// with Fragment leaves. Times are relative to the item's start.
using VideoItemFragments = VideoItemIndex<FragmentEntry>;

// One video item: its initialization segment and its Fragments, stored as
// one object that the VideoItem Track's indexes name.
struct VideoItem {
  // The VideoItem modality of the Track.
  std::string modality;
  // Nanoseconds, > 0; every Fragment lies in [0, duration].
  uint64_t duration = 0;
  Multihash init;
  VideoItemFragments fragments;

  // The checked item as canonical CBOR; the caller hashes it for its address.
  Result<std::vector<uint8_t>, TrackError> encode() const;
  // The "fragments" value alone: one array per inline Fragment
  // [t_start, t_end - t_start, byte_size, fragment_address] with the tail of
  // a manifest (true) or a pack slice (false, pack_offset); or the paged map.
  static Result<CborValue, TrackError> encode_fragment_entries(const VideoItemFragments& fragments);
  // Each Fragment inside [0, duration] with t_start < t_end, not both a
  // manifest and a pack slice, its pack range within 64 bits; ordered by
  // (t_start, fragment_address, pack_offset) and not overlapping. Gaps pass.
  static Result<void, TrackError> check_fragments(const std::vector<FragmentEntry>& fragments, uint64_t duration);
  // The "fragments" value: an array is the inline list (decoded, not
  // checked), a map the paged form, anything else IndexShape.
  static Result<VideoItemFragments, TrackError> decode_fragments(const CborValue& value);
  // Reads the object that an index entry of the VideoItem Track `entry`
  // named by `address`, declaring `declared_duration`: the bytes must hash to
  // `address`, decode, carry the Track's modality and that duration.
  static Result<VideoItem, TrackResolutionError> decode_verified(const ResolvedTrackEntry& entry,
                                                                 const Multihash& address,
                                                                 uint64_t declared_duration, ByteView bytes);
  // decode_verified less the hash, for bytes the verified reader has
  // checked (track::decode_video_item).
  static Result<VideoItem, TrackResolutionError> decode_hash_checked(const ResolvedTrackEntry& entry,
                                                                     uint64_t declared_duration, ByteView bytes);

  // VideoItem { modality, duration, init, fragments: Inline([..]) or Paged(..) }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const VideoItem&, const VideoItem&) = default;
};

namespace video_item {

// The reads of VideoItem structures need a Track whose Objects resolve to
// video-item; else the VideoItem kind with "Track resolves to {}, not
// VideoItem".
Result<void, TrackResolutionError> check_resolves_to_video_item(const ResolvedTrackEntry& entry);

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

// The length of the canonical bytes of encode_time_entries and of
// VideoItemKeyPage::encode_entries, with the same refusal, computed without
// building the values.
Result<uint64_t, TrackError> time_entries_len(const std::vector<VideoItemEntry>& entries, uint64_t base);
Result<uint64_t, TrackError> key_entries_len(const std::vector<VideoItemKeyEntry>& entries, uint64_t base);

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
