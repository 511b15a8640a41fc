// Reading a checked CBOR item in place, for decoders that build their records
// straight from the bytes instead of from a CborValue tree. The item must be
// one cbor::validate_item accepted; the cursor then reports, position by
// position, what the tree from_canonical_slice builds would hold there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/cbor_wire.h"
#include "core/endian.h"
#include "core/result.h"

namespace kelvora::cbor {

// Whether from_canonical_slice reads the first item of `bytes` on its fast
// path: definite lengths, text map keys, valid UTF-8, no tags or floats,
// simple values false, true and null only (one-byte heads), nesting within
// kMaxNesting. Builds no tree.
bool is_plain_item(ByteView bytes);
// Accepts and refuses exactly what from_canonical_slice does, with its
// error. Builds no tree for a plain item; any other is decoded to learn its
// fate.
Result<void, CanonicalCborError> validate_item(ByteView bytes);

// One position of an item.
struct CursorItem {
  // Other: a tag the tree keeps as a tag (anything but a bignum that fits
  // 128 bits), or bytes the cursor could not read.
  enum class Kind : uint8_t { Integer, Bytes, Text, Array, Map, Bool, Null, Other };

  Kind kind = Kind::Other;
  bool boolean = false;
  __int128 integer = 0;
  // Bytes and Text content.
  ByteView content;
  // Array elements or Map pairs.
  uint64_t count = 0;

  bool is_integer() const { return kind == Kind::Integer; }
  // The integer when it fits 64 bits unsigned.
  std::optional<uint64_t> as_u64() const {
    if (kind != Kind::Integer || integer < 0 || integer > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
    return static_cast<uint64_t>(integer);
  }
  std::string_view text() const { return {reinterpret_cast<const char*>(content.data()), content.size()}; }
};

// The position a head of major type 0 to 5 starts, `p` standing after the
// head: false, consuming nothing, for a string running past `end`.
inline bool read_position(uint8_t major, uint64_t arg, const uint8_t*& p, const uint8_t* end, CursorItem& out) {
  switch (major) {
    case 0: out.kind = CursorItem::Kind::Integer; out.integer = arg; return true;
    case 1: out.kind = CursorItem::Kind::Integer; out.integer = -1 - static_cast<__int128>(arg); return true;
    case 2:
    case 3:
      if (arg > static_cast<size_t>(end - p)) return false;
      out.kind = major == 2 ? CursorItem::Kind::Bytes : CursorItem::Kind::Text;
      out.content = ByteView(p, static_cast<size_t>(arg));
      p += arg;
      return true;
    case 4: out.kind = CursorItem::Kind::Array; out.count = arg; return true;
    default: out.kind = CursorItem::Kind::Map; out.count = arg; return true;
  }
}

class Cursor {
 public:
  explicit Cursor(ByteView bytes, size_t position = 0)
      : begin_(bytes.data()), p_(bytes.data() + position), end_(bytes.data() + bytes.size()) {}

  // The next position. An Array or Map leaves the cursor at its first
  // element or key; any other item is consumed whole.
  CursorItem next() {
    CursorItem out;
    uint8_t major;
    uint64_t arg;
    if (!head(major, arg)) return out;
    if (major == 6) return tagged(arg);
    if (major == 7) {
      simple(arg, out);
    } else if (!read_position(major, arg, p_, end_, out)) {
      p_ = end_;
    }
    return out;
  }

  // The next position consumed whole, an Array's or Map's contents included.
  CursorItem value() {
    const CursorItem v = next();
    if (v.kind == CursorItem::Kind::Array) skip(v.count);
    if (v.kind == CursorItem::Kind::Map) skip(2 * v.count);
    return v;
  }

  // Passes over `items` whole items.
  void skip(uint64_t items);

  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  // Major type and argument; for major type 7 the argument is the simple
  // value (the one-byte form's low bits, or the following byte).
  bool head(uint8_t& major, uint64_t& arg) {
    if (p_ == end_) return false;
    const uint8_t initial = *p_++;
    major = initial >> 5;
    const uint8_t info = initial & 0x1f;
    const size_t used = read_head_argument(p_, end_, info, arg);
    if (used == kBadHeadArgument) {
      p_ = end_;
      return false;
    }
    p_ += used;
    if (major == 7 && info > 24) arg = UINT64_MAX;  // a float
    return true;
  }

  static void simple(uint64_t value, CursorItem& out) {
    if (value == 20 || value == 21) {
      out.kind = CursorItem::Kind::Bool;
      out.boolean = value == 21;
    } else if (value == 22) {
      out.kind = CursorItem::Kind::Null;
    }
  }

  // The item under a tag numbered `number`.
  CursorItem tagged(uint64_t number);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
};

// A Cursor for bytes not yet checked: reads an item in place once, checking
// each position as is_plain_item does. Once it meets what is_plain_item
// refuses, that position and every later one read as Kind::Other and ok()
// turns false; when ok() holds after the whole item was read, is_plain_item
// accepts the item and a Cursor reads the same positions. Containers are
// held to the nesting bound as if at `depth` (see at_depth), the depth of the
// positions value() and skip() pass over; a caller stepping into a Map with
// next() checks its keys itself.
class PlainCursor {
 public:
  explicit PlainCursor(ByteView bytes) : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[gnu::always_inline]] CursorItem next() {
    CursorItem out;
    uint8_t major;
    uint64_t arg;
    if (!read_plain_head(p_, end_, major, arg)) return refuse();
    if (major == 7) {
      if (arg != 0xf4 && arg != 0xf5 && arg != 0xf6) return refuse();
      out.kind = arg == 0xf6 ? CursorItem::Kind::Null : CursorItem::Kind::Bool;
      out.boolean = arg == 0xf5;
      return out;
    }
    if (major == 6) return refuse();
    if (major >= 4 && (depth_ >= kMaxNesting || arg > (major == 4 ? remaining() : remaining() / 2))) return refuse();
    if (!read_position(major, arg, p_, end_, out)) return refuse();
    if (major == 3 && !is_ascii(out.content) && !utf8(out.content)) return refuse();
    return out;
  }

  // Narrow reads, for decoders that give up on an item at the first
  // position of another kind: the next position as next() reads it when it
  // is an array head (its count), an unsigned integer, a byte string or
  // false/true. Any other position is refused: false, and ok() turns false.
  [[gnu::always_inline]] bool next_array(uint64_t& count) {
    if (!narrow_head(4, count) || depth_ >= kMaxNesting || count > remaining()) return refused();
    return true;
  }
  [[gnu::always_inline]] bool next_uint(uint64_t& value) {
    if (!narrow_head(0, value)) return refused();
    return true;
  }
  [[gnu::always_inline]] bool next_bytes(ByteView& content) {
    uint64_t length;
    if (!narrow_head(2, length) || length > remaining()) return refused();
    content = ByteView(p_, static_cast<size_t>(length));
    p_ += length;
    return true;
  }
  [[gnu::always_inline]] bool next_bool(bool& value) {
    if (p_ == end_ || (*p_ != 0xf4 && *p_ != 0xf5)) return refused();
    value = *p_++ == 0xf5;
    return true;
  }

  // The next position consumed whole, an Array's or Map's contents checked.
  CursorItem value() {
    const CursorItem v = next();
    if (v.kind == CursorItem::Kind::Array || v.kind == CursorItem::Kind::Map) contents(v);
    return v;
  }

  // Passes over `items` whole items, checking each.
  void skip(uint64_t items);

  PlainCursor& at_depth(size_t depth) {
    depth_ = depth;
    return *this;
  }
  bool ok() const { return ok_; }
  size_t position() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  CursorItem refuse() {
    ok_ = false;
    p_ = end_;
    return CursorItem{};
  }
  bool refused() {
    refuse();
    return false;
  }
  // The argument of the next head, consumed, when its major type is
  // `major` (below 7); false, consuming nothing, for any other head and
  // where read_plain_head fails. The narrow reads' own form of it: the
  // major type and the argument's width are told apart by one comparison
  // of the initial byte.
  [[gnu::always_inline]] bool narrow_head(uint8_t major, uint64_t& arg) {
    if (p_ == end_) [[unlikely]] {
      return false;
    }
    // 0-31 for a head of this major type; 32 or more for any other.
    const uint8_t info = static_cast<uint8_t>(*p_ - (major << 5));
    if (info < 24) [[likely]] {
      arg = info;
      ++p_;
      return true;
    }
    const size_t after = static_cast<size_t>(end_ - p_) - 1;
    switch (info) {
      case 24:
        if (after < 1) return false;
        arg = p_[1];
        p_ += 2;
        return true;
      case 25:
        if (after < 2) return false;
        arg = load_be<uint16_t>(p_ + 1);
        p_ += 3;
        return true;
      case 26:
        if (after < 4) return false;
        arg = load_be<uint32_t>(p_ + 1);
        p_ += 5;
        return true;
      case 27:
        if (after < 8) return false;
        arg = load_be<uint64_t>(p_ + 1);
        p_ += 9;
        return true;
      default: return false;
    }
  }
  static bool utf8(ByteView text);
  // Checks the elements or pairs of the container `v` just opened.
  void contents(const CursorItem& v);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  size_t depth_ = 0;
  bool ok_ = true;
};

}  // namespace kelvora::cbor
