/*
 * Decodes CBOR heads, text and multihashes from a byte source and skips whole items, including the
 * cases the inline fast paths hand over. Reads here end in read_exact, which drains the source's
 * current window and asks next_chunk for another run once it is empty. The inline paths advance
 * that same window directly, so both routes must move position_ with it. A head has to be consumed
 * before its payload is read or skipped.
 */
#include "protocol/track/stream_cbor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/cbor_reader.h"
#include "core/endian.h"
#include "core/panic.h"

namespace kelvora {

Result<void, std::string> ByteSource::read_exact_slow(std::span<uint8_t> out) {
  size_t filled = 0;
  while (true) {
    const size_t n = std::min(out.size() - filled, window_.size());
    if (n > 0) std::memcpy(out.data() + filled, window_.data(), n);
    window_ = window_.subspan(n);
    filled += n;
    if (filled == out.size()) return {};
    auto chunk = next_chunk();
    if (!chunk) {
      // The window is empty here, so the next pass copies nothing, keeps `filled` and simply asks
      // again.
      if (chunk.error().interrupted) continue;
      return std::unexpected(std::move(chunk.error().text));
    }
    if (chunk->empty()) return std::unexpected(std::string(kEndOfInput));
    // The old run was copied out completely, so it no longer matters that next_chunk may have
    // invalidated it.
    window_ = *chunk;
  }
}

Result<ByteView, SourceError> MemorySource::next_chunk() {
  // With 10 bytes and a chunk of 4 the runs are 4, 4 and 2 bytes, then an empty one that signals
  // the end.
  const ByteView run = data_.first(std::min(chunk_, data_.size()));
  data_ = data_.subspan(run.size());
  return run;
}

Result<ByteView, SourceError> FdSource::next_chunk() {
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0) {
    // Saved first because strerror may itself change errno.
    const int err = errno;
    return std::unexpected(SourceError{std::strerror(err), err == EINTR});
  }
  // A read of 0 bytes yields the empty run that means end of input. The next call overwrites this
  // buffer.
  return ByteView(buffer_.data(), static_cast<size_t>(n));
}

namespace {

using E = TrackObjectError;

constexpr std::string_view kIndefinite = "Kelvora CBOR forbids indefinite-length items (per spec/0002 \u00a73.1)";

std::unexpected<E> decode_error(std::string text) {
  return std::unexpected(E(CanonicalCborError::decode_error(std::move(text))));
}

std::unexpected<E> wrong_type(std::string_view label) { return std::unexpected(E::field_type(std::string(label))); }

}  // namespace

Result<void, E> StreamCborReader::read_exact(std::span<uint8_t> out) {
  auto r = source_->read_exact(out);
  if (!r) return decode_error("stream read failed: " + r.error());
  position_ += out.size();
  return {};
}

Result<uint64_t, E> StreamCborReader::read_be_uint(unsigned width) {
  if (width == 0 || width > 8) panic("read_be_uint width must be 1 to 8");
  std::array<uint8_t, 8> buf{};
  // Right-aligned in a zeroed buffer, so the missing high bytes count as zero: width 2 with bytes
  // 01 F4 loads as 500.
  KV_TRY(read_exact(std::span(buf).last(width)));
  return load_be<uint64_t>(buf.data());
}

Result<CborHead, E> StreamCborReader::read_head_slow() {
  uint8_t initial;
  KV_TRY(read_exact(std::span(&initial, 1)));
  CborHead head{static_cast<uint8_t>(initial >> 5), static_cast<uint64_t>(initial & 0x1f)};
  const uint8_t info = initial & 0x1f;
  if (info >= 24 && info <= 27) {
    head.arg = KV_TRY(read_be_uint(1u << (info - 24)));
    // Tested after the argument is read, so a float's value bytes are already consumed. Info 24
    // under major 7 is a simple value and passes.
    if (head.major == 7 && info >= 25) return std::unexpected(E(CanonicalCborError::float_forbidden()));
  } else if (info >= 28 && info <= 30) {
    return decode_error(std::string(cbor::kReservedInfo));
  } else if (info == 31) {
    return decode_error(std::string(kIndefinite));
  }
  return head;
}

Result<uint64_t, E> StreamCborReader::not_u64(Result<CborHead, E> head, std::string_view label) {
  // A failed read must be passed on before the head is dereferenced.
  if (!head) return std::unexpected(std::move(head).error());
  if (head->major == 1) return std::unexpected(E::of(E::IntegerOutOfRange{}));
  return wrong_type(label);
}

Result<std::string, E> StreamCborReader::read_text(std::string_view label) {
  const CborHead head = KV_TRY(read_head());
  if (head.major != 3) return wrong_type(label);
  return read_payload(head.arg, label);
}

Result<std::string, E> StreamCborReader::read_payload(uint64_t len, std::string_view label) {
  // The length comes from the input, so it is bounded before it sizes an allocation.
  if (len > kMaxText) return wrong_type(label);
  std::string text(static_cast<size_t>(len), '\0');
  KV_TRY(read_exact(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())));
  if (cbor::check_utf8(as_bytes(text))) return wrong_type(label);
  return text;
}

Result<Multihash, E> StreamCborReader::read_multihash_slow(std::string_view label) {
  const CborHead head = KV_TRY(read_head());
  if (head.major != 2) return wrong_type(label);
  if (head.arg != Multihash::kLength) return std::unexpected(E(MultihashError::wrong_length(Multihash::kLength, head.arg)));
  Multihash::Raw raw;
  KV_TRY(read_exact(raw));
  return KV_TRY(Multihash::from_bytes(raw));
}

Result<void, E> StreamCborReader::skip_bytes(uint64_t count) {
  std::array<uint8_t, kSkipChunk> scratch;
  while (count > 0) {
    // The minimum is taken in 64 bits before narrowing. A count of 20000 is read as 8192, 8192 and
    // 3616.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, scratch.size()));
    KV_TRY(read_exact(std::span(scratch).first(n)));
    count -= n;
  }
  return {};
}

// Works as a loop over pending steps, last in first out. For a two-item array, Handle becomes
// Array 2, which pushes Array 1 and ReadHead; the first item is finished before Array 1 surfaces.
Result<void, E> StreamCborReader::skip_item(CborHead head) {
  struct Frame {
    enum class Kind : uint8_t { ReadHead, Handle, Array, Map };
    Kind kind;
    uint8_t major;
    // Handle: the head's argument. Array, Map: items or pairs left.
    uint64_t n;
  };
  // One frame per open construct; it grows only as heads are actually read,
  // never from a declared count.
  std::vector<Frame> stack;
  stack.push_back({Frame::Kind::Handle, head.major, head.arg});
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    switch (frame.kind) {
      case Frame::Kind::ReadHead: {
        const CborHead next = KV_TRY(read_head());
        stack.push_back({Frame::Kind::Handle, next.major, next.arg});
        break;
      }
      case Frame::Kind::Handle:
        switch (frame.major) {
          case 2:
          case 3: KV_TRY(skip_bytes(frame.n)); break;
          case 4: stack.push_back({Frame::Kind::Array, 4, frame.n}); break;
          case 5: stack.push_back({Frame::Kind::Map, 5, frame.n}); break;
          // A tag wraps exactly one item, and its frame is replaced, so chained tags do not deepen
          // the stack.
          case 6: stack.push_back({Frame::Kind::ReadHead, 0, 0}); break;
          default: break;  // 0, 1 and 7: the head was the whole item
        }
        break;
      case Frame::Kind::Array:
        if (frame.n == 0) break;
        // The remainder goes below the child, so nested content is consumed before the next
        // sibling's head.
        stack.push_back({Frame::Kind::Array, 4, frame.n - 1});
        stack.push_back({Frame::Kind::ReadHead, 0, 0});
        break;
      case Frame::Kind::Map: {
        if (frame.n == 0) break;
        const CborHead key = KV_TRY(read_head());
        if (key.major != 3) return std::unexpected(E::of(E::NonStringKey{}));
        // The key is consumed at once; only the value goes through the stack.
        KV_TRY(skip_bytes(key.arg));
        stack.push_back({Frame::Kind::Map, 5, frame.n - 1});
        stack.push_back({Frame::Kind::ReadHead, 0, 0});
        break;
      }
    }
  }
  return {};
}

}  // namespace kelvora
