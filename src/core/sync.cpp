/*
 * Counts permits and hands them to blocked threads in arrival order. Every acquire variant goes
 * through take(), which either takes permits at once or queues a Waiter and sleeps; release() and
 * add_permits() then grant from the head of the queue. One mutex guards the counts, the queue and
 * the closed flag. A SemaphorePermit carries the count back when it is released or destroyed.
 */
#include "core/sync.h"

namespace kelvora {

std::string SemaphoreError::display() const {
  switch (kind()) {
    case Kind::Closed: return "semaphore closed";
    case Kind::ExceedsCapacity:
      return "requested " + std::to_string(get<ExceedsCapacity>()->requested) + " permits from a semaphore of " +
             std::to_string(get<ExceedsCapacity>()->capacity);
    case Kind::NoPermits: return "no permits available";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(SemaphoreError)

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)),
      owner_(std::move(other.owner_)),
      count_(std::exchange(other.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Permits already held go back before the fields are overwritten, or they would be lost.
    release();
    semaphore_ = std::exchange(other.semaphore_, nullptr);
    owner_ = std::move(other.owner_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (semaphore_ != nullptr && count_ > 0) semaphore_->release(count_);
  count_ = 0;
  semaphore_ = nullptr;
  // Dropped last, because this may destroy the semaphore that was just used.
  owner_.reset();
}

// With the count at zero the destructor returns nothing; the caller can hand the result to
// Semaphore::release() later.
size_t SemaphorePermit::forget() {
  size_t n = std::exchange(count_, 0);
  semaphore_ = nullptr;
  owner_.reset();
  return n;
}

Result<void, SemaphoreError> Semaphore::take(size_t n, bool wait) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(SemaphoreError::closed());
  if (n > capacity_) return std::unexpected(SemaphoreError::exceeds_capacity(n, capacity_));
  // A newcomer queues behind existing waiters even when enough permits are free.
  if (waiters_.empty() && available_ >= n) {
    available_ -= n;
    return {};
  }
  if (!wait) return std::unexpected(SemaphoreError::no_permits());
  // The queue points into this stack frame. That holds because the wait ends only after
  // grant_waiters() or close() has removed the pointer.
  Waiter self{n};
  waiters_.push_back(&self);
  cv_.wait(lock, [&] { return self.granted || closed_; });
  // close() empties the queue; a grant made before it stands.
  if (!self.granted) return std::unexpected(SemaphoreError::closed());
  return {};
}

void Semaphore::grant_waiters() {
  bool granted = false;
  // With 3 free and requests of 2, 2 and 1 queued, the first is granted; the second does not fit
  // in the 1 left, so the third waits too.
  while (!waiters_.empty() && waiters_.front()->n <= available_) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    available_ -= w->n;
    w->granted = true;
    granted = true;
  }
  // All waiters share one condition variable and each checks its own flag, so waking just one
  // could wake the wrong thread.
  if (granted) cv_.notify_all();
}

Result<SemaphorePermit, SemaphoreError> Semaphore::acquire(size_t n) {
  KV_TRY(take(n, true));
  return SemaphorePermit(this, nullptr, n);
}

Result<SemaphorePermit, SemaphoreError> Semaphore::try_acquire(size_t n) {
  KV_TRY(take(n, false));
  return SemaphorePermit(this, nullptr, n);
}

Result<SemaphorePermit, SemaphoreError> Semaphore::acquire_owned(std::shared_ptr<Semaphore> semaphore, size_t n) {
  KV_TRY(semaphore->take(n, true));
  // Read before the move, which leaves the shared pointer null.
  Semaphore* raw = semaphore.get();
  return SemaphorePermit(raw, std::move(semaphore), n);
}

Result<SemaphorePermit, SemaphoreError> Semaphore::try_acquire_owned(std::shared_ptr<Semaphore> semaphore, size_t n) {
  KV_TRY(semaphore->take(n, false));
  Semaphore* raw = semaphore.get();
  return SemaphorePermit(raw, std::move(semaphore), n);
}

void Semaphore::release(size_t n) {
  std::lock_guard lock(mutex_);
  // capacity_ - available_ is the number of permits out: with 5 in all and 3 free, at most 2 can
  // come back.
  if (n > capacity_ - available_) panic("semaphore got back more permits than were taken");
  available_ += n;
  grant_waiters();
}

void Semaphore::add_permits(size_t n) {
  std::lock_guard lock(mutex_);
  // Raising both counts by n leaves the number of permits out unchanged.
  capacity_ += n;
  available_ += n;
  grant_waiters();
}

void Semaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  waiters_.clear();
  cv_.notify_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

size_t Semaphore::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

// A waiter already granted is not counted, even if its thread has yet to wake.
size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace kelvora
