/*
 * Builds a Genesis with a random nonce, encodes it as canonical CBOR and hashes those bytes into
 * its address, so a change to any encoded field changes the bytes that are hashed. encode()
 * refuses a bad horizon, and address() passes that refusal on.
 */
#include "protocol/lineage/genesis.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"

namespace kelvora {

std::string GenesisError::display() const {
  switch (kind()) {
    case Kind::Cbor: return "CBOR error: " + get<Cbor>()->error.display();
    case Kind::NotAMap: return "Genesis CBOR must be a map";
    case Kind::NonStringKey: return "Genesis map contains a non-string key";
    case Kind::MissingNonce: return "Genesis is missing the required `nonce` field";
    case Kind::NonceLength:
      return "Genesis `nonce` must be exactly " + std::to_string(get<NonceLength>()->length) + " bytes";
    case Kind::WrongType: return "Genesis field `" + get<WrongType>()->field + "` had wrong CBOR type";
    case Kind::UnknownField: return "Genesis has unknown field `" + get<UnknownField>()->field + "`";
    case Kind::BadHorizon: {
      const auto& e = *get<BadHorizon>();
      // The interval's own parenthesis is followed by the one that closes "(got": a horizon of 5
      // and 5 ends in "(got [5, 5))".
      return "Genesis horizon must satisfy t_min < t_max (got [" + std::to_string(e.t_min) + ", " +
             std::to_string(e.t_max) + "))";
    }
    case Kind::IntegerTooLarge: return "integer field exceeds u64 range";
    case Kind::IntegerOutOfRange: return "integer field is out of u64 range (negative or > u64::MAX)";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(GenesisError)
GenesisError::GenesisError(CanonicalCborError source) : ErrorFamily(Cbor{std::move(source)}) {}
// Reports the required length, not the length that was found.
GenesisError GenesisError::nonce_length() { return GenesisError(NonceLength{Genesis::kNonceLength}); }
GenesisError GenesisError::wrong_type(std::string field) { return GenesisError(WrongType{std::move(field)}); }
GenesisError GenesisError::unknown_field(std::string field) { return GenesisError(UnknownField{std::move(field)}); }
GenesisError GenesisError::bad_horizon(uint64_t t_min, uint64_t t_max) {
  return GenesisError(BadHorizon{t_min, t_max});
}

Genesis Genesis::fresh() {
  Genesis g;
  size_t filled = 0;
  while (filled < g.nonce.size()) {
    // getrandom may return fewer bytes than asked for, so the loop continues from `filled` until
    // the nonce is full.
    ssize_t n = getrandom(g.nonce.data() + filled, g.nonce.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so it is simply repeated. Any
      // other failure panics, because no nonce can be made.
      if (errno == EINTR) continue;
      panic("the operating system's secure random source is unavailable");
    }
    filled += static_cast<size_t>(n);
  }
  return g;
}

Result<std::vector<uint8_t>, GenesisError> Genesis::encode() const {
  CborValue::Map map;
  map.emplace_back(CborValue::text("nonce"), CborValue::bytes(ByteView(nonce.data(), nonce.size())));
  // An absent optional field is left out of the map and not written as null.
  if (origin) map.emplace_back(CborValue::text("origin"), CborValue::integer(*origin));
  if (horizon) {
    auto [t_min, t_max] = *horizon;
    // Equal bounds are refused too: 5 and 5 fails, 5 and 6 passes.
    if (t_max <= t_min) return std::unexpected(GenesisError::bad_horizon(t_min, t_max));
    map.emplace_back(CborValue::text("horizon"),
                     CborValue::array({CborValue::integer(t_min), CborValue::integer(t_max)}));
  }
  if (canonical_name) map.emplace_back(CborValue::text("canonical_name"), CborValue::text(*canonical_name));
  auto bytes = cbor::to_canonical_vec(CborValue::map(std::move(map)));
  if (!bytes) return std::unexpected(GenesisError(std::move(bytes).error()));
  return std::move(*bytes);
}

Result<Multihash, GenesisError> Genesis::address() const {
  auto bytes = KV_TRY(encode());
  // Hashes the canonical encoding, so equal field values give the same address.
  return Multihash::hash_bytes(bytes);
}

}  // namespace kelvora
