#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvora {
namespace {

using buffer_pool::kMaxIdleBytes;
using buffer_pool::kMaxPooled;
using buffer_pool::kMinPooled;

// Whether a buffer of `second` bytes, asked for right after one of `first`
// bytes was released, gets the same storage.
bool reused(size_t first, size_t second) {
  const uint8_t* released = nullptr;
  {
    PooledBuffer a = buffer_pool::acquire(first);
    std::memset(a.data(), 0x5a, a.size);
    released = a.data();
  }
  PooledBuffer b = buffer_pool::acquire(second);
  // Every byte asked for is writable.
  std::memset(b.data(), 0xa5, b.size);
  return b.data() == released && b.size == second;
}

TEST(BufferPool, ReleasedStorageServesOnlyRequestsItHoldsRoomFor) {
  struct Case {
    size_t first;
    size_t second;
    bool reused;
  };
  const Case cases[] = {
      {1 << 20, 1 << 20, true},
      {1 << 20, 1'000'000, true},           // the same class, a smaller request
      {1'000'000, 1 << 20, true},           // the class holds the whole power of two
      {1 << 20, (1 << 20) + 1, false},      // one byte past the class
      {kMinPooled, kMinPooled, true},
      {kMinPooled, kMinPooled + 1, false},
      {kMaxPooled, kMaxPooled, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reused(c.first, c.second), c.reused) << c.first << " then " << c.second;
  }
  // Sizes outside the pooled range go back to the heap.
  const size_t idle = buffer_pool::idle_bytes();
  for (size_t size : {size_t{1}, kMinPooled - 1, kMaxPooled + 1}) {
    PooledBuffer b = buffer_pool::acquire(size);
    std::memset(b.data(), 0x11, b.size);
  }
  EXPECT_EQ(buffer_pool::idle_bytes(), idle);
}

TEST(BufferPool, StorageReturnsOnlyWhenItsLastBytesAreGone) {
  const std::vector<uint8_t> pattern(300'000, 0x3c);
  Bytes kept = buffer_pool::copy(pattern);
  EXPECT_EQ(kept.to_vec(), pattern);
  Bytes slice = kept.slice(10, 20);
  kept = Bytes();
  // The slice still holds the storage: a new buffer of the class is another.
  PooledBuffer other = buffer_pool::acquire(pattern.size());
  std::memset(other.data(), 0, other.size);
  EXPECT_NE(other.data(), slice.data() - 10);
  EXPECT_EQ(slice.to_vec(), std::vector<uint8_t>(10, 0x3c));

  PooledBuffer b = buffer_pool::acquire(kMinPooled);
  EXPECT_EQ(b.freeze(0).size(), 0u);
  const Bytes frozen = b.freeze(7);
  EXPECT_EQ(frozen.size(), 7u);
  EXPECT_EQ(frozen.data(), b.data());
  EXPECT_TRUE(buffer_pool::copy(ByteView()).empty());
  EXPECT_EQ(buffer_pool::acquire(0).size, 0u);
}

TEST(BufferPool, IdleStorageStaysBounded) {
  // More released at once than the pool keeps: the rest is freed.
  {
    std::vector<PooledBuffer> held;
    for (size_t i = 0; i < kMaxIdleBytes / kMaxPooled + 4; ++i) held.push_back(buffer_pool::acquire(kMaxPooled));
  }
  EXPECT_LE(buffer_pool::idle_bytes(), kMaxIdleBytes);
  // What it keeps is served again.
  const size_t idle = buffer_pool::idle_bytes();
  {
    PooledBuffer b = buffer_pool::acquire(kMaxPooled);
    EXPECT_EQ(buffer_pool::idle_bytes(), idle - kMaxPooled);
  }
  EXPECT_EQ(buffer_pool::idle_bytes(), idle);
}

}  // namespace
}  // namespace kelvora
