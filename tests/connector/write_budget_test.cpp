/*
 * Exercises a byte budget that is handed out as permits through leases, and claims that draw down
 * the bytes a lease declared. Each test creates its own budget, takes a lease for a list of buffer
 * sizes and reads the budget's counters to see what was taken or returned. Permits stay taken
 * until both the lease handle and its claims are gone. The last two tests add threads, for racing
 * claims and for a lease that has to wait.
 */
#include "connector/write_budget.h"

#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <thread>

namespace kelvora {
namespace write_budget_test {

constexpr uint64_t kP = WriteBudget::kPermitBytes;

TEST(WriteBudget, PermitsPerDeclaration) {
  auto budget = WriteBudget::create(16);
  struct Case {
    std::vector<uint64_t> sizes;
    uint32_t permits;
  };
  const Case cases[] = {
      {{}, 1},     {{0, 0}, 1},     {{kP}, 1},         {{kP + 1}, 2},
      {{1, 1}, 1}, {{kP, kP, 1}, 3}, {{10ull << 30}, 16}, {{std::numeric_limits<uint64_t>::max()}, 16},
  };
  for (const auto& c : cases) {
    // Sizes are summed before rounding up to permits, so {1, 1} costs one and {kP, kP, 1} costs
    // three, within limits of 1 and 16. The lease ends with each iteration, which refills the
    // budget for the next case.
    auto lease = WriteBudget::lease(budget, c.sizes).value();
    EXPECT_EQ(lease->permits(), c.permits) << debug_string(c.sizes);
    EXPECT_EQ(budget->available_permits(), 16u - c.permits);
  }
  EXPECT_EQ(budget->available_permits(), 16u);
}

TEST(WriteBudget, OverflowingDeclarationTakesNoPermit) {
  auto budget = WriteBudget::create(4);
  // The maximum alone is an accepted declaration; adding entry 1 is what overflows the sum.
  std::vector<uint64_t> sizes{std::numeric_limits<uint64_t>::max(), 1};
  auto r = WriteBudget::lease(budget, sizes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "backend error: write lease declaration overflows a 64-bit byte count at entry 1 of 2; a working set "
            "this size cannot be held, let alone admitted");
  EXPECT_EQ(budget->available_permits(), 4u);
  EXPECT_EQ(budget->outstanding_bytes(), 0u);
}

TEST(WriteBudget, ClaimsAndShortfall) {
  auto budget = WriteBudget::create(4);
  std::vector<uint64_t> sizes{100};
  auto lease = WriteBudget::lease(budget, sizes).value();
  EXPECT_EQ(budget->outstanding_bytes(), 100u);
  auto a = WriteLease::claim(lease, 60).value();
  auto b = WriteLease::claim(lease, 40).value();
  auto zero = WriteLease::claim(lease, 0);
  EXPECT_TRUE(zero.has_value());
  auto over = WriteLease::claim(lease, 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "backend error: write lease declared 100 bytes with 0 unclaimed, but a 1-byte buffer was claimed against "
            "it; declare every buffer the producer holds when the lease is taken");
  EXPECT_EQ(lease->unclaimed_bytes(), 0u);

  // Dropping the lease handle while claims live keeps the permits taken.
  lease.reset();
  EXPECT_EQ(budget->available_permits(), 3u);
  { auto drop_a = std::move(a); }
  { auto drop_b = std::move(b); }
  { auto drop_zero = std::move(zero); }
  EXPECT_EQ(budget->available_permits(), 4u);
  EXPECT_EQ(budget->outstanding_bytes(), 0u);
}

TEST(WriteBudget, ConcurrentClaimsHaveOneWinner) {
  auto budget = WriteBudget::create(2);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint64_t> sizes{100};
    auto lease = WriteBudget::lease(budget, sizes).value();
    std::barrier start(2);
    std::atomic<int> won{0};
    auto claimer = [&] {
      start.arrive_and_wait();
      // The claim is a temporary dropped at once, yet its 60 bytes stay deducted from the 100. If
      // dropping gave them back, both threads could win.
      if (WriteLease::claim(lease, 60).has_value()) ++won;
    };
    std::thread t1(claimer), t2(claimer);
    t1.join();
    t2.join();
    ASSERT_EQ(won.load(), 1);
    EXPECT_EQ(lease->unclaimed_bytes(), 40u);
  }
}

TEST(WriteBudget, OversizedLeaseWaitsForEveryOtherLease) {
  auto budget = WriteBudget::create(16);
  std::vector<uint64_t> small{kP};
  auto held = WriteBudget::lease(budget, small).value();
  std::atomic<bool> granted{false};
  std::thread big([&] {
    std::vector<uint64_t> huge{10ull << 30};
    auto lease = WriteBudget::lease(budget, huge).value();
    granted = true;
    EXPECT_EQ(lease->permits(), 16u);
  });
  // One permit is held, so 15 are free and a 16-permit lease must block. The pause can only expose
  // a grant that came too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(granted.load());
  // Has to precede the join, because the thread cannot finish until this permit returns.
  held.reset();
  big.join();
  EXPECT_TRUE(granted.load());
  EXPECT_EQ(budget->available_permits(), 16u);
}

}  // namespace write_budget_test
}  // namespace kelvora
