/*
 * Pins the stored form of a snapshot tag, a small CBOR map that names one Manifest, and the rules
 * for naming tag refs. One group of tests encodes a tag, compares it byte for byte with a layout
 * written out by hand, and feeds the decoder near misses that it must refuse. Another checks that
 * labels become names under refs/tags/ and that ordinary ref names cannot enter that namespace,
 * however they are spelled.
 */
#include "protocol/session/snapshot_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cbor.h"
#include "support/test_bytes.h"

namespace kelvora {
namespace snapshot_tag_test {

Multihash addr(std::string_view s) { return Multihash::hash_bytes(as_bytes(s)); }

std::vector<uint8_t> encode(const CborValue& v) {
  // Written as given (no key sorting), so fixtures can hold any key order.
  std::vector<uint8_t> out;
  // A failed encoding marks the test as failed but does not stop it; the caller still receives
  // whatever was written.
  EXPECT_TRUE(cbor::encode_value(out, v).has_value());
  return out;
}

CborValue pair_map(CborValue::Map pairs) { return CborValue::map(std::move(pairs)); }
CborValue text(std::string s) { return CborValue::text(std::move(s)); }

TEST(SnapshotTag, EncodesToTheFixedLayoutAndDecodesBack) {
  const Multihash a = addr("manifest");
  const std::vector<uint8_t> bytes = SnapshotTag::to_canonical_cbor(a).value();
  // CBOR heads: a2 opens a map of two pairs, 64 a text of 4 bytes ("kind"), and 77 a text of 23
  // bytes, the length of the kind string added next.
  std::vector<uint8_t> expected = test::from_hex("a2 64 6b696e64 77");
  const std::string kind = "kelvora.snapshot-tag.v1";
  expected.insert(expected.end(), kind.begin(), kind.end());
  // 68 opens a text of 8 bytes ("manifest"); 58 21 opens a byte string of 0x21 = 33 bytes, the
  // full Manifest hash with its leading tag byte.
  const std::vector<uint8_t> manifest_head = test::from_hex("68 6d616e6966657374 5821");
  expected.insert(expected.end(), manifest_head.begin(), manifest_head.end());
  expected.insert(expected.end(), a.as_bytes().begin(), a.as_bytes().end());
  // 1 for the map head, 5 for "kind", 24 for its value, 9 for "manifest", 2 for the byte string
  // head and 33 for the hash make 74.
  EXPECT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(SnapshotTag::decode(bytes).value(), a);

  // The same two entries with `manifest` first.
  const auto swapped =
      encode(pair_map({{text("manifest"), CborValue::bytes(a.as_bytes())}, {text("kind"), text(kind)}}));
  // The encoder writes `kind` first, but the decoder accepts the pairs in either order.
  EXPECT_EQ(SnapshotTag::decode(swapped).value(), a);
}

TEST(SnapshotTag, RefusesEverythingButTheTagObject) {
  const Multihash a = addr("manifest");
  const CborValue kind = text("kelvora.snapshot-tag.v1");
  const CborValue manifest = CborValue::bytes(a.as_bytes());
  std::vector<uint8_t> tag_1f(a.as_bytes().begin(), a.as_bytes().end());
  // The length stays at 33 bytes, so only the check of the leading byte can refuse this one.
  tag_1f[0] = 0x1f;
  struct Case {
    const char* name;
    CborValue value;
  };
  // Each case is well-formed CBOR that departs from the tag shape in one respect, and digest()
  // gives the hash without its leading byte, hence 32 bytes.
  const Case cases[] = {
      {"32-byte manifest", pair_map({{text("kind"), kind}, {text("manifest"), CborValue::bytes(a.digest())}})},
      {"tag byte 0x1f", pair_map({{text("kind"), kind}, {text("manifest"), CborValue::bytes(tag_1f)}})},
      {"kind in another case",
       pair_map({{text("kind"), text("KELVORA.SNAPSHOT-TAG.V1")}, {text("manifest"), manifest}})},
      {"kind not text", pair_map({{text("kind"), CborValue::integer(1)}, {text("manifest"), manifest}})},
      {"manifest not bytes", pair_map({{text("kind"), kind}, {text("manifest"), text("x")}})},
      {"three entries", pair_map({{text("kind"), kind}, {text("manifest"), manifest}, {text("note"), text("x")}})},
      {"two kind entries", pair_map({{text("kind"), kind}, {text("kind"), kind}})},
      {"other key", pair_map({{text("kind"), kind}, {text("manifests"), manifest}})},
      {"one entry", pair_map({{text("manifest"), manifest}})},
      {"array", CborValue::array({kind, manifest})},
  };
  for (const auto& c : cases) {
    auto r = SnapshotTag::decode(encode(c.value));
    ASSERT_FALSE(r.has_value()) << c.name;
    // Every shape error gives this one text; the name is printed so that a failure can be traced
    // to its case.
    EXPECT_EQ(r.error().display(), "snapshot tag: expected canonical snapshot-tag-v1 {kind, manifest}") << c.name;
  }
}

TEST(SnapshotTag, MalformedCborCarriesTheDecoderText) {
  std::vector<uint8_t> bytes = SnapshotTag::to_canonical_cbor(addr("m")).value();
  // The `manifest` key ends at byte 39, so 40 bytes keep the first byte of the byte string head
  // and lose its length: the CBOR itself is broken, not just the tag shape.
  bytes.resize(40);
  auto r = SnapshotTag::decode(bytes);
  ASSERT_FALSE(r.has_value());
  const std::string decoder = cbor::from_canonical_slice(bytes).error().display();
  // The error carries the decoder's message unchanged, and display() adds the "snapshot tag: "
  // prefix.
  EXPECT_EQ(r.error(), SnapshotTagError(decoder));
  EXPECT_EQ(r.error().display(), "snapshot tag: " + decoder);
  // The canonical decoder itself refuses a non-text key.
  const auto int_key = encode(pair_map({{CborValue::integer(1), text("x")}, {text("manifest"), text("y")}}));
  EXPECT_EQ(SnapshotTag::decode(int_key).error().message(), cbor::from_canonical_slice(int_key).error().display());
  EXPECT_EQ(SnapshotTagError("a \"b\"").debug(), "SnapshotTagError(\"a \\\"b\\\"\")");
}

TEST(SnapshotTag, TagRefNames) {
  EXPECT_EQ(snapshot_tag::tag_ref_name("spring").value(), "refs/tags/spring");
  EXPECT_EQ(snapshot_tag::tag_ref_name("2024/q1").value(), "refs/tags/2024/q1");
  // A label that is a valid name but too long once under "tags/".
  const std::string seg(60, 'a');
  // Four segments of 60, four slashes and 8 more bytes make 252; with "tags/" in front the name
  // has 257 and is refused.
  const std::string long_label = seg + "/" + seg + "/" + seg + "/" + seg + "/" + std::string(8, 'b');  // 252 bytes
  struct Case {
    std::string label;
    std::string text;
  };
  // The short labels are echoed as the caller gave them, while the overlong one is echoed with
  // "tags/" in front, cut to 64 bytes: the prefix and the first 59 of the label.
  const Case cases[] = {
      {"", "snapshot tag: invalid ref name: "},
      {"Spring", "snapshot tag: invalid ref name: Spring"},
      {"../x", "snapshot tag: invalid ref name: ../x"},
      // Longer than any valid name: echoed as its beginning and length.
      {long_label, "snapshot tag: invalid ref name: " + ("tags/" + long_label).substr(0, 64) + "\u2026 (257 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = snapshot_tag::tag_ref_name(c.label);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(SnapshotTag, ReservedNamespace) {
  // Case is ignored, a backslash counts as a slash, and leading empty or "." segments are skipped
  // before the first segment is compared with "tags".
  const char* refused[] = {"tags",         "tags/spring", "TAGS/spring", "Tags\\spring",
                           "/tags/spring", "./tags",      "//./tags",    ".\\TaGs\\x"};
  for (const char* name : refused) {
    auto r = snapshot_tag::check_not_reserved(name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().display(), "snapshot tag: refs/tags/ is reserved for create-only snapshot tags");
  }
  // Only a whole first segment counts, so "tagsx" and "a/tags" pass. ".." is not skipped, and
  // names with no real segment pass too. Passing means not reserved, not valid: tag_ref_name
  // refuses "../x".
  const char* accepted[] = {"main", "tagsx/spring", "tag/spring", "a/tags/spring", "../tags/spring", "", "/./", "t"};
  for (const char* name : accepted) EXPECT_TRUE(snapshot_tag::check_not_reserved(name).has_value()) << name;
}

}  // namespace snapshot_tag_test
}  // namespace kelvora
