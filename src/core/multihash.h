// Multihash: the 33-byte content address (tag 0x1e for BLAKE3-256, then the
// 32-byte digest, no length byte) and its 53-character lowercase base32 text.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/hasher.h"
#include "core/result.h"

namespace kelvora {

struct MultihashErrorSpec {
  KELVORA_ERROR_KINDS(UnknownAlgorithmTag, WrongLength, WrongBase32Length, Base32UppercaseRejected, Base32Malformed);
  // The tag byte found.
  KELVORA_ERROR_KIND_TUPLE(UnknownAlgorithmTag, (uint8_t, tag, 0));
  // In bytes.
  KELVORA_ERROR_KIND_STRUCT(WrongLength, (uint64_t, expected, 0), (uint64_t, actual, 0));
  // In characters.
  KELVORA_ERROR_KIND_STRUCT(WrongBase32Length, (uint64_t, expected, 0), (uint64_t, actual, 0));
  using Fields = std::variant<std::monostate, UnknownAlgorithmTag, WrongLength, WrongBase32Length>;
};

class MultihashError : public ErrorFamily<MultihashError, MultihashErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static MultihashError unknown_algorithm_tag(uint8_t tag) { return MultihashError(UnknownAlgorithmTag{tag}); }
  static MultihashError wrong_length(uint64_t expected, uint64_t actual) {
    return MultihashError(WrongLength{expected, actual});
  }
  static MultihashError wrong_base32_length(uint64_t expected, uint64_t actual) {
    return MultihashError(WrongBase32Length{expected, actual});
  }
  static MultihashError base32_uppercase_rejected() { return MultihashError(Kind::Base32UppercaseRejected); }
  static MultihashError base32_malformed() { return MultihashError(Kind::Base32Malformed); }

  std::string display() const;
  KELVORA_ERROR_FAMILY(MultihashError);
};

class Multihash {
 public:
  static constexpr uint8_t kBlake3Tag = 0x1e;
  static constexpr size_t kLength = 33;
  static constexpr size_t kTextLength = 53;
  using Raw = std::array<uint8_t, kLength>;

  // The address of `data`: tag 0x1e followed by BLAKE3 of the bytes.
  static Multihash hash_bytes(ByteView data);
  // The address of everything fed to `hasher`.
  static Multihash from_hasher(const Blake3Hasher& hasher);
  static Multihash from_digest(const Blake3Hasher::Digest& digest);
  // 33 bytes as read from a record or a Ref body. Inline: decoders of
  // index pages take one per entry.
  [[gnu::always_inline]] static Result<Multihash, MultihashError> from_bytes(ByteView bytes) {
    if (bytes.size() != kLength || bytes[0] != kBlake3Tag) [[unlikely]] {
      return std::unexpected(refusal(bytes));
    }
    Multihash m{Raw{}};
    std::memcpy(m.bytes_.data(), bytes.data(), kLength);
    return m;
  }
  static Result<Multihash, MultihashError> parse_base32(std::string_view text);

  std::string to_base32() const;
  // Writes the 53 characters of the text form to `out`.
  void write_base32(char* out) const;
  std::string to_string() const { return to_base32(); }
  std::string display() const { return to_base32(); }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;

  const Raw& raw() const { return bytes_; }
  ByteView as_bytes() const { return ByteView(bytes_.data(), bytes_.size()); }
  ByteView digest() const { return ByteView(bytes_.data() + 1, kLength - 1); }
  uint8_t algorithm_tag() const { return bytes_[0]; }

  friend bool operator==(const Multihash&, const Multihash&) = default;
  friend std::strong_ordering operator<=>(const Multihash& a, const Multihash& b) {
    int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), kLength);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }

 private:
  explicit Multihash(const Raw& bytes) : bytes_(bytes) {}
  // Why from_bytes refuses `bytes`: the length, then the tag.
  static MultihashError refusal(ByteView bytes);
  Raw bytes_;
};

}  // namespace kelvora

template <>
struct std::hash<kelvora::Multihash> {
  size_t operator()(const kelvora::Multihash& m) const noexcept {
    // The digest is uniformly distributed: its first bytes are a good hash.
    size_t h;
    std::memcpy(&h, m.raw().data() + 1, sizeof h);
    return h;
  }
};
