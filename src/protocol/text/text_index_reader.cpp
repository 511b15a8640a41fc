/*
 * Reads CBOR leniently but within limits, as the base of the text index decoders. Reader wraps the
 * tokenizer, adding absolute offsets, a nesting limit and the rules for tags, strings and big
 * integers; on top of it sit the readers for document lengths and terms and the helpers that parse
 * one remembered span. An element of the wrong shape is read to its end and dropped, while
 * malformed CBOR stops the decode. A numeric value out of range is stored as 0 and flagged, and
 * range_failure turns the flags into an error once the caller is ready. Depth is passed down as an
 * argument, not kept in the Reader.
 */
#include "protocol/text/text_index_reader.h"

#include <algorithm>
#include <string>

#include "core/endian.h"

namespace kelvora::text_index {

using cbor::Token;
using cbor::TokenKind;

// The offset must already include base_, as it does in tokens returned by next.
TextIndexError Reader::failure(std::string_view what, size_t offset, std::string_view shape) {
  std::string text(what);
  text += " at byte ";
  text += std::to_string(offset);
  text += " reading ";
  text += shape;
  return TextIndexError::cbor(std::move(text));
}

Result<Token, TextIndexError> Reader::next(std::string_view shape) {
  auto t = tok_.next();
  // base_ is added to both error and token offsets here, so code further on uses them as they are.
  if (!t) return std::unexpected(failure(t.error().text, base_ + t.error().offset, shape));
  t->offset += base_;
  return *t;
}

Result<void, TextIndexError> Reader::enter(size_t depth, size_t offset, std::string_view shape) const {
  // A depth equal to kMaxDepth still passes. Nothing is recorded, so there is no matching call on
  // leaving a container.
  if (depth > kMaxDepth) return std::unexpected(failure("CBOR nesting deeper than 256 levels", offset, shape));
  return {};
}

// Consumes the break byte 0xff when it comes next and leaves any other byte for next to read.
// Running out of input is an error, because an indefinite container must be closed.
Result<bool, TextIndexError> Reader::at_break(std::string_view shape) {
  const auto b = tok_.peek();
  if (!b) return std::unexpected(failure(cbor::kTruncatedItem, position(), shape));
  if (*b != 0xff) return false;
  (void)tok_.next();
  return true;
}

// `first` must be the token just read, since the chunks of an indefinite string are taken from the
// reader. A definite string is returned as the token's own content, an indefinite one as a view of
// `scratch`, which is valid only until `scratch` changes.
Result<ByteView, TextIndexError> Reader::string_content(const Token& first, std::vector<uint8_t>& scratch,
                                                        std::string_view shape) {
  const bool text = first.kind == TokenKind::Text;
  if (!first.indefinite) {
    if (text) {
      if (auto e = cbor::check_utf8(first.content)) return std::unexpected(failure(e->text(), first.offset, shape));
    }
    return first.content;
  }
  scratch.clear();
  while (true) {
    const Token chunk = KV_TRY(next(shape));
    if (chunk.kind == TokenKind::Break) break;
    // Chunks must be definite strings of the same kind as the head, so strings cannot nest.
    if (chunk.kind != first.kind || chunk.indefinite) {
      return std::unexpected(failure("invalid chunk in an indefinite-length string", chunk.offset, shape));
    }
    // Each chunk is checked on its own, so a character split across two chunks is refused even if
    // the joined text would be valid.
    if (text) {
      if (auto e = cbor::check_utf8(chunk.content)) return std::unexpected(failure(e->text(), chunk.offset, shape));
    }
    scratch.insert(scratch.end(), chunk.content.begin(), chunk.content.end());
  }
  return ByteView(scratch.data(), scratch.size());
}

namespace {

// Simple values the format admits: false, true, null and undefined.
bool simple_ok(uint64_t v) { return v >= cbor::kSimpleFalse && v <= cbor::kSimpleUndefined; }

}  // namespace

// Reads one whole item with an explicit stack instead of recursion, so deep input costs heap and
// not call stack. For [1, [2]] the outer array is pushed with 2 items; reading 1 and the inner
// head brings it to 0, the inner array is pushed with 1, and after the 2 both are popped and the
// call returns.
Result<void, TextIndexError> Reader::skip(const Token& first, size_t depth, std::string_view shape) {
  // Open containers: items still expected (definite) or an indefinite one.
  struct Open {
    bool indefinite;
    uint64_t remaining;
  };
  std::vector<Open> stack;
  std::vector<uint8_t> scratch;
  Token t = first;
  size_t d = depth;
  while (true) {
    switch (t.kind) {
      case TokenKind::Unsigned:
      case TokenKind::Negative:
      case TokenKind::Float:
        break;
      case TokenKind::Bytes:
      case TokenKind::Text:
        KV_TRY(string_content(t, scratch, shape));
        break;
      case TokenKind::Simple:
        if (!simple_ok(t.arg)) {
          return std::unexpected(failure("unsupported CBOR simple value " + std::to_string(t.arg), t.offset, shape));
        }
        break;
      case TokenKind::Tag: {
        if (tags_ == Tags::Any) {
          // The tagged item stands in the tag's place.
          t = KV_TRY(next(shape));
          // Goes straight back to the switch. Passing through the closing loop would count the tag
          // as a finished item and end the container, or the whole call, one item early.
          continue;
        }
        // Outside Tags::Any, a tag counts as a nesting level, and only the bignum tags 2 and 3
        // over a byte string are accepted. Leading zero bytes count towards the 16-byte limit
        // here.
        KV_TRY(enter(d, t.offset, shape));
        if (t.arg != 2 && t.arg != 3) {
          return std::unexpected(failure("unsupported CBOR tag " + std::to_string(t.arg), t.offset, shape));
        }
        const Token inner = KV_TRY(next(shape));
        if (inner.kind != TokenKind::Bytes) {
          return std::unexpected(failure("a bignum tag must hold a byte string", inner.offset, shape));
        }
        const ByteView mag = KV_TRY(string_content(inner, scratch, shape));
        if (mag.size() > kMaxBignumBytes) {
          return std::unexpected(failure("bignum longer than 16 bytes", t.offset, shape));
        }
        break;
      }
      case TokenKind::Array:
      case TokenKind::Map: {
        KV_TRY(enter(d, t.offset, shape));
        uint64_t items = t.arg;
        if (t.kind == TokenKind::Map && !t.indefinite) {
          // Keys and values are counted separately, so a map of 3 entries has 6 items. A count of
          // 2^63 or more would wrap when doubled.
          if (__builtin_mul_overflow(t.arg, uint64_t{2}, &items)) {
            return std::unexpected(failure("CBOR map count overflows", t.offset, shape));
          }
        }
        // An empty definite container has nothing to read and is not pushed, though its depth was
        // checked above.
        if (t.indefinite || items > 0) {
          stack.push_back({t.indefinite, items});
          ++d;
        }
        break;
      }
      case TokenKind::Break:
        // The closing loop consumes breaks that end an indefinite container, so one arriving here
        // stands where an item is required.
        return std::unexpected(failure(cbor::kUnexpectedBreak, t.offset, shape));
    }
    // Close finished containers, then read the next item, if any.
    while (!stack.empty()) {
      Open& top = stack.back();
      if (top.indefinite) {
        if (KV_TRY(at_break(shape))) {
          stack.pop_back();
          --d;
          continue;
        }
        break;
      }
      if (top.remaining == 0) {
        stack.pop_back();
        --d;
        continue;
      }
      break;
    }
    if (stack.empty()) return {};
    // Counted before the item is read. If that item is itself a container, its parent is already
    // up to date when it closes.
    if (!stack.back().indefinite) --stack.back().remaining;
    t = KV_TRY(next(shape));
  }
}

// On success the item is fully consumed, whether or not it was an integer, so the caller can go on
// with the next one. A CborInt holds a sign flag and the raw CBOR argument; a negative value is -1
// minus that argument, so {true, 0} is -1.
Result<std::optional<CborInt>, TextIndexError> Reader::integer_or_skip(const Token& first, size_t depth,
                                                                       std::string_view shape) {
  switch (first.kind) {
    case TokenKind::Unsigned: return CborInt{false, first.arg};
    case TokenKind::Negative: return CborInt{true, first.arg};
    case TokenKind::Tag: {
      // Other tags go to skip at the end, which applies the tag rules of this Reader.
      if (first.arg != 2 && first.arg != 3) break;
      const bool any = tags_ == Tags::Any;
      if (!any) KV_TRY(enter(depth, first.offset, shape));
      const Token inner = KV_TRY(next(shape));
      if (inner.kind != TokenKind::Bytes) {
        if (!any) return std::unexpected(failure("a bignum tag must hold a byte string", inner.offset, shape));
        // The tag has already been consumed, so only the inner item is skipped, not `first`.
        KV_TRY(skip(inner, depth, shape));
        return std::optional<CborInt>{};
      }
      std::vector<uint8_t> scratch;
      ByteView mag = KV_TRY(string_content(inner, scratch, shape));
      // Under Tags::Any leading zeros do not count, and a longer number is treated as no integer.
      // In the other mode it is an error.
      if (any) {
        while (!mag.empty() && mag[0] == 0) mag = mag.subspan(1);
        if (mag.size() > kMaxBignumBytes) return std::optional<CborInt>{};
      }
      if (mag.size() > kMaxBignumBytes) return std::unexpected(failure("bignum longer than 16 bytes", first.offset, shape));
      unsigned __int128 m = 0;
      // The bytes are big-endian: 01 00 gives 256. At most 16 bytes remain, which fill the 128
      // bits without losing any.
      for (uint8_t b : mag) m = (m << 8) | b;
      return CborInt{first.arg == 3, m};
    }
    default: break;
  }
  KV_TRY(skip(first, depth, shape));
  return std::optional<CborInt>{};
}

// Limits a declared count to what the remaining input could hold: 1,000,000 items with 300 bytes
// left and min_item 3 give 100. min_item must not be 0.
size_t reserve_bound(const Token& head, size_t remaining, size_t min_item) {
  if (head.indefinite) return 0;
  return static_cast<size_t>(std::min<uint64_t>(head.arg, remaining / min_item));
}

namespace {

// A pair item as an unsigned value up to `max`; otherwise 0, with
// `out_of_range` set.
uint64_t in_range(const CborInt& v, uint64_t max, bool& out_of_range) {
  const auto u = v.as_u64();
  if (!u || *u > max) {
    // The flag is set but not cleared by later good values, so one bad entry marks the whole list.
    out_of_range = true;
    return 0;
  }
  return *u;
}

// One [first, second, third?, ...] element by the pair rules: both
// integers, or none (the element read through). For postings, the third
// item's positions go to `positions`.
struct PairItem {
  CborInt first;
  CborInt second;
};

// The positions of a byte string starting with `first`: whole 4-byte
// little-endian groups; 1 to 3 trailing bytes are ignored.
Result<void, TextIndexError> append_positions(Reader& r, const Token& first, std::vector<uint32_t>& out) {
  std::vector<uint8_t> scratch;
  const ByteView bytes = KV_TRY(r.string_content(first, scratch, kShapePositions));
  // Nine bytes give two positions. The values are appended, so the caller finds the new range by
  // comparing the size of `out` before and after.
  const size_t n = bytes.size() / 4;
  for (size_t k = 0; k < n; ++k) out.push_back(load_le<uint32_t>(bytes.data() + 4 * k));
  return {};
}

Result<std::optional<PairItem>, TextIndexError> read_pair(Reader& r, const Token& head, size_t depth,
                                                          std::string_view shape,
                                                          std::vector<uint32_t>* positions) {
  if (head.kind != TokenKind::Array) {
    KV_TRY(r.skip(head, depth, shape));
    return std::optional<PairItem>{};
  }
  KV_TRY(r.enter(depth, head.offset, shape));
  // Two or three items, the form the encoder writes, read without the
  // general element loop.
  if (!head.indefinite && (head.arg == 2 || head.arg == 3)) {
    // Both items are read even when the first is no integer, which keeps the reader at the right
    // place for the next element.
    const auto integer = [&](const Token& t) -> Result<std::optional<CborInt>, TextIndexError> {
      if (t.kind == TokenKind::Unsigned) return std::optional<CborInt>{CborInt{false, t.arg}};
      return r.integer_or_skip(t, depth + 1, shape);
    };
    const Token ta = KV_TRY(r.next(shape));
    const std::optional<CborInt> a = KV_TRY(integer(ta));
    const Token tb = KV_TRY(r.next(shape));
    const std::optional<CborInt> b = KV_TRY(integer(tb));
    if (head.arg == 3) {
      const Token c = KV_TRY(r.next(shape));
      // Positions are taken only when both integers were found, as in the general loop below. The
      // two paths must keep to the same rules.
      if (a && b && positions != nullptr && c.kind == TokenKind::Bytes) {
        KV_TRY(append_positions(r, c, *positions));
      } else {
        KV_TRY(r.skip(c, depth + 1, shape));
      }
    }
    if (!a || !b) return std::optional<PairItem>{};
    return std::optional<PairItem>{PairItem{*a, *b}};
  }
  std::optional<CborInt> a;
  std::optional<CborInt> b;
  bool bad = false;
  KV_TRY(for_each_element(r, head, shape, [&](uint64_t i, const Token& item) -> Result<void, TextIndexError> {
    // An array with fewer than two items leaves `b` unset and yields no pair. Items after the
    // third are read and ignored.
    if (i < 2) {
      auto v = KV_TRY(r.integer_or_skip(item, depth + 1, shape));
      if (!v) bad = true;
      (i == 0 ? a : b) = v;
      return {};
    }
    if (i == 2 && positions != nullptr && !bad && item.kind == TokenKind::Bytes) {
      return append_positions(r, item, *positions);
    }
    return r.skip(item, depth + 1, shape);
  }));
  if (bad || !a || !b) return std::optional<PairItem>{};
  return std::optional<PairItem>{PairItem{*a, *b}};
}

}  // namespace

Result<void, TextIndexError> read_doc_lens(Reader& r, const Token& first, size_t depth, std::vector<DocLen>& out,
                                           RangeFlags& flags) {
  // The smallest pair takes 3 bytes: an array head and two one-byte integers.
  return read_array(r, first, depth, kShapeDocLens, out, 3, [&](const Token& e) -> Result<void, TextIndexError> {
    const auto pair = KV_TRY(read_pair(r, e, depth + 1, kShapeDocLens, nullptr));
    if (!pair) return {};
    const uint64_t anchor = in_range(pair->first, UINT64_MAX, flags.doc_anchor);
    out.push_back({anchor, static_cast<uint32_t>(in_range(pair->second, UINT32_MAX, flags.doc_length))});
    return {};
  });
}

namespace {

// The postings of one term by the pair rules, building its position block.
Result<void, TextIndexError> read_postings(Reader& r, const Token& first, size_t depth, TermEntry& entry,
                                           RangeFlags& flags) {
  std::vector<uint32_t> flat;
  std::vector<uint64_t> offsets;
  bool on = false;
  KV_TRY(read_array(
      r, first, depth, kShapePostings, entry.postings, 3, [&](const Token& e) -> Result<void, TextIndexError> {
        const size_t before = flat.size();
        auto pair = KV_TRY(read_pair(r, e, depth + 1, kShapePosting, &flat));
        if (!pair) {
          // A dropped element must leave no positions behind, or they would fall into the range of
          // the next posting kept.
          flat.resize(before);
          return {};
        }
        const uint64_t anchor = in_range(pair->first, UINT64_MAX, flags.posting_anchor);
        entry.postings.push_back({anchor, static_cast<uint32_t>(in_range(pair->second, UINT32_MAX, flags.posting_tf))});
        // The block starts only with the first posting that brings positions, and earlier postings
        // get the end offset 0. For postings with none, two and no positions, the second makes the
        // offsets {0, 2} and the third {0, 2, 2}. From then on there is one offset per posting.
        if (!on && flat.size() > before) {
          on = true;
          offsets.assign(entry.postings.size() - 1, 0);
        }
        if (on) offsets.push_back(flat.size());
        return {};
      }));
  // A term whose postings have only missing or empty position strings gets no block.
  if (on) entry.positions = PositionBlock{std::move(flat), std::move(offsets)};
  return {};
}

}  // namespace

Result<void, TextIndexError> read_terms(Reader& r, const Token& first, size_t depth, std::vector<TermEntry>& out,
                                        RangeFlags& flags) {
  std::vector<uint8_t> scratch;
  // The smallest term that is kept takes 2 bytes: a one-item array holding an empty text. It has
  // no postings.
  return read_array(r, first, depth, kShapeTerms, out, 2, [&](const Token& e) -> Result<void, TextIndexError> {
    if (e.kind != TokenKind::Array) return r.skip(e, depth + 1, kShapeTerms);
    KV_TRY(r.enter(depth + 1, e.offset, kShapeTerm));
    std::optional<TermEntry> entry;
    bool skip_rest = false;
    KV_TRY(for_each_element(r, e, kShapeTerm, [&](uint64_t i, const Token& item) -> Result<void, TextIndexError> {
      if (i == 0 && item.kind == TokenKind::Text) {
        // The text is copied into the entry, so `scratch` can serve the next term.
        const ByteView t = KV_TRY(r.string_content(item, scratch, kShapeTerm));
        entry.emplace();
        entry->term.assign(reinterpret_cast<const char*>(t.data()), t.size());
        return {};
      }
      // Without a text in first place the element is still read to its end, but no entry is made.
      // This also guards the dereference on the next line: reaching it means item 0 created the
      // entry.
      if (i == 0) skip_rest = true;
      if (i == 1 && !skip_rest) return read_postings(r, item, depth + 2, *entry, flags);
      return r.skip(item, depth + 2, kShapeTerm);
    }));
    if (entry && !skip_rest) out.push_back(std::move(*entry));
    return {};
  });
}

// The order of the tests, not the order in the input, decides which field is named when several
// flags are set.
std::optional<TextIndexError> range_failure(const RangeFlags& flags) {
  if (flags.doc_anchor) return TextIndexError::out_of_range("doc_lens[].anchor");
  if (flags.doc_length) return TextIndexError::out_of_range("doc_lens[].length");
  if (flags.posting_anchor) return TextIndexError::out_of_range("terms[].postings[].anchor");
  if (flags.posting_tf) return TextIndexError::out_of_range("terms[].postings[].tf");
  return std::nullopt;
}

std::optional<CborInt> span_integer(ByteView bytes, const Span& span, Tags tags) {
  if (!span.present) return std::nullopt;
  Reader r(bytes.subspan(span.begin, span.end - span.begin), tags);
  auto t = r.next(kShapeIndexMap);
  if (!t) return std::nullopt;
  // Malformed input and a value that is no integer both end as an empty result, so the caller
  // cannot tell them apart.
  auto v = r.integer_or_skip(*t, 2, kShapeIndexMap);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::vector<uint8_t>> span_string(ByteView bytes, const Span& span, TokenKind kind, Tags tags) {
  if (!span.present) return std::nullopt;
  Reader r(bytes.subspan(span.begin, span.end - span.begin), tags);
  auto t = r.next(kShapeIndexMap);
  // The kind is compared with the first token, so a tagged string does not match.
  if (!t || t->kind != kind) return std::nullopt;
  std::vector<uint8_t> scratch;
  auto content = r.string_content(*t, scratch, kShapeIndexMap);
  if (!content) return std::nullopt;
  // Returns a copy, because the content may lie in the local `scratch`.
  return std::vector<uint8_t>(content->begin(), content->end());
}

std::optional<bool> span_bool(ByteView bytes, const Span& span) {
  if (!span.present) return std::nullopt;
  cbor::Tokenizer tok(bytes.subspan(span.begin, span.end - span.begin));
  auto t = tok.next();
  if (!t || t->kind != TokenKind::Simple) return std::nullopt;
  if (t->arg == cbor::kSimpleFalse) return false;
  if (t->arg == cbor::kSimpleTrue) return true;
  // Null and undefined are simple values too, but they count as no answer, leaving the default to
  // the caller.
  return std::nullopt;
}

}  // namespace kelvora::text_index
