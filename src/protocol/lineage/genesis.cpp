#include "protocol/lineage/genesis.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"

namespace kelvora {

GenesisError GenesisError::nonce_length() { return GenesisError(Kind::NonceLength); }

std::string GenesisError::display() const {
  switch (kind_) {
    case Kind::Cbor: return "CBOR error: " + cbor_->display();
    case Kind::NotAMap: return "Genesis CBOR must be a map";
    case Kind::NonStringKey: return "Genesis map contains a non-string key";
    case Kind::MissingNonce: return "Genesis is missing the required `nonce` field";
    case Kind::NonceLength:
      return "Genesis `nonce` must be exactly " + std::to_string(Genesis::kNonceLength) + " bytes";
    case Kind::WrongType: return "Genesis field `" + field_ + "` had wrong CBOR type";
    case Kind::UnknownField: return "Genesis has unknown field `" + field_ + "`";
    case Kind::BadHorizon:
      return "Genesis horizon must satisfy t_min < t_max (got [" + std::to_string(t_min_) + ", " +
             std::to_string(t_max_) + "))";
    case Kind::IntegerTooLarge: return "integer field exceeds u64 range";
    case Kind::IntegerOutOfRange: return "integer field is out of u64 range (negative or > u64::MAX)";
  }
  return {};
}

void GenesisError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Cbor: f.debug_tuple("Cbor").field(*cbor_).finish(); break;
    case Kind::NotAMap: f.write("NotAMap"); break;
    case Kind::NonStringKey: f.write("NonStringKey"); break;
    case Kind::MissingNonce: f.write("MissingNonce"); break;
    case Kind::NonceLength: f.debug_tuple("NonceLength").field(uint64_t{Genesis::kNonceLength}).finish(); break;
    case Kind::WrongType: f.debug_tuple("WrongType").field(field_).finish(); break;
    case Kind::UnknownField: f.debug_tuple("UnknownField").field(field_).finish(); break;
    case Kind::BadHorizon: f.debug_struct("BadHorizon").field("t_min", t_min_).field("t_max", t_max_).finish(); break;
    case Kind::IntegerTooLarge: f.write("IntegerTooLarge"); break;
    case Kind::IntegerOutOfRange: f.write("IntegerOutOfRange"); break;
  }
}

Genesis Genesis::fresh() {
  Genesis g;
  size_t filled = 0;
  while (filled < g.nonce.size()) {
    ssize_t n = getrandom(g.nonce.data() + filled, g.nonce.size() - filled, 0);
    if (n < 0) {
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
  if (origin) map.emplace_back(CborValue::text("origin"), CborValue::integer(*origin));
  if (horizon) {
    auto [t_min, t_max] = *horizon;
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
  return Multihash::hash_bytes(bytes);
}

void Genesis::fmt_debug(Formatter& f) const {
  f.debug_struct("Genesis")
      .field("nonce", nonce)
      .field("origin", origin)
      .field("horizon", horizon)
      .field("canonical_name", canonical_name)
      .finish();
}

}  // namespace kelvora
