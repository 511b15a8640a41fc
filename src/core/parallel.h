// Data parallelism for CPU work (hashing, encoding, assigning many values):
// a fallible loop over an index range on TBB's workers. Blocking I/O belongs
// in the fan-outs of core/runtime.h instead.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvora {

// Calls fn(i) for every i in [0, n), which returns Result<void, E>. From
// `grain` indices on (0 counts as 1), pieces of about `grain` indices run on
// TBB's workers; fewer run on the calling thread, in order. Once index i has failed, no
// index above it starts; indices below it still run. The error returned is
// that of the lowest failing index, which is the error a sequential loop
// would return. fn is called from several threads at once.
template <class Fn>
requires std::invocable<Fn&, size_t>
auto try_parallel_for(size_t n, size_t grain, Fn&& fn) -> std::remove_cvref_t<std::invoke_result_t<Fn&, size_t>> {
  using Ret = std::remove_cvref_t<std::invoke_result_t<Fn&, size_t>>;
  static_assert(std::is_same_v<Ret, std::expected<void, typename Ret::error_type>>,
                "try_parallel_for needs fn to return a Result<void, E>");
  using E = typename Ret::error_type;
  grain = std::max<size_t>(grain, 1);
  if (n < grain) {
    for (size_t i = 0; i < n; ++i) {
      Ret r = std::invoke(fn, i);
      if (!r) return r;
    }
    return {};
  }
  // The lowest failing index so far (n: none); only ever lowered.
  std::atomic<size_t> lowest{n};
  std::mutex mutex;
  std::optional<E> error;
  size_t error_index = n;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (i > lowest.load(std::memory_order_relaxed)) return;
      Ret r = std::invoke(fn, i);
      if (r) continue;
      {
        std::lock_guard lock(mutex);
        if (i < error_index) {
          error_index = i;
          error.emplace(std::move(r).error());
        }
      }
      size_t seen = lowest.load(std::memory_order_relaxed);
      while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      return;
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// Runs fn() on a TBB worker and returns its result, the calling thread
// waiting meanwhile: long CPU work leaves the runtime worker that called it
// idle instead of computing on it. An exception fn throws is rethrown here.
inline tbb::task_arena& pool_arena() {
  static tbb::task_arena arena;
  return arena;
}

template <class Fn>
requires std::invocable<Fn&>
auto run_on_pool(Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> answer = done->get_future();
  pool_arena().enqueue([&fn, done] {
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(fn);
        done->set_value();
      } else {
        done->set_value(std::invoke(fn));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

}  // namespace kelvora
