// Compaction settings, the payload budget and the deferred writes of planned
// chunks, flushed through the write queue into real stores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "dataset/compact/budget.h"
#include "dataset/compact/plan.h"
#include "support/compact_fixture.h"
#include "support/error_text.h"

namespace kelvora {
namespace budget_test {

using test::Backend;
using test::FragmentShape;
using test::TestRecord;

// Sets or unsets environment variables for one scope, restoring them after.
class ScopedEnv {
 public:
  // Records the value a name has at the time of the call, then changes it for the whole process.
  // The old text is copied into a string first, because setenv may invalidate the pointer getenv
  // returned. A nullopt value unsets the variable, which is not the same as setting it to an empty
  // string.
  void set(const char* name, std::optional<std::string> value) {
    if (const char* old = std::getenv(name)) {
      saved_.emplace_back(name, std::string(old));
    } else {
      saved_.emplace_back(name, std::nullopt);
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone from last to first, so a name set twice ends with the value it had before the first
    // call.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  // Holds the name pointers without copying the text, so the names must outlive this object; the
  // tests pass string literals.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The cases fix the grammar: digits with at most one leading plus sign, no spaces, and a value
// from 1 to 18446744073709551615. Zero, text and one past that maximum give the default of 4. The
// legacy name is consulted when the current one is unset or not UTF-8, so "abc" with legacy "2"
// gives 4, while the byte 0xff gives 2.
TEST(CompactSettings, ParallelCells) {
  struct Case {
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 4},
      {"8", std::nullopt, 8},
      {"+8", std::nullopt, 8},
      {"008", std::nullopt, 8},
      {"0", std::nullopt, 4},
      {"-1", std::nullopt, 4},
      {" 8", std::nullopt, 4},
      {"8 ", std::nullopt, 4},
      {"+", std::nullopt, 4},
      {"", std::nullopt, 4},
      {"++8", std::nullopt, 4},
      {"18446744073709551616", std::nullopt, 4},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {std::nullopt, "2", 2},
      {"abc", "2", 4},  // a set, readable value decides alone
      {"\xff", "2", 2},  // not UTF-8: the legacy variable decides
      {"16", "2", 16},
  };
  // The env object lives for one pass of the loop, and both names are set or unset in it, so
  // neither the case before nor the machine's own settings reach the check.
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("KELVORA_COMPACT_PARALLEL_CELLS", c.current);
    env.set("TESSAL_COMPACT_PARALLEL_CELLS", c.legacy);
    EXPECT_EQ(compact::parallel_cells(), c.expected) << c.current.value_or("<unset>");
  }
}

// Without a usable setting the capacity is four times bucket_max_bytes, held between 1 and
// 268435456: 1048576 gives 4194304, while 104857600 would give 419430400 and is cut to the upper
// bound. A setting of 1 or more replaces the formula together with that bound and is clamped to
// 4294967295, the largest uint32_t. "0" and "abc" fall back to the formula.
TEST(CompactSettings, DeferredBudget) {
  struct Case {
    std::optional<std::string> value;
    uint64_t bucket_max_bytes;
    uint32_t capacity;
  };
  const Case cases[] = {
      {std::nullopt, 1048576, 4194304},
      {std::nullopt, 104857600, 268435456},
      {std::nullopt, 0, 1},
      {std::nullopt, std::numeric_limits<uint64_t>::max(), 268435456},  // 4 × saturates
      {"10000000000", 1048576, 4294967295u},
      {"12345", 1048576, 12345},
      {"0", 1048576, 4194304},
      {"abc", 1048576, 4194304},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("KELVORA_COMMIT_DEFERRED_BUDGET_BYTES", c.value);
    auto budget = compact::deferred_budget(c.bucket_max_bytes);
    EXPECT_EQ(budget->capacity, c.capacity) << c.value.value_or("<unset>") << " " << c.bucket_max_bytes;
    EXPECT_EQ(budget->semaphore->capacity(), c.capacity);
    EXPECT_EQ(budget->semaphore->available(), c.capacity);
  }
}

// A store whose puts note the budget's free permits when they run.
class PermitWatcher final : public test::ForwardingConnector {
 public:
  using ForwardingConnector::ForwardingConnector;
  // Samples the free permits before forwarding, while the chunk being written should still hold
  // its share. Puts may run at the same time, so the minimum is kept in an atomic.
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    if (semaphore) {
      const size_t free = semaphore->available();
      size_t seen = min_free.load();
      // A failed exchange reloads seen with the current minimum, so the loop ends once free has
      // been stored or is no longer the smaller value.
      while (free < seen && !min_free.compare_exchange_weak(seen, free)) {
      }
    }
    ++puts;
    return inner_->put(path, std::move(body), precondition);
  }
  std::shared_ptr<Semaphore> semaphore;
  std::atomic<size_t> min_free{std::numeric_limits<size_t>::max()};
  std::atomic<size_t> puts{0};
};

class CompactChunkTest : public test::CompactCellTest {
 protected:
  // A plan of `count` one-record-per-chunk chunks (bucket_max_bytes of one
  // record), with sidecars when `shape` has them.
  CellPlan plan_of(uint64_t count, const FragmentShape& shape) {
    // Record i sits at anchor 10 + i and carries the byte i, so the one-record chunks cut from the
    // fragment differ in content and in address.
    std::vector<TestRecord> records;
    for (uint64_t i = 0; i < count; ++i) records.push_back({10 + i, static_cast<uint8_t>(i)});
    fragment = put_fragment(records, shape);
    auto plan = compact::plan_cell(input({*fragment}, shape.record_size));
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return std::move(*plan);
  }
  static std::shared_ptr<PayloadBudget> budget_of(uint32_t permits) {
    auto b = std::make_shared<PayloadBudget>();
    b->semaphore = std::make_shared<Semaphore>(permits);
    b->capacity = permits;
    return b;
  }
  static std::shared_ptr<CompactChunk> chunk_of(const ChunkPlan& plan, std::shared_ptr<PayloadBudget> budget) {
    return std::make_shared<CompactChunk>(plan.spec, std::move(budget), plan.payload_bytes);
  }
  std::optional<SpatialBucketEntry> fragment;
};

TEST_P(CompactChunkTest, PermitsAreHeldUntilBothObjectsAreReleased) {
  const CellPlan plan = plan_of(1, {.sidecar = 16});
  const ChunkPlan& p = plan.chunks.at(0);
  auto budget = budget_of(10000);
  auto bucket_producer = chunk_of(p, budget);
  // Two owners of one chunk, one for the Bucket write and one for the sidecar write. The copy has
  // to be made before the first pointer is moved away.
  auto sidecar_producer = bucket_producer;

  auto bucket = CompactChunk::take_bucket_bytes(std::move(bucket_producer));
  ASSERT_TRUE(bucket.has_value()) << bucket.error().display();
  EXPECT_EQ(Multihash::hash_bytes(bucket->bytes), p.bucket_address);
  EXPECT_EQ(budget->semaphore->available(), 10000 - p.payload_bytes);
  bucket->guard.reset();
  // The sidecar's producer still holds the chunk.
  EXPECT_EQ(budget->semaphore->available(), 10000 - p.payload_bytes);
  auto sidecar = CompactChunk::take_sidecar_bytes(sidecar_producer);
  ASSERT_TRUE(sidecar.has_value());
  EXPECT_EQ(Multihash::hash_bytes(sidecar->bytes), p.sidecar_address);
  // Now the sidecar's guard is the last owner left; the permits come back when it goes, not when
  // the producer does.
  sidecar_producer.reset();
  EXPECT_EQ(budget->semaphore->available(), 10000 - p.payload_bytes);
  sidecar->guard.reset();
  EXPECT_EQ(budget->semaphore->available(), 10000u);
}

TEST_P(CompactChunkTest, SlotsAreTakenOnce) {
  const CellPlan plain = plan_of(1, {});
  auto budget = budget_of(10000);
  auto chunk = chunk_of(plain.chunks.at(0), budget);
  ASSERT_TRUE(CompactChunk::take_bucket_bytes(chunk).has_value());
  auto twice = CompactChunk::take_bucket_bytes(chunk);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(test::error_text(twice.error()), "compact chunk's Bucket bytes were taken twice");
  auto no_sidecar = CompactChunk::take_sidecar_bytes(chunk);
  ASSERT_FALSE(no_sidecar.has_value());
  EXPECT_EQ(test::error_text(no_sidecar.error()), "validated compact chunk lost its rerank sidecar");

  const CellPlan with_vs = plan_of(1, {.sidecar = 8});
  auto aligned = chunk_of(with_vs.chunks.at(0), budget);
  ASSERT_TRUE(CompactChunk::take_sidecar_bytes(aligned).has_value());
  auto again = CompactChunk::take_sidecar_bytes(aligned);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(test::error_text(again.error()), "validated compact chunk lost its rerank sidecar");

  // A new chunk has to acquire permits first, so with the semaphore closed it gets an error
  // instead of a wait that could not end.
  budget->semaphore->close();
  auto closed = CompactChunk::take_bucket_bytes(chunk_of(plain.chunks.at(0), budget));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(test::error_text(closed.error()), "compaction's payload budget closed before a chunk could be admitted");
}

TEST_P(CompactChunkTest, AFailedRegenerationReturnsItsPermitsAndScansAgain) {
  const CellPlan plan = plan_of(2, {});
  auto budget = budget_of(10000);
  auto chunk = chunk_of(plan.chunks.at(0), budget);
  const std::string path = bucket_path(fragment->bucket_address);
  const std::vector<uint8_t> original = store->inner()->get(path, std::nullopt)->bytes.to_vec();
  // Changes the record at anchor 10 from byte 0 to 7 under the same path, so the stored bytes no
  // longer hash to the address the path names.
  put(path, bucket_bytes({{10, 7}, {11, 1}}, {}));

  auto failed = CompactChunk::take_bucket_bytes(chunk);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(test::error_text(failed.error()).starts_with("compact fragment hash mismatch"));
  // A failed take gives back its permits and leaves the chunk unvalidated, so failures do not
  // shrink the budget and the retry below scans the fragment from the start.
  EXPECT_EQ(budget->semaphore->available(), 10000u);
  EXPECT_FALSE(chunk->is_validated());

  put(path, original);
  auto ok = CompactChunk::take_bucket_bytes(chunk);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(Multihash::hash_bytes(ok->bytes), plan.chunks[0].bucket_address);
}

// The chunk's request is cut down to the budget's capacity, here 64. Asking for its full
// payload_bytes would mean waiting for permits that do not exist.
TEST_P(CompactChunkTest, AChunkLargerThanTheBudgetHoldsEveryPermit) {
  const CellPlan plan = plan_of(2, {.sidecar = 8});
  auto budget = budget_of(64);
  ASSERT_GT(plan.chunks[0].payload_bytes, 64u);
  auto first = chunk_of(plan.chunks[0], budget);
  auto taken = CompactChunk::take_bucket_bytes(first);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(budget->semaphore->available(), 0u);
  EXPECT_FALSE(budget->semaphore->try_acquire(1).has_value());
  first.reset();
  taken->guard.reset();
  EXPECT_EQ(budget->semaphore->available(), 64u);
}

TEST_P(CompactChunkTest, AFlushWritesMoreChunksThanThePermitsAdmitAtOnce) {
  struct Case {
    uint64_t chunks;
    FragmentShape shape;
    uint32_t permits;
  };
  // With a sidecar of 16 a chunk weighs 160 + 24 + 128 + 16 = 328 permits, so 984 admit three at a
  // time; without one it weighs 184, and 368 admit two. With a single permit each request is cut
  // to 1.
  const Case cases[] = {
      // Each chunk holds every permit: one chunk at a time.
      {40, {.sidecar = 16}, 1},
      // Room for about three chunks at once.
      {40, {.sidecar = 16}, 3 * (160 + 24 + 128 + 16)},
      {70, {}, 2 * (160 + 24)},
  };
  for (const Case& c : cases) {
    const CellPlan plan = plan_of(c.chunks, c.shape);
    ASSERT_EQ(plan.chunks.size(), c.chunks);
    auto budget = budget_of(c.permits);
    WriteQueue queue("compact");
    // Queueing does not hold the payloads: they are produced during the flush, as the next test
    // shows, so far more chunks can be queued than the permits cover.
    for (const ChunkPlan& p : plan.chunks) {
      ASSERT_TRUE(compact::queue_chunk(queue, timeline, tag, cell, p, budget).has_value());
    }
    EXPECT_EQ(queue.pending().size(), c.chunks * (c.shape.sidecar ? 2 : 1));
    auto watcher = std::make_shared<PermitWatcher>(store->inner());
    watcher->semaphore = budget->semaphore;
    Runtime runtime(2);
    auto flushed = runtime.block_on([&] { return queue.flush(*watcher); });
    ASSERT_TRUE(flushed.has_value()) << flushed.error().display();
    EXPECT_EQ(watcher->puts.load(), queue.pending().size() + c.chunks * (c.shape.sidecar ? 2 : 1));
    // Every put ran while its chunk held permits; all are back now.
    EXPECT_LT(watcher->min_free.load(), c.permits);
    EXPECT_EQ(budget->semaphore->available(), c.permits);
    for (const ChunkPlan& p : plan.chunks) {
      auto got = store->inner()->get(bucket_path(p.bucket_address), std::nullopt);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Multihash::hash_bytes(got->bytes), p.bucket_address);
      if (p.sidecar_address) {
        auto vs = store->inner()->get(vectors_path(*p.sidecar_address), std::nullopt);
        ASSERT_TRUE(vs.has_value());
        EXPECT_EQ(Multihash::hash_bytes(vs->bytes), *p.sidecar_address);
      }
    }
  }
}

TEST_P(CompactChunkTest, AFlushFailsWhenTheRegeneratedBytesCannotBeVerified) {
  const CellPlan plan = plan_of(3, {});
  auto budget = budget_of(1 << 20);
  WriteQueue queue("compact");
  for (const ChunkPlan& p : plan.chunks) ASSERT_TRUE(compact::queue_chunk(queue, timeline, tag, cell, p, budget).has_value());
  // Swapped after queueing, so the failure shows that the fragment is read again at the flush. The
  // record at anchor 11 is the one that differs, 9 in place of 1.
  put(bucket_path(fragment->bucket_address), bucket_bytes({{10, 0}, {11, 9}, {12, 2}}, {}));
  Runtime runtime(2);
  auto flushed = runtime.block_on([&] { return queue.flush(*store); });
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(test::error_text(flushed.error()).starts_with("compact fragment hash mismatch: path names " +
                                                            fragment->bucket_address.to_base32()));
  // Even the chunks of anchors 10 and 12, whose records did not change, are not written: the
  // fragment is checked as a whole before a chunk cut from it is released.
  for (const ChunkPlan& p : plan.chunks) EXPECT_FALSE(store->inner()->head(bucket_path(p.bucket_address)).has_value());
  EXPECT_EQ(budget->semaphore->available(), 1u << 20);
}

INSTANTIATE_TEST_SUITE_P(Stores, CompactChunkTest, ::testing::Values(Backend::Memory, Backend::Fs),
                         test::backend_name);

}  // namespace budget_test
}  // namespace kelvora
