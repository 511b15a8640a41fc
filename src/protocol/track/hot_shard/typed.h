// Hot shard objects: the buffers of recent appends that are queryable before
// they are flushed into a cold Track. `HotShard` (version 1, per embedding
// modality, read leniently) and `TypedHotShard` (version 2, per scalar or
// text field, closed and canonical).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct HotShardErrorSpec {
  KELVORA_ERROR_KINDS(NotAMap, MissingField, FieldType, UnsupportedVersion, Cbor);

  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, field));
  // A field name, or one of the check names "CLOSED map", "items order",
  // "typed payload", "canonical bytes".
  KELVORA_ERROR_KIND_TUPLE(FieldType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedVersion, (uint64_t, version));
  KELVORA_ERROR_KIND_TUPLE(Cbor, (std::string, message));
  using Fields = std::variant<std::monostate, MissingField, FieldType, UnsupportedVersion, Cbor>;
};

class HotShardError : public ErrorFamily<HotShardError, HotShardErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static HotShardError not_a_map();
  static HotShardError missing_field(std::string field);
  static HotShardError field_type(std::string field);
  static HotShardError unsupported_version(uint64_t version);
  static HotShardError cbor(std::string message);

  std::string display() const;
  KELVORA_ERROR_FAMILY(HotShardError);
};

// The value type of a typed hot shard (and of scalar fields).
class ScalarType {
 public:
  enum class Value : uint8_t { Int, Float, Bool, String, Categorical, Timestamp };
  using enum Value;
  static constexpr size_t kCount = 6;

  constexpr ScalarType(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // "int", "float", "bool", "string", "categorical", "timestamp".
  std::string_view as_wire_str() const;
  static std::optional<ScalarType> from_name(std::string_view name);
  // Whether `payload` is a valid encoded value of this type: 8 bytes
  // little-endian for int and timestamp, 8 bytes of a finite double for
  // float, one byte 0 or 1 for bool, UTF-8 for string and categorical.
  bool is_valid_payload(ByteView payload) const;

  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

struct HotShardItem {
  uint64_t anchor = 0;
  std::vector<uint8_t> payload;
  friend bool operator==(const HotShardItem&, const HotShardItem&) = default;
};

// Version 1: the buffered appends of one embedding modality.
struct HotShard {
  static constexpr uint64_t kVersion = 1;

  // The cold Track the samples will be flushed into.
  Multihash parent_track;
  uint64_t published_at = 0;
  uint32_t flush_threshold = 0;
  uint32_t ttl_seconds = 0;
  // In buffer order; payloads are opaque here.
  std::vector<HotShardItem> items;

  // Lenient reader: any well-formed CBOR, fields by first occurrence, other
  // keys and key order ignored.
  static Result<HotShard, HotShardError> decode(ByteView bytes);

  friend bool operator==(const HotShard&, const HotShard&) = default;
};

struct TypedHotShardItem {
  std::vector<uint8_t> payload;
  uint64_t anchor = 0;
  friend bool operator==(const TypedHotShardItem&, const TypedHotShardItem&) = default;
};

// Version 2: the buffered values of one scalar or text field, the hot half of
// a hot-overlay Track index.
struct TypedHotShard {
  static constexpr uint64_t kVersion = 2;

  // Anchors strictly increasing, none equal to 2^64 - 1.
  std::vector<TypedHotShardItem> items;
  uint64_t published_at = 0;
  // At least 1.
  uint32_t flush_threshold = 1;
  uint32_t ttl_seconds = 0;
  ScalarType field_kind = ScalarType::Int;
  Multihash parent_track;

  Result<std::vector<uint8_t>, HotShardError> to_canonical_cbor() const;
  // Closed reader: exactly the seven keys, canonical bytes only.
  static Result<TypedHotShard, HotShardError> decode(ByteView bytes);

  friend bool operator==(const TypedHotShard&, const TypedHotShard&) = default;
};

}  // namespace kelvora
