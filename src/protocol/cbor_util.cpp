/*
 * Reads CBOR maps as text-keyed entries, finds repeated keys and tests whether a decoded tree
 * re-encodes to the bytes it came from. Both map readers switch method at kPairwiseMax: small maps
 * compare each key with the earlier ones, larger ones keep a hash set of views. Keys and values in
 * their results are borrowed, so the map must outlive them. The exact decoder runs the ordinary
 * one first and then encodes the tree again to compare.
 */
#include "protocol/cbor_util.h"

#include <cstring>
#include <unordered_set>

#include "core/debug.h"
#include "core/endian.h"

namespace kelvora {

KELVORA_ERROR_FAMILY_DEFAULTS(TextMapError)
TextMapError TextMapError::not_a_map() { return TextMapError(Kind::NotAMap); }
TextMapError TextMapError::non_text_key() { return TextMapError(Kind::NonTextKey); }
TextMapError TextMapError::duplicate_key(std::string key) { return TextMapError(DuplicateKey{std::move(key)}); }

std::string TextMapError::display() const {
  switch (kind()) {
    case Kind::NotAMap: return "not a CBOR map";
    case Kind::NonTextKey: return "map key is not text";
    case Kind::DuplicateKey: return "map key `" + get<DuplicateKey>()->key + "` occurs twice";
  }
  return {};
}

namespace cbor {

namespace {

// Maps up to this size are checked for repeats pairwise; larger ones by hash.
constexpr size_t kPairwiseMax = 16;

}  // namespace

const std::string* first_repeated_text_key(const CborValue::Map& map) {
  if (map.size() <= kPairwiseMax) {
    for (size_t i = 0; i < map.size(); ++i) {
      const std::string* k = map[i].first.as_text();
      if (k == nullptr) continue;
      // Looking only backwards makes the returned pointer the second occurrence. At the limit of
      // 16 entries this costs at most 120 comparisons.
      for (size_t j = 0; j < i; ++j) {
        const std::string* prev = map[j].first.as_text();
        if (prev != nullptr && *prev == *k) return k;
      }
    }
    return nullptr;
  }
  // The set holds views into the map's own keys, so no key text is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(map.size());
  for (const auto& [key, value] : map) {
    const std::string* k = key.as_text();
    if (k != nullptr && !seen.insert(*k).second) return k;
  }
  return nullptr;
}

Result<std::vector<TextMapEntry>, TextMapError> into_text_map(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(TextMapError::not_a_map());
  std::vector<TextMapEntry> out;
  out.reserve(map->size());
  std::unordered_set<std::string_view> seen;
  const bool hashed = map->size() > kPairwiseMax;
  if (hashed) seen.reserve(map->size());
  // Entries are judged in stored order, so the first bad one picks the error: keys "a", "a", 1
  // report the duplicate, while "a", 1, "a" report the non-text key.
  for (const auto& [key, v] : *map) {
    const std::string* k = key.as_text();
    if (k == nullptr) return std::unexpected(TextMapError::non_text_key());
    bool repeated;
    if (hashed) {
      repeated = !seen.insert(*k).second;
    } else {
      // Below the limit `out` doubles as the list of keys seen so far.
      repeated = false;
      for (const auto& e : out) repeated = repeated || e.key == *k;
    }
    if (repeated) return std::unexpected(TextMapError::duplicate_key(*k));
    out.push_back({*k, &v});
  }
  return out;
}

bool encodes_as_prefix(const CborValue& value, ByteView bytes) {
  const auto encoded = to_canonical_vec(value);
  // The size test has to come before memcmp, which would otherwise read past the end of `bytes`. A
  // value that fails to encode counts as no prefix.
  return encoded && encoded->size() <= bytes.size() &&
         std::memcmp(encoded->data(), bytes.data(), encoded->size()) == 0;
}

Result<CborValue, CanonicalCborError> from_canonical_slice_exact(ByteView bytes) {
  CborValue value = KV_TRY(from_canonical_slice(bytes));
  if (!encodes_as_prefix(value, bytes)) return std::unexpected(CanonicalCborError::non_deterministic());
  return value;
}

std::string_view kind_name(const CborValue& value) {
  switch (value.type()) {
    case CborValue::Type::Integer: return "integer";
    case CborValue::Type::Bytes: return "bytes";
    case CborValue::Type::Float: return "float";
    case CborValue::Type::Text: return "text";
    case CborValue::Type::Bool: return "bool";
    case CborValue::Type::Null: return "null";
    case CborValue::Type::Tag: return "tag";
    case CborValue::Type::Array: return "array";
    case CborValue::Type::Map: return "map";
  }
  return "unknown";
}


}  // namespace cbor
}  // namespace kelvora
