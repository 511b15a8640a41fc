// Streaming CBOR: reads a CBOR object one item at a time from a byte source,
// so that an object too large to hold in memory can be decoded while it is
// read. The reader keeps no buffer and never reads ahead: every operation
// consumes exactly the bytes of what it returns, so between operations the
// source sits on an item boundary. It enforces the canonical rules that need
// no look-back (no indefinite lengths, no reserved heads, no floats, text map
// keys, UTF-8 text); shortest heads, key order and repeated keys are the
// caller's. Its failures are TrackObjectError values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bytes.h"
#include "core/endian.h"
#include "core/multihash.h"
#include "core/panic.h"
#include "core/result.h"
#include "protocol/track/track.h"

namespace kelvora {

// A failure of a byte source.
struct SourceError {
  std::string text;
  // The read was interrupted before it moved any byte; it may be repeated.
  bool interrupted = false;
};

// Bytes read in order. A source hands out runs of bytes through next_chunk();
// read_exact() serves exact reads from the current run, taking further runs
// as needed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Fills `out` completely or fails with the source's error text; the end of
  // input before `out` is full is such a failure. Interrupted reads are
  // repeated.
  Result<void, std::string> read_exact(std::span<uint8_t> out) {
    if (out.size() <= window_.size()) [[likely]] {
      if (!out.empty()) __builtin_memcpy(out.data(), window_.data(), out.size());
      window_ = window_.subspan(out.size());
      return {};
    }
    return read_exact_slow(out);
  }

  static constexpr std::string_view kEndOfInput = "unexpected end of input";

 protected:
  friend class StreamCborReader;

  // The next run of bytes; an empty run at the end of input. The run stays
  // valid until the next call.
  virtual Result<ByteView, SourceError> next_chunk() = 0;

 private:
  Result<void, std::string> read_exact_slow(std::span<uint8_t> out);
  ByteView window_;
};

// Bytes in memory, handed out in runs of at most `chunk` bytes (a small run
// exercises reads that cross runs).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView data, size_t chunk = SIZE_MAX) : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}

 protected:
  Result<ByteView, SourceError> next_chunk() override;

 private:
  ByteView data_;
  size_t chunk_;
};

// A file descriptor read with read(2) through a fixed buffer; the descriptor
// stays the caller's. EINTR is an interrupted read.
class FdSource final : public ByteSource {
 public:
  static constexpr size_t kBufferSize = 64 * 1024;
  explicit FdSource(int fd) : fd_(fd), buffer_(kBufferSize) {}

 protected:
  Result<ByteView, SourceError> next_chunk() override;

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
};

// The first byte of an item split into its major type (0 to 7), completed by
// its argument: the value (0), the encoded negative value (1), the payload
// length (2, 3), the item count (4), the pair count (5), the tag number (6),
// or the simple value (7).
struct CborHead {
  uint8_t major = 0;
  uint64_t arg = 0;
  friend bool operator==(const CborHead&, const CborHead&) = default;
};

class StreamCborReader {
 public:
  // Longest text read_payload materialises.
  static constexpr uint64_t kMaxText = 4096;
  // Scratch buffer of skip_bytes.
  static constexpr size_t kSkipChunk = 8192;

  explicit StreamCborReader(ByteSource& source) : source_(&source) {}

  // The next head. Additional information 28 to 30 and indefinite lengths
  // fail after the first byte; a float head fails after its value bytes.
  Result<CborHead, TrackObjectError> read_head() {
    // Fast path: a whole head of any width sits in the source's current run.
    const ByteView w = source_->window_;
    if (w.size() >= 9) [[likely]] {
      const uint8_t initial = w[0];
      const uint8_t major = initial >> 5;
      const uint8_t info = initial & 0x1f;
      if (info < 24) {
        take(1);
        return CborHead{major, info};
      }
      if (info <= 27 && (major != 7 || info == 24)) {
        const unsigned width = 1u << (info - 24);
        uint64_t be;
        __builtin_memcpy(&be, w.data() + 1, 8);
        const uint64_t arg = __builtin_bswap64(be) >> (64 - 8 * width);
        take(1 + width);
        return CborHead{major, arg};
      }
    }
    return read_head_slow();
  }
  // A major-type-0 item; a negative integer is IntegerOutOfRange, another
  // type FieldType `label`.
  Result<uint64_t, TrackObjectError> read_u64(std::string_view label) {
    auto head = read_head();
    if (head && head->major == 0) [[likely]]
      return head->arg;
    return not_u64(std::move(head), label);
  }
  // A text item of at most kMaxText bytes.
  Result<std::string, TrackObjectError> read_text(std::string_view label);
  // The `len` payload bytes of a text head already read, as UTF-8 text; a
  // length above kMaxText fails before any byte is read.
  Result<std::string, TrackObjectError> read_payload(uint64_t len, std::string_view label);
  // A 33-byte byte string holding a Multihash.
  Result<Multihash, TrackObjectError> read_multihash(std::string_view label) {
    // Fast path: the canonical head (0x58 0x21), the BLAKE3 tag and the
    // digest in the current run.
    const ByteView w = source_->window_;
    if (w.size() >= 2 + Multihash::kLength && w[0] == 0x58 && w[1] == Multihash::kLength &&
        w[2] == Multihash::kBlake3Tag) [[likely]] {
      // A Multihash is exactly its 33 bytes, and their tag was checked.
      static_assert(std::is_trivially_copyable_v<Multihash> && sizeof(Multihash) == Multihash::kLength);
      Multihash::Raw raw;
      __builtin_memcpy(raw.data(), w.data() + 2, raw.size());
      take(2 + Multihash::kLength);
      return std::bit_cast<Multihash>(raw);
    }
    return read_multihash_slow(label);
  }
  // Consumes the rest of the item whose head was read, nested content
  // included, with a heap-held stack (no recursion on nesting).
  Result<void, TrackObjectError> skip_item(CborHead head);
  Result<void, TrackObjectError> skip_bytes(uint64_t count);
  // `width` (1 to 8) big-endian bytes.
  Result<uint64_t, TrackObjectError> read_be_uint(unsigned width);

  // Bytes consumed so far.
  uint64_t position() const { return position_; }

  // The bytes buffered from the position on when there are at least `n`,
  // else an empty view; valid until the next operation. With consume(), a
  // caller decodes a small item of a known shape straight from the buffer
  // and reads it item by item when it is not there whole.
  ByteView buffered(size_t n) const { return source_->window_.size() >= n ? source_->window_ : ByteView(); }
  // Consumes `n` bytes of what buffered() showed.
  void consume(size_t n) {
    if (n > source_->window_.size()) panic("StreamCborReader::consume past the buffered bytes");
    take(n);
  }
  // The unsigned head at `p`, with at least 9 bytes readable from `p` (as
  // in what buffered(9) or more showed): its length with its value in
  // `value`, or 0 for any other head. Each width is its own branch, so the
  // length, and where the next item starts, is known from the predicted
  // branch before the head's byte has loaded.
  static size_t buffered_unsigned(const uint8_t* p, uint64_t& value) {
    const uint8_t initial = p[0];
    switch (initial) {
      case 24: value = p[1]; return 2;
      case 25: value = load_be<uint16_t>(p + 1); return 3;
      case 26: value = load_be<uint32_t>(p + 1); return 5;
      case 27: value = load_be<uint64_t>(p + 1); return 9;
      default:
        if (initial >= 24) return 0;
        value = initial;
        return 1;
    }
  }

 private:
  // Consumes `n` bytes known to be in the source's current run.
  void take(size_t n) {
    source_->window_ = source_->window_.subspan(n);
    position_ += n;
  }
  Result<CborHead, TrackObjectError> read_head_slow();
  Result<Multihash, TrackObjectError> read_multihash_slow(std::string_view label);
  // read_u64's outcome for anything but an unsigned head.
  [[gnu::cold]] static Result<uint64_t, TrackObjectError> not_u64(Result<CborHead, TrackObjectError> head,
                                                                  std::string_view label);
  Result<void, TrackObjectError> read_exact(std::span<uint8_t> out);
  ByteSource* source_;
  uint64_t position_ = 0;
};

}  // namespace kelvora
