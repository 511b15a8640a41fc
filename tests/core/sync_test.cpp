/*
 * Exercises the semaphore, the bounded channel and the poisoning mutex through their public calls,
 * mostly with real threads. Where a test needs another thread to be blocked, it polls a visible
 * count through eventually() if there is one. Otherwise it sleeps briefly, and its assertions hold
 * whichever thread gets there first. Results written by a helper thread into plain variables are
 * read after join(), which orders the write before the read. Scopes and moves matter throughout,
 * because destroying a permit, sender, receiver or guard is often the event under test.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "core/runtime.h"

namespace kelvora {
namespace sync_test {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds; false when it never did.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the clock, so one that already holds returns without sleeping.
  // pred runs repeatedly on the calling thread while others work, so it must read only state that
  // is safe to share.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Semaphore

TEST(Semaphore, PermitsAreTakenWholeAndReturnedByTheGuard) {
  Semaphore sem(16);
  {
    auto ten = sem.try_acquire(10);
    ASSERT_TRUE(ten.has_value());
    EXPECT_EQ(ten->count(), 10u);
    EXPECT_EQ(sem.available(), 6u);
    // Never part of a request.
    EXPECT_EQ(sem.try_acquire(7).error(), SemaphoreError::no_permits());
    EXPECT_EQ(sem.available(), 6u);

    // The move carries the count of 10 across without returning anything, so 6 permits stay
    // available until moved is released.
    SemaphorePermit moved = std::move(*ten);
    EXPECT_EQ(ten->count(), 0u);
    ten->release();  // the moved-from permit holds nothing
    EXPECT_EQ(sem.available(), 6u);
    moved.release();
    EXPECT_EQ(sem.available(), 16u);
    EXPECT_EQ(moved.count(), 0u);
  }
  // Both permit objects have been destroyed by now. A destructor that returned permits again after
  // release() would show up here.
  EXPECT_EQ(sem.available(), 16u);

  // forget() detaches the permits from their guard, so destroying the temporary returns nothing
  // and 16 - 3 = 13 remain. The count it gives back is what release() must later be passed.
  size_t kept = sem.acquire(3)->forget();
  EXPECT_EQ(kept, 3u);
  EXPECT_EQ(sem.available(), 13u);
  sem.release(3);
  EXPECT_EQ(sem.available(), 16u);
  EXPECT_THROW(sem.release(1), Panic);  // nothing is out

  EXPECT_EQ(sem.acquire(0)->count(), 0u);

  // More than there are in all can never be granted: refused, not waited for.
  EXPECT_EQ(sem.acquire(17).error(), SemaphoreError::exceeds_capacity(17, 16));
  EXPECT_EQ(sem.try_acquire(17).error().display(), "requested 17 permits from a semaphore of 16");
  // Capacity grows along with the free count, 16 + 4 = 20, so the request for 17 refused above can
  // now be met. That permit is a temporary and is returned at the end of its statement.
  sem.add_permits(4);
  EXPECT_EQ(sem.capacity(), 20u);
  EXPECT_TRUE(sem.acquire(17).has_value());

  auto held = sem.acquire(5);
  sem.close();
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(sem.acquire(1).error(), SemaphoreError::closed());
  EXPECT_EQ(sem.try_acquire(1).error().display(), "semaphore closed");
  // Even a request for nothing is refused once closed, though the same call succeeded on the open
  // semaphore.
  EXPECT_EQ(sem.acquire(0).error(), SemaphoreError::closed());
  held->release();  // permits held across close() still go back
  EXPECT_EQ(sem.available(), 20u);
}

TEST(Semaphore, LargeWaiterAtTheHeadHoldsBackLaterSmallOnes) {
  Semaphore sem(16);
  auto first = sem.acquire(10);
  std::atomic<bool> small_done{false};
  std::thread big([&] {
    auto p = sem.acquire(10);
    EXPECT_TRUE(p.has_value());
  });
  // The large request must be queued before the small thread starts. Otherwise the small one could
  // take one of the 6 free permits at once and the order under test would never arise.
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  std::thread small([&] {
    auto p = sem.acquire(1);
    EXPECT_TRUE(p.has_value());
    small_done = true;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  // Six permits are free, yet the 1-permit request queues behind the 10.
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(small_done.load());
  EXPECT_EQ(sem.available(), 6u);
  // try_acquire() respects the queue too: it reports no permits while waiters are ahead, although
  // 6 are free.
  EXPECT_EQ(sem.try_acquire(1).error(), SemaphoreError::no_permits());

  first->release();
  big.join();
  small.join();
  EXPECT_EQ(sem.available(), 16u);
}

TEST(Semaphore, TwoLargeLeasesBothProgress) {
  Semaphore sem(16);
  std::atomic<int> holders{0};
  std::atomic<int> overlap{0};
  std::atomic<int> rounds[2] = {0, 0};
  auto lease_loop = [&](int who) {
    for (int i = 0; i < 300; ++i) {
      auto p = sem.acquire(10);
      ASSERT_TRUE(p.has_value());
      // fetch_add returns the previous value, so anything but 0 means the other thread is inside
      // its lease. Two leases would need 20 of the 16 permits.
      if (holders.fetch_add(1) != 0) overlap.fetch_add(1);
      std::this_thread::yield();
      // This must come before p is destroyed at the end of the iteration. Once the permits are
      // back, the other thread may enter and would count a false overlap.
      holders.fetch_sub(1);
      rounds[who].fetch_add(1);
    }
  };
  std::thread a(lease_loop, 0);
  std::thread b(lease_loop, 1);
  a.join();
  b.join();
  // An ASSERT inside the lambda merely returns from it, so these totals also reveal a thread that
  // stopped early.
  EXPECT_EQ(rounds[0].load(), 300);
  EXPECT_EQ(rounds[1].load(), 300);
  EXPECT_EQ(overlap.load(), 0) << "two 10-permit leases held at once on 16 permits";
  EXPECT_EQ(sem.available(), 16u);
}

TEST(Semaphore, CloseFailsWaitersAndOwnedPermitsKeepItAlive) {
  auto sem = std::make_shared<Semaphore>(4);
  auto all = Semaphore::acquire_owned(sem, 4);
  ASSERT_TRUE(all.has_value());
  std::optional<Result<SemaphorePermit, SemaphoreError>> waited;
  // All 4 permits are out, so this request for 2 has to queue. The lambda captures sem by
  // reference and adds no owner, which the lifetime check below relies on.
  std::thread waiter([&] { waited = sem->acquire(2); });
  ASSERT_TRUE(eventually([&] { return sem->waiting() == 1; }));
  sem->close();
  waiter.join();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->error(), SemaphoreError::closed());

  std::weak_ptr<Semaphore> watch = sem;
  sem.reset();
  EXPECT_FALSE(watch.expired());  // the owned permit holds it
  all->release();
  EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------------------
// BoundedChannel

TEST(BoundedChannel, SenderBlocksAtCapacity) {
  auto [tx, rx] = BoundedChannel<int>::open(2);
  std::atomic<int> sent{0};
  // The sender moves into the closure, so it is destroyed with the thread. That is what closes the
  // channel for the checks after join().
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      sent.fetch_add(1);
    }
  });
  // sent counts completed sends: two fill the channel, and the third is not counted until recv()
  // makes room.
  ASSERT_TRUE(eventually([&] { return sent.load() == 2; }));
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(sent.load(), 2) << "the third send did not wait for room";
  for (int i = 0; i < 6; ++i) {
    auto v = rx.recv();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, i);
  }
  producer.join();
  // The producer's sender is gone: the channel is over.
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedChannel, SendingSideClosesWithTheLastSender) {
  auto [tx, rx] = BoundedChannel<std::string>::open(4);
  auto tx2 = tx;
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  ASSERT_TRUE(tx.send("a").has_value());
  ASSERT_TRUE(tx2.try_send("b").has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());  // tx2 lives
  // The placeholder tells a recv() that returned nullopt from one that never stored a result.
  std::optional<std::string> blocked_result = "unset";
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  // The init-capture is needed because before C++20 a structured binding cannot be captured
  // directly.
  std::thread receiver([&, &rx = rx] { blocked_result = rx.recv(); });
  std::this_thread::sleep_for(1ms);
  { auto gone = std::move(tx2); }  // wakes the blocked receiver
  receiver.join();
  EXPECT_EQ(blocked_result, std::nullopt);

  // An explicit close ends it for every copy; queued values are still delivered.
  auto [tx3, rx3] = BoundedChannel<int>::open(4);
  auto tx4 = tx3;
  ASSERT_TRUE(tx3.send(1).has_value());
  tx4.close();
  auto refused = tx3.send(2);
  ASSERT_FALSE(refused.has_value());
  // A failed send hands the value back inside the error, which matters most for move-only types.
  EXPECT_EQ(refused.error().value, 2);
  EXPECT_EQ(rx3.recv(), 1);
  EXPECT_EQ(rx3.recv(), std::nullopt);
}

TEST(BoundedChannel, ReceivingSideClosesAndSendersFailAtOnce) {
  auto [tx, rx] = BoundedChannel<std::unique_ptr<int>>::open(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).has_value());
  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Full);
  EXPECT_EQ(*full.error().value, 2);

  // A sender blocked on the full channel gets its value back.
  std::optional<Result<void, SendError<std::unique_ptr<int>>>> blocked;
  std::thread sender([&, &tx = tx] { blocked = tx.send(std::make_unique<int>(3)); });
  std::this_thread::sleep_for(1ms);
  rx.close();
  sender.join();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(blocked->has_value());
  EXPECT_EQ(*blocked->error().value, 3);
  EXPECT_TRUE(tx.is_closed());
  // The queue still holds its one value, so the channel is both full and closed; Closed is what
  // gets reported.
  auto late = tx.try_send(std::make_unique<int>(4));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, TrySendError<std::unique_ptr<int>>::Kind::Closed);
  // What was queued before the close can still be received.
  auto first = rx.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);

  // Destroying the receiver drops queued values.
  auto [tx2, rx2] = BoundedChannel<std::shared_ptr<int>>::open(2);
  auto value = std::make_shared<int>(5);
  // After the move into send(), the queue holds the sole strong reference, so watch expires
  // exactly when the queued value is dropped, even though tx2 is still alive.
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx2.send(std::move(value)).has_value());
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(tx2.send(std::make_shared<int>(6)).has_value());
}

TEST(BoundedChannel, ProducerTaskFeedsAConsumerThread) {
  Runtime rt(2);
  // Consumer reads all.
  {
    auto [tx, rx] = BoundedChannel<int>::open(4);
    // Moving the sender into the task lets the receive loop below end. A sender left in this scope
    // would keep the channel open and recv() waiting.
    auto producer = rt.spawn([tx = std::move(tx)]() mutable {
      for (int i = 1; i <= 200; ++i) {
        if (!tx.send(i).has_value()) return false;
      }
      return true;
    });
    long sum = 0;
    while (auto v = rx.recv()) sum += *v;
    EXPECT_EQ(sum, 200 * 201 / 2);
    EXPECT_TRUE(producer.join());
  }
  // Consumer stops early: the producer's next send fails and it ends.
  {
    auto [tx, rx] = BoundedChannel<int>::open(4);
    auto producer = rt.spawn([tx = std::move(tx)]() mutable {
      int sent = 0;
      while (tx.send(sent).has_value()) ++sent;
      return sent;
    });
    EXPECT_EQ(rx.recv(), 0);
    EXPECT_EQ(rx.recv(), 1);
    { auto gone = std::move(rx); }
    // Values 0 and 1 were received, so at least two sends succeeded. How many more were queued
    // before the receiver went depends on timing, hence a lower bound.
    EXPECT_GE(producer.join(), 2);
  }
}

TEST(BoundedChannel, ZeroCapacityIsRefused) { EXPECT_THROW(BoundedChannel<int>::open(0), Panic); }

// ---------------------------------------------------------------------------
// PoisonMutex

TEST(PoisonMutex, ThrowWhileHeldPoisons) {
  PoisonMutex<std::vector<int>> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(1);
  }
  EXPECT_FALSE(m.is_poisoned());
  // A throw on another thread, while it held the guard.
  std::thread t([&] {
    // The catch stays inside the thread, since an exception leaving a thread function ends the
    // process. Unwinding destroys g before the handler runs, and that sets the poison.
    try {
      auto g = m.lock();
      (*g)->push_back(2);
      panic("half-way through an update");
    } catch (const Panic&) {
    }
  });
  t.join();
  EXPECT_TRUE(m.is_poisoned());
  auto refused = m.lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "poisoned lock: another task failed inside");
  // Refusing left it unlocked: recovery can still get in.
  {
    // Entering this way leaves the poison set. The half-made update is still there, so the data is
    // repaired first and clear_poison() follows.
    auto g = m.lock_ignoring_poison();
    EXPECT_EQ(*g, (std::vector<int>{1, 2}));
    g->pop_back();
  }
  m.clear_poison();
  EXPECT_TRUE(m.lock().has_value());
}

// A guard taken and released entirely inside a destructor that runs during
// unwinding did not see the throw happen while it was held: no poison.
TEST(PoisonMutex, LockingDuringUnwindingDoesNotPoison) {
  PoisonMutex<int> m(0);
  struct TouchesOnDestroy {
    PoisonMutex<int>& m;
    ~TouchesOnDestroy() {
      auto g = m.lock();
      if (g) **g += 1;
    }
  };
  try {
    TouchesOnDestroy touch{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), 1);

  // A guard moved out of its scope poisons by where it is destroyed.
  auto take = [&] { return std::move(*m.lock()); };
  try {
    // Here the guard exists before the throw and is destroyed by the unwinding, unlike the one in
    // the destructor above, which was taken after the throw.
    auto g = take();
    throw std::runtime_error("while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
}

TEST(PoisonMutex, SerialisesThreads) {
  PoisonMutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives until the end of the full expression, so the read, the addition
      // and the write all happen under one lock. 4 threads times 2000 gives 8000.
      for (int i = 0; i < 2000; ++i) **counter.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 8000);
}

}  // namespace sync_test
}  // namespace kelvora
