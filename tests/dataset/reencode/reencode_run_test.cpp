// Re-encoding one embedding layer into another: chunks, checkpoints,
// budgets on an injected clock, resuming, and the coverage flip.
#include "dataset/reencode/run.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connector/fs.h"
#include "dataset/refs.h"
#include "dataset/view.h"
#include "support/error_text.h"
#include "support/layer_fixture.h"

namespace kelvora {
namespace reencode_run_test {

// Drives reencode::run over a four-component source layer and an empty versioned target, with the
// transform and the clock both supplied by the fixture. A run hands source rows to the transform
// chunk by chunk, and the fixture's recorder keeps each call's anchors and time, so a test can
// compare them with the rows, checkpoints and relation that were published. Time moves only when a
// run sleeps, which makes the budget tests exact. Recorded calls and fake time add up over the
// runs of one test and are cleared where a later check needs that.
const Multihash kRef = Multihash::hash_bytes(as_bytes("pca-v2"));
const Multihash kOtherRef = Multihash::hash_bytes(as_bytes("pca-v3"));
// Both clocks count nanoseconds. The wall clock starts far above the monotonic one, which starts
// at 0, so a deadline of 1 has already passed when a run begins.
constexpr uint64_t kWall0 = 1700000000000000000;
constexpr uint64_t kSecond = 1000000000;

// Rows at base, base + step, ...: vector (1, i, 0, 0) for the i-th.
std::vector<EmbeddingSample> rows(size_t n, uint64_t step = 1, uint64_t base = 0) {
  std::vector<EmbeddingSample> out;
  // The second component is the index, so each vector is distinct and one attached to the wrong
  // row is noticed. For rows(2500, 10) the last anchor is 10 * 2499 = 24990.
  for (size_t i = 0; i < n; ++i) out.push_back({base + step * i, {1.0f, static_cast<float>(i), 0.0f, 0.0f}});
  return out;
}

// The transform's output for a source vector: its components reversed.
std::vector<float> transformed(const std::vector<float>& v) { return {v.rbegin(), v.rend()}; }

// A clock that only moves when the run sleeps; the wall clock runs with it.
struct FakeClock {
  uint64_t mono = 0;
  std::vector<uint64_t> sleeps;
  ReencodeClock clock() {
    return ReencodeClock{[this] { return kWall0 + mono; }, [this] { return mono; },
                         [this](uint64_t ns) {
                           sleeps.push_back(ns);
                           // Wall time is computed as kWall0 + mono, so a sleep for the rate
                           // budget also uses up the time left before a deadline.
                           mono += ns;
                         }};
  }
};

class ReencodeTest : public test::LayerFixture {
 protected:
  // Source `src` holding `source_rows`, empty target `dst` (version 2).
  void layers(const std::vector<EmbeddingSample>& source_rows) {
    add_layer("src", 4, source_rows, std::nullopt, true);
    add_layer("dst", 4, {}, 2, true);
  }

  // A transform that records the anchors of every call and reverses each
  // vector; `edit` may replace the output of call i.
  ReencodeTransform recorder(
      std::function<std::optional<Result<std::vector<EmbeddingSample>, DatasetError>>(size_t)> edit = {}) {
    return [this, edit](std::span<const EmbeddingSample> chunk) -> Result<std::vector<EmbeddingSample>, DatasetError> {
      std::vector<uint64_t> anchors;
      std::vector<EmbeddingSample> out;
      for (const EmbeddingSample& s : chunk) {
        anchors.push_back(s.anchor);
        out.push_back({s.anchor, transformed(s.vector)});
      }
      // Recorded before `edit` is asked, so calls.size() - 1 is the zero-based number of the
      // current call, and a call that is made to fail still appears. The number restarts when a
      // test clears `calls`.
      calls.push_back(std::move(anchors));
      call_times.push_back(fake.mono);
      if (edit) {
        // No value from `edit` keeps the reversed rows. A value replaces them, whether it is an
        // error or an empty vector.
        if (auto replaced = edit(calls.size() - 1)) return std::move(*replaced);
      }
      return out;
    };
  }
  ReencodeRequest request(uint64_t batch_size = 10) {
    ReencodeRequest r{.source_field = "src", .target_field = "dst", .transform = recorder(), .transform_ref = kRef};
    r.batch_size = batch_size;
    return r;
  }
  Result<ReencodeOutcome, DatasetError> run(const ReencodeRequest& r) { return reencode::run(*ds, r, fake.clock()); }
  ReencodeOutcome ran(const ReencodeRequest& r) {
    auto got = run(r);
    EXPECT_TRUE(got.has_value()) << got.error().display();
    return got.value_or(ReencodeOutcome{0, 0, 0, 0, Multihash::hash_bytes(ByteView())});
  }
  Multihash head_address() { return *ds->view()->current_manifest; }
  // value() throws if the read itself fails, so an empty result means a Manifest without a
  // checkpoint and not one that could not be read.
  std::optional<ReencodeState> state_at(const Multihash& m) { return reencode::read_state(*ds, m).value(); }
  std::string modality(const std::string& field) { return ds->view()->field_tracks.at(field).modality.text(); }
  // The last field is a wall time. The runs checked with this helper never sleep, so kWall0 is the
  // exact value expected.
  ReencodeState state(uint64_t done, uint64_t total, uint64_t last) {
    return ReencodeState{modality("src"), modality("dst"), kRef, done, total, last, kWall0};
  }

  FakeClock fake;
  std::vector<std::vector<uint64_t>> calls;
  std::vector<uint64_t> call_times;
};

TEST_F(ReencodeTest, RefusalsBeforeAnythingIsRead) {
  layers(rows(5));
  const Multihash before = head_address();
  struct Case {
    const char* what;
    std::function<void(ReencodeRequest&)> edit;
    DatasetError expected;
  };
  const std::vector<Case> cases = {
      {"batch size first",
       [](ReencodeRequest& r) {
         // Two bad values at once pin the order of the checks: the batch size is reported although
         // the rate is invalid as well.
         r.batch_size = 0;
         r.budgets.max_items_per_hour = 0;
       },
       DatasetError::config("reencode batch_size must be ≥ 1")},
      {"rate", [](ReencodeRequest& r) { r.budgets.max_items_per_hour = 0; },
       DatasetError::config("reencode rate must be positive")},
      {"unknown source", [](ReencodeRequest& r) { r.source_field = "nope"; },
       DatasetError::schema("reencode field `nope` does not exist")},
      {"target not an embedding", [](ReencodeRequest& r) { r.target_field = "img"; },
       DatasetError::schema("reencode field `img` is not an embedding field")},
      {"identity on an unbound target", [](ReencodeRequest& r) { r.target_spec_id = kOtherRef; },
       DatasetError::unexpected_embedding_identity("reencode target", "dst", kOtherRef)},
      {"same modality", [](ReencodeRequest& r) { r.target_field = "src"; },
       DatasetError::config("reencode source and target resolve to the same modality; the target must be a distinct "
                            "(versioned) layer")},
  };
  for (const Case& c : cases) {
    ReencodeRequest r = request();
    c.edit(r);
    auto got = run(r);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().display();
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(head_address(), before);
}

TEST_F(ReencodeTest, ChunksPublishRowsCheckpointAndRelationTogether) {
  layers(rows(2500, 10));
  // 2500 rows in chunks of 1024 give 1024 + 1024 + 452, so three Manifests. The second chunk
  // starts at row 1024, whose anchor is 10 * 1024 = 10240.
  const ReencodeOutcome outcome = ran(request(1024));
  EXPECT_EQ(outcome, (ReencodeOutcome{2500, 2500, 24990, 3, head_address()}));
  EXPECT_EQ(test::ref_head(*store->inner()), outcome.final_manifest);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].size(), 1024u);
  EXPECT_EQ(calls[1].size(), 1024u);
  EXPECT_EQ(calls[2].size(), 452u);
  EXPECT_EQ(calls[1].front(), 10240u);

  // One Manifest per chunk, each with the checkpoint of its own chunk.
  const std::vector<HistoryEntry> history = snapshot::history(*ds, 4).value();
  // Newest first: three chunk Manifests, then the one that stood before the run and has no
  // checkpoint. The counts are cumulative, and the last anchors follow from the row index: 10 *
  // 2047 = 20470 after 2048 rows.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(state_at(history[0].manifest), state(2500, 2500, 24990));
  EXPECT_EQ(state_at(history[1].manifest), state(2048, 2500, 20470));
  EXPECT_EQ(state_at(history[2].manifest), state(1024, 2500, 10230));
  EXPECT_EQ(state_at(history[3].manifest), std::nullopt);
  EXPECT_NE(history[0].writer.find("reencode"), std::string::npos) << history[0].writer;

  const std::vector<EmbeddingSample> written = rows_of("dst");
  ASSERT_EQ(written.size(), 2500u);
  const std::vector<EmbeddingSample> source = rows(2500, 10);
  // A stride of 499 checks rows 0, 499, 998, 1497, 1996 and 2495, which touches all three chunks
  // without comparing every row.
  for (size_t i = 0; i < written.size(); i += 499) {
    EXPECT_EQ(written[i].anchor, source[i].anchor);
    EXPECT_EQ(written[i].vector, transformed(source[i].vector));
  }

  // The relation is in the published registry: a fresh handle reads it.
  const std::string src = modality("src");
  reopen();
  // Keeps the view alive while `relations` refers into it; the reference would not do so by
  // itself.
  const std::shared_ptr<const DatasetView> relations_pin = ds->view();
  const std::vector<CompatibleWithEntry>& relations = relations_pin->compatible_with.at("dst");
  // Three chunks were published, yet the relation appears once: later chunks must not add it
  // again.
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].modality, src);
  EXPECT_EQ(relations[0].relationship, "supersedes");
  EXPECT_EQ(relations[0].coverage, "partial");
  EXPECT_EQ(relations[0].transform_ref, kRef);
}

TEST_F(ReencodeTest, Selections) {
  struct Case {
    const char* what;
    std::vector<EmbeddingSample> source;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    std::vector<EmbeddingSample> appended;
    std::vector<uint64_t> expected;
  };
  std::vector<uint64_t> hundreds;
  for (uint64_t a = 100; a < 200; ++a) hundreds.push_back(a);
  // The range is half-open: {100, 200} takes anchors 100 to 199, and {2, 2} takes none. In the
  // second case anchor 1 is stored twice, by the layer's first rows and by the append, but is
  // handed over once and counted once.
  const std::vector<Case> cases = {
      {"range (100, 200)", rows(300), std::pair<uint64_t, uint64_t>{100, 200}, {}, hundreds},
      {"a repeated anchor once", rows(3), std::nullopt, {{1, {0.0f, 0.0f, 1.0f, 0.0f}}}, {0, 1, 2}},
      {"an empty range", rows(3), std::pair<uint64_t, uint64_t>{2, 2}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a store of its own, because layers() adds the same two fields again. The
    // store is replaced before SetUp so that the fixture builds its dataset on it.
    store = std::make_shared<test::RecordingConnector>(MemoryConnector::create());
    SetUp();
    layers(c.source);
    if (!c.appended.empty()) {
      ASSERT_TRUE(ds->append_embedding_layer("src", c.appended).has_value());
    }
    calls.clear();
    ReencodeRequest r = request(1000);
    r.anchor_range = c.range;
    const ReencodeOutcome outcome = ran(r);
    std::vector<uint64_t> seen;
    for (const auto& call : calls) seen.insert(seen.end(), call.begin(), call.end());
    EXPECT_EQ(seen, c.expected);
    EXPECT_EQ(outcome.items_done, c.expected.size());
    EXPECT_EQ(rows_of("dst").size(), c.expected.size());
  }
}

TEST_F(ReencodeTest, AnEmptyResultSkipsItsChunk) {
  layers(rows(30));
  ReencodeRequest r = request(10);
  r.transform = recorder([](size_t call) -> std::optional<Result<std::vector<EmbeddingSample>, DatasetError>> {
    // Call 1 is the second chunk, anchors 10 to 19. Its empty result means 20 rows done out of 30
    // and two Manifests, while the last anchor still reaches 29 through the third chunk.
    if (call == 1) return std::vector<EmbeddingSample>{};
    return std::nullopt;
  });
  const ReencodeOutcome outcome = ran(r);
  EXPECT_EQ(outcome, (ReencodeOutcome{20, 30, 29, 2, head_address()}));
  EXPECT_EQ(calls.size(), 3u);
  std::vector<uint64_t> written;
  for (const EmbeddingSample& s : rows_of("dst")) written.push_back(s.anchor);
  ASSERT_EQ(written.size(), 20u);
  EXPECT_EQ(written[9], 9u);
  EXPECT_EQ(written[10], 20u);
}

TEST_F(ReencodeTest, RateBudgetSpacesChunksOnTheMonotonicClock) {
  layers(rows(30));
  ReencodeRequest r = request(10);
  // 3600 items an hour is one a second, so a chunk of 10 takes up 10 s of budget and the calls
  // start at 0, 10 and 20 s.
  r.budgets.max_items_per_hour = 3600;
  EXPECT_EQ(ran(r).batches_published, 3u);
  EXPECT_EQ(call_times, (std::vector<uint64_t>{0, 10 * kSecond, 20 * kSecond}));
  // A 10 s wait is made of sleeps of at most one second each, so the run gets control back during
  // a long wait.
  for (const uint64_t s : fake.sleeps) EXPECT_LE(s, kSecond);
}

TEST_F(ReencodeTest, DeadlineStopsAdmissionNotAnAdmittedChunk) {
  layers(rows(30));
  struct Case {
    const char* what;
    uint64_t deadline_at;
    std::optional<uint64_t> rate;
    uint64_t batches;
  };
  const std::vector<Case> cases = {
      {"already passed", 1, std::nullopt, 0},
      // The third chunk's wait (10 s) does not end before the deadline (5 s
      // left): the run stops without waiting.
      {"a rate wait past the deadline", kWall0 + 15 * kSecond, 3600, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The wall clock must be back at kWall0, since the deadlines are absolute times. The dataset
    // is shared: the first case publishes nothing, so the second still finds an empty target.
    fake = FakeClock{};
    calls.clear();
    const Multihash head = head_address();
    ReencodeRequest r = request(10);
    r.budgets.deadline_at = c.deadline_at;
    r.budgets.max_items_per_hour = c.rate;
    const ReencodeOutcome outcome = ran(r);
    EXPECT_EQ(outcome.batches_published, c.batches);
    EXPECT_EQ(calls.size(), c.batches);
    EXPECT_EQ(outcome.items_total, 30u);
    if (c.batches == 0) {
      EXPECT_EQ(outcome, (ReencodeOutcome{0, 30, 0, 0, head}));
    }
    // The second case has slept 10 s, for its second chunk; waiting for the third would have
    // brought the clock to 20 s.
    EXPECT_LT(fake.mono, 15 * kSecond);
  }
}

TEST_F(ReencodeTest, ResumeContinuesAfterTheCheckpoint) {
  layers(rows(30));
  const Multihash created = head_address();
  ReencodeRequest failing = request(10);
  failing.transform = recorder([](size_t call) -> std::optional<Result<std::vector<EmbeddingSample>, DatasetError>> {
    // Fails the second chunk after the first is published, leaving a checkpoint of 10 rows done
    // out of 30 with last anchor 9. The error reaches the caller unchanged.
    if (call == 1) return std::unexpected(DatasetError::transform("ValueError: boom"));
    return std::nullopt;
  });
  auto failed = run(failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), DatasetError::transform("ValueError: boom"));
  const Multihash checkpoint = head_address();
  EXPECT_EQ(state_at(checkpoint), state(10, 30, 9));

  // Refusals first: nothing is read past them.
  struct Case {
    const char* what;
    Multihash from;
    Multihash transform_ref;
    DatasetError expected;
  };
  const std::vector<Case> cases = {
      {"no checkpoint", created, kRef,
       DatasetError::config("resume_from Manifest " + created.to_base32() + " carries no reencode_state checkpoint")},
      {"another transform", checkpoint, kOtherRef,
       DatasetError::config("reencode resume: transform_ref changed since checkpoint")},
  };
  for (const Case& c : cases) {
    ReencodeRequest r = request(10);
    r.resume_from = c.from;
    r.transform_ref = c.transform_ref;
    auto got = run(r);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.expected) << c.what << ": " << got.error().display();
  }

  // A deadline already passed keeps the checkpoint's count.
  ReencodeRequest late = request(10);
  late.resume_from = checkpoint;
  late.budgets.deadline_at = 1;
  // items_done includes the rows counted by the checkpoint, while batches_published counts this
  // run alone: 10 and 0 here, 30 and 2 for the full resume below.
  EXPECT_EQ(ran(late), (ReencodeOutcome{10, 30, 9, 0, checkpoint}));

  calls.clear();
  ReencodeRequest resumed = request(10);
  resumed.resume_from = checkpoint;
  const ReencodeOutcome outcome = ran(resumed);
  EXPECT_EQ(outcome, (ReencodeOutcome{30, 30, 29, 2, head_address()}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].front(), 10u);
  EXPECT_EQ(rows_of("dst").size(), 30u);
}

TEST_F(ReencodeTest, ResumeFromAnotherBranchIsRefused) {
  layers(rows(30));
  std::unique_ptr<Dataset> side = snapshot::branch(*ds, "side").value();
  auto on_side = reencode::run(*side, request(10), fake.clock());
  ASSERT_TRUE(on_side.has_value()) << on_side.error().display();
  ASSERT_EQ(on_side->items_done, 30u);

  // Main never wrote those rows: its checkpoint must not count for main.
  const Multihash before = head_address();
  // The branch's run used the same recorder, so its calls must go before the check that main's
  // refused run made none.
  calls.clear();
  ReencodeRequest r = request(10);
  r.resume_from = on_side->final_manifest;
  auto got = run(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DatasetError::config("reencode resume: Manifest " + on_side->final_manifest.to_base32() +
                                              " is not on this Dataset's first-parent history"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(head_address(), before);
  EXPECT_FALSE(ds->view()->compatible_with.contains("dst"));
}

TEST_F(ReencodeTest, AFailedPublishRecordsNoRelation) {
  layers(rows(20));
  // Another writer moves the Ref while the first chunk is transformed.
  ReencodeRequest r = request(10);
  r.transform = recorder([this](size_t) -> std::optional<Result<std::vector<EmbeddingSample>, DatasetError>> {
    // A second handle on the same store commits while the run holds the older head, so the publish
    // that follows finds the Ref moved. Anchor 500 lies outside the 20 source rows.
    std::unique_ptr<Dataset> other = test::open_dataset(store);
    const std::vector<EmbeddingSample> extra = {{500, {1.0f, 1.0f, 1.0f, 1.0f}}};
    EXPECT_TRUE(other->append_embedding_layer("src", extra).has_value());
    return std::nullopt;
  });
  auto got = run(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), DatasetError::Kind::PublishConflict) << got.error().display();
  // The relation travels with the chunk's publish, so a conflict must not leave it in the handle's
  // own view either; set_coverage_complete then has nothing to complete.
  EXPECT_FALSE(ds->view()->compatible_with.contains("dst"));
  EXPECT_EQ(reencode::set_coverage_complete(*ds, "dst").error(),
            DatasetError::config("field `dst` has no compatible_with relationship to complete"));
}

TEST_F(ReencodeTest, CoverageCompletes) {
  layers(rows(5));
  EXPECT_EQ(reencode::set_coverage_complete(*ds, "dst").error(),
            DatasetError::config("field `dst` has no compatible_with relationship to complete"));
  ASSERT_EQ(ran(request(10)).batches_published, 1u);
  const Multihash reencoded = head_address();
  // A publish that fails leaves the coverage as it was.
  store->create_only_cas_fails = true;
  ASSERT_FALSE(reencode::set_coverage_complete(*ds, "dst").has_value());
  store->create_only_cas_fails = false;
  // Neither the head nor the handle's view moved, so the same call can be tried again, and
  // succeeds below once the store accepts the write.
  EXPECT_EQ(head_address(), reencoded);
  EXPECT_EQ(ds->view()->compatible_with.at("dst")[0].coverage, "partial");
  ASSERT_TRUE(reencode::set_coverage_complete(*ds, "dst").has_value());
  // The flip is itself a commit with a new Manifest, which is why the checkpoint is then looked up
  // at `reencoded` and not at the head.
  EXPECT_NE(head_address(), reencoded);
  EXPECT_EQ(ds->view()->compatible_with.at("dst")[0].coverage, "complete");
  // The checkpoint stays readable at the Manifest that carries it.
  EXPECT_EQ(state_at(reencoded), state(5, 5, 4));
  reopen();
  const std::shared_ptr<const DatasetView> relations_pin = ds->view();
  const std::vector<CompatibleWithEntry>& relations = relations_pin->compatible_with.at("dst");
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].coverage, "complete");
  EXPECT_EQ(relations[0].transform_ref, kRef);
}

// The same interrupted run and resume on a local directory store, resumed by
// a handle opened afresh.
TEST_F(ReencodeTest, OnAFileStoreAFreshHandleResumes) {
  // mkdtemp writes the unique suffix over the six X characters in place, so `root` must be a
  // mutable string and holds the real path only after the call.
  std::string root = (std::filesystem::temp_directory_path() / "kelvora-reencode-XXXXXX").string();
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  // The deleter removes the directory and does not free the string, which lives on the stack. As a
  // local declared after `root` it runs first, and it also runs when an ASSERT leaves the test
  // early.
  const auto cleanup = std::unique_ptr<std::string, void (*)(std::string*)>(
      &root, [](std::string* dir) { std::filesystem::remove_all(*dir); });
  store = std::make_shared<test::RecordingConnector>(FsConnector::open_root(root).value());
  SetUp();
  layers(rows(25));
  ReencodeRequest first = request(10);
  first.budgets.max_items_per_hour = 3600;
  // The first chunk goes out at once; the second would have to wait 10 s, past the 5 s left, so
  // the run ends with one Manifest and without an error.
  first.budgets.deadline_at = kWall0 + 5 * kSecond;
  EXPECT_EQ(ran(first).batches_published, 1u);

  reopen();
  const Multihash checkpoint = *test::ref_head(*store->inner());
  calls.clear();
  ReencodeRequest resumed = request(10);
  resumed.resume_from = checkpoint;
  const ReencodeOutcome outcome = ran(resumed);
  // 15 rows are left, published as chunks of 10 and 5.
  EXPECT_EQ(outcome, (ReencodeOutcome{25, 25, 24, 2, head_address()}));
  EXPECT_EQ(calls.front().front(), 10u);
  reopen();
  EXPECT_EQ(rows_of("dst").size(), 25u);
  EXPECT_EQ(state_at(head_address()), state(25, 25, 24));
}

}  // namespace reencode_run_test
}  // namespace kelvora
