/*
 * Turns a text index into CBOR bytes and back, and supplies its copying, moving, equality, debug
 * text and cache charge. Encoding checks the floats first, then writes the keys in a fixed order
 * and hands the term list to write_terms. Decoding makes one pass over the top-level map: the two
 * long lists are decoded as they go by, while the other known fields are remembered as byte spans
 * and resolved afterwards. Ranges and finiteness are judged last, so a missing or mistyped field
 * is reported before a bad value. The lookup tables are a derived cache under their own mutex and
 * are not written, compared or printed.
 */
#include "protocol/text/text_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/cbor.h"
#include "core/endian.h"
#include "protocol/text/text_index_reader.h"

namespace kelvora {

namespace {

// Shortest decimal text that reads back to the same f32, whole numbers with
// one digit after the point.
void write_f32(Formatter& f, float v) {
  if (std::isnan(v)) {
    f.write("NaN");
    return;
  }
  if (std::isinf(v)) {
    f.write(v < 0 ? "-inf" : "inf");
    return;
  }
  // Fixed notation has at most 16 digits before the point here, so both forms fit and r.ec needs
  // no check.
  char buf[64];
  const float a = std::fabs(v);
  // Zero is named apart because it fails the lower bound. 1.2f prints as 1.2, 1.0f leaves to_chars
  // as 1 and gets .0 appended below, and 1e-5f prints as 1e-05, with no suffix.
  const bool fixed = a == 0.0f || (a >= 1e-4f && a < 1e16f);
  auto r = std::to_chars(buf, buf + sizeof buf, v, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string s(buf, r.ptr);
  if (fixed && s.find('.') == std::string::npos) s += ".0";
  f.write(s);
}

}  // namespace

void TextIndexParams::fmt_debug(Formatter& f) const {
  f.debug_struct("TextIndexParams")
      .field("version", version)
      .field_with("k1", [&](Formatter& g) { write_f32(g, k1); })
      .field_with("b", [&](Formatter& g) { write_f32(g, b); })
      .field_with("delta", [&](Formatter& g) { write_f32(g, delta); })
      .finish();
}

void TextIndexStats::fmt_debug(Formatter& f) const {
  f.debug_struct("TextIndexStats")
      .field("doc_count", doc_count)
      .field("total_tokens", total_tokens)
      .field_with("avg_doc_len", [&](Formatter& g) { write_f32(g, avg_doc_len); })
      .finish();
}

void RankedAnchor::fmt_debug(Formatter& f) const {
  f.debug_struct("RankedAnchor")
      .field("anchor", anchor)
      .field_with("score", [&](Formatter& g) { write_f32(g, score); })
      .finish();
}

// lookup_ is left out, so the text does not depend on whether a search has run.
void TextIndex::fmt_debug(Formatter& f) const {
  f.debug_struct("TextIndex")
      .field("algorithm", algorithm)
      .field("tokenizer_id", tokenizer_id)
      .field("params", params)
      .field("stats", stats)
      .field("positions", positions)
      .field("doc_lens", doc_lens)
      .field("terms", terms)
      .field("posting_pages", posting_pages)
      .finish();
}

// Written out by hand because std::mutex cannot be copied. A field added to TextIndex has to be
// added here, in the move constructor, in move assignment and in operator==, or it is silently
// lost or ignored.
TextIndex::TextIndex(const TextIndex& o)
    : algorithm(o.algorithm),
      tokenizer_id(o.tokenizer_id),
      params(o.params),
      stats(o.stats),
      positions(o.positions),
      doc_lens(o.doc_lens),
      terms(o.terms),
      posting_pages(o.posting_pages) {}

TextIndex::TextIndex(TextIndex&& o) noexcept
    : algorithm(std::move(o.algorithm)),
      tokenizer_id(std::move(o.tokenizer_id)),
      params(o.params),
      stats(o.stats),
      positions(o.positions),
      doc_lens(std::move(o.doc_lens)),
      terms(std::move(o.terms)),
      posting_pages(std::move(o.posting_pages)) {
  // The lock covers the source's lookup_ only; its other fields were moved before it was taken, so
  // nobody else may be using the source. Moving the pointer leaves the source without tables, so
  // it cannot answer from tables whose terms have gone.
  std::lock_guard lock(o.lookup_mutex_);
  lookup_ = std::move(o.lookup_);
}

TextIndex& TextIndex::operator=(const TextIndex& o) {
  if (this == &o) return *this;
  // The copy is finished before *this is touched, so a failed allocation leaves *this as it was.
  // The copy has no lookup tables, and the move assignment therefore also drops the old ones,
  // which describe the replaced terms.
  TextIndex copy(o);
  return *this = std::move(copy);
}

TextIndex& TextIndex::operator=(TextIndex&& o) noexcept {
  if (this == &o) return *this;
  algorithm = std::move(o.algorithm);
  tokenizer_id = std::move(o.tokenizer_id);
  params = o.params;
  stats = o.stats;
  positions = o.positions;
  doc_lens = std::move(o.doc_lens);
  terms = std::move(o.terms);
  posting_pages = std::move(o.posting_pages);
  // The pointer passes through a local so that the two mutexes are held one after the other, never
  // together. Two objects then need no agreed lock order.
  std::shared_ptr<const TextIndexLookup> moved;
  {
    std::lock_guard lock(o.lookup_mutex_);
    moved = std::move(o.lookup_);
  }
  std::lock_guard lock(lookup_mutex_);
  lookup_ = std::move(moved);
  return *this;
}

TextIndex::~TextIndex() = default;

bool operator==(const TextIndex& a, const TextIndex& b) {
  return a.algorithm == b.algorithm && a.tokenizer_id == b.tokenizer_id && a.params == b.params && a.stats == b.stats &&
         a.positions == b.positions && a.doc_lens == b.doc_lens && a.terms == b.terms &&
         a.posting_pages == b.posting_pages;
}

// Charges a flat amount per object and per element plus the lengths of the strings. With the
// 12-byte kBm25 tag, the 18-byte kTokenizerId, one document and one 3-byte term with one posting
// and no positions, that is 160 + 12 + 18 + 16 + 96 + 3 + 16 = 321. The lookup tables are not
// counted.
uint64_t TextIndex::approx_bytes() const {
  // Saturating: a size past 2^64 - 1 charges the whole range.
  uint64_t total = 160;
  const auto add = [&](uint64_t count, uint64_t each) {
    uint64_t part = 0;
    // Once total is UINT64_MAX it stays there: a later nonzero part overflows again, and a zero
    // part changes nothing.
    if (__builtin_mul_overflow(count, each, &part) || __builtin_add_overflow(total, part, &total)) total = UINT64_MAX;
  };
  add(algorithm.size(), 1);
  add(tokenizer_id.size(), 1);
  add(doc_lens.size(), 16);
  add(terms.size(), 96);
  add(posting_pages.size(), 33);
  for (const TermEntry& t : terms) {
    add(t.term.size(), 1);
    add(t.postings.size(), 16);
    if (t.positions) {
      add(t.positions->position_offsets.size(), 8);
      add(t.positions->flat_positions.size(), 4);
    }
  }
  return total;
}

namespace text_index {

namespace {

void put_head(std::vector<uint8_t>& out, uint8_t major, uint64_t arg) {
  // A CBOR head is at most one initial byte and eight argument bytes.
  uint8_t buf[9];
  const size_t n = cbor::encode_head(buf, major, arg);
  out.insert(out.end(), buf, buf + n);
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void put_f32(std::vector<uint8_t>& out, float v) {
  // 0x44 is the CBOR head of a 4-byte byte string. 1.0f, whose bits are 0x3f800000, becomes 44 00
  // 00 80 3f.
  uint8_t buf[5] = {0x44};
  store_le<uint32_t>(buf + 1, std::bit_cast<uint32_t>(v));
  out.insert(out.end(), buf, buf + 5);
}

// Appends to a byte vector through a cursor, growing it by doubling and
// trimming it to what was written when done.
class Appender {
 public:
  // While an Appender lives, n_ is the end of the real content and the bytes of the vector behind
  // it are filler. The vector must not be read or appended to directly until the destructor has
  // trimmed it, which also happens on an early error return.
  explicit Appender(std::vector<uint8_t>& out) : out_(out), n_(out.size()) {}
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  ~Appender() { out_.resize(n_); }

  // Asks for the longest possible head but advances only by the length encode_head reports.
  void head(uint8_t major, uint64_t arg) { n_ += cbor::encode_head(room(9), major, arg); }
  void bytes(const void* data, size_t size) {
    // An empty source may have a null pointer, which memcpy does not allow even for zero bytes.
    if (size != 0) std::memcpy(room(size), data, size);
    n_ += size;
  }
  // Writes one byte string of 4-byte groups: positions 1 and 258 become 48, then 01 00 00 00, then
  // 02 01 00 00.
  void positions(const uint32_t* p, size_t count) {
    head(2, uint64_t{4} * count);
    uint8_t* at = room(4 * count);
    for (size_t i = 0; i < count; ++i) store_le<uint32_t>(at + 4 * i, p[i]);
    n_ += 4 * count;
  }

 private:
  uint8_t* room(size_t k) {
    // Returns space for k bytes without advancing n_; the pointer holds only until the next call,
    // which may reallocate. With size 100 and n_ 98, a request for 9 bytes grows the vector to
    // max(200, 107) = 200.
    if (out_.size() - n_ < k) out_.resize(std::max(out_.size() * 2, n_ + k));
    return out_.data() + n_;
  }
  std::vector<uint8_t>& out_;
  size_t n_;
};

}  // namespace

// Each term is written as [text, postings] and each posting as [anchor, tf] or [anchor, tf,
// positions]. On failure the bytes written so far stay in `out`, so the caller has to discard
// them.
Result<void, TextIndexError> write_terms(std::vector<uint8_t>& out, std::span<const TermEntry> terms, bool positions) {
  Appender w(out);
  w.head(4, terms.size());
  for (size_t ti = 0; ti < terms.size(); ++ti) {
    const TermEntry& t = terms[ti];
    w.head(4, 2);
    w.head(3, t.term.size());
    w.bytes(t.term.data(), t.term.size());
    w.head(4, t.postings.size());
    const PositionBlock* block = t.positions ? &*t.positions : nullptr;
    uint64_t prev = 0;
    for (size_t k = 0; k < t.postings.size(); ++k) {
      const Posting& p = t.postings[k];
      const bool in_block = block != nullptr && k < block->position_offsets.size();
      uint64_t end = prev;
      // position_offsets[k] is the end of posting k's range, and its start is the previous end.
      // Offsets {2, 2, 5} give the ranges 0 to 2, an empty one, and 2 to 5. The check has to come
      // before the range is used, since a decreasing offset would make end - prev wrap to a huge
      // count.
      if (in_block) {
        end = block->position_offsets[k];
        if (end < prev || end > block->flat_positions.size()) {
          return std::unexpected(TextIndexError::cbor("position offsets of term " + std::to_string(ti) +
                                                      " decrease or pass the end of its positions"));
        }
      }
      // A posting beyond the block's offsets, or in a term without a block, is written as a pair
      // whatever `positions` says. Within the block, the flag decides only for empty ranges.
      const bool third = in_block && (end > prev || positions);
      w.head(4, third ? 3 : 2);
      w.head(0, p.anchor);
      w.head(0, p.tf);
      if (third) w.positions(block->flat_positions.data() + prev, static_cast<size_t>(end - prev));
      prev = end;
    }
  }
  return {};
}

std::string_view algorithm_name(std::string_view tag) {
  // "kelvora.bm25-plus" gives "bm25-plus", and "a.b.c" gives "b.c". The result points into `tag`
  // and lives no longer than its storage.
  const size_t dot = tag.find('.');
  return dot == std::string_view::npos ? tag : tag.substr(dot + 1);
}

}  // namespace text_index

Result<std::vector<uint8_t>, TextIndexError> TextIndex::to_canonical_cbor() const {
  // Checked before any byte is produced; the order of the list decides which field is named when
  // several are not finite.
  const std::pair<const char*, float> checks[] = {
      {"avg_doc_len", stats.avg_doc_len}, {"k1", params.k1}, {"b", params.b}, {"delta", params.delta}};
  for (const auto& [name, v] : checks) {
    if (!std::isfinite(v)) return std::unexpected(TextIndexError::not_finite(name));
  }
  using text_index::put_f32;
  using text_index::put_head;
  using text_index::put_text;
  std::vector<uint8_t> out;
  out.reserve(256 + doc_lens.size() * 8 + terms.size() * 16);
  // The count must match the keys written below: seven fixed ones, and posting_pages only when it
  // is not empty. A new key has to raise both numbers.
  put_head(out, 5, posting_pages.empty() ? 7 : 8);
  put_text(out, "algorithm");
  put_text(out, algorithm);
  put_text(out, "tokenizer_id");
  put_text(out, tokenizer_id);
  put_text(out, "positions");
  // 0xf5 and 0xf4 are the CBOR bytes for true and false.
  out.push_back(positions ? 0xf5 : 0xf4);
  put_text(out, "stats");
  put_head(out, 5, 3);
  put_text(out, "doc_count");
  put_head(out, 0, stats.doc_count);
  put_text(out, "total_tokens");
  put_head(out, 0, stats.total_tokens);
  put_text(out, "avg_doc_len");
  put_f32(out, stats.avg_doc_len);
  put_text(out, "params");
  put_head(out, 5, 4);
  put_text(out, "version");
  put_head(out, 0, params.version);
  put_text(out, "k1");
  put_f32(out, params.k1);
  put_text(out, "b");
  put_f32(out, params.b);
  put_text(out, "delta");
  put_f32(out, params.delta);
  put_text(out, "doc_lens");
  put_head(out, 4, doc_lens.size());
  for (const DocLen& d : doc_lens) {
    put_head(out, 4, 2);
    put_head(out, 0, d.anchor);
    put_head(out, 0, d.length);
  }
  put_text(out, "terms");
  // write_terms trims the vector before it returns, so the push-backs that follow land directly
  // behind the last term.
  KV_TRY(text_index::write_terms(out, terms, positions));
  if (!posting_pages.empty()) {
    put_text(out, "posting_pages");
    put_head(out, 4, posting_pages.size());
    for (const Multihash& m : posting_pages) {
      put_head(out, 2, Multihash::kLength);
      out.insert(out.end(), m.raw().begin(), m.raw().end());
    }
  }
  return out;
}

namespace {

using cbor::Token;
using cbor::TokenKind;
using text_index::CborInt;
using text_index::Reader;
using text_index::Span;
using text_index::span_string;

// The first entry of the map in `span` whose key is the text `name`; entries
// with keys of other types are passed over. Absent when there is none.
Span find_in_map(ByteView bytes, const Span& span, std::string_view name) {
  // The Reader sees only the map's own bytes, so its offsets start at 0 and span.begin is added
  // back when the result is made. For a map at 40, a value read from 12 to 17 becomes the span 52
  // to 57.
  Reader r(bytes.subspan(span.begin, span.end - span.begin));
  Span found;
  auto head = r.next(text_index::kShapeIndexMap);
  if (!head || head->kind != TokenKind::Map) return found;
  std::vector<uint8_t> scratch;
  (void)text_index::for_each_item(r, *head, text_index::kShapeIndexMap, [&]() -> Result<void, TextIndexError> {
    const Token key = KV_TRY(r.next(text_index::kShapeIndexMap));
    bool match = false;
    // Once a key has matched, later ones go to the skip branch, so a repeated key cannot replace
    // the first.
    if (key.kind == TokenKind::Text && !found.present) {
      const ByteView k = KV_TRY(r.string_content(key, scratch, text_index::kShapeIndexMap));
      match = std::string_view(reinterpret_cast<const char*>(k.data()), k.size()) == name;
    } else {
      KV_TRY(r.skip(key, 3, text_index::kShapeIndexMap));
    }
    const Token value = KV_TRY(r.next(text_index::kShapeIndexMap));
    const size_t begin = value.offset;
    KV_TRY(r.skip(value, 3, text_index::kShapeIndexMap));
    if (match) found = Span{span.begin + begin, span.begin + r.position(), true};
    return {};
  });
  return found;
}

bool span_is_map(ByteView bytes, const Span& span) {
  cbor::Tokenizer tok(bytes.subspan(span.begin, span.end - span.begin));
  auto t = tok.next();
  return t && t->kind == TokenKind::Map;
}

std::optional<float> span_f32(ByteView bytes, const Span& span) {
  auto b = span_string(bytes, span, TokenKind::Bytes);
  // The exact inverse of put_f32: a CBOR float or a byte string of another length is refused. NaN
  // and infinities pass here and are caught at the end of decode.
  if (!b || b->size() != 4) return std::nullopt;
  return std::bit_cast<float>(load_le<uint32_t>(b->data()));
}

std::unexpected<TextIndexError> fail(TextIndexError e) { return std::unexpected(std::move(e)); }

// Resolves a field of `stats` or `params`: present and an integer.
Result<CborInt, TextIndexError> need_int(ByteView bytes, const Span& group, const char* name) {
  const Span s = find_in_map(bytes, group, name);
  if (!s.present) return fail(TextIndexError::missing_field(name));
  // Only the kind is settled here; sign and size stay in the CborInt for decode to judge later.
  auto v = text_index::span_integer(bytes, s);
  if (!v) return fail(TextIndexError::wrong_type(name));
  return *v;
}

Result<float, TextIndexError> need_f32(ByteView bytes, const Span& group, const char* name) {
  const Span s = find_in_map(bytes, group, name);
  if (!s.present) return fail(TextIndexError::missing_field(name));
  auto v = span_f32(bytes, s);
  if (!v) return fail(TextIndexError::wrong_type(name));
  return *v;
}

Result<std::string, TextIndexError> need_text(ByteView bytes, const Span& span, const char* name) {
  if (!span.present) return fail(TextIndexError::missing_field(name));
  auto v = span_string(bytes, span, TokenKind::Text);
  if (!v) return fail(TextIndexError::wrong_type(name));
  return std::string(v->begin(), v->end());
}

}  // namespace

// The errors come in a fixed order: malformed CBOR met in the pass, missing or mistyped fields,
// integers out of range, then floats that are not finite.
Result<TextIndex, TextIndexError> TextIndex::decode(ByteView bytes) {
  Reader r(bytes);
  TextIndex index;
  text_index::RangeFlags flags;
  Span algorithm, tokenizer_id, positions, posting_pages, stats, params;
  bool seen_doc_lens = false;
  bool seen_terms = false;
  KV_TRY(text_index::read_top_map(r, text_index::kShapeIndexMap,
                                  [&](std::string_view key, const Token& value) -> Result<void, TextIndexError> {
                                    // The first occurrence wins. A repeated doc_lens or terms
                                    // falls through to the code below, matches no span and is
                                    // skipped, so its entries are not appended to the first list.
                                    if (key == "doc_lens" && !seen_doc_lens) {
                                      seen_doc_lens = true;
                                      return text_index::read_doc_lens(r, value, 2, index.doc_lens, flags);
                                    }
                                    if (key == "terms" && !seen_terms) {
                                      seen_terms = true;
                                      return text_index::read_terms(r, value, 2, index.terms, flags);
                                    }
                                    Span* keep = key == "algorithm"       ? &algorithm
                                                 : key == "tokenizer_id"  ? &tokenizer_id
                                                 : key == "positions"     ? &positions
                                                 : key == "posting_pages" ? &posting_pages
                                                 : key == "stats"         ? &stats
                                                 : key == "params"        ? &params
                                                                          : nullptr;
                                    const size_t begin = value.offset;
                                    // Skipping also checks the value's structure, so the spans
                                    // taken here have already been read through once before they
                                    // are parsed again.
                                    KV_TRY(r.skip(value, 2, text_index::kShapeIndexMap));
                                    if (keep != nullptr && !keep->present) *keep = Span{begin, r.position(), true};
                                    return {};
                                  }));

  if (!stats.present) return fail(TextIndexError::missing_field("stats"));
  if (!span_is_map(bytes, stats)) return fail(TextIndexError::wrong_type("stats"));
  if (!params.present) return fail(TextIndexError::missing_field("params"));
  if (!span_is_map(bytes, params)) return fail(TextIndexError::wrong_type("params"));
  const CborInt doc_count = KV_TRY(need_int(bytes, stats, "doc_count"));
  const CborInt total_tokens = KV_TRY(need_int(bytes, stats, "total_tokens"));
  index.stats.avg_doc_len = KV_TRY(need_f32(bytes, stats, "avg_doc_len"));
  const CborInt version = KV_TRY(need_int(bytes, params, "version"));
  index.params.k1 = KV_TRY(need_f32(bytes, params, "k1"));
  index.params.b = KV_TRY(need_f32(bytes, params, "b"));
  // Unlike k1 and b, delta may be missing or of the wrong type and then counts as 1.0. The
  // positions flag falls back to false in the same way.
  index.params.delta = span_f32(bytes, find_in_map(bytes, params, "delta")).value_or(1.0f);
  index.positions = text_index::span_bool(bytes, positions).value_or(false);
  if (posting_pages.present) {
    Reader pr(bytes.subspan(posting_pages.begin, posting_pages.end - posting_pages.begin));
    const Token head = KV_TRY(pr.next(text_index::kShapeIndexMap));
    // A posting_pages value that is not an array is ignored, leaving the index without pages.
    if (head.kind == TokenKind::Array) {
      // The declared count is capped by the bytes left, so a head claiming 2^40 items with 340
      // bytes remaining reserves room for 10.
      index.posting_pages.reserve(std::min<uint64_t>(head.indefinite ? 0 : head.arg, pr.remaining() / 34));
      std::vector<uint8_t> scratch;
      KV_TRY(text_index::for_each_item(pr, head, text_index::kShapeIndexMap, [&]() -> Result<void, TextIndexError> {
        const Token e = KV_TRY(pr.next(text_index::kShapeIndexMap));
        if (e.kind != TokenKind::Bytes) return pr.skip(e, 3, text_index::kShapeIndexMap);
        const ByteView b = KV_TRY(pr.string_content(e, scratch, text_index::kShapeIndexMap));
        // Elements of another length or tag are dropped. Both are tested before the result of
        // from_bytes is dereferenced.
        if (b.size() == Multihash::kLength && b[0] == Multihash::kBlake3Tag) {
          index.posting_pages.push_back(*Multihash::from_bytes(b));
        }
        return {};
      }));
    }
  }
  index.algorithm = KV_TRY(need_text(bytes, algorithm, "algorithm"));
  index.tokenizer_id = KV_TRY(need_text(bytes, tokenizer_id, "tokenizer_id"));

  const auto dc = doc_count.as_u64();
  if (!dc || *dc > UINT32_MAX) return fail(TextIndexError::out_of_range("doc_count"));
  const auto tt = total_tokens.as_u64();
  if (!tt) return fail(TextIndexError::out_of_range("total_tokens"));
  const auto ver = version.as_u64();
  if (!ver || *ver > UINT32_MAX) return fail(TextIndexError::out_of_range("version"));
  // Entries out of range were stored as 0 while decoding went on; this turns the recorded flags
  // into an error before such an index can be returned.
  if (auto e = text_index::range_failure(flags)) return fail(std::move(*e));
  index.stats.doc_count = static_cast<uint32_t>(*dc);
  index.stats.total_tokens = *tt;
  index.params.version = static_cast<uint32_t>(*ver);
  const std::pair<const char*, float> finite[] = {{"avg_doc_len", index.stats.avg_doc_len},
                                                  {"k1", index.params.k1},
                                                  {"b", index.params.b},
                                                  {"delta", index.params.delta}};
  for (const auto& [name, v] : finite) {
    if (!std::isfinite(v)) return fail(TextIndexError::not_finite(name));
  }
  return index;
}

}  // namespace kelvora
