// The runtime: a fixed pool of worker threads, tasks with join handles, and
// bounded fan-out over a range ("at most N in flight").
//
// Waiting rule: a thread never waits for work that is only queued. Joining a
// task that has not started runs it on the joining thread; a fan-out's calling
// thread handles items itself and waits only for items that other threads are
// already running. So nested use cannot deadlock a fixed pool, even when every
// worker is busy.
//
// Shutdown (destroying a Runtime): the pool stops taking tasks from its queue.
// Tasks already running finish. Tasks still queued are dropped from the queue
// unrun: a detached one is destroyed, never run; one whose JoinHandle is still
// held stays pending and runs on the thread that joins it, like any unstarted
// task. Tasks spawned on a runtime that is shutting down are never queued (same
// rule): such a task, and one run by its joiner after shutdown, still has its
// runtime as the current one, so its own spawns run when joined and its
// fan-outs run on its thread alone. The destructor joins the workers; destroyed
// from inside the runtime (one of its workers, a task it runs, or its
// block_on), it detaches them instead and each exits once its current task is
// done. A running task that never ends (say, blocked on a channel nobody
// closes) keeps the destructor waiting: close what tasks wait on first.
//
// A detached task that throws has nobody to tell; the exception is reported on
// stderr when the task is destroyed.
//
// I/O pool: besides its fixed workers, a runtime keeps an elastic pool of
// threads for the helpers of fan-outs, whose items usually block on I/O.
// Threads join on demand (parked ones of stopped pools first) and exit once
// idle for the idle timeout (10 s by default). A process-wide cap bounds the
// pool threads of all runtimes together; past it a fan-out gets fewer helpers
// (none, at worst) and its calling thread works the items itself. Shutdown
// stops the pool: its threads leave once done with their helper work (and the
// destructor waits for that unless run inside); they park for 10 s.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "core/result.h"

namespace kelvora {

class Runtime;
template <class T>
class JoinHandle;

// A task ended by throwing (a panic). Holds what it threw.
class JoinError {
 public:
  explicit JoinError(std::exception_ptr panic);

  const std::exception_ptr& panic() const { return panic_; }
  // what() of the thrown exception, or "unknown exception".
  const std::string& message() const { return message_; }
  // "task panicked: {message}"
  std::string display() const;
  // Rethrows what the task threw.
  [[noreturn]] void resume() const { std::rethrow_exception(panic_); }

 private:
  std::exception_ptr panic_;
  std::string message_;
};

namespace detail {

class RuntimeCore;

// One unit of work. Exactly one thread claims it: the worker that takes it
// from the queue, or a joiner that finds it not yet started.
class TaskBase {
 public:
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;
  virtual ~TaskBase();

  // Pending -> running; true when the caller now owns running (or cancelling) it.
  bool try_claim();
  // Runs a claimed task with its runtime as the thread's current one; records
  // a thrown exception instead of letting it escape.
  void run();
  // Finishes a claimed task without running it; its closure is destroyed.
  void cancel();
  // Runs the task here when it has not started, otherwise waits for it.
  void complete();
  bool finished() const;

 protected:
  explicit TaskBase(std::shared_ptr<RuntimeCore> core);
  virtual void invoke() = 0;
  virtual void drop_closure() = 0;

  std::exception_ptr exception_;  // until taken by the joiner

 private:
  void mark_done();

  enum : int { kPending, kRunning, kDone };
  std::atomic<int> state_{kPending};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::shared_ptr<RuntimeCore> core_;  // released once the task is done
};

template <class T>
class TaskResult : public TaskBase {
 public:
  using TaskBase::TaskBase;
  // After complete(): the task's value, or its exception.
  Result<T, JoinError> take() {
    // Moved out: the task (maybe freed on a worker) no longer shares it.
    if (exception_) return std::unexpected(JoinError(std::exchange(exception_, nullptr)));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value_);
    }
  }

 protected:
  struct Empty {};
  [[no_unique_address]] std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> value_;
};

template <class T, class F>
class Task final : public TaskResult<T> {
 public:
  template <class G>
  Task(std::shared_ptr<RuntimeCore> core, G&& fn) : TaskResult<T>(std::move(core)), fn_(std::forward<G>(fn)) {}

 private:
  void invoke() override {
    if constexpr (std::is_void_v<T>) {
      std::invoke(std::move(*fn_));
    } else {
      this->value_.emplace(std::invoke(std::move(*fn_)));
    }
  }
  void drop_closure() override { fn_.reset(); }

  std::optional<F> fn_;
};

// The current thread's runtime (a worker's own, a block_on's, or that of the
// task it runs), or null.
RuntimeCore* current_core_raw();
std::shared_ptr<RuntimeCore> current_core();
size_t worker_count(const RuntimeCore& core);
// Queues a task unless the runtime is shutting down; false when not queued.
bool submit(RuntimeCore& core, std::shared_ptr<TaskBase> task);
// Hands a task to a thread of the runtime's I/O pool: an idle one, else a new
// one while the process-wide cap allows. False (the task stays unclaimed) when
// no thread is available or the runtime is shutting down.
bool submit_io(RuntimeCore& core, std::shared_ptr<TaskBase> task);

template <class F>
using SpawnResult = std::invoke_result_t<std::decay_t<F>&&>;

// A task not yet handed to any thread.
template <class F>
std::shared_ptr<TaskResult<SpawnResult<F>>> new_task(std::shared_ptr<RuntimeCore> core, F&& fn) {
  using T = SpawnResult<F>;
  static_assert(!std::is_reference_v<T>, "a task returns a value, not a reference");
  return std::make_shared<Task<T, std::decay_t<F>>>(std::move(core), std::forward<F>(fn));
}

template <class F>
std::shared_ptr<TaskResult<SpawnResult<F>>> make_task(std::shared_ptr<RuntimeCore> core, F&& fn) {
  auto task = new_task(core, std::forward<F>(fn));
  submit(*core, task);
  return task;
}

// Makes a thread the runtime's current one for a block_on; restores on exit.
class BlockOnScope {
 public:
  explicit BlockOnScope(std::shared_ptr<RuntimeCore> core);
  ~BlockOnScope();
  BlockOnScope(const BlockOnScope&) = delete;
  BlockOnScope& operator=(const BlockOnScope&) = delete;

 private:
  std::shared_ptr<RuntimeCore> core_;  // keeps the core alive even if the Runtime dies inside
};

}  // namespace detail

// Owner of a spawned task. join() waits for it; dropping the handle detaches
// the task, which still runs (its state is shared with the runtime).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> task) : task_(std::move(task)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // False for a default-made, moved-from, joined or detached handle.
  bool valid() const { return task_ != nullptr; }
  bool is_finished() const { return task_ && task_->finished(); }

  // The task's value. A task that has not started runs here, on the joining
  // thread; a running one is waited for. Rethrows what the task threw.
  T join() {
    auto r = try_join();
    if (!r.has_value()) r.error().resume();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // As join(), but a task that threw gives a JoinError.
  Result<T, JoinError> try_join() {
    if (!task_) panic("join of an empty JoinHandle");
    auto task = std::move(task_);
    task->complete();
    return task->take();
  }

  // Lets the task run on without an owner.
  void detach() { task_.reset(); }

 private:
  std::shared_ptr<detail::TaskResult<T>> task_;
};

class Runtime {
 public:
  // A pool of `worker_threads` threads (at least 1; 0 is a panic).
  explicit Runtime(size_t worker_threads);
  // See the shutdown notes at the top of this file.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  size_t worker_count() const;

  // Threads of this runtime's I/O pool, busy or idle.
  size_t io_thread_count() const;
  // Of those, the ones waiting for work.
  size_t io_idle_thread_count() const;
  // How long an I/O pool thread stays idle before it exits (10 s by default).
  // Applies to threads already idle too.
  void set_io_idle_timeout(std::chrono::nanoseconds timeout);

  // The process-wide cap on I/O pool threads of all runtimes together (512 by
  // default). Lowering it stops no thread; new ones start only below it.
  static size_t io_thread_cap();
  static void set_io_thread_cap(size_t cap);
  // Threads serving I/O pools in the process (parked ones not counted).
  static size_t io_threads_alive();

  // The current thread's runtime: set on its workers, inside block_on and
  // while a task of the runtime runs; null elsewhere and once the runtime is
  // being destroyed.
  static Runtime* current();

  // Runs fn on the calling thread with this runtime as the current one and
  // returns its result. Panics when the thread already is inside a runtime
  // (inside block_on, on a worker, or in a task).
  template <class F>
  decltype(auto) block_on(F&& fn) {
    detail::BlockOnScope scope(core_);
    return std::invoke(std::forward<F>(fn));
  }

  // Queues fn on this runtime from any thread.
  template <class F>
  JoinHandle<detail::SpawnResult<F>> spawn(F&& fn) {
    return JoinHandle<detail::SpawnResult<F>>(detail::make_task(core_, std::forward<F>(fn)));
  }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
  std::vector<std::thread> workers_;
};

// Queues fn on the current runtime; panics outside a runtime. fn is moved into
// the task: whatever it uses after the caller returns it must own.
template <class F>
JoinHandle<detail::SpawnResult<F>> spawn(F&& fn) {
  auto core = detail::current_core();
  if (!core) panic("spawn called outside a runtime");
  return JoinHandle<detail::SpawnResult<F>>(detail::make_task(std::move(core), std::forward<F>(fn)));
}

// ---------------------------------------------------------------------------
// Bounded fan-out.
//
// for_each_concurrent(items, max_in_flight, fn) calls fn(item) for every item
// of a forward range with at most max_in_flight calls running at once (0 counts
// as 1). The calling thread handles items itself; helpers from the current
// runtime's I/O pool join in, up to max_in_flight - 1 of them (one fewer than
// the items) whatever the worker count, so blocking calls overlap up to the
// limit. Past the process-wide cap on pool threads there are fewer helpers, or
// none, and the calling thread works the items regardless. Helpers that have
// not started when the items are done are cancelled, never waited for. With no
// current runtime every call runs on the calling thread, in input order. fn is
// called from several threads at once.
//
// map_concurrent returns fn's results in input order; map_concurrent_unordered
// in completion order.
//
// The try_ forms take an fn returning Result<V, E>. After an item fails no new
// item starts; items in flight finish. The error returned is the one of the
// earliest failing item in input order, which is the error a sequential loop
// would return (every earlier item has run by then).
//
// An exception thrown by fn stops the starting of new items; once the items in
// flight have finished, the first exception observed is rethrown to the caller
// (ahead of any error of a try_ form).
// ---------------------------------------------------------------------------

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class V, class E>
struct IsExpected<std::expected<V, E>> : std::true_type {};

// State shared by the calling thread and the helpers of one fan-out. Items are
// handed out in input order under the mutex. `process` lives in the caller's
// frame; it is reached only by a participant holding a claimed item, and the
// caller returns only after the last claimed item is done.
template <class It, class Sent, class Process>
class FanOut {
 public:
  FanOut(It first, Sent last, Process* process) : next_(std::move(first)), last_(std::move(last)), process_(process) {}

  // Handles items until none is left or the fan-out stopped.
  void work() {
    std::unique_lock lock(mutex_);
    while (!stopped_ && next_ != last_) {
      It it = next_;
      ++next_;
      size_t index = index_++;
      ++in_flight_;
      lock.unlock();
      bool go_on = false;
      std::exception_ptr thrown;
      try {
        go_on = (*process_)(index, it);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !exception_) exception_ = std::move(thrown);
      if (!go_on) stopped_ = true;
      if (--in_flight_ == 0) idle_cv_.notify_all();
    }
  }

  // Stops handing out items and waits for those in flight. Returns the first
  // exception thrown by an item, if any.
  std::exception_ptr finish() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    idle_cv_.wait(lock, [&] { return in_flight_ == 0; });
    return std::exchange(exception_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_cv_;
  It next_;
  Sent last_;
  size_t index_ = 0;
  size_t in_flight_ = 0;
  bool stopped_ = false;
  std::exception_ptr exception_;
  Process* process_;
};

// Runs process(index, iterator) -> bool (false: stop) over the items.
template <class R, class Process>
void fan_out(R& items, size_t max_in_flight, Process& process) {
  using It = std::ranges::iterator_t<R>;
  using Sent = std::ranges::sentinel_t<R>;
  using State = FanOut<It, Sent, Process>;
  auto state = std::make_shared<State>(std::ranges::begin(items), std::ranges::end(items), &process);

  std::vector<std::shared_ptr<TaskBase>> helpers;
  // Cancels helpers that never started and waits for items in flight, also
  // when leaving by an exception.
  struct Settle {
    State& state;
    std::vector<std::shared_ptr<TaskBase>>& helpers;
    bool done = false;
    std::exception_ptr run() {
      done = true;
      for (auto& h : helpers) {
        if (h->try_claim()) h->cancel();
      }
      return state.finish();
    }
    ~Settle() {
      if (!done) (void)run();
    }
  } settle{*state, helpers};

  size_t limit = std::max<size_t>(max_in_flight, 1);
  if (limit > 1) {
    if (auto core = current_core()) {
      size_t n = static_cast<size_t>(std::ranges::distance(items));
      size_t wanted = std::min(limit - 1, n > 0 ? n - 1 : 0);
      helpers.reserve(wanted);
      for (size_t i = 0; i < wanted; ++i) {
        auto helper = new_task(core, [state] { state->work(); });
        if (!submit_io(*core, helper)) break;
        helpers.push_back(std::move(helper));
      }
    }
  }

  state->work();
  if (auto thrown = settle.run()) std::rethrow_exception(thrown);
}

// Keeps the error of the earliest failing item.
template <class E>
class FirstError {
 public:
  void offer(size_t index, E error) {
    std::lock_guard lock(mutex_);
    if (!error_ || index < index_) {
      index_ = index;
      error_.emplace(std::move(error));
    }
  }
  // Only after the fan-out finished.
  std::optional<E>& get() { return error_; }

 private:
  std::mutex mutex_;
  size_t index_ = 0;
  std::optional<E> error_;
};

template <class R>
using ItemRef = std::ranges::range_reference_t<R>;
template <class R, class Fn>
using CallResult = std::invoke_result_t<Fn&, ItemRef<R>>;

template <class R>
size_t range_count(R& items) {
  return static_cast<size_t>(std::ranges::distance(items));
}

}  // namespace detail

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> void for_each_concurrent(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  static_assert(!detail::IsExpected<std::remove_cvref_t<detail::CallResult<Range, Fn>>>::value,
                "fn returns a Result: use try_for_each_concurrent");
  auto process = [&fn](size_t, const std::ranges::iterator_t<Range>& it) {
    std::invoke(fn, *it);
    return true;
  };
  detail::fan_out(items, max_in_flight, process);
}

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> auto map_concurrent(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  using V = std::remove_cvref_t<detail::CallResult<Range, Fn>>;
  static_assert(!std::is_void_v<V>, "map_concurrent needs fn to return a value");
  std::vector<std::optional<V>> slots(detail::range_count(items));
  auto process = [&](size_t index, const std::ranges::iterator_t<Range>& it) {
    slots[index].emplace(std::invoke(fn, *it));
    return true;
  };
  detail::fan_out(items, max_in_flight, process);
  std::vector<V> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> auto map_concurrent_unordered(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  using V = std::remove_cvref_t<detail::CallResult<Range, Fn>>;
  static_assert(!std::is_void_v<V>, "map_concurrent_unordered needs fn to return a value");
  std::mutex mutex;
  std::vector<V> out;
  auto process = [&](size_t, const std::ranges::iterator_t<Range>& it) {
    V v = std::invoke(fn, *it);
    std::lock_guard lock(mutex);
    out.push_back(std::move(v));
    return true;
  };
  detail::fan_out(items, max_in_flight, process);
  return out;
}

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> auto try_for_each_concurrent(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  using Ret = std::remove_cvref_t<detail::CallResult<Range, Fn>>;
  static_assert(detail::IsExpected<Ret>::value, "try_for_each_concurrent needs fn to return a Result");
  using E = typename Ret::error_type;
  detail::FirstError<E> first;
  auto process = [&](size_t index, const std::ranges::iterator_t<Range>& it) {
    Ret r = std::invoke(fn, *it);
    if (r.has_value()) return true;
    first.offer(index, std::move(r).error());
    return false;
  };
  detail::fan_out(items, max_in_flight, process);
  Result<void, E> out;
  if (first.get()) out = std::unexpected(std::move(*first.get()));
  return out;
}

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> auto try_map_concurrent(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  using Ret = std::remove_cvref_t<detail::CallResult<Range, Fn>>;
  static_assert(detail::IsExpected<Ret>::value, "try_map_concurrent needs fn to return a Result");
  using V = typename Ret::value_type;
  using E = typename Ret::error_type;
  static_assert(!std::is_void_v<V>, "try_map_concurrent needs fn to return a value: use try_for_each_concurrent");
  detail::FirstError<E> first;
  std::vector<std::optional<V>> slots(detail::range_count(items));
  auto process = [&](size_t index, const std::ranges::iterator_t<Range>& it) {
    Ret r = std::invoke(fn, *it);
    if (!r.has_value()) {
      first.offer(index, std::move(r).error());
      return false;
    }
    slots[index].emplace(std::move(*r));
    return true;
  };
  detail::fan_out(items, max_in_flight, process);
  if (first.get()) return Result<std::vector<V>, E>(std::unexpect, std::move(*first.get()));
  std::vector<V> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return Result<std::vector<V>, E>(std::move(out));
}

template <std::ranges::forward_range R, class Fn>
requires std::invocable < Fn&, detail::ItemRef < std::remove_reference_t<R>
& >> auto try_map_concurrent_unordered(R&& items, size_t max_in_flight, Fn&& fn) {
  using Range = std::remove_reference_t<R>&;
  using Ret = std::remove_cvref_t<detail::CallResult<Range, Fn>>;
  static_assert(detail::IsExpected<Ret>::value, "try_map_concurrent_unordered needs fn to return a Result");
  using V = typename Ret::value_type;
  using E = typename Ret::error_type;
  static_assert(!std::is_void_v<V>, "try_map_concurrent_unordered needs fn to return a value");
  detail::FirstError<E> first;
  std::mutex mutex;
  std::vector<V> out;
  auto process = [&](size_t index, const std::ranges::iterator_t<Range>& it) {
    Ret r = std::invoke(fn, *it);
    if (!r.has_value()) {
      first.offer(index, std::move(r).error());
      return false;
    }
    std::lock_guard lock(mutex);
    out.push_back(std::move(*r));
    return true;
  };
  detail::fan_out(items, max_in_flight, process);
  if (first.get()) return Result<std::vector<V>, E>(std::unexpect, std::move(*first.get()));
  return Result<std::vector<V>, E>(std::move(out));
}

}  // namespace kelvora
