#include "core/runtime.h"

#include <cstdio>
#include <deque>
#include <system_error>

namespace kelvora {
namespace detail {

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(size_t workers) : workers(workers) {}

  const size_t workers;
  std::atomic<Runtime*> owner{nullptr};  // null once the Runtime is being destroyed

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

JoinError::JoinError(std::exception_ptr panic) : panic_(std::move(panic)), message_(detail::exception_message(panic_)) {}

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

  bool inside = detail::t_current == core_.get();
  for (auto& w : workers_) {
    if (w.get_id() == std::this_thread::get_id()) inside = true;
  }
  for (auto& w : workers_) {
    if (inside) {
      w.detach();
    } else {
      w.join();
    }
  }
}

size_t Runtime::worker_count() const { return core_->workers; }

Runtime* Runtime::current() {
  auto* core = detail::t_current;
  return core ? core->owner.load() : nullptr;
}

}  // namespace kelvora
