/*
 * Converts a federation manifest between canonical CBOR bytes and its in-memory form, under one
 * set of rules for both directions. Decoding walks from the root map down to the shards and their
 * scopes: the field that selects a layout is read first, then the map's field set is checked, then
 * the values are converted. Structural checks happen on that walk, while rules about ids, order,
 * quorum and ranges sit in validate(), which decoding runs last and encoding runs first. The first
 * failure ends the work and comes back as a FederationError, whose text display() builds from the
 * stored payload.
 */
#include "protocol/track/federation.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/error_fields.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// FederationError

KELVORA_ERROR_FAMILY_DEFAULTS(FederationError)
FederationError::FederationError(CanonicalCborError e) : ErrorFamily(CanonicalCbor{std::move(e)}) {}
// The lower-layer error is kept whole, so display() can append that error's own text after a
// prefix.
FederationError::FederationError(MultihashError e) : ErrorFamily(Multihash{std::move(e)}) {}
FederationError FederationError::non_text_key(std::string context) {
  return FederationError(NonTextKey{std::move(context)});
}
FederationError FederationError::missing_field(std::string key) {
  return FederationError(MissingField{std::move(key)});
}
FederationError FederationError::unknown_field(std::string context, std::string key) {
  return FederationError(UnknownField{std::move(context), std::move(key)});
}
FederationError FederationError::duplicate_field(std::string context, std::string key) {
  return FederationError(DuplicateField{std::move(context), std::move(key)});
}
FederationError FederationError::wrong_type(std::string context) {
  return FederationError(WrongType{std::move(context)});
}
FederationError FederationError::integer_overflow(std::string context) {
  return FederationError(IntegerOverflow{std::move(context)});
}
FederationError FederationError::unsupported_version(uint32_t version) {
  return FederationError(UnsupportedVersion{version});
}
// This kind has no payload, so it is built from the enumerator alone and display() returns a fixed
// sentence for it.
FederationError FederationError::no_shards() { return FederationError(Kind::NoShards); }
FederationError FederationError::invalid_quorum(uint32_t quorum, uint64_t shards) {
  return FederationError(InvalidQuorum{quorum, shards});
}
FederationError FederationError::no_replicas(std::string shard_id) {
  return FederationError(NoReplicas{std::move(shard_id)});
}
FederationError FederationError::invalid_id(std::string id_kind, std::string id) {
  return FederationError(InvalidId{std::move(id_kind), std::move(id)});
}
FederationError FederationError::not_canonical_order(std::string list) {
  return FederationError(NotCanonicalOrder{std::move(list)});
}
FederationError FederationError::invalid_anchor_range(uint64_t start, uint64_t end) {
  return FederationError(InvalidAnchorRange{start, end});
}
FederationError FederationError::unknown_scope(std::string kind) {
  return FederationError(UnknownScope{std::move(kind)});
}

// Each case dereferences get<T>() without a null test, which relies on kind() and the stored
// payload type always matching. A new kind needs its own case here. For example, invalid_quorum(5,
// 3) reads "quorum 5 is invalid for 3 logical shards".
std::string FederationError::display() const {
  switch (kind()) {
    case Kind::CanonicalCbor: return "canonical CBOR: " + get<CanonicalCbor>()->error.display();
    case Kind::Multihash: return "multihash: " + get<Multihash>()->error.display();
    case Kind::NonTextKey: return get<NonTextKey>()->context + " contains a non-text key";
    case Kind::MissingField: return "missing field `" + get<MissingField>()->key + "`";
    case Kind::UnknownField: {
      const auto& e = *get<UnknownField>();
      return e.context + " contains unknown field `" + e.key + "`";
    }
    case Kind::DuplicateField: {
      const auto& e = *get<DuplicateField>();
      return e.context + " repeats field `" + e.key + "`";
    }
    case Kind::WrongType: return "wrong CBOR type for " + get<WrongType>()->context;
    case Kind::IntegerOverflow: return "integer overflow in " + get<IntegerOverflow>()->context;
    case Kind::UnsupportedVersion:
      return "unsupported federation manifest version " + std::to_string(get<UnsupportedVersion>()->version);
    case Kind::NoShards: return "a federation manifest must contain at least one logical shard";
    case Kind::InvalidQuorum: {
      const auto& e = *get<InvalidQuorum>();
      return "quorum " + std::to_string(e.quorum) + " is invalid for " + std::to_string(e.shards) + " logical shards";
    }
    case Kind::NoReplicas: return "logical shard `" + get<NoReplicas>()->shard_id + "` has no replicas";
    case Kind::InvalidId: {
      const auto& e = *get<InvalidId>();
      return "invalid " + e.id_kind + " `" + e.id + "`";
    }
    case Kind::NotCanonicalOrder: return get<NotCanonicalOrder>()->list + " is not in strict canonical order";
    case Kind::InvalidAnchorRange: {
      const auto& e = *get<InvalidAnchorRange>();
      return "invalid anchor range [" + std::to_string(e.start) + ", " + std::to_string(e.end) + ")";
    }
    case Kind::UnknownScope: return "unknown federation scope `" + get<UnknownScope>()->scope + "`";
  }
  // The switch has no default, so this is reached only for a kind without a case above, and the
  // text is then empty.
  return {};
}

// ---------------------------------------------------------------------------
// Rules

namespace federation {

// Requires the map to hold exactly the fields in `known`, each once, and looks only at keys, not
// at values. `known` must not repeat a name: the search always finds the first copy, so the second
// would be reported as missing.
Result<void, FederationError> check_closed_map(const CborValue::Map& map, std::span<const std::string_view> known,
                                               std::string_view context) {
  // Runs parallel to `known`: seen[i] records that known[i] has turned up in the map.
  std::vector<bool> seen(known.size(), false);
  for (const auto& [key, value] : map) {
    const std::string* name = key.as_text();
    if (name == nullptr) return std::unexpected(FederationError::non_text_key(std::string(context)));
    const auto it = std::find(known.begin(), known.end(), *name);
    if (it == known.end()) return std::unexpected(FederationError::unknown_field(std::string(context), *name));
    const size_t index = static_cast<size_t>(it - known.begin());
    if (seen[index]) return std::unexpected(FederationError::duplicate_field(std::string(context), *name));
    seen[index] = true;
  }
  // Missing fields are looked for only after the whole map has been walked, so an unknown or
  // repeated field is reported ahead of a missing one. If several are missing, the first in
  // `known` order is named: for {end, kind, start} and a map holding just `kind`, that is `end`.
  for (size_t i = 0; i < known.size(); ++i) {
    if (!seen[i]) return std::unexpected(FederationError::missing_field(std::string(known[i])));
  }
  return {};
}

// Returns a pointer into `map`, so the map must outlive it and stay unchanged. Non-text keys are
// skipped rather than refused and the first match wins, because callers also use this before
// check_closed_map has run.
Result<const CborValue*, FederationError> find_field(const CborValue::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    const std::string* name = k.as_text();
    if (name != nullptr && *name == key) return &v;
  }
  return std::unexpected(FederationError::missing_field(std::string(key)));
}

// Separates two failures: a value that is not a byte string is a WrongType naming `context`, while
// bytes that do not form a multihash carry the error from Multihash::from_bytes, without the
// context.
Result<Multihash, FederationError> decode_multihash(const CborValue& value, std::string_view context) {
  const std::vector<uint8_t>* bytes = value.as_bytes();
  if (bytes == nullptr) return std::unexpected(FederationError::wrong_type(std::string(context)));
  return KV_TRY(Multihash::from_bytes(*bytes));
}

// Accepts 1 to 64 bytes of ASCII lowercase letters, digits, `_` and `-`, starting with a letter or
// digit. So "eu-1" and "0_a" pass, while "-eu", "Eu" and an empty id fail. The explicit ranges
// keep the result independent of the locale.
bool is_valid_id(std::string_view id) {
  // The empty case has to leave here, before id[0] is read.
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

}  // namespace federation

namespace {

using federation::check_closed_map;
using federation::decode_multihash;
using federation::find_field;

// Unsigned integer rule: an integer (else WrongType) that is not negative and
// is at most `max` (else IntegerOverflow).
Result<uint64_t, FederationError> decode_unsigned(const CborValue& value, uint64_t max, std::string_view context) {
  const auto n = value.as_integer();
  if (!n) return std::unexpected(FederationError::wrong_type(std::string(context)));
  // `max` is widened to __int128 because 2^64-1 does not fit a signed 64-bit integer. With
  // kU32Max, 4294967295 passes and 4294967296 is an overflow.
  if (*n < 0 || *n > static_cast<__int128>(max)) {
    return std::unexpected(FederationError::integer_overflow(std::string(context)));
  }
  return static_cast<uint64_t>(*n);
}

// Bounds the fields stored as uint32_t, which is what makes the later narrowing casts lossless.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

constexpr std::string_view kKeysV1[] = {"parents", "quorum", "schema", "shards", "version"};
// Differs from the version 1 set by `router` alone. A version 1 map with a router therefore fails
// as an unknown field, and a version 2 map without one as a missing field.
constexpr std::string_view kKeysV2[] = {"parents", "quorum", "router", "schema", "shards", "version"};
constexpr std::string_view kShardKeys[] = {"id", "manifest", "replicas", "scope"};
constexpr std::string_view kScopeAllKeys[] = {"kind"};
constexpr std::string_view kScopeRangeKeys[] = {"end", "kind", "start"};

// Strictly ascending by bytes (a proper prefix first).
template <class T, class Less>
bool strictly_ascending(const std::vector<T>& items, Less less) {
  // Starting at 1 lets empty and one-element lists pass. Equal neighbours fail, since neither is
  // less than the other, so a list that passes also has no duplicates.
  for (size_t i = 1; i < items.size(); ++i) {
    if (!less(items[i - 1], items[i])) return false;
  }
  return true;
}

CborValue multihash_value(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

Result<FederationScope, FederationError> FederationScope::decode(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(FederationError::wrong_type("scope"));
  // The kind is read before the field set is checked because it decides which set applies. A map
  // with an unrecognised kind and extra fields thus reports the kind, not the fields.
  const CborValue* kind = KV_TRY(find_field(*map, "kind"));
  const std::string* kind_text = kind->as_text();
  if (kind_text == nullptr) return std::unexpected(FederationError::wrong_type("scope.kind"));
  if (*kind_text == "all") {
    // The closed check also keeps range fields out: {kind: "all", start: 0} fails on `start`.
    KV_TRY(check_closed_map(*map, kScopeAllKeys, "scope(all)"));
    return all();
  }
  if (*kind_text == "anchor-range") {
    KV_TRY(check_closed_map(*map, kScopeRangeKeys, "scope(anchor-range)"));
    // Both bounds may take any uint64_t value here. Whether start lies below end is left to
    // FederationManifest::validate().
    const uint64_t start = KV_TRY(decode_unsigned(*KV_TRY(find_field(*map, "start")), kU64Max, "scope.start"));
    const uint64_t end = KV_TRY(decode_unsigned(*KV_TRY(find_field(*map, "end")), kU64Max, "scope.end"));
    return anchor_range(start, end);
  }
  return std::unexpected(FederationError::unknown_scope(*kind_text));
}

// Checks types only and keeps the array's order. An empty list, a malformed id or a wrong order
// gets through here and is refused by validate().
Result<std::vector<std::string>, FederationError> FederationShard::decode_replicas(const CborValue& value) {
  const CborValue::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(FederationError::wrong_type("shard.replicas"));
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const CborValue& element : *array) {
    const std::string* text = element.as_text();
    if (text == nullptr) return std::unexpected(FederationError::wrong_type("shard.replicas[]"));
    out.push_back(*text);
  }
  return out;
}

Result<FederationShard, FederationError> FederationShard::decode(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return std::unexpected(FederationError::wrong_type("shard"));
  // Once this passes, each lookup below finds its field, and there is exactly one candidate for
  // it.
  KV_TRY(check_closed_map(*map, kShardKeys, "shard"));
  const std::string* id = KV_TRY(find_field(*map, "id"))->as_text();
  if (id == nullptr) return std::unexpected(FederationError::wrong_type("shard.id"));
  Multihash manifest = KV_TRY(decode_multihash(*KV_TRY(find_field(*map, "manifest")), "shard.manifest"));
  std::vector<std::string> replicas = KV_TRY(decode_replicas(*KV_TRY(find_field(*map, "replicas"))));
  FederationScope scope = KV_TRY(FederationScope::decode(*KV_TRY(find_field(*map, "scope"))));
  // `id` points into `value`, so the text is copied into the shard, which then no longer depends
  // on the decoded CBOR tree.
  return FederationShard{*id, manifest, std::move(replicas), scope};
}

// An empty array is a valid result: validate() sets no minimum for parents, unlike shards and
// replicas.
Result<std::vector<Multihash>, FederationError> FederationManifest::read_parents(const CborValue& array) {
  const CborValue::Array* items = array.as_array();
  if (items == nullptr) return std::unexpected(FederationError::wrong_type("parents"));
  std::vector<Multihash> out;
  out.reserve(items->size());
  for (const CborValue& element : *items) out.push_back(KV_TRY(decode_multihash(element, "parents[]")));
  return out;
}

Result<FederationManifest, FederationError> FederationManifest::decode(ByteView bytes) {
  // `root` owns the tree that `map` and the pointers from find_field refer to, so it must stay
  // alive until the manifest has been built.
  const CborValue root = KV_TRY(cbor::from_canonical_slice(bytes));
  const CborValue::Map* map = root.as_map();
  if (map == nullptr) return std::unexpected(FederationError::wrong_type("FederationManifest"));

  // The version is needed first, because it selects the closed field set to check against.
  const uint64_t version = KV_TRY(decode_unsigned(*KV_TRY(find_field(*map, "version")), kU32Max, "version"));
  // Refusing other versions before the field check means a version 3 map is reported as
  // unsupported, whatever fields it carries.
  if (version != 1 && version != 2) {
    return std::unexpected(FederationError::unsupported_version(static_cast<uint32_t>(version)));
  }
  if (version == 1) {
    KV_TRY(check_closed_map(*map, kKeysV1, "FederationManifest"));
  } else {
    KV_TRY(check_closed_map(*map, kKeysV2, "FederationManifest"));
  }

  std::optional<Multihash> router;
  // Stays empty for version 1, which is the pairing validate() demands.
  if (version == 2) router = KV_TRY(decode_multihash(*KV_TRY(find_field(*map, "router")), "router"));
  const Multihash schema = KV_TRY(decode_multihash(*KV_TRY(find_field(*map, "schema")), "schema"));
  const uint64_t quorum = KV_TRY(decode_unsigned(*KV_TRY(find_field(*map, "quorum")), kU32Max, "quorum"));
  std::vector<Multihash> parents = KV_TRY(read_parents(*KV_TRY(find_field(*map, "parents"))));

  const CborValue::Array* shard_values = KV_TRY(find_field(*map, "shards"))->as_array();
  if (shard_values == nullptr) return std::unexpected(FederationError::wrong_type("shards"));
  std::vector<FederationShard> shards;
  shards.reserve(shard_values->size());
  for (const CborValue& element : *shard_values) shards.push_back(KV_TRY(FederationShard::decode(element)));

  // The initialisers are positional, so they must follow the order in which the members are
  // declared. Both casts are lossless, as version and quorum were limited to kU32Max.
  FederationManifest out{static_cast<uint32_t>(version), router, schema, static_cast<uint32_t>(quorum),
                         std::move(parents), std::move(shards)};
  // Runs on the complete manifest, so a type error in the last shard is reported before a bad
  // quorum or list order.
  KV_TRY(validate(out));
  return out;
}

// ---------------------------------------------------------------------------
// Validation

Result<void, FederationError> FederationManifest::validate(const FederationManifest& m) {
  // Ties the router to the version: present in 2, absent in 1. decode() already produces only such
  // pairs, so this matters for a manifest assembled by other means and then encoded. A mismatch is
  // reported as an unsupported version, even if the number itself is 1 or 2.
  if (!((m.version == 2 && m.router) || (m.version == 1 && !m.router))) {
    return std::unexpected(FederationError::unsupported_version(m.version));
  }
  // Comes before the quorum test, which would otherwise refuse an empty shard list as an invalid
  // quorum.
  if (m.shards.empty()) return std::unexpected(FederationError::no_shards());
  // With 3 shards, a quorum of 1, 2 or 3 passes, while 0 and 4 fail.
  if (m.quorum < 1 || m.quorum > m.shards.size()) {
    return std::unexpected(FederationError::invalid_quorum(m.quorum, m.shards.size()));
  }
  if (!strictly_ascending(m.parents, std::less<Multihash>())) {
    return std::unexpected(FederationError::not_canonical_order("parents"));
  }
  for (size_t i = 0; i < m.shards.size(); ++i) {
    const FederationShard& shard = m.shards[i];
    if (!federation::is_valid_id(shard.id)) return std::unexpected(FederationError::invalid_id("shard id", shard.id));
    // Ids are compared as byte strings, not as numbers: "s10" must come before "s2". The strict
    // comparison also makes shard ids unique within the manifest.
    if (i > 0 && !(m.shards[i - 1].id < shard.id)) {
      return std::unexpected(FederationError::not_canonical_order("shards"));
    }
    if (shard.replicas.empty()) return std::unexpected(FederationError::no_replicas(shard.id));
    for (size_t r = 0; r < shard.replicas.size(); ++r) {
      if (!federation::is_valid_id(shard.replicas[r])) {
        return std::unexpected(FederationError::invalid_id("replica id", shard.replicas[r]));
      }
      // The same strict order applies to replicas, so one shard cannot list a replica twice.
      // Across shards nothing is compared, and the same replica id may serve several of them.
      if (r > 0 && !(shard.replicas[r - 1] < shard.replicas[r])) {
        return std::unexpected(FederationError::not_canonical_order("replicas"));
      }
    }
    // The range is half-open, so start == end would cover no anchor and is refused: [5, 6) is the
    // shortest form accepted at 5, and [5, 5) fails. Testing the kind first keeps an All scope out
    // of this comparison.
    if (shard.scope.kind() == FederationScope::Kind::AnchorRange && shard.scope.start() >= shard.scope.end()) {
      return std::unexpected(FederationError::invalid_anchor_range(shard.scope.start(), shard.scope.end()));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Encoding

CborValue FederationScope::to_value() const {
  if (kind_ == Kind::All) return CborValue::map({{CborValue::text("kind"), CborValue::text("all")}});
  // The pairs are not listed in key order; ordering map keys is left to cbor::to_canonical_vec,
  // which receives the finished tree.
  return CborValue::map({
      {CborValue::text("kind"), CborValue::text("anchor-range")},
      {CborValue::text("start"), CborValue::integer(start_)},
      {CborValue::text("end"), CborValue::integer(end_)},
  });
}

Result<std::vector<uint8_t>, FederationError> FederationManifest::to_canonical_cbor() const {
  // An invalid manifest yields its error and no bytes. This applies the same rules that decode()
  // ends with.
  KV_TRY(validate(*this));
  // Array order is part of the content, so parents, shards and replicas are written exactly as
  // they stand. Nothing is sorted here: validate() has just refused any list out of order.
  CborValue::Array parent_values;
  for (const auto& p : parents) parent_values.push_back(multihash_value(p));
  CborValue::Array shard_values;
  for (const auto& s : shards) {
    CborValue::Array replica_values;
    for (const auto& r : s.replicas) replica_values.push_back(CborValue::text(r));
    shard_values.push_back(CborValue::map({
        {CborValue::text("id"), CborValue::text(s.id)},
        {CborValue::text("manifest"), multihash_value(s.manifest)},
        {CborValue::text("replicas"), CborValue::array(std::move(replica_values))},
        {CborValue::text("scope"), s.scope.to_value()},
    }));
  }
  CborValue::Map map = {
      {CborValue::text("version"), CborValue::integer(version)},
      {CborValue::text("parents"), CborValue::array(std::move(parent_values))},
      {CborValue::text("quorum"), CborValue::integer(quorum)},
      {CborValue::text("schema"), multihash_value(schema)},
      {CborValue::text("shards"), CborValue::array(std::move(shard_values))},
  };
  // Without a router the key is left out altogether rather than written as null, because the
  // version 1 field set refuses the key itself.
  if (router) map.emplace_back(CborValue::text("router"), multihash_value(*router));
  return KV_TRY(cbor::to_canonical_vec(CborValue::map(std::move(map))));
}

// ---------------------------------------------------------------------------
// Debug texts

void FederationScope::fmt_debug(Formatter& f) const {
  // Only the range form prints its bounds; All appears as a bare name.
  if (kind_ == Kind::All) {
    f.write("All");
  } else {
    f.debug_struct("AnchorRange").field("start", start_).field("end", end_).finish();
  }
}

}  // namespace kelvora
