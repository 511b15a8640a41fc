#include "core/cbor_cursor.h"

namespace kelvora::cbor {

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
