// ItemManifest: one payload stored as content-addressed chunk objects, listed
// in payload order with their sizes, and the payload's total length.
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
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct ItemManifestErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingField, UnknownField, FieldType, EmptyChunks,
                      TotalSizeMismatch, IntegerOutOfRange, Multihash);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(TotalSizeMismatch, (uint64_t, declared, 0), (uint64_t, sum, 0));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  using Fields =
      std::variant<std::monostate, Cbor, MissingField, UnknownField, FieldType, TotalSizeMismatch, Multihash>;
};

class ItemManifestError : public ErrorFamily<ItemManifestError, ItemManifestErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  ItemManifestError(CanonicalCborError e);  // NOLINT(google-explicit-constructor)
  ItemManifestError(MultihashError e);      // NOLINT(google-explicit-constructor)
  static ItemManifestError not_a_map();
  static ItemManifestError non_string_key();
  static ItemManifestError missing_field(std::string field);
  static ItemManifestError unknown_field(std::string field);
  static ItemManifestError field_type(std::string field);
  static ItemManifestError empty_chunks();
  static ItemManifestError total_size_mismatch(uint64_t declared, uint64_t sum);
  static ItemManifestError integer_out_of_range();

  std::string display() const;
  KELVORA_ERROR_FAMILY(ItemManifestError);
};

struct ItemChunk {
  // Length of the chunk in bytes.
  uint64_t size = 0;
  // Address of the chunk object.
  Multihash hash;

  KELVORA_DEBUG_STRUCT(ItemChunk, size, hash);
};

struct ItemManifest {
  // Equal to the sum of the chunk sizes.
  uint64_t total_size = 0;
  // In payload order; at least one.
  std::vector<ItemChunk> chunks;

  Result<std::vector<uint8_t>, ItemManifestError> to_canonical_cbor() const;
  static Result<ItemManifest, ItemManifestError> decode(ByteView bytes);

  KELVORA_DEBUG_STRUCT(ItemManifest, total_size, chunks);
};

}  // namespace kelvora
