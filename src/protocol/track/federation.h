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
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

class FederationError {
 public:
  // The discriminant is the variant's number.
  enum class Kind : uint32_t {
    CanonicalCbor = 0,
    Multihash = 1,
    NonTextKey = 2,
    MissingField = 3,
    UnknownField = 4,
    DuplicateField = 5,
    WrongType = 6,
    IntegerOverflow = 7,
    UnsupportedVersion = 8,
    NoShards = 9,
    InvalidQuorum = 10,
    NoReplicas = 11,
    InvalidId = 12,
    NotCanonicalOrder = 13,
    InvalidAnchorRange = 14,
    UnknownScope = 15,
  };

  FederationError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::CanonicalCbor), cbor_(std::move(e)) {}
  FederationError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Multihash), multihash_(std::move(e)) {}
  static FederationError non_text_key(std::string context) { return texts(Kind::NonTextKey, std::move(context), {}); }
  static FederationError missing_field(std::string key) { return texts(Kind::MissingField, std::move(key), {}); }
  static FederationError unknown_field(std::string context, std::string key) {
    return texts(Kind::UnknownField, std::move(context), std::move(key));
  }
  static FederationError duplicate_field(std::string context, std::string key) {
    return texts(Kind::DuplicateField, std::move(context), std::move(key));
  }
  static FederationError wrong_type(std::string context) { return texts(Kind::WrongType, std::move(context), {}); }
  static FederationError integer_overflow(std::string context) {
    return texts(Kind::IntegerOverflow, std::move(context), {});
  }
  static FederationError unsupported_version(uint32_t version) {
    return numbers(Kind::UnsupportedVersion, version, 0);
  }
  static FederationError no_shards() { return FederationError(Kind::NoShards); }
  static FederationError invalid_quorum(uint32_t quorum, uint64_t shards) {
    return numbers(Kind::InvalidQuorum, quorum, shards);
  }
  static FederationError no_replicas(std::string shard_id) { return texts(Kind::NoReplicas, std::move(shard_id), {}); }
  // `id_kind` is "shard id" or "replica id".
  static FederationError invalid_id(std::string id_kind, std::string id) {
    return texts(Kind::InvalidId, std::move(id_kind), std::move(id));
  }
  // `list` is "parents", "shards" or "replicas".
  static FederationError not_canonical_order(std::string list) {
    return texts(Kind::NotCanonicalOrder, std::move(list), {});
  }
  static FederationError invalid_anchor_range(uint64_t start, uint64_t end) {
    return numbers(Kind::InvalidAnchorRange, start, end);
  }
  static FederationError unknown_scope(std::string kind) { return texts(Kind::UnknownScope, std::move(kind), {}); }

  Kind kind() const { return kind_; }
  uint32_t code() const { return static_cast<uint32_t>(kind_); }
  // NonTextKey, UnknownField, DuplicateField, WrongType, IntegerOverflow.
  const std::string& context() const { return first_; }
  // MissingField: the key; UnknownField, DuplicateField: the key.
  const std::string& key() const { return kind_ == Kind::MissingField ? first_ : second_; }
  // UnsupportedVersion; InvalidQuorum: quorum and shard count;
  // InvalidAnchorRange: start and end.
  uint64_t first_number() const { return a_; }
  uint64_t second_number() const { return b_; }
  // NoReplicas: the shard id; InvalidId: the id kind and the id;
  // NotCanonicalOrder: the list; UnknownScope: the kind text.
  const std::string& text() const { return first_; }
  const std::string& id() const { return second_; }
  const CanonicalCborError* cbor_error() const { return cbor_ ? &*cbor_ : nullptr; }
  const MultihashError* multihash_error() const { return multihash_ ? &*multihash_ : nullptr; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FederationError&, const FederationError&) = default;

 private:
  explicit FederationError(Kind kind) : kind_(kind) {}
  static FederationError texts(Kind kind, std::string first, std::string second) {
    FederationError e(kind);
    e.first_ = std::move(first);
    e.second_ = std::move(second);
    return e;
  }
  static FederationError numbers(Kind kind, uint64_t a, uint64_t b) {
    FederationError e(kind);
    e.a_ = a;
    e.b_ = b;
    return e;
  }
  Kind kind_;
  std::string first_;
  std::string second_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::optional<CanonicalCborError> cbor_;
  std::optional<MultihashError> multihash_;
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
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FederationShard&, const FederationShard&) = default;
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

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FederationManifest&, const FederationManifest&) = default;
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
