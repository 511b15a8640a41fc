// The Genesis object that founds a Timeline; its address is the Timeline's
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

class GenesisError {
 public:
  enum class Kind {
    Cbor,
    NotAMap,
    NonStringKey,
    MissingNonce,
    NonceLength,
    WrongType,
    UnknownField,
    BadHorizon,
    IntegerTooLarge,
    IntegerOutOfRange,
  };

  GenesisError(CanonicalCborError source)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Cbor), cbor_(std::move(source)) {}
  static GenesisError not_a_map() { return GenesisError(Kind::NotAMap); }
  static GenesisError non_string_key() { return GenesisError(Kind::NonStringKey); }
  static GenesisError missing_nonce() { return GenesisError(Kind::MissingNonce); }
  // Always names the one valid length, 16.
  static GenesisError nonce_length();
  static GenesisError wrong_type(std::string field) { return GenesisError(Kind::WrongType, std::move(field)); }
  static GenesisError unknown_field(std::string field) { return GenesisError(Kind::UnknownField, std::move(field)); }
  static GenesisError bad_horizon(uint64_t t_min, uint64_t t_max) {
    GenesisError e(Kind::BadHorizon);
    e.t_min_ = t_min;
    e.t_max_ = t_max;
    return e;
  }
  static GenesisError integer_too_large() { return GenesisError(Kind::IntegerTooLarge); }
  static GenesisError integer_out_of_range() { return GenesisError(Kind::IntegerOutOfRange); }

  Kind kind() const { return kind_; }
  // Cbor only.
  const std::optional<CanonicalCborError>& cbor_error() const { return cbor_; }
  // WrongType, UnknownField.
  const std::string& field() const { return field_; }
  // BadHorizon.
  uint64_t t_min() const { return t_min_; }
  uint64_t t_max() const { return t_max_; }

  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const GenesisError&, const GenesisError&) = default;

 private:
  explicit GenesisError(Kind kind, std::string field = {}) : kind_(kind), field_(std::move(field)) {}
  Kind kind_;
  std::optional<CanonicalCborError> cbor_;
  std::string field_;
  uint64_t t_min_ = 0;
  uint64_t t_max_ = 0;
};

struct Genesis {
  static constexpr size_t kNonceLength = 16;
  using Nonce = std::array<uint8_t, kNonceLength>;

  Nonce nonce{};
  std::optional<uint64_t> origin;
  // Half-open [t_min, t_max).
  std::optional<std::pair<uint64_t, uint64_t>> horizon;
  std::optional<std::string> canonical_name;

  // A nonce-only Genesis with 16 bytes from the operating system's secure
  // random source.
  static Genesis fresh();

  // Canonical CBOR bytes; BadHorizon unless t_min < t_max.
  Result<std::vector<uint8_t>, GenesisError> encode() const;
  // Multihash of encode(): the Timeline identity.
  Result<Multihash, GenesisError> address() const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const Genesis&, const Genesis&) = default;
};

}  // namespace kelvora
