// The producer behind Dataset.iter_stream seen from the core side: a dropped
// iterator stops its producer and its reads, and more open streams than the
// runtime has workers all make progress.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/paged.h"
#include "dataset/sample.h"
#include "dataset/view.h"
#include "python/stream_iter.h"
#include "support/python_embedded.h"
#include "support/session_fixture.h"

namespace kelvora {
namespace stream_iter_test {

using namespace std::chrono_literals;

constexpr std::array<uint8_t, 16> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
constexpr const char* kAlgorithm = "kelvora.lsh-cosine";
constexpr uint64_t kCommits = 40;

// A dataset of one embedding field `e`, one committed append (and so one
// bucket at least) per anchor, behind a connector that records its calls.
class StreamProducerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }

  void SetUp() override {
    Schema schema;
    FieldKind::Embedding emb;
    emb.dim = 4;
    emb.algorithm = kAlgorithm;
    ASSERT_TRUE(schema.add_field({"e", false, emb}).has_value());
    auto made = Dataset::create("main", std::move(schema), store, kNonce, Publisher::core_package());
    ASSERT_TRUE(made.has_value()) << made.error().display();
    ds = std::move(*made);
    for (uint64_t anchor = 1; anchor <= kCommits; ++anchor) {
      Sample s;
      s.anchor = anchor;
      const float x = static_cast<float>(anchor);
      s.fields.emplace("e", SampleValue::Embedding{kAlgorithm, {x, 1, 2, 3}});
      std::vector<Sample> samples;
      samples.push_back(std::move(s));
      auto appended = ds->append(std::move(samples));
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
    }
    const std::shared_ptr<const DatasetView> track_pin = ds->view();
    const FieldTrack& track = track_pin->field_tracks.at("e");
    const ModalityTag tag = ModalityTag::parse(track.modality).value();
    auto entries = fetch::walk_spatial_track(*ds, track.track, tag);
    ASSERT_TRUE(entries.has_value());
    for (const SpatialBucketEntry& e : *entries) {
      bucket_keys.push_back(
          ObjectKey::spatial_bucket(track_pin->timeline, tag, e.spatial_key, e.bucket_address).to_path());
    }
    ASSERT_GE(bucket_keys.size(), kCommits);
  }

  size_t bucket_gets() const {
    size_t n = 0;
    for (const std::string& key : bucket_keys) n += store->count("get", key);
    return n;
  }

  // Waits up to 10 s for the store's share count to fall to `count`.
  bool store_shares_fall_to(long count) const {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (store.use_count() == count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return store.use_count() == count;
  }

  std::shared_ptr<test::RecordingConnector> store =
      std::make_shared<test::RecordingConnector>(MemoryConnector::create());
  std::unique_ptr<Dataset> ds;
  std::vector<std::string> bucket_keys;
};

TEST_F(StreamProducerTest, DroppedIteratorEndsItsProducerAndItsReads) {
  auto runtime = py_runtime::new_runtime();
  ASSERT_TRUE(runtime.has_value());
  auto wrapped = py_dataset::wrap_dataset(std::move(ds), *runtime, nullptr);
  ASSERT_TRUE(wrapped.has_value());
  const long held_shares = store.use_count();

  PyRef globals = PyRef::steal(PyDict_New());
  ASSERT_EQ(PyDict_SetItemString(globals.get(), "ds", wrapped->get()), 0);
  store->clear();
  ASSERT_EQ(test::run_python(globals.get(),
                             "it = ds.iter_stream(batch_size=1, channel_buffer=1)\n"
                             "first = next(it)\n"
                             "assert len(first['_time_anchors']) == 1\n"
                             "del it\n"),
            "");
  // The producer and every read it started let go of their handle clone.
  EXPECT_TRUE(store_shares_fall_to(held_shares)) << store.use_count() << " shares, expected " << held_shares;
  const size_t gets = bucket_gets();
  EXPECT_GE(gets, 1u);
  EXPECT_LT(gets, bucket_keys.size()) << "the whole field was read after the iterator was dropped";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bucket_gets(), gets) << "reads went on after the producer ended";
}

TEST_F(StreamProducerTest, MoreOpenStreamsThanWorkersAllProgress) {
  // Each stream has more batches than its channel holds, so every producer
  // fills its channel and then waits for its consumer.
  Runtime runtime(2);
  std::shared_ptr<const Dataset> shared = std::move(ds);
  std::array<std::optional<py_dataset::StreamFeed>, 5> feeds;
  for (auto& feed : feeds)
    feed.emplace(py_dataset::iter_stream_producer(runtime, shared, 1, 0, INT64_MAX, 1, std::nullopt));
  py_dataset::StreamFeed& last = *feeds.back();
  std::this_thread::sleep_for(50ms);
  // The last stream is drained on another thread, so that a stall shows as
  // a timeout instead of a hang.
  auto drained = std::async(std::launch::async, [&] {
    size_t rows = 0;
    while (auto item = last.recv(runtime)) {
      if (!item->has_value()) return std::string("error: ") + item->error().display();
      rows += (*item)->anchors.size();
    }
    return std::to_string(rows);
  });
  const bool finished = drained.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "the last stream made no progress while the others waited for their consumers";
  // Dropping the other streams frees whatever they hold, so a stalled drain
  // ends too and the test can finish.
  for (size_t i = 0; i + 1 < feeds.size(); ++i) feeds[i].reset();
  EXPECT_EQ(drained.get(), std::to_string(kCommits));
}

}  // namespace stream_iter_test
}  // namespace kelvora
