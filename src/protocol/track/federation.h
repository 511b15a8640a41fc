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

  // The fields of the kinds that carry any, one struct per kind; each
  // renders its debug form (MissingField("k"),
  // UnknownField { context: "…", key: "k" }). std::monostate for NoShards.
  // The wrapped errors are also the error's source.
  struct CanonicalCbor {
    CanonicalCborError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("CanonicalCbor").field(error).finish(); }
    friend bool operator==(const CanonicalCbor&, const CanonicalCbor&) = default;
  };
  struct Multihash {
    MultihashError error;
    void fmt_debug(Formatter& f) const { f.debug_tuple("Multihash").field(error).finish(); }
    friend bool operator==(const Multihash&, const Multihash&) = default;
  };
  // `context` names where the value was read ("scope(all)", "shard.replicas", …).
  struct NonTextKey {
    std::string context;
    void fmt_debug(Formatter& f) const { f.debug_tuple("NonTextKey").field(context).finish(); }
    friend bool operator==(const NonTextKey&, const NonTextKey&) = default;
  };
  struct MissingField {
    std::string key;
    void fmt_debug(Formatter& f) const { f.debug_tuple("MissingField").field(key).finish(); }
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct UnknownField {
    std::string context;
    std::string key;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("UnknownField").field("context", context).field("key", key).finish();
    }
    friend bool operator==(const UnknownField&, const UnknownField&) = default;
  };
  struct DuplicateField {
    std::string context;
    std::string key;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("DuplicateField").field("context", context).field("key", key).finish();
    }
    friend bool operator==(const DuplicateField&, const DuplicateField&) = default;
  };
  struct WrongType {
    std::string context;
    void fmt_debug(Formatter& f) const { f.debug_tuple("WrongType").field(context).finish(); }
    friend bool operator==(const WrongType&, const WrongType&) = default;
  };
  struct IntegerOverflow {
    std::string context;
    void fmt_debug(Formatter& f) const { f.debug_tuple("IntegerOverflow").field(context).finish(); }
    friend bool operator==(const IntegerOverflow&, const IntegerOverflow&) = default;
  };
  struct UnsupportedVersion {
    uint32_t version;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnsupportedVersion").field(version).finish(); }
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  struct InvalidQuorum {
    uint32_t quorum = 0;
    uint64_t shards = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("InvalidQuorum").field("quorum", quorum).field("shards", shards).finish();
    }
    friend bool operator==(const InvalidQuorum&, const InvalidQuorum&) = default;
  };
  struct NoReplicas {
    std::string shard_id;
    void fmt_debug(Formatter& f) const { f.debug_tuple("NoReplicas").field(shard_id).finish(); }
    friend bool operator==(const NoReplicas&, const NoReplicas&) = default;
  };
  // `id_kind` is "shard id" or "replica id".
  struct InvalidId {
    std::string id_kind;
    std::string id;
    void fmt_debug(Formatter& f) const { f.debug_struct("InvalidId").field("kind", id_kind).field("id", id).finish(); }
    friend bool operator==(const InvalidId&, const InvalidId&) = default;
  };
  // `list` is "parents", "shards" or "replicas".
  struct NotCanonicalOrder {
    std::string list;
    void fmt_debug(Formatter& f) const { f.debug_tuple("NotCanonicalOrder").field(list).finish(); }
    friend bool operator==(const NotCanonicalOrder&, const NotCanonicalOrder&) = default;
  };
  struct InvalidAnchorRange {
    uint64_t start = 0;
    uint64_t end = 0;
    void fmt_debug(Formatter& f) const {
      f.debug_struct("InvalidAnchorRange").field("start", start).field("end", end).finish();
    }
    friend bool operator==(const InvalidAnchorRange&, const InvalidAnchorRange&) = default;
  };
  struct UnknownScope {
    std::string scope;
    void fmt_debug(Formatter& f) const { f.debug_tuple("UnknownScope").field(scope).finish(); }
    friend bool operator==(const UnknownScope&, const UnknownScope&) = default;
  };
  using Fields = std::variant<std::monostate, CanonicalCbor, Multihash, NonTextKey, MissingField, UnknownField,
                              DuplicateField, WrongType, IntegerOverflow, UnsupportedVersion, InvalidQuorum, NoReplicas,
                              InvalidId, NotCanonicalOrder, InvalidAnchorRange, UnknownScope>;

  FederationError(CanonicalCborError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::CanonicalCbor), fields_(CanonicalCbor{std::move(e)}) {}
  FederationError(MultihashError e)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Multihash), fields_(Multihash{std::move(e)}) {}
  static FederationError non_text_key(std::string context) {
    return FederationError(Kind::NonTextKey, NonTextKey{std::move(context)});
  }
  static FederationError missing_field(std::string key) {
    return FederationError(Kind::MissingField, MissingField{std::move(key)});
  }
  static FederationError unknown_field(std::string context, std::string key) {
    return FederationError(Kind::UnknownField, UnknownField{std::move(context), std::move(key)});
  }
  static FederationError duplicate_field(std::string context, std::string key) {
    return FederationError(Kind::DuplicateField, DuplicateField{std::move(context), std::move(key)});
  }
  static FederationError wrong_type(std::string context) {
    return FederationError(Kind::WrongType, WrongType{std::move(context)});
  }
  static FederationError integer_overflow(std::string context) {
    return FederationError(Kind::IntegerOverflow, IntegerOverflow{std::move(context)});
  }
  static FederationError unsupported_version(uint32_t version) {
    return FederationError(Kind::UnsupportedVersion, UnsupportedVersion{version});
  }
  static FederationError no_shards() { return FederationError(Kind::NoShards, std::monostate{}); }
  static FederationError invalid_quorum(uint32_t quorum, uint64_t shards) {
    return FederationError(Kind::InvalidQuorum, InvalidQuorum{quorum, shards});
  }
  static FederationError no_replicas(std::string shard_id) {
    return FederationError(Kind::NoReplicas, NoReplicas{std::move(shard_id)});
  }
  static FederationError invalid_id(std::string id_kind, std::string id) {
    return FederationError(Kind::InvalidId, InvalidId{std::move(id_kind), std::move(id)});
  }
  static FederationError not_canonical_order(std::string list) {
    return FederationError(Kind::NotCanonicalOrder, NotCanonicalOrder{std::move(list)});
  }
  static FederationError invalid_anchor_range(uint64_t start, uint64_t end) {
    return FederationError(Kind::InvalidAnchorRange, InvalidAnchorRange{start, end});
  }
  static FederationError unknown_scope(std::string kind) {
    return FederationError(Kind::UnknownScope, UnknownScope{std::move(kind)});
  }

  Kind kind() const { return kind_; }
  uint32_t code() const { return static_cast<uint32_t>(kind_); }
  const Fields& fields() const { return fields_; }
  // The fields of kind F; null for an error of another kind.
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  const CanonicalCborError* cbor_error() const {
    const auto* e = get<CanonicalCbor>();
    return e != nullptr ? &e->error : nullptr;
  }
  const MultihashError* multihash_error() const {
    const auto* e = get<Multihash>();
    return e != nullptr ? &e->error : nullptr;
  }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const FederationError&, const FederationError&) = default;

 private:
  FederationError(Kind kind, Fields fields) : kind_(kind), fields_(std::move(fields)) {}
  Kind kind_;
  Fields fields_;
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
