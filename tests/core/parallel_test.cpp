#include "core/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace kelvora {
namespace parallel_test {

constexpr size_t kGrain = 16;

TEST(TryParallelFor, CallsEveryIndexOnce) {
  for (size_t n : {size_t{0}, size_t{1}, kGrain - 1, kGrain, 37 * kGrain + 5}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> calls(n);
    auto r = try_parallel_for(n, kGrain, [&](size_t i) -> Result<void, std::string> {
      calls[i].fetch_add(1);
      return {};
    });
    EXPECT_TRUE(r.has_value());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

// Whatever order the pieces run in, the error is that of the lowest failing
// index, and every index below it ran.
TEST(TryParallelFor, ReturnsTheLowestFailingIndexsError) {
  struct Case {
    size_t n;
    size_t grain;
    std::set<size_t> failing;
    size_t lowest;
  };
  const std::vector<Case> cases = {
      {5000, kGrain, {4990, 70, 2500}, 70},
      {5000, kGrain, {0}, 0},
      {5000, kGrain, {4999}, 4999},
      // Below the grain the loop runs in order on the calling thread.
      {kGrain - 1, kGrain, {9, 3}, 3},
      // Grain 0 counts as 1.
      {300, 0, {299, 150}, 150},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "n=" << c.n << " lowest=" << c.lowest << " round " << round);
      std::vector<std::atomic<bool>> ran(c.n);
      auto r = try_parallel_for(c.n, c.grain, [&](size_t i) -> Result<void, std::string> {
        ran[i].store(true);
        // Let higher pieces get ahead of lower ones.
        if (i < c.lowest && i % 64 == 0) std::this_thread::yield();
        if (c.failing.contains(i)) return std::unexpected("index " + std::to_string(i));
        return {};
      });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "index " + std::to_string(c.lowest));
      for (size_t i = 0; i <= c.lowest; ++i) ASSERT_TRUE(ran[i].load()) << i;
    }
  }
}

// A sequential loop stops at its first failure; the small case does too.
TEST(TryParallelFor, BelowTheGrainStopsAtTheFirstFailure) {
  std::vector<size_t> seen;
  auto r = try_parallel_for(10, kGrain, [&](size_t i) -> Result<void, int> {
    seen.push_back(i);
    if (i == 4) return std::unexpected(4);
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 4);
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace parallel_test
}  // namespace kelvora
