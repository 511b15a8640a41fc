// The lenient reader shared by the TextIndex and PostingPage decoders: one
// CBOR item walked with the core tokenizer, indefinite lengths accepted,
// bignums of up to 16 bytes read as integers, floats and undefined passed
// over, a nesting limit that counts skipped items too, and UTF-8 checked in
// every text string. Values are kept as byte spans and resolved afterwards.
// The SPLADE decoder reads through it too, in the mode that passes over any
// tag (see Tags).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/cbor_reader.h"
#include "core/result.h"
#include "protocol/text/text_index_records.h"

namespace kelvora::text_index {

// Shapes named in reader failures.
inline constexpr std::string_view kShapeIndexMap = "a text-index CBOR map";
inline constexpr std::string_view kShapeDocLens = "an array of [anchor, length] pairs";
inline constexpr std::string_view kShapeTerms = "an array of terms";
inline constexpr std::string_view kShapeTerm = "a [term, postings] array";
inline constexpr std::string_view kShapePostings = "an array of postings";
inline constexpr std::string_view kShapePosting = "a posting array";
inline constexpr std::string_view kShapePositions = "a byte string of little-endian u32 positions";
inline constexpr std::string_view kShapePageMap = "a posting-page CBOR map";

// Deepest nesting of arrays, maps and tags, the top-level map being level 1.
inline constexpr size_t kMaxDepth = 256;
// Longest bignum magnitude read as an integer.
inline constexpr size_t kMaxBignumBytes = 16;

// Integers outside the ranges of the fields they land in; they end the
// decoding after every field has been resolved.
struct RangeFlags {
  bool doc_anchor = false;
  bool doc_length = false;
  bool posting_anchor = false;
  bool posting_tf = false;
};

// A CBOR integer of any form: -1 - magnitude when negative.
struct CborInt {
  bool negative = false;
  unsigned __int128 magnitude = 0;

  std::optional<uint64_t> as_u64() const {
    if (negative || magnitude > UINT64_MAX) return std::nullopt;
    return static_cast<uint64_t>(magnitude);
  }
};

// Bytes of a value read in the reading phase; empty when absent.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  bool present = false;
};

// How tags other than the bignum forms of integers are met.
enum class Tags {
  // Refused; bignum tags count as nesting and hold at most kMaxBignumBytes.
  BignumOnly,
  // Passed over with the item they hold, outside the nesting count; a bignum
  // of any length is well-formed, and one whose magnitude needs more than
  // kMaxBignumBytes (or that holds no byte string) is not an integer.
  Any,
};

class Reader {
 public:
  explicit Reader(ByteView bytes, Tags tags = Tags::BignumOnly) : bytes_(bytes), tok_(bytes), tags_(tags) {}

  // The next token; a failure names `shape`.
  Result<cbor::Token, TextIndexError> next(std::string_view shape);
  // Reads the rest of the item that `first` (read at nesting `depth`) opens.
  Result<void, TextIndexError> skip(const cbor::Token& first, size_t depth, std::string_view shape);
  // An integer item starting with `first`: its value, or none (the item
  // skipped) when it is of another type.
  Result<std::optional<CborInt>, TextIndexError> integer_or_skip(const cbor::Token& first, size_t depth,
                                                                 std::string_view shape);
  // The content of a byte or text string starting with `first`, chunks of an
  // indefinite string joined (`scratch` holds them). Text is checked for
  // UTF-8.
  Result<ByteView, TextIndexError> string_content(const cbor::Token& first, std::vector<uint8_t>& scratch,
                                                  std::string_view shape);
  // A container's remaining element count: the definite count, or none for
  // an indefinite one, which ends at a break (see at_break).
  // True (and the break consumed) when the next token is a break.
  Result<bool, TextIndexError> at_break(std::string_view shape);
  // Opening a container at `depth`; fails past kMaxDepth.
  Result<void, TextIndexError> enter(size_t depth, size_t offset, std::string_view shape) const;

  // The bytes not yet read, and a step over `n` of them that the caller
  // has read itself (a fast path for items of a known form).
  ByteView rest() const { return tok_.rest(); }
  void advance(size_t n) {
    base_ += tok_.position() + n;
    tok_ = cbor::Tokenizer(bytes_.subspan(base_));
  }

  size_t position() const { return base_ + tok_.position(); }
  size_t remaining() const { return tok_.remaining(); }
  ByteView bytes() const { return bytes_; }

  static TextIndexError failure(std::string_view what, size_t offset, std::string_view shape);

 private:
  ByteView bytes_;
  // The tokenizer reads bytes_ from base_ on; offsets it reports are
  // relative to base_.
  cbor::Tokenizer tok_;
  size_t base_ = 0;
  Tags tags_;
};

// Iterates the elements of an array or pairs of a map opened by `head`:
// calls `fn()` once per element (or pair) until the definite count is spent
// or an indefinite container meets its break.
template <class Fn>
Result<void, TextIndexError> for_each_item(Reader& r, const cbor::Token& head, std::string_view shape, Fn&& fn) {
  if (head.indefinite) {
    while (true) {
      if (KV_TRY(r.at_break(shape))) return {};
      KV_TRY(fn());
    }
  }
  for (uint64_t i = 0; i < head.arg; ++i) KV_TRY(fn());
  return {};
}

// for_each_item over the elements of an array: calls `fn(i, first token of
// element i)`, i counting from 0.
template <class Fn>
Result<void, TextIndexError> for_each_element(Reader& r, const cbor::Token& head, std::string_view shape, Fn&& fn) {
  uint64_t index = 0;
  return for_each_item(r, head, shape, [&]() -> Result<void, TextIndexError> {
    const cbor::Token item = KV_TRY(r.next(shape));
    return fn(index++, item);
  });
}

// Room to reserve for the elements of an array opened by `head` whose
// elements take at least `min_item` bytes each: never more than the
// remaining bytes can hold.
size_t reserve_bound(const cbor::Token& head, size_t remaining, size_t min_item);

// Reads the value `first` opens at nesting `depth` as an array: calls
// `fn(first token of the element)` per element, with `out` reserved for
// elements of at least `min_item` bytes. A value of another type is read
// through.
template <class T, class Fn>
Result<void, TextIndexError> read_array(Reader& r, const cbor::Token& first, size_t depth, std::string_view shape,
                                        std::vector<T>& out, size_t min_item, Fn&& fn) {
  if (first.kind != cbor::TokenKind::Array) return r.skip(first, depth, shape);
  KV_TRY(r.enter(depth, first.offset, shape));
  out.reserve(reserve_bound(first, r.remaining(), min_item));
  return for_each_item(r, first, shape, [&]() -> Result<void, TextIndexError> {
    const cbor::Token item = KV_TRY(r.next(shape));
    return fn(item);
  });
}

// Reads one whole top-level map: a first item that is not a map is read
// through and gives NotAMap; every key must be a text string. For each pair
// calls fn(key, first token of the value), which reads the value (at nesting
// 2) completely.
template <class Fn>
Result<void, TextIndexError> read_top_map(Reader& r, std::string_view shape, Fn&& fn) {
  const cbor::Token head = KV_TRY(r.next(shape));
  if (head.kind != cbor::TokenKind::Map) {
    KV_TRY(r.skip(head, 1, shape));
    return std::unexpected(TextIndexError::not_a_map());
  }
  KV_TRY(r.enter(1, head.offset, shape));
  std::vector<uint8_t> scratch;
  return for_each_item(r, head, shape, [&]() -> Result<void, TextIndexError> {
    const cbor::Token key = KV_TRY(r.next(shape));
    if (key.kind != cbor::TokenKind::Text) return std::unexpected(Reader::failure("map key is not a text string", key.offset, shape));
    const ByteView k = KV_TRY(r.string_content(key, scratch, shape));
    const std::string name(reinterpret_cast<const char*>(k.data()), k.size());
    const cbor::Token value = KV_TRY(r.next(shape));
    return fn(std::string_view(name), value);
  });
}

// Reads the value of a `terms` key (its first token `first`, at `depth`) by
// the lenient term rules into `out`, setting the posting range flags.
Result<void, TextIndexError> read_terms(Reader& r, const cbor::Token& first, size_t depth,
                                        std::vector<TermEntry>& out, RangeFlags& flags);

// Reads the value of a `doc_lens` key by the pair rules.
Result<void, TextIndexError> read_doc_lens(Reader& r, const cbor::Token& first, size_t depth,
                                           std::vector<DocLen>& out, RangeFlags& flags);

// The first failure among the range flags, in the order doc_lens[].anchor,
// doc_lens[].length, terms[].postings[].anchor, terms[].postings[].tf.
std::optional<TextIndexError> range_failure(const RangeFlags& flags);

// A value span re-read for resolving: the integer, bool, byte string or text
// it holds, none when it holds another type. A string's chunks are joined;
// `kind` is Bytes or Text.
std::optional<CborInt> span_integer(ByteView bytes, const Span& span, Tags tags = Tags::BignumOnly);
std::optional<bool> span_bool(ByteView bytes, const Span& span);
std::optional<std::vector<uint8_t>> span_string(ByteView bytes, const Span& span, cbor::TokenKind kind,
                                                Tags tags = Tags::BignumOnly);

}  // namespace kelvora::text_index
