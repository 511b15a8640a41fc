// ChaCha20 keystream (RFC 8439: 20 rounds, 32-bit block counter, 96-bit
// nonce) read as a deterministic generator. Bytes are consumed strictly in
// order; a 4-byte draw is the next four bytes as a little-endian word. Stored
// LSH hyperplanes, L2 projections, rotations and graph builds are regenerated
// from their 32-byte seeds through this stream, so its output is fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;

namespace kelvora {

class ChaCha20Stream {
 public:
  static constexpr size_t kKeyLength = 32;
  static constexpr size_t kNonceLength = 12;
  static constexpr size_t kBlockLength = 64;
  using Key = std::array<uint8_t, kKeyLength>;
  using Nonce = std::array<uint8_t, kNonceLength>;

  // The seeded generator: key = seed, nonce all zero, block counter 0.
  static ChaCha20Stream from_seed(const Key& seed) { return ChaCha20Stream(seed, Nonce{}, 0); }

  // The keystream of (key, nonce) starting at block `counter`.
  ChaCha20Stream(const Key& key, const Nonce& nonce, uint32_t counter);
  ChaCha20Stream(ChaCha20Stream&&) noexcept;
  ChaCha20Stream& operator=(ChaCha20Stream&&) noexcept;
  ChaCha20Stream(const ChaCha20Stream&) = delete;
  ChaCha20Stream& operator=(const ChaCha20Stream&) = delete;
  ~ChaCha20Stream();

  // The next out.size() keystream bytes. The 32-bit block counter never
  // wraps: reading past its last block (256 GiB from counter 0) panics.
  void fill(std::span<uint8_t> out);
  uint32_t next_u32();
  uint64_t next_u64();

  // Keystream bytes consumed so far.
  uint64_t position() const { return position_; }

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  static constexpr size_t kBufferLength = 64 * kBlockLength;

  void refill();

  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
  std::array<uint8_t, kBufferLength> buffer_;
  size_t next_ = 0;     // first unread byte in buffer_
  size_t filled_ = 0;   // bytes of buffer_ holding keystream
  uint64_t position_ = 0;
  uint64_t remaining_ = 0;  // keystream bytes not yet generated
};

}  // namespace kelvora
