// The per-Manifest tombstone caches a DatasetState holds: the cell of the
// full TombstoneSet, filled once by its first caller, and the bounded map of
// single-anchor answers. Both start empty with each Manifest.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/result.h"
#include "core/sync.h"
#include "dataset/error.h"
#include "dataset/tombstone/set.h"

namespace kelvora {

// The TombstoneSet of one Manifest, loaded on first use. The first caller
// loads it on its own thread; concurrent first callers wait on a condition
// variable (never on a pool task) and then share what it stored. A failed
// load stores nothing, and the next caller loads again.
class TombstoneSetCell {
 public:
  using Value = std::shared_ptr<const TombstoneSet>;

  // The stored set, or null.
  Value get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The stored set, or the one `load` returns (stored on success).
  template <class Load>
  Result<Value, DatasetError> get_or_init(Load&& load) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (value_) return value_;
      if (!loading_) break;
      ready_.wait(lock);
    }
    loading_ = true;
    lock.unlock();
    // Clears the loading mark and wakes the waiters however the load ends.
    struct Done {
      TombstoneSetCell* cell;
      Value stored;
      ~Done() {
        {
          std::lock_guard guard(cell->mutex_);
          cell->loading_ = false;
          if (stored) cell->value_ = stored;
        }
        cell->ready_.notify_all();
      }
    } done{this, nullptr};
    Result<Value, DatasetError> loaded = load();
    if (loaded) done.stored = *loaded;
    return loaded;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool loading_ = false;
  Value value_;
};

// Single-anchor answers for one Manifest: at most kCapacity anchors, the
// oldest recorded forgotten first. A poisoned lock is a panic.
class TombstonePointCache {
 public:
  static constexpr size_t kCapacity = 4096;

  std::optional<bool> lookup(uint64_t anchor);
  // Records the answer; a new anchor may evict the oldest one.
  void record(uint64_t anchor, bool tombstoned);
  size_t size();

 private:
  struct Entries {
    std::unordered_map<uint64_t, bool> answers;
    std::deque<uint64_t> order;
  };
  PoisonMutex<Entries>::Guard lock();
  PoisonMutex<Entries> entries_;
};

}  // namespace kelvora
