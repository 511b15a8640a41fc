/*
 * Builds, parses and prints multihashes: one algorithm tag byte followed by the 32-byte BLAKE3
 * digest. The hashing entry points meet in from_digest, which lays out the bytes, while
 * parse_base32 takes text through length, case, decoding and tag checks before it makes a value.
 * Text output goes through write_base32, which fills a buffer its caller provides.
 */
#include "core/multihash.h"

#include "core/base32.h"
#include "core/blake3_tree.h"

namespace kelvora {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string MultihashError::display() const {
  switch (kind()) {
    case Kind::UnknownAlgorithmTag: {
      const uint8_t tag = get<UnknownAlgorithmTag>()->tag;
      std::string s = "unknown multihash algorithm tag: 0x";
      s += kHexDigits[tag >> 4];
      s += kHexDigits[tag & 0xf];
      s += " (Kelvora v0 expects 0x1e for BLAKE3-256)";
      return s;
    }
    case Kind::WrongLength:
      return "wrong multihash length: expected " + std::to_string(get<WrongLength>()->expected) + ", got " +
             std::to_string(get<WrongLength>()->actual);
    case Kind::WrongBase32Length:
      return "wrong base32 length: expected " + std::to_string(get<WrongBase32Length>()->expected) + " chars, got " +
             std::to_string(get<WrongBase32Length>()->actual);
    case Kind::Base32UppercaseRejected: return "base32 multihash must be lowercase per spec/0002 §8.1";
    case Kind::Base32Malformed: return "base32 decode failed: malformed input";
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(MultihashError)

Multihash Multihash::from_digest(const Blake3Hasher::Digest& digest) {
  // Built in the returned object itself: assembling a local array and copying
  // it would reload the digest's unaligned stores at once, which stalls.
  Multihash m{Raw{}};
  m.bytes_[0] = kBlake3Tag;
  std::memcpy(m.bytes_.data() + 1, digest.data(), digest.size());
  return m;
}

Multihash Multihash::hash_bytes(ByteView data) { return from_digest(blake3_tree::hash(data)); }

Multihash Multihash::from_hasher(const Blake3Hasher& hasher) { return from_digest(hasher.finalize()); }

// Picks the error for bytes already found unacceptable. It does not test the tag: input of the
// right length is reported by its first byte whatever that is. The length test comes first so that
// empty input does not reach bytes[0].
MultihashError Multihash::refusal(ByteView bytes) {
  if (bytes.size() != kLength) return MultihashError::wrong_length(kLength, bytes.size());
  return MultihashError::unknown_algorithm_tag(bytes[0]);
}

Result<Multihash, MultihashError> Multihash::parse_base32(std::string_view text) {
  if (text.size() != kTextLength) {
    return std::unexpected(MultihashError::wrong_base32_length(kTextLength, text.size()));
  }
  char upper[kTextLength];
  for (size_t i = 0; i < kTextLength; ++i) {
    char c = text[i];
    // Must come before the folding on the next line, after which upper and lower case look the
    // same. Other characters, such as '-', go to the decoder unchanged.
    if (c >= 'A' && c <= 'Z') return std::unexpected(MultihashError::base32_uppercase_rejected());
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  Raw raw;
  if (!base32::decode_unpadded_into(std::string_view(upper, kTextLength), raw)) {
    return std::unexpected(MultihashError::base32_malformed());
  }
  if (raw[0] != kBlake3Tag) return std::unexpected(MultihashError::unknown_algorithm_tag(raw[0]));
  return Multihash(raw);
}

void Multihash::write_base32(char* out) const { base32::encode_unpadded_into(as_bytes(), out, true); }

std::string Multihash::to_base32() const {
  std::string s(kTextLength, '\0');
  write_base32(s.data());
  return s;
}

void Multihash::fmt_debug(Formatter& f) const {
  // Room for the 10-character prefix, the base32 text and the closing parenthesis; no terminator
  // is stored, so the view takes its length from sizeof.
  char text[kTextLength + 11];
  std::memcpy(text, "Multihash(", 10);
  write_base32(text + 10);
  text[kTextLength + 10] = ')';
  f.write(std::string_view(text, sizeof text));
}

}  // namespace kelvora
