#include "core/runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "core/result.h"

namespace kelvora {
namespace runtime_test {

using namespace std::chrono_literals;

// Upper bound on any wait in these tests: a broken implementation fails the
// test instead of hanging it.
constexpr auto kDeadlockGuard = 20s;

// A one-shot signal with a bounded wait.
class Gate {
 public:
  // Notifies under the lock: a waiter may destroy the gate as soon as it wakes.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when the guard time ran out.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadlockGuard, [&] { return open_; });
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens a gate when destroyed.
struct OpensOnDestroy {
  explicit OpensOnDestroy(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  OpensOnDestroy(OpensOnDestroy&& o) noexcept : gate(std::move(o.gate)) {}
  ~OpensOnDestroy() {
    if (gate) gate->open();
  }
  std::shared_ptr<Gate> gate;
};

// Sets the process-wide cap on I/O pool threads for one test.
class IoCapScope {
 public:
  explicit IoCapScope(size_t cap) : saved_(Runtime::io_thread_cap()) { Runtime::set_io_thread_cap(cap); }
  ~IoCapScope() { Runtime::set_io_thread_cap(saved_); }
  IoCapScope(const IoCapScope&) = delete;
  IoCapScope& operator=(const IoCapScope&) = delete;

 private:
  size_t saved_;
};

// Polls until cond holds or the guard time runs out.
template <class Cond>
bool eventually(Cond cond) {
  auto deadline = std::chrono::steady_clock::now() + kDeadlockGuard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs fn inside block_on of a runtime with `workers` threads, or on the bare
// thread when workers is 0.
template <class F>
decltype(auto) run_with_workers(size_t workers, F&& fn) {
  if (workers == 0) return fn();
  Runtime rt(workers);
  return rt.block_on(fn);
}

TEST(Runtime, CurrentRuntimeOnEachKindOfThread) {
  Runtime rt(2);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(rt.worker_count(), 2u);
  auto caller = std::this_thread::get_id();
  auto [on_caller, current] =
      rt.block_on([&] { return std::pair(std::this_thread::get_id() == caller, Runtime::current()); });
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(current, &rt);
  EXPECT_EQ(Runtime::current(), nullptr);

  // Workers have their runtime as current. (Waiting for the start first: a
  // join before it would run the task right here.)
  Gate ran;
  auto on_worker = rt.spawn([&] {
    auto seen = std::pair(std::this_thread::get_id(), Runtime::current());
    ran.open();
    return seen;
  });
  ASSERT_TRUE(ran.wait());
  auto [worker_id, worker_current] = on_worker.join();
  EXPECT_NE(worker_id, caller);
  EXPECT_EQ(worker_current, &rt);

  // A task run by its joiner sees its own runtime, even from another one.
  Runtime other(1);
  Gate release;
  auto blocker = rt.spawn([&] { (void)release.wait(); });
  auto blocker2 = rt.spawn([&] { (void)release.wait(); });
  auto late = rt.spawn([] { return Runtime::current(); });
  Runtime* seen = other.block_on([&] { return late.join(); });
  EXPECT_EQ(seen, &rt);
  release.open();
  blocker.join();
  blocker2.join();
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, BlockOnInsideARuntimePanics) {
  Runtime rt(1);
  Runtime other(1);
  auto expect_refused = [](auto&& fn) {
    try {
      fn();
      ADD_FAILURE() << "block_on inside a runtime did not panic";
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find("Cannot start a runtime from within a runtime"), std::string::npos)
          << p.what();
    }
  };
  rt.block_on([&] {
    expect_refused([&] { rt.block_on([] {}); });
    expect_refused([&] { other.block_on([] {}); });
    // The refused call left this thread inside rt.
    EXPECT_EQ(Runtime::current(), &rt);
  });
  // Inside a task on a worker, and the panic reaches the joiner.
  expect_refused([&] { rt.spawn([&] { other.block_on([] {}); }).join(); });
  EXPECT_EQ(Runtime::current(), nullptr);
  // Leaving block_on by an exception restores the thread too.
  EXPECT_THROW(rt.block_on([]() -> int { panic("boom"); }), Panic);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_EQ(rt.block_on([] { return 7; }), 7);
}

TEST(Runtime, JoinReturnsValueOrRethrows) {
  Runtime rt(2);
  EXPECT_EQ(rt.spawn([] { return 41 + 1; }).join(), 42);
  auto boxed = rt.spawn([] { return std::make_unique<std::string>("moved out"); }).join();
  EXPECT_EQ(*boxed, "moved out");
  std::atomic<int> ran{0};
  rt.spawn([&] { ran.fetch_add(1); }).join();
  EXPECT_EQ(ran.load(), 1);

  auto thrower = rt.spawn([]() -> int { panic("index out of range"); });
  try {
    thrower.join();
    ADD_FAILURE() << "join did not rethrow";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "index out of range");
  }
  EXPECT_FALSE(thrower.valid());
  EXPECT_THROW(thrower.join(), Panic);  // already joined

  auto failed = rt.spawn([] { throw std::runtime_error("disk on fire"); }).try_join();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk on fire");
  EXPECT_EQ(failed.error().display(), "task panicked: disk on fire");
  EXPECT_THROW(failed.error().resume(), std::runtime_error);
  EXPECT_EQ(rt.spawn([] { return 5; }).try_join().value(), 5);

  EXPECT_THROW(spawn([] {}), Panic);  // no current runtime
}

TEST(Runtime, JoinRunsAnUnstartedTaskOnTheJoiningThread) {
  Runtime rt(1);
  Gate release;
  Gate started;
  auto blocker = rt.spawn([&] {
    started.open();
    return release.wait();
  });
  ASSERT_TRUE(started.wait());
  // The only worker is busy: waiting for it would deadlock were it waiting on us.
  auto queued = rt.spawn([] { return std::this_thread::get_id(); });
  EXPECT_EQ(queued.join(), std::this_thread::get_id());
  EXPECT_FALSE(release.is_open());
  release.open();
  EXPECT_TRUE(blocker.join());
}

TEST(Runtime, JoinWaitsForATaskRunningElsewhere) {
  Runtime rt(1);
  Gate started;
  std::atomic<bool> finished{false};
  auto task = rt.spawn([&] {
    started.open();
    std::this_thread::sleep_for(5ms);
    finished = true;
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(started.wait());
  EXPECT_NE(task.join(), std::this_thread::get_id());
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(task.is_finished() || !task.valid());
}

TEST(Runtime, NestedSpawnAndJoinOnOneWorker) {
  Runtime rt(1);
  // Each level spawns the next and joins it from inside a task.
  std::function<int(int)> depth = [&](int level) -> int {
    if (level == 0) return 0;
    auto a = spawn([&, level] { return depth(level - 1); });
    auto b = spawn([&, level] { return depth(level - 1); });
    return 1 + a.join() + b.join();
  };
  EXPECT_EQ(rt.spawn([&] { return depth(6); }).join(), 63);
  EXPECT_EQ(rt.block_on([&] { return depth(6); }), 63);
}

TEST(Runtime, DroppedHandleDetachesTheTask) {
  Runtime rt(2);
  auto released = std::make_shared<Gate>();
  std::atomic<int> runs{0};
  // The gate opens when the task's closure is destroyed, which happens once it has run.
  rt.spawn([&runs, opener = OpensOnDestroy(released)] { runs.fetch_add(1); }).detach();
  ASSERT_TRUE(released->wait());
  EXPECT_EQ(runs.load(), 1);
}

TEST(Runtime, ShutdownDropsQueuedTasksAndFinishesRunningOnes) {
  auto running_gate = std::make_shared<Gate>();
  auto started = std::make_shared<Gate>();
  std::atomic<int> detached_runs{0};
  std::optional<std::thread::id> late_spawn_thread;
  std::weak_ptr<Gate> gate_watch = running_gate;

  JoinHandle<bool> running;
  JoinHandle<std::thread::id> kept;
  {
    Runtime rt(1);
    running = rt.spawn([&, running_gate, started] {
      started->open();
      bool opened = running_gate->wait();
      // Spawning while the runtime shuts down queues nothing; joining runs it here.
      auto late = spawn([] { return std::this_thread::get_id(); });
      late_spawn_thread = late.join();
      return opened;
    });
    ASSERT_TRUE(started->wait());
    // Queued behind the running task. Destroying the detached task's closure
    // (which happens only at shutdown, since it never runs) lets the running
    // task finish.
    rt.spawn([&detached_runs, opener = OpensOnDestroy(running_gate)] { detached_runs.fetch_add(1); }).detach();
    kept = rt.spawn([] { return std::this_thread::get_id(); });
    running_gate.reset();
  }
  EXPECT_EQ(detached_runs.load(), 0);
  ASSERT_TRUE(running.is_finished());
  EXPECT_TRUE(running.join()) << "the running task was not released by the shutdown";
  ASSERT_TRUE(late_spawn_thread.has_value());
  EXPECT_NE(*late_spawn_thread, std::this_thread::get_id());
  // The kept task never ran on the pool; joining it now runs it here.
  EXPECT_FALSE(kept.is_finished());
  EXPECT_EQ(kept.join(), std::this_thread::get_id());
  EXPECT_TRUE(gate_watch.expired());
}

TEST(Runtime, DestroyedFromItsOwnWorker) {
  auto rt = std::make_shared<Runtime>(2);
  Gate handed_over;
  Gate destroyed;
  std::weak_ptr<Runtime> watch = rt;
  rt->spawn([&, keep = rt]() mutable {
      (void)handed_over.wait();
      keep.reset();  // last owner: the runtime is destroyed on its own worker
      destroyed.open();
    }).detach();
  rt.reset();
  handed_over.open();
  ASSERT_TRUE(destroyed.wait());
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, DestroyedFromAPoolThread) {
  auto rt = std::make_shared<Runtime>(1);
  Gate handed_over;
  Gate destroyed;
  std::weak_ptr<Runtime> watch = rt;
  rt->spawn([&, keep = rt]() mutable {
      auto me = std::this_thread::get_id();
      std::atomic<bool> taken{false};
      std::atomic<int> waiting{0};
      for_each_concurrent(std::views::iota(0, 4), 4, [&](int) {
        // Every item waits for the others, so pool threads take some.
        waiting.fetch_add(1);
        while (waiting.load() < 4) std::this_thread::yield();
        if (std::this_thread::get_id() != me && !taken.exchange(true)) {
          (void)handed_over.wait();
          keep.reset();  // last owner: the runtime is destroyed on a pool thread
          destroyed.open();
        }
      });
    }).detach();
  rt.reset();
  handed_over.open();
  ASSERT_TRUE(destroyed.wait());
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(eventually([] { return Runtime::io_threads_alive() == 0; }));
}

TEST(Runtime, ZeroWorkersIsRefused) { EXPECT_THROW(Runtime(0), Panic); }

// ---------------------------------------------------------------------------

struct FanOutCase {
  size_t workers;  // 0: no runtime
  size_t limit;
};

class ConcurrentResults : public ::testing::TestWithParam<FanOutCase> {};

TEST_P(ConcurrentResults, OrderedUnorderedAndEachSeeEveryItem) {
  auto [workers, limit] = GetParam();
  for (int n : {0, 1, 2, 37}) {
    std::vector<int> items(n);
    std::iota(items.begin(), items.end(), 0);
    std::vector<long> expected;
    for (int i : items) expected.push_back(long(i) * i);

    auto ordered = run_with_workers(workers, [&] {
      return map_concurrent(items, limit, [](int i) {
        if (i % 3 == 0) std::this_thread::yield();
        return long(i) * i;
      });
    });
    EXPECT_EQ(ordered, expected) << "n=" << n;

    auto unordered = run_with_workers(
        workers, [&] { return map_concurrent_unordered(items, limit, [](const int& i) { return long(i) * i; }); });
    std::sort(unordered.begin(), unordered.end());
    EXPECT_EQ(unordered, expected) << "n=" << n;

    std::vector<std::atomic<int>> seen(n);
    run_with_workers(workers,
                     [&] { for_each_concurrent(std::views::iota(0, n), limit, [&](int i) { seen[i].fetch_add(1); }); });
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Concurrent, ConcurrentResults,
                         ::testing::Values(FanOutCase{0, 4}, FanOutCase{1, 0}, FanOutCase{1, 8}, FanOutCase{4, 1},
                                           FanOutCase{4, 3}, FanOutCase{4, 64}, FanOutCase{1, 64}),
                         [](const auto& info) {
                           return "workers" + std::to_string(info.param.workers) + "_limit" +
                                  std::to_string(info.param.limit);
                         });

// Records the largest number of calls in flight. The first `limit` calls wait
// for each other, so reaching the limit is certain when it can be reached.
class InFlightProbe {
 public:
  explicit InFlightProbe(size_t target) : target_(target) {}
  void call() {
    {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      max_ = std::max(max_, in_flight_);
      if (in_flight_ >= target_) {
        reached_ = true;
        cv_.notify_all();
      }
      if (!reached_) cv_.wait_for(lock, kDeadlockGuard, [&] { return reached_; });
    }
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  size_t max() {
    std::lock_guard lock(mutex_);
    return max_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t target_;
  size_t in_flight_ = 0;
  size_t max_ = 0;
  bool reached_ = false;
};

TEST(Concurrent, InFlightCallsReachButNeverExceedTheLimit) {
  Runtime rt(4);
  for (size_t limit : {1, 2, 3, 4, 5, 16}) {
    InFlightProbe probe(limit);
    rt.block_on([&] { for_each_concurrent(std::views::iota(0, 40), limit, [&](int) { probe.call(); }); });
    EXPECT_EQ(probe.max(), limit) << "from block_on, limit " << limit;
  }
  // From a worker: it takes part, and pool threads help.
  for (size_t limit : {2, 4, 16}) {
    InFlightProbe probe(limit);
    rt.spawn([&] { for_each_concurrent(std::views::iota(0, 40), limit, [&](int) { probe.call(); }); }).join();
    EXPECT_EQ(probe.max(), limit) << "from a worker, limit " << limit;
  }
  // No runtime: one call at a time, on the calling thread.
  InFlightProbe alone(1);
  std::atomic<bool> elsewhere{false};
  auto me = std::this_thread::get_id();
  for_each_concurrent(std::views::iota(0, 10), 8, [&](int) {
    if (std::this_thread::get_id() != me) elsewhere = true;
    alone.call();
  });
  EXPECT_EQ(alone.max(), 1u);
  EXPECT_FALSE(elsewhere.load());
}

// Blocking calls overlap up to the limit whatever the worker count.
TEST(Concurrent, BlockingItemsReachTheLimitOnOneWorker) {
  Runtime rt(1);
  for (size_t limit : {2, 16, 64}) {
    InFlightProbe probe(limit);
    rt.block_on([&] { for_each_concurrent(std::views::iota(0, int(3 * limit)), limit, [&](int) { probe.call(); }); });
    EXPECT_EQ(probe.max(), limit) << "from block_on, limit " << limit;
  }
  for (size_t limit : {8, 64}) {
    InFlightProbe probe(limit);
    auto out = rt.spawn([&] {
                   return try_map_concurrent(std::views::iota(0, 200), limit, [&](int i) -> Result<int, std::string> {
                     probe.call();
                     return i;
                   });
                 }).join();
    EXPECT_EQ(probe.max(), limit) << "from the worker, limit " << limit;
    ASSERT_TRUE(out.has_value());
    std::vector<int> expected(200);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*out, expected);
  }
}

// Past the process-wide cap a fan-out gets fewer helpers, or none, and the
// calling threads work the items themselves.
TEST(Concurrent, ProcessWideCapOnPoolThreads) {
  ASSERT_TRUE(eventually([] { return Runtime::io_threads_alive() == 0; }));
  Runtime rt(1);
  {
    IoCapScope cap(3);
    InFlightProbe probe(4);
    rt.block_on([&] { for_each_concurrent(std::views::iota(0, 40), 32, [&](int) { probe.call(); }); });
    EXPECT_EQ(probe.max(), 4u) << "caller and three pool threads";
    EXPECT_EQ(rt.io_thread_count(), 3u);
  }
  {
    // Nested fan-outs wanting far more helpers than the cap all finish, on the
    // three pool threads and the caller.
    IoCapScope cap(3);
    std::atomic<int> in_flight{0}, peak{0};
    std::atomic<size_t> alive_peak{0};
    auto leaf = [&](int v) {
      int now = ++in_flight;
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      size_t alive = Runtime::io_threads_alive();
      for (size_t seen = alive_peak.load(); alive > seen && !alive_peak.compare_exchange_weak(seen, alive);) {
      }
      std::this_thread::sleep_for(200us);
      --in_flight;
      return v;
    };
    auto total = rt.block_on([&] {
      auto sums = map_concurrent(std::views::iota(0, 8), 8, [&](int outer) {
        auto parts = map_concurrent(std::views::iota(0, 8), 8, [&](int inner) { return leaf(outer * 8 + inner); });
        return std::accumulate(parts.begin(), parts.end(), 0);
      });
      return std::accumulate(sums.begin(), sums.end(), 0);
    });
    EXPECT_EQ(total, 63 * 64 / 2);
    EXPECT_LE(peak.load(), 4);
    EXPECT_LE(alive_peak.load(), 3u);
  }
  {
    // No pool thread at all: every item on the calling thread, in order.
    IoCapScope cap(0);
    Runtime fresh(1);
    auto me = std::this_thread::get_id();
    std::vector<int> order;
    fresh.block_on([&] {
      for_each_concurrent(std::views::iota(0, 16), 16, [&](int i) {
        EXPECT_EQ(std::this_thread::get_id(), me);
        order.push_back(i);
      });
    });
    std::vector<int> expected(16);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(fresh.io_thread_count(), 0u);
  }
}

// Three levels of blocking fan-outs wanting about 1,000 helpers: the default
// cap holds and everything finishes.
TEST(Concurrent, NestedBlockingFanOutsPastTheDefaultCap) {
  Runtime rt(2);
  std::atomic<size_t> alive_peak{0};
  std::atomic<int> leaves{0};
  rt.block_on([&] {
    for_each_concurrent(std::views::iota(0, 4), 4, [&](int) {
      for_each_concurrent(std::views::iota(0, 16), 16, [&](int) {
        for_each_concurrent(std::views::iota(0, 16), 16, [&](int) {
          size_t alive = Runtime::io_threads_alive();
          for (size_t seen = alive_peak.load(); alive > seen && !alive_peak.compare_exchange_weak(seen, alive);) {
          }
          std::this_thread::sleep_for(2ms);
          leaves.fetch_add(1);
        });
      });
    });
  });
  EXPECT_EQ(leaves.load(), 4 * 16 * 16);
  EXPECT_LE(alive_peak.load(), Runtime::io_thread_cap());
  EXPECT_GT(alive_peak.load(), 16u);
}

TEST(Concurrent, IdlePoolThreadsExit) {
  Runtime rt(1);
  auto fan_out = [&](size_t limit) {
    // Helpers return to the pool just after the fan-out returns.
    EXPECT_TRUE(eventually([&] { return rt.io_idle_thread_count() == rt.io_thread_count(); }));
    InFlightProbe probe(limit);
    rt.block_on([&] { for_each_concurrent(std::views::iota(0, int(limit)), limit, [&](int) { probe.call(); }); });
    return probe.max();
  };
  ASSERT_EQ(fan_out(8), 8u);
  EXPECT_EQ(rt.io_thread_count(), 7u);
  ASSERT_EQ(fan_out(8), 8u);
  EXPECT_EQ(rt.io_thread_count(), 7u) << "idle threads were not reused";

  // Steady light use keeps one thread busy; the others reach the timeout.
  rt.set_io_idle_timeout(30ms);
  EXPECT_TRUE(eventually([&] {
    EXPECT_EQ(fan_out(2), 2u);
    return rt.io_thread_count() == 1;
  })) << rt.io_thread_count()
      << " pool threads left";
  // A timeout set while threads idle applies to them too.
  rt.set_io_idle_timeout(10s);
  EXPECT_EQ(fan_out(4), 4u);
  EXPECT_EQ(rt.io_thread_count(), 3u);
  EXPECT_TRUE(eventually([&] { return rt.io_idle_thread_count() == 3; }));
  rt.set_io_idle_timeout(1ms);
  EXPECT_TRUE(eventually([&] { return rt.io_thread_count() == 0; }));
  EXPECT_TRUE(eventually([] { return Runtime::io_threads_alive() == 0; }));
  // And new ones start on demand.
  rt.set_io_idle_timeout(10s);
  EXPECT_EQ(fan_out(5), 5u);
  EXPECT_EQ(rt.io_thread_count(), 4u);
}

// The kernel's ids of the helper threads of one fan-out of 8 items, all in
// flight at once, ascending.
std::vector<pid_t> helper_tids(Runtime& rt) {
  InFlightProbe probe(8);
  std::mutex mutex;
  std::vector<pid_t> tids;
  const pid_t caller = ::gettid();
  rt.block_on([&] {
    for_each_concurrent(std::views::iota(0, 8), 8, [&](int) {
      probe.call();
      if (::gettid() == caller) return;
      std::lock_guard lock(mutex);
      tids.push_back(::gettid());
    });
  });
  std::ranges::sort(tids);
  return tids;
}

// True when the thread of this process with kernel id `tid` sleeps.
bool sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// The pool threads of a destroyed runtime serve the next runtime's fan-outs
// instead of new threads; between pools they count under no cap. A child
// of fork, which has none of them, starts threads of its own.
TEST(Concurrent, StoppedPoolThreadsServeTheNextRuntime) {
  std::vector<pid_t> first;
  {
    Runtime rt(1);
    first = helper_tids(rt);
    ASSERT_EQ(first.size(), 7u);
  }
  EXPECT_TRUE(eventually([] { return Runtime::io_threads_alive() == 0; }));
  // Parked: waiting for the next pool.
  ASSERT_TRUE(eventually([&] { return std::ranges::all_of(first, sleeping); }));
  {
    Runtime next(1);
    EXPECT_EQ(helper_tids(next), first) << "the next runtime's helpers are not the parked threads";
    EXPECT_EQ(next.io_thread_count(), 7u);
  }

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Parked threads of the parent would take the slots and never serve
    // them: the items would run on the caller alone, and the runtime's
    // shutdown would wait for them forever.
    bool served = false;
    {
      Runtime rt(1);
      served = helper_tids(rt).size() == 7;
    }
    std::_Exit(served ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kDeadlockGuard;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child's runtime did not shut down";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Concurrent, NestedFanOutOnOneBusyWorker) {
  Runtime rt(1);
  auto inner_sum = [](int outer) {
    auto parts = map_concurrent(std::views::iota(0, 8), 8, [outer](int i) {
      // spawn + join from inside, on top of the fan-out
      return spawn([outer, i] { return outer * 8 + i; }).join();
    });
    return std::accumulate(parts.begin(), parts.end(), 0);
  };
  auto run_outer = [&] {
    auto sums = map_concurrent(std::views::iota(0, 8), 8, inner_sum);
    return std::accumulate(sums.begin(), sums.end(), 0);
  };
  EXPECT_EQ(rt.block_on(run_outer), 63 * 64 / 2);
  EXPECT_EQ(rt.spawn(run_outer).join(), 63 * 64 / 2);
  // Three levels, unordered, from the worker itself.
  auto three = rt.spawn([] {
    auto mid = map_concurrent_unordered(std::views::iota(0, 4), 4, [](int) {
      auto leaf = map_concurrent(std::views::iota(0, 4), 4, [](int) {
        std::atomic<int> n{0};
        for_each_concurrent(std::views::iota(0, 4), 4, [&](int) { n.fetch_add(1); });
        return n.load();
      });
      return std::accumulate(leaf.begin(), leaf.end(), 0);
    });
    return std::accumulate(mid.begin(), mid.end(), 0);
  });
  EXPECT_EQ(three.join(), 64);
}

TEST(Concurrent, FanOutNeedsNoFreeWorker) {
  Runtime rt(1);
  Gate release;
  Gate started;
  auto blocker = rt.spawn([&] {
    started.open();
    return release.wait();
  });
  ASSERT_TRUE(started.wait());
  auto worker_busy = [&](size_t cap) {
    IoCapScope scope(cap);
    auto me = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    auto out = rt.block_on([&] {
      return map_concurrent(std::views::iota(0, 16), 4, [&](int i) {
        if (std::this_thread::get_id() != me) elsewhere.fetch_add(1);
        return i + 1;
      });
    });
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(out.back(), 16);
    return elsewhere.load();
  };
  // Pool threads help while the only worker is blocked; with none to be had
  // the caller does every item.
  EXPECT_EQ(worker_busy(0), 0);
  worker_busy(Runtime::io_thread_cap());
  // Returned while the only worker was still blocked.
  EXPECT_FALSE(release.is_open());
  release.open();
  EXPECT_TRUE(blocker.join()) << "a fan-out waited for the busy worker";
}

struct Fail {
  int item;
  friend bool operator==(const Fail&, const Fail&) = default;
};

// Items 30 and 60 fail. Item 30 (when helpers exist) waits until item 60 has
// failed, so the first error observed is 60's; the one reported must be 30's.
TEST(Concurrent, TryFormsReportTheEarliestFailingItem) {
  for (size_t workers : {0, 1, 4}) {
    for (size_t limit : {1, 4, 64}) {
      const bool racing = workers >= 1 && limit >= 2;
      Gate sixty_failed;
      std::atomic<int> calls{0};
      auto fn = [&](int i) -> Result<int, Fail> {
        calls.fetch_add(1);
        if (i == 60) {
          sixty_failed.open();
          return std::unexpected(Fail{60});
        }
        if (i == 30) {
          if (racing) {
            EXPECT_TRUE(sixty_failed.wait());
          }
          return std::unexpected(Fail{30});
        }
        return i;
      };
      std::vector<int> items(100);
      std::iota(items.begin(), items.end(), 0);
      std::string label = "workers " + std::to_string(workers) + " limit " + std::to_string(limit);
      auto ordered = run_with_workers(workers, [&] { return try_map_concurrent(items, limit, fn); });
      ASSERT_FALSE(ordered.has_value()) << label;
      EXPECT_EQ(ordered.error(), Fail{30}) << label;
      if (!racing) {
        EXPECT_EQ(calls.load(), 31) << label << ": items after the failure started";
      }
    }
  }
  // The other try_ forms, with a racing setup.
  Runtime rt(4);
  std::vector<int> items(100);
  std::iota(items.begin(), items.end(), 0);
  auto make_fn = [](Gate& sixty) {
    return [&sixty](int i) -> Result<int, Fail> {
      if (i == 60) {
        sixty.open();
        return std::unexpected(Fail{60});
      }
      if (i == 30) {
        EXPECT_TRUE(sixty.wait());
        return std::unexpected(Fail{30});
      }
      return i;
    };
  };
  {
    Gate sixty;
    auto r = rt.block_on([&] { return try_map_concurrent_unordered(items, 4, make_fn(sixty)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Fail{30});
  }
  {
    Gate sixty;
    auto fn = make_fn(sixty);
    auto r = rt.block_on([&] {
      return try_for_each_concurrent(items, 4, [&](int i) -> Result<void, Fail> {
        KV_TRY(fn(i));
        return {};
      });
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Fail{30});
  }
  // Success keeps input order.
  auto ok = rt.block_on([&] { return try_map_concurrent(items, 4, [](int i) -> Result<int, Fail> { return i * 2; }); });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 100u);
  EXPECT_EQ((*ok)[99], 198);
  EXPECT_TRUE(rt.block_on([&] {
                  return try_for_each_concurrent(items, 4, [](int) -> Result<void, Fail> { return {}; });
                }).has_value());
}

TEST(Concurrent, ExceptionReachesTheCallerAfterItemsInFlightSettle) {
  Runtime rt(4);
  Gate six_started;
  std::atomic<bool> five_threw{false};
  std::atomic<bool> six_done{false};
  std::atomic<int> calls{0};
  try {
    rt.block_on([&] {
      for_each_concurrent(std::views::iota(0, 100), 2, [&](int i) {
        calls.fetch_add(1);
        if (i == 5) {
          EXPECT_TRUE(six_started.wait());
          five_threw = true;
          panic("item 5 is broken");
        }
        if (i == 6) {
          six_started.open();
          while (!five_threw) std::this_thread::yield();
          std::this_thread::sleep_for(5ms);
          six_done = true;
        }
      });
    });
    ADD_FAILURE() << "the exception did not propagate";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "item 5 is broken");
    EXPECT_TRUE(six_done.load()) << "returned before the item in flight finished";
  }
  // The runtime is still usable.
  EXPECT_EQ(rt.block_on([] {
    return map_concurrent(std::vector{1, 2, 3}, 3, [](int i) { return i; });
  }),
            (std::vector{1, 2, 3}));
  // Without a runtime: the first item throws and nothing after it starts.
  calls = 0;
  EXPECT_THROW(map_concurrent(std::vector{1, 2, 3}, 2,
                              [&](int i) -> int {
                                calls.fetch_add(1);
                                throw std::runtime_error(std::to_string(i));
                              }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace runtime_test
}  // namespace kelvora
