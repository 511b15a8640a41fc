// Federation manifests: one dataset split into logical shards, each naming
// the Manifest that holds its data, its replicas and the part of the anchor
// space it covers. Stored under `federation-manifests/`, named by the
// federation refs under `federation-refs/`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct FederationErrorSpec {
  KELVORA_ERROR_KINDS(CanonicalCbor, Multihash, NonTextKey, MissingField, UnknownField, DuplicateField, WrongType,
                      IntegerOverflow, UnsupportedVersion, NoShards, InvalidQuorum, NoReplicas, InvalidId,
                      NotCanonicalOrder, InvalidAnchorRange, UnknownScope);

  KELVORA_ERROR_KIND_TUPLE(CanonicalCbor, (CanonicalCborError, error));
  KELVORA_ERROR_KIND_TUPLE(Multihash, (MultihashError, error));
  // `context` names where the value was read ("scope(all)", "shard.replicas", …).
  KELVORA_ERROR_KIND_TUPLE(NonTextKey, (std::string, context));
  KELVORA_ERROR_KIND_TUPLE(MissingField, (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(UnknownField, (std::string, context), (std::string, key));
  KELVORA_ERROR_KIND_STRUCT(DuplicateField, (std::string, context), (std::string, key));
  KELVORA_ERROR_KIND_TUPLE(WrongType, (std::string, context));
  KELVORA_ERROR_KIND_TUPLE(IntegerOverflow, (std::string, context));
  KELVORA_ERROR_KIND_TUPLE(UnsupportedVersion, (uint32_t, version));
  KELVORA_ERROR_KIND_STRUCT(InvalidQuorum, (uint32_t, quorum, 0), (uint64_t, shards, 0));
  KELVORA_ERROR_KIND_TUPLE(NoReplicas, (std::string, shard_id));
  // `id_kind` is "shard id" or "replica id"; the debug form names it `kind`.
  struct InvalidId {
    std::string id_kind;
    std::string id;
    static constexpr Kind kKind = Kind::InvalidId;
    void fmt_debug(Formatter& f) const { f.debug_struct("InvalidId").field("kind", id_kind).field("id", id).finish(); }
    friend bool operator==(const InvalidId&, const InvalidId&) = default;
  };
  // `list` is "parents", "shards" or "replicas".
  KELVORA_ERROR_KIND_TUPLE(NotCanonicalOrder, (std::string, list));
  KELVORA_ERROR_KIND_STRUCT(InvalidAnchorRange, (uint64_t, start, 0), (uint64_t, end, 0));
  KELVORA_ERROR_KIND_TUPLE(UnknownScope, (std::string, scope));
  using Fields = std::variant<std::monostate, CanonicalCbor, Multihash, NonTextKey, MissingField, UnknownField,
                              DuplicateField, WrongType, IntegerOverflow, UnsupportedVersion, InvalidQuorum, NoReplicas,
                              InvalidId, NotCanonicalOrder, InvalidAnchorRange, UnknownScope>;
};

class FederationError : public ErrorFamily<FederationError, FederationErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  FederationError(CanonicalCborError e);  // NOLINT(google-explicit-constructor)
  FederationError(MultihashError e);      // NOLINT(google-explicit-constructor)
  static FederationError non_text_key(std::string context);
  static FederationError missing_field(std::string key);
  static FederationError unknown_field(std::string context, std::string key);
  static FederationError duplicate_field(std::string context, std::string key);
  static FederationError wrong_type(std::string context);
  static FederationError integer_overflow(std::string context);
  static FederationError unsupported_version(uint32_t version);
  static FederationError no_shards();
  static FederationError invalid_quorum(uint32_t quorum, uint64_t shards);
  static FederationError no_replicas(std::string shard_id);
  static FederationError invalid_id(std::string id_kind, std::string id);
  static FederationError not_canonical_order(std::string list);
  static FederationError invalid_anchor_range(uint64_t start, uint64_t end);
  static FederationError unknown_scope(std::string kind);

  // The kind's number, its place in declaration order.
  uint32_t code() const { return static_cast<uint32_t>(kind()); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(FederationError);
};

// The part of the anchor space a logical shard covers.
class FederationScope {
 public:
  enum class Kind { All, AnchorRange };

  static FederationScope all() { return FederationScope(Kind::All, 0, 0); }
  // Half-open [start, end).
  static FederationScope anchor_range(uint64_t start, uint64_t end) {
    return FederationScope(Kind::AnchorRange, start, end);
  }

  Kind kind() const { return kind_; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }

  static Result<FederationScope, FederationError> decode(const CborValue& value);
  CborValue to_value() const;
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FederationScope&, const FederationScope&) = default;

 private:
  FederationScope(Kind kind, uint64_t start, uint64_t end) : kind_(kind), start_(start), end_(end) {}
  Kind kind_;
  uint64_t start_;
  uint64_t end_;
};

struct FederationShard {
  std::string id;
  // The shard's Manifest.
  Multihash manifest;
  // At least one; strictly ascending by bytes.
  std::vector<std::string> replicas;
  FederationScope scope = FederationScope::all();

  static Result<FederationShard, FederationError> decode(const CborValue& value);
  static Result<std::vector<std::string>, FederationError> decode_replicas(const CborValue& value);
  KELVORA_DEBUG_STRUCT(FederationShard, id, manifest, replicas, scope);
};

struct FederationManifest {
  uint32_t version = 1;
  // Present exactly in version 2.
  std::optional<Multihash> router;
  Multihash schema;
  // 1 <= quorum <= number of shards.
  uint32_t quorum = 1;
  // Strictly ascending by bytes.
  std::vector<Multihash> parents;
  // At least one; strictly ascending by id.
  std::vector<FederationShard> shards;

  // Decodes canonical CBOR, applying every rule of the format, then validate.
  static Result<FederationManifest, FederationError> decode(ByteView bytes);
  // The structural rules: version and router, shards, quorum, orders, ids,
  // replicas and anchor ranges.
  static Result<void, FederationError> validate(const FederationManifest& manifest);
  static Result<std::vector<Multihash>, FederationError> read_parents(const CborValue& array);
  // Validates, then writes the canonical bytes the decoder accepts.
  Result<std::vector<uint8_t>, FederationError> to_canonical_cbor() const;

  KELVORA_DEBUG_STRUCT(FederationManifest, version, router, schema, quorum, parents, shards);
};

namespace federation {

// Closed-key rule: every key text, known and not repeated (in map order),
// then every known key present (in list order).
Result<void, FederationError> check_closed_map(const CborValue::Map& map, std::span<const std::string_view> known,
                                               std::string_view context);
// The value of a text key, or MissingField with the key.
Result<const CborValue*, FederationError> find_field(const CborValue::Map& map, std::string_view key);
// A byte string (else WrongType with the context) of 33 bytes tagged 0x1e.
Result<Multihash, FederationError> decode_multihash(const CborValue& value, std::string_view context);
// 1 to 64 bytes of [a-z0-9_-], the first a letter or a digit.
bool is_valid_id(std::string_view id);

}  // namespace federation
}  // namespace kelvora
