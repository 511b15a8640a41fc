/*
 * Exercises how a Session reads Manifests, Tracks and spatial indexes through an object store and
 * a cache, and pins the exact texts of its errors. The load tests write bytes straight into the
 * store with put_raw, load them through a Session, then use the store's get counter and the
 * cache's stats to tell a cache hit from a fetch. The other tests need no stored objects: they
 * cover the Track cache key layout, the session's optional cells, and what a cell does after a
 * copy out of it has thrown.
 */
#include "protocol/session/session.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "protocol/vector/spatial_index_load.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace session_test {

using test::Backend;
using test::hash_of;
using test::manifest_bytes;
using test::manifest_key;
using test::small_manifest;

constexpr std::string_view kModality = "video.h264";

// A Fragment Track over [0, 100) on Timeline "timeline".
Track fragment_track() {
  // The entry spans the same [0, 100) as the Track around it, and binding_for defaults to that
  // coverage too. Keep the three ranges in step: load_track refuses a Track whose binding claims
  // another coverage, such as {0, 50}.
  FragmentEntry e{0, 100, 10, hash_of("fragment"), false, std::nullopt};
  return Track{std::string(kModality), hash_of("timeline"), 0, 100, ObjectIndex(TrackEntries({e})), std::nullopt};
}

// Builds the resolved binding by hand, so a Track can be loaded without storing or resolving a
// Manifest. The address need not name a stored object, which lets a test ask for a missing Track.
ResolvedBinding binding_for(const Multihash& address, std::pair<uint64_t, uint64_t> coverage = {0, 100}) {
  TrackEntry entry = TrackEntry::create(hash_of("timeline"), "camera", std::string(kModality), address).value();
  entry = std::move(entry).with_kind("continuous", coverage.first, coverage.second).value();
  return ResolvedTrackEntry::resolve_with_tag({}, entry).value();
}

class Loads : public test::SessionStoreTest {
 protected:
  // The stored bytes and key of the fixture Track.
  std::pair<Multihash, std::string> store_track() {
    // The address is the hash of these encoded bytes and the key contains that address, so the
    // order is fixed: encode, hash, build the key, store.
    const std::vector<uint8_t> bytes = fragment_track().encode_with_init_segment(ObjectKind::Fragment).value();
    const Multihash address = Multihash::hash_bytes(bytes);
    const std::string key =
        ObjectKey::track(hash_of("timeline"), ModalityTag::parse(kModality).value(), address).to_path();
    put_raw(key, bytes);
    return {address, key};
  }
};

TEST_P(Loads, ManifestIsFetchedOnceThenShared) {
  auto [bytes, address] = manifest_bytes(small_manifest(0, {hash_of("p1"), hash_of("p0")}));
  put_raw(manifest_key(address), bytes);
  Session session(store, cache);
  auto first = Session::load_manifest(session, address).value();
  auto second = Session::load_manifest(session, address).value();
  EXPECT_EQ(first, second);
  // Two loads but a single get, so the second Manifest came from the cache.
  EXPECT_EQ(store->count("get"), 1u);
  // The cache charges an entry at the size of its stored bytes.
  EXPECT_EQ(cache->stats().bytes, bytes.size());
  // The parents come back in the order the Manifest lists them, p1 before p0, not sorted.
  EXPECT_EQ(merge_base::load_manifest(session, address).value(), (std::vector{hash_of("p1"), hash_of("p0")}));
  // Loading a Manifest does not make it the session's current one; only set_current_manifest is
  // expected to do that.
  EXPECT_EQ(session.current_manifest(), std::nullopt);

  // A Manifest without parents yields an empty list rather than an error.
  auto [root_bytes, root] = manifest_bytes(small_manifest(1));
  put_raw(manifest_key(root), root_bytes);
  EXPECT_TRUE(merge_base::load_manifest(session, root).value().empty());
}

// Makes three loads fail in three ways (wrong content, undecodable content, no object) on one
// session, so the single entry count at the end covers all of them.
TEST_P(Loads, RefusedObjectsAreNotCached) {
  auto [bytes, address] = manifest_bytes(small_manifest(0));
  auto [other_bytes, other] = manifest_bytes(small_manifest(1));
  // Valid Manifest bytes stored under another Manifest's key: they would decode, so only the hash
  // comparison can refuse them.
  put_raw(manifest_key(address), other_bytes);
  const Multihash bad_index = hash_of("not an index");
  put_raw("spatial-index/" + bad_index.to_base32(), as_bytes("not an index"));
  const Multihash missing_track = hash_of("missing track");
  Session session(store, cache);

  auto mismatch = Session::load_manifest(session, address);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), SessionError::content_mismatch(manifest_key(address), address.to_base32(), other.to_base32()));
  EXPECT_EQ(mismatch.error().display(), "content mismatch at " + manifest_key(address) + ": expected hash " +
                                            address.to_base32() + ", got " + other.to_base32());

  auto index = session::load_spatial_index(session, bad_index);
  ASSERT_FALSE(index.has_value());
  // The decoder's own text is taken from a direct decode, so this test fixes only the prefix and
  // stays valid if the decoder's wording changes.
  const std::string decoder = SpatialIndex::decode(as_bytes("not an index")).error().display();
  EXPECT_EQ(index.error().display(), "decode error in spatial index: " + decoder);

  auto track = Session::load_track(session, binding_for(missing_track));
  ASSERT_FALSE(track.has_value());
  // The key is spelled out here instead of built with ObjectKey, so the test also pins the path
  // layout: timeline hash, modality, "track", Track hash.
  const std::string key = hash_of("timeline").to_base32() + "/video.h264/track/" + missing_track.to_base32();
  EXPECT_EQ(track.error().display(), "object not found: track at " + key);
  EXPECT_EQ(cache->stats().entries, 0u);
}

// One Track is read through three bindings: a matching one, one with another ObjectKind, and one
// with another coverage. The get counter after each shows whether the cache answered.
TEST_P(Loads, TracksAreCachedPerTypeContext) {
  auto [address, key] = store_track();
  Session session(store, cache);
  const ResolvedBinding binding = binding_for(address);
  auto track = Session::load_track(session, binding).value();
  EXPECT_EQ(*track, fragment_track());
  // This compares the returned handles, not the Tracks behind them as the line above does.
  EXPECT_EQ(Session::load_track(session, binding).value(), track);
  EXPECT_EQ(store->count("get"), 1u);

  // The same address under another ObjectKind is another cache entry.
  ResolvedBinding other_kind = binding;
  // Only the kind changes; address, modality and coverage stay the same, so a second get can come
  // only from the different cache key.
  other_kind.entry.object_kind = ObjectKind::Unbucketed;
  EXPECT_NE(Session::track_cache_key(address, kModality, TrackKind::Continuous, ObjectKind::Fragment),
            Session::track_cache_key(address, kModality, TrackKind::Continuous, ObjectKind::Unbucketed));
  (void)Session::load_track(session, other_kind);
  // The result of that load is ignored on purpose. The rise from 1 to 2 is the point: the entry
  // cached as Fragment was not reused for Unbucketed.
  EXPECT_EQ(store->count("get"), 2u);

  // A cached Track read through a binding that disagrees is refused; the
  // entry stays and still serves a matching binding.
  auto wrong = Session::load_track(session, binding_for(address, {0, 50}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), SessionError::Kind::Decode);
  EXPECT_EQ(wrong.error().get<SessionError::Decode>()->kind, "track");
  EXPECT_EQ(Session::load_track(session, binding).value(), track);
  // Still 2 after the refused load and the good one, so both were answered from the cache and the
  // refusal did not evict the entry.
  EXPECT_EQ(store->count("get"), 2u);
}

TEST_P(Loads, DisabledCacheFetchesEveryTime) {
  auto [bytes, address] = manifest_bytes(small_manifest(0));
  put_raw(manifest_key(address), bytes);
  // A cache of capacity 0 keeps nothing, so the same address costs one get per load and the entry
  // count stays 0.
  Session session(store, std::make_shared<ObjectCache>(0));
  EXPECT_TRUE(Session::load_manifest(session, address).has_value());
  EXPECT_TRUE(Session::load_manifest(session, address).has_value());
  EXPECT_EQ(store->count("get"), 2u);
  EXPECT_EQ(session.cache()->stats().entries, 0u);
}

TEST(Session, TrackCacheKeyLayout) {
  const Multihash a = hash_of("track");
  std::vector<uint8_t> expected(a.as_bytes().begin(), a.as_bytes().end());
  // The literals are split after \xff because a hex escape takes every hex digit that follows:
  // "\xffevent" would read the e as part of the escape. The byte 0xff cannot occur in UTF-8 text,
  // so it separates the parts without ambiguity.
  for (std::string_view part : {std::string_view("\xff" "video.h264"), std::string_view("\xff" "event"),
                                std::string_view("\xff" "time-batch")}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Session::track_cache_key(a, "video.h264", TrackKind::Event, ObjectKind::TimeBucketedBatch),
            Multihash::hash_bytes(expected));
}

TEST(Session, CellsStartEmptyAndHoldCopies) {
  Session session(MemoryConnector::create(), std::make_shared<ObjectCache>());
  EXPECT_EQ(session.current_manifest(), std::nullopt);
  EXPECT_EQ(session.bound_ref(), std::nullopt);
  session.bind_ref(BoundRef{"main", "v1"});
  session.set_current_manifest(hash_of("m"));
  EXPECT_EQ(session.bound_ref(), (BoundRef{"main", "v1"}));
  EXPECT_EQ(session.current_manifest(), hash_of("m"));
  // A missing version prints as None without quotes, unlike a present string.
  EXPECT_EQ(debug_string(BoundRef{"main", std::nullopt}), "BoundRef { name: \"main\", version: None }");
}

// A value whose copies throw while copies_fail is set.
bool copies_fail = false;
// Declaring the copy constructor suppresses the implicit move constructor, so moving a Fragile
// also runs the copy that can throw.
struct Fragile {
  Fragile() = default;
  Fragile(const Fragile&) {
    if (copies_fail) throw std::runtime_error("copy failed");
  }
  Fragile& operator=(const Fragile&) = default;
};

// A copy that throws inside get() poisons the cell for good: later reads raise Panic instead of
// returning the value.
TEST(Session, PoisonedCellIsFatal) {
  SessionCell<Fragile> cell;
  cell.set(Fragile{});
  // Set only after the value is stored, since storing it may copy as well.
  copies_fail = true;
  EXPECT_THROW((void)cell.get(), std::runtime_error);
  // Copies work again from here, so the next failure can come only from the poisoned state and not
  // from Fragile.
  copies_fail = false;
  try {
    (void)cell.get();
    // Reached only if get() returned normally; without it the test would pass when nothing is
    // thrown.
    FAIL() << "a poisoned cell was read";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "session cell mutex poisoned");
  }
}

TEST(SessionError, Texts) {
  const Multihash h = hash_of("x");
  // Each error has two renderings: display is the sentence for users, debug shows the variant name
  // with its fields and quoted strings.
  struct Case {
    SessionError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {SessionError::no_current_manifest(), "session has no current Manifest, so no Track type can be resolved",
       "NoCurrentManifest"},
      {SessionError::no_active_track_entry("camera", "video.h264"),
       "Manifest has no active Track entry for camera (modality `video.h264`)",
       "NoActiveTrackEntry { field: \"camera\", modality: \"video.h264\" }"},
      {SessionError(ConnectorError::transient("later")), "connector error: backend transient error: later",
       "Connector(Transient(\"later\"))"},
      {SessionError::not_found("manifest", "manifests/x"), "object not found: manifest at manifests/x",
       "NotFound { kind: \"manifest\", key: \"manifests/x\" }"},
      {SessionError::decode("track", "bad"), "decode error in track: bad", "Decode { kind: \"track\", message: \"bad\" }"},
      {SessionError::content_mismatch("k", "e", "a"), "content mismatch at k: expected hash e, got a",
       "ContentMismatch { key: \"k\", expected: \"e\", actual: \"a\" }"},
  };
  // Neither text is built from the other, so a new error needs both columns filled in.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }

  const Multihash l = hash_of("l"), r = hash_of("r");
  // A SessionError wrapped in a MergeBaseError keeps its own text behind the "merge base: "
  // prefix; its debug form, checked below, nests as Session(...).
  EXPECT_EQ(MergeBaseError(SessionError::no_current_manifest()).display(),
            "merge base: session has no current Manifest, so no Track type can be resolved");
  EXPECT_EQ(MergeBaseError::legacy_manifest(h).display(),
            "merge base: Manifest " + h.to_base32() +
                " is Legacy, so it carries no Lineage bindings to merge. Migrate the Space before merging it");
  EXPECT_EQ(MergeBaseError::walk_incomplete(7, 5).display(),
            "merge base: the walk visited 7 Manifests without completing (bound 5). This is NOT `no common ancestor` "
            "\u2014 the search never finished, and treating it as an answer is how a defective DAG becomes a wrong merge");
  EXPECT_EQ(MergeBaseError::no_common_ancestor(l, r).display(),
            "merge base: " + l.to_base32() + " and " + r.to_base32() + " have no common ancestor");
  // The count 2 comes from the size of the list, and the hashes are printed in the order given, h
  // before l.
  EXPECT_EQ(MergeBaseError::ambiguous_merge_base(l, r, {h, l}).display(),
            "merge base: " + l.to_base32() + " and " + r.to_base32() + " have 2 incomparable merge bases (" +
                h.to_base32() + ", " + l.to_base32() +
                "). Which one a three-way merge should use is not something the DAG says, and choosing by position "
                "or by `ts` would be inventing an answer");
  EXPECT_EQ(MergeBaseError::history_collected(h).display(),
            "merge base: Manifest " + h.to_base32() +
                " is not in the store, and the search must pass it: that history was collected by gc, which keeps "
                "each Ref's Manifest and its `keep_manifests` first-parent ancestors. A merge base beyond what gc kept "
                "cannot be found");
  EXPECT_EQ(MergeBaseError(SessionError::no_current_manifest()).debug(), "Session(NoCurrentManifest)");
  EXPECT_EQ(MergeBaseError::walk_incomplete(7, 5).debug(), "WalkIncomplete { visited: 7, bound: 5 }");
}

// Runs every Loads test twice, once on the memory backend and once on the file system backend.
INSTANTIATE_TEST_SUITE_P(Backends, Loads, ::testing::Values(Backend::Memory, Backend::Fs), test::backend_name);

}  // namespace session_test
}  // namespace kelvora
