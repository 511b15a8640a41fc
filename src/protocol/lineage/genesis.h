// The Genesis object that founds a Timeline; its address is the Timeline's
// identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

struct GenesisErrorSpec {
  KELVORA_ERROR_KINDS(Cbor, NotAMap, NonStringKey, MissingNonce, NonceLength, WrongType, UnknownField, BadHorizon,
                      IntegerTooLarge, IntegerOutOfRange);

  KELVORA_ERROR_KIND_TUPLE(Cbor, (CanonicalCborError, error));
  // The one valid length.
  KELVORA_ERROR_KIND_TUPLE(NonceLength, (uint64_t, length, 0));
  KELVORA_ERROR_KIND_TUPLE(WrongType, (std::string, field));
  KELVORA_ERROR_KIND_TUPLE(UnknownField, (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(BadHorizon, (uint64_t, t_min, 0), (uint64_t, t_max, 0));
  using Fields = std::variant<std::monostate, Cbor, NonceLength, WrongType, UnknownField, BadHorizon>;
};

class GenesisError : public ErrorFamily<GenesisError, GenesisErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  GenesisError(CanonicalCborError source);  // NOLINT(google-explicit-constructor)
  static GenesisError not_a_map() { return GenesisError(Kind::NotAMap); }
  static GenesisError non_string_key() { return GenesisError(Kind::NonStringKey); }
  static GenesisError missing_nonce() { return GenesisError(Kind::MissingNonce); }
  // Always names the one valid length, 16.
  static GenesisError nonce_length();
  static GenesisError wrong_type(std::string field);
  static GenesisError unknown_field(std::string field);
  static GenesisError bad_horizon(uint64_t t_min, uint64_t t_max);
  static GenesisError integer_too_large() { return GenesisError(Kind::IntegerTooLarge); }
  static GenesisError integer_out_of_range() { return GenesisError(Kind::IntegerOutOfRange); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(GenesisError);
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

  KELVORA_DEBUG_STRUCT(Genesis, nonce, origin, horizon, canonical_name);
};

}  // namespace kelvora
