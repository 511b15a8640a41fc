// The collector's walk of one Manifest over a memory store: a store written
// by the writers leaves nothing unmarked, and the entity key index, the
// paged Track list, the walked-Track memo, unreadable and unresolvable
// Tracks behave as the run needs.
#include "dataset/gc/mark.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/object_key.h"
#include "dataset/geometry/publish.h"
#include "protocol/track/entity_keys.h"
#include "support/dataset_fixture.h"
#include "support/gc_fixture.h"
#include "support/geometry_records.h"
#include "support/mixed_dataset_fixture.h"
#include "support/video_item_publish_fixture.h"

namespace kelvora {
namespace mark_test {

using test::hash_of;

// Expects every listed object but Refs, Manifests and outboards marked;
// returns how many it checked.
size_t expect_all_marked(const test::MarkRun& run, const std::vector<ListEntry>& listed) {
  // Counts only paths that parsed to an address and were compared, so a caller can set a lower
  // bound and not pass on a listing with nothing to check.
  size_t checked = 0;
  for (const ListEntry& e : listed) {
    // Skipped before any parsing, so the names under these prefixes need not end in an address and
    // do not add to the count.
    if (e.path.starts_with("refs/") || e.path.starts_with("manifests/") || e.path.starts_with("bao-outboard/")) {
      continue;
    }
    // The address is the last path segment. A path with no slash is parsed whole, because `npos +
    // 1` wraps to 0.
    const auto address = Multihash::parse_base32(e.path.substr(e.path.rfind('/') + 1));
    EXPECT_TRUE(address.has_value()) << e.path;
    // EXPECT_TRUE does not leave the function, so this keeps the empty optional from being
    // dereferenced below and lets the rest of the listing be checked.
    if (!address) continue;
    EXPECT_TRUE(run.marked(*address)) << e.path;
    ++checked;
  }
  return checked;
}

class GcMarkWalk : public test::DatasetFixture {
 protected:
  void SetUp() override {
    // Set before `schema()` and `samples()` are called, so the store's schema and the appended
    // samples come from the same setting.
    mixed.clips = true;
    create(mixed.schema(), test::Nonce{4, 4, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 17, 9});
    auto appended = ds->append(mixed.samples());
    // A fatal failure in SetUp keeps the test body from running, so no test walks a store that
    // holds only the created Manifest.
    ASSERT_TRUE(appended.has_value()) << appended.error().display();
  }

  // Copies the Manifest into the shared pointer, so a case can pass a temporary or keep editing
  // its own afterwards.
  static gc::GcResult mark(test::MarkRun& run, const Manifest& m) {
    return gc::mark(run.walk(), std::make_shared<const Manifest>(m));
  }
  // `m` with its registry entry `key` set to `value`.
  static Manifest with_entry(Manifest m, const std::string& key, CborValue value) {
    // Works on its by-value copy and leaves the caller's Manifest as it was. The entry is appended
    // with no search for `key`, so a key already present would then occur twice.
    m.registry.emplace_back(key, std::move(value));
    return m;
  }

  test::MixedDataset mixed;
};

// Every object but Refs, Manifests and outboards is reached from one of the
// Manifests the writers published (create, then append).
TEST_F(GcMarkWalk, AStoreWrittenByTheWritersIsMarkedWhole) {
  // One run serves all the walks, so its marks add up: an object reached from only one of the two
  // Manifests still counts as marked.
  test::MarkRun run(store->inner());
  const std::vector<ListEntry> listed = store->inner()->list("").value();
  size_t manifests = 0;
  for (const ListEntry& e : listed) {
    if (!e.path.starts_with("manifests/")) continue;
    // "manifests/" is 10 characters long, so `substr(10)` leaves just the address.
    const Multihash address = Multihash::parse_base32(e.path.substr(10)).value();
    ASSERT_TRUE(mark(run, fetch::load_manifest(*store->inner(), address).value()).has_value());
    ++manifests;
  }
  EXPECT_EQ(manifests, 2U);
  // The streamed `front()` is evaluated only when the expectation fails, that is, when there is a
  // gap to show; it never runs on the empty list.
  EXPECT_TRUE(run.state.closure_gaps.empty()) << run.state.closure_gaps.front();
  EXPECT_GT(expect_all_marked(run, listed), 10U);
}

TEST_F(GcMarkWalk, EntityKeyIndexIsCheckedAgainstTheManifest) {
  const Manifest base = head();
  // The cases below rest on this: the first index is valid for the Manifest's one Timeline, and
  // adding a second is what turns it into a mismatch.
  ASSERT_EQ(base.timelines.size(), 1U);
  const EntityKeyIndex index{base.timelines[0], EntityKeyKind::String, {}};
  const std::vector<uint8_t> bytes = index.to_canonical_cbor().value();
  const Multihash address = put_object(ObjectKey::entity_key_index(Multihash::hash_bytes(bytes)), bytes);
  const EntityKeyIndex elsewhere{hash_of("other timeline"), EntityKeyKind::String, {}};
  const std::vector<uint8_t> other = elsewhere.to_canonical_cbor().value();
  const Multihash other_address = put_object(ObjectKey::entity_key_index(Multihash::hash_bytes(other)), other);
  const Multihash substituted = hash_of("substituted");
  // Bytes of a valid index for the right Timeline, stored under an address that is not their hash,
  // so the hash comparison is the only check that can reject them.
  test::put_raw(*store->inner(), ObjectKey::entity_key_index(substituted).to_path(), bytes);
  Manifest two_timelines = base;
  // The index's own Timeline stays in the list, which shows that being one of several is not
  // enough for a match.
  two_timelines.timelines.push_back(hash_of("second timeline"));
  // Encodes the address as a CBOR byte string; the "not a multihash" case gives a text value
  // instead.
  const auto bound = [](const Multihash& a) { return CborValue::bytes(a.as_bytes()); };

  // An empty `abort` means the walk must succeed and mark the index; otherwise it is the exact
  // text of the error that ends the walk.
  struct Case {
    std::string name;
    Manifest manifest;
    std::string abort;
  };
  const Case cases[] = {
      {"the index of the Manifest's Timeline", with_entry(base, "kelvora.entity_keys", bound(address)), ""},
      {"missing", with_entry(base, "kelvora.entity_keys", bound(hash_of("absent"))),
       "not found: " + ObjectKey::entity_key_index(hash_of("absent")).to_path()},
      {"substituted", with_entry(base, "kelvora.entity_keys", bound(substituted)), "entity key index hash mismatch"},
      {"another Timeline", with_entry(base, "kelvora.entity_keys", bound(other_address)),
       "entity key index Timeline mismatch"},
      {"two Timelines, one of them its own", with_entry(two_timelines, "kelvora.entity_keys", bound(address)),
       "entity key index Timeline mismatch"},
      {"not a multihash", with_entry(base, "kelvora.entity_keys", CborValue::text("x")),
       Registry::entity_key_index(with_entry(base, "kelvora.entity_keys", CborValue::text("x")).registry).error()},
  };
  for (const Case& c : cases) {
    // A fresh run for each case, so marks left by an earlier case cannot satisfy the expectation
    // on `address`.
    test::MarkRun run(store->inner());
    auto walked = mark(run, c.manifest);
    if (c.abort.empty()) {
      ASSERT_TRUE(walked.has_value()) << c.name << ": " << walked.error().display();
      EXPECT_TRUE(run.marked(address)) << c.name;
    } else {
      ASSERT_FALSE(walked.has_value()) << c.name;
      EXPECT_EQ(walked.error().display(), c.abort) << c.name;
    }
  }

  // A paged Track list ends the walk before any Track, after the index.
  Manifest paged = with_entry(base, "kelvora.entity_keys", bound(address));
  // Nothing was stored for "root", so an attempt to read it would end in a different error from
  // the one expected here.
  paged.tracks = ManifestTracks::paged(PagedTracksRoot{hash_of("root"), 1, 1, 1, 256, {}});
  test::MarkRun run(store->inner());
  auto walked = mark(run, paged);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(),
            "[gc] manifest tracks-list is paged \u2014 GC walker not yet implemented for that form; aborting to avoid "
            "deleting live objects against an incomplete reachable set");
  EXPECT_TRUE(run.marked(address));
  // The single read is the index itself. Reading the page root or a Track would raise the count.
  EXPECT_EQ(run.gets(), 1U);
}

TEST_F(GcMarkWalk, UnreadableTracksAreGapsUnresolvableOnesAbort) {
  const Manifest base = head();
  const TrackEntry n = test::active_binding(base, "n");
  const TrackEntry snd = test::active_binding(base, "snd");
  const std::string n_path = ObjectKey::track(n.timeline, ModalityTag::parse(n.modality).value(), n.address).to_path();
  // Kept before the delete because the same bytes are stored again further down, under another
  // modality's path.
  const Bytes n_bytes = store->inner()->get(n_path, std::nullopt)->bytes;
  ASSERT_TRUE(store->inner()->delete_(n_path).has_value());
  {
    test::MarkRun run(store->inner());
    ASSERT_TRUE(mark(run, base).has_value());
    // Compared as a whole list, so the gap for `n` must also be the only one.
    EXPECT_EQ(run.state.closure_gaps,
              std::vector<std::string>{"active Track " + n.address.to_base32() + " (modality " + n.modality +
                                       ") is unreadable (not found: " + n_path +
                                       "); the Objects it references could not be marked"});
    // The next Tracks are still walked.
    EXPECT_TRUE(run.marked(n.address));
    // Marked but not remembered: the address is protected, while a later walk in the same run will
    // try to read the Track again.
    EXPECT_FALSE(run.state.walked_tracks.contains(n.address));
    EXPECT_TRUE(run.state.walked_tracks.contains(snd.address));
  }

  // A user-defined modality the registry does not declare: a gap while its
  // Track cannot be read, an abort once it can.
  Manifest undeclared = base;
  // Same address as `n` but another modality, and so another path: deleting or storing one leaves
  // the other alone.
  TrackEntry odd = n;
  odd.field = "odd";
  odd.modality = "com.example.lab.lidar.pcd";
  undeclared.tracks.as_lineage()->active.push_back(odd);
  const std::string odd_path =
      ObjectKey::track(odd.timeline, ModalityTag::parse(odd.modality).value(), odd.address).to_path();
  {
    test::MarkRun run(store->inner());
    ASSERT_TRUE(mark(run, undeclared).has_value());
    // One gap for `n`, still deleted, and one for `odd`, which has nothing at its path yet.
    EXPECT_EQ(run.state.closure_gaps.size(), 2U);
  }
  // These bytes hash to the address `odd` shares with `n`, so the read succeeds and the walk gets
  // as far as resolving the type. `n` stays missing, which is only a gap, so the error comes from
  // `odd`.
  test::put_raw(*store->inner(), odd_path, n_bytes.view());
  test::MarkRun run(store->inner());
  auto walked = mark(run, undeclared);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().display(),
            "cannot resolve a type for Track " + odd.address.to_base32() + " (modality `com.example.lab.lidar.pcd`): " +
                ResolvedTrackEntry::create(undeclared.registry, odd.modality, odd.address, odd.timeline, odd.kind,
                                           odd.coverage)
                    .error()
                    .display());
}

TEST_F(GcMarkWalk, TracksWalkedCompletelyAreNotWalkedAgain) {
  const Manifest base = head();
  test::MarkRun run(store->inner());
  ASSERT_TRUE(mark(run, base).has_value());
  const size_t gets = run.gets();
  // This one Walk is used for all the later calls, across the resets too, and its results are read
  // back through `run`.
  const gc::Walk walk = run.walk();
  ASSERT_TRUE(gc::mark(walk, std::make_shared<const Manifest>(base)).has_value());
  // The count must not move at all: a remembered Track costs no read, either of itself or of the
  // objects below it.
  EXPECT_EQ(run.gets(), gets) << "every Track of the second walk was remembered";

  // A Track whose walk added a gap is walked again, adding its gap again:
  // the chunked clip's ItemManifests are gone.
  run.reset();
  size_t removed = 0;
  const std::vector<ListEntry> listed = store->inner()->list("").value();
  for (const ListEntry& e : listed) {
    if (e.path.find("/items/") == std::string::npos) continue;
    // Deleting inside the loop is fine because `listed` is a separate copy of the listing.
    ASSERT_TRUE(store->inner()->delete_(e.path).has_value());
    ++removed;
  }
  // With nothing removed, both gap counts below would be 0 and would agree without testing
  // anything.
  ASSERT_GT(removed, 0U);
  ASSERT_TRUE(gc::mark(walk, std::make_shared<const Manifest>(base)).has_value());
  const size_t first = run.state.closure_gaps.size();
  // One gap for each deleted ItemManifest, so the walk goes on past the first one it cannot read.
  EXPECT_EQ(first, removed);
  ASSERT_TRUE(gc::mark(walk, std::make_shared<const Manifest>(base)).has_value());
  // Gaps are appended and not deduplicated: if 3 ItemManifests were removed, the first walk leaves
  // 3 gaps and the second brings the list to 6.
  EXPECT_EQ(run.state.closure_gaps.size(), 2 * first);

  // A Legacy derived text entry whose Track cannot be read is its text
  // index's to judge: the gap names the text index.
  run.reset();
  LegacyTrackEntry legacy{hash_of("text index"), base.timelines[0], "text.utf8.bm25", "discrete", "text-of:notes",
                          {0, 1}, std::string("notes_bm25"), {}};
  Manifest old = base;
  // Replaces the whole Track list, so the clip Track with its missing ItemManifests is not walked
  // and the legacy entry gives the only gap.
  old.tracks = ManifestTracks::legacy({legacy});
  ASSERT_TRUE(gc::mark(walk, std::make_shared<const Manifest>(old)).has_value());
  ASSERT_EQ(run.state.closure_gaps.size(), 1U);
  EXPECT_TRUE(run.state.closure_gaps[0].starts_with("text index " + hash_of("text index").to_base32() +
                                                    " is unreadable at "))
      << run.state.closure_gaps[0];
}

// VideoItem and geometry Tracks are stored in forms of their own, which the
// kinds maintaining them decode: every object their writers stored is
// reached through them, none is left unmarked and no walk ends early.
class GcMarkItemTracks : public test::VideoItemPublishFixture {
 protected:
  void SetUp() override {
    // The tests publish to these two fields by name, so "clips" and "pts" must match the strings
    // they use.
    create(test::schema_of({{"clips", false, FieldKind::VideoItem{"h264"}},
                            SchemaField{"pts", false, FieldKind::Geometry{GeometryFamily::Point}}}),
           test::Nonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3});
  }
};

TEST_F(GcMarkItemTracks, EveryObjectBelowThemIsMarked) {
  const PublishedVideoItem clip = published(request(key("a"), 0, 1000, 1));
  std::vector<uint8_t> records;
  for (uint16_t i = 0; i < 4; ++i) {
    // The first argument runs through 0, 9000, 18000 and 27000, all within `uint16_t`; the cast is
    // there because `i * 9000` is computed as `int`.
    const std::vector<uint8_t> r = test::point_record(static_cast<uint16_t>(i * 9000), 100, 200, i);
    records.insert(records.end(), r.begin(), r.end());
  }
  const Multihash points =
      geometry::publish_geometry_cells(*ds, "pts", 5, {0, 0, 0}, {0.01, 0.01, 0.01}, "m", 2, ByteView(records)).value();
  // Every Manifest the writers published (create, then each publication).
  test::MarkRun run(store->inner());
  // Listed after both publications, so their Manifests are walked and their objects are among
  // those checked.
  const std::vector<ListEntry> listed = store->inner()->list("").value();
  for (const ListEntry& e : listed) {
    if (!e.path.starts_with("manifests/")) continue;
    const Multihash address = Multihash::parse_base32(e.path.substr(10)).value();
    auto walked =
        gc::mark(run.walk(), std::make_shared<const Manifest>(fetch::load_manifest(*store->inner(), address).value()));
    ASSERT_TRUE(walked.has_value()) << e.path << ": " << walked.error().display();
  }
  EXPECT_TRUE(run.state.closure_gaps.empty()) << run.state.closure_gaps.front();
  EXPECT_TRUE(run.marked(clip.item));
  EXPECT_TRUE(run.marked(points));
  EXPECT_GT(expect_all_marked(run, listed), 5U);
}

// A Track read back as other bytes ends the walk naming both addresses,
// whichever kind decodes its form.
TEST_F(GcMarkItemTracks, TracksReadAsOtherBytesEndTheWalk) {
  published(request(key("a"), 0, 1000, 1));
  std::vector<uint8_t> records = test::point_record(100, 100, 200, 1);
  ASSERT_TRUE(geometry::publish_geometry_cells(*ds, "pts", 5, {0, 0, 0}, {0.01, 0.01, 0.01}, "m", 2, ByteView(records))
                  .has_value());
  // Read after both publications, so this one Manifest binds both fields.
  const Manifest m = head();
  const std::vector<uint8_t> other = {1, 2, 3};
  for (const std::string_view field : {"clips", "pts"}) {
    SCOPED_TRACE(field);
    const TrackEntry binding = test::active_binding(m, field);
    const std::string path = ObjectKey::track(binding.timeline, tag(field), binding.address).to_path();
    // Saved before the overwrite so the Track can be put back for the next pass.
    const Bytes kept = store->inner()->get(path, std::nullopt)->bytes;
    test::put_raw(*store->inner(), path, other);
    // A new run for each field, so no Track remembered from the previous pass is skipped.
    test::MarkRun run(store->inner());
    auto walked = gc::mark(run.walk(), std::make_shared<const Manifest>(m));
    // Restored before the assertions, which can leave the test, and before the next pass: with
    // "clips" still overwritten, the walk for "pts" could end at the wrong Track.
    test::put_raw(*store->inner(), path, kept.view());
    ASSERT_FALSE(walked.has_value());
    // The first address is the hash of the three substituted bytes, the second the one recorded in
    // the Manifest entry.
    EXPECT_EQ(walked.error().display(), "Track bytes hash to " + Multihash::hash_bytes(other).to_base32() +
                                            " but the Manifest entry addressed " + binding.address.to_base32());
  }
}

}  // namespace mark_test
}  // namespace kelvora
