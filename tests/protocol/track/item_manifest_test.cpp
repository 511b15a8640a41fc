/*
 * Checks that an item manifest survives encoding and decoding unchanged, and that each direction
 * refuses bad input with an exact error text. Helpers build CBOR trees by hand, and raw writes
 * them without sorting or merging keys, so the decoder can be fed bytes the manifest's own encoder
 * would not write. Both directions hold to the same rules: the chunk list is not empty, and
 * total_size equals the sum of the chunk sizes with no wrapping at 2^64. The last test checks how
 * errors print and which cause they carry.
 */
#include "protocol/track/item_manifest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kelvora {
namespace item_manifest_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

Multihash chunk_hash(int i) { return Multihash::hash_bytes(as_bytes("chunk " + std::to_string(i))); }

CborValue T(std::string s) { return CborValue::text(std::move(s)); }
// Takes __int128 so that rows can hold values just outside the u64 range on both sides, such as -1
// and 2^64.
CborValue I(__int128 v) { return CborValue::integer(v); }

// Puts size before hash, the reverse of canonical order. The hash is a free CBOR value so that
// rows can pass one of the wrong length or tag.
CborValue chunk_value(__int128 size, CborValue hash) { return CborValue::map({{T("size"), I(size)}, {T("hash"), std::move(hash)}}); }
CborValue chunk_value(__int128 size, int i) { return chunk_value(size, CborValue::bytes(chunk_hash(i).as_bytes())); }

// Writes the tree as given (pairs in this order, duplicates kept).
std::vector<uint8_t> raw(const CborValue& v) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(cbor::encode_value(out, v));
  return out;
}

// The total is written as given and not checked against the chunks, which lets a refusal row
// declare 8 over chunks of 3 and 4.
std::vector<uint8_t> manifest_bytes(__int128 total, CborValue::Array chunks) {
  return raw(CborValue::map({{T("total_size"), I(total)}, {T("chunks"), CborValue::array(std::move(chunks))}}));
}

TEST(ItemManifest, RoundTrip) {
  const ItemManifest m{7, {{3, chunk_hash(0)}, {4, chunk_hash(1)}}};
  auto bytes = m.to_canonical_cbor();
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto decoded = ItemManifest::decode(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, m);
  EXPECT_EQ(decoded->to_canonical_cbor().value(), *bytes);

  // Canonical key order: "chunks" before "total_size", "hash" before "size".
  const auto expected = cbor::to_canonical_vec(CborValue::map(
      {{T("total_size"), I(7)}, {T("chunks"), CborValue::array({chunk_value(3, 0), chunk_value(4, 1)})}}));
  EXPECT_EQ(*bytes, expected.value());

  // Zero-size chunks and a total of exactly 2^64 - 1 are fine.
  const ItemManifest edge{kMax, {{0, chunk_hash(0)}, {kMax, chunk_hash(1)}, {0, chunk_hash(2)}}};
  // The last chunk adds zero when the sum already stands at the limit, so the overflow check may
  // refuse only sums above 2^64 - 1, not ones that reach it.
  auto edge_bytes = edge.to_canonical_cbor();
  ASSERT_TRUE(edge_bytes);
  EXPECT_EQ(ItemManifest::decode(*edge_bytes).value(), edge);
}

TEST(ItemManifest, EncoderRefusals) {
  struct Case {
    std::string name;
    ItemManifest manifest;
    std::string text;
  };
  // With an empty list the total 0 would match the sum 0, so emptiness needs a check of its own.
  // In the overflow row, 2^64 - 1 plus 2 wraps to 1, the declared total, so comparing wrapped
  // values would accept it.
  const Case cases[] = {
      {"empty", {0, {}}, "ItemManifest chunks list is empty"},
      {"total too large", {8, {{3, chunk_hash(0)}, {4, chunk_hash(1)}}},
       "ItemManifest total_size (8) != sum of chunk sizes (7)"},
      {"sizes overflowing u64", {1, {{kMax, chunk_hash(0)}, {2, chunk_hash(1)}}},
       "ItemManifest integer field out of u64 range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.manifest.to_canonical_cbor();
    // Stops before error() is read from a result that holds a value. It leaves the whole test, so
    // later rows do not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(ItemManifest, DecoderRefusals) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;
  };
  // The texts also fix which check speaks first when a row breaks several rules. The "no total"
  // row has an empty chunk list too, yet the missing total is reported. A known key with a value
  // of the wrong type counts as an unknown field, as with a text total_size. The 0x1f row has the
  // full 33 bytes, so it passes the length check and fails on the tag.
  const Case cases[] = {
      {"total mismatch", manifest_bytes(8, {chunk_value(3, 0), chunk_value(4, 1)}),
       "ItemManifest total_size (8) != sum of chunk sizes (7)"},
      // A wrapped sum would be 1 and match.
      {"sizes overflowing u64", manifest_bytes(1, {chunk_value(kMax, 0), chunk_value(2, 1)}),
       "ItemManifest integer field out of u64 range"},
      {"empty chunks", manifest_bytes(0, {}), "ItemManifest chunks list is empty"},
      {"not a map", raw(CborValue::array({})), "ItemManifest CBOR must be a map"},
      {"unknown top-level key",
       raw(CborValue::map({{T("version"), I(1)}, {T("total_size"), I(3)}, {T("chunks"), CborValue::array({chunk_value(3, 0)})}})),
       "ItemManifest has unknown field: version"},
      {"total_size as text", raw(CborValue::map({{T("total_size"), T("7")}})), "ItemManifest has unknown field: total_size"},
      {"chunks as a map", raw(CborValue::map({{T("chunks"), CborValue::map({})}})), "ItemManifest has unknown field: chunks"},
      {"negative total", manifest_bytes(-1, {chunk_value(3, 0)}), "ItemManifest integer field out of u64 range"},
      {"total of 2^64", manifest_bytes(__int128{1} << 64, {chunk_value(3, 0)}),
       "ItemManifest integer field out of u64 range"},
      {"no total", raw(CborValue::map({{T("chunks"), CborValue::array({})}})),
       "ItemManifest missing required field: total_size"},
      {"neither field", raw(CborValue::map({})), "ItemManifest missing required field: total_size"},
      {"no chunks", raw(CborValue::map({{T("total_size"), I(0)}})), "ItemManifest missing required field: chunks"},
      {"chunk as array", manifest_bytes(3, {CborValue::array({I(3)})}), "ItemManifest field type error: chunk"},
      {"chunk with offset",
       manifest_bytes(3, {CborValue::map({{T("size"), I(3)}, {T("offset"), I(0)}, {T("hash"), I(0)}})}),
       "ItemManifest has unknown field: chunk entry: `offset`"},
      {"chunk size as text", manifest_bytes(3, {CborValue::map({{T("size"), T("3")}})}),
       "ItemManifest has unknown field: chunk entry: `size`"},
      {"hash of 32 bytes", manifest_bytes(3, {chunk_value(3, CborValue::bytes(std::vector<uint8_t>(32, 0x1e)))}),
       "ItemManifest multihash decode: wrong multihash length: expected 33, got 32"},
      {"hash tagged 0x1f", manifest_bytes(3, {chunk_value(3, CborValue::bytes(std::vector<uint8_t>(33, 0x1f)))}),
       "ItemManifest multihash decode: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)"},
      {"negative size", manifest_bytes(3, {chunk_value(-3, 0)}), "ItemManifest integer field out of u64 range"},
      {"chunk without size or hash", manifest_bytes(3, {CborValue::map({})}),
       "ItemManifest missing required field: chunk.size"},
      {"chunk without hash", manifest_bytes(3, {CborValue::map({{T("size"), I(3)}})}),
       "ItemManifest missing required field: chunk.hash"},
      {"integer key", raw(CborValue::map({{I(1), I(1)}})),
       "CBOR error: Kelvora CBOR maps require string keys; integer-keyed maps are forbidden (per spec/0002 §3.1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ItemManifest::decode(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }

  // Truncated in the middle of a chunk map: refused before any field is read.
  auto good = manifest_bytes(7, {chunk_value(3, 0), chunk_value(4, 1)});
  // The chunks key comes last, and the hash last in its chunk, so dropping ten bytes cuts into the
  // 33-byte hash of the second chunk.
  auto truncated = ItemManifest::decode(ByteView(good).first(good.size() - 10));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind(), ItemManifestError::Kind::Cbor);
  ASSERT_NE(truncated.error().source<CanonicalCborError>(), nullptr);
  EXPECT_EQ(truncated.error().display(), "CBOR error: " + truncated.error().source<CanonicalCborError>()->display());
}

TEST(ItemManifest, RepeatedKeysKeepTheLaterValue) {
  auto bytes = raw(CborValue::map({
      {T("total_size"), I(100)},
      {T("chunks"), CborValue::array({chunk_value(3, 0)})},
      {T("total_size"), I(7)},
      {T("chunks"), CborValue::array({CborValue::map({{T("size"), I(1)}, {T("hash"), CborValue::bytes(chunk_hash(9).as_bytes())},
                                                      {T("size"), I(7)}})})},
  }));
  // The later total 7 replaces 100, and the later list replaces the earlier one instead of adding
  // to it: appended chunks would sum to 3 + 7 = 10. Inside the chunk, size 7 replaces 1 while the
  // hash, given once, stays. The keys are also out of canonical order, which decoding accepts.
  auto m = ItemManifest::decode(bytes);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, (ItemManifest{7, {{7, chunk_hash(9)}}}));
}

TEST(ItemManifestError, DebugAndSources) {
  EXPECT_EQ(ItemManifestError::total_size_mismatch(8, 7).debug(), "TotalSizeMismatch { declared: 8, sum: 7 }");
  EXPECT_EQ(ItemManifestError(MultihashError::wrong_length(33, 32)).debug(),
            "Multihash(WrongLength { expected: 33, actual: 32 })");
  EXPECT_EQ(ItemManifestError(CanonicalCborError::float_forbidden()).debug(), "Cbor(FloatForbidden)");
  EXPECT_EQ(ItemManifestError::missing_field("chunk.size").debug(), "MissingField(\"chunk.size\")");
  EXPECT_EQ(ItemManifestError::empty_chunks().debug(), "EmptyChunks");
  EXPECT_EQ(ItemManifestError::empty_chunks().source<CanonicalCborError>(), nullptr);
  EXPECT_EQ(ItemManifestError::empty_chunks().source<MultihashError>(), nullptr);
  EXPECT_EQ(*ItemManifestError(MultihashError::unknown_algorithm_tag(0x1f)).source<MultihashError>(),
            MultihashError::unknown_algorithm_tag(0x1f));
}

}  // namespace item_manifest_test
}  // namespace kelvora
