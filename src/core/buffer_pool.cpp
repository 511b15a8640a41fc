#include "core/buffer_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/panic.h"

namespace kelvora {

Bytes PooledBuffer::freeze(size_t len) const {
  if (len > size) panic("PooledBuffer::freeze past the buffer's end");
  if (len == 0) return Bytes();
  return Bytes(std::shared_ptr<const void>(storage), storage.get(), len);
}

namespace buffer_pool {
namespace {

constexpr unsigned kMinShift = std::countr_zero(kMinPooled);
constexpr unsigned kClasses = std::countr_zero(kMaxPooled) - kMinShift + 1;

// A block of class `c` mapped on its own, its pages put in place by one
// call rather than one fault each (a fault can cost more than filling the
// page); null when the memory cannot be had. Taken from the heap, a block
// would also take the chunk a caller's last buffer just left there.
uint8_t* map_block(size_t capacity) {
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(p, capacity, MADV_POPULATE_WRITE);
#endif
  return static_cast<uint8_t*>(p);
}

void release_block(uint8_t* block, unsigned c);

class Pool {
 public:
  // An idle block of class `c`, or null.
  uint8_t* take(unsigned c) {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t*>& idle = idle_[c];
    if (idle.empty()) return nullptr;
    uint8_t* block = idle.back();
    idle.pop_back();
    idle_bytes_ -= capacity_of(c);
    return block;
  }

  // Keeps `block` of class `c` for the next request, or frees it when the
  // pool holds enough already.
  void give_back(uint8_t* block, unsigned c) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (idle_bytes_ + capacity_of(c) <= kMaxIdleBytes) {
        try {
          idle_[c].push_back(block);
          idle_bytes_ += capacity_of(c);
          return;
        } catch (const std::bad_alloc&) {
          // No room to remember it: freed below.
        }
      }
    }
    release_block(block, c);
  }

  size_t idle_bytes() {
    std::lock_guard lock(mutex_);
    return idle_bytes_;
  }

  static size_t capacity_of(unsigned c) { return size_t{1} << (kMinShift + c); }

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
  std::vector<uint8_t*> idle_[kClasses];
  size_t idle_bytes_ = 0;
};

void release_block(uint8_t* block, unsigned c) { (void)::munmap(block, Pool::capacity_of(c)); }

// Never destroyed: buffers may be released during static destruction.
Pool& pool() {
  static Pool* p = [] {
    auto* made = new Pool;
    // A child of fork starts with the lock free, whatever another thread of
    // the parent was doing.
    ::pthread_atfork([] { pool().lock(); }, [] { pool().unlock(); }, [] { pool().unlock(); });
    return made;
  }();
  return *p;
}

std::shared_ptr<uint8_t> heap_storage(size_t size) {
  uint8_t* p = new (std::nothrow) uint8_t[size];
  if (p == nullptr) return nullptr;
  return std::shared_ptr<uint8_t>(p, std::default_delete<uint8_t[]>());
}

}  // namespace

std::optional<PooledBuffer> try_acquire(size_t size) {
  if (size == 0) return PooledBuffer{};
  if (size < kMinPooled || size > kMaxPooled) {
    std::shared_ptr<uint8_t> heap = heap_storage(size);
    if (!heap) return std::nullopt;
    return PooledBuffer{std::move(heap), size};
  }
  const unsigned c = static_cast<unsigned>(std::bit_width(size - 1)) - kMinShift;
  uint8_t* block = pool().take(c);
  if (block == nullptr) {
    block = map_block(Pool::capacity_of(c));
    if (block == nullptr) return std::nullopt;
  }
  try {
    return PooledBuffer{std::shared_ptr<uint8_t>(block, [c](uint8_t* b) { pool().give_back(b, c); }), size};
  } catch (const std::bad_alloc&) {
    // The control block could not be had; shared_ptr already ran the deleter.
    return std::nullopt;
  }
}

PooledBuffer acquire(size_t size) {
  std::optional<PooledBuffer> buffer = try_acquire(size);
  if (!buffer) throw std::bad_alloc();
  return std::move(*buffer);
}

Bytes copy(ByteView bytes) {
  if (bytes.empty()) return Bytes();
  const PooledBuffer buffer = acquire(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer.freeze(bytes.size());
}

size_t idle_bytes() { return pool().idle_bytes(); }

}  // namespace buffer_pool
}  // namespace kelvora
