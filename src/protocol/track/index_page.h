// Track index pages: the pages of a paged Track index. A leaf page lists
// entries of one storage kind with start times relative to the page's t_min;
// an internal page lists the summaries (IndexChild) of the pages below it.
// The leaf entry records it shares with inline Track indexes are in
// protocol/track/track.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/spatial_key.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora {

// Largest index page a reader accepts.
inline constexpr uint64_t kIndexPageMaxBytes = 1048576;

struct IndexPageErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, UnknownField, FieldType, UnknownPageType, InvalidRange,
                      NonPositiveExtent, EntryBelowPageStart, EntryTooShort, MalformedModality, ObjectKindMismatch,
                      ModalityMismatch, UserDefinedModality, ConstantPaged, VideoItem, Multihash, SpatialKey,
                      IntegerOverflow, IntegerOutOfRange, UnpairedSpatialKeys, NoChildren, CborEncode);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownPageType, (std::string, type));
  KELVORA_ERROR_KIND_STRUCT(InvalidRange, (uint64_t, t_min, 0), (uint64_t, t_max, 0));
  // The entry's start and the page's t_min.
  KELVORA_ERROR_KIND_STRUCT(EntryBelowPageStart, (uint64_t, t_start, 0), (uint64_t, t_min, 0));
  KELVORA_ERROR_KIND_STRUCT(EntryTooShort, (std::string, entry), (uint64_t, expected_min, 0), (uint64_t, actual, 0));
  // The page's modality, the Object kind it implies and the kind of the Track
  // it was reached through.
  KELVORA_ERROR_KIND_STRUCT(ObjectKindMismatch, (std::string, modality), (ObjectKind, derived, ObjectKind::Fragment), (ObjectKind, resolved, ObjectKind::Fragment));
  // `expected` is the parent's modality, `actual` the page's.
  KELVORA_ERROR_KIND_STRUCT(ModalityMismatch, (std::string, expected), (std::string, actual));
  // A TrackError's display text.
  KELVORA_ERROR_KIND_TUPLE(VideoItem, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(SpatialKey, (SpatialKeyParseError, error));
  KELVORA_ERROR_KIND_TUPLE(CborEncode, (CanonicalCborError, error));
  using Fields = std::variant<std::monostate, Cbor, MissingField, UnknownField, FieldType, UnknownPageType,
                              InvalidRange, EntryBelowPageStart, EntryTooShort, ObjectKindMismatch, ModalityMismatch,
                              VideoItem, Multihash, SpatialKey, CborEncode>;
};

class IndexPageError : public ErrorFamily<IndexPageError, IndexPageErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  IndexPageError(CanonicalCborError e);    // NOLINT(google-explicit-constructor)
  IndexPageError(MultihashError e);        // NOLINT(google-explicit-constructor)
  IndexPageError(SpatialKeyParseError e);  // NOLINT(google-explicit-constructor)

  // The kinds without fields.
  static IndexPageError of(Kind kind);
  static IndexPageError missing_field(std::string field);
  static IndexPageError unknown_field(std::string field);
  static IndexPageError field_type(std::string field);
  static IndexPageError unknown_page_type(std::string type);
  static IndexPageError invalid_range(uint64_t t_min, uint64_t t_max);
  static IndexPageError entry_below_page_start(uint64_t t_start, uint64_t t_min);
  static IndexPageError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual);
  static IndexPageError object_kind_mismatch(std::string modality, ObjectKind derived, ObjectKind resolved);
  static IndexPageError modality_mismatch(std::string expected, std::string actual);
  // A TrackError's display text.
  static IndexPageError video_item(std::string text);
  static IndexPageError cbor_encode(CanonicalCborError e);

  std::string display() const;
  KELVORA_ERROR_FAMILY(IndexPageError);
};

// What a parent page stores of one child page. Keys are both present or both
// absent; t_start < t_end.
struct IndexChild {
  std::optional<SpatialKey> min_key;
  std::optional<SpatialKey> max_key;
  uint64_t t_start = 0;
  uint64_t t_end = 0;
  uint64_t item_count = 0;
  Multihash child_address;

  KELVORA_DEBUG_STRUCT(IndexChild, min_key, max_key, t_start, t_end, item_count, child_address);
};

// A Fragment entry as a walk that follows only addresses reads it: the
// payload it names and whether that is a chunked payload's ItemManifest.
struct FragmentPayload {
  Multihash address;
  bool is_manifest = false;
};

enum class PageKind : uint8_t { Leaf, Internal };
void fmt_debug(Formatter& f, PageKind kind);

// The entries of a page: one of six leaf lists, or the children of an
// internal page. The alternative's position is the variant order Fragment,
// VideoItem, SpatialBucket, TimeBatch, Unbucketed, GraphPage, Internal.
using PageEntries = std::variant<std::vector<FragmentEntry>, std::vector<VideoItemEntry>,
                                 std::vector<SpatialBucketEntry>, std::vector<TimeBatchEntry>,
                                 std::vector<UnbucketedEntry>, std::vector<Multihash>, std::vector<IndexChild>>;
// Fragment([..]), VideoItem([..]), ..., Internal([..]).
void fmt_debug_page_entries(Formatter& f, const PageEntries& entries);

struct IndexPage {
  PageEntries entries;
  // The ModalityTag text of the Track the page belongs to.
  std::string modality;
  // The page's time extent [t_min, t_max); t_min < t_max.
  uint64_t t_min = 0;
  uint64_t t_max = 0;

  PageKind kind() const {
    return std::holds_alternative<std::vector<IndexChild>>(entries) ? PageKind::Internal : PageKind::Leaf;
  }
  // Number of entries (children for an internal page).
  size_t size() const;

  // Decodes a page reached through a Track whose Object kind resolved to
  // `resolved`, which chooses the leaf layout.
  static Result<IndexPage, IndexPageError> decode(ByteView bytes, ObjectKind resolved);
  // decode() for a walk that follows only the addresses a page names. A
  // Fragment leaf stored as writers store it is read in place: its entries
  // are not built, each entry's payload is appended to `payloads` and the
  // page holds an empty Fragment list. Every other page, accepted or
  // refused, comes back exactly as decode() gives it, `payloads` untouched.
  // Either way named(page) and `payloads` together name what the page does.
  static Result<IndexPage, IndexPageError> decode(ByteView bytes, ObjectKind resolved,
                                                  std::vector<FragmentPayload>& payloads);
  // The page's canonical CBOR; the caller hashes it for its address.
  Result<std::vector<uint8_t>, IndexPageError> encode() const;
  // VideoItem time entries written relative to `base`.
  static Result<CborValue, TrackError> encode_entries(const std::vector<VideoItemEntry>& entries, uint64_t base) {
    return video_item::encode_time_entries(entries, base);
  }
  // The summary a parent keeps of this page, stored at `address`. None when
  // the children's item counts of an internal page overflow 64 bits: such a
  // page has no summary.
  std::optional<IndexChild> child_summary(const Multihash& address) const;
  // The bytes fetched for `address` hash to it and are at most
  // kIndexPageMaxBytes long.
  static Result<void, TrackResolutionError> verify_bytes(const Multihash& address, ByteView bytes);
  // A page of the Track `entry` names, fetched for `address`: verify_bytes,
  // then decode under entry.object_kind, then the page's modality must be
  // the entry's.
  static Result<IndexPage, TrackResolutionError> decode_verified(const ResolvedTrackEntry& entry,
                                                                 const Multihash& address, ByteView bytes);
  // decode_verified less the hash, for bytes a verified read has just
  // compared with their address.
  // With `payloads`, the page is decoded as decode(bytes, resolved,
  // payloads) does.
  static Result<IndexPage, TrackResolutionError> decode_hash_checked(ObjectKind object_kind, std::string_view modality,
                                                                     ByteView bytes,
                                                                     std::vector<FragmentPayload>* payloads = nullptr);
  static Result<IndexPage, TrackResolutionError> decode_hash_checked(const ResolvedTrackEntry& entry, ByteView bytes,
                                                                     std::vector<FragmentPayload>* payloads = nullptr) {
    return decode_hash_checked(entry.object_kind, entry.modality, bytes, payloads);
  }
  // A page of a VideoItem's Fragment index, reached through the VideoItem
  // Track `entry`: its leaves are Fragment entries with times relative to
  // the item's start, ordered and disjoint as inline Fragments are.
  static Result<IndexPage, TrackResolutionError> decode_video_item(const ResolvedTrackEntry& entry,
                                                                   const Multihash& address, ByteView bytes);
  // decode_video_item less the hash, for bytes a verified read has just
  // compared with their address.
  static Result<IndexPage, TrackResolutionError> decode_video_item_hash_checked(const ResolvedTrackEntry& entry,
                                                                                ByteView bytes);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexPage&, const IndexPage&) = default;
};

}  // namespace kelvora
