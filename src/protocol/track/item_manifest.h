// ItemManifest: one payload stored as content-addressed chunk objects, listed
// in payload order with their sizes, and the payload's total length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

class ItemManifestError {
 public:
  enum class Kind {
    Cbor,
    NotAMap,
    NonStringKey,
    MissingField,
    UnknownField,
    FieldType,
    EmptyChunks,
    TotalSizeMismatch,
    IntegerOutOfRange,
    Multihash,
  };

  ItemManifestError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Cbor), cbor_(std::move(e)) {}
  ItemManifestError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Multihash), multihash_(std::move(e)) {}
  static ItemManifestError not_a_map() { return ItemManifestError(Kind::NotAMap); }
  static ItemManifestError non_string_key() { return ItemManifestError(Kind::NonStringKey); }
  static ItemManifestError missing_field(std::string field) { return with_text(Kind::MissingField, std::move(field)); }
  static ItemManifestError unknown_field(std::string field) { return with_text(Kind::UnknownField, std::move(field)); }
  static ItemManifestError field_type(std::string field) { return with_text(Kind::FieldType, std::move(field)); }
  static ItemManifestError empty_chunks() { return ItemManifestError(Kind::EmptyChunks); }
  static ItemManifestError total_size_mismatch(uint64_t declared, uint64_t sum) {
    ItemManifestError e(Kind::TotalSizeMismatch);
    e.declared_ = declared;
    e.sum_ = sum;
    return e;
  }
  static ItemManifestError integer_out_of_range() { return ItemManifestError(Kind::IntegerOutOfRange); }

  Kind kind() const { return kind_; }
  // MissingField, UnknownField, FieldType.
  const std::string& field() const { return text_; }
  // TotalSizeMismatch.
  uint64_t declared() const { return declared_; }
  uint64_t sum() const { return sum_; }
  // The wrapped errors, which are also the sources of Cbor and Multihash.
  const CanonicalCborError* cbor_error() const { return cbor_ ? &*cbor_ : nullptr; }
  const MultihashError* multihash_error() const { return multihash_ ? &*multihash_ : nullptr; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const ItemManifestError&, const ItemManifestError&) = default;

 private:
  explicit ItemManifestError(Kind kind) : kind_(kind) {}
  static ItemManifestError with_text(Kind kind, std::string text) {
    ItemManifestError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  Kind kind_;
  std::string text_;
  uint64_t declared_ = 0;
  uint64_t sum_ = 0;
  std::optional<CanonicalCborError> cbor_;
  std::optional<MultihashError> multihash_;
};

struct ItemChunk {
  // Length of the chunk in bytes.
  uint64_t size = 0;
  // Address of the chunk object.
  Multihash hash;

  void fmt_debug(Formatter& f) const { f.debug_struct("ItemChunk").field("size", size).field("hash", hash).finish(); }
  friend bool operator==(const ItemChunk&, const ItemChunk&) = default;
};

struct ItemManifest {
  // Equal to the sum of the chunk sizes.
  uint64_t total_size = 0;
  // In payload order; at least one.
  std::vector<ItemChunk> chunks;

  Result<std::vector<uint8_t>, ItemManifestError> to_canonical_cbor() const;
  static Result<ItemManifest, ItemManifestError> decode(ByteView bytes);

  void fmt_debug(Formatter& f) const {
    f.debug_struct("ItemManifest").field("total_size", total_size).field("chunks", chunks).finish();
  }
  friend bool operator==(const ItemManifest&, const ItemManifest&) = default;
};

}  // namespace kelvora
