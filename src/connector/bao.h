// Bao trees over BLAKE3 with 1024-byte chunks: the outboard encoder (root and
// pre-order parent nodes in one pass over the body) and the verifying decoder
// that proves a byte range against the root through an outboard.
//
// Outboard layout: the subject length n as u64 little-endian, then the 64-byte
// parent nodes (left chaining value, right chaining value) in pre-order. A tree
// over c > 1 chunks splits into a left subtree of the largest power of two of
// chunks strictly below c and a right subtree of the rest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"

namespace kelvora {

// Target of a seek: an absolute offset, or a signed offset from the end or
// from the current position.
struct SeekFrom {
  enum class Whence { Start, End, Current };
  Whence whence = Whence::Start;
  uint64_t start = 0;  // Start
  int64_t delta = 0;   // End, Current

  static SeekFrom from_start(uint64_t offset) { return {Whence::Start, offset, 0}; }
  static SeekFrom from_end(int64_t delta) { return {Whence::End, 0, delta}; }
  static SeekFrom from_current(int64_t delta) { return {Whence::Current, 0, delta}; }
};

// Resolves a seek against a stream of `len` bytes at `position`; nullopt when
// the target is negative, beyond `len` or not representable.
std::optional<uint64_t> seek_target(SeekFrom to, uint64_t position, uint64_t len);

// A readable, seekable byte stream; the decoder reads outboards through it.
class SeekableReader {
 public:
  virtual ~SeekableReader() = default;
  // Reads up to buf.size() bytes at the position and advances; 0 at the end.
  virtual Result<size_t, IoError> read(std::span<uint8_t> buf) = 0;
  // Moves the position; answers the new position.
  virtual Result<uint64_t, IoError> seek(SeekFrom to) = 0;
  // Hint: bytes [offset, offset + len) will be read soon.
  virtual void prefetch(uint64_t offset, uint64_t len) {
    (void)offset;
    (void)len;
  }
};

// Reader over borrowed in-memory bytes. Seeks may go past the end (reads there
// return 0); a negative or overflowing target fails as invalid input.
class SliceReader final : public SeekableReader {
 public:
  explicit SliceReader(ByteView bytes) : bytes_(bytes) {}
  Result<size_t, IoError> read(std::span<uint8_t> buf) override;
  Result<uint64_t, IoError> seek(SeekFrom to) override;
  void prefetch(uint64_t offset, uint64_t len) override;
  uint64_t position() const { return position_; }

 private:
  ByteView bytes_;
  uint64_t position_ = 0;
};

// One aligned data span [span_offset, span_offset + span.size()) of a subject
// of `subject_len` bytes, read at absolute subject offsets. Reads outside the
// span fail; seeks past the subject's end fail.
class SpanReader {
 public:
  SpanReader(ByteView span, uint64_t subject_len, uint64_t span_offset)
      : span_(span), subject_len_(subject_len), offset_(span_offset), position_(span_offset) {}

  // Serves the whole chunk at subject offset `offset` from `chunk` instead of
  // the span, which may then begin or end inside that chunk. At most two.
  void hold_apart(uint64_t offset, ByteView chunk);

  Result<uint64_t, IoError> seek(SeekFrom to);
  // Copies exactly out.size() bytes from the position and advances.
  Result<void, IoError> read_exact(std::span<uint8_t> out);
  // As read_exact, but answers a view of the span's own bytes.
  Result<ByteView, IoError> read_exact_view(size_t len);
  uint64_t position() const { return position_; }
  // Hint: subject bytes [offset, offset + len) will be read soon.
  void prefetch(uint64_t offset, uint64_t len) const;

 private:
  struct Apart {
    uint64_t offset = 0;
    ByteView chunk;
  };

  ByteView span_;
  uint64_t subject_len_;
  uint64_t offset_;
  uint64_t position_;
  std::array<Apart, 2> apart_{};
  size_t n_apart_ = 0;
};

// Prefetches the cache lines of `bytes` [offset, offset + len) that exist.
void prefetch_bytes(ByteView bytes, uint64_t offset, uint64_t len);

namespace bao {

inline constexpr uint64_t kChunkLen = 1024;
inline constexpr uint64_t kHeaderLen = 8;
inline constexpr uint64_t kParentLen = 64;

using ChainingValue = std::array<uint8_t, 32>;

// Chunks of a subject of n bytes: ceil(n / 1024), and 1 for an empty subject.
inline uint64_t chunk_count(uint64_t n) { return n == 0 ? 1 : (n - 1) / kChunkLen + 1; }
// Header plus 64 bytes per parent node; defined for every n.
inline uint64_t outboard_size(uint64_t n) { return kHeaderLen + kParentLen * (chunk_count(n) - 1); }
// Chunks in the left subtree of a tree over c >= 2 chunks.
inline uint64_t left_chunks(uint64_t c) { return uint64_t{1} << (63 - __builtin_clzll(c - 1)); }

// Chaining value of chunk `index` (at most 1024 bytes; empty only for the
// empty subject), finalised as the root when `is_root`.
ChainingValue chunk_cv(ByteView chunk, uint64_t index, bool is_root);
// Chaining value of a 64-byte parent node.
ChainingValue parent_cv(const uint8_t* node, bool is_root);

struct Encoded {
  Bytes outboard;  // exactly outboard_size(body.size()) bytes
  Multihash root;  // the body's address
};

// The outboard and root of `body`, hashing every byte once.
Encoded encode_outboard(ByteView body);

// Verifies subject bytes [start, end) against `root` (32 digest bytes) and
// appends them to `out`. The subject length comes from the outboard's header;
// bytes past it are not produced. Reads the parent nodes on the paths to the
// chunks of the range, and those chunks whole, from `data`; nothing is
// appended unless every chunk and parent on the way to the root checks out.
Result<void, IoError> decode_range(ByteView root, SeekableReader& outboard, SpanReader& data, uint64_t start,
                                   uint64_t end, std::vector<uint8_t>& out);
// decode_range's checks without the copy: the chunks of [start, end) in
// `data` are proven against `root` where they lie.
Result<void, IoError> check_range(ByteView root, SeekableReader& outboard, SpanReader& data, uint64_t start,
                                  uint64_t end);

}  // namespace bao
}  // namespace kelvora
