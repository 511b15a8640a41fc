// Storage for the large byte buffers made and dropped call after call: read
// buffers, copies of a caller's bytes, Bao outboards. A pooled buffer whose
// last owner lets go returns to a bounded process-wide pool and serves the
// next request of its size class with pages already mapped in; touching fresh
// pages can cost far more than filling them. Sizes outside the pooled range
// come from the heap as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"

namespace kelvora {

// Writable, uninitialised storage of `size` bytes.
struct PooledBuffer {
  std::shared_ptr<uint8_t> storage;
  size_t size = 0;

  uint8_t* data() const { return storage.get(); }
  // The first `len` bytes (at most `size`) as Bytes sharing the storage.
  Bytes freeze(size_t len) const;
};

namespace buffer_pool {

// Requests from this size up to kMaxPooled are served in power-of-two
// classes; smaller and larger ones go to the heap.
inline constexpr size_t kMinPooled = size_t{64} << 10;
inline constexpr size_t kMaxPooled = size_t{8} << 20;
// Bytes kept idle in the pool at most; beyond it a released buffer is freed.
inline constexpr size_t kMaxIdleBytes = size_t{64} << 20;

// A buffer of `size` bytes; none when the memory cannot be had.
std::optional<PooledBuffer> try_acquire(size_t size);
// The same; throws std::bad_alloc when the memory cannot be had.
PooledBuffer acquire(size_t size);
// `bytes` copied into a pooled buffer.
Bytes copy(ByteView bytes);

// Bytes held idle by the pool now (for tests).
size_t idle_bytes();

}  // namespace buffer_pool
}  // namespace kelvora
