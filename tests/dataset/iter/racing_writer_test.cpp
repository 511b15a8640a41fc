// A read racing a writer on the same handle answers from one view: the
// store holds the read at its first object read after the Ref, a writer
// commits an append and a delete through the handle meanwhile, and the
// read's answer must be the one it would give had the writer not run.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/memory.h"
#include "dataset/dataset.h"
#include "dataset/iter/dataset_query_vector.h"
#include "dataset/query_filter.h"
#include "dataset/sample.h"
#include "dataset/tombstone/delete.h"
#include "support/dataset_fixture.h"
#include "support/forwarding_connector.h"
#include "support/vector_dataset_fixture.h"

namespace kelvora {
namespace racing_writer_test {

constexpr std::array<uint8_t, 16> kNonce = {7, 3, 1, 0, 4, 4, 2, 9, 6, 1, 5, 8, 2, 7, 0, 3};
const std::vector<float> kQuery = {2.0f, 0.0f, 0.0f, 0.0f};

// A store that, once armed, holds the first get of an object (not a Ref,
// not a Manifest), or the first made after a get of a Ref, until released.
class PausingStore : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;

  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    bool hold = false;
    {
      std::lock_guard lock(mutex_);
      if (armed_ && path.starts_with("refs/")) {
        ref_read_ = true;
      } else if (armed_ && ref_read_ && !path.starts_with("manifests/")) {
        armed_ = false;
        held_ = true;
        hold = true;
      }
    }
    if (hold) {
      changed_.notify_all();
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !held_; });
    }
    return ForwardingConnector::get(path, range);
  }

  void arm(bool after_ref) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    ref_read_ = !after_ref;
  }
  // Whether a read was held within a few seconds.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      armed_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool ref_read_ = false;
  bool held_ = false;
};

Filter eq(std::string field, int64_t v) {
  return Filter::where(std::move(field), ScalarOp::Eq, ScalarValue::integer(v));
}

std::vector<uint64_t> anchors_of(const Result<std::vector<Batch>, DatasetError>& batches) {
  std::vector<uint64_t> out;
  if (!batches) {
    ADD_FAILURE() << batches.error().display();
    return out;
  }
  for (const Batch& b : *batches) out.insert(out.end(), b.anchors.begin(), b.anchors.end());
  return out;
}

TEST(RacingWriterTest, AReadAnswersFromTheViewItStartedOn) {
  struct Case {
    const char* name;
    std::function<std::vector<uint64_t>(const Dataset&)> read;
    // Vector reads read the Ref first: they are held after it.
    bool after_ref;
    // Before the writer, and after it: the writer's anchor 9 is the best
    // hit and odd, and anchor 1 is gone.
    std::vector<uint64_t> before;
    std::vector<uint64_t> after;
  };
  const std::vector<Case> cases = {
      {"filtered vector road",
       [](const Dataset& ds) {
         return anchors_of(
             Filter::collect_all(Filter::all_of({Filter::vector("emb", kQuery, 3), eq("n", 1)}), ds, 10, std::nullopt));
       },
       true,
       {1, 3, 5},
       {9, 3, 5}},
      {"scan road",
       [](const Dataset& ds) { return anchors_of(Filter::collect_all(eq("n", 1), ds, 10, std::nullopt)); },
       false,
       {1, 3, 5, 7, 21},
       {3, 5, 7, 9, 21}},
      {"vector query",
       [](const Dataset& ds) {
         iter::VectorQuery q;
         q.query = kQuery;
         q.top_k = 3;
         std::vector<uint64_t> out;
         auto hits = iter::query_vector(ds, "emb", q);
         if (!hits) {
           ADD_FAILURE() << hits.error().display();
           return out;
         }
         for (const iter::VectorHit& h : *hits) out.push_back(h.anchor);
         return out;
       },
       true,
       {1, 2, 3},
       {9, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<PausingStore>(MemoryConnector::create());
    {
      auto made = test::create_dataset(store,
                                       test::schema_of({{"emb", false, test::four_cell_embedding()},
                                                        {"n", false, FieldKind::Scalar{ScalarType::Int}},
                                                        {"m", false, FieldKind::Scalar{ScalarType::Int}}}),
                                       kNonce);
      ASSERT_NE(made, nullptr);
      test::append_vectors(*made, {1, 2, 3, 4, 5, 6, 7, 8, 20, 21}, true);
    }
    // A fresh handle, so the read finds nothing in its cache.
    std::unique_ptr<Dataset> ds = test::open_dataset(store);
    ASSERT_NE(ds, nullptr);

    store->arm(c.after_ref);
    auto read = std::async(std::launch::async, [&] { return c.read(*ds); });
    ASSERT_TRUE(store->wait_held());
    auto write = std::async(std::launch::async, [&]() -> std::string {
      Sample best;
      best.anchor = 9;
      best.fields.emplace("emb", SampleValue::Embedding{std::string(test::kLsh), {1.0f, 0.0f, 0.0f, 0.0f}});
      best.fields.emplace("n", SampleValue::Scalar{ScalarValue::integer(1)});
      best.fields.emplace("m", SampleValue::Scalar{ScalarValue::integer(9)});
      std::vector<Sample> samples;
      samples.push_back(std::move(best));
      if (auto appended = ds->append(std::move(samples)); !appended) return appended.error().display();
      const std::vector<uint64_t> gone = {1};
      if (auto deleted = tombstone::delete_anchors(*ds, gone, std::nullopt); !deleted) return deleted.error().display();
      return "";
    });
    const bool written = write.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    store->release();
    ASSERT_TRUE(written) << "the writer waited on the held read";
    ASSERT_EQ(write.get(), "");
    EXPECT_EQ(read.get(), c.before);
    EXPECT_EQ(c.read(*ds), c.after);
  }
}

}  // namespace racing_writer_test
}  // namespace kelvora
