/*
 * Checks how opening by Ref name or by "@" plus a base32 address yields a Manifest and a session,
 * and how each refusal is classed and worded. The fixture puts raw bytes behind the store, the
 * test opens through the recording store, and the recorded calls then show what was read. A name
 * goes through the Ref body to the Manifest's address, while an "@" address skips the Ref. The
 * cache is shared by the opens within a test, so a second open can be served from it and a refused
 * one must leave it empty.
 */
#include "protocol/session/open.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/session_fixture.h"

namespace kelvora {
namespace open_test {

using test::Backend;
using test::manifest_bytes;
using test::manifest_key;
using test::small_manifest;

class Open : public test::SessionStoreTest {
 protected:
  // Stores a Manifest and Ref `name` naming it; returns the address.
  Multihash store_ref(const std::string& name, uint64_t salt = 0) {
    // The Manifest goes in under the key derived from its own hash, and the Ref body is that
    // address as raw bytes, not as base32 text. Different salts give different Manifests and so
    // different addresses.
    auto [bytes, address] = manifest_bytes(small_manifest(salt));
    put_raw(manifest_key(address), bytes);
    put_raw("refs/" + name, address.as_bytes());
    return address;
  }
};

TEST_P(Open, ByNameBindsTheRefAndTheVersionRead) {
  const Multihash address = store_ref("main");
  // This read goes through inner(), so it is not recorded and the count of two Ref reads below
  // comes from the two opens alone.
  const std::string etag = store->inner()->get("refs/main", std::nullopt).value().etag->text;
  auto opened = verbs::open(store, "main", cache);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(*opened->manifest, small_manifest());
  EXPECT_EQ(opened->session->current_manifest(), address);
  EXPECT_EQ(opened->session->bound_ref(), (BoundRef{"main", etag}));

  // A second open with the same cache reads the Ref again but not the Manifest.
  auto again = verbs::open(store, "main", cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->manifest, opened->manifest);
  EXPECT_EQ(store->count("get", "refs/main"), 2u);
  EXPECT_EQ(store->count("get", "manifests/"), 1u);
}

TEST_P(Open, ByAddressBindsNoRef) {
  const Multihash address = store_ref("main");
  // The Ref main names this same address, so only the missing refs/ reads prove that the address
  // form does not consult a Ref.
  auto opened = verbs::open(store, "@" + address.to_base32(), cache);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->session->bound_ref(), std::nullopt);
  EXPECT_EQ(opened->session->current_manifest(), address);
  EXPECT_EQ(store->count("get", "refs/"), 0u);
}

TEST_P(Open, Refusals) {
  const Multihash good = store_ref("main");
  // A Ref whose Manifest is missing, one whose stored bytes belong to
  // another Manifest, and one whose Manifest does not decode.
  const Multihash missing = manifest_bytes(small_manifest(1)).second;
  put_raw("refs/gone", missing.as_bytes());
  auto [other_bytes, other] = manifest_bytes(small_manifest(2));
  const Multihash swapped = manifest_bytes(small_manifest(3)).second;
  // The bytes of salt 2 lie under the address of salt 3. Loading hashes what it read, gets `other`
  // instead of `swapped`, and the error names both.
  put_raw(manifest_key(swapped), other_bytes);
  put_raw("refs/swapped", swapped.as_bytes());
  const std::vector<uint8_t> junk = {0x82, 0x01, 0x02};
  // The junk is stored under its own hash, so the content check passes and the failure falls to
  // decoding, unlike the swapped case.
  const Multihash junk_address = Multihash::hash_bytes(junk);
  put_raw(manifest_key(junk_address), junk);
  put_raw("refs/junk", junk_address.as_bytes());
  // Bodies of the wrong length or tag.
  put_raw("refs/short", good.digest());
  std::vector<uint8_t> long_body(good.as_bytes().begin(), good.as_bytes().end());
  long_body.push_back(0);
  put_raw("refs/long", long_body);
  std::vector<uint8_t> tag_1f(good.as_bytes().begin(), good.as_bytes().end());
  // The length stays 33, so the length check passes and the tag alone causes the refusal.
  tag_1f[0] = 0x1f;
  put_raw("refs/tag1f", tag_1f);

  std::string upper = "@" + good.to_base32();
  // Starts after the "@" and raises just the first letter found, skipping digits because they have
  // no upper case. One such letter is enough for the refusal.
  for (size_t i = 1; i < upper.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(upper[i]))) {
      upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
      break;
    }
  }
  std::string bad_alphabet = "@" + good.to_base32();
  // The digit 1 is not in the base32 alphabet (a to z, 2 to 7). Replacing a character keeps the
  // text at 53 characters, which is 33 * 8 = 264 bits in groups of five, so the length check is
  // not what fails.
  bad_alphabet[5] = '1';
  const std::string base = good.to_base32();

  struct Case {
    std::string name;
    std::string display;
    OpenError::Kind kind;
    // False where the name itself is refused, so that the store must see no call at all.
    bool reads_store;
  };
  const Case cases[] = {
      {"nothing", "ref not found: nothing", OpenError::Kind::RefNotFound, true},
      {"@", "ref @ has malformed body: detached manifest ref: wrong base32 length: expected 53 chars, got 0",
       OpenError::Kind::MalformedBody, false},
      {upper, "ref " + upper + " has malformed body: detached manifest ref: base32 multihash must be lowercase per spec/0002 \u00a78.1",
       OpenError::Kind::MalformedBody, false},
      {bad_alphabet, "ref " + bad_alphabet + " has malformed body: detached manifest ref: base32 decode failed: malformed input",
       OpenError::Kind::MalformedBody, false},
      {"@" + missing.to_base32(),
       "manifest fetch error: object not found: manifest at manifests/" + missing.to_base32(),
       OpenError::Kind::ManifestFetch, true},
      {"gone", "manifest fetch error: object not found: manifest at manifests/" + missing.to_base32(),
       OpenError::Kind::ManifestFetch, true},
      {"swapped",
       "manifest fetch error: content mismatch at manifests/" + swapped.to_base32() + ": expected hash " +
           swapped.to_base32() + ", got " + other.to_base32(),
       OpenError::Kind::ManifestFetch, true},
      {"short", "ref short has malformed body: expected 33 bytes, got 32", OpenError::Kind::MalformedBody, true},
      {"long", "ref long has malformed body: expected 33 bytes, got 34", OpenError::Kind::MalformedBody, true},
      {"tag1f",
       "ref tag1f has malformed body: unknown multihash algorithm tag: 0x1f (Kelvora v0 expects 0x1e for BLAKE3-256)",
       OpenError::Kind::MalformedBody, true},
      // Names that are not Ref names never reach the store.
      {"../x", "invalid ref name: ../x", OpenError::Kind::InvalidRefName, false},
      {"a//b", "invalid ref name: a//b", OpenError::Kind::InvalidRefName, false},
      {"/main", "invalid ref name: /main", OpenError::Kind::InvalidRefName, false},
      {"", "invalid ref name: ", OpenError::Kind::InvalidRefName, false},
  };
  for (const auto& c : cases) {
    // Clears the recorded calls, not the stored objects: the Refs put above must still be found by
    // the later cases.
    store->clear();
    auto r = verbs::open(store, c.name, cache);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    EXPECT_EQ(store->calls().empty(), !c.reads_store) << c.name;
  }

  // A Manifest that does not decode is not opened, and nothing is cached.
  auto r = verbs::open(store, "junk", cache);
  ASSERT_FALSE(r.has_value());
  // The fetch error is carried inside the OpenError, and the pointer is null if the cause has
  // another type, hence the assertion before it is used.
  const SessionError* fetch = r.error().source<SessionError>();
  ASSERT_NE(fetch, nullptr);
  ASSERT_EQ(fetch->kind(), SessionError::Kind::Decode);
  EXPECT_EQ(fetch->get<SessionError::Decode>()->kind, "manifest");
  EXPECT_TRUE(fetch->get<SessionError::Decode>()->message.starts_with("[Stage(WireOrType)] ")) << fetch->display();
  // The cache was shared by the cases above too, so this also shows that the swapped bytes were
  // not kept.
  EXPECT_EQ(cache->stats().entries, 0u);
}

TEST_P(Open, BackendWithoutEntityTagsBindsNoVersion) {
  store_ref("main");
  // Set after the Ref is stored, so only the open sees a store that reports no entity tag. The
  // Ref's name is still bound, with an empty version.
  store->drop_etags = true;
  auto opened = verbs::open(store, "main", cache);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->session->bound_ref(), (BoundRef{"main", std::nullopt}));
}

// The debug form nests the debug form of the wrapped error inside the variant's name, while
// display puts a sentence before the cause. Quotes around the strings are part of the expected
// text.
TEST(OpenError, DebugForms) {
  EXPECT_EQ(OpenError::ref_not_found("main").debug(), "RefNotFound(\"main\")");
  EXPECT_EQ(OpenError::malformed_body("@", "x").debug(), "MalformedBody { name: \"@\", detail: \"x\" }");
  EXPECT_EQ(OpenError(ConnectorError::backend("down")).debug(), "Connector(Backend(\"down\"))");
  EXPECT_EQ(OpenError(ConnectorError::backend("down")).display(), "connector error resolving ref: backend error: down");
  EXPECT_EQ(OpenError(SessionError::not_found("manifest", "k")).debug(),
            "ManifestFetch(NotFound { kind: \"manifest\", key: \"k\" })");
  EXPECT_EQ(OpenError(AddressError::invalid_ref_name("../x")).debug(), "InvalidRefName(InvalidRefName(\"../x\"))");
}

INSTANTIATE_TEST_SUITE_P(Backends, Open, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

}  // namespace open_test
}  // namespace kelvora
