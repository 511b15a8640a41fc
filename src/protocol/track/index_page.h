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

  IndexPageError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Cbor), cbor_(std::move(e)) {}
  IndexPageError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Multihash), multihash_(std::move(e)) {}
  IndexPageError(SpatialKeyParseError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::SpatialKey), spatial_key_(std::move(e)) {}

  // The variants without fields.
  static IndexPageError of(Kind kind) { return IndexPageError(kind); }
  static IndexPageError missing_field(std::string field) { return with_text(Kind::MissingField, std::move(field)); }
  static IndexPageError unknown_field(std::string field) { return with_text(Kind::UnknownField, std::move(field)); }
  static IndexPageError field_type(std::string field) { return with_text(Kind::FieldType, std::move(field)); }
  static IndexPageError unknown_page_type(std::string type) {
    return with_text(Kind::UnknownPageType, std::move(type));
  }
  static IndexPageError invalid_range(uint64_t t_min, uint64_t t_max) {
    return with_numbers(Kind::InvalidRange, t_min, t_max);
  }
  static IndexPageError entry_below_page_start(uint64_t t_start, uint64_t t_min) {
    return with_numbers(Kind::EntryBelowPageStart, t_start, t_min);
  }
  static IndexPageError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual) {
    IndexPageError e = with_numbers(Kind::EntryTooShort, expected_min, actual);
    e.text_ = std::move(entry);
    return e;
  }
  static IndexPageError object_kind_mismatch(std::string modality, ObjectKind derived, ObjectKind resolved) {
    IndexPageError e = with_text(Kind::ObjectKindMismatch, std::move(modality));
    e.derived_ = derived;
    e.resolved_ = resolved;
    return e;
  }
  // `expected` is the parent's modality, `actual` the page's.
  static IndexPageError modality_mismatch(std::string expected, std::string actual) {
    IndexPageError e = with_text(Kind::ModalityMismatch, std::move(expected));
    e.text2_ = std::move(actual);
    return e;
  }
  // A TrackError's display text.
  static IndexPageError video_item(std::string text) { return with_text(Kind::VideoItem, std::move(text)); }
  static IndexPageError cbor_encode(CanonicalCborError e) {
    IndexPageError out(Kind::CborEncode);
    out.cbor_ = std::move(e);
    return out;
  }

  Kind kind() const { return kind_; }
  // MissingField, UnknownField, FieldType, UnknownPageType, VideoItem.
  const std::string& text() const { return text_; }
  // EntryTooShort.
  const std::string& entry() const { return text_; }
  uint64_t expected_min() const { return a_; }
  uint64_t actual() const { return b_; }
  // InvalidRange.
  uint64_t t_min() const { return kind_ == Kind::EntryBelowPageStart ? b_ : a_; }
  uint64_t t_max() const { return b_; }
  // EntryBelowPageStart (and its t_min above).
  uint64_t t_start() const { return a_; }
  // ObjectKindMismatch.
  const std::string& modality() const { return text_; }
  ObjectKind derived() const { return derived_; }
  ObjectKind resolved() const { return resolved_; }
  // ModalityMismatch.
  const std::string& expected_modality() const { return text_; }
  const std::string& actual_modality() const { return text2_; }
  // Cbor and CborEncode, Multihash, SpatialKey: the wrapped error.
  const CanonicalCborError* cbor_error() const { return cbor_ ? &*cbor_ : nullptr; }
  const MultihashError* multihash_error() const { return multihash_ ? &*multihash_ : nullptr; }
  const SpatialKeyParseError* spatial_key_error() const { return spatial_key_ ? &*spatial_key_ : nullptr; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexPageError& a, const IndexPageError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.text2_ == b.text2_ && a.a_ == b.a_ && a.b_ == b.b_ &&
           a.derived_ == b.derived_ && a.resolved_ == b.resolved_ && a.cbor_ == b.cbor_ &&
           a.multihash_ == b.multihash_ && a.spatial_key_ == b.spatial_key_;
  }

 private:
  explicit IndexPageError(Kind kind) : kind_(kind) {}
  static IndexPageError with_text(Kind kind, std::string text) {
    IndexPageError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static IndexPageError with_numbers(Kind kind, uint64_t a, uint64_t b) {
    IndexPageError e(kind);
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  Kind kind_;
  std::string text_;
  std::string text2_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  ObjectKind derived_ = ObjectKind::Fragment;
  ObjectKind resolved_ = ObjectKind::Fragment;
  std::optional<CanonicalCborError> cbor_;
  std::optional<MultihashError> multihash_;
  std::optional<SpatialKeyParseError> spatial_key_;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const IndexPage&, const IndexPage&) = default;
};

}  // namespace kelvora
