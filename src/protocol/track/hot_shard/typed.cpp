/*
 * Reads two CBOR shard formats and writes the second one. Both decoders parse the bytes into a
 * CborValue tree, take named values out of its map, test their types and ranges, and share
 * decode_items for the [anchor, payload] pairs. The version 1 reader looks its fields up by name
 * one after another; the version 2 reader fills a closed record, builds the shard, then encodes it
 * again and compares the result with the input. The rules on anchors, threshold and payloads live
 * in the encoder, so decoding reaches them through that second encoding. Failures come back as
 * HotShardError values.
 */
#include "protocol/track/hot_shard/typed.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/endian.h"
#include "core/error_fields.h"
#include "protocol/cbor_record.h"
#include "protocol/cbor_util.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// HotShardError

std::string HotShardError::display() const {
  // A case may ask get for the payload of its own kind and no other, since the result is
  // dereferenced without a test. NotAMap carries no payload.
  switch (kind()) {
    case Kind::NotAMap: return "hot-shard: not a CBOR map";
    case Kind::MissingField: return "hot-shard: missing field " + get<MissingField>()->field;
    case Kind::FieldType: return "hot-shard: field " + get<FieldType>()->field + " has wrong type";
    case Kind::UnsupportedVersion:
      return "hot-shard: unsupported version " + std::to_string(get<UnsupportedVersion>()->version);
    case Kind::Cbor: return "hot-shard: cbor: " + get<Cbor>()->message;
  }
  return {};
}

// ---------------------------------------------------------------------------
// ScalarType

namespace {

// Indexed by the numeric value of ScalarType::Value, so the order must follow the enum: Int is 0,
// Timestamp is 5. These texts are stored in encoded shards as field_kind, so after a change here
// from_name would refuse shards written with the old text.
constexpr std::string_view kScalarNames[ScalarType::kCount] = {"int",    "float",       "bool",
                                                               "string", "categorical", "timestamp"};
// Same index order as the wire names, but used for debug output, so a change here does not touch
// stored bytes.
constexpr std::string_view kScalarDebugNames[ScalarType::kCount] = {"Int",    "Float",       "Bool",
                                                                    "String", "Categorical", "Timestamp"};

}  // namespace

std::string_view ScalarType::as_wire_str() const { return kScalarNames[static_cast<size_t>(value_)]; }

// Exact, case-sensitive search by position: "float" matches at index 1 and becomes Float, while
// "Float" matches nothing and gives nullopt.
std::optional<ScalarType> ScalarType::from_name(std::string_view name) {
  for (size_t i = 0; i < kCount; ++i) {
    if (kScalarNames[i] == name) return ScalarType(static_cast<Value>(i));
  }
  return std::nullopt;
}

void ScalarType::fmt_debug(Formatter& f) const { f.write(kScalarDebugNames[static_cast<size_t>(value_)]); }

bool ScalarType::is_valid_payload(ByteView payload) const {
  switch (value_) {
    case Int:
    case Timestamp: return payload.size() == 8;
    // The size test has to come first because load_le reads eight bytes from the pointer. The bits
    // are then viewed as a double, and NaN and both infinities are refused.
    case Float: return payload.size() == 8 && std::isfinite(std::bit_cast<double>(load_le<uint64_t>(payload.data())));
    // A byte of 2 or more is refused, so true and false have one encoding apiece.
    case Bool: return payload.size() == 1 && payload[0] <= 1;
    case String:
    // check_utf8 holds a value when it has something to report, hence the negation.
    case Categorical: return !cbor::check_utf8(payload).has_value();
  }
  return false;
}

// ---------------------------------------------------------------------------
// HotShard

namespace {

// The first value that no longer fits in 32 bits: 4294967295 passes the test in as_u32, 4294967296
// does not.
constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// The length is compared before the tag so that an empty byte string is not indexed. Callers use
// this as the gate for multihash_of.
bool is_multihash_bytes(const CborValue& v) {
  const std::vector<uint8_t>* b = v.as_bytes();
  return b != nullptr && b->size() == Multihash::kLength && (*b)[0] == Multihash::kBlake3Tag;
}

// Precondition: is_multihash_bytes(v) returned true. Both dereferences are unchecked.
Multihash multihash_of(const CborValue& v) { return *Multihash::from_bytes(*v.as_bytes()); }

// A value as_u64 cannot give and one that is too large both end as nullopt, so callers report
// either as a wrong type, not as a range error.
std::optional<uint32_t> as_u32(const CborValue& v) {
  const auto n = v.as_u64();
  if (!n || *n >= kU32Limit) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// The [anchor, payload] pairs of `items`; anything else is FieldType "items".
template <class Item>
Result<std::vector<Item>, HotShardError> decode_items(const CborValue::Array& items) {
  std::vector<Item> out;
  out.reserve(items.size());
  for (const CborValue& item : items) {
    const CborValue::Array* pair = item.as_array();
    // A pair has exactly two elements; [7, payload, 0] is refused, not cut short.
    if (pair == nullptr || pair->size() != 2) return std::unexpected(HotShardError::field_type("items"));
    const auto anchor = (*pair)[0].as_u64();
    const std::vector<uint8_t>* payload = (*pair)[1].as_bytes();
    if (!anchor || payload == nullptr) return std::unexpected(HotShardError::field_type("items"));
    // The two item types declare anchor and payload in opposite orders, so the fields are set by
    // name instead of by position. The order of anchors is not tested here: for typed shards
    // to_canonical_cbor does that.
    Item decoded;
    decoded.anchor = *anchor;
    decoded.payload = *payload;
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace

Result<HotShard, HotShardError> HotShard::decode(ByteView bytes) {
  auto decoded = cbor::decode_item(bytes);
  if (!decoded) return std::unexpected(HotShardError::cbor(decoded.error().display()));
  // root refers into decoded, and the field pointers below point into root, so decoded must stay
  // alive until the shard is built.
  const CborValue& root = decoded->value;
  if (!root.is_map()) return std::unexpected(HotShardError::not_a_map());

  auto field = [&](std::string_view name) -> Result<const CborValue*, HotShardError> {
    const CborValue* v = root.find(name);
    if (v == nullptr) return std::unexpected(HotShardError::missing_field(std::string(name)));
    return v;
  };
  auto wrong = [](std::string_view name) { return std::unexpected(HotShardError::field_type(std::string(name))); };

  const CborValue* version = KV_TRY(field("version"));
  const auto version_value = version->as_u64();
  if (!version_value) return wrong("version");
  // Tested before the other fields, so a well-formed version 2 shard handed to this reader is
  // reported as unsupported version 2 and not as a missing or mistyped field.
  if (*version_value != kVersion) return std::unexpected(HotShardError::unsupported_version(*version_value));

  const CborValue* parent = KV_TRY(field("parent_track"));
  if (!is_multihash_bytes(*parent)) return wrong("parent_track");

  const CborValue* published = KV_TRY(field("published_at"));
  const auto published_at = published->as_u64();
  if (!published_at) return wrong("published_at");

  const CborValue* threshold = KV_TRY(field("flush_threshold"));
  const auto flush_threshold = as_u32(*threshold);
  if (!flush_threshold) return wrong("flush_threshold");

  const CborValue* ttl = KV_TRY(field("ttl_seconds"));
  const auto ttl_seconds = as_u32(*ttl);
  if (!ttl_seconds) return wrong("ttl_seconds");

  // An absent list and a value that is not an array both become MissingField here; a malformed
  // pair inside the list is FieldType.
  const CborValue* items_value = root.find("items");
  const CborValue::Array* items = items_value != nullptr ? items_value->as_array() : nullptr;
  if (items == nullptr) return std::unexpected(HotShardError::missing_field("items"));
  std::vector<HotShardItem> out_items = KV_TRY(decode_items<HotShardItem>(*items));

  // Filled by position, so the order must match the struct's declaration: swapping flush_threshold
  // and ttl_seconds would still compile. A flush_threshold of 0 is accepted in this version, while
  // TypedHotShard refuses it.
  return HotShard{multihash_of(*parent), *published_at, *flush_threshold, *ttl_seconds, std::move(out_items)};
}

// ---------------------------------------------------------------------------
// TypedHotShard

Result<std::vector<uint8_t>, HotShardError> TypedHotShard::to_canonical_cbor() const {
  // The checks cover the threshold and the whole list before a byte is written. decode depends on
  // them as well, so loosening one here also loosens what decode accepts.
  if (flush_threshold == 0) return std::unexpected(HotShardError::field_type("flush_threshold"));
  // An estimate for the fixed part of the map, used just for the reserve; too low a figure would
  // cost a reallocation, not a wrong result.
  size_t bound = 160;
  for (size_t i = 0; i < items.size(); ++i) {
    const TypedHotShardItem& item = items[i];
    // Anchors must rise strictly: 5, 6 passes and 5, 5 is refused. The i > 0 guard keeps the first
    // item from looking at a predecessor.
    if (item.anchor == std::numeric_limits<uint64_t>::max() || (i > 0 && item.anchor <= items[i - 1].anchor)) {
      return std::unexpected(HotShardError::field_type("items order"));
    }
    if (!field_kind.is_valid_payload(item.payload)) return std::unexpected(HotShardError::field_type("typed payload"));
    // One byte for the pair's head, up to nine for the anchor, up to nine for the payload's length
    // head, then the payload: an int item adds 27.
    bound += 1 + 9 + 9 + item.payload.size();
  }

  std::vector<uint8_t> out;
  out.reserve(bound);
  // Keys in canonical order (shorter first, then bytewise).
  cbor::append_head(out, 5, 7);
  // The key lengths run 5, 7, 10, 11, 12, 12, 15, and parent_track precedes published_at because
  // 'a' sorts before 'u'. A new key must go in at its sorted place and needs the map head's count
  // and the size test in decode raised.
  cbor::append_text(out, "items");
  cbor::append_head(out, 4, items.size());
  for (const auto& item : items) {
    // The CBOR head of an array of two elements.
    out.push_back(0x82);
    cbor::append_head(out, 0, item.anchor);
    cbor::append_bytes(out, item.payload.data(), item.payload.size());
  }
  cbor::append_text(out, "version");
  cbor::append_head(out, 0, kVersion);
  cbor::append_text(out, "field_kind");
  cbor::append_text(out, field_kind.as_wire_str());
  cbor::append_text(out, "ttl_seconds");
  cbor::append_head(out, 0, ttl_seconds);
  cbor::append_text(out, "parent_track");
  cbor::append_bytes(out, parent_track.raw().data(), parent_track.raw().size());
  cbor::append_text(out, "published_at");
  cbor::append_head(out, 0, published_at);
  cbor::append_text(out, "flush_threshold");
  cbor::append_head(out, 0, flush_threshold);
  return out;
}

Result<TypedHotShard, HotShardError> TypedHotShard::decode(ByteView bytes) {
  auto decoded = cbor::from_canonical_slice_exact(bytes);
  if (!decoded) return std::unexpected(HotShardError::cbor(decoded.error().display()));
  auto wrong = [](std::string_view name) { return std::unexpected(HotShardError::field_type(std::string(name))); };

  // A root that is not a map is reported as FieldType "CLOSED map" too, not as NotAMap.
  const CborValue::Map* map = decoded->as_map();
  if (map == nullptr || map->size() != 7) return wrong("CLOSED map");
  const CborValue* version = nullptr;
  const CborValue* parent = nullptr;
  const CborValue* field_kind_value = nullptr;
  const CborValue* published = nullptr;
  const CborValue* threshold = nullptr;
  const CborValue* ttl = nullptr;
  const CborValue* items_value = nullptr;
  // The map is closed: its seven text keys, each once, and nothing else.
  static constexpr cbor::RecordRules<HotShardError> kClosedRecord{
      .non_string_key = [] { return HotShardError::field_type("CLOSED map"); },
      .unknown = [](const std::string&) { return HotShardError::field_type("CLOSED map"); },
      .duplicate = [](const std::string&) { return HotShardError::field_type("CLOSED map"); },
      .missing = [](const std::string&) { return HotShardError::field_type("CLOSED map"); },
  };
  auto rec = cbor::record(
      kClosedRecord, cbor::field("version", version).required(), cbor::field("parent_track", parent).required(),
      cbor::field("field_kind", field_kind_value).required(), cbor::field("published_at", published).required(),
      cbor::field("flush_threshold", threshold).required(), cbor::field("ttl_seconds", ttl).required(),
      cbor::field("items", items_value).required());
  // read fills the pointers declared above and finish reports a required key that was absent, so
  // both must succeed before the dereferences below.
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());

  const auto version_value = version->as_u64();
  if (!version_value) return wrong("version");
  if (*version_value != kVersion) return std::unexpected(HotShardError::unsupported_version(*version_value));

  // The type is tested here but length and tag only after the items, so a parent with a bad tag
  // next to malformed items is reported as "items".
  if (!parent->is_bytes()) return wrong("parent_track");
  const std::string* field_kind_text = field_kind_value->as_text();
  if (field_kind_text == nullptr) return wrong("field_kind");
  const CborValue::Array* items = items_value->as_array();
  if (items == nullptr) return wrong("items");
  std::vector<TypedHotShardItem> out_items = KV_TRY(decode_items<TypedHotShardItem>(*items));

  if (!is_multihash_bytes(*parent)) return wrong("parent_track");
  const auto field_kind = ScalarType::from_name(*field_kind_text);
  if (!field_kind) return wrong("field_kind");

  const auto published_at = published->as_u64();
  if (!published_at) return wrong("published_at");
  const auto flush_threshold = as_u32(*threshold);
  if (!flush_threshold) return wrong("flush_threshold");
  const auto ttl_seconds = as_u32(*ttl);
  if (!ttl_seconds) return wrong("ttl_seconds");

  TypedHotShard shard{std::move(out_items), *published_at, *flush_threshold, *ttl_seconds, *field_kind,
                      multihash_of(*parent)};
  // Runs the encoder's checks on what was read: a zero threshold, anchors out of order or a
  // payload that does not fit field_kind fails here.
  const std::vector<uint8_t> encoded = KV_TRY(shard.to_canonical_cbor());
  // The sizes are compared first so that memcmp reads no further than either buffer.
  if (encoded.size() != bytes.size() || std::memcmp(encoded.data(), bytes.data(), bytes.size()) != 0) {
    return wrong("canonical bytes");
  }
  return shard;
}

KELVORA_ERROR_FAMILY_DEFAULTS(HotShardError)
HotShardError HotShardError::not_a_map() { return HotShardError(Kind::NotAMap); }
HotShardError HotShardError::missing_field(std::string field) { return HotShardError(MissingField{std::move(field)}); }
HotShardError HotShardError::field_type(std::string field) { return HotShardError(FieldType{std::move(field)}); }
HotShardError HotShardError::unsupported_version(uint64_t version) {
  return HotShardError(UnsupportedVersion{version});
}
HotShardError HotShardError::cbor(std::string message) { return HotShardError(Cbor{std::move(message)}); }

}  // namespace kelvora
