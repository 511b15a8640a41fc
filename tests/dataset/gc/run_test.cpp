// Whole collection runs over memory, local-directory and S3 (moto) stores
// holding a dataset of three Manifests and one unreachable object: the option
// checks, the root set, the gate, exact summaries of dry, destructive and
// sharded runs, the age test against the cut-off, failed deletes, a stopped
// listing, and HEADs and deletes in flight inside a runtime.
#include "dataset/gc/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/fs.h"
#include "connector_http/http_connector.h"
#include "connector_http/peers.h"
#include "core/object_key.h"
#include "core/runtime.h"
#include "dataset/sample.h"
#include "protocol/session/snapshot_tag.h"
#include "support/compact_fixture.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"

namespace kelvora {
namespace run_test {

using test::hash_of;

// Runs `gc::run` from end to end on a small dataset and compares its result and its two streams of
// lines with exact text, then looks in the store for what is left. The fixture writes and inspects
// through `inner`, while the collector works through a FaultyStore wrapped around it, so injected
// faults hit the collector and not the checks. The expected counts are worked out from a listing
// taken before the run, less the entries that are not live. Within a test the order of runs
// matters, since a destructive one removes the garbage that the others count.
enum class Store { Memory, Fs, Moto };

// A store of its own under a fresh key prefix of the process's moto (which
// takes any signature); null when moto did not start. With `start_after`
// the store lists in keyset pages.
ConnectorHandle moto_store(const std::string& prefix, bool start_after = false) {
  // Keeps a proxy configured in the environment from catching requests to the local peer; the
  // final 1 replaces any value already set.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  testing_http::MotoPeer& peer = testing_http::MotoPeer::get(false);
  if (!peer.ok()) return nullptr;
  auto config = HttpConnectorConfig::with_base_url(peer.base_url(prefix));
  config.credentials = HttpCredentials{peer.key_id(), peer.secret(), std::nullopt, "us-east-1", "s3"};
  config.start_after_listing = start_after;
  return HttpConnector::build(std::move(config)).value();
}

// The key prefix of the running test: its name with "/" replaced.
std::string test_prefix() {
  // Set only while a test is running, so this may be called from `SetUp` or a test body but not
  // during static initialisation.
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("gc-") + info->test_suite_name() + "-" + info->name();
  // Parameterised names contain slashes. `Stores/GcRun` with `OptionChecksAndTheEmptyRootSet/Moto`
  // becomes `gc-Stores-GcRun-OptionChecksAndTheEmptyRootSet-Moto/`, a single path segment. The
  // closing slash keeps one test's prefix from also matching a longer name that begins the same
  // way.
  std::ranges::replace(name, '/', '-');
  return name + "/";
}

// Wall-clock time since the epoch, because the age test compares it with the modification times
// that stores report. A steady clock would have no common origin with them.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The store, failing deletes and, once `fail_listing` is set, listings.
class FaultyStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  bool fail_deletes = false;
  bool fail_listing = false;
  // Deleted from the store right after a listing of Refs returns them: a
  // branch deleted between the run's listing and its read.
  std::vector<std::string> vanish_after_listing;
  // Reads of this key fail with a backend error.
  std::string fail_get;
  // Lists first and deletes afterwards, so the returned entries still name the vanished keys. A
  // key goes only when its own prefix is listed: `refs/b` with `refs/`, and `federation-refs/f`
  // with the federation refs.
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override {
    auto listed = inner_->list(prefix);
    for (const std::string& key : vanish_after_listing) {
      if (key.starts_with(prefix)) {
        // EXPECT and not ASSERT, as an ASSERT macro returns without a value and cannot be used in
        // a function that has a result.
        EXPECT_TRUE(inner_->delete_(key).has_value()) << key;
      }
    }
    return listed;
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    if (path == fail_get) return std::unexpected(ConnectorError::backend("disk on fire"));
    return inner_->get(path, range);
  }
  Result<ListPage, ConnectorError> list_after(std::string_view prefix, const std::optional<ListCursor>& c) override {
    // `list` has no such switch, so the run still finds its refs with listings down and fails only
    // when it comes to the sweep.
    if (fail_listing) return std::unexpected(ConnectorError::backend("listing down"));
    return inner_->list_after(prefix, c);
  }
  // The sweep's listing: the store's own (on a local directory, no sizes).
  Result<ListPage, ConnectorError> list_keys_after(std::string_view prefix,
                                                   const std::optional<ListCursor>& c) override {
    if (fail_listing) return std::unexpected(ConnectorError::backend("listing down"));
    return inner_->list_keys_after(prefix, c);
  }
  ConnectorResult delete_(std::string_view path) override {
    // Returns before the inner store is touched, so the object whose delete failed is still there
    // for the next run.
    if (fail_deletes) return std::unexpected(ConnectorError::backend("read-only"));
    return inner_->delete_(path);
  }
};

// Leaves each test with one Ref, three Manifests and one tombstone list that nothing refers to.
// Each test builds its own store, so destructive runs do not affect one another.
class GcRun : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::Moto) {
      inner = moto_store(test_prefix());
      // Skipping in `SetUp` also skips the test body, so no test has to deal with a null store.
      if (inner == nullptr) GTEST_SKIP() << "moto did not start";
    } else {
      inner = test::fresh_store(GetParam() == Store::Memory ? test::Backend::Memory : test::Backend::Fs, dir);
    }
    store = std::make_shared<FaultyStore>(inner);
    auto ds = test::create_dataset(inner, test::schema_of({test::scalar_field("n", ScalarType::Int, false)}),
                                   test::Nonce{6, 2, 8, 3, 1, 8, 5, 3, 0, 7, 1, 7, 9, 5, 8, 6});
    ASSERT_NE(ds, nullptr);
    // Two separate appends, so that each writes a Manifest. Together with the one from creation
    // they form the chain of three that the test of `keep_manifests` needs.
    for (int64_t v : {1, 2}) {
      Sample s;
      s.anchor = static_cast<uint64_t>(v);
      s.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(v)});
      auto appended = ds->append({s});
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
    head = *test::ref_head(*inner);
    // Written straight to the store without any Manifest naming it, which makes it the one
    // unreachable object.
    garbage = test::put_tombstone_list(*inner, {99});
  }
  void TearDown() override {
    // Also runs after a skipped `SetUp`, when `dir` is still empty.
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  struct Output {
    std::vector<std::string> err;
    std::vector<std::string> out;
    gc::GcResult result;
  };
  Output run(gc::GcOptions options) {
    Output o;
    // Positional: the diagnostic lines go to the first sink and the summary to the second.
    // Swapping them would compile without complaint.
    const gc::GcSinks sinks{[&](std::string_view l) { o.err.emplace_back(l); },
                            [&](std::string_view l) { o.out.emplace_back(l); }};
    o.result = gc::run(store, options, sinks);
    return o;
  }
  // Default options make a dry run, so both fields have to be set; without `writers_paused` a
  // destructive run is refused. The age window is left at its default, under which objects written
  // moments ago may be deleted.
  static gc::GcOptions destructive() {
    gc::GcOptions o;
    o.dry_run = false;
    o.writers_paused = true;
    return o;
  }
  // Asks the inner store, so the answer does not depend on any fault switched on in `store`.
  bool present(const std::string& path) { return inner->get(path, std::nullopt).has_value(); }
  size_t listed() { return inner->list("").value().size(); }
  // Memory pages by key; the local directory and S3 (continuation tokens)
  // list whole.
  std::string mode() const { return GetParam() == Store::Memory ? "keyset" : "whole"; }
  // The modification time the store gives `path`.
  uint64_t modified_ms(const std::string& path) { return inner->head(path).value().last_modified_ms.value(); }

  std::string dir;
  ConnectorHandle inner;
  std::shared_ptr<FaultyStore> store;
  // Placeholders until `SetUp` stores the real hashes.
  Multihash head = hash_of("unset");
  Multihash garbage = hash_of("unset");
};

TEST_P(GcRun, OptionChecksAndTheEmptyRootSet) {
  gc::GcOptions unpaused = destructive();
  unpaused.writers_paused = false;
  // Both numbers are bad here, and the error must be the one about `of`: no shard index can be
  // judged against a count of zero.
  gc::GcOptions no_shards;
  no_shards.of = 0;
  no_shards.shard = 5;
  gc::GcOptions out_of_range;
  // `of` stays at its default of 1, so 0 is the only valid shard.
  out_of_range.shard = 1;
  struct Case {
    gc::GcOptions options;
    std::string error;
  };
  const Case cases[] = {
      {unpaused, "destructive GC requires writers_paused: fence all writers and root changes for the entire "
                 "maintenance window"},
      {no_shards, "of must be >= 1"},
      {out_of_range, "shard 1 out of range for of 1"},
  };
  for (const Case& c : cases) {
    const Output o = run(c.options);
    ASSERT_FALSE(o.result.has_value()) << c.error;
    EXPECT_EQ(o.result.error().display(), c.error);
    // Neither sink receives a line, so bad options are refused before the run reports any
    // progress.
    EXPECT_TRUE(o.out.empty() && o.err.empty()) << c.error;
  }
  EXPECT_TRUE(present(ObjectKey::tombstones(garbage).to_path()));

  const std::vector<ListEntry> refs = inner->list("refs/").value();
  ASSERT_EQ(refs.size(), 1U);
  // Removes the only Ref. The Manifests are still stored, but nothing roots them, and the
  // collector must refuse instead of treating the whole dataset as garbage.
  ASSERT_TRUE(inner->delete_(refs[0].path).has_value());
  const Output empty = run({});
  ASSERT_FALSE(empty.result.has_value());
  EXPECT_EQ(empty.result.error().display(),
            "GC refuses an empty root set: supply explicit Manifest roots for Ref-less snapshots");
  EXPECT_TRUE(empty.out.empty());

  // Explicit roots alone are a root set.
  gc::GcOptions rooted;
  rooted.roots = {head};
  const Output o = run(rooted);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().display();
  EXPECT_EQ(o.err.front(), "[gc] found 0 Dataset ref(s) and 0 Federation ref(s)");
}

TEST_P(GcRun, DryThenDestructiveRunsWithTheirSummaries) {
  const size_t objects = listed();
  // Everything but the Ref and the unreachable list is live.
  const std::string kept = std::to_string(objects - 2);
  const Output dry = run({});
  ASSERT_TRUE(dry.result.has_value()) << dry.result.error().display();
  EXPECT_EQ(dry.out, (std::vector<std::string>{"dry_run: true", "deletable: 1", "kept: " + kept,
                                               "listed: " + std::to_string(objects), "head_unknown: 0",
                                               "listing_mode: " + mode(), "listing_complete: true"}));
  // The text of the second line is checked only up to its number, because the count of reachable
  // hashes is not worked out here. The third line has to add up: listed is live plus one Ref plus
  // one deletable object.
  ASSERT_EQ(dry.err.size(), 3U);
  EXPECT_EQ(dry.err[0], "[gc] found 1 Dataset ref(s) and 0 Federation ref(s)");
  EXPECT_TRUE(dry.err[1].starts_with("[gc] reachable Multihashes: "));
  EXPECT_EQ(dry.err[2], "[gc] listed=" + std::to_string(objects) + " listing_mode=" + mode() +
                            " head_candidates=1 live=" + kept +
                            " skipped_recent=0 skipped_refs=1 skipped_non_hash=0 deletable=1");
  EXPECT_TRUE(present(ObjectKey::tombstones(garbage).to_path()));

  // Chooses the shard that does not own the garbage: if shard 0 of 2 owns it, the run is shard 1,
  // and otherwise shard 0. The test therefore holds whichever way the hash falls.
  const Output sharded = [&] {
    gc::GcOptions o;
    o.of = 2;
    o.shard = gc::in_shard(garbage, 0, 2) ? 1 : 0;
    return run(o);
  }();
  ASSERT_TRUE(sharded.result.has_value());
  EXPECT_EQ(sharded.err.front(), "[gc] running as shard " + std::to_string(gc::in_shard(garbage, 0, 2) ? 1 : 0) + "/2");
  // A sharded run has an extra summary line in second place, which moves `deletable` from index 1
  // to index 2.
  EXPECT_EQ(sharded.out[1], "shard: " + std::to_string(gc::in_shard(garbage, 0, 2) ? 1 : 0) + "/2");
  EXPECT_EQ(sharded.out[2], "deletable: 0") << "the unreachable object belongs to the other shard";

  const Output gone = run(destructive());
  ASSERT_TRUE(gone.result.has_value()) << gone.result.error().display();
  // `kept` and `listed` are the numbers of the dry run, since the listing still saw the object
  // that this run then deleted.
  EXPECT_EQ(gone.out, (std::vector<std::string>{"deleted: 1", "kept: " + kept, "skipped_recent: 0",
                                                "listed: " + std::to_string(objects), "head_unknown: 0",
                                                "listing_mode: " + mode(), "listing_complete: true"}));
  EXPECT_FALSE(present(ObjectKey::tombstones(garbage).to_path()));
  // The dataset is whole: it opens and reads back.
  EXPECT_NE(test::open_dataset(inner), nullptr);
  const Output again = run(destructive());
  ASSERT_TRUE(again.result.has_value());
  // With the garbage gone, a second run finds nothing to do, so the first one took all there was.
  EXPECT_EQ(again.out[0], "deleted: 0");
}

// Builds a case in which the middle of the parent chain must go while both ends stay. The head is
// held by its Ref and the oldest Manifest by a tag.
TEST_P(GcRun, KeepManifestsAndSnapshotTagsChooseWhatStays) {
  const Manifest m = test::head_manifest(*inner);
  // Needs a head with a parent, which the two appends in `SetUp` guarantee.
  const Multihash parent = m.parents.front();
  const Multihash root = test::head_manifest(*inner).parents.empty() ? head : [&] {
    Multihash at = head;
    // Follows the first parent until a Manifest has none. On this dataset that takes two steps:
    // from the head to `parent`, and from there to the one written at creation.
    while (true) {
      const Manifest x = fetch::load_manifest(*inner, at).value();
      if (x.parents.empty()) return at;
      at = x.parents.front();
    }
  }();
  // The oldest Manifest is tagged; keep_manifests 0 keeps the head and it.
  test::put_raw(*inner, "refs/tags/v1", SnapshotTag::to_canonical_cbor(root).value());
  gc::GcOptions options = destructive();
  options.keep_manifests = 0;
  const Output o = run(options);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().display();
  EXPECT_TRUE(present(ObjectKey::manifest(head).to_path()));
  EXPECT_TRUE(present(ObjectKey::manifest(root).to_path()));
  // The head still names this Manifest as its parent, so a parent link does not keep an object
  // alive beyond the `keep_manifests` count. The dataset must open all the same.
  EXPECT_FALSE(present(ObjectKey::manifest(parent).to_path()));
  EXPECT_NE(test::open_dataset(inner), nullptr);
}

TEST_P(GcRun, GapsFailedDeletesAndAStoppedListing) {
  // A malformed Ref stops the run at the gate.
  test::put_raw(*inner, "refs/heads/bad", std::vector<uint8_t>(32, 1));
  // The value is 32 bytes where a Ref has 33. What it was meant to point at is unknown, so the
  // marks cannot be called complete.
  const std::string gap =
      "ref `refs/heads/bad` is malformed (32 bytes, expected 33); everything reachable only through it could not be "
      "marked";
  const Output gated = run(destructive());
  ASSERT_FALSE(gated.result.has_value());
  EXPECT_EQ(gated.result.error().display(), "[gc] refusing to sweep against an incomplete reachable set: " + gap);
  EXPECT_EQ(gated.out, (std::vector<std::string>{"deleted: 0", "closure_gaps: 1"}));
  // Four lines: the refs found, the count of reachable hashes, the abort, and one line for the
  // single gap. The sweep's own summary line is absent, as no sweep takes place.
  ASSERT_EQ(gated.err.size(), 4U);
  EXPECT_EQ(gated.err[2], "[gc] ABORTING: the reachable set is incomplete (1 gap(s)); nothing was deleted");
  EXPECT_EQ(gated.err[3], "[gc]   - " + gap);
  EXPECT_TRUE(present(ObjectKey::tombstones(garbage).to_path()));
  // The malformed Ref has to go first, or the runs below would stop at the gate and never reach
  // their own faults.
  ASSERT_TRUE(inner->delete_("refs/heads/bad").has_value());

  store->fail_deletes = true;
  const Output failed = run(destructive());
  ASSERT_FALSE(failed.result.has_value());
  // The sweep went through the whole listing, yet the run returns an error: a failed delete has to
  // be visible in the result as well as in the summary.
  EXPECT_EQ(failed.result.error().display(), "1 delete errors; see stderr");
  EXPECT_EQ(failed.out[0], "deleted: 0");
  EXPECT_EQ(failed.out[3], "delete_errors: 1");
  EXPECT_EQ(failed.err[2], "[gc]   delete failed: " + ObjectKey::tombstones(garbage).to_path() +
                               ": backend error: read-only");
  store->fail_deletes = false;

  store->fail_listing = true;
  // Deletes work again, so the failing listing is the only fault left. It is a dry run, which is
  // why the summary speaks of `deletable_before_stop`.
  const Output stopped = run({});
  ASSERT_FALSE(stopped.result.has_value());
  EXPECT_EQ(stopped.result.error().display(),
            "[gc] sweep incomplete: listing failed: backend error: listing down; after 0 listed entries, 0 objects "
            "were deleted and 0 deletes failed; every connector call issued was awaited, but a failed or timed-out "
            "DELETE may still have taken effect on the backend");
  // The summary is printed although the run fails. `listing_complete: false` marks its counts as
  // partial, and the mode is `none` because no page arrived.
  EXPECT_EQ(stopped.out, (std::vector<std::string>{"dry_run: true", "deletable_before_stop: 0", "kept: 0",
                                                   "listed: 0", "head_unknown: 0", "listing_mode: none",
                                                   "listing_complete: false"}));
  EXPECT_EQ(stopped.err.back(),
            "[gc] STOPPED before the listing was exhausted: listing failed: backend error: listing down");
}

TEST_P(GcRun, DestructiveRunDeletesOnlyWhatIsOlderThanTheCutOff) {
  // `garbage` is old, `recent` is written two seconds of the store's clock
  // later; keep_since_secs puts the cut-off between the two.
  const std::string old_path = ObjectKey::tombstones(garbage).to_path();
  // Takes the time from the store and not from this process, since the store's stamp is what the
  // age test will see.
  const uint64_t old_ms = modified_ms(old_path);
  // A margin over two seconds: file times come from a coarser clock.
  while (now_ms() < old_ms + 2100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Multihash recent = test::put_tombstone_list(*inner, {98});
  const std::string recent_path = ObjectKey::tombstones(recent).to_path();
  // Checks the premise of the test: if the store's clock left less than two seconds between the
  // objects, no whole-second cut-off could be relied on to fall between them.
  ASSERT_GE(modified_ms(recent_path), old_ms + 2000);
  const size_t objects = listed();
  gc::GcOptions options = destructive();
  // Dividing rounds down, which puts the cut-off a little after `garbage`. If 2,150 ms have
  // passed, the window is 2 seconds and the cut-off lies about 150 ms after `old_ms`, well before
  // `recent`, which is at least 2,000 ms younger.
  options.keep_since_secs = (now_ms() - old_ms) / 1000;
  const Output o = run(options);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().display();
  // Three entries are not kept: the Ref, the deleted garbage and the recent list, which is counted
  // under `skipped_recent` although nothing refers to it.
  EXPECT_EQ(o.out, (std::vector<std::string>{"deleted: 1", "kept: " + std::to_string(objects - 3),
                                             "skipped_recent: 1", "listed: " + std::to_string(objects),
                                             "head_unknown: 0", "listing_mode: " + mode(),
                                             "listing_complete: true"}));
  EXPECT_FALSE(present(old_path));
  EXPECT_TRUE(present(recent_path));
  EXPECT_NE(test::open_dataset(inner), nullptr);
}

// A writer killed mid-put leaves its temporary file beside the target: an
// empty one beside the Ref (killed between create and write), a whole one
// beside it and one beside an object. None is a root, none blocks a run;
// a destructive run removes them once they are older than the cut-off and
// never before.
TEST_P(GcRun, LeftoverTemporaryFilesAreNoRootsAndAreReclaimedWhenOld) {
  const std::string etag = head.to_base32();
  // The names come from the connector's own function, so they have the form it gives its temporary
  // files. The last argument differs, which keeps the two files beside `main` apart. All three
  // kinds of store get them, not only the local directory.
  const std::vector<std::string> temps = {
      "refs/" + FsConnector::temp_file_name("main", etag, 4242, 0),
      "refs/" + FsConnector::temp_file_name("main", etag, 4242, 1),
      "tombstones/" + FsConnector::temp_file_name(garbage.to_base32(), etag, 4242, 2),
  };
  test::put_raw(*inner, temps[0], std::vector<uint8_t>{});
  // Holds exactly the bytes of a valid Ref. If the collector read it as one, the run would report
  // a second Dataset ref.
  test::put_raw(*inner, temps[1], head.as_bytes());
  test::put_raw(*inner, temps[2], std::vector<uint8_t>{1, 2});
  const size_t objects = listed();
  // Five entries are not live: the Ref, the garbage and the three temporary files.
  const std::string kept = std::to_string(objects - 5);

  const Output dry = run({});
  ASSERT_TRUE(dry.result.has_value()) << dry.result.error().display();
  EXPECT_EQ(dry.err[0], "[gc] found 1 Dataset ref(s) and 0 Federation ref(s)");
  // The temporary files appear in `listed` but in none of the other counters on this line. They
  // have a line of their own, printed only when there are some.
  EXPECT_EQ(dry.err[2], "[gc] listed=" + std::to_string(objects) + " listing_mode=" + mode() +
                            " head_candidates=1 live=" + kept +
                            " skipped_recent=0 skipped_refs=1 skipped_non_hash=0 deletable=1");
  EXPECT_EQ(dry.err[3], "[gc] temp_files old=3 recent=0");
  EXPECT_EQ(dry.out, (std::vector<std::string>{"dry_run: true", "deletable: 1", "kept: " + kept,
                                               "temp_deletable: 3", "temp_recent: 0",
                                               "listed: " + std::to_string(objects), "head_unknown: 0",
                                               "listing_mode: " + mode(), "listing_complete: true"}));

  // Younger than the window: kept.
  gc::GcOptions windowed = destructive();
  // An hour is far longer than the test takes, so the garbage and the temporary files all count as
  // recent.
  windowed.keep_since_secs = 3600;
  const Output young = run(windowed);
  ASSERT_TRUE(young.result.has_value()) << young.result.error().display();
  EXPECT_EQ(young.out, (std::vector<std::string>{"deleted: 0", "kept: " + kept, "skipped_recent: 1",
                                                 "temp_deleted: 0", "temp_recent: 3",
                                                 "listed: " + std::to_string(objects), "head_unknown: 0",
                                                 "listing_mode: " + mode(), "listing_complete: true"}));
  for (const std::string& t : temps) EXPECT_TRUE(present(t)) << t;

  const Output gone = run(destructive());
  ASSERT_TRUE(gone.result.has_value()) << gone.result.error().display();
  EXPECT_EQ(gone.out, (std::vector<std::string>{"deleted: 1", "kept: " + kept, "skipped_recent: 0",
                                                "temp_deleted: 3", "temp_recent: 0",
                                                "listed: " + std::to_string(objects), "head_unknown: 0",
                                                "listing_mode: " + mode(), "listing_complete: true"}));
  for (const std::string& t : temps) EXPECT_FALSE(present(t)) << t;
  // Four entries are gone: the garbage and the three temporary files.
  EXPECT_EQ(listed(), objects - 4);
  EXPECT_NE(test::open_dataset(inner), nullptr);
  const Output again = run(destructive());
  ASSERT_TRUE(again.result.has_value());
  EXPECT_EQ(again.err.size(), 3U) << "no temporary files left to report";
}

// A Ref or federation ref deleted between the run's listing and its read
// is no root: counted, not an abort. Any other failed read still aborts,
// and a root set that vanished whole is refused like an empty one.
TEST_P(GcRun, RefsDeletedAfterTheListingAreNoRoots) {
  test::put_raw(*inner, "refs/b", head.as_bytes());
  test::put_raw(*inner, "federation-refs/f", head.as_bytes());
  store->vanish_after_listing = {"refs/b", "federation-refs/f"};
  // Less the two refs, which are deleted when the refs are listed and so are gone before the sweep
  // lists the store.
  const size_t objects = listed() - 2;
  const Output dry = run({});
  ASSERT_TRUE(dry.result.has_value()) << dry.result.error().display();
  // The counts come from the listing, so the two refs that vanish are still included; the next
  // line says how many of them were gone when read.
  EXPECT_EQ(dry.err[0], "[gc] found 2 Dataset ref(s) and 1 Federation ref(s)");
  EXPECT_EQ(dry.err[1], "[gc] 2 listed ref(s) were deleted before they were read");
  EXPECT_EQ(dry.out, (std::vector<std::string>{"dry_run: true", "deletable: 1", "kept: " + std::to_string(objects - 2),
                                               "refs_vanished: 2", "listed: " + std::to_string(objects),
                                               "head_unknown: 0", "listing_mode: " + mode(),
                                               "listing_complete: true"}));

  store->vanish_after_listing.clear();
  // The key exists, but reading it fails with a backend error. Unlike an absent ref, it may still
  // root something, so the run must not carry on without it.
  store->fail_get = "refs/main";
  const Output failed = run(destructive());
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error().display(), "backend error: disk on fire");
  EXPECT_TRUE(failed.out.empty());
  store->fail_get.clear();

  test::put_raw(*inner, "refs/c", head.as_bytes());
  // Removes each remaining ref, `refs/main` included. The listing was not empty, but no root is
  // left after the reads, and that must count as an empty root set.
  store->vanish_after_listing = {"refs/main", "refs/c"};
  const Output none = run(destructive());
  ASSERT_FALSE(none.result.has_value());
  EXPECT_EQ(none.result.error().display(),
            "GC refuses an empty root set: supply explicit Manifest roots for Ref-less snapshots");
  EXPECT_TRUE(none.out.empty());
  // The run was destructive, so garbage that is still present shows that the refusal came before
  // any delete.
  EXPECT_TRUE(present(ObjectKey::tombstones(garbage).to_path()));
  EXPECT_TRUE(present(ObjectKey::manifest(head).to_path()));
}

// The generated suffix ends up in the test's name, and from there in the key prefix that
// `test_prefix` builds.
INSTANTIATE_TEST_SUITE_P(Stores, GcRun, ::testing::Values(Store::Memory, Store::Fs, Store::Moto),
                         [](const auto& info) {
                           return info.param == Store::Memory ? "Memory" : info.param == Store::Fs ? "Fs" : "Moto";
                         });

// Counts the HEADs and deletes in flight at once, keeping the peak of each.
class InFlightStore final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  // Atomic because calls may arrive from several threads at once. A plain counter would lose
  // updates, and the peak with them.
  std::atomic<size_t> heads{0}, peak_heads{0}, deletes{0}, peak_deletes{0};

  Result<ListPage, ConnectorError> list_after(std::string_view prefix, const std::optional<ListCursor>& c) override {
    return inner_->list_after(prefix, c);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    // Has to be a named local: it lives until the inner call has returned, while an unnamed
    // temporary would be destroyed at the end of its own statement and count nothing as in flight.
    const Flight f(heads, peak_heads);
    return inner_->head(path);
  }
  ConnectorResult delete_(std::string_view path) override {
    const Flight f(deletes, peak_deletes);
    return inner_->delete_(path);
  }

 private:
  struct Flight {
    std::atomic<size_t>& now;
    Flight(std::atomic<size_t>& n, std::atomic<size_t>& peak) : now(n) {
      const size_t at = ++now;
      size_t seen = peak.load();
      // When the exchange fails, `seen` is reloaded with the current peak, so the loop needs no
      // body. With a peak of 3 and `at` 5 it stores 5, unless another thread has already raised
      // the peak to 5 or more.
      while (seen < at && !peak.compare_exchange_weak(seen, at)) {
      }
    }
    ~Flight() { --now; }
  };
};

// A suite of its own, so that it can be instantiated for moto alone while sharing the fixture.
class GcRunInRuntime : public GcRun {};

TEST_P(GcRunInRuntime, HeadsAndDeletesOverlapUpToTheirBound) {
  // More unreachable objects than the bound, in one chunk.
  std::vector<std::string> paths;
  // Anchors 100 to 179 give 80 lists. With the garbage from `SetUp` that makes the 81 deletes
  // expected below.
  for (uint64_t anchor = 100; anchor < 180; ++anchor) {
    paths.push_back(ObjectKey::tombstones(test::put_tombstone_list(*inner, {anchor})).to_path());
  }
  // The same keys, listed in keyset pages.
  auto counted = std::make_shared<InFlightStore>(moto_store(test_prefix(), true));
  gc::GcOptions options = destructive();
  std::vector<std::string> out;
  const gc::GcSinks sinks{[](std::string_view) {}, [&](std::string_view l) { out.emplace_back(l); }};
  Runtime runtime(2);
  // Called inside the runtime, which is what allows requests to overlap; the other tests in this
  // file call `gc::run` directly.
  const gc::GcResult result = runtime.block_on([&] { return gc::run(counted, options, sinks); });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(out.front(), "deleted: 81");
  EXPECT_EQ(out.back(), "listing_complete: true");
  EXPECT_EQ(out[out.size() - 2], "listing_mode: keyset");
  // Each peak is checked from both sides: above 1, or the calls were made one after another, and
  // no higher than `kSweepInFlight`, or the bound was not kept.
  EXPECT_GT(counted->peak_heads.load(), 1U);
  EXPECT_LE(counted->peak_heads.load(), gc::kSweepInFlight);
  EXPECT_GT(counted->peak_deletes.load(), 1U);
  EXPECT_LE(counted->peak_deletes.load(), gc::kSweepInFlight);
  for (const std::string& p : paths) EXPECT_FALSE(present(p)) << p;
  EXPECT_NE(test::open_dataset(inner), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Moto, GcRunInRuntime, ::testing::Values(Store::Moto), [](const auto&) { return "Moto"; });

}  // namespace run_test
}  // namespace kelvora
