#include "protocol/track/entity_keys.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/cbor.h"
#include "core/endian.h"
#include "core/hash_mix.h"
#include "protocol/cbor_record.h"
#include "protocol/cbor_util.h"

namespace kelvora {

namespace {

constexpr std::string_view kCeiling = "16 MiB ceiling";
constexpr std::string_view kCanonicalCbor = "canonical CBOR";
constexpr std::string_view kClosedMap = "CLOSED map";
constexpr std::string_view kVersionMsg = "version";
constexpr std::string_view kTimelineMsg = "timeline";
constexpr std::string_view kKeyKindMsg = "key_kind";
constexpr std::string_view kEntriesMsg = "entries";
constexpr std::string_view kEntryTuple = "entry tuple";
constexpr std::string_view kKindMismatch = "key kind mismatch";
constexpr std::string_view kIntKey = "int key";
constexpr std::string_view kEntityIdMsg = "entity_id";
constexpr std::string_view kRevisionMsg = "revision";
constexpr std::string_view kAnchorMsg = "anchor";
constexpr std::string_view kKeyTooLong = "key exceeds 4096 bytes";
constexpr std::string_view kUnordered = "duplicate or unordered key";
constexpr std::string_view kDuplicateIdentity = "duplicate identity, revision or anchor";
constexpr std::string_view kAnchorRange = "anchor outside keyed v1 range";
constexpr std::string_view kNoncanonical = "noncanonical index";

std::unexpected<EntityKeyError> fail(std::string_view message) {
  return std::unexpected(EntityKeyError(std::string(message)));
}

// The index map is closed: its four text keys, each once, and nothing else.
EntityKeyError closed_map() { return EntityKeyError(std::string(kClosedMap)); }
constexpr cbor::RecordRules<EntityKeyError> kClosedRecord{
    .non_string_key = closed_map,
    .unknown = [](const std::string&) { return closed_map(); },
    .duplicate = [](const std::string&) { return closed_map(); },
    .missing = [](const std::string&) { return closed_map(); },
};

// Table size for n members at a load of at most 2/3.
unsigned table_bits(size_t n) {
  unsigned bits = 4;
  while ((size_t{1} << bits) < n + n / 2) ++bits;
  return bits;
}

// Insert-only set of entries, sized once: each slot holds a 32-bit tag of
// the member's hash and the entry's index, so a probe reads the entry only
// when the tags agree. No allocation per insert; linear time over an index.
class EntrySet {
 public:
  explicit EntrySet(size_t n) : bits_(table_bits(n)), slots_(size_t{1} << bits_, 0) {}

  // False when an equal member (same(index) is true) is already present.
  template <class Same>
  bool insert(uint64_t hash, uint32_t index, Same same) {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash << 32;
    size_t i = static_cast<size_t>(hash >> (64 - bits_));
    while (const uint64_t slot = slots_[i]) {
      if ((slot & ~uint64_t{0xffffffff}) == tag && same(static_cast<uint32_t>(slot) - 1)) return false;
      i = (i + 1) & mask;
    }
    slots_[i] = tag | (uint64_t{index} + 1);
    return true;
  }

 private:
  unsigned bits_;
  std::vector<uint64_t> slots_;
};

// Insert-only set of 64-bit values; 0 marks an empty slot and is tracked
// apart.
class U64Set {
 public:
  explicit U64Set(size_t n) : bits_(table_bits(n)), slots_(size_t{1} << bits_, 0) {}

  bool insert(uint64_t v) {
    if (v == 0) return !std::exchange(has_zero_, true);
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(seeded_mix64(v) >> (64 - bits_));
    while (const uint64_t slot = slots_[i]) {
      if (slot == v) return false;
      i = (i + 1) & mask;
    }
    slots_[i] = v;
    return true;
  }

 private:
  unsigned bits_;
  std::vector<uint64_t> slots_;
  bool has_zero_ = false;
};

uint64_t id_hash(const EntityKeyEntry::Id& id) {
  const uint64_t lo = load_le<uint64_t>(id.data());
  const uint64_t hi = load_le<uint64_t>(id.data() + 8);
  return fmix64(seeded_mix64(lo) ^ hi);
}

int compare_keys(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  const int c = std::memcmp(a, b, std::min(a_len, b_len));
  if (c != 0) return c;
  return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

// Shortest CBOR head at p; returns the end.
inline uint8_t* put_head(uint8_t* p, uint8_t major, uint64_t arg) { return p + cbor::encode_head(p, major, arg); }

inline uint8_t* put_string(uint8_t* p, uint8_t major, const void* data, size_t size) {
  p = put_head(p, major, size);
  if (size != 0) std::memcpy(p, data, size);
  return p + size;
}

// The key's canonical bytes at p (room for kMaxKeyBytes + 9 bytes); refuses
// an over-long key.
Result<uint8_t*, EntityKeyError> put_key(uint8_t* p, const EntityKey& key) {
  if (const std::string* t = key.as_text()) {
    if (t->size() > EntityKeyIndex::kMaxKeyBytes) return fail(kKeyTooLong);
    return put_string(p, 3, t->data(), t->size());
  }
  if (const std::vector<uint8_t>* b = key.as_bytes()) {
    if (b->size() > EntityKeyIndex::kMaxKeyBytes) return fail(kKeyTooLong);
    return put_string(p, 2, b->data(), b->size());
  }
  const int64_t v = *key.as_int();
  // -1 - v for negatives, computed without overflow for INT64_MIN.
  return v >= 0 ? put_head(p, 0, static_cast<uint64_t>(v)) : put_head(p, 1, ~static_cast<uint64_t>(v));
}

// An upper bound of the encoded length of one entry.
size_t entry_bound(const EntityKeyEntry& e) {
  size_t payload = 0;
  if (const auto* t = e.key.as_text()) payload = std::min(t->size(), EntityKeyIndex::kMaxKeyBytes);
  if (const auto* b = e.key.as_bytes()) payload = std::min(b->size(), EntityKeyIndex::kMaxKeyBytes);
  return 1 + 9 + payload + 17 + 17 + 9 + 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// EntityKeyKind, EntityKey

std::string_view EntityKeyKind::as_wire_str() const {
  switch (value_) {
    case String: return "string";
    case Bytes: return "bytes";
    case Int: return "int";
  }
  return {};
}

std::optional<EntityKeyKind> EntityKeyKind::from_name(std::string_view name) {
  if (name == "string") return String;
  if (name == "bytes") return Bytes;
  if (name == "int") return Int;
  return std::nullopt;
}

void EntityKeyKind::fmt_debug(Formatter& f) const {
  switch (value_) {
    case String: f.write("String"); break;
    case Bytes: f.write("Bytes"); break;
    case Int: f.write("Int"); break;
  }
}

Result<void, EntityKeyError> EntityKey::append_canonical(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  size_t room = 9;
  if (const auto* t = as_text()) room += std::min(t->size(), EntityKeyIndex::kMaxKeyBytes);
  if (const auto* b = as_bytes()) room += std::min(b->size(), EntityKeyIndex::kMaxKeyBytes);
  out.resize(at + room);
  auto end = put_key(out.data() + at, *this);
  if (!end) {
    out.resize(at);
    return std::unexpected(std::move(end.error()));
  }
  out.resize(static_cast<size_t>(*end - out.data()));
  return {};
}

Result<std::vector<uint8_t>, EntityKeyError> EntityKey::canonical_bytes() const {
  std::vector<uint8_t> out;
  KV_TRY(append_canonical(out));
  return out;
}

void EntityKey::fmt_debug(Formatter& f) const {
  switch (kind()) {
    case Kind::Text: f.debug_tuple("Text").field(*as_text()).finish(); break;
    case Kind::Bytes: f.debug_tuple("Bytes").field(*as_bytes()).finish(); break;
    case Kind::Int: f.debug_tuple("Int").field(*as_int()).finish(); break;
  }
}

void EntityKeyIndex::fmt_debug(Formatter& f) const {
  f.debug_struct("EntityKeyIndex")
      .field("version", kVersion)
      .field("timeline", timeline)
      .field("key_kind", key_kind)
      .field("entries", entries)
      .finish();
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Where the encoder puts its bytes. It writes a piece at a time into room()
// and hands the piece to commit(), which returns where the piece's bytes now
// stay readable (for the key order check), or null to stop.
//
// WriteOut appends to a buffer sized for the whole index up front.
class WriteOut {
 public:
  explicit WriteOut(size_t bound) : buf_(bound) {}
  uint8_t* room() { return buf_.data() + len_; }
  const uint8_t* commit(const uint8_t* end) {
    const uint8_t* piece = buf_.data() + len_;
    len_ = static_cast<size_t>(end - buf_.data());
    return piece;
  }
  std::vector<uint8_t> take() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

// CompareOut checks each piece against the bytes the index was read from,
// so a decode proves the input canonical without a second 16 MiB buffer.
class CompareOut {
 public:
  explicit CompareOut(ByteView expected) : expected_(expected), scratch_(kPieceBound) {}
  uint8_t* room() { return scratch_.data(); }
  const uint8_t* commit(const uint8_t* end) {
    const size_t n = static_cast<size_t>(end - scratch_.data());
    if (n > expected_.size() - pos_ || std::memcmp(scratch_.data(), expected_.data() + pos_, n) != 0) return nullptr;
    pos_ += n;
    return expected_.data() + pos_ - n;
  }
  bool complete() const { return pos_ == expected_.size(); }

  // The largest piece: an entry with a key of the longest length.
  static constexpr size_t kPieceBound = 1 + 9 + EntityKeyIndex::kMaxKeyBytes + 17 + 17 + 9 + 1 + 64;

 private:
  ByteView expected_;
  std::vector<uint8_t> scratch_;
  size_t pos_ = 0;
};

// Validates the invariants entry by entry and writes the canonical bytes.
// Returns false when the output stopped taking pieces.
template <class Out>
Result<bool, EntityKeyError> encode_index(const EntityKeyIndex& index, Out& out) {
  const auto& entries = index.entries;
  // Every entry encodes to at least 38 bytes, so an index this long cannot
  // fit the ceiling (and entry numbers fit the sets' 32-bit slots).
  if (entries.size() >= std::numeric_limits<uint32_t>::max()) return fail(kCeiling);

  // Keys in canonical order: "entries", "version" (7 bytes), "key_kind",
  // "timeline" (8 bytes).
  uint8_t* p = out.room();
  p = put_head(p, 5, 4);
  p = put_string(p, 3, "entries", 7);
  p = put_head(p, 4, entries.size());
  if (out.commit(p) == nullptr) return false;

  EntrySet ids(entries.size());
  EntrySet revisions(entries.size());
  U64Set anchors(entries.size());
  const uint8_t* prev_key = nullptr;
  size_t prev_len = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntityKeyEntry& e = entries[i];
    if (!e.key.matches(index.key_kind)) return fail(kKindMismatch);
    // The canonical key bytes are computed once, in place in the output.
    p = out.room();
    *p++ = 0x85;
    uint8_t* const key_start = p;
    p = KV_TRY(put_key(p, e.key));
    const size_t len = static_cast<size_t>(p - key_start);
    const uint8_t* piece = out.commit(p);
    if (piece == nullptr) return false;
    const uint8_t* key = piece + 1;
    if (prev_key != nullptr && compare_keys(prev_key, prev_len, key, len) >= 0) return fail(kUnordered);
    prev_key = key;
    prev_len = len;
    const auto n = static_cast<uint32_t>(i);
    if (!ids.insert(id_hash(e.entity_id), n, [&](uint32_t j) { return entries[j].entity_id == e.entity_id; }) ||
        !revisions.insert(id_hash(e.revision), n, [&](uint32_t j) { return entries[j].revision == e.revision; }) ||
        !anchors.insert(e.anchor)) {
      return fail(kDuplicateIdentity);
    }
    if (e.anchor > EntityKeyIndex::kMaxAnchor) return fail(kAnchorRange);
    p = out.room();
    p = put_string(p, 2, e.entity_id.data(), e.entity_id.size());
    p = put_string(p, 2, e.revision.data(), e.revision.size());
    p = put_head(p, 0, e.anchor);
    *p++ = e.deleted ? 0xf5 : 0xf4;
    if (out.commit(p) == nullptr) return false;
  }

  p = out.room();
  p = put_string(p, 3, "version", 7);
  p = put_head(p, 0, EntityKeyIndex::kVersion);
  p = put_string(p, 3, "key_kind", 8);
  const std::string_view kind = index.key_kind.as_wire_str();
  p = put_string(p, 3, kind.data(), kind.size());
  p = put_string(p, 3, "timeline", 8);
  p = put_string(p, 2, index.timeline.raw().data(), index.timeline.raw().size());
  return out.commit(p) != nullptr;
}

}  // namespace

Result<std::vector<uint8_t>, EntityKeyError> EntityKeyIndex::to_canonical_cbor() const {
  // Room for the map head, the three short fields and every entry.
  size_t bound = 128;
  for (const auto& e : entries) bound += entry_bound(e);
  WriteOut out(bound);
  KV_TRY(encode_index(*this, out));
  std::vector<uint8_t> bytes = std::move(out).take();
  if (bytes.size() > kMaxEncodedBytes) return fail(kCeiling);
  return bytes;
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Steps after the canonical decode; `bytes` is the input `root` came from.
Result<EntityKeyIndex, EntityKeyError> decode_tree(const CborValue& root, ByteView bytes) {
  const CborValue::Map* map = root.as_map();
  if (map == nullptr || map->size() != 4) return fail(kClosedMap);
  const CborValue* version = nullptr;
  const CborValue* timeline = nullptr;
  const CborValue* key_kind = nullptr;
  const CborValue* entries = nullptr;
  auto rec = cbor::record(kClosedRecord, cbor::field("version", version).required(),
                          cbor::field("timeline", timeline).required(), cbor::field("key_kind", key_kind).required(),
                          cbor::field("entries", entries).required());
  KV_TRY(rec.read(*map));
  KV_TRY(rec.finish());

  const auto version_value = version->as_integer();
  if (!version_value || *version_value != static_cast<__int128>(EntityKeyIndex::kVersion)) return fail(kVersionMsg);
  const std::vector<uint8_t>* timeline_bytes = timeline->as_bytes();
  if (timeline_bytes == nullptr) return fail(kTimelineMsg);
  const std::string* key_kind_text = key_kind->as_text();
  if (key_kind_text == nullptr) return fail(kKeyKindMsg);
  const auto kind = EntityKeyKind::from_name(*key_kind_text);
  if (!kind) return fail(kKeyKindMsg);
  const CborValue::Array* items = entries->as_array();
  if (items == nullptr) return fail(kEntriesMsg);

  std::vector<EntityKeyEntry> out_entries;
  out_entries.reserve(items->size());
  for (const CborValue& item : *items) {
    const CborValue::Array* tuple = item.as_array();
    if (tuple == nullptr || tuple->size() != 5) return fail(kEntryTuple);
    const CborValue& key = (*tuple)[0];
    const std::vector<uint8_t>* entity_id = (*tuple)[1].as_bytes();
    const std::vector<uint8_t>* revision = (*tuple)[2].as_bytes();
    const auto anchor = (*tuple)[3].as_integer();
    const auto deleted = (*tuple)[4].as_bool();
    if (entity_id == nullptr || revision == nullptr || !anchor || !deleted) return fail(kEntryTuple);

    std::optional<EntityKey> entity_key;
    switch (*kind) {
      case EntityKeyKind::String:
        if (!key.is_text()) return fail(kKindMismatch);
        entity_key = EntityKey::text(*key.as_text());
        break;
      case EntityKeyKind::Bytes:
        if (!key.is_bytes()) return fail(kKindMismatch);
        entity_key = EntityKey::bytes(*key.as_bytes());
        break;
      case EntityKeyKind::Int: {
        if (!key.is_integer()) return fail(kKindMismatch);
        const auto v = key.as_i64();
        if (!v) return fail(kIntKey);
        entity_key = EntityKey::integer(*v);
        break;
      }
    }
    if (entity_id->size() != 16) return fail(kEntityIdMsg);
    if (revision->size() != 16) return fail(kRevisionMsg);
    const auto anchor_value = (*tuple)[3].as_u64();
    if (!anchor_value) return fail(kAnchorMsg);

    EntityKeyEntry& e = out_entries.emplace_back(EntityKeyEntry{std::move(*entity_key), {}, {}, *anchor_value, *deleted});
    std::memcpy(e.entity_id.data(), entity_id->data(), 16);
    std::memcpy(e.revision.data(), revision->data(), 16);
  }

  auto timeline_hash = Multihash::from_bytes(*timeline_bytes);
  if (!timeline_hash) return fail(kTimelineMsg);

  EntityKeyIndex index{*timeline_hash, *kind, std::move(out_entries)};
  // Encode again, comparing piece by piece with the input. The input is at
  // most 16 MiB, so an encoding equal to it is within the ceiling.
  CompareOut compare(bytes);
  if (KV_TRY(encode_index(index, compare)) && compare.complete()) return index;
  // A difference: the full encoder decides between its own refusals (which
  // come first) and a non-canonical index.
  KV_TRY(index.to_canonical_cbor());
  return fail(kNoncanonical);
}

}  // namespace

Result<EntityKeyIndex, EntityKeyError> EntityKeyIndex::decode(ByteView bytes) {
  if (bytes.size() > kMaxEncodedBytes) return fail(kCeiling);
  auto decoded = cbor::from_canonical_slice(bytes);
  if (!decoded) return fail(kCanonicalCbor);
  auto index = decode_tree(*decoded, bytes);
  // Input that is not canonical CBOR (non-shortest heads, unsorted keys) is
  // refused as such whatever else is wrong with it. A successful decode has
  // already matched its re-encoding byte for byte, so the check runs only
  // on refusals.
  if (!index && !cbor::encodes_as_prefix(*decoded, bytes)) return fail(kCanonicalCbor);
  return index;
}

}  // namespace kelvora
