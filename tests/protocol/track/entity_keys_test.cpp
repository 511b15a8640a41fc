/*
 * Checks the encoder and decoder of EntityKeyIndex against each other and against a second
 * encoding made from a CborValue tree. Small builders produce entries with distinct identities,
 * and wire() turns an index into a tree whose parts the refusal tests then damage. The outcome of
 * an encode or decode is reduced to a string, "ok" or the error message, so that tables can list
 * accepted and refused input side by side. The last tests work on raw bytes, for faults that a
 * canonically encoded tree cannot carry.
 */
#include "protocol/track/entity_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor.h"

namespace kelvora {
namespace entity_keys_test {

using Id = EntityKeyEntry::Id;

Multihash timeline() { return Multihash::hash_bytes(as_bytes("timeline")); }

// The tag goes in byte 0, n in the four bytes after it, and the rest stays zero. Ids therefore
// differ when either the number or the tag differs: id(0, 1) and id(0, 2) are not equal. The bytes
// of n are in host order, which does no harm because the tests rely on distinctness, not on a
// particular value.
Id id(uint32_t n, uint8_t tag) {
  Id out{};
  out[0] = tag;
  std::memcpy(out.data() + 1, &n, sizeof n);
  return out;
}

// Entry n with distinct identity, revision and anchor.
EntityKeyEntry entry(EntityKey key, uint32_t n) { return EntityKeyEntry{std::move(key), id(n, 1), id(n, 2), n, false}; }

// Entries are passed on in the order given, without sorting, so that a misordered list reaches the
// encoder as it is.
EntityKeyIndex index_of(EntityKeyKind kind, std::vector<EntityKeyEntry> entries) {
  return EntityKeyIndex{timeline(), kind, std::move(entries)};
}

// The position in the list becomes the entry number, so anchors count up from 0 and no identity
// repeats, even when two keys are equal. A case that wants a clash has to create it by an edit.
std::vector<EntityKeyEntry> text_entries(const std::vector<std::string>& keys) {
  std::vector<EntityKeyEntry> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back(entry(EntityKey::text(keys[i]), static_cast<uint32_t>(i)));
  return out;
}

std::vector<EntityKeyEntry> int_entries(const std::vector<int64_t>& keys) {
  std::vector<EntityKeyEntry> out;
  for (size_t i = 0; i < keys.size(); ++i) out.push_back(entry(EntityKey::integer(keys[i]), static_cast<uint32_t>(i)));
  return out;
}

// The wire form built as a value tree, for the decoder's refusals.
CborValue wire(const EntityKeyIndex& index) {
  CborValue::Array entries;
  for (const auto& e : index.entries) {
    // The key's kind is found by trying the accessors in turn. The integer one is dereferenced
    // without a test, which holds because a key is text, bytes or an integer.
    CborValue key = e.key.as_text()    ? CborValue::text(*e.key.as_text())
                    : e.key.as_bytes() ? CborValue::bytes(*e.key.as_bytes())
                                       : CborValue::integer(*e.key.as_int());
    entries.push_back(CborValue::array({std::move(key), CborValue::bytes(e.entity_id), CborValue::bytes(e.revision),
                                        CborValue::integer(e.anchor), CborValue::boolean(e.deleted)}));
  }
  // "entries" has to stay the last pair: two refusal cases remove it with pop_back.
  return CborValue::map({
      {CborValue::text("version"), CborValue::integer(1)},
      {CborValue::text("timeline"), CborValue::bytes(index.timeline.as_bytes())},
      {CborValue::text("key_kind"), CborValue::text(std::string(index.key_kind.as_wire_str()))},
      {CborValue::text("entries"), CborValue::array(std::move(entries))},
  });
}

// Returns a pointer into the map so that callers can overwrite the value in place. An absent name
// gives null, and callers dereference without checking, so they must ask for names that wire()
// writes. Each key visited must be text.
CborValue* field(CborValue& map, std::string_view key) {
  for (auto& [k, v] : *map.as_map()) {
    if (*k.as_text() == key) return &v;
  }
  return nullptr;
}

// Returns the bare message, without the prefix that display() puts in front of it.
std::string encode_error(const EntityKeyIndex& index) {
  auto r = index.to_canonical_cbor();
  return r ? "ok" : r.error().message();
}

std::string decode_error(ByteView bytes) {
  auto r = EntityKeyIndex::decode(bytes);
  return r ? "ok" : r.error().message();
}

// Goes through the canonical encoder, so the bytes themselves are well formed and a refusal comes
// from what the tree says. Tests of malformed bytes call the ByteView overload directly.
std::string decode_error(const CborValue& value) { return decode_error(cbor::to_canonical_vec(value).value()); }

TEST(EntityKeyIndex, RoundTripsEveryKeyKind) {
  // Keys must be listed in the order of their encoded bytes, not of their values. Text "b" is 0x61
  // 0x62 and "ab" starts with 0x62, so the shorter comes first. Among integers, 23 is the single
  // byte 0x17 and 24 is 0x18 0x18, while -1 is 0x20 and -25 is 0x38 0x18, which puts negatives
  // after the largest positive value. The list also crosses the points where an integer's encoding
  // grows.
  const EntityKeyIndex indexes[] = {
      index_of(EntityKeyKind::String, {}),
      index_of(EntityKeyKind::String, text_entries({"b", "ab", "abc"})),
      index_of(EntityKeyKind::Bytes, {entry(EntityKey::bytes({}), 0), entry(EntityKey::bytes({0xff}), 1),
                                      entry(EntityKey::bytes({0x00, 0x00}), 2)}),
      index_of(EntityKeyKind::Int, int_entries({0, 1, 23, 24, 1000, std::numeric_limits<int64_t>::max(), -1, -25,
                                                std::numeric_limits<int64_t>::min()})),
  };
  for (const auto& index : indexes) {
    SCOPED_TRACE(index.key_kind.as_wire_str());
    auto bytes = index.to_canonical_cbor();
    ASSERT_TRUE(bytes) << bytes.error().display();
    // The direct writer produces exactly the canonical encoding of the wire form.
    EXPECT_EQ(*bytes, cbor::to_canonical_vec(wire(index)).value());
    auto decoded = EntityKeyIndex::decode(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, index);
  }
  auto empty = EntityKeyIndex::decode(index_of(EntityKeyKind::String, {}).to_canonical_cbor().value());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
}

// A string index of `entries` after `edit`.
using Edit = void (*)(std::vector<EntityKeyEntry>&);
// The edit works on this function's own copy of the list. Edit is a plain function pointer, so a
// lambda passed here cannot capture anything.
EntityKeyIndex with(std::vector<EntityKeyEntry> entries, Edit edit) {
  edit(entries);
  return index_of(EntityKeyKind::String, std::move(entries));
}

TEST(EntityKeyIndex, EncoderInvariants) {
  // The limit counts the key's content, not its encoded form: 4096 bytes are accepted although the
  // CBOR text head adds three more.
  const std::string max_key(4096, 'k');
  struct Case {
    std::string name;
    EntityKeyIndex index;
    std::string result;
  };
  // The largest accepted anchor is 0x7FFFFFFFFFFFFFFE, one below the int64 maximum. Entity ids,
  // revisions and anchors are each compared among themselves, which is why an entity_id may equal
  // another entry's revision.
  const Case cases[] = {
      {"shorter text first", index_of(EntityKeyKind::String, text_entries({"b", "ab"})), "ok"},
      {"bytewise within one length", index_of(EntityKeyKind::String, text_entries({"ab", "b"})),
       "duplicate or unordered key"},
      {"a prefix before its extension", index_of(EntityKeyKind::String, text_entries({"ab", "abc"})), "ok"},
      {"equal keys", index_of(EntityKeyKind::String, text_entries({"a", "a"})), "duplicate or unordered key"},
      {"ints ascending then negatives", index_of(EntityKeyKind::Int, int_entries({0, 1, 2, -1, -2, -3})), "ok"},
      {"ints in numeric order", index_of(EntityKeyKind::Int, int_entries({-1, 0, 1})), "duplicate or unordered key"},
      {"key of 4096 bytes", index_of(EntityKeyKind::String, text_entries({max_key})), "ok"},
      {"key of 4097 bytes", index_of(EntityKeyKind::String, text_entries({max_key + "k"})), "key exceeds 4096 bytes"},
      {"bytes key of 4097 bytes",
       index_of(EntityKeyKind::Bytes, {entry(EntityKey::bytes(std::vector<uint8_t>(4097, 1)), 0)}),
       "key exceeds 4096 bytes"},
      {"key kind mismatch", index_of(EntityKeyKind::Bytes, text_entries({"a"})), "key kind mismatch"},
      {"largest anchor", with(text_entries({"a"}), [](auto& e) { e[0].anchor = 0x7FFFFFFFFFFFFFFEULL; }), "ok"},
      {"anchor beyond the keyed range",
       with(text_entries({"a"}), [](auto& e) { e[0].anchor = 0x7FFFFFFFFFFFFFFFULL; }),
       "anchor outside keyed v1 range"},
      {"shared entity_id", with(text_entries({"a", "b"}), [](auto& e) { e[1].entity_id = e[0].entity_id; }),
       "duplicate identity, revision or anchor"},
      {"shared revision", with(text_entries({"a", "b"}), [](auto& e) { e[1].revision = e[0].revision; }),
       "duplicate identity, revision or anchor"},
      {"shared anchor, first entry deleted",
       with(text_entries({"a", "b"}),
            [](auto& e) {
              // Being deleted does not free an entry's anchor: the second entry still may not
              // reuse it.
              e[0].deleted = true;
              e[1].anchor = e[0].anchor;
            }),
       "duplicate identity, revision or anchor"},
      {"an entity_id equal to another entry's revision is fine",
       with(text_entries({"a", "b"}), [](auto& e) { e[1].entity_id = e[0].revision; }), "ok"},
      // Checks run in order within an entry: kind, key, order, identities, anchor range.
      {"order before identities",
       with(text_entries({"b", "a"}), [](auto& e) { e[1].entity_id = e[0].entity_id; }),
       "duplicate or unordered key"},
      {"identities before the anchor range",
       with(text_entries({"a", "b"}),
            [](auto& e) {
              // The second entry breaks two rules at once, and the expected message tells which
              // check runs first.
              e[1].revision = e[0].revision;
              e[1].anchor = ~uint64_t{0};
            }),
       "duplicate identity, revision or anchor"},
      {"earlier entries first",
       with(text_entries({"a", "b", "c"}),
            [](auto& e) {
              // Entry 1 has a bad anchor and entry 2 a repeated identity. The anchor is reported,
              // so an entry is checked in full before the next one is looked at.
              e[1].anchor = ~uint64_t{0};
              e[2].entity_id = e[0].entity_id;
            }),
       "anchor outside keyed v1 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_error(c.index), c.result);
  }
  EXPECT_EQ(EntityKeyError("x").display(), "invalid entity-key index: x");
  EXPECT_EQ(EntityKeyError("CLOSED map").debug(), "EntityKeyError(\"CLOSED map\")");
}

TEST(EntityKeyIndex, EncoderRefusesOver16MiB) {
  // 4096-byte keys: about 4,140 encoded bytes per entry.
  std::vector<EntityKeyEntry> entries;
  for (uint32_t i = 0; i < 4100; ++i) {
    char prefix[16];
    // Zero padding makes the keys equally long and puts them in ascending order. Eight digits and
    // 4088 fillers give 4096 bytes, the longest key allowed, so size is the one limit this index
    // can exceed.
    std::snprintf(prefix, sizeof prefix, "%08u", i);
    entries.push_back(entry(EntityKey::text(prefix + std::string(4088, 'x')), i));
  }
  EXPECT_EQ(encode_error(index_of(EntityKeyKind::String, entries)), "16 MiB ceiling");
  // 4100 entries of about 4,140 bytes come to some 16.97 million bytes, above the ceiling of
  // 16,777,216. Dropping the last 100 leaves about 16.56 million, which fits.
  entries.erase(entries.begin() + 4000, entries.end());
  auto bytes = index_of(EntityKeyKind::String, entries).to_canonical_cbor();
  ASSERT_TRUE(bytes);
  // The lower bound keeps the accepted index close to the ceiling, so that the pair of sizes
  // really brackets it.
  EXPECT_GT(bytes->size(), EntityKeyIndex::kMaxEncodedBytes - 300000);
  EXPECT_EQ(decode_error(*bytes), "ok");
}

TEST(EntityKeyIndex, DecoderRefusals) {
  const EntityKeyIndex base = index_of(EntityKeyKind::String, text_entries({"a", "bb"}));
  // Builds a fresh tree for each case, so edits never add up.
  auto edited = [&](auto edit) {
    CborValue v = wire(base);
    edit(v);
    return v;
  };
  // Items follow the tuple order of wire(): 0 key, 1 entity_id, 2 revision, 3 anchor, 4 deleted.
  // Neither index is checked against the array's size.
  auto entry_item = [](CborValue& v, size_t entry, size_t item) -> CborValue& {
    return (*(*field(v, "entries")->as_array())[entry].as_array())[item];
  };
  struct Case {
    std::string name;
    CborValue value;
    std::string result;
  };
  // The first row is the control: the unedited tree decodes, so a later refusal is due to its
  // edit. A wrong item type or item count is reported as "entry tuple", while an item of the right
  // type with a bad length or sign is reported under its own name.
  const Case cases[] = {
      {"well formed", wire(base), "ok"},
      {"not a map", CborValue::array({}), "CLOSED map"},
      {"a fifth key", edited([](CborValue& v) { v.as_map()->emplace_back(CborValue::text(""), CborValue::null()); }),
       "CLOSED map"},
      {"missing entries",
       edited([](CborValue& v) {
         auto& m = *v.as_map();
         m.pop_back();
         // Keeps the map at four pairs, so counting keys is not enough to refuse it; the names
         // have to be compared too.
         m.emplace_back(CborValue::text("entriez"), CborValue::array({}));
       }),
       "CLOSED map"},
      {"three keys", edited([](CborValue& v) { v.as_map()->pop_back(); }), "CLOSED map"},
      {"version 2", edited([](CborValue& v) { *field(v, "version") = CborValue::integer(2); }), "version"},
      {"version as text", edited([](CborValue& v) { *field(v, "version") = CborValue::text("1"); }), "version"},
      {"timeline as text", edited([](CborValue& v) { *field(v, "timeline") = CborValue::text("t"); }), "timeline"},
      {"unknown key kind", edited([](CborValue& v) { *field(v, "key_kind") = CborValue::text("uuid"); }), "key_kind"},
      {"key kind not text", edited([](CborValue& v) { *field(v, "key_kind") = CborValue::integer(0); }), "key_kind"},
      {"entries not an array", edited([](CborValue& v) { *field(v, "entries") = CborValue::map({}); }), "entries"},
      {"deleted not a bool", edited([&](CborValue& v) { entry_item(v, 1, 4) = CborValue::null(); }), "entry tuple"},
      {"entry shorter",
       edited([](CborValue& v) { (*field(v, "entries")->as_array())[0].as_array()->pop_back(); }),
       "entry tuple"},
      {"anchor as text", edited([&](CborValue& v) { entry_item(v, 0, 3) = CborValue::text("0"); }), "entry tuple"},
      {"int key in a string index", edited([&](CborValue& v) { entry_item(v, 0, 0) = CborValue::integer(1); }),
       "key kind mismatch"},
      {"entity_id of 15 bytes",
       edited([&](CborValue& v) { entry_item(v, 0, 1) = CborValue::bytes(std::vector<uint8_t>(15, 1)); }),
       "entity_id"},
      {"revision of 17 bytes",
       edited([&](CborValue& v) { entry_item(v, 1, 2) = CborValue::bytes(std::vector<uint8_t>(17, 1)); }),
       "revision"},
      {"negative anchor", edited([&](CborValue& v) { entry_item(v, 0, 3) = CborValue::integer(-1); }), "anchor"},
      {"anchor beyond the keyed range",
       edited([&](CborValue& v) { entry_item(v, 0, 3) = CborValue::integer(0x7FFFFFFFFFFFFFFFLL); }),
       "anchor outside keyed v1 range"},
      {"entries out of order",
       edited([](CborValue& v) {
         auto& a = *field(v, "entries")->as_array();
         std::swap(a[0], a[1]);
       }),
       "duplicate or unordered key"},
      {"timeline of 32 bytes",
       edited([](CborValue& v) { *field(v, "timeline") = CborValue::bytes(std::vector<uint8_t>(32, 0x1e)); }),
       "timeline"},
      // The timeline length is checked after the entries.
      {"timeline and an entry both wrong",
       edited([&](CborValue& v) {
         *field(v, "timeline") = CborValue::bytes(std::vector<uint8_t>(33, 0x1f));
         entry_item(v, 0, 2) = CborValue::bytes(std::vector<uint8_t>(3, 1));
       }),
       "revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.value), c.result);
  }

  const CborValue int_index = wire(index_of(EntityKeyKind::Int, int_entries({0})));
  // 2^63 is one more than an int64 can hold but still fits CBOR's 64-bit unsigned argument, so it
  // encodes without trouble and the decoder must refuse it. The index has to be of the Int kind,
  // since an integer in a string index is refused as a kind mismatch instead.
  CborValue big = int_index;
  (*(*field(big, "entries")->as_array())[0].as_array())[0] = CborValue::integer(__int128{1} << 63);
  EXPECT_EQ(decode_error(big), "int key");
}

TEST(EntityKeyIndex, DecoderRefusesNonCanonicalBytes) {
  const std::vector<uint8_t> good = index_of(EntityKeyKind::Int, int_entries({5})).to_canonical_cbor().value();
  ASSERT_EQ(decode_error(good), "ok");

  // The anchor 0 written with a one-byte argument (0x18 0x00) instead of 0x00.
  std::vector<uint8_t> long_head = good;
  // These are the last two items of the entry: anchor 0, then 0xf4, the CBOR encoding of false.
  const std::vector<uint8_t> anchor_and_flag = {0x00, 0xf4};
  auto at = std::search(long_head.begin(), long_head.end(), anchor_and_flag.begin(), anchor_and_flag.end());
  ASSERT_NE(at, long_head.end());
  long_head.insert(at, 0x18);
  EXPECT_EQ(decode_error(long_head), "canonical CBOR");

  std::vector<uint8_t> trailing = good;
  // The bytes before the added one still form a whole valid index, and the leftover byte gets a
  // message of its own, distinct from that for broken CBOR.
  trailing.push_back(0x00);
  EXPECT_EQ(decode_error(trailing), "noncanonical index");

  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  EXPECT_EQ(decode_error(truncated), "canonical CBOR");

  // A run of zero bytes is no index either, yet the size is what gets reported, so the ceiling is
  // checked before the content is parsed.
  EXPECT_EQ(decode_error(std::vector<uint8_t>(EntityKeyIndex::kMaxEncodedBytes + 1, 0)), "16 MiB ceiling");
}

}  // namespace entity_keys_test
}  // namespace kelvora
