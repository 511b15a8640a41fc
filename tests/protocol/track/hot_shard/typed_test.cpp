/*
 * Checks that the lenient version 1 decoder and the closed version 2 codec for hot shards accept
 * good input and refuse bad input with an exact error. Small helpers build a CBOR tree field by
 * field, a test edits or encodes that tree, and the resulting bytes go to a decoder. Building the
 * bytes apart from the production encoder lets version 2 output be compared with an independent
 * form, and lets shards the encoder refuses still reach the decoder. The tests share no mutable
 * state and can run in any order.
 */
#include "protocol/track/hot_shard/typed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/cbor.h"
#include "core/endian.h"

namespace kelvora {
namespace typed_test {

// Hashing a fixed string gives the same value on each call, so builders and expectations can call
// this separately and still compare equal.
Multihash parent() { return Multihash::hash_bytes(as_bytes("cold track")); }

CborValue hash_value(const Multihash& h) { return CborValue::bytes(h.as_bytes()); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// The 128-bit parameter lets cases pass both negative numbers and values past the 64-bit range,
// such as 2^64.
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue B(std::vector<uint8_t> b) { return CborValue::bytes(std::move(b)); }

// Eight bytes, lowest first: le64(5) is 05 followed by seven zero bytes. Fixed-width typed
// payloads are built with it, floats by passing their bit pattern.
std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  store_le(out.data(), v);
  return out;
}

// ---------------------------------------------------------------------------
// HotShard (version 1, lenient)

// The writer's field order; `edit` may change the pairs before encoding.
std::vector<uint8_t> hot_shard_bytes(void (*edit)(CborValue::Map&) = nullptr) {
  CborValue::Map m = {
      {T("version"), I(1)},
      {T("parent_track"), hash_value(parent())},
      {T("published_at"), I(1700000000000000000)},
      {T("flush_threshold"), I(10000)},
      {T("ttl_seconds"), I(30)},
      {T("items"), CborValue::array({CborValue::array({I(7), B({1, 2})}), CborValue::array({I(3), B({})})})},
  };
  if (edit != nullptr) edit(m);
  std::vector<uint8_t> out;
  // EXPECT rather than ASSERT, since a fatal assertion returns void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(cbor::encode_value(out, CborValue::map(std::move(m))));
  return out;
}

// Finds the first pair with this key and returns a reference into the map, so assigning to it
// edits the tree in place. Adding or removing pairs can invalidate the reference. Every key must
// be text, because as_text() is dereferenced unchecked. On a missing key the test is marked
// failed, but execution goes on with the first pair's value, so the map must not be empty.
CborValue& value_of(CborValue::Map& m, std::string_view key) {
  for (auto& [k, v] : m) {
    if (*k.as_text() == key) return v;
  }
  ADD_FAILURE() << "no key " << key;
  return m.front().second;
}

// Removes every pair with the key. An absent key is not reported, unlike in value_of, so a
// misspelt name would leave the input unchanged.
void erase_key(CborValue::Map& m, std::string_view key) {
  std::erase_if(m, [&](const auto& p) { return *p.first.as_text() == key; });
}

TEST(HotShard, DecodesTheWriterForm) {
  auto shard = HotShard::decode(hot_shard_bytes());
  ASSERT_TRUE(shard) << shard.error().display();
  EXPECT_EQ(shard->parent_track, parent());
  EXPECT_EQ(shard->published_at, 1700000000000000000u);
  EXPECT_EQ(shard->flush_threshold, 10000u);
  EXPECT_EQ(shard->ttl_seconds, 30u);
  // Buffer order, not anchor order.
  EXPECT_EQ(shard->items, (std::vector<HotShardItem>{{7, {1, 2}}, {3, {}}}));

  // Extra keys, another key order and later repeats are ignored.
  auto relaxed = HotShard::decode(hot_shard_bytes([](CborValue::Map& m) {
    // After the reversal the valid ttl_seconds of 30 still comes before the text one appended
    // below. Equality with the first shard therefore shows that the first occurrence wins and that
    // the repeat is not even type-checked.
    std::reverse(m.begin(), m.end());
    m.emplace_back(T("extra"), T("ignored"));
    m.emplace_back(T("ttl_seconds"), T("not read"));
  }));
  ASSERT_TRUE(relaxed) << relaxed.error().display();
  EXPECT_EQ(*relaxed, *shard);

  // Zero is a valid threshold here.
  auto zero = HotShard::decode(hot_shard_bytes([](CborValue::Map& m) { value_of(m, "flush_threshold") = I(0); }));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->flush_threshold, 0u);
}

// Each case spoils one aspect of an otherwise valid shard and pins the full message text.
TEST(HotShard, Refusals) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // Some outcomes are easy to guess wrong. Version -1 is a wrong type, while 2 is an unsupported
  // version. Items given as a map count as missing, but a malformed entry inside an items array is
  // a wrong type. The two parent cases separate length from content: 32 bytes is one short, and 33
  // bytes of 0x1f has the right length but the wrong leading byte. 2^32 is one more than a 32-bit
  // field can hold, and 0x80 is an empty CBOR array.
  const Case cases[] = {
      {"version 2", hot_shard_bytes([](CborValue::Map& m) { value_of(m, "version") = I(2); }),
       "hot-shard: unsupported version 2"},
      {"version negative", hot_shard_bytes([](CborValue::Map& m) { value_of(m, "version") = I(-1); }),
       "hot-shard: field version has wrong type"},
      {"no version", hot_shard_bytes([](CborValue::Map& m) { erase_key(m, "version"); }),
       "hot-shard: missing field version"},
      {"parent of 32 bytes",
       hot_shard_bytes([](CborValue::Map& m) { value_of(m, "parent_track") = B(std::vector<uint8_t>(32, 0x1e)); }),
       "hot-shard: field parent_track has wrong type"},
      {"parent with another tag",
       hot_shard_bytes([](CborValue::Map& m) { value_of(m, "parent_track") = B(std::vector<uint8_t>(33, 0x1f)); }),
       "hot-shard: field parent_track has wrong type"},
      {"no published_at", hot_shard_bytes([](CborValue::Map& m) { erase_key(m, "published_at"); }),
       "hot-shard: missing field published_at"},
      {"flush_threshold 2^32",
       hot_shard_bytes([](CborValue::Map& m) { value_of(m, "flush_threshold") = I(__int128{1} << 32); }),
       "hot-shard: field flush_threshold has wrong type"},
      {"ttl as float", hot_shard_bytes([](CborValue::Map& m) { value_of(m, "ttl_seconds") = CborValue::floating(30); }),
       "hot-shard: field ttl_seconds has wrong type"},
      {"no items", hot_shard_bytes([](CborValue::Map& m) { erase_key(m, "items"); }), "hot-shard: missing field items"},
      {"items as a map", hot_shard_bytes([](CborValue::Map& m) { value_of(m, "items") = CborValue::map({}); }),
       "hot-shard: missing field items"},
      {"item without payload",
       hot_shard_bytes([](CborValue::Map& m) { value_of(m, "items") = CborValue::array({CborValue::array({I(1)})}); }),
       "hot-shard: field items has wrong type"},
      {"item with a text payload",
       hot_shard_bytes(
           [](CborValue::Map& m) { value_of(m, "items") = CborValue::array({CborValue::array({I(1), T("x")})}); }),
       "hot-shard: field items has wrong type"},
      {"not a map", {0x80}, "hot-shard: not a CBOR map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = HotShard::decode(c.bytes);
    // The check must be fatal because error() is read next. A failure here ends the whole test, so
    // later cases do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
  // 0xa1 opens a map of one pair and 0x61 announces a one-byte text key, but the input ends there.
  // Only the prefix of the message is pinned, as the rest comes from the CBOR layer.
  auto truncated = HotShard::decode(std::vector<uint8_t>{0xa1, 0x61});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), HotShardError::Kind::Cbor);
  EXPECT_TRUE(truncated.error().display().starts_with("hot-shard: cbor: ")) << truncated.error().display();
}

// ---------------------------------------------------------------------------
// TypedHotShard (version 2, closed)

TypedHotShard typed(ScalarType kind, std::vector<TypedHotShardItem> items) {
  return TypedHotShard{.items = std::move(items),
                       .published_at = 99,
                       .flush_threshold = 100,
                       .ttl_seconds = 30,
                       .field_kind = kind,
                       .parent_track = parent()};
}

// Mirrors the version 2 layout without checking any rule. The pairs are not in canonical order:
// callers wanting valid bytes pass the tree through to_canonical_vec, while the key order test
// encodes it as it stands.
CborValue typed_wire(const TypedHotShard& s) {
  CborValue::Array items;
  for (const auto& i : s.items) items.push_back(CborValue::array({I(i.anchor), B(i.payload)}));
  return CborValue::map({
      {T("version"), I(2)},
      {T("parent_track"), hash_value(s.parent_track)},
      {T("field_kind"), T(std::string(s.field_kind.as_wire_str()))},
      {T("published_at"), I(s.published_at)},
      {T("flush_threshold"), I(s.flush_threshold)},
      {T("ttl_seconds"), I(s.ttl_seconds)},
      {T("items"), CborValue::array(std::move(items))},
  });
}

TEST(TypedHotShard, RoundTripsEveryFieldKind) {
  // 3.25 is exactly representable, with bits 0x400a000000000000, so no rounding enters the
  // comparison.
  const double pi = 3.25;
  // The accepted edges are covered here: an Int payload with all bits set (-1 in two's
  // complement), an empty string at anchor 0, a two-byte UTF-8 character, the anchor 2^64-2, and a
  // shard with no items. The next anchor up, 2^64-1, is among the encoder refusals.
  const TypedHotShard shards[] = {
      typed(ScalarType::Int, {{le64(5), 1}, {le64(~uint64_t{0}), 2}}),
      typed(ScalarType::Float, {{le64(std::bit_cast<uint64_t>(pi)), 10}}),
      typed(ScalarType::Bool, {{{0}, 1}, {{1}, 5}}),
      typed(ScalarType::String, {{{}, 0}, {{'h', 0xc3, 0xa9}, 1}}),
      typed(ScalarType::Categorical, {{{'a'}, std::numeric_limits<uint64_t>::max() - 1}}),
      typed(ScalarType::Timestamp, {}),
  };
  for (const auto& s : shards) {
    SCOPED_TRACE(s.field_kind.as_wire_str());
    auto bytes = s.to_canonical_cbor();
    ASSERT_TRUE(bytes) << bytes.error().display();
    // Comparing with the separately built form catches a mistake made alike in encoder and
    // decoder, which the round trip alone would let through.
    EXPECT_EQ(*bytes, cbor::to_canonical_vec(typed_wire(s)).value());
    auto decoded = TypedHotShard::decode(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, s);
  }
}

TEST(TypedHotShard, EncoderRefusals) {
  // In a double, an exponent of all ones means NaN when the fraction is nonzero and infinity when
  // it is zero. Setting bit 63 on the latter gives negative infinity.
  const uint64_t nan_bits = 0x7ff8000000000000ULL;
  const uint64_t inf_bits = 0x7ff0000000000000ULL;
  TypedHotShard zero_threshold = typed(ScalarType::Int, {});
  zero_threshold.flush_threshold = 0;
  struct Case {
    std::string name;
    TypedHotShard shard;
    std::string field;
  };
  // Anchors must strictly increase, so 5 then 5 fails just as 6 then 5 does. In the last case the
  // second item is wrong twice, with anchor 3 repeated and 9 not a valid bool, and the expected
  // error shows which check runs first. The categorical case ends in 0xc3, a lead byte with no
  // continuation byte.
  const Case cases[] = {
      {"flush_threshold 0", zero_threshold, "flush_threshold"},
      {"repeated anchor", typed(ScalarType::Int, {{le64(1), 5}, {le64(2), 5}}), "items order"},
      {"descending anchors", typed(ScalarType::Int, {{le64(1), 6}, {le64(2), 5}}), "items order"},
      {"anchor 2^64-1 alone", typed(ScalarType::Int, {{le64(1), ~uint64_t{0}}}), "items order"},
      {"NaN", typed(ScalarType::Float, {{le64(nan_bits), 1}}), "typed payload"},
      {"infinity", typed(ScalarType::Float, {{le64(inf_bits), 1}}), "typed payload"},
      {"negative infinity", typed(ScalarType::Float, {{le64(inf_bits | (uint64_t{1} << 63)), 1}}), "typed payload"},
      {"bool 2", typed(ScalarType::Bool, {{{2}, 1}}), "typed payload"},
      {"int of 7 bytes", typed(ScalarType::Int, {{std::vector<uint8_t>(7, 0), 1}}), "typed payload"},
      {"timestamp of 9 bytes", typed(ScalarType::Timestamp, {{std::vector<uint8_t>(9, 0), 1}}), "typed payload"},
      {"invalid UTF-8", typed(ScalarType::String, {{{0xff}, 1}}), "typed payload"},
      {"invalid UTF-8 categorical", typed(ScalarType::Categorical, {{{'a', 0xc3}, 1}}), "typed payload"},
      // Order is checked for an item before its payload.
      {"order before payload", typed(ScalarType::Bool, {{{0}, 3}, {{9}, 3}}), "items order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.shard.to_canonical_cbor();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), HotShardError::field_type(c.field));
    // The decoder enforces the same rules on stored bytes.
    auto stored = cbor::to_canonical_vec(typed_wire(c.shard)).value();
    // The bytes are canonical and well formed, so the refusal comes from the value rules and not
    // from the CBOR layer.
    auto decoded = TypedHotShard::decode(stored);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), HotShardError::field_type(c.field));
  }
  // The loop compares error objects, so the display text is pinned once here. The name in it can
  // be a rule, not just a map key.
  EXPECT_EQ(HotShardError::field_type("items order").display(), "hot-shard: field items order has wrong type");
}

TEST(TypedHotShard, DecoderRefusals) {
  const TypedHotShard base = typed(ScalarType::Int, {{le64(1), 1}});
  // Builds a fresh tree per case, so edits do not pile up. Encoding canonically after the edit
  // keeps key order and number widths valid, leaving the edit as the reason for refusal.
  auto edited = [&](void (*edit)(CborValue::Map&)) {
    CborValue v = typed_wire(base);
    edit(*v.as_map());
    return cbor::to_canonical_vec(v).value();
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    HotShardError error;
  };
  const Case cases[] = {
      {"eighth key", edited([](CborValue::Map& m) { m.emplace_back(T("extra"), I(0)); }),
       HotShardError::field_type("CLOSED map")},
      {"missing key", edited([](CborValue::Map& m) { erase_key(m, "ttl_seconds"); }),
       HotShardError::field_type("CLOSED map")},
      {"renamed key",
       edited([](CborValue::Map& m) {
         // Erasing one key and adding another keeps the count at seven, so counting the keys would
         // not be enough to detect this.
         erase_key(m, "ttl_seconds");
         m.emplace_back(T("ttl"), I(1));
       }),
       HotShardError::field_type("CLOSED map")},
      {"version as text", edited([](CborValue::Map& m) { value_of(m, "version") = T("2"); }),
       HotShardError::field_type("version")},
      {"version 1", edited([](CborValue::Map& m) { value_of(m, "version") = I(1); }),
       HotShardError::unsupported_version(1)},
      {"parent as text", edited([](CborValue::Map& m) { value_of(m, "parent_track") = T("p"); }),
       HotShardError::field_type("parent_track")},
      {"field kind unknown", edited([](CborValue::Map& m) { value_of(m, "field_kind") = T("decimal"); }),
       HotShardError::field_type("field_kind")},
      // Types of parent_track, field_kind and items come before their contents.
      {"short parent and malformed items",
       edited([](CborValue::Map& m) {
         // The parent is a byte string as required but only one byte long, and the items array
         // holds a bare integer where a pair belongs. The error names items, so item shape is
         // checked before the parent's length.
         value_of(m, "parent_track") = B({0x1e});
         value_of(m, "items") = CborValue::array({I(1)});
       }),
       HotShardError::field_type("items")},
      {"published_at negative", edited([](CborValue::Map& m) { value_of(m, "published_at") = I(-5); }),
       HotShardError::field_type("published_at")},
      {"ttl 2^32", edited([](CborValue::Map& m) { value_of(m, "ttl_seconds") = I(__int128{1} << 32); }),
       HotShardError::field_type("ttl_seconds")},
      {"anchor 2^64", edited([](CborValue::Map& m) {
         // The shift needs the 128-bit type: 2^64 is one past the largest uint64_t anchor, and
         // shifting a 64-bit value by 64 is undefined.
         value_of(m, "items") = CborValue::array({CborValue::array({I(__int128{1} << 64), B(le64(1))})});
       }),
       HotShardError::field_type("items")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TypedHotShard::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
  }
}

TEST(TypedHotShard, DecoderRefusesNonCanonicalBytes) {
  const std::vector<uint8_t> good = typed(ScalarType::Int, {{le64(1), 1}}).to_canonical_cbor().value();
  // Confirms the starting bytes decode, so the refusals below come from the changes made to them.
  ASSERT_TRUE(TypedHotShard::decode(good));

  // ttl_seconds 30 (0x18 0x1e) written with a two-byte argument (0x19 0x00 0x1e).
  const std::vector<uint8_t> ttl = {'t', 't', 'l', '_', 's', 'e', 'c', 'o', 'n', 'd', 's', 0x18, 0x1e};
  std::vector<uint8_t> long_head = good;
  auto at = std::search(long_head.begin(), long_head.end(), ttl.begin(), ttl.end());
  ASSERT_NE(at, long_head.end());
  // Skips the 11 letters of ttl_seconds to land on 0x18. Erasing that byte leaves the iterator on
  // 0x1e, and the two wide bytes go in before it, so the value is still 30 but takes one byte
  // more.
  at += 11;
  at = long_head.erase(at);
  const uint8_t wide[] = {0x19, 0x00};
  long_head.insert(at, std::begin(wide), std::end(wide));
  auto r = TypedHotShard::decode(long_head);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HotShardError::Kind::Cbor);
  EXPECT_EQ(r.error().display(), "hot-shard: cbor: CBOR encoding is non-deterministic (round-trip failed)");

  // Keys out of canonical order.
  CborValue tree = typed_wire(typed(ScalarType::Int, {}));
  std::vector<uint8_t> unsorted;
  ASSERT_TRUE(cbor::encode_value(unsorted, tree));
  // Guards the premise: if both encodings matched, the input would be canonical and the refusal
  // below would test nothing.
  ASSERT_NE(unsorted, typed(ScalarType::Int, {}).to_canonical_cbor().value());
  auto u = TypedHotShard::decode(unsorted);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), HotShardError::Kind::Cbor);

  std::vector<uint8_t> trailing = good;
  // 0xf6 is a complete CBOR null after the map. It is reported as a field error on the canonical
  // bytes, not as a Cbor error.
  trailing.push_back(0xf6);
  EXPECT_EQ(TypedHotShard::decode(trailing).error(), HotShardError::field_type("canonical bytes"));

  // 0xff is the CBOR break code, which cannot start an item.
  EXPECT_EQ(TypedHotShard::decode(std::vector<uint8_t>{0xff}).error().kind(), HotShardError::Kind::Cbor);
}

TEST(HotShardError, DebugTexts) {
  EXPECT_EQ(HotShardError::not_a_map().debug(), "NotAMap");
  EXPECT_EQ(HotShardError::missing_field("items").debug(), "MissingField(\"items\")");
  EXPECT_EQ(HotShardError::unsupported_version(2).debug(), "UnsupportedVersion(2)");
  EXPECT_EQ(HotShardError::cbor("x").debug(), "Cbor(\"x\")");
  EXPECT_EQ(ScalarType(ScalarType::Categorical).debug(), "Categorical");
  // Name lookup is case-sensitive: the lowercase name is found, while the capitalised form gives
  // an empty optional and no error.
  EXPECT_EQ(ScalarType::from_name("timestamp"), ScalarType::Timestamp);
  EXPECT_EQ(ScalarType::from_name("Timestamp"), std::nullopt);
}

}  // namespace typed_test
}  // namespace kelvora
