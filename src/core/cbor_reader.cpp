/*
 * Turns CBOR bytes into tokens and then into a CborValue tree, and decides whether bytes are in
 * canonical form. Tokenizer::next reads one head at a time, with the content of a definite-length
 * string; decode_item and check_canonical both run on it, each with its own stack of open
 * containers. from_canonical_slice first tries TreeReader, a recursive single pass that reports
 * only success or failure. When that gives up, the same bytes go through decode_item,
 * check_value_tree and check_canonical in that order, and the first to refuse supplies the error.
 */
#include "core/cbor_reader.h"

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "core/cbor_wire.h"
#include "core/debug.h"
#include "core/endian.h"

namespace kelvora {

std::string CborReadError::display() const { return text + " at byte " + std::to_string(offset); }

void CborReadError::fmt_debug(Formatter& f) const {
  f.debug_struct("CborReadError").field("text", text).field("offset", offset).finish();
}

namespace cbor {

namespace {

std::unexpected<CborReadError> read_error(std::string_view text, size_t offset) {
  return std::unexpected(CborReadError{std::string(text), offset});
}

}  // namespace

// A zero error_len marks input that ended inside a sequence which was good so far; any other value
// is the number of bytes that can't begin a valid character.
std::string Utf8Error::text() const {
  if (error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(error_len) + " bytes from index " +
         std::to_string(valid_up_to);
}

// Returns nullopt for valid text, empty input included. On failure the error holds the index where
// the bad sequence starts, so everything before it is valid.
std::optional<Utf8Error> check_utf8(ByteView bytes) {
  const uint8_t* s = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // The copy allows a load from any alignment, and the mask tests the top bit of all eight
      // bytes, so byte order doesn't matter.
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The eight-byte loop can stop exactly at the end, where s[i] would read past the input.
    if (i >= n) break;
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    // Continuation byte k of the sequence at `start`, or nullopt past the end.
    auto at = [&](size_t k) -> std::optional<uint8_t> {
      if (start + k >= n) return std::nullopt;
      return s[start + k];
    };
    auto cont = [](uint8_t b) { return (b & 0xc0) == 0x80; };
    // Lead bytes 0xc0 and 0xc1 could only start overlong forms and those above 0xf4 would pass
    // U+10FFFF, so they get width 0, as does a stray continuation byte.
    size_t width = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (width == 0) return Utf8Error{start, 1};
    auto b1 = at(1);
    if (!b1) return Utf8Error{start, 0};
    bool first_ok;
    if (width == 2) {
      first_ok = cont(*b1);
    } else if (width == 3) {
      // The second byte has a narrower range after some leads: 0xe0 needs at least 0xa0 to rule
      // out overlong forms, and 0xed allows at most 0x9f to rule out the surrogates U+D800 to
      // U+DFFF.
      first_ok = (c == 0xe0 && *b1 >= 0xa0 && *b1 <= 0xbf) || (c >= 0xe1 && c <= 0xec && cont(*b1)) ||
                 (c == 0xed && *b1 >= 0x80 && *b1 <= 0x9f) || (c >= 0xee && cont(*b1));
    } else {
      // Likewise 0xf0 needs at least 0x90 against overlong forms, and 0xf4 allows at most 0x8f to
      // stay within U+10FFFF.
      first_ok = (c == 0xf0 && *b1 >= 0x90 && *b1 <= 0xbf) || (c >= 0xf1 && c <= 0xf3 && cont(*b1)) ||
                 (c == 0xf4 && *b1 >= 0x80 && *b1 <= 0x8f);
    }
    if (!first_ok) return Utf8Error{start, 1};
    for (size_t k = 2; k < width; ++k) {
      auto bk = at(k);
      if (!bk) return Utf8Error{start, 0};
      // The k bytes before the bad one were good: e2 82 41 fails at k = 2 and reports length 2,
      // while e2 82 at the end of input reports 0 just above.
      if (!cont(*bk)) return Utf8Error{start, k};
    }
    i = start + width;
  }
  return std::nullopt;
}

// pos_ moves only on success, so a failed call leaves the tokenizer at the head it could not read,
// which is also the offset reported. Array and map counts are passed on unchecked; comparing them
// with the remaining input is up to the caller.
Result<Token, CborReadError> Tokenizer::next() {
  const size_t start = pos_;
  const size_t size = data_.size();
  if (start >= size) return read_error(kTruncatedItem, start);
  const uint8_t* p = data_.data();
  Token t;
  t.initial = p[start];
  t.offset = start;
  const uint8_t major = t.major();
  const uint8_t info = t.info();
  size_t at = start + 1;

  // Additional information 31 means an indefinite length for major types 2 to 5 and a break for
  // major type 7; integers and tags have no such form.
  if (info == 31) {
    switch (major) {
      case 2: t.kind = TokenKind::Bytes; break;
      case 3: t.kind = TokenKind::Text; break;
      case 4: t.kind = TokenKind::Array; break;
      case 5: t.kind = TokenKind::Map; break;
      case 7:
        t.kind = TokenKind::Break;
        pos_ = at;
        return t;
      default:
        return read_error("indefinite length is invalid for CBOR major type " + std::to_string(major), start);
    }
    t.indefinite = true;
    pos_ = at;
    return t;
  }
  if (info >= 28) return read_error(kReservedInfo, start);

  uint64_t arg = 0;
  const size_t used = cbor::read_head_argument(p + at, p + size, info, arg);
  if (used == cbor::kBadHeadArgument) return read_error(kTruncatedArgument, start);
  at += used;
  t.arg = arg;

  switch (major) {
    case 0: t.kind = TokenKind::Unsigned; break;
    case 1: t.kind = TokenKind::Negative; break;
    case 2:
    case 3:
      t.kind = major == 2 ? TokenKind::Bytes : TokenKind::Text;
      // Comparing with the bytes left, rather than adding arg to the position, keeps a 64-bit
      // length near the maximum from wrapping.
      if (arg > size - at) return read_error(kTruncatedString, start);
      t.content = data_.subspan(at, static_cast<size_t>(arg));
      at += static_cast<size_t>(arg);
      break;
    case 4: t.kind = TokenKind::Array; break;
    case 5: t.kind = TokenKind::Map; break;
    case 6: t.kind = TokenKind::Tag; break;
    default:
      // Widths 2, 4 and 8 are floats; the value in the head itself or in one following byte is a
      // simple value, left in arg for the caller to judge.
      switch (info) {
        case 25: t.kind = TokenKind::Float; t.number = half_to_double(static_cast<uint16_t>(arg)); break;
        case 26: t.kind = TokenKind::Float; t.number = single_to_double(static_cast<uint32_t>(arg)); break;
        case 27: t.kind = TokenKind::Float; t.number = std::bit_cast<double>(arg); break;
        default: t.kind = TokenKind::Simple; break;
      }
  }
  pos_ = at;
  return t;
}

namespace {

// An open array, map or tag of the tree decoder.
struct Frame {
  TokenKind kind = TokenKind::Array;
  bool indefinite = false;
  bool want_value = false;  // map: a key was read, its value comes next
  uint64_t remaining = 0;   // definite: elements or pairs still expected
  uint64_t tag = 0;
  CborValue::Array items;
  CborValue::Map pairs;
};

// A tag around its value; bignums that fit 128 bits become integers.
CborValue tagged(uint64_t number, CborValue value) {
  if ((number == 2 || number == 3) && value.is_bytes()) {
    const std::vector<uint8_t>& b = *value.as_bytes();
    size_t i = 0;
    while (i < b.size() && b[i] == 0) ++i;
    const size_t len = b.size() - i;
    // Sixteen bytes fit only with the top bit clear, so m stays below 2^127 and -1 - n reaches at
    // most down to -2^127. Tag 3 on 00 01 gives -2; an empty string gives 0 under tag 2 and -1
    // under tag 3. Larger numbers stay tags.
    if (len < 16 || (len == 16 && b[i] < 0x80)) {
      unsigned __int128 m = 0;
      for (; i < b.size(); ++i) m = (m << 8) | b[i];
      const __int128 n = static_cast<__int128>(m);
      return CborValue::integer(number == 2 ? n : -1 - n);
    }
  }
  return CborValue::tag(number, std::move(value));
}

// The chunks of an indefinite-length string up to its break, concatenated.
Result<CborValue, CborReadError> read_chunks(Tokenizer& tok, const Token& head) {
  std::vector<uint8_t> out;
  for (;;) {
    Token c = KV_TRY(tok.next());
    if (c.kind == TokenKind::Break) break;
    // Each chunk must be a definite-length string of the head's own kind, so indefinite strings
    // can't nest.
    if (c.kind != head.kind || c.indefinite) {
      return read_error("invalid chunk in indefinite-length CBOR string", c.offset);
    }
    if (head.kind == TokenKind::Text) {
      // Chunks are checked one by one, so a character split across two chunks is refused even if
      // the joined text would be valid.
      if (auto e = check_utf8(c.content)) return read_error(e->text(), c.offset);
    }
    out.insert(out.end(), c.content.begin(), c.content.end());
  }
  if (head.kind == TokenKind::Bytes) return CborValue::bytes(std::move(out));
  return CborValue::text(std::string(out.begin(), out.end()));
}

}  // namespace

// Each turn reads one token. An opened container is pushed and the loop continues; a finished
// value goes to the inner loop, which hands it upward until a container still needs more. Decoding
// ends when no container is open, and bytes after the item are left unread, with the returned
// position telling where they start.
Result<DecodedItem, CborReadError> decode_item(ByteView bytes) {
  Tokenizer tok(bytes);
  std::vector<Frame> stack;
  // A valid item holds at most one element per input byte across all of its
  // containers, so reservations are drawn from this budget; past it the
  // input cannot be valid and containers grow as elements actually arrive.
  uint64_t reserve_budget = bytes.size();

  for (;;) {
    Token t = KV_TRY(tok.next());
    CborValue v;
    switch (t.kind) {
      case TokenKind::Unsigned:
        v = CborValue::integer(t.arg);
        break;
      case TokenKind::Negative:
        // Widening before the subtraction matters: an argument of 2^64 - 1 stands for -2^64, which
        // 64 bits can't hold.
        v = CborValue::integer(-1 - static_cast<__int128>(t.arg));
        break;
      case TokenKind::Bytes:
        if (t.indefinite) {
          v = KV_TRY(read_chunks(tok, t));
        } else {
          v = CborValue::bytes(t.content);
        }
        break;
      case TokenKind::Text:
        if (t.indefinite) {
          v = KV_TRY(read_chunks(tok, t));
        } else {
          if (auto e = check_utf8(t.content)) return read_error(e->text(), t.offset);
          v = CborValue::text(std::string(reinterpret_cast<const char*>(t.content.data()), t.content.size()));
        }
        break;
      case TokenKind::Float:
        v = CborValue::floating(t.number);
        break;
      case TokenKind::Simple:
        if (t.arg == kSimpleFalse || t.arg == kSimpleTrue) {
          v = CborValue::boolean(t.arg == kSimpleTrue);
        } else if (t.arg != kSimpleNull) {
          return read_error(
              t.arg == kSimpleUndefined ? std::string("unsupported CBOR simple value undefined")
                                        : "unsupported CBOR simple value " + std::to_string(t.arg),
              t.offset);
        }
        break;
      case TokenKind::Break: {
        // Only the innermost container can be closed. A tag still waiting for its value is never
        // indefinite, so a break there is refused too; breaks of strings are consumed by
        // read_chunks.
        if (stack.empty() || !stack.back().indefinite) return read_error(kUnexpectedBreak, t.offset);
        Frame& f = stack.back();
        if (f.kind == TokenKind::Map) {
          if (f.want_value) return read_error("CBOR break between a map key and its value", t.offset);
          v = CborValue::map(std::move(f.pairs));
        } else {
          v = CborValue::array(std::move(f.items));
        }
        stack.pop_back();
        break;
      }
      case TokenKind::Array:
      case TokenKind::Map:
      case TokenKind::Tag: {
        // Tags count as levels as well, and the test comes before the empty case, so even an empty
        // array is refused at the limit.
        if (stack.size() >= kMaxNesting) {
          return read_error("CBOR nesting deeper than " + std::to_string(kMaxNesting) + " levels", t.offset);
        }
        Frame f;
        f.kind = t.kind;
        f.indefinite = t.indefinite;
        f.remaining = t.arg;
        if (t.kind == TokenKind::Tag) {
          f.tag = t.arg;
          f.remaining = 1;
        } else if (!t.indefinite) {
          // Every element takes at least one byte.
          const uint64_t min_bytes_per_entry = t.kind == TokenKind::Map ? 2 : 1;
          // Dividing the remaining bytes avoids an overflowing product, and once this test has
          // passed the multiplications below can't wrap.
          if (t.arg > tok.remaining() / min_bytes_per_entry) {
            return read_error(t.kind == TokenKind::Map ? "CBOR map length exceeds the remaining input"
                                                       : "CBOR array length exceeds the remaining input",
                              t.offset);
          }
          // An empty container is already complete. Pushed with a count of 0, it would wrap when
          // the first value decremented it.
          if (t.arg == 0) {
            v = t.kind == TokenKind::Map ? CborValue::map({}) : CborValue::array({});
            break;
          }
          // With 100 input bytes, an outer array of 90 leaves a budget of 10; an inner array
          // claiming 80 may still pass the length test but reserves nothing.
          if (t.arg * min_bytes_per_entry <= reserve_budget) {
            reserve_budget -= t.arg * min_bytes_per_entry;
            if (t.kind == TokenKind::Map) {
              f.pairs.reserve(static_cast<size_t>(t.arg));
            } else {
              f.items.reserve(static_cast<size_t>(t.arg));
            }
          }
        }
        stack.push_back(std::move(f));
        continue;
      }
    }

    // Hand the finished value to the open containers, closing each one it
    // completes.
    for (;;) {
      if (stack.empty()) return DecodedItem{std::move(v), tok.position()};
      Frame& f = stack.back();
      // A tag takes exactly one value, so its frame closes at once and the wrapped value moves on
      // to the next frame.
      if (f.kind == TokenKind::Tag) {
        v = tagged(f.tag, std::move(v));
      } else if (f.kind == TokenKind::Array) {
        f.items.push_back(std::move(v));
        // The short circuit leaves the count of an indefinite container alone; only its break ends
        // it. The same holds for maps below.
        if (f.indefinite || --f.remaining != 0) break;
        v = CborValue::array(std::move(f.items));
      } else if (!f.want_value) {
        // The key waits in the list with a null placeholder until its value arrives. Keys of any
        // kind are accepted here, and repeated ones are kept.
        f.pairs.emplace_back(std::move(v), CborValue());
        f.want_value = true;
        break;
      } else {
        f.pairs.back().second = std::move(v);
        f.want_value = false;
        if (f.indefinite || --f.remaining != 0) break;
        v = CborValue::map(std::move(f.pairs));
      }
      // The contents were moved into v beforehand, because f refers to the frame destroyed here.
      stack.pop_back();
    }
  }
}

// The canonical-form reads of cbor.h, which run this file's tokenizer and
// tree decoder.
namespace {
constexpr std::string_view kIndefiniteText = "Kelvora CBOR forbids indefinite-length items (per spec/0002 §3.1)";
constexpr std::string_view kCountOverflowText = "CBOR item count overflows";

std::unexpected<CanonicalCborError> decode_error(std::string_view text) {
  return std::unexpected(CanonicalCborError::decode_error(std::string(text)));
}
}  // namespace

// Walks the heads of the first item without building values. Nesting depth and simple values are
// not judged here; in from_canonical_slice decode_item has already ruled on both.
Result<void, CanonicalCborError> check_canonical(ByteView bytes) {
  struct Open {
    bool map;
    uint64_t remaining;  // items still expected; a map of n pairs expects 2n
  };
  std::vector<Open> stack;
  stack.push_back({false, 1});
  Tokenizer tok(bytes);
  while (!stack.empty()) {
    Open& top = stack.back();
    // Counting keys and values together makes parity tell them apart: a map of two pairs starts at
    // 4, so 4 and 2 are keys, 3 and 1 are values.
    const bool key_position = top.map && top.remaining % 2 == 0;
    // The item is counted before it is read, so a container leaves the stack before its last
    // item's own contents are pushed. top must not be used after this.
    if (--top.remaining == 0) stack.pop_back();

    const std::optional<uint8_t> initial = tok.peek();
    if (!initial) return decode_error(kTruncatedItem);
    // This comes before the indefinite-length test, so an indefinite array as a key is reported as
    // a non-string key, while an indefinite text key gets the indefinite-length error.
    if (key_position && (*initial >> 5) != 3) return std::unexpected(CanonicalCborError::non_string_map_key());
    if ((*initial & 0x1f) == 31) {
      const bool indefinite = *initial == 0x5f || *initial == 0x7f || *initial == 0x9f || *initial == 0xbf;
      return decode_error(indefinite ? kIndefiniteText : kUnexpectedBreak);
    }
    // Indefinite lengths are handled above, so the tokenizer can only fail with
    // the truncated-argument, reserved-info or truncated-string texts.
    auto token = tok.next();
    if (!token) return decode_error(token.error().text);
    const Token& t = *token;
    switch (t.kind) {
      case TokenKind::Text:
        if (auto e = check_utf8(t.content)) return decode_error(e->text());
        break;
      case TokenKind::Array:
        if (t.arg > 0) stack.push_back({false, t.arg});
        break;
      case TokenKind::Map:
        // From 2^63 pairs on, doubling the count would wrap.
        if (t.arg >= (uint64_t{1} << 63)) return decode_error(kCountOverflowText);
        if (t.arg > 0) stack.push_back({true, 2 * t.arg});
        break;
      case TokenKind::Tag: stack.push_back({false, 1}); break;
      case TokenKind::Float: return std::unexpected(CanonicalCborError::float_forbidden());
      default: break;
    }
  }
  return {};
}

// One pass over the items the canonical writers produce: definite lengths,
// text map keys, no floats, no tags, simple values false, true and null only,
// valid UTF-8, nesting within kMaxNesting. Builds the same tree as
// decode_item; gives up on anything else, which the general path then reads
// and accepts or refuses with its own texts. Recursion is bounded by
// kMaxNesting.
class TreeReader {
 public:
  explicit TreeReader(ByteView bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), reserve_budget_(bytes.size()) {}

  // Bytes of `bytes` (the reader's input) read so far.
  size_t consumed(ByteView bytes) const { return static_cast<size_t>(p_ - bytes.data()); }

  // depth is the number of containers already open around this item, and out must come in as null.
  // After false, out may hold a partly built value and the reader's position means nothing.
  bool read(CborValue& out, size_t depth) {
    uint8_t major;
    uint64_t arg;
    if (!head(major, arg)) return false;
    switch (major) {
      // The emplace numbers are positions among the alternatives of v_, here 0 integer, 1 bytes, 3
      // text, 4 boolean, 7 array and 8 map; they must change along with that list.
      case 0: out.v_.emplace<0>(static_cast<__int128>(arg)); return true;
      case 1: out.v_.emplace<0>(-1 - static_cast<__int128>(arg)); return true;
      case 2: {
        if (arg > remaining()) return false;
        const uint8_t* at = p_;
        p_ += arg;
        out.v_.emplace<1>(at, p_);
        return true;
      }
      case 3: return read_text(out, arg);
      case 4: {
        if (depth >= kMaxNesting || arg > remaining()) return false;
        CborValue::Array& items = out.v_.emplace<7>();
        if (arg == 0) return true;
        if (arg <= reserve_budget_) {
          reserve_budget_ -= arg;
          items.reserve(static_cast<size_t>(arg));
        }
        for (uint64_t i = 0; i < arg; ++i) {
          // The reference to the new element stays good through the recursion, since only this
          // call appends to items.
          if (!read(items.emplace_back(), depth + 1)) return false;
        }
        return true;
      }
      case 5: {
        if (depth >= kMaxNesting || arg > remaining() / 2) return false;
        CborValue::Map& pairs = out.v_.emplace<8>();
        if (arg == 0) return true;
        if (arg * 2 <= reserve_budget_) {
          reserve_budget_ -= arg * 2;
          pairs.reserve(static_cast<size_t>(arg));
        }
        for (uint64_t i = 0; i < arg; ++i) {
          auto& pair = pairs.emplace_back();
          uint8_t key_major;
          uint64_t key_len;
          if (!head(key_major, key_len) || key_major != 3 || !read_text(pair.first, key_len)) return false;
          if (!read(pair.second, depth + 1)) return false;
        }
        return true;
      }
      case 7:
        // Heads of major type 7 are read as their initial byte.
        if (arg == 0xf4 || arg == 0xf5) {
          out.v_.emplace<4>(arg == 0xf5);
          return true;
        }
        return arg == 0xf6;  // null: `out` is null already
      default: return false;
    }
  }

 private:
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool head(uint8_t& major, uint64_t& arg) { return read_plain_head(p_, end_, major, arg); }

  bool read_text(CborValue& out, uint64_t len) {
    if (len > remaining()) return false;
    const ByteView content(p_, static_cast<size_t>(len));
    if (!is_ascii(content) && check_utf8(content)) return false;
    p_ += len;
    out.v_.emplace<3>(reinterpret_cast<const char*>(content.data()), content.size());
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  // As in decode_item: reservations drawn from the input length.
  uint64_t reserve_budget_;
};

// Lets a caller read an item that sits inside containers of its own by passing their depth, and
// returns the bytes used. After nullopt, out may be partly filled.
std::optional<size_t> read_plain_item(ByteView bytes, size_t depth, CborValue& out) {
  TreeReader reader(bytes);
  if (!reader.read(out, depth)) return std::nullopt;
  return reader.consumed(bytes);
}

Result<CborValue, CanonicalCborError> from_canonical_slice(ByteView bytes) {
  {
    CborValue value;
    if (TreeReader(bytes).read(value, 0)) return value;
  }
  auto decoded = decode_item(bytes);
  // Only the text is carried over; the byte offset is dropped.
  if (!decoded) return std::unexpected(CanonicalCborError::decode_error(std::move(decoded.error().text)));
  KV_TRY(check_value_tree(decoded->value));
  // The raw bytes are needed because the tree no longer shows some forms: an indefinite-length
  // string, for instance, has become an ordinary value.
  KV_TRY(check_canonical(bytes));
  return std::move(decoded->value);
}

}  // namespace cbor
}  // namespace kelvora
