// Track objects: the Track record with its object index forms, their
// canonical codec and TrackObjectError; the leaf entry records that inline
// indexes share with index pages; the reference to a paged index tree; the
// check of a modality's built-in Object kind against the kind the registry
// resolved; TrackResolutionError, the error of every verified read of a
// Track, an index page or a VideoItem object; the verified Track reads; and
// the check of a Track about to be written against its entry
// (TrackHandleError).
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
#include "core/spatial_key.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/track/leaf_entry.h"

namespace kelvora {

// The reference to a paged index tree. The counts describe the tree's shape;
// readers carry them and bound their walks by them, and never size memory
// from them.
struct PagedReference {
  Multihash root;
  uint64_t page_count = 0;
  uint64_t total_items = 0;
  uint32_t tree_height = 0;
  // The largest number of children an internal page may hold.
  uint32_t fanout = 0;

  KELVORA_DEBUG_STRUCT(PagedReference, root, page_count, total_items, tree_height, fanout);
};

// Why a modality's built-in Object kind does not admit the resolved one.
struct ObjectKindCheckErrorSpec {
  KELVORA_ERROR_KINDS(Malformed, Mismatch);

  KELVORA_ERROR_KIND_STRUCT(Malformed, (std::string, modality));
  // The tag's built-in kind and the kind it was held against.
  KELVORA_ERROR_KIND_STRUCT(Mismatch, (std::string, modality), (ObjectKind, derived), (ObjectKind, resolved));
  using Fields = std::variant<std::monostate, Malformed, Mismatch>;
};

class ObjectKindCheckError : public ErrorFamily<ObjectKindCheckError, ObjectKindCheckErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static ObjectKindCheckError malformed(std::string modality);
  static ObjectKindCheckError mismatch(std::string modality, ObjectKind derived, ObjectKind resolved);
  KELVORA_ERROR_FAMILY(ObjectKindCheckError);
};

// Parses `modality` and returns `resolved` when the tag has no built-in
// Object kind or its built-in kind is `resolved`. An unparsable tag is
// Malformed; a built-in kind other than `resolved` is Mismatch.
Result<ObjectKind, ObjectKindCheckError> check_object_kind(std::string_view modality, ObjectKind resolved);

// The variant name of a kind, as messages print it (Fragment,
// TimeBucketedBatch, ...).
std::string object_kind_name(ObjectKind kind);
std::string track_kind_name(TrackKind kind);

// The error of every verified read of a Track, an index page or a VideoItem
// object: wrong bytes for the address, a refusal of the decoder (carried as
// its display text), or a disagreement with the Manifest entry.
struct TrackResolutionErrorSpec {
  KELVORA_ERROR_KINDS(Address, Track, Page, VideoItem, Mismatch);

  // Both as base32 texts: the address asked for and the hash of the bytes.
  KELVORA_ERROR_KIND_STRUCT(Address, (std::string, entry), (std::string, actual));
  // Track, Page, VideoItem: the decoder's display text.
  KELVORA_ERROR_KIND_TUPLE(Track, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(Page, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(VideoItem, (std::string, text));
  KELVORA_ERROR_KIND_TUPLE(Mismatch, (TrackTypeError, error));
  using Fields = std::variant<std::monostate, Address, Track, Page, VideoItem, Mismatch>;
};

class TrackResolutionError : public ErrorFamily<TrackResolutionError, TrackResolutionErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  TrackResolutionError(TrackTypeError e);  // NOLINT(google-explicit-constructor)
  static TrackResolutionError address(std::string entry, std::string actual);
  static TrackResolutionError track(std::string text);
  static TrackResolutionError page(std::string text);
  static TrackResolutionError video_item(std::string text);

  std::string display() const;
  KELVORA_ERROR_FAMILY(TrackResolutionError);
};

struct UnbucketedEntry {
  Multihash item_hash;
  uint64_t time_anchor = 0;

  KELVORA_DEBUG_STRUCT(UnbucketedEntry, item_hash, time_anchor);
};

// The reference to a scalar B-tree. Like PagedReference, its counts are
// carried and bound walks, never size memory.
struct ScalarBTreeReference {
  Multihash root;
  uint64_t page_count = 0;
  uint64_t total_entries = 0;
  uint32_t tree_height = 0;

  KELVORA_DEBUG_STRUCT(ScalarBTreeReference, root, page_count, total_entries, tree_height);
};

// Why a Track could not be decoded or encoded.
struct TrackObjectErrorSpec {
  KELVORA_ERROR_KINDS(KindMismatch, Cbor, NotAMap, NonStringKey, MissingField, UnknownField, FieldType, InvalidCoverage,
                      InvalidEntryExtent, MalformedObjectIndex, ObjectIndexBeforeModality, MalformedModality,
                      KindNotDerivable, VideoItemTrack, EntryTooShort, BadHash, BadSpatialKey, IntegerOverflow,
                      IntegerOutOfRange);

  // One struct per kind, fields or none, so that of() names any kind.
  // The kind an index implies and the kind the registry declares for the
  // Track's modality.
  KELVORA_ERROR_KIND_STRUCT(KindMismatch, (std::string, modality), (ObjectKind, index_kind), (ObjectKind, registry_kind));
  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  struct NotAMap {
    KELVORA_ERROR_TUPLE(NotAMap);
  };
  struct NonStringKey {
    KELVORA_ERROR_TUPLE(NonStringKey);
  };
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  // The field, or the role of the value, that had another CBOR type.
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(InvalidCoverage, (uint64_t, t_min, 0), (uint64_t, t_max, 0));
  struct InvalidEntryExtent {
    KELVORA_ERROR_TUPLE(InvalidEntryExtent);
  };
  struct MalformedObjectIndex {
    KELVORA_ERROR_TUPLE(MalformedObjectIndex);
  };
  struct ObjectIndexBeforeModality {
    KELVORA_ERROR_TUPLE(ObjectIndexBeforeModality);
  };
  struct MalformedModality {
    KELVORA_ERROR_TUPLE(MalformedModality);
  };
  struct KindNotDerivable {
    KELVORA_ERROR_TUPLE(KindNotDerivable);
  };
  struct VideoItemTrack {
    KELVORA_ERROR_TUPLE(VideoItemTrack);
  };
  // The entry's list name, the fewest fields it takes, the fields it had.
  KELVORA_ERROR_KIND_STRUCT(EntryTooShort, (std::string, entry), (uint64_t, expected_min, 0), (uint64_t, actual, 0));
  KELVORA_ERROR_KIND_TUPLE(BadHash, (MultihashError, error));
  KELVORA_ERROR_KIND_TUPLE(BadSpatialKey, (SpatialKeyParseError, error));
  struct IntegerOverflow {
    KELVORA_ERROR_TUPLE(IntegerOverflow);
  };
  struct IntegerOutOfRange {
    KELVORA_ERROR_TUPLE(IntegerOutOfRange);
  };
  using Fields = std::variant<std::monostate, KindMismatch, Cbor, NotAMap, NonStringKey, MissingField, UnknownField,
                              FieldType, InvalidCoverage, InvalidEntryExtent, MalformedObjectIndex,
                              ObjectIndexBeforeModality, MalformedModality, KindNotDerivable, VideoItemTrack,
                              EntryTooShort, BadHash, BadSpatialKey, IntegerOverflow, IntegerOutOfRange>;
};

class TrackObjectError : public ErrorFamily<TrackObjectError, TrackObjectErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  TrackObjectError(CanonicalCborError e);    // NOLINT(google-explicit-constructor)
  TrackObjectError(MultihashError e);        // NOLINT(google-explicit-constructor)
  TrackObjectError(SpatialKeyParseError e);  // NOLINT(google-explicit-constructor)

  static TrackObjectError kind_mismatch(std::string modality, ObjectKind index_kind, ObjectKind registry_kind);
  static TrackObjectError missing_field(std::string field);
  static TrackObjectError unknown_field(std::string field);
  static TrackObjectError field_type(std::string field);
  static TrackObjectError invalid_coverage(uint64_t t_min, uint64_t t_max);
  static TrackObjectError entry_too_short(std::string entry, uint64_t expected_min, uint64_t actual);
  // Any kind from its fields: TrackObjectError::of(TrackObjectError::NotAMap{}).
  template <class F>
  static TrackObjectError of(F fields) {
    return TrackObjectError(std::move(fields));
  }

  std::string display() const;
  KELVORA_ERROR_FAMILY(TrackObjectError);
};

// A Track's leaf entries, one list of one storage kind. The alternative's
// position is the variant order Fragment, SpatialBucket, TimeBatch,
// Unbucketed, GraphPage, Constant, ScalarBucket.
class TrackEntries {
 public:
  using Entries = std::variant<std::vector<FragmentEntry>, std::vector<SpatialBucketEntry>,
                               std::vector<TimeBatchEntry>, std::vector<UnbucketedEntry>, std::vector<Multihash>,
                               Multihash, std::vector<ScalarBucketEntry>>;

  TrackEntries(std::vector<FragmentEntry> v) : entries_(std::move(v)) {}        // NOLINT
  TrackEntries(std::vector<SpatialBucketEntry> v) : entries_(std::move(v)) {}   // NOLINT
  TrackEntries(std::vector<TimeBatchEntry> v) : entries_(std::move(v)) {}       // NOLINT
  TrackEntries(std::vector<UnbucketedEntry> v) : entries_(std::move(v)) {}      // NOLINT
  TrackEntries(std::vector<ScalarBucketEntry> v) : entries_(std::move(v)) {}    // NOLINT
  static TrackEntries graph_pages(std::vector<Multihash> pages) { return TrackEntries(Entries(std::move(pages))); }
  static TrackEntries constant(Multihash object) { return TrackEntries(Entries(object)); }

  // The ObjectKind the list stands for.
  ObjectKind object_kind() const;
  const Entries& entries() const { return entries_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&entries_);
  }

  // Fragment, SpatialBucket, TimeBatch, Unbucketed, GraphPage, Constant or
  // ScalarBucket.
  std::string_view kind_name() const;
  // What an error names of the list: its kind and how many entries it holds,
  // "GraphPage(3 entries)"; a Constant as its debug text. Its length does not
  // grow with the list.
  std::string summary() const;
  // Fragment([..]), SpatialBucket([..]), ..., GraphPage([..]), Constant(Multihash(..)), ScalarBucket([..]).
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TrackEntries&, const TrackEntries&) = default;

 private:
  explicit TrackEntries(Entries entries) : entries_(std::move(entries)) {}
  Entries entries_;
};

// The index of a Track's Objects: Inline, Paged, ScalarBTree or HotOverlay.
class ObjectIndex {
 public:
  // A cold scalar Track joined to a typed hot shard.
  struct HotOverlay {
    Multihash base_track;
    Multihash hot_shard;
    friend bool operator==(const HotOverlay&, const HotOverlay&) = default;
  };
  enum class Form { Inline, Paged, ScalarBTree, HotOverlay };
  using Value = std::variant<TrackEntries, PagedReference, ScalarBTreeReference, HotOverlay>;

  ObjectIndex(TrackEntries v) : value_(std::move(v)) {}           // NOLINT(google-explicit-constructor)
  ObjectIndex(PagedReference v) : value_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  ObjectIndex(ScalarBTreeReference v) : value_(std::move(v)) {}   // NOLINT(google-explicit-constructor)
  ObjectIndex(HotOverlay v) : value_(std::move(v)) {}             // NOLINT(google-explicit-constructor)

  Form form() const { return static_cast<Form>(value_.index()); }
  const Value& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }

  // The ObjectKind the index implies; none for Paged, whose pages carry
  // their own.
  std::optional<ObjectKind> object_kind() const;
  // The value of a Track's "object_index" key.
  Result<CborValue, TrackObjectError> to_value() const;
  // Length of the canonical encoding of to_value().
  Result<uint64_t, TrackObjectError> encoded_len() const;

  // What an error names of the index: an inline list as TrackEntries::summary
  // gives it, "Inline(GraphPage(3 entries))", any other form as its debug
  // text. Its length does not grow with the index.
  std::string summary() const;
  // Inline(..), Paged(..), ScalarBTree(..), HotOverlay { base_track: .., hot_shard: .. }.
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ObjectIndex&, const ObjectIndex&) = default;

 private:
  Value value_;
};

// Why a Track about to be written does not fit the entry it is written
// for: its own encoding failed (Object), or it states another modality or
// Timeline than the entry (Handle).
struct TrackHandleErrorSpec {
  KELVORA_ERROR_KINDS(Object, Handle);

  KELVORA_ERROR_KIND_TUPLE(Object, (TrackObjectError, error));
  KELVORA_ERROR_KIND_TUPLE(Handle, (TrackTypeError, error));
  using Fields = std::variant<std::monostate, Object, Handle>;
};

class TrackHandleError : public ErrorFamily<TrackHandleError, TrackHandleErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  TrackHandleError(TrackObjectError e);  // NOLINT(google-explicit-constructor)
  TrackHandleError(TrackTypeError e);    // NOLINT(google-explicit-constructor)

  std::string display() const;
  KELVORA_ERROR_FAMILY(TrackHandleError);
};

// The VideoItem Track and its error, in protocol/track/video_item.h.
struct KeyedTrack;
class TrackError;

namespace track {

// The bytes fetched for `address` must hash to it, else Address with both
// base32 texts. Every verified read runs this before it parses anything.
Result<void, TrackResolutionError> verify_address(const Multihash& address, ByteView bytes);

}  // namespace track

// The records of one field, of one modality, on one Timeline over the
// half-open extent [t_min, t_max), with the index of the Objects that hold
// them.
struct Track {
  // The ModalityTag text, parsed only when the index needs its Object kind.
  std::string modality;
  Multihash timeline;
  uint64_t t_min = 0;
  uint64_t t_max = 0;
  ObjectIndex object_index;
  // The initialization segment of a media Track.
  std::optional<Multihash> init_segment;

  // Decodes a Track whose modality the registry resolved to `resolved`; that
  // kind chooses the layout of an inline index.
  static Result<Track, TrackObjectError> decode(ByteView bytes, ObjectKind resolved);

  // Reads the bytes fetched for `entry`: they must hash to entry.address
  // (whatever the entry's form), decode under entry.object_kind, and agree
  // with the entry (track::check_entry).
  static Result<Track, TrackResolutionError> decode_verified(const ResolvedTrackEntry& entry, ByteView bytes);
  // decode_verified without hashing, for a caller that has itself just
  // checked these very bytes against entry.address (a verified connector
  // read, the write queue's own bytes). Bytes from anywhere else go through
  // decode_verified.
  static Result<Track, TrackResolutionError> decode_hash_checked(const ResolvedTrackEntry& entry, ByteView bytes);

  // The VideoItem Track counterparts (defined with KeyedTrack): the address
  // check, then the keyed format, KeyedTrack::validate and the entry check.
  // Format refusals are the Track kind carrying the TrackError's text.
  static Result<KeyedTrack, TrackResolutionError> decode_keyed(const ResolvedTrackEntry& entry, ByteView bytes);
  static Result<KeyedTrack, TrackResolutionError> decode_keyed_hash_checked(const ResolvedTrackEntry& entry,
                                                                            ByteView bytes);
  // The canonical bytes of a VideoItem Track whose registry declares `track`
  // and `object` (continuous / video-item, else WrongResolvedType).
  static Result<std::vector<uint8_t>, TrackError> encode_keyed(const KeyedTrack& keyed, TrackKind track,
                                                               ObjectKind object);

  // Holds a Track about to be written against its entry: modality, then
  // (unless the entry is bare) Timeline, then encode_for_kind with the
  // entry's object kind.
  static Result<cbor::CanonicalLen, TrackHandleError> check_modality_and_index(const ResolvedTrackEntry& entry,
                                                                               const Track& track);
  // The Track's canonical value and its encoded length, once its index is
  // found to hold Objects of `wanted` (a paged index is not checked here).
  Result<cbor::CanonicalLen, TrackObjectError> encode_for_kind(ObjectKind wanted) const;
  // The Track's map, keys unsorted.
  Result<CborValue, TrackObjectError> to_value() const;
  // The Track's canonical bytes, its index held against the ObjectKind the
  // registry declares. The caller hashes them for the address.
  Result<std::vector<uint8_t>, TrackObjectError> encode_with_init_segment(ObjectKind declared) const;

  KELVORA_DEBUG_STRUCT(Track, modality, timeline, t_min, t_max, object_index, init_segment);
};

}  // namespace kelvora
