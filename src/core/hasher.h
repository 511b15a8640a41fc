// Incremental BLAKE3 (standard, unkeyed, 32-byte output) over the C library.
#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.h"

extern "C" {
#include <blake3.h>
}

namespace kelvora {

class Blake3Hasher {
 public:
  static constexpr size_t kDigestLength = 32;
  using Digest = std::array<uint8_t, kDigestLength>;

  Blake3Hasher() { blake3_hasher_init(&state_); }

  Blake3Hasher& update(ByteView data) {
    if (!data.empty()) blake3_hasher_update(&state_, data.data(), data.size());
    return *this;
  }

  // Digest of everything fed so far; the hasher stays usable.
  Digest finalize() const {
    Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

  void reset() { blake3_hasher_init(&state_); }

  static Digest hash(ByteView data) { return Blake3Hasher().update(data).finalize(); }

 private:
  blake3_hasher state_;
};

}  // namespace kelvora
