// Track objects: the records a Track carries about its object index that the
// index page and VideoItem codecs share — the reference to a paged index tree
// and the check of a modality's built-in Object kind against the kind the
// registry resolved — and TrackResolutionError, the error of every verified
// read of a Track, an index page or a VideoItem object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/registry.h"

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

  void fmt_debug(Formatter& f) const {
    f.debug_struct("PagedReference")
        .field("root", root)
        .field("page_count", page_count)
        .field("total_items", total_items)
        .field("tree_height", tree_height)
        .field("fanout", fanout)
        .finish();
  }
  friend bool operator==(const PagedReference&, const PagedReference&) = default;
};

// Why a modality's built-in Object kind does not admit the resolved one.
class ObjectKindCheckError {
 public:
  enum class Kind { Malformed, Mismatch };

  static ObjectKindCheckError malformed(std::string modality) {
    return ObjectKindCheckError(Kind::Malformed, std::move(modality), ObjectKind::Fragment, ObjectKind::Fragment);
  }
  static ObjectKindCheckError mismatch(std::string modality, ObjectKind derived, ObjectKind resolved) {
    return ObjectKindCheckError(Kind::Mismatch, std::move(modality), derived, resolved);
  }

  Kind kind() const { return kind_; }
  const std::string& modality() const { return modality_; }
  // Mismatch: the tag's built-in kind and the kind it was held against.
  ObjectKind derived() const { return derived_; }
  ObjectKind resolved() const { return resolved_; }

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ObjectKindCheckError& a, const ObjectKindCheckError& b) {
    return a.kind_ == b.kind_ && a.modality_ == b.modality_ && a.derived_ == b.derived_ && a.resolved_ == b.resolved_;
  }

 private:
  ObjectKindCheckError(Kind kind, std::string modality, ObjectKind derived, ObjectKind resolved)
      : kind_(kind), modality_(std::move(modality)), derived_(derived), resolved_(resolved) {}
  Kind kind_;
  std::string modality_;
  ObjectKind derived_;
  ObjectKind resolved_;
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
class TrackResolutionError {
 public:
  enum class Kind { Address, Track, Page, VideoItem, Mismatch };

  TrackResolutionError(TrackTypeError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Mismatch), mismatch_(std::move(e)) {}
  // Both as base32 texts: the address asked for and the hash of the bytes.
  static TrackResolutionError address(std::string entry, std::string actual) {
    TrackResolutionError e(Kind::Address, std::move(entry));
    e.actual_ = std::move(actual);
    return e;
  }
  static TrackResolutionError track(std::string text) { return TrackResolutionError(Kind::Track, std::move(text)); }
  static TrackResolutionError page(std::string text) { return TrackResolutionError(Kind::Page, std::move(text)); }
  static TrackResolutionError video_item(std::string text) {
    return TrackResolutionError(Kind::VideoItem, std::move(text));
  }

  Kind kind() const { return kind_; }
  // Address.
  const std::string& entry() const { return text_; }
  const std::string& actual() const { return actual_; }
  // Track, Page, VideoItem: the decoder's text.
  const std::string& text() const { return text_; }
  // Mismatch: the wrapped error, which is also its source.
  const TrackTypeError* source() const { return mismatch_ ? &*mismatch_ : nullptr; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const TrackResolutionError&, const TrackResolutionError&) = default;

 private:
  TrackResolutionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string actual_;
  std::optional<TrackTypeError> mismatch_;
};

}  // namespace kelvora
