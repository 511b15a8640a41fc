/*
 * Tests a dataset handle against an in-memory object store wrapped in a recorder, checking both
 * what a read returns and how often the store was asked. Helpers write Manifests and Tracks to the
 * wrapped connector under keys made from their hashes, and the tests then read them back through a
 * handle. A handle points at a view that names one Manifest address, and the state derived from
 * that Manifest is rebuilt by the next read after the address moves. Writers take the lineage head
 * first, publish through the session it returns and then move their own handle. Errors are
 * compared by their display text, in full or by prefix, so the wording and spacing of messages are
 * under test too.
 */
#include "dataset/dataset.h"
#include "dataset/entropy.h"
#include "dataset/modality_version.h"
#include "dataset/view.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "connector/memory.h"
#include "core/address.h"
#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "protocol/session/open.h"
#include "protocol/session/publish.h"
#include "support/lineage_fixture.h"
#include "support/session_fixture.h"
#include "support/dataset_fixture.h"
#include "support/view_edits.h"

namespace kelvora {
namespace dataset_test {

using test::fresh;
using test::hash_of;
using test::RecordingConnector;

// Compared for equality with the display text of three readers, so the run of spaces inside the
// literal counts as part of the message.
constexpr std::string_view kNoManifest =
    "config: no published Manifest: a Track cannot be decoded without the                  context that names its "
    "type";
constexpr std::string_view kVideo = "video.h264";
// No registry in these tests defines this modality, so using it makes type resolution fail
// wherever a Track type is needed: in Manifest entries, in staged Tracks and in encoding.
constexpr std::string_view kUnregistered = "com.example.lab.lidar.pcd";

// One address shared by the entries, staged records and Tracks built here. cached_track tests also
// put it into ObjectKey::track, so a Track stored with another timeline would not be found under
// the key they compute.
Multihash timeline_address() { return hash_of("timeline"); }

// A binding of `field` to the Track at `address`, covering [0, t_max).
TrackEntry entry_at(std::string field, const Multihash& address, uint64_t t_max = 100,
                    std::string modality = std::string(kVideo)) {
  // The entry is created first and then consumed by with_kind, which adds the kind and the
  // coverage. The default t_max of 100 equals that of video_track, so an entry and a Track built
  // with defaults agree on coverage.
  TrackEntry e = TrackEntry::create(timeline_address(), std::move(field), std::move(modality), address).value();
  return std::move(e).with_kind("continuous", 0, t_max).value();
}

// Builds a root Manifest and then overwrites its ts with 1000 + salt, so salt 1 gives 1001 and
// salt 2 gives 1002. A different ts changes the encoded bytes and with them the address, which
// keeps two Manifests apart even if their entries are equal. A failed build records its error text
// before value() is called.
Manifest lineage_manifest(std::vector<TrackEntry> entries, uint64_t salt = 0) {
  auto built = test::root(std::move(entries)).finish();
  if (!built) ADD_FAILURE() << built.error().display();
  Manifest m = std::move(built).value();
  m.ts = 1000 + salt;
  return m;
}

// The field is optional because a derived text binding carries none; such an entry is made by
// passing nullopt together with a role like `text-of:caption`. The coverage is fixed at 0 to 100,
// so two calls with the same arguments give equal entries.
LegacyTrackEntry legacy_entry(std::optional<std::string> field, const Multihash& address,
                              std::string modality = std::string(kVideo), std::string kind = "continuous",
                              std::string role = "base") {
  return LegacyTrackEntry{address,         timeline_address(), std::move(modality), std::move(kind),
                          std::move(role), {0, 100},           std::move(field),    {}};
}

// Starts from an empty lineage Manifest and swaps its track list for the Legacy form. The result
// is used in memory, passed straight to collect_track_handles or refresh_current_manifest;
// put_legacy makes the ones that are read from the store.
Manifest legacy_manifest(std::vector<LegacyTrackEntry> entries) {
  Manifest m = lineage_manifest({});
  m.tracks = ManifestTracks::legacy(std::move(entries));
  return m;
}

// A stored Legacy Manifest, written as its canonical map: Legacy
// Manifests have no writer form.
CborValue legacy_value(std::string field, const Multihash& address) {
  // Carries the same kind, role and coverage as the defaults of legacy_entry, with the coverage
  // written as a two-element array. Addresses go in as raw bytes, not as their base32 text.
  return test::map_of({{"address", CborValue::bytes(address.as_bytes())},
                       {"timeline", CborValue::bytes(timeline_address().as_bytes())},
                       {"modality", test::text(std::string(kVideo))},
                       {"kind", test::text("continuous")},
                       {"role", test::text("base")},
                       {"coverage", CborValue::array({CborValue::integer(0), CborValue::integer(100)})},
                       {"field", test::text(std::move(field))}});
}

// A video Track with no fragments over [0, t_max).
Track video_track(uint64_t t_max = 100) {
  // Passing another t_max changes both the coverage and the encoded bytes. A Track of 0 to 60
  // therefore hashes to another address than the default one of 0 to 100.
  return Track{std::string(kVideo), timeline_address(), 0, t_max, TrackEntries(std::vector<FragmentEntry>{}),
               std::nullopt};
}

std::string display(const DatasetError& e) { return e.display(); }

// GoogleTest builds a new fixture object for each test, so no stored object, Ref or recorded call
// carries over between tests. The helpers that return a value check with EXPECT, since a fatal
// ASSERT returns without a value and compiles only in void functions.
class DatasetTest : public ::testing::Test {
 protected:
  // Reads made by a handle go through the recorder, while the helpers reach past it with inner().
  // This lets call counts speak about the handle and not about the setup.
  std::shared_ptr<RecordingConnector> store = std::make_shared<RecordingConnector>(MemoryConnector::create());

  // Stores `m` under its address, with no Ref.
  Multihash put_manifest(const Manifest& m) { return test::put_manifest(*store->inner(), m); }
  // Points Ref `ref` at `address`, bypassing the publish verb.
  void set_ref(const Multihash& address, std::string_view ref = "main") {
    // The Ref object holds the raw address bytes. With no precondition the write replaces whatever
    // the Ref held, so a test can point it at a Manifest without a publish, such as a Legacy one.
    const std::string path = ObjectKey::ref(RefName::parse(ref).value()).to_path();
    EXPECT_TRUE(store->inner()->put(path, Bytes::copy_from(address.as_bytes()), PutPrecondition::none()).has_value());
  }
  // Publishes `m` on `ref` (creating or moving it) and returns its address.
  Multihash publish(const Manifest& m, std::string_view ref = "main") {
    auto opened = verbs::open(store, ref, std::make_shared<ObjectCache>());
    // If the Ref exists, the session from open is used, so the publish continues from the Ref's
    // present head. If open fails, as on the first publish to a new Ref, a session with no opened
    // head takes its place and the publish creates the Ref.
    std::shared_ptr<Session> session =
        opened ? opened->session : std::make_shared<Session>(store, std::make_shared<ObjectCache>());
    auto address = verbs::publish(*session, ref, m);
    // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
    // on a result that holds a value. The same holds for the other checks that stream an error.
    EXPECT_TRUE(address.has_value()) << address.error().display();
    return *address;
  }
  // Builds the whole Manifest as a CBOR map around the given entries, with empty parents,
  // timelines and registry. Two entries for the same field are stored as given, which is how a
  // test gets a field with two bindings.
  Multihash put_legacy(CborValue::Array entries) {
    const CborValue m = test::map_of({{"parents", CborValue::array({})},
                                      {"ts", CborValue::integer(0)},
                                      {"timelines", CborValue::array({})},
                                      {"registry", test::map_of({})},
                                      {"tracks", CborValue::array(std::move(entries))},
                                      {"writer", test::text("w")}});
    const std::vector<uint8_t> bytes = cbor::to_canonical_vec(m).value();
    // The address is the hash of exactly the bytes that are stored, so a verified read accepts
    // them. Encoding again with any difference would break that match.
    const Multihash address = Multihash::hash_bytes(bytes);
    EXPECT_TRUE(store->inner()
                    ->put(ObjectKey::manifest(address).to_path(), Bytes::copy_from(bytes), PutPrecondition::none())
                    .has_value());
    // Decoding here shows a malformed map at once, in the helper, instead of later as a confusing
    // failure in the test that reads it.
    EXPECT_TRUE(Manifest::decode(bytes).has_value());
    return address;
  }
  // Passing nullopt gives a handle with no published Manifest. The name may be a Ref name or `@`
  // followed by a Manifest address; the second form has no Ref to publish to. The handle starts
  // with an empty Schema and performs no read of the Manifest it is given, so a bad address shows
  // up at the first use.
  std::unique_ptr<Dataset> handle(std::optional<Multihash> manifest, std::string name = "main") {
    return std::make_unique<Dataset>(store, dataset_name::parse(name).value(), Schema{}, timeline_address(), manifest);
  }
  // Stores a Track's canonical bytes under its Track key; returns its address.
  Multihash put_track(const Track& track) { return test::put_track(*store->inner(), track); }
};

// --- Verified reads ------------------------------------------------------------

TEST_F(DatasetTest, VerifiedReadNamesBothAddressesAndMissingManifestNamesItsKey) {
  const Manifest m = lineage_manifest({fresh("camera", "a")});
  const Multihash address = put_manifest(m);
  auto read = fetch::load_manifest(*store, address);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, m);

  // Other bytes under the same key.
  const std::string key = ObjectKey::manifest(address).to_path();
  // The replacement is itself a well-formed Manifest that would decode without trouble. The hash
  // comparison is therefore the step that has to refuse it.
  const std::vector<uint8_t> other = lineage_manifest({fresh("camera", "b")}).encode().value();
  ASSERT_TRUE(store->inner()->put(key, Bytes::copy_from(other), PutPrecondition::none()).has_value());
  auto ds = handle(address);
  // view() returns a shared pointer, and the temporary lives until the end of the full expression,
  // so the view stays valid for the whole call.
  auto mismatch = fetch::get_manifest(*ds->view(), address);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), DatasetError::Kind::Protocol);
  EXPECT_EQ(display(mismatch.error()),
            "protocol: manifest at " + key + " does not match its address: " + std::to_string(other.size()) +
                " bytes hash to " + Multihash::hash_bytes(other).to_base32() + " but the address says " +
                address.to_base32() +
                ". The backend returned different bytes than the ones this object was committed with.");

  const Multihash missing = hash_of("nothing here");
  const std::string missing_key = ObjectKey::manifest(missing).to_path();
  auto absent = fetch::get_manifest(*ds->view(), missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), DatasetError::Kind::Connector);
  // The expected tail is taken from the connector's own error for the same key. The test then
  // fixes what the dataset layer adds, `connector: GET manifest` and the key, without copying the
  // connector's wording.
  const std::string not_found = store->inner()->get(missing_key, std::nullopt).error().display();
  EXPECT_EQ(display(absent.error()), "connector: GET manifest " + missing_key + ": " + not_found);

  // Bytes that hash right but do not decode.
  const std::vector<uint8_t> junk = {0x01, 0x02, 0x03};
  // Hashing the junk itself gives an address that passes verification, so the read gets past the
  // hash check and fails in the decoder. The check below compares a prefix because the decoder's
  // message follows it.
  const Multihash junk_address = Multihash::hash_bytes(junk);
  ASSERT_TRUE(store->inner()
                  ->put(ObjectKey::manifest(junk_address).to_path(), Bytes::copy_from(junk), PutPrecondition::none())
                  .has_value());
  auto undecodable = fetch::load_manifest(*store, junk_address);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(display(undecodable.error()).starts_with("protocol: decode manifest " + junk_address.to_base32() + ": "))
      << display(undecodable.error());
}

// --- Current Manifest and its state -----------------------------------------------

TEST_F(DatasetTest, WithoutManifestReadersFailAndTheRegistryIsEmpty) {
  // A missing Manifest is an error for readers that need an entry or a binding, but the type
  // registry answers with an empty one. That is what lets a new dataset encode built-in modalities
  // before its first publish.
  auto ds = handle(std::nullopt);
  auto load = ds->load_current_manifest();
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(display(load.error()), kNoManifest);
  auto entry = ds->resolved_track_entry(hash_of("t"));
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(display(entry.error()), kNoManifest);
  auto binding = ds->track_binding("camera");
  ASSERT_FALSE(binding.has_value());
  EXPECT_EQ(display(binding.error()), kNoManifest);
  auto registry = ds->track_type_registry();
  ASSERT_TRUE(registry.has_value());
  EXPECT_EQ((*registry)->size(), 0u);
  // Built-in modalities still encode.
  EXPECT_TRUE(ds->encode_track(video_track()).has_value());
  // The lack of a Manifest is known from the handle alone, so none of the calls above may reach
  // the store.
  EXPECT_TRUE(store->calls().empty());
}

TEST_F(DatasetTest, LoadsOncePerAddressAndRebuildsAfterTheManifestMoves) {
  const Multihash first = put_manifest(lineage_manifest({fresh("camera", "a")}, 1));
  const Multihash second = put_manifest(lineage_manifest({fresh("camera", "b")}, 2));
  auto ds = handle(first);

  auto a = ds->load_current_manifest();
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->address, first);
  // Two direct loads and one entry lookup share a single store read, because the decoded Manifest
  // is kept under its address.
  ASSERT_TRUE(ds->load_current_manifest().has_value());
  ASSERT_TRUE(ds->resolved_track_entry(hash_of("a")).has_value());
  EXPECT_EQ(store->count("get", "manifests/"), 1u);
  // Taken by value before the move, so it still describes the first Manifest when it is compared
  // with the later snapshot.
  const DatasetState before = ds->state_snapshot();
  EXPECT_EQ(before.manifest_address, first);
  EXPECT_EQ(before.track_handles->size(), 1u);

  test::set_current_manifest(*ds, second);
  // Moving the handle changes the view but not the derived state. The snapshot still belongs to
  // the first Manifest and is recognised as stale by its address; the load that follows does the
  // rebuild and the second store read.
  EXPECT_FALSE(ds->state_snapshot().is_valid_for(ds->view()->current_manifest));
  auto b = ds->load_current_manifest();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->address, second);
  EXPECT_EQ(store->count("get", "manifests/"), 2u);
  const DatasetState after = ds->state_snapshot();
  EXPECT_EQ(after.manifest_address, second);
  EXPECT_EQ(after.track_handles->count(hash_of("b")), 1u);
  EXPECT_EQ(after.track_handles->count(hash_of("a")), 0u);
  // The tombstone set and its point cache belong to one Manifest. Carrying them over would let
  // answers found for the first Manifest be given for the second.
  EXPECT_NE(after.tombstones, before.tombstones);
  EXPECT_NE(after.tombstone_point_cache, before.tombstone_point_cache);
  // A reader keeps the Manifest it obtained.
  EXPECT_EQ(a->manifest->tracks.as_lineage()->active.front().address, hash_of("a"));
}

// A reader still pinned on the previous Manifest and readers of the
// installed one take turns: each Manifest is read and decoded once, and
// each keeps its own Track entries, registry and tombstone set.
TEST_F(DatasetTest, ReadersOfThePreviousAndTheInstalledManifestDoNotEvictEachOther) {
  const Multihash first = put_manifest(lineage_manifest({fresh("camera", "a")}, 1));
  const Multihash second = put_manifest(lineage_manifest({fresh("camera", "b")}, 2));
  auto ds = handle(first);
  // Holding this pointer keeps the first view alive after the handle moves on. The overloads that
  // take a view read the Manifest named by that view, not the handle's current one.
  const std::shared_ptr<const DatasetView> old = ds->view();
  auto old_manifest = Dataset::load_current_manifest(*old);
  ASSERT_TRUE(old_manifest.has_value()) << old_manifest.error().display();
  test::set_current_manifest(*ds, second);
  const std::shared_ptr<const DatasetView> installed = ds->view();
  auto new_manifest = Dataset::load_current_manifest(*installed);
  ASSERT_TRUE(new_manifest.has_value()) << new_manifest.error().display();
  auto old_set = Dataset::tombstones(*old);
  auto new_set = Dataset::tombstones(*installed);
  ASSERT_TRUE(old_set.has_value() && new_set.has_value());

  for (int turn = 0; turn < 3; ++turn) {
    SCOPED_TRACE(turn);
    // A braced list used as a range needs elements of one type, and both tuples deduce to the same
    // one. Each row pairs a view with the Manifest, tombstone set and Track that belong to it.
    for (const auto& [view, manifest, set, track] : {std::tuple{old, *old_manifest, *old_set, hash_of("a")},
                                                     std::tuple{installed, *new_manifest, *new_set, hash_of("b")}}) {
      auto loaded = Dataset::load_current_manifest(*view);
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_EQ(loaded->address, manifest.address);
      EXPECT_EQ(loaded->manifest, manifest.manifest);
      EXPECT_TRUE(ds->resolved_track_entry(*view, track).has_value());
      auto registry = Dataset::track_type_registry(*view);
      ASSERT_TRUE(registry.has_value());
      // The snapshot is asked for by the view's own Manifest address, so the previous view must
      // get the registry built for its Manifest even after the other view was read.
      EXPECT_EQ(*registry, view->state->snapshot(view->current_manifest).type_registry);
      auto tombstones = Dataset::tombstones(*view);
      ASSERT_TRUE(tombstones.has_value());
      EXPECT_EQ(*tombstones, set);
    }
  }
  // Three turns over two views make six rounds of lookups, yet the count stays at the two reads
  // made before the loop. If the views pushed each other's state out, it would grow with each
  // turn.
  EXPECT_EQ(store->count("get", "manifests/"), 2u);
  EXPECT_EQ(ds->state_snapshot().manifest_address, second);
}

TEST_F(DatasetTest, FailedRefreshLeavesTheStateAsItWas) {
  const Multihash good = put_manifest(lineage_manifest({fresh("camera", "a")}));
  auto ds = handle(good);
  ASSERT_TRUE(ds->load_current_manifest().has_value());
  const DatasetState before = ds->state_snapshot();

  struct Case {
    std::string name;
    Manifest manifest;
    std::string text;
  };
  Manifest paged = lineage_manifest({});
  paged.tracks = ManifestTracks::paged(PagedTracksRoot{hash_of("root"), 1, 1, 1, 2, {}});
  const Multihash x = hash_of("x");
  // The paged form fails because its entries are not in the Manifest itself, the second case
  // because no type exists for the modality, and the third because address x is bound as both
  // `video.h264` and `audio.opus`. All three fail while the Track handles are collected, before
  // new state may be installed.
  std::vector<Case> cases = {
      {"paged", paged,
       "not yet implemented (planned for Phase 1.2): recovering Track handles from a paged-form Manifest — the "
       "duplicate-address check cannot see entries behind Index Pages"},
      {"unresolvable type", legacy_manifest({legacy_entry("lidar", x, std::string(kUnregistered))}),
       "protocol: cannot resolve a Track type for `" + std::string(kUnregistered) + "` (address " + x.to_base32() +
           "): "},
      {"two different entries", legacy_manifest({legacy_entry("camera", x), legacy_entry("other", x, "audio.opus")}),
       "protocol: Manifest addresses Track " + x.to_base32() +
           " with two different entries (modality `video.h264` vs `audio.opus`); one Object cannot satisfy both, and "
           "validating reads against either would be arbitrary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Manifest is passed in directly, so the address need not exist in the store. It is hashed
    // from the case name and differs from the good one, which makes a partly applied refresh
    // visible in the snapshot.
    auto refreshed = ds->refresh_current_manifest(hash_of(c.name), std::make_shared<const Manifest>(c.manifest));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(display(refreshed.error()).starts_with(c.text)) << display(refreshed.error());
    const DatasetState now = ds->state_snapshot();
    EXPECT_EQ(now.manifest_address, before.manifest_address);
    EXPECT_EQ(now.manifest, before.manifest);
    EXPECT_EQ(now.tombstones, before.tombstones);
  }
}

TEST_F(DatasetTest, CollectTrackHandlesKeepsEqualDuplicatesAndSkipsDerivedTextBindings) {
  // Sharing an address is allowed as long as the entries agree. The result is keyed by address, so
  // two equal `camera` entries on x give a map of size 1, while entries with differing modalities
  // are refused.
  const Multihash x = hash_of("x");
  // Equal duplicates are one entry.
  auto equal = Dataset::collect_track_handles(legacy_manifest({legacy_entry("camera", x), legacy_entry("camera", x)}));
  ASSERT_TRUE(equal.has_value()) << equal.error().display();
  ASSERT_EQ(equal->size(), 1u);
  const ResolvedTrackEntry& e = equal->at(x);
  EXPECT_EQ(e.modality, kVideo);
  EXPECT_EQ(e.kind, "continuous");
  EXPECT_EQ(e.coverage, (ResolvedTrackEntry::Coverage{0, 100}));

  // A derived text binding on the same address would contradict the video
  // entry; it is not a Track handle at all.
  const Manifest derived = legacy_manifest(
      {legacy_entry("camera", x), legacy_entry(std::nullopt, x, "text.utf8.bm25", "discrete", "text-of:caption")});
  auto skipped = Dataset::collect_track_handles(derived);
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
  EXPECT_EQ(skipped->at(x).modality, kVideo);

  // The lineage form reads its active entries.
  auto lineage =
      Dataset::collect_track_handles(lineage_manifest({fresh("camera", "a"), fresh("mic", "b", "audio.opus")}));
  ASSERT_TRUE(lineage.has_value());
  EXPECT_EQ(lineage->size(), 2u);
  EXPECT_EQ(lineage->at(hash_of("b")).modality, "audio.opus");
}

// --- Staged and published resolution --------------------------------------------------

TEST_F(DatasetTest, StagedTracksResolveUntilCommittedThenThroughTheManifest) {
  const Multihash base = put_manifest(lineage_manifest({fresh("camera", "a")}));
  auto ds = handle(base);
  const Multihash staged = hash_of("staged");

  auto none = ds->resolved_track_entry(staged);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(display(none.error()), "protocol: Track " + staged.to_base32() + " has no entry in Manifest " +
                                       base.to_base32() +
                                       " and none staged;                      without one there is no resolved type "
                                       "to decode it with");

  // The record is keyed by its field name but looked up by Track address. The error names the
  // staged Track and its modality, which tells a staging fault apart from one in the published
  // Manifest.
  ds->staged().tracks.insert_or_assign(
      "lidar",
      StagedTrack{"lidar", hash_of("bad"), timeline_address(), std::string(kUnregistered), "continuous", {0, 5}});
  auto bad = ds->resolved_track_entry(hash_of("bad"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(display(bad.error())
                  .starts_with("protocol: cannot resolve a type for staged Track " + hash_of("bad").to_base32() +
                               " (modality `" + std::string(kUnregistered) + "`): "))
      << display(bad.error());

  ds->staged().tracks.insert_or_assign(
      "camera", StagedTrack{"camera", staged, timeline_address(), "video.h264", "continuous", {0, 7}});
  // The unresolvable record under `lidar` is still staged at this point. It does not disturb the
  // lookup, because a type is resolved for the Track that was asked for and not for everything
  // staged.
  auto found = ds->resolved_track_entry(staged);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  EXPECT_EQ(found->address, staged);
  EXPECT_EQ(found->coverage, (ResolvedTrackEntry::Coverage{0, 7}));

  // Commit: the Track is published and the staging maps emptied.
  const Multihash committed = put_manifest(lineage_manifest({entry_at("camera", staged, 7)}, 1));
  // Emptying the staging map leaves the Manifest as the one source for this Track. Without it, the
  // lookup below could succeed from the staged record and prove nothing about the published entry,
  // which has the same coverage of 0 to 7.
  ds->staged().tracks.clear();
  test::set_current_manifest(*ds, committed);
  auto published = ds->resolved_track_entry(staged);
  ASSERT_TRUE(published.has_value()) << published.error().display();
  EXPECT_EQ(published->coverage, (ResolvedTrackEntry::Coverage{0, 7}));
  EXPECT_EQ(ds->state_snapshot().track_handles->count(staged), 1u);
}

TEST_F(DatasetTest, TrackBinding) {
  const Multihash a = hash_of("a");
  // Both entries bind `camera`, to different Tracks, so the lookup has no single answer. It must
  // fail with the count of 2 rather than return the first match.
  const Multihash twice = put_legacy({legacy_value("camera", a), legacy_value("camera", hash_of("b"))});
  const Multihash once = put_manifest(lineage_manifest({entry_at("camera", a)}, 1));
  const Multihash legacy = put_legacy({legacy_value("camera", a)});

  {
    auto ds = handle(once);
    auto published = ds->track_binding("camera");
    ASSERT_TRUE(published.has_value()) << published.error().display();
    EXPECT_EQ(*published, (TrackBinding{"camera", "video.h264", a, timeline_address()}));
    auto unbound = ds->track_binding("mic");
    // An unbound field is a successful lookup with an empty optional inside. Callers have to test
    // both layers: the outer one for failure, the inner one for absence.
    ASSERT_TRUE(unbound.has_value());
    EXPECT_FALSE(unbound->has_value());
  }
  {
    // A staged binding wins and the published one is not counted; a staged
    // record without a field is not a binding.
    auto ds = handle(once);
    ds->staged().tracks.insert_or_assign(
        "camera", StagedTrack{"camera", hash_of("new"), timeline_address(), "video.h264", "continuous", {0, 9}});
    ds->staged().tracks.insert_or_assign(
        "anonymous",
        StagedTrack{std::nullopt, hash_of("anon"), timeline_address(), "video.h264", "continuous", {0, 9}});
    auto staged = ds->track_binding("camera");
    ASSERT_TRUE(staged.has_value()) << staged.error().display();
    // The Manifest also binds `camera`, to a different Track. Counting both would raise the
    // two-bindings error, so replacing a field's Track depends on the staged one being taken
    // alone.
    EXPECT_EQ((*staged)->track, hash_of("new"));
  }
  {
    auto ds = handle(twice);
    auto both = ds->track_binding("camera");
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(display(both.error()),
              "protocol: field `camera` has 2 bindings in Manifest " + twice.to_base32() + "; one field, one Track");
  }
  {
    auto ds = handle(legacy);
    auto old_form = ds->track_binding("camera");
    ASSERT_TRUE(old_form.has_value()) << old_form.error().display();
    EXPECT_EQ((*old_form)->track, a);
  }
}

TEST_F(DatasetTest, PagedManifestFailsEveryReader) {
  Manifest paged = lineage_manifest({});
  paged.tracks = ManifestTracks::paged(PagedTracksRoot{hash_of("root"), 1, 1, 1, 2, {}});
  auto handles = Dataset::collect_track_handles(paged);
  ASSERT_FALSE(handles.has_value());
  // The error is read through its typed payload, so the phase can be checked without parsing the
  // message.
  const auto* nyi = handles.error().get<DatasetError::NotYetImplemented>();
  ASSERT_NE(nyi, nullptr);
  EXPECT_EQ(nyi->phase, "Phase 1.2");
}

TEST_F(DatasetTest, RecoverBindingsTakesTheOneTimeline) {
  struct Case {
    std::vector<Multihash> timelines;
    std::optional<std::string> error;
  };
  // With an empty Schema there is no field binding to pick a Timeline by. One declared Timeline is
  // taken as it is, while none or two leave nothing to choose with and are errors.
  const std::vector<Case> cases = {
      {{}, "protocol: manifest has no timelines"},
      {{hash_of("t1")}, std::nullopt},
      {{hash_of("t1"), hash_of("t2")},
       "protocol: Dataset has no recoverable field binding to select among 2 declared Timelines"},
  };
  for (const Case& c : cases) {
    Manifest m = lineage_manifest({});
    m.timelines = c.timelines;
    auto r = Dataset::recover_bindings(Schema{}, m);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display(r.error()), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->timeline, c.timelines.front());
      EXPECT_TRUE(r->bindings.empty());
    }
  }
}

// --- Encoding ----------------------------------------------------------------------

TEST_F(DatasetTest, EncodeTrackMeasuresWhatItEncodesAndRefusesUnknownTypes) {
  const Multihash base = put_manifest(lineage_manifest({fresh("camera", "a")}));
  auto ds = handle(base);
  auto bytes = ds->encode_track(video_track());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
  auto len = ds->encoded_track_length(video_track());
  ASSERT_TRUE(len.has_value());
  // The measured length has to match the real encoding byte for byte, since a caller may rely on
  // it without encoding.
  EXPECT_EQ(*len, bytes->size());

  Track custom = video_track();
  custom.modality = kUnregistered;
  for (bool measure : {false, true}) {
    // The error is copied out of the temporary result, so it outlives the call. Measuring and
    // encoding must refuse the type with the same message prefix.
    const auto error = measure ? ds->encoded_track_length(custom).error() : ds->encode_track(custom).error();
    EXPECT_TRUE(display(error).starts_with("protocol: cannot resolve a type to encode Track `" +
                                           std::string(kUnregistered) + "` against: "))
        << display(error);
  }
}

// --- Cached Tracks -----------------------------------------------------------------

TEST_F(DatasetTest, CachedTrackReadsOnceAndChecksEveryHit) {
  const ModalityTag video = ModalityTag::parse(kVideo).value();
  const Multihash t = put_track(video_track());
  // The Track covers 0 to 100. The first Manifest states the same coverage and the second states
  // 50, so the same cached object is right under one and wrong under the other.
  const Multihash agreeing = put_manifest(lineage_manifest({entry_at("camera", t, 100)}));
  const Multihash contradicting = put_manifest(lineage_manifest({entry_at("camera", t, 50)}, 1));
  auto ds = handle(agreeing);

  auto first = ds->cached_track(t, video);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(**first, video_track());
  auto second = ds->cached_track(t, video);
  ASSERT_TRUE(second.has_value());
  // Equal pointers show that the second call returned the same decoded object, not an equal one
  // read again.
  EXPECT_EQ(second->get(), first->get());
  const std::string key = ObjectKey::track(timeline_address(), video, t).to_path();
  EXPECT_EQ(store->count("get", key), 1u);

  // Another Manifest names the same Track with another coverage: every hit
  // is refused and the cached Track stays.
  test::set_current_manifest(*ds, contradicting);
  for (int i = 0; i < 2; ++i) {
    auto refused = ds->cached_track(t, video);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(
        display(refused.error()).starts_with("protocol: cached track " + t.to_base32() + " contradicts the Manifest: "))
        << display(refused.error());
  }
  EXPECT_NE(ds->view()->cache->get<Track>(t), nullptr);
}

TEST_F(DatasetTest, CachedTrackWithZeroCapacityReadsEveryTimeAndVerifiesTheBytes) {
  const ModalityTag video = ModalityTag::parse(kVideo).value();
  const Multihash t = put_track(video_track());
  const Multihash m = put_manifest(lineage_manifest({entry_at("camera", t)}));
  auto ds = handle(m);
  // With no capacity nothing is kept, so each call has to go to the store and verify the bytes
  // again.
  ds->view()->cache->set_capacity(0);
  store->clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ds->cached_track(t, video).has_value());
  // Manifest reads are subtracted because how often the Manifest is loaded is not at issue here.
  // The three calls left are one Track read for each pass of the loop.
  const size_t manifest_gets = store->count("get", "manifests/");
  EXPECT_EQ(store->calls().size() - manifest_gets, 3u);
  EXPECT_EQ(ds->view()->cache->stats().entries, 0u);

  // Other bytes under the Track's key fail the verified read.
  const std::string key = ObjectKey::track(timeline_address(), video, t).to_path();
  // This is a valid Track encoding with another coverage, so it would decode. It is refused
  // because its hash differs from the address in the key.
  const std::vector<uint8_t> other = dataset::encode_track_with_init_segment(video_track(60)).value();
  ASSERT_TRUE(store->inner()->put(key, Bytes::copy_from(other), PutPrecondition::none()).has_value());
  auto wrong = ds->cached_track(t, video);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(display(wrong.error()).starts_with("protocol: track at " + key + " does not match its address: "))
      << display(wrong.error());
}

// --- Lineage head and publish ------------------------------------------------------

TEST_F(DatasetTest, LineageHeadRefusals) {
  const Multihash published = publish(lineage_manifest({fresh("camera", "a")}));
  // Stored but never published, so `main` still points at the earlier Manifest. A handle opened on
  // this one disagrees with its Ref, which looks the same as another writer having moved it.
  const Multihash moved = put_manifest(lineage_manifest({fresh("camera", "b")}, 1));
  const Multihash legacy = put_legacy({legacy_value("camera", hash_of("a"))});
  set_ref(legacy, "old");

  struct Case {
    std::string name;
    std::string ref;
    std::optional<Multihash> manifest;
    std::string text;
    bool touches_store;
  };
  const std::string by_address = "@" + published.to_base32();
  const std::vector<Case> cases = {
      {"no Manifest", "main", std::nullopt,
       "config: commit: this Dataset has published no Manifest, so there is no lineage to continue", false},
      {"opened by address", by_address, published,
       "config: commit: this Dataset was opened by Manifest address (`" + by_address +
           "`) and has no Ref to publish to; open it by name to write",
       false},
      {"Ref moved", "main", moved, "publish conflict on ref `main`: it advanced concurrently; re-open and retry", true},
      {"Legacy head", "old", legacy,
       "commit: manifest " + legacy.to_base32() + " is Legacy. This Space must be migrated before it can be written to",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log for each case keeps the setup and the earlier cases out of the counts
    // checked below.
    store->clear();
    auto ds = handle(c.manifest, c.ref);
    auto head = ds->lineage_head("commit");
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(display(head.error()), c.text);
    // The first two refusals follow from the handle alone and must come before any store call. The
    // other two need the Ref or the head Manifest, so they may read but not write.
    EXPECT_EQ(!store->calls().empty(), c.touches_store);
    EXPECT_EQ(store->count("put"), 0u);
  }

  auto missing = handle(published, "nowhere")->lineage_head("commit");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(display(missing.error()).starts_with("connector: commit: open ref: ref not found: "))
      << display(missing.error());
}

TEST_F(DatasetTest, LineageHeadRefreshesTheStateAndKeepsItWhenTheHeadCannotBeResolved) {
  const Multihash base = publish(lineage_manifest({fresh("camera", "a")}));
  auto ds = handle(base);
  auto head = ds->lineage_head("commit");
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(head->head, base);
  EXPECT_EQ(ds->state_snapshot().manifest_address, base);

  // A head whose Track type cannot be resolved still serves the writer.
  const Multihash bad = publish(lineage_manifest({fresh("camera", "l"), fresh("mic", "l", "audio.opus")}, 3));
  // The publish has just moved `main`, so the handle must follow it or the call would end in a
  // conflict. Both entries of this Manifest name the same Track with different modalities, which
  // is refused when the handles are collected.
  test::set_current_manifest(*ds, bad);
  auto unresolvable = ds->lineage_head("commit");
  ASSERT_TRUE(unresolvable.has_value()) << unresolvable.error().display();
  EXPECT_EQ(unresolvable->head, bad);
  // The head is returned to the writer although the refresh failed. The state stays on the last
  // Manifest that could be resolved, so it is never half replaced.
  EXPECT_EQ(ds->state_snapshot().manifest_address, base);
}

TEST_F(DatasetTest, PublishMovesTheRefAndASecondWriterConflicts) {
  const Multihash base = publish(lineage_manifest({fresh("camera", "a")}));
  auto first = handle(base);
  auto second = handle(base);
  // Both heads are taken before either writer publishes, so both sessions start from the same
  // base. The first publish moves the Ref, and the second then finds it no longer where its
  // session expects it.
  auto head1 = first->lineage_head("set_meta");
  auto head2 = second->lineage_head("set_meta");
  ASSERT_TRUE(head1.has_value() && head2.has_value());

  Manifest child1 = lineage_manifest({fresh("camera", "b")}, 1);
  child1.parents = {base};
  Manifest child2 = lineage_manifest({fresh("camera", "c")}, 2);
  child2.parents = {base};
  auto won = first->publish_manifest(*head1->session, "set_meta: publish", child1);
  ASSERT_TRUE(won.has_value()) << won.error().display();
  // Publishing moves the Ref but not this handle. Without this step the winner would also look out
  // of date, and its next lineage_head would report a conflict.
  test::set_current_manifest(*first, *won);
  auto lost = second->publish_manifest(*head2->session, "set_meta: publish", child2);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), DatasetError::publish_conflict("main"));

  auto ref = verbs::open(store, "main", std::make_shared<ObjectCache>());
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->session->current_manifest(), *won);
  // The winner writes on; the loser is refused before writing anything.
  EXPECT_TRUE(first->lineage_head("set_meta").has_value());
  store->clear();
  auto stale = second->lineage_head("set_meta");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), DatasetError::publish_conflict("main"));
  EXPECT_EQ(store->count("put"), 0u);
}

// --- Head installation and small utilities --------------------------------------------

TEST_F(DatasetTest, InstallHeadMovesTheHandleAndTheNextReadRebuilds) {
  const Multihash base = put_manifest(lineage_manifest({fresh("camera", "a")}));
  const Multihash next = put_manifest(lineage_manifest({fresh("camera", "b")}, 1));
  auto ds = handle(base);
  ASSERT_TRUE(ds->load_current_manifest().has_value());
  auto next_manifest = fetch::load_manifest(*store, next).value();
  // The bindings are worked out before the install, so a Manifest whose bindings cannot be
  // recovered fails here while the handle still points at the old head.
  auto maps = ds->bindings_for_manifest(next_manifest);
  ASSERT_TRUE(maps.has_value()) << maps.error().display();
  ds->install_head(next, std::move(*maps));
  EXPECT_EQ(ds->view()->current_manifest, next);
  // install_head swaps the view and leaves the derived state alone. The lookup that follows finds
  // the address changed and rebuilds, after which the snapshot names the new head.
  EXPECT_EQ(ds->state_snapshot().manifest_address, base);
  ASSERT_TRUE(ds->resolved_track_entry(hash_of("b")).has_value());
  EXPECT_EQ(ds->state_snapshot().manifest_address, next);
}

// A reader's pinned view is the one it took, whole, whatever writers install
// after it; the handle's next pin sees the installed view.
TEST_F(DatasetTest, PinnedViewStaysValidAndUnchangedWhileAWriterInstallsAnother) {
  const Multihash base = put_manifest(lineage_manifest({fresh("camera", "a")}));
  const Multihash next = put_manifest(lineage_manifest({fresh("camera", "b"), fresh("depth", "c")}, 1));
  struct Case {
    std::string_view name;
    std::function<void(Dataset&)> write;
  };
  const std::vector<Case> cases = {
      {"install_head",
       [&](Dataset& ds) {
         auto maps = ds.bindings_for_manifest(fetch::load_manifest(*store, next).value());
         // A failing ASSERT returns from the lambda and not from the test, so the checks after
         // c.write still run. The lambda must return void for this to compile.
         ASSERT_TRUE(maps.has_value()) << maps.error().display();
         ds.install_head(next, std::move(*maps));
       }},
      {"adopt a working copy",
       [&](Dataset& ds) {
         // Edits go to the copy, and the original handle sees none of them until adopt installs
         // the result. Changing the Manifest and the timeline together shows that readers get both
         // at once or neither.
         std::unique_ptr<Dataset> copy = ds.working_copy();
         test::set_current_manifest(*copy, next);
         test::replace_timeline(*copy, hash_of("another timeline"));
         ds.adopt(*copy);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ds = handle(base);
    ASSERT_TRUE(ds->load_current_manifest().has_value());
    const std::shared_ptr<const DatasetView> pinned = ds->view();
    const DatasetView* const address = pinned.get();
    // A copy and not a reference: comparing the pinned view with itself would pass even if a
    // writer had changed its map in place.
    const FieldTrackMap bindings = pinned->field_tracks;
    const std::shared_ptr<ManifestCell> cell = pinned->state;

    c.write(*ds);

    const std::shared_ptr<const DatasetView> installed = ds->view();
    // The pinned pointer keeps the old view allocated, so a new view cannot land on the same
    // address and the comparison is meaningful.
    EXPECT_NE(installed.get(), address);
    EXPECT_EQ(installed->current_manifest, next);
    EXPECT_EQ(pinned.get(), address);
    EXPECT_EQ(pinned->current_manifest, base);
    EXPECT_EQ(pinned->field_tracks, bindings);
    EXPECT_EQ(pinned->name_text(), "main");
    EXPECT_EQ(pinned->timeline, timeline_address());
    EXPECT_EQ(pinned->state, cell);
    // The handle's reads follow the installed view; the pinned one is left
    // to its holder, who alone keeps it.
    ASSERT_TRUE(ds->load_current_manifest().has_value());
    EXPECT_EQ(ds->load_current_manifest()->address, next);
    // A count of 1 means the handle and its state have let go of the old view. A stray owner left
    // behind would keep each replaced view in memory.
    EXPECT_EQ(pinned.use_count(), 1);
  }
}

TEST(DatasetUtilities, StripVersionSegment) {
  // Only a whole segment of the form `version=` is dropped, wherever it stands, so
  // `a.version=1.b.version=2` becomes `a.b` while `versions=1` stays. Removing the sole segment
  // leaves an empty string, and the empty segment in `a..b` is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"embedding.f32.dim=512.bucketed.version=2", "embedding.f32.dim=512.bucketed"},
      {"a.version=1.b.version=2", "a.b"},
      {"a.versions=1", "a.versions=1"},
      {"version=3", ""},
      {"a..b", "a..b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(index_binding::strip_version_segment(in), out) << in;
}

TEST(DatasetUtilities, VersionParam) {
  // A missing or unusable version counts as 1, while an explicit 0 is kept. 4294967295 is the
  // largest uint32_t and is accepted; one more falls back to 1 instead of wrapping round to 0. A
  // sign, trailing characters or text that is not a tag also give 1.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"embedding.f32.dim=8.bucketed", 1},
      {"embedding.f32.dim=8.bucketed.version=7", 7},
      {"embedding.f32.dim=8.bucketed.version=0", 0},
      {"embedding.f32.dim=8.bucketed.version=4294967295", 4294967295u},
      {"embedding.f32.dim=8.bucketed.version=4294967296", 1},
      {"embedding.f32.dim=8.bucketed.version=-1", 1},
      {"embedding.f32.dim=8.bucketed.version=7x", 1},
      {"not a modality tag", 1},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(modality::version_param(in), out) << in;
}

TEST(DatasetUtilities, RandomBytesAndConfigErrors) {
  // A set drops duplicates, so a size of 8 means all eight draws differ. With 128 random bits a
  // chance repeat among 28 pairs is negligible, so a failure points at the source of the bytes.
  std::set<std::array<uint8_t, 16>> draws;
  for (int i = 0; i < 8; ++i) draws.insert(entropy::random_16().value());
  EXPECT_EQ(draws.size(), 8u);
  EXPECT_EQ(DatasetError::config("bad knob").display(), "config: bad knob");
}

}  // namespace dataset_test
}  // namespace kelvora
