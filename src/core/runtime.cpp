#include "core/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <deque>
#include <list>
#include <system_error>

namespace kelvora {
namespace detail {

namespace {

constexpr size_t kDefaultIoThreadCap = 512;
constexpr std::chrono::nanoseconds kDefaultIoIdleTimeout = std::chrono::seconds(10);

std::atomic<size_t> g_io_thread_cap{kDefaultIoThreadCap};
std::atomic<size_t> g_io_threads_alive{0};

// Takes one place under the process-wide cap.
bool reserve_io_thread() {
  size_t alive = g_io_threads_alive.load(std::memory_order_relaxed);
  while (alive < g_io_thread_cap.load(std::memory_order_relaxed)) {
    if (g_io_threads_alive.compare_exchange_weak(alive, alive + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void release_io_thread() { g_io_threads_alive.fetch_sub(1, std::memory_order_relaxed); }

// Threads of stopped pools (their runtime destroyed), kept for a while so the
// pool of the next runtime takes them instead of starting threads: a handle
// opened per call would otherwise start its fan-out helpers afresh each time.
// A parked thread holds no pool and no place under the cap; it exits once
// parked for the default idle timeout. Never destroyed: parked threads may
// outlive static destruction.
class ThreadReserve {
 public:
  static ThreadReserve& get() { return *instance(); }

  // Hands `job` to the most recently parked thread; false when none.
  bool adopt(std::function<bool()>& job) {
    std::lock_guard lock(mutex_);
    if (parked_.empty()) return false;
    Parked* parked = parked_.back();
    parked_.pop_back();
    parked->job = std::move(job);
    parked->cv.notify_one();
    return true;
  }

  // Waits for a job on the calling thread; the job, or an empty function
  // once the wait timed out.
  std::function<bool()> park() {
    Parked parked;
    std::unique_lock lock(mutex_);
    parked_.push_back(&parked);
    const auto deadline = std::chrono::steady_clock::now() + kDefaultIoIdleTimeout;
    while (!parked.job && parked.cv.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    if (!parked.job) parked_.erase(std::find(parked_.begin(), parked_.end(), &parked));
    return std::move(parked.job);
  }

 private:
  struct Parked {
    std::condition_variable cv;
    std::function<bool()> job;
  };

  static ThreadReserve*& instance() {
    static ThreadReserve* reserve = [] {
      // A child of fork has none of its parent's parked threads.
      pthread_atfork(nullptr, nullptr, [] { instance() = new ThreadReserve; });
      return new ThreadReserve;
    }();
    return reserve;
  }

  std::mutex mutex_;
  std::vector<Parked*> parked_;  // most recently parked last
};

// A thread that serves pools: `job` first, then, each time it leaves a
// stopped pool, whatever pool adopts it while it is parked.
void serve_pools(std::function<bool()> job) {
  while (job) {
    // True when the thread left a stopped pool rather than timing out idle.
    const bool stopped = job();
    job = nullptr;  // releases the pool
    if (!stopped) return;
    job = ThreadReserve::get().park();
  }
}

}  // namespace

// The elastic pool behind fan-out helpers. Each thread has its own slot; a
// task is handed straight to one thread, never queued. Idle threads are reused
// last-idle-first, so a pool larger than the load shrinks: the threads at the
// bottom of the idle stack reach the timeout and exit. A new slot takes a
// parked thread of a stopped pool where there is one, else a new thread; a
// stopped pool's threads park.
//
// Threads hold the pool (shared_ptr) while they serve it, so a pool whose
// runtime was destroyed from inside lives until its last thread has left.
class IoPool : public std::enable_shared_from_this<IoPool> {
 public:
  IoPool() = default;
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  bool submit(std::shared_ptr<TaskBase> task) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!idle_.empty()) {
      Slot* slot = idle_.back();
      idle_.pop_back();
      slot->task = std::move(task);
      slot->cv.notify_one();
      return true;
    }
    if (!reserve_io_thread()) return false;
    if (start_thread(std::move(task))) return true;
    release_io_thread();
    return false;
  }

  size_t thread_count() {
    std::lock_guard lock(mutex_);
    return live_.size();
  }

  size_t idle_count() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  void set_idle_timeout(std::chrono::nanoseconds timeout) {
    std::lock_guard lock(mutex_);
    idle_timeout_ = std::max(timeout, std::chrono::nanoseconds(0));
    for (Slot* slot : idle_) slot->cv.notify_one();
  }

  bool owns_thread(std::thread::id id) {
    std::lock_guard lock(mutex_);
    for (auto& slot : live_) {
      if (slot->thread == id) return true;
    }
    return false;
  }

  // Takes no more tasks; idle threads leave, busy ones once their task is done.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Slot* slot : idle_) slot->cv.notify_one();
  }

  // After stop(): waits until every thread has left.
  void join() {
    std::unique_lock lock(mutex_);
    exit_cv_.wait(lock, [&] { return live_.empty(); });
  }

 private:
  struct Slot {
    std::condition_variable cv;
    std::shared_ptr<TaskBase> task;                   // handed over, not yet taken
    std::thread::id thread;                           // set once the thread serves the slot
    std::list<std::unique_ptr<Slot>>::iterator self;  // in live_
  };

  // Under the lock. The thread waits for the lock before it reads its slot.
  bool start_thread(std::shared_ptr<TaskBase> task) {
    live_.push_back(std::make_unique<Slot>());
    auto it = std::prev(live_.end());
    Slot* slot = it->get();
    slot->self = it;
    slot->task = std::move(task);
    std::function<bool()> job = [self = shared_from_this(), slot] { return self->serve(slot); };
    if (ThreadReserve::get().adopt(job)) return true;
    try {
      std::thread(serve_pools, std::move(job)).detach();
    } catch (const std::system_error&) {
      live_.erase(it);
      return false;
    }
    return true;
  }

  // Serves `slot` until the pool stops (true) or the thread idled out (false).
  bool serve(Slot* slot) {
    std::unique_lock lock(mutex_);
    slot->thread = std::this_thread::get_id();
    for (;;) {
      if (slot->task) {
        auto task = std::move(slot->task);
        lock.unlock();
        if (task->try_claim()) task->run();
        task.reset();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      idle_.push_back(slot);
      auto since = std::chrono::steady_clock::now();
      while (!slot->task && !stopping_) {
        auto deadline = since + idle_timeout_;
        if (std::chrono::steady_clock::now() >= deadline) break;
        slot->cv.wait_until(lock, deadline);
      }
      if (!slot->task) {
        // Timed out or stopping: nobody picked this slot, so it is still idle.
        idle_.erase(std::find(idle_.begin(), idle_.end(), slot));
        break;
      }
    }
    const bool stopped = stopping_;
    live_.erase(slot->self);
    release_io_thread();
    exit_cv_.notify_all();
    return stopped;
  }

  std::mutex mutex_;
  std::condition_variable exit_cv_;
  std::list<std::unique_ptr<Slot>> live_;
  std::vector<Slot*> idle_;  // most recently idle last
  std::chrono::nanoseconds idle_timeout_ = kDefaultIoIdleTimeout;
  bool stopping_ = false;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(size_t workers) : workers(workers) {}

  const size_t workers;
  std::atomic<Runtime*> owner{nullptr};  // null once the Runtime is being destroyed
  const std::shared_ptr<IoPool> io = std::make_shared<IoPool>();

  std::mutex mutex;
  std::condition_variable queue_cv;
  std::deque<std::shared_ptr<TaskBase>> queue;
  bool stopping = false;
};

namespace {

thread_local RuntimeCore* t_current = nullptr;

// Sets the thread's current runtime for a scope.
class CurrentScope {
 public:
  explicit CurrentScope(RuntimeCore* core) : previous_(t_current) { t_current = core; }
  ~CurrentScope() { t_current = previous_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  RuntimeCore* previous_;
};

void worker_main(std::shared_ptr<RuntimeCore> core) {
  CurrentScope scope(core.get());
  for (;;) {
    std::shared_ptr<TaskBase> task;
    {
      std::unique_lock lock(core->mutex);
      core->queue_cv.wait(lock, [&] { return core->stopping || !core->queue.empty(); });
      if (core->stopping) return;
      task = std::move(core->queue.front());
      core->queue.pop_front();
    }
    // A joiner may have claimed it first; then it is theirs.
    if (task->try_claim()) task->run();
  }
}

std::string exception_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

RuntimeCore* current_core_raw() { return t_current; }

std::shared_ptr<RuntimeCore> current_core() { return t_current ? t_current->shared_from_this() : nullptr; }

size_t worker_count(const RuntimeCore& core) { return core.workers; }

bool submit(RuntimeCore& core, std::shared_ptr<TaskBase> task) {
  {
    std::lock_guard lock(core.mutex);
    if (core.stopping) return false;
    core.queue.push_back(std::move(task));
  }
  core.queue_cv.notify_one();
  return true;
}

bool submit_io(RuntimeCore& core, std::shared_ptr<TaskBase> task) { return core.io->submit(std::move(task)); }

TaskBase::TaskBase(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}

TaskBase::~TaskBase() {
  // A detached task that panicked has nobody to report to: say so rather
  // than lose a bug.
  if (exception_) {
    std::fprintf(stderr, "kelvora: a detached task panicked: %s\n", exception_message(exception_).c_str());
  }
}

bool TaskBase::try_claim() {
  int expected = kPending;
  return state_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

void TaskBase::run() {
  {
    // The task's runtime is current while it runs, also when a joiner on
    // another thread runs it.
    CurrentScope scope(core_.get());
    try {
      invoke();
    } catch (...) {
      exception_ = std::current_exception();
    }
    drop_closure();
  }
  mark_done();
}

void TaskBase::cancel() {
  drop_closure();
  mark_done();
}

void TaskBase::complete() {
  if (try_claim()) {
    run();
    return;
  }
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return done_; });
}

bool TaskBase::finished() const { return state_.load(std::memory_order_acquire) == kDone; }

void TaskBase::mark_done() {
  core_.reset();
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    state_.store(kDone, std::memory_order_release);
  }
  done_cv_.notify_all();
}

BlockOnScope::BlockOnScope(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {
  if (t_current != nullptr) {
    panic(
        "Cannot start a runtime from within a runtime. This happens because a function (like `block_on`) "
        "attempted to block the current thread while the thread is being used to drive asynchronous tasks.");
  }
  t_current = core_.get();
}

BlockOnScope::~BlockOnScope() { t_current = nullptr; }

}  // namespace detail

JoinError::JoinError(std::exception_ptr panic)
    : panic_(std::move(panic)), message_(detail::exception_message(panic_)) {}

std::string JoinError::display() const { return "task panicked: " + message_; }

Runtime::Runtime(size_t worker_threads) {
  if (worker_threads == 0) panic("a runtime needs at least one worker thread");
  core_ = std::make_shared<detail::RuntimeCore>(worker_threads);
  core_->owner.store(this);
  workers_.reserve(worker_threads);
  try {
    for (size_t i = 0; i < worker_threads; ++i) workers_.emplace_back(detail::worker_main, core_);
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(core_->mutex);
      core_->stopping = true;
    }
    core_->queue_cv.notify_all();
    for (auto& w : workers_) w.join();
    panic(std::string("cannot start runtime worker threads: ") + e.what());
  }
}

Runtime::~Runtime() {
  std::deque<std::shared_ptr<detail::TaskBase>> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    dropped.swap(core_->queue);
  }
  core_->owner.store(nullptr);
  core_->queue_cv.notify_all();
  // Unstarted tasks: detached ones die here; joinable ones stay pending for
  // their joiners.
  dropped.clear();

  bool inside = detail::t_current == core_.get() || core_->io->owns_thread(std::this_thread::get_id());
  for (auto& w : workers_) {
    if (w.get_id() == std::this_thread::get_id()) inside = true;
  }
  // The pool first: its idle threads exit at once, and fan-outs still running
  // on the workers get no new helpers.
  core_->io->stop();
  for (auto& w : workers_) {
    if (inside) {
      w.detach();
    } else {
      w.join();
    }
  }
  if (!inside) core_->io->join();
}

size_t Runtime::worker_count() const { return core_->workers; }

size_t Runtime::io_thread_count() const { return core_->io->thread_count(); }

size_t Runtime::io_idle_thread_count() const { return core_->io->idle_count(); }

void Runtime::set_io_idle_timeout(std::chrono::nanoseconds timeout) { core_->io->set_idle_timeout(timeout); }

size_t Runtime::io_thread_cap() { return detail::g_io_thread_cap.load(); }

void Runtime::set_io_thread_cap(size_t cap) { detail::g_io_thread_cap.store(cap); }

size_t Runtime::io_threads_alive() { return detail::g_io_threads_alive.load(); }

Runtime* Runtime::current() {
  auto* core = detail::t_current;
  return core ? core->owner.load() : nullptr;
}

}  // namespace kelvora
