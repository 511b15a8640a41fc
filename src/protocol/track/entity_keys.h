// The entity key index: the immutable object, bound in a Manifest's registry
// under `kelvora.entity_keys`, that maps callers' keys (texts, byte strings or
// signed integers) to entities, their revision tokens and physical anchors.
// Entries are ordered by the canonical CBOR encoding of their keys.
#pragma once

#include <array>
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

// The one error of the entity key index: a fixed message.
class EntityKeyError {
 public:
  explicit EntityKeyError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  // "invalid entity-key index: {message}"
  std::string display() const { return "invalid entity-key index: " + message_; }
  // EntityKeyError("message")
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const { f.debug_tuple("EntityKeyError").field(message_).finish(); }
  friend bool operator==(const EntityKeyError&, const EntityKeyError&) = default;

 private:
  std::string message_;
};

// The key type of an index, fixed when entity keys are enabled.
class EntityKeyKind {
 public:
  enum class Value : uint8_t { String, Bytes, Int };
  using enum Value;

  constexpr EntityKeyKind(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // "string", "bytes" or "int".
  std::string_view as_wire_str() const;
  static std::optional<EntityKeyKind> from_name(std::string_view name);
  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// One caller key.
class EntityKey {
 public:
  enum class Kind : uint8_t { Text, Bytes, Int };

  static EntityKey text(std::string s) { return EntityKey(Repr(std::in_place_index<0>, std::move(s))); }
  static EntityKey bytes(std::vector<uint8_t> b) { return EntityKey(Repr(std::in_place_index<1>, std::move(b))); }
  static EntityKey integer(int64_t v) { return EntityKey(Repr(std::in_place_index<2>, v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string* as_text() const { return std::get_if<0>(&v_); }
  const std::vector<uint8_t>* as_bytes() const { return std::get_if<1>(&v_); }
  const int64_t* as_int() const { return std::get_if<2>(&v_); }
  // Whether the key is of the index's key kind.
  bool matches(EntityKeyKind kind) const {
    return static_cast<uint8_t>(this->kind()) == static_cast<uint8_t>(EntityKeyKind::Value(kind));
  }

  // The canonical CBOR encoding of the key alone, which orders an index;
  // refuses a text or byte-string key over kMaxKeyBytes.
  Result<std::vector<uint8_t>, EntityKeyError> canonical_bytes() const;
  // Appends the canonical bytes to `out` (same refusal).
  Result<void, EntityKeyError> append_canonical(std::vector<uint8_t>& out) const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const EntityKey&, const EntityKey&) = default;

 private:
  using Repr = std::variant<std::string, std::vector<uint8_t>, int64_t>;
  explicit EntityKey(Repr v) : v_(std::move(v)) {}
  Repr v_;
};

struct EntityKeyEntry {
  using Id = std::array<uint8_t, 16>;

  EntityKey key;
  // Stable identity of the entity, kept while the key exists (also deleted).
  Id entity_id{};
  // The entity's current revision token.
  Id revision{};
  // The physical anchor of the entity's current Sample.
  uint64_t anchor = 0;
  // Logically deleted; the entry stays.
  bool deleted = false;

  KELVORA_DEBUG_STRUCT(EntityKeyEntry, key, entity_id, revision, anchor, deleted);
};

struct EntityKeyIndex {
  static constexpr uint64_t kVersion = 1;
  static constexpr size_t kMaxKeyBytes = 4096;
  static constexpr size_t kMaxEncodedBytes = size_t{16} << 20;  // 16 MiB
  static constexpr uint64_t kMaxAnchor = 0x7FFFFFFFFFFFFFFEULL;

  // The Timeline the anchors belong to.
  Multihash timeline;
  EntityKeyKind key_kind = EntityKeyKind::String;
  // Strictly increasing by canonical key bytes.
  std::vector<EntityKeyEntry> entries;

  // Validates every invariant, entries in order, and returns the canonical
  // bytes. Entries are never sorted here: the caller gives them in key order.
  Result<std::vector<uint8_t>, EntityKeyError> to_canonical_cbor() const;
  // The only accepted reader: canonical CBOR of exactly the encoder's form.
  static Result<EntityKeyIndex, EntityKeyError> decode(ByteView bytes);

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const EntityKeyIndex&, const EntityKeyIndex&) = default;
};

}  // namespace kelvora
