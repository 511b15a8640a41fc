// General CBOR reading, below the canonical rules: a tokenizer over raw bytes,
// a tree decoder that accepts any well-formed item (definite and indefinite
// lengths, any heads, floats), UTF-8 checking and the float conversions.
// Inputs are treated as hostile: declared lengths and counts are checked
// against the bytes that remain before anything is allocated, and nesting is
// handled with an explicit, bounded stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/cbor_float.h"
#include "core/cbor_wire.h"
#include "core/result.h"

namespace kelvora {

class Formatter;

// A failure of the general reader.
struct CborReadError {
  std::string text;
  // Offset in the input of the item (or byte) where reading failed.
  size_t offset = 0;

  // "{text} at byte {offset}"
  std::string display() const;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const CborReadError&, const CborReadError&) = default;
};

namespace cbor {

// Failure texts shared by the tokenizer and the byte-level validator.
inline constexpr std::string_view kTruncatedItem = "truncated CBOR item";
inline constexpr std::string_view kTruncatedArgument = "truncated CBOR argument";
inline constexpr std::string_view kTruncatedString = "truncated CBOR string";
inline constexpr std::string_view kReservedInfo = "reserved CBOR additional info";
inline constexpr std::string_view kUnexpectedBreak = "unexpected CBOR break";


inline constexpr uint64_t kSimpleFalse = 20;
inline constexpr uint64_t kSimpleTrue = 21;
inline constexpr uint64_t kSimpleNull = 22;
inline constexpr uint64_t kSimpleUndefined = 23;

enum class TokenKind : uint8_t {
  Unsigned,  // major type 0; arg is the value
  Negative,  // major type 1; the value is -1 - arg
  Bytes,     // major type 2
  Text,      // major type 3 (content not checked for UTF-8 here)
  Array,     // major type 4; arg is the element count
  Map,       // major type 5; arg is the pair count
  Tag,       // major type 6; arg is the tag number
  Simple,    // major type 7 without a float: false, true, null, undefined, others; arg is the value
  Float,     // half, single or double precision; value in `number`, raw bits in arg
  Break,     // 0xff
};

struct Token {
  TokenKind kind = TokenKind::Break;
  uint8_t initial = 0;  // the initial byte
  // Bytes, Text, Array or Map opened with indefinite length; its chunks or
  // elements follow, closed by a Break.
  bool indefinite = false;
  uint64_t arg = 0;
  double number = 0;
  // Content of a definite byte or text string.
  ByteView content;
  size_t offset = 0;  // offset of the initial byte

  uint8_t major() const { return initial >> 5; }
  uint8_t info() const { return initial & 0x1f; }
};

// Reads one head (plus string content) at a time. Does not track nesting.
class Tokenizer {
 public:
  explicit Tokenizer(ByteView data) : data_(data) {}

  // The next token. Fails on the end of input ("truncated CBOR item"), a cut
  // argument, reserved additional information (28..30), indefinite length on
  // a major type that has none, or string content past the end.
  Result<Token, CborReadError> next();

  std::optional<uint8_t> peek() const {
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_];
  }
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// For readers of a fixed shape, which give up (return none) on anything
// else: takes the next token of `tok` into `name` when it reads, has
// `token_kind` and a definite length, and otherwise returns std::nullopt
// from the enclosing function.
#define KV_CBOR_TAKE(name, tok, token_kind) \
  auto name = (tok).next();                 \
  if (!name || name->kind != (token_kind) || name->indefinite) return std::nullopt

// A decoded item and the number of input bytes it took.
struct DecodedItem {
  CborValue value;
  size_t consumed = 0;
};

// Decodes the first item of `bytes` into a tree; later bytes are not looked
// at. Accepts definite and indefinite lengths and non-shortest heads;
// bignums (tags 2 and 3 on a byte string) that fit 128 bits become integers;
// floats become Float values. Refuses simple values other than false, true
// and null, invalid UTF-8 in text, and nesting deeper than kMaxNesting.
Result<DecodedItem, CborReadError> decode_item(ByteView bytes);

// The fast pass of from_canonical_slice over the first item of `bytes`, for
// an item that sits `depth` levels down in an enclosing item the caller
// reads itself: definite lengths, text map keys, no floats or tags, simple
// values false, true and null only, valid UTF-8, nesting within kMaxNesting
// counting the enclosing levels. Returns the bytes the item takes, or none
// where the pass gives up (not necessarily a refusal).
std::optional<size_t> read_plain_item(ByteView bytes, size_t depth, CborValue& out);

// Where UTF-8 validation failed: the length of the invalid sequence, or 0
// when the string ends inside a sequence.
struct Utf8Error {
  size_t valid_up_to = 0;
  size_t error_len = 0;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string text() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

std::optional<Utf8Error> check_utf8(ByteView bytes);

}  // namespace cbor
}  // namespace kelvora
