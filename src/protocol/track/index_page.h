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

class IndexPageError {
 public:
  enum class Kind {
    Cbor,
    NotAMap,
    NonStringKey,
    MissingField,
    UnknownField,
    FieldType,
    UnknownPageType,
    InvalidRange,
    NonPositiveExtent,
    EntryBelowPageStart,
    EntryTooShort,
    MalformedModality,
    ObjectKindMismatch,
    ModalityMismatch,
    UserDefinedModality,
    ConstantPaged,
    VideoItem,
    Multihash,
    SpatialKey,
    IntegerOverflow,
    IntegerOutOfRange,
    UnpairedSpatialKeys,
    NoChildren,
    CborEncode,
  };

  // The fields of the kinds that carry any, one struct per kind in Kind
  // order; each renders its debug form (MissingField("type"),
  // InvalidRange { t_min: 5, t_max: 3 }). std::monostate for the others.
  // The wrapped errors of Cbor, Multihash, SpatialKey and CborEncode.
  struct Cbor {
    CanonicalCborError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("Cbor").field(error).finish(); }
    friend bool operator==(const Cbor&, const Cbor&) = default;
  };
  struct MissingField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("MissingField").field(field).finish(); }
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct UnknownField {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnknownField").field(field).finish(); }
    friend bool operator==(const UnknownField&, const UnknownField&) = default;
  };
  struct FieldType {
    std::string field;
    void fmt_debug(Formatter& f) const { f.debug_tuple("FieldType").field(field).finish(); }
    friend bool operator==(const FieldType&, const FieldType&) = default;
  };
  struct UnknownPageType {
    std::string type;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnknownPageType").field(type).finish(); }
    friend bool operator==(const UnknownPageType&, const UnknownPageType&) = default;
  };
  struct InvalidRange {
    uint64_t t_min = 0;
    uint64_t t_max = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("InvalidRange").field("t_min", t_min).field("t_max", t_max).finish();
    }
    friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
  };
  // The entry's start and the page's t_min.
  struct EntryBelowPageStart {
    uint64_t t_start = 0;
    uint64_t t_min = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("EntryBelowPageStart").field("t_start", t_start).field("t_min", t_min).finish();
    }
    friend bool operator==(const EntryBelowPageStart&, const EntryBelowPageStart&) = default;
  };
  struct EntryTooShort {
    std::string entry;
    uint64_t expected_min = 0;
    uint64_t actual = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("EntryTooShort")
          .field("entry", entry)
          .field("expected_min", expected_min)
          .field("actual", actual)
          .finish();
    }
    friend bool operator==(const EntryTooShort&, const EntryTooShort&) = default;
  };
  // The page's modality, the Object kind it implies and the kind of the Track
  // it was reached through.
  struct ObjectKindMismatch {
    std::string modality;
    ObjectKind derived = ObjectKind::Fragment;
    ObjectKind resolved = ObjectKind::Fragment;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("ObjectKindMismatch")
          .field("modality", modality)
          .field("derived", derived)
          .field("resolved", resolved)
          .finish();
    }
    friend bool operator==(const ObjectKindMismatch& a, const ObjectKindMismatch& b) {
      return a.modality == b.modality && a.derived == b.derived && a.resolved == b.resolved;
    }
  };
  // `expected` is the parent's modality, `actual` the page's.
  struct ModalityMismatch {
    std::string expected;
    std::string actual;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("ModalityMismatch").field("expected", expected).field("actual", actual).finish();
    }
    friend bool operator==(const ModalityMismatch&, const ModalityMismatch&) = default;
  };
  // A TrackError's display text.
  struct VideoItem {
    std::string text;
    void fmt_debug(Formatter& f) const { f.debug_tuple("VideoItem").field(text).finish(); }
    friend bool operator==(const VideoItem&, const VideoItem&) = default;
  };
  struct Multihash {
    MultihashError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("Multihash").field(error).finish(); }
    friend bool operator==(const Multihash&, const Multihash&) = default;
  };
  struct SpatialKey {
    SpatialKeyParseError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("SpatialKey").field(error).finish(); }
    friend bool operator==(const SpatialKey&, const SpatialKey&) = default;
  };
  struct CborEncode {
    CanonicalCborError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("CborEncode").field(error).finish(); }
    friend bool operator==(const CborEncode&, const CborEncode&) = default;
  };
  using Fields = std::variant<std::monostate, Cbor, MissingField, UnknownField, FieldType, UnknownPageType,
                              InvalidRange, EntryBelowPageStart, EntryTooShort, ObjectKindMismatch, ModalityMismatch,
                              VideoItem, Multihash, SpatialKey, CborEncode>;

  IndexPageError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : IndexPageError(Kind::Cbor, Cbor{std::move(e)}) {}
  IndexPageError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : IndexPageError(Kind::Multihash, Multihash{std::move(e)}) {}
  IndexPageError(SpatialKeyParseError e)  // NOLINT(google-explicit-constructor)
      : IndexPageError(Kind::SpatialKey, SpatialKey{std::move(e)}) {}

  // The variants without fields.
  static IndexPageError of(Kind kind) { return IndexPageError(kind); }
  static IndexPageError missing_field(std::string field) {
    return IndexPageError(Kind::MissingField, MissingField{std::move(field)});
  }
  static IndexPageError unknown_field(std::string field) {
    return IndexPageError(Kind::UnknownField, UnknownField{std::move(field)});
  }
  static IndexPageError field_type(std::string field) {
    return IndexPageError(Kind::FieldType, FieldType{std::move(field)});
  }
  static IndexPageError unknown_page_type(std::string type) {
    return IndexPageError(Kind::UnknownPageType, UnknownPageType{std::move(type)});
  }
  static IndexPageError invalid_range(uint64_t t_min, uint64_t t_max) {
    return IndexPageError(Kind::InvalidRange, InvalidRange{t_min, t_max});
  }
  static IndexPageError entry_below_page_start(uint64_t t_start, uint64_t t_min) {
    return IndexPageError(Kind::EntryBelowPageStart, EntryBelowPageStart{t_start, t_min});
  }
  static IndexPageError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
    return IndexPageError(Kind::EntryTooShort, EntryTooShort{std::move(entry), expected_min, actual});
  }
  static IndexPageError object_kind_mismatch(std::string modality, ObjectKind derived, ObjectKind resolved) {
    return IndexPageError(Kind::ObjectKindMismatch, ObjectKindMismatch{std::move(modality), derived, resolved});
  }
  static IndexPageError modality_mismatch(std::string expected, std::string actual) {
    return IndexPageError(Kind::ModalityMismatch, ModalityMismatch{std::move(expected), std::move(actual)});
  }
  // A TrackError's display text.
  static IndexPageError video_item(std::string text) {
    return IndexPageError(Kind::VideoItem, VideoItem{std::move(text)});
  }
  static IndexPageError cbor_encode(CanonicalCborError e) {
    return IndexPageError(Kind::CborEncode, CborEncode{std::move(e)});
  }

  Kind kind() const { return kind_; }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  // The wrapped errors: Cbor and CborEncode, Multihash, SpatialKey.
  const CanonicalCborError* cbor_error() const {
    if (const auto* e = get<Cbor>()) return &e->error;
    if (const auto* e = get<CborEncode>()) return &e->error;
    return nullptr;
  }
  const MultihashError* multihash_error() const {
    const auto* e = get<Multihash>();
    return e != nullptr ? &e->error : nullptr;
  }
  const SpatialKeyParseError* spatial_key_error() const {
    const auto* e = get<SpatialKey>();
    return e != nullptr ? &e->error : nullptr;
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexPageError&, const IndexPageError&) = default;

 private:
  // The fields of this error's own kind (a kind made through of() has none).
  template <class F>
  const F& own() const {
    return kind_fields<F>(fields_);
  }

  explicit IndexPageError(Kind kind, Fields fields = {}) : kind_(kind), fields_(std::move(fields)) {}
  Kind kind_;
  Fields fields_;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexChild&, const IndexChild&) = default;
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
  static Result<IndexPage, TrackResolutionError> decode_hash_checked(ObjectKind object_kind, std::string_view modality,
                                                                     ByteView bytes);
  static Result<IndexPage, TrackResolutionError> decode_hash_checked(const ResolvedTrackEntry& entry, ByteView bytes) {
    return decode_hash_checked(entry.object_kind, entry.modality, bytes);
  }
  // A page of a VideoItem's Fragment index, reached through the VideoItem
  // Track `entry`: its leaves are Fragment entries with times relative to
  // the item's start, ordered and disjoint as inline Fragments are.
  static Result<IndexPage, TrackResolutionError> decode_video_item(const ResolvedTrackEntry& entry,
                                                                   const Multihash& address, ByteView bytes);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexPage&, const IndexPage&) = default;
};

}  // namespace kelvora
