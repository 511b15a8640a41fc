/*
 * Checks how FederationManifest reads, validates and writes its CBOR form. The tests start from
 * the small valid tree of base(), change one part through field() or a lambda, encode it and hand
 * the bytes to the decoder. Refusals are compared by their full display text, which also fixes the
 * field path and the order in which problems are noticed. The later tests validate a manifest
 * altered in memory and pin the error codes and debug texts.
 */
#include "protocol/track/federation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvora {
namespace federation_test {

// Makes a digest from a short label, so a test can state the expected value again: h("schema")
// equals what base() stores through H("schema").
Multihash h(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
CborValue I(__int128 v) { return CborValue::integer(v); }
CborValue H(std::string_view s) { return CborValue::bytes(h(s).as_bytes()); }

// The manifest digest is derived from the id, so shard "a" is expected to carry h("manifest a").
// The id is copied into the first pair, not moved, because the second pair reads it again.
CborValue shard(std::string id, std::vector<std::string> replicas, CborValue scope) {
  CborValue::Array r;
  for (auto& s : replicas) r.push_back(T(std::move(s)));
  return CborValue::map({{T("id"), T(id)},
                         {T("manifest"), H("manifest " + std::string(id))},
                         {T("replicas"), CborValue::array(std::move(r))},
                         {T("scope"), std::move(scope)}});
}

CborValue scope_all() { return CborValue::map({{T("kind"), T("all")}}); }
// The parameters are __int128 so that one helper can express -1, 2^64 and the largest uint64
// value, which no 64-bit type holds together. The range is half-open: the end is not part of it.
CborValue scope_range(__int128 start, __int128 end) {
  return CborValue::map({{T("end"), I(end)}, {T("kind"), T("anchor-range")}, {T("start"), I(start)}});
}

// Version 1, one shard "a" with replica "r1" over the whole anchor space.
CborValue base() {
  // With one shard, 1 is the sole valid quorum; the refusal table shows 0 and 2 being turned down.
  return CborValue::map({{T("parents"), CborValue::array({})},
                         {T("quorum"), I(1)},
                         {T("schema"), H("schema")},
                         {T("shards"), CborValue::array({shard("a", {"r1"}, scope_all())})},
                         {T("version"), I(1)}});
}

// A missing name is appended with a null value, so assigning to the result either replaces a field
// or adds one, as the cases with "router" and "extra" do. The reference points into the map and a
// later append may invalidate it, so use it at once.
CborValue& field(CborValue& v, std::string_view key) {
  for (auto& [k, val] : *v.as_map()) {
    if (k.is_text() && *k.as_text() == key) return val;
  }
  v.as_map()->emplace_back(T(std::string(key)), CborValue::null());
  return v.as_map()->back().second;
}

std::vector<uint8_t> bytes_of(const CborValue& v) {
  std::vector<uint8_t> out;
  // The function returns a value, so an ASSERT macro, which returns nothing, would not compile
  // here. A failed encode is recorded and the bytes written so far are still returned.
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

Result<FederationManifest, FederationError> decode(const CborValue& v) {
  return FederationManifest::decode(bytes_of(v));
}

TEST(FederationManifest, DecodesAndRoundTrips) {
  auto m = decode(base());
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->version, 1u);
  EXPECT_EQ(m->router, std::nullopt);
  EXPECT_EQ(m->schema, h("schema"));
  EXPECT_EQ(m->quorum, 1u);
  EXPECT_TRUE(m->parents.empty());
  ASSERT_EQ(m->shards.size(), 1u);
  EXPECT_EQ(m->shards[0].id, "a");
  EXPECT_EQ(m->shards[0].manifest, h("manifest a"));
  EXPECT_EQ(m->shards[0].replicas, std::vector<std::string>{"r1"});
  EXPECT_EQ(m->shards[0].scope, FederationScope::all());
  // Compares the writer's output with an encoding of the tree that never passed through the
  // manifest type, so a mistake shared by reader and writer would still show.
  EXPECT_EQ(m->to_canonical_cbor().value(), cbor::to_canonical_vec(base()).value());

  // Version 2 with a router, several shards, parents and an anchor range.
  std::vector<Multihash> parents = {h("p1"), h("p2"), h("p3")};
  // Digests do not sort in the order of their labels, and parents are accepted just in strictly
  // ascending byte order.
  std::sort(parents.begin(), parents.end());
  CborValue::Array parent_values;
  for (const auto& p : parents) parent_values.push_back(CborValue::bytes(p.as_bytes()));
  CborValue v2 = base();
  field(v2, "version") = I(2);
  field(v2, "router") = H("router");
  // Equals the number of shards set below, the highest quorum allowed.
  field(v2, "quorum") = I(2);
  field(v2, "parents") = CborValue::array(parent_values);
  // The ranges meet at 100 without overlapping, because the first excludes its end. The second
  // reaches the largest uint64 value. The ids show that digits, hyphens and underscores may follow
  // the first character.
  field(v2, "shards") = CborValue::array({shard("a", {"r-1", "r_2"}, scope_range(0, 100)),
                                          shard("b0", {"x"}, scope_range(100, ~uint64_t{0}))});
  auto m2 = decode(v2);
  ASSERT_TRUE(m2) << m2.error().display();
  EXPECT_EQ(m2->router, h("router"));
  EXPECT_EQ(m2->parents, parents);
  EXPECT_EQ(m2->shards[1].scope, FederationScope::anchor_range(100, ~uint64_t{0}));
  auto again = m2->to_canonical_cbor();
  ASSERT_TRUE(again);
  EXPECT_EQ(FederationManifest::decode(*again).value(), *m2);
}

TEST(FederationManifest, Refusals) {
  auto edited = [](auto edit) {
    CborValue v = base();
    edit(v);
    return v;
  };
  // Replaces the shards and leaves the quorum at 1, which suits one shard or two. With an empty
  // list the quorum would be out of range as well, but the missing shards are what gets reported.
  auto with_shards = [](std::vector<CborValue> shards) {
    CborValue v = base();
    field(v, "shards") = CborValue::array(std::move(shards));
    return v;
  };
  auto with_scope = [&](CborValue scope) { return with_shards({shard("a", {"r1"}, std::move(scope))}); };
  auto with_id = [&](std::string id) { return with_shards({shard(std::move(id), {"r1"}, scope_all())}); };
  const std::string long_id(65, 'a');
  struct Case {
    std::string name;
    CborValue value;
    std::string text;
  };
  // The version decides which fields are allowed: "router" is unknown in version 1 and required in
  // version 2. An empty map is reported as lacking "version", though it lacks the other fields
  // too. In a shard, an unknown key is reported ahead of missing ones. For the digests, 32 bytes
  // of 0x1e have the right tag and the wrong length, while 33 zero bytes have the right length and
  // the wrong tag.
  const Case cases[] = {
      {"version 3", edited([](CborValue& v) { field(v, "version") = I(3); }),
       "unsupported federation manifest version 3"},
      {"version 2 without router", edited([](CborValue& v) { field(v, "version") = I(2); }),
       "missing field `router`"},
      {"version 1 with router", edited([](CborValue& v) { field(v, "router") = H("r"); }),
       "FederationManifest contains unknown field `router`"},
      {"no version", CborValue::map({}), "missing field `version`"},
      {"version as text", edited([](CborValue& v) { field(v, "version") = T("1"); }), "wrong CBOR type for version"},
      {"version 2^32", edited([](CborValue& v) { field(v, "version") = I(__int128{1} << 32); }),
       "integer overflow in version"},
      {"not a map", CborValue::array({}), "wrong CBOR type for FederationManifest"},
      {"extra key", edited([](CborValue& v) { field(v, "extra") = I(0); }),
       "FederationManifest contains unknown field `extra`"},
      {"repeated key", edited([](CborValue& v) { v.as_map()->emplace_back(T("quorum"), I(1)); }),
       "FederationManifest repeats field `quorum`"},
      {"missing schema",
       edited([](CborValue& v) {
         // Dereferences each key as text, which holds for the keys that base() writes.
         std::erase_if(*v.as_map(), [](const auto& p) { return *p.first.as_text() == "schema"; });
       }),
       "missing field `schema`"},
      {"quorum 0", edited([](CborValue& v) { field(v, "quorum") = I(0); }), "quorum 0 is invalid for 1 logical shards"},
      {"quorum above shards", edited([](CborValue& v) { field(v, "quorum") = I(2); }),
       "quorum 2 is invalid for 1 logical shards"},
      {"quorum negative", edited([](CborValue& v) { field(v, "quorum") = I(-1); }), "integer overflow in quorum"},
      {"no shards", with_shards({}), "a federation manifest must contain at least one logical shard"},
      {"shards out of order", with_shards({shard("b", {"r"}, scope_all()), shard("a", {"r"}, scope_all())}),
       "shards is not in strict canonical order"},
      {"repeated shard", with_shards({shard("a", {"r"}, scope_all()), shard("a", {"r"}, scope_all())}),
       "shards is not in strict canonical order"},
      {"replicas out of order", with_shards({shard("a", {"r2", "r1"}, scope_all())}),
       "replicas is not in strict canonical order"},
      {"no replicas", with_shards({shard("a", {}, scope_all())}), "logical shard `a` has no replicas"},
      {"upper-case id", with_id("A"), "invalid shard id `A`"},
      {"id starting with a hyphen", with_id("-a"), "invalid shard id `-a`"},
      {"id starting with an underscore", with_id("_a"), "invalid shard id `_a`"},
      {"empty id", with_id(""), "invalid shard id ``"},
      {"65-byte id", with_id(long_id), "invalid shard id `" + long_id + "`"},
      {"bad replica id", with_shards({shard("a", {"r1", "r.2"}, scope_all())}), "invalid replica id `r.2`"},
      {"empty range", with_scope(scope_range(5, 5)), "invalid anchor range [5, 5)"},
      {"start -1", with_scope(scope_range(-1, 5)), "integer overflow in scope.start"},
      {"start 2^64", with_scope(scope_range(__int128{1} << 64, 5)), "integer overflow in scope.start"},
      {"end as text", with_scope(CborValue::map({{T("end"), T("9")}, {T("kind"), T("anchor-range")}, {T("start"), I(0)}})),
       "wrong CBOR type for scope.end"},
      {"unknown scope", with_scope(CborValue::map({{T("kind"), T("range")}})), "unknown federation scope `range`"},
      {"all with start", with_scope(CborValue::map({{T("kind"), T("all")}, {T("start"), I(0)}})),
       "scope(all) contains unknown field `start`"},
      {"range without end", with_scope(CborValue::map({{T("kind"), T("anchor-range")}, {T("start"), I(0)}})),
       "missing field `end`"},
      {"scope without kind", with_scope(CborValue::map({})), "missing field `kind`"},
      {"scope kind not text", with_scope(CborValue::map({{T("kind"), I(1)}})), "wrong CBOR type for scope.kind"},
      {"scope not a map", with_scope(T("all")), "wrong CBOR type for scope"},
      {"shard not a map", with_shards({T("a")}), "wrong CBOR type for shard"},
      {"shard id not text",
       with_shards({CborValue::map({{T("id"), I(1)}, {T("manifest"), H("m")}, {T("replicas"), CborValue::array({})},
                                    {T("scope"), scope_all()}})}),
       "wrong CBOR type for shard.id"},
      {"replica not text",
       with_shards({CborValue::map({{T("id"), T("a")}, {T("manifest"), H("m")}, {T("replicas"), CborValue::array({I(1)})},
                                    {T("scope"), scope_all()}})}),
       "wrong CBOR type for shard.replicas[]"},
      {"manifest of 32 bytes",
       with_shards({CborValue::map({{T("id"), T("a")}, {T("manifest"), CborValue::bytes(std::vector<uint8_t>(32, 0x1e))},
                                    {T("replicas"), CborValue::array({T("r")})}, {T("scope"), scope_all()}})}),
       "multihash: wrong multihash length: expected 33, got 32"},
      {"manifest with another tag",
       with_shards({CborValue::map({{T("id"), T("a")}, {T("manifest"), CborValue::bytes(std::vector<uint8_t>(33, 0))},
                                    {T("replicas"), CborValue::array({T("r")})}, {T("scope"), scope_all()}})}),
       "multihash: unknown multihash algorithm tag: 0x00 (Kelvora v0 expects 0x1e for BLAKE3-256)"},
      {"shard with extra key",
       with_shards({CborValue::map({{T("id"), T("a")}, {T("x"), I(0)}})}),
       "shard contains unknown field `x`"},
      {"parents not an array", edited([](CborValue& v) { field(v, "parents") = CborValue::map({}); }),
       "wrong CBOR type for parents"},
      {"parent as text", edited([](CborValue& v) { field(v, "parents") = CborValue::array({T("p")}); }),
       "wrong CBOR type for parents[]"},
      {"schema as text", edited([](CborValue& v) { field(v, "schema") = T("s"); }), "wrong CBOR type for schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.value);
    // Accepted input ends the whole test, since there is no error to read; a wrong text marks its
    // own row and the loop goes on.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }

  // Parents must be strictly ascending by bytes.
  std::vector<Multihash> parents = {h("p1"), h("p2")};
  std::sort(parents.begin(), parents.end());
  // The first list is descending and the second repeats a digest, so both halves of "strictly
  // ascending" are tested. Without the sort above, the swapped pair might happen to be the valid
  // order.
  for (const auto& order : {std::vector<Multihash>{parents[1], parents[0]}, std::vector<Multihash>{parents[0], parents[0]}}) {
    CborValue v = base();
    CborValue::Array values;
    for (const auto& p : order) values.push_back(CborValue::bytes(p.as_bytes()));
    field(v, "parents") = CborValue::array(std::move(values));
    auto r = decode(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "parents is not in strict canonical order");
  }

  // 0xa1 opens a map of one pair, and the input ends before the pair begins.
  auto truncated = FederationManifest::decode(std::vector<uint8_t>{0xa1});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), FederationError::Kind::CanonicalCbor);
  // Just the prefix is compared, because the rest of the text is the CBOR decoder's own wording.
  EXPECT_TRUE(truncated.error().display().starts_with("canonical CBOR: CBOR decode failed: "));
}

TEST(FederationManifest, ValidateChecksInMemoryManifests) {
  // The steps below change this one manifest in turn, so each result depends on the edits made
  // before it.
  FederationManifest m = decode(base()).value();
  EXPECT_TRUE(FederationManifest::validate(m));
  m.router = h("router");  // version 1 with a router
  // Decoding the same combination from bytes reports an unknown field instead. In memory, the
  // mismatch between version and router is reported as an unsupported version.
  EXPECT_EQ(FederationManifest::validate(m).error(), FederationError::unsupported_version(1));
  // The router set earlier is still there, and it is just what version 2 requires, so raising the
  // version makes the manifest valid again.
  m.version = 2;
  EXPECT_TRUE(FederationManifest::validate(m));
  m.version = 7;
  EXPECT_EQ(FederationManifest::validate(m).error(), FederationError::unsupported_version(7));
  // The writer refuses what the reader would.
  EXPECT_EQ(m.to_canonical_cbor().error(), FederationError::unsupported_version(7));
}

TEST(FederationError, CodesAndDebugTexts) {
  // Codes are compared with literal numbers, so renumbering one of these error kinds fails here.
  EXPECT_EQ(FederationError::unknown_scope("x").code(), 15u);
  EXPECT_EQ(FederationError(CanonicalCborError::float_forbidden()).code(), 0u);
  EXPECT_EQ(FederationError::invalid_quorum(0, 1).code(), 10u);
  EXPECT_EQ(FederationError::unknown_field("shard", "x").debug(), "UnknownField { context: \"shard\", key: \"x\" }");
  EXPECT_EQ(FederationError::invalid_anchor_range(5, 5).debug(), "InvalidAnchorRange { start: 5, end: 5 }");
  EXPECT_EQ(FederationError::no_shards().debug(), "NoShards");
  // A wrapped error shows its inner error inside the name of the outer kind, whereas display()
  // joins the two with "multihash: ".
  EXPECT_EQ(FederationError(MultihashError::unknown_algorithm_tag(0)).debug(), "Multihash(UnknownAlgorithmTag(0))");
}

}  // namespace federation_test
}  // namespace kelvora
