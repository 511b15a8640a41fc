/*
 * Fills 16 bytes from OpenSSL's random generator; if that fails, returns OpenSSL's reason as a
 * Protocol error and no bytes.
 */
#include "dataset/entropy.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kelvora::entropy {

Result<std::array<uint8_t, 16>, DatasetError> random_16() {
  std::array<uint8_t, 16> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(DatasetError::protocol(reason));
  }
  return out;
}

}  // namespace kelvora::entropy
