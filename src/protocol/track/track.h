// Track objects: the records a Track carries about its object index that the
// index page and VideoItem codecs share — the reference to a paged index tree
// and the check of a modality's built-in Object kind against the kind the
// registry resolved.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/debug.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"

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

}  // namespace kelvora
