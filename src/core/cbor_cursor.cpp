#include "core/cbor_cursor.h"

#include <cstring>

#include "core/cbor_reader.h"

namespace kelvora::cbor {

namespace {

// The fast path of from_canonical_slice (its TreeReader) without the tree:
// the same heads, lengths, key, text and nesting rules, in the same order.
class PlainCheck {
 public:
  PlainCheck(const uint8_t*& p, const uint8_t* end) : p_(p), end_(end) {}

  bool item(size_t depth) {
    uint8_t major;
    uint64_t arg;
    if (!head(major, arg)) return false;
    switch (major) {
      case 0:
      case 1: return true;
      case 2:
        if (arg > remaining()) return false;
        p_ += arg;
        return true;
      case 3: return text(arg);
      case 4:
        if (depth >= kMaxNesting || arg > remaining()) return false;
        return elements(arg, depth + 1);
      case 5:
        if (depth >= kMaxNesting || arg > remaining() / 2) return false;
        return pairs(arg, depth + 1);
      case 7: return arg == 0xf4 || arg == 0xf5 || arg == 0xf6;
      default: return false;
    }
  }

  // `count` items at `depth`.
  bool elements(uint64_t count, size_t depth) {
    for (uint64_t i = 0; i < count; ++i) {
      if (!item(depth)) return false;
    }
    return true;
  }

  // `count` pairs of a text key and an item at `depth`.
  bool pairs(uint64_t count, size_t depth) {
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t key_major;
      uint64_t key_len;
      if (!head(key_major, key_len) || key_major != 3 || !text(key_len)) return false;
      if (!item(depth)) return false;
    }
    return true;
  }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool head(uint8_t& major, uint64_t& arg) { return read_plain_head(p_, end_, major, arg); }

  bool text(uint64_t len) {
    if (len > remaining()) return false;
    const ByteView content(p_, static_cast<size_t>(len));
    if (!is_ascii(content) && check_utf8(content)) return false;
    p_ += len;
    return true;
  }

  const uint8_t*& p_;
  const uint8_t* end_;
};

}  // namespace

bool is_plain_item(ByteView bytes) {
  const uint8_t* p = bytes.data();
  return PlainCheck(p, bytes.data() + bytes.size()).item(0);
}

Result<void, CanonicalCborError> validate_item(ByteView bytes) {
  if (is_plain_item(bytes)) return {};
  KV_TRY(from_canonical_slice(bytes));
  return {};
}

void PlainCursor::skip(uint64_t items) {
  if (!PlainCheck(p_, end_).elements(items, depth_)) refuse();
}

bool PlainCursor::utf8(ByteView text) { return !check_utf8(text); }

void PlainCursor::contents(const CursorItem& v) {
  PlainCheck check(p_, end_);
  const bool good =
      v.kind == CursorItem::Kind::Array ? check.elements(v.count, depth_ + 1) : check.pairs(v.count, depth_ + 1);
  if (!good) refuse();
}

void Cursor::skip(uint64_t items) {
  // Items still to pass: containers add their contents, a tag its item.
  uint64_t pending = items;
  while (pending > 0) {
    --pending;
    uint8_t major;
    uint64_t arg;
    if (!head(major, arg)) return;
    switch (major) {
      case 2:
      case 3:
        if (arg > remaining()) {
          p_ = end_;
          return;
        }
        p_ += arg;
        break;
      case 4: pending += arg; break;
      // A checked map's pairs fit its bytes, so 2 * arg does not wrap.
      case 5: pending += 2 * arg; break;
      case 6: pending += 1; break;
      default: break;
    }
    if (pending > remaining()) {
      // Every item takes a byte: these bytes were not a checked item.
      p_ = end_;
      return;
    }
  }
}

CursorItem Cursor::tagged(uint64_t number) {
  // A bignum the tree holds as an integer: tag 2 or 3 on a byte string of at
  // most 128 bits (leading zero bytes aside), below 2^127.
  if ((number == 2 || number == 3) && p_ != end_ && (*p_ >> 5) == 2) {
    const CursorItem b = next();
    CursorItem out;
    if (b.kind != CursorItem::Kind::Bytes) return out;
    size_t i = 0;
    while (i < b.content.size() && b.content[i] == 0) ++i;
    const size_t len = b.content.size() - i;
    if (len < 16 || (len == 16 && b.content[i] < 0x80)) {
      unsigned __int128 m = 0;
      for (; i < b.content.size(); ++i) m = (m << 8) | b.content[i];
      const auto n = static_cast<__int128>(m);
      out.kind = CursorItem::Kind::Integer;
      out.integer = number == 2 ? n : -1 - n;
    }
    return out;
  }
  skip(1);
  return CursorItem{};
}

}  // namespace kelvora::cbor
