/*
 * Exercises the path from a Manifest value to a moved Ref: check the name, encode and verify the
 * bytes, write the Manifest, flush, then swap the Ref on the version the session holds. The
 * session carries that state, its bound Ref with version and its current Manifest, and success
 * updates both while a refusal leaves them alone. Tests set up objects with raw writes, publish
 * through a recording store that can also inject faults, and compare the stored Ref, the session
 * and the recorded calls. The staged form splits the path in two, so that other objects can share
 * the flush made before the Ref moves.
 */
#include "protocol/session/publish.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "protocol/session/open.h"
#include "protocol/session/snapshot_tag.h"
#include "support/immutable_dir.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace publish_test {

using test::Backend;
using test::manifest_bytes;
using test::manifest_key;
using test::small_manifest;

// The whole display text, since publish and update_ref must give the same refusal for the tag
// namespace.
constexpr std::string_view kReservedText =
    "manifest is not publishable: snapshot tag: refs/tags/ is reserved for create-only snapshot tags";

// Builds the two kinds of session the tests start from: one bound to a Ref by opening it, and a
// bare one with neither a bound Ref nor a current Manifest.
class Publish : public test::SessionStoreTest {
 protected:
  // A Ref `name` on a stored Manifest, opened.
  std::shared_ptr<Session> open_ref(const std::string& name, uint64_t salt = 0) {
    auto [bytes, address] = manifest_bytes(small_manifest(salt));
    put_raw(manifest_key(address), bytes);
    // An existing Ref is left where it is, so the session opens on whatever that Ref names, even
    // if the salt given here differs.
    if (!read_raw("refs/" + name)) put_raw("refs/" + name, address.as_bytes());
    return verbs::open(store, name, cache).value().session;
  }
  std::shared_ptr<Session> bare_session() { return std::make_shared<Session>(store, cache); }
  // Reads the stored body directly, so the answer does not depend on what a session believes. An
  // absent Ref gives nullopt.
  std::optional<Multihash> ref_target(const std::string& name) {
    auto body = read_raw("refs/" + name);
    if (!body) return std::nullopt;
    return Multihash::from_bytes(*body).value();
  }
};

TEST_P(Publish, MovesTheRefAndRebindsTheSession) {
  auto session = open_ref("main");
  const Multihash parent = *session->current_manifest();
  // The child lists the current Manifest as its parent, so the publish is an ordinary step forward
  // from what the session holds.
  const Manifest child = small_manifest(1, {parent});
  const Multihash address = verbs::publish(*session, "main", child).value();

  EXPECT_EQ(address, manifest_bytes(child).second);
  EXPECT_EQ(read_raw(manifest_key(address)), manifest_bytes(child).first);
  EXPECT_EQ(ref_target("main"), address);
  const std::string etag = store->inner()->get("refs/main", std::nullopt).value().etag->text;
  EXPECT_EQ(session->bound_ref(), (BoundRef{"main", etag}));
  EXPECT_EQ(session->current_manifest(), address);
  // The Manifest was durable before the Ref moved.
  const auto calls = store->calls();
  // Calls are recorded as operation, space, key. A flush has no key, which leaves the trailing
  // space in the text searched for. If no flush was recorded the search gives end(), and the
  // comparison below fails as it should.
  const auto flush = std::find(calls.begin(), calls.end(), "flush ");
  const auto ref_put = std::find(calls.begin(), calls.end(), "put refs/main");
  EXPECT_LT(flush, ref_put);

  // The next publish swaps on the version just written; the load of the
  // published address is served from the cache.
  store->clear();
  // The session was not reopened, so this succeeds only if the first publish stored the new
  // version in the binding. With the old version the swap would be refused as a conflict.
  const Multihash next = verbs::publish(*session, "main", small_manifest(2, {address})).value();
  EXPECT_EQ(ref_target("main"), next);
  EXPECT_EQ(Session::load_manifest(*session, address).value()->ts, child.ts);
  EXPECT_EQ(store->count("get"), 0u);
}

// With no bound version there is nothing to swap on, so the Ref can only be created. The first
// half uses a name that does not exist yet, the second a Ref that does.
TEST_P(Publish, BareSessionCreatesOnlyNewRefs) {
  auto session = bare_session();
  const Multihash created = verbs::publish(*session, "fresh", small_manifest(1)).value();
  EXPECT_EQ(ref_target("fresh"), created);
  // Creating the Ref binds the session to it, so from here on it is no longer bare.
  EXPECT_EQ(session->bound_ref()->name, "fresh");

  open_ref("main");
  auto other = bare_session();
  auto r = verbs::publish(*other, "main", small_manifest(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ref already exists: main");
  // The Manifest object was written; the Ref and the cells are unchanged.
  EXPECT_TRUE(read_raw(manifest_key(manifest_bytes(small_manifest(2)).second)).has_value());
  // Salt 0 is the Manifest that open_ref stored, so the refused publish of salt 2 did not move the
  // Ref.
  EXPECT_EQ(ref_target("main"), manifest_bytes(small_manifest(0)).second);
  EXPECT_EQ(other->bound_ref(), std::nullopt);
  EXPECT_EQ(other->current_manifest(), std::nullopt);
}

TEST_P(Publish, RefusalsBeforeAnyWrite) {
  auto dev = open_ref("dev");
  struct Case {
    std::string name;
    std::string display;
  };
  // The session is bound to dev in every case, yet a malformed name is reported as invalid and not
  // as a mismatch: the syntax of the name is checked before the binding.
  const Case cases[] = {
      {"main", "ref mismatch: session is bound to Some(\"dev\"), but publish was called with main"},
      {"../x", "invalid ref name: ../x"},
      {"a//b", "invalid ref name: a//b"},
      {"/main", "invalid ref name: /main"},
  };
  for (const auto& c : cases) {
    store->clear();
    auto r = verbs::publish(*dev, c.name, small_manifest(1));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_TRUE(store->calls().empty()) << c.name;
  }
  // update_ref checks the name too.
  for (const char* name : {"../x", "a//b", "/main"}) {
    store->clear();
    auto r = publish::update_ref(*dev, name, *dev->current_manifest(), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PublishError::Kind::InvalidRefName) << name;
    EXPECT_TRUE(store->calls().empty()) << name;
  }

  // Bytes that would not read back as a Manifest are never written.
  auto bare = bare_session();
  Manifest unreadable = small_manifest(3);
  // These bytes are not valid UTF-8, which a CBOR text string must be. The encoder lets them
  // through, so the refusal comes from decoding the encoded bytes again before they are written.
  unreadable.writer = "\xff\xfe";
  store->clear();
  auto r = verbs::publish(*bare, "fresh", unreadable);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PublishError::Kind::NotPublishable);
  EXPECT_TRUE(r.error().display().starts_with("manifest is not publishable: encoded Manifest does not decode: "))
      << r.error().display();
  EXPECT_TRUE(store->calls().empty());

  // A Legacy Manifest has no writer form.
  Manifest legacy = small_manifest(4);
  legacy.tracks = ManifestTracks::legacy({});
  // Runs without and with a write budget, because the encoding refusal must read the same whether
  // or not a lease is involved.
  for (bool budget : {false, true}) {
    store->budget = budget ? WriteBudget::create(4) : nullptr;
    r = verbs::publish(*bare, "fresh", legacy);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "manifest encode error: canonical CBOR encoding failed: a Legacy Manifest is read only and cannot be "
              "encoded");
  }
}

TEST_P(Publish, ExistingManifestObject) {
  const Manifest child = small_manifest(1);
  auto [bytes, address] = manifest_bytes(child);
  auto session = open_ref("main");
  put_raw(manifest_key(address), bytes);
  // The object is already there with identical bytes, so the publish accepts it and goes on to
  // move the Ref. This is what lets a publish be repeated after its Manifest was written but its
  // Ref was not moved.
  EXPECT_EQ(verbs::publish(*session, "main", child).value(), address);
  EXPECT_EQ(ref_target("main"), address);

  // Other bytes stored under the address: refused, the Ref stays.
  const Manifest next = small_manifest(2, {address});
  const Multihash next_address = manifest_bytes(next).second;
  // The key is the right address but the content is not. Finding the key taken is therefore not
  // enough, and the stored bytes have to be compared before a Ref may name them.
  put_raw(manifest_key(next_address), std::vector<uint8_t>{1, 2, 3});
  auto r = verbs::publish(*session, "main", next);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "manifest is not publishable: existing Manifest " + next_address.to_base32() +
                                     " differs from publication bytes");
  EXPECT_EQ(ref_target("main"), address);
  EXPECT_EQ(session->current_manifest(), address);
}

TEST_P(Publish, LostCompareAndSwap) {
  auto first = open_ref("main");
  // Both sessions open before either publishes, so they hold the same version of main. The first
  // publish makes the second session's version stale.
  auto second = verbs::open(store, "main", cache).value().session;
  const auto second_bound = second->bound_ref();
  const Multihash base = *first->current_manifest();
  const Multihash won = verbs::publish(*first, "main", small_manifest(1, {base})).value();

  const Manifest lost = small_manifest(2, {base});
  auto r = verbs::publish(*second, "main", lost);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PublishError::of(PublishError::CasConflict{"main"}));
  EXPECT_EQ(r.error().display(), "ref CAS conflict: main was modified since last observation");
  EXPECT_EQ(ref_target("main"), won);
  // The Manifest is written before the swap is tried, so the loser's object stays in the store
  // although no Ref names it.
  EXPECT_TRUE(read_raw(manifest_key(manifest_bytes(lost).second)).has_value());
  // The stale version is kept rather than refreshed. Taking the new one would let a retry
  // overwrite a Manifest this session has never read.
  EXPECT_EQ(second->bound_ref(), second_bound);
  EXPECT_EQ(second->current_manifest(), base);
  // It keeps failing until reopened.
  EXPECT_EQ(verbs::publish(*second, "main", small_manifest(3, {base})).error().kind(), PublishError::Kind::CasConflict);
}

TEST_P(Publish, RacingPublishersExactlyOneWins) {
  for (int round = 0; round < 8; ++round) {
    // A new Ref for each round, so that both sessions start from a fresh version and no round
    // depends on who won the last.
    const std::string name = "race" + std::to_string(round);
    auto a = open_ref(name, 100 + round);
    auto b = verbs::open(store, name, cache).value().session;
    const Multihash base = *a->current_manifest();
    // Placeholder errors, because each result needs a value before its thread assigns the real
    // one. Each thread writes only its own result, and both are read after the joins.
    Result<Multihash, PublishError> ra = std::unexpected(PublishError(ConnectorError::backend("unset")));
    Result<Multihash, PublishError> rb = ra;
    // The salts keep the two children apart: round 3 uses 103 for the base, 203 here and 303 for
    // the rival. Equal children would have one address, and the Ref could not show which publisher
    // won.
    std::thread ta([&] { ra = verbs::publish(*a, name, small_manifest(200 + round, {base})); });
    std::thread tb([&] { rb = verbs::publish(*b, name, small_manifest(300 + round, {base})); });
    ta.join();
    tb.join();
    // The two flags must differ, which rules out both winning as well as both losing.
    ASSERT_NE(ra.has_value(), rb.has_value()) << round;
    const auto& winner = ra.has_value() ? ra : rb;
    const auto& loser = ra.has_value() ? rb : ra;
    EXPECT_EQ(loser.error().display(), "ref CAS conflict: " + name + " was modified since last observation");
    EXPECT_EQ(ref_target(name), *winner);
  }
}

TEST_P(Publish, TagNamespaceIsCreateOnlyAndNeverMoved) {
  const Multihash pinned = manifest_bytes(small_manifest(0)).second;
  auto session = open_ref("main");
  // Gives the full store key, which is why it is passed to put and read_raw without a "refs/"
  // prefix.
  const std::string key = snapshot_tag::tag_ref_name("spring").value();
  const std::vector<uint8_t> tag = SnapshotTag::to_canonical_cbor(pinned).value();
  // The first create-only put writes the tag. A second one, for another Manifest, reports
  // already_exists as an outcome and not as an error, and the pinned address stays.
  EXPECT_TRUE(store->put(key, Bytes::copy_from(tag), PutPrecondition::create_only()).value().is_written());
  EXPECT_EQ(
      store
          ->put(key, Bytes::copy_from(SnapshotTag::to_canonical_cbor(manifest_bytes(small_manifest(9)).second).value()),
                PutPrecondition::create_only())
          .value(),
      PutOutcome::already_exists());
  EXPECT_EQ(SnapshotTag::decode(*read_raw(key)).value(), pinned);

  // Ordinary Ref moves refuse the namespace, after the Manifest was written
  // and flushed.
  auto bare = bare_session();
  const Manifest m = small_manifest(5);
  store->clear();
  // A bare session is used so that no binding can cause a mismatch first. The refusal then comes
  // from the step that moves the Ref.
  auto r = verbs::publish(*bare, "tags/spring", m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kReservedText);
  EXPECT_TRUE(read_raw(manifest_key(manifest_bytes(m).second)).has_value());
  EXPECT_EQ(store->count("flush"), 1u);
  EXPECT_EQ(store->count("put", "refs/"), 0u);
  // The namespace is matched regardless of case, with either slash, and past a leading slash or
  // "./". "/tags/spring" gets the reserved text although "/main" is refused as an invalid name, so
  // this check comes before the one on syntax.
  for (const char* name : {"tags", "TAGS/spring", "Tags\\spring", "/tags/spring", "./tags"}) {
    auto u = publish::update_ref(*session, name, pinned, session->bound_ref());
    ASSERT_FALSE(u.has_value()) << name;
    EXPECT_EQ(u.error().display(), kReservedText) << name;
  }
  EXPECT_EQ(SnapshotTag::decode(*read_raw(key)).value(), pinned);
  // A tag is no Ref: opening it reads its 74 bytes as a malformed Ref body.
  EXPECT_EQ(verbs::open(store, "tags/spring", cache).error().display(),
            "ref tags/spring has malformed body: expected 33 bytes, got 74");
}

TEST_P(Publish, CheckedRefNamesMeetTheSameRefusals) {
  // A checked name skips only the name check: the bound Ref and the tag
  // namespace are still refused, before the Ref is touched.
  auto dev = open_ref("dev");
  const Multihash pinned = *dev->current_manifest();
  const RefName main = RefName::parse("main").value();
  // Parsing accepts this name, since it is well formed. Holding a RefName therefore does not mean
  // that the Ref may be moved.
  const RefName tag = RefName::parse("tags/spring").value();
  store->clear();
  auto mismatch = verbs::publish(*dev, main, small_manifest(1));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(),
            "ref mismatch: session is bound to Some(\"dev\"), but publish was called with main");
  EXPECT_TRUE(store->calls().empty());

  auto reserved = verbs::publish(*bare_session(), tag, small_manifest(2));
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().display(), kReservedText);
  auto moved = publish::update_ref(*dev, tag, pinned, std::nullopt);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().display(), kReservedText);
  // Counted since the clear above, so it covers the mismatch, the reserved publish and the direct
  // update_ref together.
  EXPECT_EQ(store->count("put", "refs/"), 0u);

  // The checked forms publish and open like the text ones.
  auto bare = bare_session();
  // Only dev was stored so far, so main does not exist and the bare session may create it.
  const Multihash created = verbs::publish(*bare, main, small_manifest(3)).value();
  EXPECT_EQ(ref_target("main"), created);
  auto opened = verbs::open(store, main, cache);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(opened->session->current_manifest(), created);
  EXPECT_EQ(opened->session->bound_ref()->name, "main");
  // Takes the address itself where open takes "@" and base32 text, and likewise leaves the session
  // without a bound Ref.
  auto detached = verbs::open_detached(store, created, cache);
  ASSERT_TRUE(detached.has_value()) << detached.error().display();
  EXPECT_EQ(detached->session->bound_ref(), std::nullopt);
  EXPECT_EQ(detached->session->current_manifest(), created);
}

TEST_P(Publish, NoVersionMeansCreateOnly) {
  open_ref("main");
  // Tags are dropped only while the session opens, so it binds main without a version. They are
  // back before the publish, which shows that the refusal follows from the binding and not from
  // what the store could report by then.
  store->drop_etags = true;
  auto session = verbs::open(store, "main", cache).value().session;
  store->drop_etags = false;
  auto r = verbs::publish(*session, "main", small_manifest(1, {*session->current_manifest()}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ref already exists: main");
}

TEST_P(Publish, RefWrittenWithoutATagIsBoundWithoutAVersion) {
  auto session = bare_session();
  // Only the answer to the put lacks its tag. The Ref is created and bound, but the session never
  // learns the version it wrote.
  store->drop_put_etags = true;
  const Multihash first = verbs::publish(*session, "fresh", small_manifest(1)).value();
  ASSERT_TRUE(session->bound_ref().has_value());
  EXPECT_EQ(*session->bound_ref(), (BoundRef{"fresh", std::nullopt}));
  // Without a version the next move cannot be conditional: it is refused,
  // and the Ref keeps naming the first Manifest.
  auto r = verbs::publish(*session, "fresh", small_manifest(2, {first}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "ref already exists: fresh");
  EXPECT_EQ(read_raw("refs/fresh"), std::vector<uint8_t>(first.as_bytes().begin(), first.as_bytes().end()));
}

TEST_P(Publish, BackendFaultsAndWriteBudget) {
  auto session = bare_session();
  // Makes create-only puts answer with a failed swap, which makes no sense for a put that named no
  // version. It must surface as a connector error and not as a conflict.
  store->create_only_cas_fails = true;
  auto r = verbs::publish(*session, "fresh", small_manifest(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "connector error: backend error: Connector returned CasFailed for an If-None-Match: * PUT");
  // The Manifest is itself put create-only, so the fault already stops the publish there and the
  // Ref is never attempted.
  EXPECT_EQ(store->count("put", "refs/"), 0u);
  store->create_only_cas_fails = false;

  // With a budget, the lease is taken for the Manifest's length and returned.
  store->budget = WriteBudget::create(4);
  const Multihash address = verbs::publish(*session, "fresh", small_manifest(1)).value();
  EXPECT_EQ(read_raw(manifest_key(address)), manifest_bytes(small_manifest(1)).first);
  // All four permits are free again and no bytes are outstanding. A lease kept after the publish
  // would shrink the budget for later writes.
  EXPECT_EQ(store->budget->available_permits(), 4u);
  EXPECT_EQ(store->budget->outstanding_bytes(), 0u);
}

TEST_P(Publish, CachedManifestIsTheDecodedOne) {
  // A registry key appended out of order: the canonical bytes sort it, so
  // the Manifest that loading the address gives differs from the value
  // handed to publish.
  Manifest m = small_manifest(1);
  // (Canonical order puts the shorter key first.)
  m.registry.emplace_back("alpha.note", CborValue::text("a"));
  // "zeta.note" has 9 characters and "alpha.note" has 10, so the canonical order is zeta, alpha,
  // the reverse of the order appended here.
  m.registry.emplace_back("zeta.note", CborValue::text("z"));
  auto session = bare_session();
  const Multihash address = verbs::publish(*session, "main", m).value();

  store->clear();
  auto cached = Session::load_manifest(*session, address).value();
  EXPECT_EQ(store->count("get"), 0u);
  // Its own empty cache forces a read from the store, which gives the decoded Manifest to compare
  // the cached one with.
  Session fresh(store, std::make_shared<ObjectCache>());
  auto loaded = Session::load_manifest(fresh, address).value();
  EXPECT_EQ(*cached, *loaded);
  // Guards the test itself: if the order survived encoding, caching the caller's value would pass
  // unnoticed.
  EXPECT_NE(*loaded, m);
}

TEST_P(Publish, StagedInTwoStepsLikeOnePublish) {
  auto session = open_ref("main");
  // Opened before anything moves, so that its version of main is stale by the time it publishes at
  // the end.
  auto rival = verbs::open(store, "main", cache).value().session;
  const RefName main = RefName::parse("main").value();
  const Multihash parent = *session->current_manifest();
  const Manifest child = small_manifest(1, {parent});

  // Staging checks the name first and moves nothing.
  store->clear();
  auto mismatch = verbs::stage(*session, RefName::parse("dev").value(), child);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().display(),
            "ref mismatch: session is bound to Some(\"main\"), but publish was called with dev");
  EXPECT_TRUE(store->calls().empty());

  auto staged = verbs::stage(*session, main, child);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  EXPECT_EQ(staged->address, manifest_bytes(child).second);
  EXPECT_EQ(ref_target("main"), parent);
  EXPECT_EQ(session->current_manifest(), parent);
  // An object staged after the Manifest: the one flush covers both, before
  // the Ref moves.
  ASSERT_TRUE(
      store->put("tombstones/x", Bytes::copy_from(as_bytes("x")), PutPrecondition::create_only_staged()).has_value());
  // Forgets the puts made while staging, so the exact list below shows that publishing adds one
  // flush and one Ref put and does not write the Manifest again.
  store->clear();
  // The staged value is moved in and used up, so another attempt needs a new stage call.
  auto published = verbs::publish_staged(*session, main, std::move(*staged));
  ASSERT_TRUE(published.has_value()) << published.error().display();
  EXPECT_EQ(published->address, manifest_bytes(child).second);
  EXPECT_EQ(*published->manifest, child);
  EXPECT_EQ(store->calls(), (std::vector<std::string>{"flush ", "put refs/main"}));
  EXPECT_EQ(read_raw(manifest_key(published->address)), manifest_bytes(child).first);
  EXPECT_EQ(read_raw("tombstones/x"), std::vector<uint8_t>{'x'});
  EXPECT_EQ(ref_target("main"), published->address);
  const std::string etag = store->inner()->get("refs/main", std::nullopt).value().etag->text;
  EXPECT_EQ(session->bound_ref(), (BoundRef{"main", etag}));
  EXPECT_EQ(session->current_manifest(), published->address);
  store->clear();
  EXPECT_EQ(Session::load_manifest(*session, published->address).value()->ts, child.ts);
  EXPECT_EQ(store->count("get"), 0u);

  // A Ref moved between staging and publishing: the conflict, the Ref stays.
  auto late = verbs::stage(*rival, main, small_manifest(2, {parent}));
  ASSERT_TRUE(late.has_value()) << late.error().display();
  // Staging succeeded with the stale version because it does not look at the Ref's state. The
  // conflict appears only here, at the swap.
  auto lost = verbs::publish_staged(*rival, main, std::move(*late));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), PublishError::of(PublishError::CasConflict{"main"}));
  EXPECT_EQ(ref_target("main"), published->address);
  EXPECT_EQ(rival->current_manifest(), parent);
}

// On the local store, a staged Manifest gets its name only after the objects
// flushed with it have theirs: where one cannot be named, neither is the
// Manifest, and the Ref stays. Staging again and publishing then succeeds.
TEST_P(Publish, StagedManifestIsNamedOnlyAfterItsObjects) {
  if (GetParam() != Backend::Fs) GTEST_SKIP() << "only the local store names at its flush";
  auto session = open_ref("main");
  const RefName main = RefName::parse("main").value();
  const Multihash parent = *session->current_manifest();
  const Manifest child = small_manifest(1, {parent});
  auto staged = verbs::stage(*session, main, child);
  ASSERT_TRUE(staged.has_value()) << staged.error().display();
  // Staged after the Manifest, although it must be named before it: the order of naming does not
  // follow the order of staging.
  ASSERT_TRUE(
      store->put("tombstones/x", Bytes::copy_from(as_bytes("x")), PutPrecondition::create_only_staged()).has_value());
  // The cast to a reference throws for another connector, so it relies on the skip above for the
  // memory backend.
  const std::string root = dynamic_cast<FsConnector&>(*store->inner()).root();
  const std::string manifest_file = root + "/" + FsConnector::relative_path(manifest_key(staged->address)).value();
  {
    // Keeps new names out of the tombstones directory while in scope. The block ends before the
    // second attempt, which needs the directory writable again.
    test::ImmutableDir refusing(root + "/tombstones");
    if (!refusing.active()) GTEST_SKIP() << "no immutable directories here";
    auto refused = verbs::publish_staged(*session, main, std::move(*staged));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), PublishError::Kind::Connector) << refused.error().display();
  }
  // Looks at the file system directly, since a staged object may exist there without having its
  // final name.
  EXPECT_FALSE(std::filesystem::exists(manifest_file));
  EXPECT_FALSE(std::filesystem::exists(root + "/tombstones/x"));
  EXPECT_EQ(ref_target("main"), parent);
  EXPECT_EQ(session->current_manifest(), parent);

  auto again = verbs::stage(*session, main, child);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  auto published = verbs::publish_staged(*session, main, std::move(*again));
  ASSERT_TRUE(published.has_value()) << published.error().display();
  EXPECT_TRUE(std::filesystem::exists(manifest_file));
  // The object was staged only once, before the refused attempt. It stayed pending through the
  // failure and got its name at the second flush.
  EXPECT_EQ(read_raw("tombstones/x"), std::vector<uint8_t>{'x'});
  EXPECT_EQ(ref_target("main"), published->address);
}

// Pins both texts of each error built here. A bound Ref prints as None or Some(...) even in the
// display form, with a quote inside the name escaped: a"b becomes Some("a\"b").
TEST(PublishError, TextsAndDebugForms) {
  const Multihash h = Multihash::hash_bytes(as_bytes("x"));
  const std::string b = h.to_base32();
  struct Case {
    PublishError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {PublishError(ConnectorError::not_found("k")), "connector error: not found: k",
       "Connector(NotFound { path: \"k\" })"},
      {PublishError::of(PublishError::Encode{"e"}), "manifest encode error: e", "Encode(\"e\")"},
      {PublishError::of(PublishError::NotPublishable{"n"}), "manifest is not publishable: n", "NotPublishable(\"n\")"},
      {PublishError::of(PublishError::AlreadyExists{"main"}), "ref already exists: main", "AlreadyExists(\"main\")"},
      {PublishError::of(PublishError::FastForwardUnreadable{"t", "e"}), "fast-forward target t is unreadable: e",
       "FastForwardUnreadable { target: \"t\", error: \"e\" }"},
      {PublishError::of(PublishError::FastForwardLegacy{"t", "main"}),
       "fast-forward target t is a Legacy Manifest, which has no writer; advancing `main` onto it would leave the "
       "Space uncontinuable",
       "FastForwardLegacy { target: \"t\", ref_name: \"main\" }"},
      {PublishError::of(PublishError::RefMismatch{std::nullopt, "main"}),
       "ref mismatch: session is bound to None, but publish was called with main",
       "RefMismatch { bound: None, requested: \"main\" }"},
      {PublishError::of(PublishError::RefMismatch{"a\"b", "main"}),
       "ref mismatch: session is bound to Some(\"a\\\"b\"), but publish was called with main",
       "RefMismatch { bound: Some(\"a\\\"b\"), requested: \"main\" }"},
      {PublishError::of(PublishError::FederationRefMalformed{"f", "d"}), "federation ref `f` is malformed: d",
       "FederationRefMalformed { ref_name: \"f\", detail: \"d\" }"},
      {PublishError::of(PublishError::FederationRefNotParent{"f", h}),
       "federation ref `f` is at " + b + ", which is not a direct parent",
       "FederationRefNotParent { ref_name: \"f\", address: Multihash(" + b + ") }"},
      {PublishError::of(PublishError::FederationPathUnnamed{"p", h}),
       "federation manifest path p contains bytes not named by " + b,
       "FederationPathUnnamed { path: \"p\", address: Multihash(" + b + ") }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Runs each parameterised test once on the memory store and once on the file system store, except
// where a test skips itself.
INSTANTIATE_TEST_SUITE_P(Backends, Publish, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

}  // namespace publish_test
}  // namespace kelvora
