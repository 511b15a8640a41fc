// Blocking synchronisation: a FIFO multi-permit Semaphore, a BoundedChannel
// with sender and receiver ends, and PoisonMutex, a mutex that remembers a
// panic (exception) thrown while it was held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error_fields.h"
#include "core/panic.h"
#include "core/result.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Semaphore

struct SemaphoreErrorSpec {
  // Closed: the semaphore was closed. ExceedsCapacity: more permits were
  // asked for than the semaphore has in all; such a request could never be
  // granted. NoPermits (try_acquire only): the permits are not free now (or
  // others wait first).
  KELVORA_ERROR_KINDS(Closed, ExceedsCapacity, NoPermits);
  KELVORA_ERROR_KIND_STRUCT(ExceedsCapacity, (size_t, requested, 0), (size_t, capacity, 0));
  using Fields = std::variant<std::monostate, ExceedsCapacity>;
};

class SemaphoreError : public ErrorFamily<SemaphoreError, SemaphoreErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static SemaphoreError closed() { return SemaphoreError(Kind::Closed); }
  static SemaphoreError exceeds_capacity(size_t requested, size_t capacity) {
    return SemaphoreError(ExceedsCapacity{requested, capacity});
  }
  static SemaphoreError no_permits() { return SemaphoreError(Kind::NoPermits); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(SemaphoreError);
};

class Semaphore;

// Permits taken from a Semaphore; returned when the permit is destroyed (or
// released early). Movable, not copyable. A permit from acquire() needs its
// semaphore to outlive it; one from acquire_owned() keeps it alive itself.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  size_t count() const { return count_; }
  // Returns the permits now; the permit then holds none.
  void release();
  // Keeps the permits taken (the semaphore never gets them back through this
  // permit); returns how many there were.
  size_t forget();

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* semaphore, std::shared_ptr<Semaphore> owner, size_t count)
      : semaphore_(semaphore), owner_(std::move(owner)), count_(count) {}

  Semaphore* semaphore_ = nullptr;
  std::shared_ptr<Semaphore> owner_;
  size_t count_ = 0;
};

// A counting semaphore that grants several permits in one step. Waiters are
// served strictly in arrival order: a large request at the head holds back
// later small ones until it is granted, so no request starves and two large
// requests never each hold part of what they need.
//
// A request for more permits than the semaphore has in all (its capacity)
// fails at once with ExceedsCapacity rather than waiting forever; callers that
// want "as much as there is" clamp to capacity() themselves. Requests for 0
// permits succeed at once. After close(), every acquire fails with Closed,
// including those already waiting; permits held stay valid and may still be
// released.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : available_(permits), capacity_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until n permits can be taken together, then takes them.
  Result<SemaphorePermit, SemaphoreError> acquire(size_t n);
  // Takes n permits only if they are free now and nobody waits before.
  Result<SemaphorePermit, SemaphoreError> try_acquire(size_t n);
  // As above; the permit shares ownership of the semaphore.
  static Result<SemaphorePermit, SemaphoreError> acquire_owned(std::shared_ptr<Semaphore> semaphore, size_t n);
  static Result<SemaphorePermit, SemaphoreError> try_acquire_owned(std::shared_ptr<Semaphore> semaphore, size_t n);

  // Returns n permits taken earlier (see SemaphorePermit::forget). Returning
  // more than are out is a panic.
  void release(size_t n);
  // Adds n new permits; the capacity grows by n.
  void add_permits(size_t n);

  void close();
  bool is_closed() const;
  size_t available() const;
  size_t capacity() const;
  // Number of acquire calls waiting now.
  size_t waiting() const;

 private:
  struct Waiter {
    size_t n;
    bool granted = false;
  };

  Result<void, SemaphoreError> take(size_t n, bool wait);
  void grant_waiters();  // with mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Waiter*> waiters_;
  size_t available_;
  size_t capacity_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// BoundedChannel

// The channel refused a value; it comes back.
template <class T>
struct SendError {
  T value;
  std::string display() const { return "sending on a closed channel"; }
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
  std::string display() const { return kind == Kind::Full ? "no available capacity" : "sending on a closed channel"; }
};

enum class TryRecvError { Empty, Closed };

// A FIFO queue of at most `capacity` values between threads. Each side closes
// on its own:
// - closing the sending side: sends fail; the receiver still gets the values
//   already queued, then sees the end (recv returns nullopt);
// - closing the receiving side: sends fail at once (blocked ones wake and get
//   their value back); values already queued can still be received.
//
// Usually used through its ends, made by open(): copies of a Sender share the
// sending side, which closes when the last one is destroyed; the Receiver is
// unique, and destroying it closes the receiving side and drops what is queued.
template <class T>
class BoundedChannel {
 public:
  class Sender;
  class Receiver;

  // A channel and its two ends. capacity 0 is a panic.
  static std::pair<Sender, Receiver> open(size_t capacity) {
    auto channel = std::make_shared<BoundedChannel>(capacity);
    channel->senders_ = 1;
    return {Sender(channel), Receiver(channel)};
  }

  explicit BoundedChannel(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) panic("a bounded channel needs a capacity of at least 1");
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while the channel is full. Fails, giving the value back, once either
  // side is closed.
  Result<void, SendError<T>> send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_locked() || queue_.size() < capacity_; });
    if (closed_locked()) return std::unexpected(SendError<T>{std::move(value)});
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  Result<void, TrySendError<T>> try_send(T value) {
    std::unique_lock lock(mutex_);
    if (closed_locked()) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (queue_.size() >= capacity_) {
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    }
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return {};
  }

  // Waits while the channel is empty and the sending side open; nullopt once
  // the sending side is closed and every queued value was received.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !queue_.empty() || send_closed_; });
    if (queue_.empty()) return std::nullopt;
    return pop_locked(lock);
  }

  Result<T, TryRecvError> try_recv() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) return std::unexpected(send_closed_ ? TryRecvError::Closed : TryRecvError::Empty);
    return pop_locked(lock);
  }

  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      send_closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  void close_receiving() {
    {
      std::lock_guard lock(mutex_);
      receive_closed_ = true;
    }
    not_full_.notify_all();
  }

  bool is_send_closed() const {
    std::lock_guard lock(mutex_);
    return send_closed_;
  }
  bool is_receive_closed() const {
    std::lock_guard lock(mutex_);
    return receive_closed_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  bool closed_locked() const { return send_closed_ || receive_closed_; }

  T pop_locked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = --senders_ == 0;
    }
    if (last) close_sending();
  }
  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receive_closed_ = true;
      dropped.swap(queue_);
    }
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  size_t senders_ = 0;
  bool send_closed_ = false;
  bool receive_closed_ = false;

 public:
  // A sending end. Copies share the sending side.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : channel_(other.channel_) {
      if (channel_) channel_->add_sender();
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
      std::swap(channel_, other.channel_);
      return *this;
    }
    ~Sender() {
      if (channel_) channel_->drop_sender();
    }

    Result<void, SendError<T>> send(T value) { return channel().send(std::move(value)); }
    Result<void, TrySendError<T>> try_send(T value) { return channel().try_send(std::move(value)); }
    // Closes the sending side for every copy of this sender.
    void close() { channel().close_sending(); }
    // True once the receiving side is closed: sends will fail.
    bool is_closed() const { return channel().is_receive_closed(); }

   private:
    friend class BoundedChannel;
    explicit Sender(std::shared_ptr<BoundedChannel> channel) : channel_(std::move(channel)) {}
    BoundedChannel& channel() const {
      if (!channel_) panic("use of an empty channel sender");
      return *channel_;
    }
    std::shared_ptr<BoundedChannel> channel_;
  };

  // The receiving end.
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        Receiver old(std::move(*this));
        channel_ = std::move(other.channel_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (channel_) channel_->drop_receiver();
    }

    std::optional<T> recv() { return channel().recv(); }
    Result<T, TryRecvError> try_recv() { return channel().try_recv(); }
    // Closes the receiving side; values already queued can still be received.
    void close() { channel().close_receiving(); }
    // True once the sending side is closed (every sender gone or closed).
    bool is_closed() const { return channel().is_send_closed(); }

   private:
    friend class BoundedChannel;
    explicit Receiver(std::shared_ptr<BoundedChannel> channel) : channel_(std::move(channel)) {}
    BoundedChannel& channel() const {
      if (!channel_) panic("use of an empty channel receiver");
      return *channel_;
    }
    std::shared_ptr<BoundedChannel> channel_;
  };
};

// ---------------------------------------------------------------------------
// PoisonMutex

// The mutex was poisoned: a thread threw while holding it, so the guarded
// value may be half-updated. Callers report it with a text of their own.
struct PoisonError {
  std::string display() const { return "poisoned lock: another task failed inside"; }
  friend bool operator==(const PoisonError&, const PoisonError&) = default;
};

// A mutex guarding a T. A guard destroyed while an exception unwinds through
// its owner (one thrown after the lock was taken) poisons the mutex; later
// lock() calls then fail with PoisonError until clear_poison().
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Guard old(std::move(*this));
        mutex_ = other.mutex_;
        lock_ = std::move(other.lock_);
        exceptions_at_lock_ = other.exceptions_at_lock_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!lock_.owns_lock()) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) mutex_->poisoned_.store(true);
      lock_.unlock();
    }

    T& operator*() const { return mutex_->value_; }
    T* operator->() const { return &mutex_->value_; }
    T& get() const { return mutex_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& mutex)
        : mutex_(&mutex), lock_(mutex.mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  PoisonMutex() requires std::is_default_constructible_v<T>
  = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Waits for the mutex. Fails (and leaves it unlocked) when it is poisoned.
  Result<Guard, PoisonError> lock() {
    Guard guard(*this);
    if (poisoned_.load()) return std::unexpected(PoisonError{});
    return guard;
  }
  // Waits for the mutex, poisoned or not: for code that can repair the value.
  Guard lock_ignoring_poison() { return Guard(*this); }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kelvora
