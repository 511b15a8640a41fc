/*
 * Generates ChaCha20 keystream by having OpenSSL encrypt zero bytes into a buffer, one batch at a
 * time. Every draw goes through fill, which copies from buffer_ and calls refill once next_
 * reaches filled_. The constructor sets the byte budget in remaining_ and refill spends it, so the
 * block counter stops before it would wrap.
 */
#include "core/chacha.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "core/endian.h"
#include "core/panic.h"

namespace kelvora {

namespace {

const std::array<uint8_t, 64 * ChaCha20Stream::kBlockLength> kZeros{};

}  // namespace

void ChaCha20Stream::CtxFree::operator()(evp_cipher_ctx_st* ctx) const { EVP_CIPHER_CTX_free(ctx); }

ChaCha20Stream::ChaCha20Stream(const Key& key, const Nonce& nonce, uint32_t counter)
    : ctx_(EVP_CIPHER_CTX_new()), remaining_((uint64_t{1} << 32) - counter) {
  // Turns blocks into bytes: counter 0 gives 2^32 * 64 = 2^38, and counter 0xffffffff leaves one
  // block of 64.
  remaining_ *= kBlockLength;
  if (!ctx_) panic("ChaCha20: cannot allocate a cipher context");
  // OpenSSL's IV: the 32-bit block counter (little-endian), then the nonce.
  uint8_t iv[16];
  store_le<uint32_t>(iv, counter);
  std::memcpy(iv + 4, nonce.data(), nonce.size());
  if (EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, key.data(), iv) != 1) {
    panic("ChaCha20: cipher initialisation failed");
  }
}

ChaCha20Stream::ChaCha20Stream(ChaCha20Stream&&) noexcept = default;
ChaCha20Stream& ChaCha20Stream::operator=(ChaCha20Stream&&) noexcept = default;
ChaCha20Stream::~ChaCha20Stream() = default;

void ChaCha20Stream::refill() {
  if (remaining_ == 0) panic("ChaCha20: keystream exhausted (32-bit block counter would wrap)");
  size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, kBufferLength));
  int out_len = 0;
  // Encrypting zeros yields the keystream itself.
  if (EVP_EncryptUpdate(ctx_.get(), buffer_.data(), &out_len, kZeros.data(), static_cast<int>(n)) != 1 ||
      static_cast<size_t>(out_len) != n) {
    panic("ChaCha20: keystream generation failed");
  }
  remaining_ -= n;
  next_ = 0;
  filled_ = n;
}

void ChaCha20Stream::fill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // Both indices start at 0, so the first non-empty read generates the first batch; an empty
    // span generates nothing.
    if (next_ == filled_) refill();
    size_t n = std::min(out.size() - done, filled_ - next_);
    std::memcpy(out.data() + done, buffer_.data() + next_, n);
    next_ += n;
    done += n;
  }
  // Counts bytes handed out, not generated: after one next_u32 it is 4, though refill may have
  // produced 4096.
  position_ += out.size();
}

uint32_t ChaCha20Stream::next_u32() {
  uint8_t b[4];
  fill(b);
  return load_le<uint32_t>(b);
}

uint64_t ChaCha20Stream::next_u64() {
  uint8_t b[8];
  fill(b);
  return load_le<uint64_t>(b);
}

}  // namespace kelvora
