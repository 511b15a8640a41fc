/*
 * Writes a SPLADE index to CBOR and reads it back, and holds its debug text, size accounting and
 * weight comparison. Decoding walks the top-level map once: terms are parsed as they are met,
 * while each other known key only leaves the byte span of its value. Once the whole map has been
 * read, decode turns those spans into fields in a fixed order. Wrongly shaped terms and postings
 * are dropped without an error, but a failure of the reader itself ends the decode.
 */
#include "protocol/text/splade_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/cbor.h"
#include "core/endian.h"
#include "protocol/text/text_index_reader.h"

namespace kelvora {

std::string SpladeIndexError::display() const {
  switch (kind()) {
    case Kind::NotAMap: return "splade-index: not a CBOR map";
    case Kind::MissingField: return "splade-index: missing field " + get<MissingField>()->field;
    case Kind::Cbor: return "splade-index: cbor: " + get<Cbor>()->text;
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

namespace {

// Shortest decimal text that reads back to the same f32, whole numbers with
// one digit after the point, exponents without '+' or leading zeros.
void write_f32(Formatter& f, float v) {
  // NaN and infinities are settled first, so the branches below see finite values only. The sign
  // of a NaN is not shown.
  if (std::isnan(v)) {
    f.write("NaN");
    return;
  }
  if (std::isinf(v)) {
    f.write(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[64];
  const float a = std::fabs(v);
  // Plain notation covers zero and magnitudes from 1e-4 up to, but not including, 1e16, which
  // keeps the text well inside buf. to_chars writes 3 as "3", so ".0" is added; negative zero
  // comes out as "-0.0".
  if (a == 0.0f || (a >= 1e-4f && a < 1e16f)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    f.write(s);
    return;
  }
  // to_chars gives the exponent a sign and at least two digits, so 1e-05 becomes "1e-5" and 1e+16
  // becomes "1e16". The code below counts on that sign: it drops one character unconditionally
  // after copying a minus.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  std::string out(s.substr(0, e));
  out += 'e';
  std::string_view exp = s.substr(e + 1);
  if (exp[0] == '-') out += '-';
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out.append(exp);
  f.write(out);
}

}  // namespace

bool operator==(const SpladePosting& a, const SpladePosting& b) {
  return a.doc_anchor == b.doc_anchor && std::bit_cast<uint32_t>(a.weight) == std::bit_cast<uint32_t>(b.weight);
}

void SpladePosting::fmt_debug(Formatter& f) const {
  f.debug_struct("SpladePosting")
      .field("doc_anchor", doc_anchor)
      .field_with("weight", [&](Formatter& g) { write_f32(g, weight); })
      .finish();
}

uint64_t SpladeIndex::heap_size() const {
  uint64_t total = sizeof(SpladeIndex);
  // A short text lives inside the record (no heap capacity of its own).
  const char* inline_begin = reinterpret_cast<const char*>(&algorithm);
  // Text stored inside the string object is already counted by sizeof(SpladeIndex); adding its
  // capacity would count it twice.
  const bool inline_text = algorithm.data() >= inline_begin && algorithm.data() < inline_begin + sizeof(algorithm);
  if (!inline_text) total += algorithm.capacity();
  total += uint64_t{terms.capacity()} * sizeof(SpladeTerm);
  for (const SpladeTerm& t : terms) total += uint64_t{t.postings.capacity()} * sizeof(SpladePosting);
  return total;
}

// --- writing ----------------------------------------------------------------

Result<std::vector<uint8_t>, SpladeIndexError> SpladeIndex::to_canonical_cbor() const {
  // Upper bound of the size: a term takes at most 1 + 9 + 9 bytes of heads,
  // a posting 1 + 9 + 5.
  size_t bound = 64 + algorithm.size() + 9 + Multihash::kLength + 16;
  // The writes below go through a raw pointer with no bounds check, so a new field or a longer
  // encoding must raise this bound first.
  for (const SpladeTerm& t : terms) bound += 19 + 15 * t.postings.size();
  std::vector<uint8_t> out(bound);
  uint8_t* p = out.data();
  const auto head = [&](uint8_t major, uint64_t arg) { p += cbor::encode_head(p, major, arg); };
  const auto text = [&](std::string_view s) {
    head(3, s.size());
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  // The map head states the number of pairs up front, so it must agree with the keys written
  // below: four, plus encoder_hash when it is set.
  head(5, encoder_hash ? 5 : 4);
  text("algorithm");
  text(algorithm);
  text("doc_count");
  head(0, doc_count);
  text("max_active_dims");
  head(0, max_active_dims);
  text("terms");
  head(4, terms.size());
  for (const SpladeTerm& t : terms) {
    *p++ = 0x82;
    head(0, t.term_id);
    head(4, t.postings.size());
    for (const SpladePosting& posting : t.postings) {
      *p++ = 0x82;
      head(0, posting.doc_anchor);
      *p++ = 0x44;
      // The weight's bits are stored unchanged: 1.0 is 0x3f800000 and is written as 00 00 80 3f.
      store_le<uint32_t>(p, std::bit_cast<uint32_t>(posting.weight));
      p += 4;
    }
  }
  if (encoder_hash) {
    text("encoder_hash");
    head(2, Multihash::kLength);
    std::memcpy(p, encoder_hash->raw().data(), Multihash::kLength);
    p += Multihash::kLength;
  }
  // Cuts the vector from the upper bound to the bytes really written.
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

// --- reading ----------------------------------------------------------------

namespace {

using cbor::Token;
using cbor::TokenKind;
using text_index::CborInt;
using text_index::for_each_element;
using text_index::for_each_item;
using text_index::read_array;
using text_index::Reader;
using text_index::reserve_bound;
using text_index::Span;

constexpr std::string_view kShapeMap = "a splade-index CBOR map";
constexpr std::string_view kShapeTerms = "an array of SPLADE terms";
constexpr std::string_view kShapeTerm = "a [term_id, postings] array";
constexpr std::string_view kShapePostings = "an array of SPLADE postings";
constexpr std::string_view kShapePosting = "a [doc_anchor, weight] posting";

// Depths of the terms' parts, the top-level map being 1.
constexpr size_t kTermsDepth = 2;
// Each level is one deeper than the array holding it; the items inside a posting are read at
// kPostingDepth + 1.
constexpr size_t kTermDepth = 3;
constexpr size_t kPostingsDepth = 4;
constexpr size_t kPostingDepth = 5;

// Least bytes a kept element takes: a term [0, []] 3 (2 for a term without
// postings), a posting [0, h'00000000'] 8.
constexpr size_t kMinTermBytes = 2;
constexpr size_t kMinPostingBytes = 8;

// The integer modulo 2^64 in two's complement; none for a bignum outside
// -2^64 .. 2^64 - 1, which is not an integer here.
std::optional<uint64_t> wrap64(const std::optional<CborInt>& v) {
  // A negative CBOR integer is -1 - n with n as its magnitude, and ~n is that value modulo 2^64.
  // So -5 has magnitude 4 and gives 2^64 - 5.
  if (!v || v->magnitude > UINT64_MAX) return std::nullopt;
  const auto m = static_cast<uint64_t>(v->magnitude);
  return v->negative ? ~m : m;
}

// None means the item was not a usable integer, which callers answer by dropping the element; an
// error means the reader failed and the decode stops.
Result<std::optional<uint64_t>, TextIndexError> read_int(Reader& r, const Token& t, size_t depth,
                                                         std::string_view shape) {
  if (t.kind == TokenKind::Unsigned) return std::optional<uint64_t>{t.arg};
  return wrap64(KV_TRY(r.integer_or_skip(t, depth, shape)));
}

// The weight bits of a posting's second element, or none when it is not a
// byte string of exactly 4 bytes (the element read through either way).
Result<std::optional<uint32_t>, TextIndexError> read_weight(Reader& r, const Token& t, std::vector<uint8_t>& scratch) {
  if (t.kind != TokenKind::Bytes) {
    KV_TRY(r.skip(t, kPostingDepth + 1, kShapePosting));
    return std::optional<uint32_t>{};
  }
  // A definite-length string has its bytes in the token already. One sent in chunks goes through
  // string_content, and its total length is what must be 4.
  if (!t.indefinite) {
    if (t.content.size() != 4) return std::optional<uint32_t>{};
    return std::optional<uint32_t>{load_le<uint32_t>(t.content.data())};
  }
  const ByteView b = KV_TRY(r.string_content(t, scratch, kShapePosting));
  if (b.size() != 4) return std::optional<uint32_t>{};
  return std::optional<uint32_t>{load_le<uint32_t>(b.data())};
}

// A posting in the form the writer produces, [uint, h'xxxxxxxx'] with a
// shortest or longer integer head, read straight from the bytes into `out`:
// the bytes it took, or 0 (nothing read) for any other form.
size_t posting_in_writer_form(ByteView b, std::vector<SpladePosting>& out) {
  // Seven bytes is the shortest such posting: array head, one-byte anchor head, string head and
  // four weight bytes. For 82 05 44 00 00 80 3f the anchor is 5, the weight 1.0 and the result 7.
  if (b.size() < 7 || b[0] != 0x82 || (b[1] >> 5) != 0) return 0;
  const uint8_t info = b[1] & 0x1f;
  uint64_t anchor;
  size_t head;
  if (info < 24) {
    anchor = info;
    head = 1;
  } else if (info <= 27) {
    // Info 24 to 27 means 1, 2, 4 or 8 big-endian bytes follow. With 19 01 00, info is 25, len 2,
    // head 3 and the anchor 256. The size is checked again because the first test covered only a
    // one-byte head.
    const size_t len = size_t{1} << (info - 24);
    head = 1 + len;
    if (b.size() < 1 + head + 5) return 0;
    anchor = 0;
    for (size_t i = 0; i < len; ++i) anchor = (anchor << 8) | b[2 + i];
  } else {
    return 0;
  }
  // The last check comes before push_back, so a result of 0 always leaves `out` unchanged and the
  // general path can read the same posting without adding it twice.
  if (b[1 + head] != 0x44) return 0;
  out.push_back({anchor, std::bit_cast<float>(load_le<uint32_t>(b.data() + 2 + head))});
  return 1 + head + 5;
}

// A value that is not an array is passed over and leaves `out` empty; the term itself is still
// kept.
Result<void, TextIndexError> read_postings(Reader& r, const Token& first, std::vector<SpladePosting>& out) {
  if (first.kind != TokenKind::Array) return r.skip(first, kPostingsDepth, kShapePostings);
  KV_TRY(r.enter(kPostingsDepth, first.offset, kShapePostings));
  out.reserve(reserve_bound(first, r.remaining(), kMinPostingBytes));
  std::vector<uint8_t> scratch;
  return for_each_item(r, first, kShapePostings, [&]() -> Result<void, TextIndexError> {
    // Tried first for each posting. On 0 the reader has not moved, so the token-by-token path
    // starts at the same byte.
    if (const size_t n = posting_in_writer_form(r.rest(), out)) {
      r.advance(n);
      return {};
    }
    const Token e = KV_TRY(r.next(kShapePostings));
    if (e.kind != TokenKind::Array) return r.skip(e, kPostingDepth, kShapePosting);
    KV_TRY(r.enter(kPostingDepth, e.offset, kShapePosting));
    std::optional<uint64_t> anchor;
    std::optional<uint32_t> bits;
    // Pairs that failed the quick form arrive here, for example one with a negative anchor or a
    // weight string sent in chunks.
    if (!e.indefinite && e.arg == 2) {
      // The form the writer produces.
      const Token a = KV_TRY(r.next(kShapePosting));
      anchor = KV_TRY(read_int(r, a, kPostingDepth + 1, kShapePosting));
      const Token w = KV_TRY(r.next(kShapePosting));
      bits = KV_TRY(read_weight(r, w, scratch));
    } else {
      // Any other length, or an indefinite array: items after the second are skipped, and missing
      // ones leave their optional empty. [7] is dropped, while a valid pair with a third item is
      // kept.
      KV_TRY(for_each_element(r, e, kShapePosting, [&](uint64_t i, const Token& item) -> Result<void, TextIndexError> {
        if (i == 0) {
          anchor = KV_TRY(read_int(r, item, kPostingDepth + 1, kShapePosting));
          return {};
        }
        if (i == 1) {
          bits = KV_TRY(read_weight(r, item, scratch));
          return {};
        }
        return r.skip(item, kPostingDepth + 1, kShapePosting);
      }));
    }
    // Both halves are needed; otherwise this posting alone is dropped and its neighbours stay.
    if (anchor && bits) out.push_back({*anchor, std::bit_cast<float>(*bits)});
    return {};
  });
}

// Terms are appended in stored order; nothing here sorts them, merges repeated ids or checks that
// postings ascend.
Result<void, TextIndexError> read_terms(Reader& r, const Token& first, std::vector<SpladeTerm>& out) {
  const auto read_term = [&](const Token& e) -> Result<void, TextIndexError> {
    if (e.kind != TokenKind::Array) return r.skip(e, kTermDepth, kShapeTerm);
    KV_TRY(r.enter(kTermDepth, e.offset, kShapeTerm));
    std::optional<SpladeTerm> term;
    bool dropped = false;
    KV_TRY(for_each_element(r, e, kShapeTerm, [&](uint64_t i, const Token& item) -> Result<void, TextIndexError> {
      if (i == 0) {
        const auto id = KV_TRY(read_int(r, item, kPostingsDepth, kShapeTerm));
        if (id) {
          term.emplace();
          // Keeps the low 32 bits, so an id of 2^32 + 5 is read as 5.
          term->term_id = static_cast<uint32_t>(*id);
        } else {
          // The rest of the array must still be read through so that the reader ends up at the
          // next term.
          dropped = true;
        }
        return {};
      }
      // Item 0 either filled `term` or set `dropped`, so the dereference is valid here.
      if (i == 1 && !dropped) return read_postings(r, item, term->postings);
      return r.skip(item, kPostingsDepth, kShapeTerm);
    }));
    // An array holding only an id yields a term without postings; an empty array yields nothing.
    if (term) out.push_back(std::move(*term));
    return {};
  };
  return read_array(r, first, kTermsDepth, kShapeTerms, out, kMinTermBytes, read_term);
}

// Reader failures are CBOR failures of this object.
SpladeIndexError from_reader(const TextIndexError& e) {
  // The CBOR text is taken bare because SpladeIndexError::display adds its own prefix; other kinds
  // pass on their full display text.
  if (const auto* c = e.get<TextIndexError::Cbor>()) return SpladeIndexError::cbor(c->text);
  return SpladeIndexError::cbor(e.display());
}

// The scalar slots' values, re-read from their spans with any tags passed
// over.
std::optional<std::string> span_text(ByteView bytes, const Span& span) {
  const auto c = text_index::span_string(bytes, span, TokenKind::Text, text_index::Tags::Any);
  if (!c) return std::nullopt;
  return std::string(c->begin(), c->end());
}

// Integers wrap to 32 bits as term ids do, so a stored -1 reads as 4294967295.
std::optional<uint32_t> span_u32(ByteView bytes, const Span& span) {
  const auto w = wrap64(text_index::span_integer(bytes, span, text_index::Tags::Any));
  if (!w) return std::nullopt;
  return static_cast<uint32_t>(*w);
}

std::optional<Multihash> span_multihash(ByteView bytes, const Span& span) {
  const auto c = text_index::span_string(bytes, span, TokenKind::Bytes, text_index::Tags::Any);
  // Size and tag are tested before from_bytes; each mismatch gives none, not an error.
  if (!c || c->size() != Multihash::kLength || (*c)[0] != Multihash::kBlake3Tag) return std::nullopt;
  auto m = Multihash::from_bytes(*c);
  if (!m) return std::nullopt;
  return *m;
}

// Stage 1: the slots of the known keys, the terms read as they come.
struct Slots {
  Span algorithm;
  Span doc_count;
  Span max_active_dims;
  Span encoder_hash;
  // Kept apart from terms.empty(), since a first "terms" value that is empty or wrongly shaped
  // still counts as the first.
  bool terms_seen = false;
  std::vector<SpladeTerm> terms;
};

// Reads the first item: NotAMap (as none) for an item that is not a map,
// the slots otherwise; reader failures as TextIndexError.
Result<std::optional<Slots>, TextIndexError> read_slots(Reader& r) {
  const Token head = KV_TRY(r.next(kShapeMap));
  if (head.kind != TokenKind::Map) {
    KV_TRY(r.skip(head, 1, kShapeMap));
    return std::optional<Slots>{};
  }
  KV_TRY(r.enter(1, head.offset, kShapeMap));
  Slots s;
  std::vector<uint8_t> scratch;
  KV_TRY(for_each_item(r, head, kShapeMap, [&]() -> Result<void, TextIndexError> {
    const Token key = KV_TRY(r.next(kShapeMap));
    std::string_view name;
    if (key.kind == TokenKind::Text) {
      // The name may view scratch, so it has to be matched before scratch is filled again.
      const ByteView k = KV_TRY(r.string_content(key, scratch, kShapeMap));
      name = std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
    } else {
      // The name stays empty for such a key and matches nothing, so its value is skipped too.
      KV_TRY(r.skip(key, 2, kShapeMap));
    }
    Span* slot = name == "algorithm"         ? &s.algorithm
                 : name == "doc_count"       ? &s.doc_count
                 : name == "max_active_dims" ? &s.max_active_dims
                 : name == "encoder_hash"    ? &s.encoder_hash
                                             : nullptr;
    const bool terms = name == "terms" && !s.terms_seen;
    const Token value = KV_TRY(r.next(kShapeMap));
    if (terms) {
      s.terms_seen = true;
      return read_terms(r, value, s.terms);
    }
    const size_t begin = value.offset;
    KV_TRY(r.skip(value, 2, kShapeMap));
    // The span runs from the value's first byte to the reader's position after it. The first
    // occurrence takes the slot even if its type is wrong; a later, well-formed repeat does not
    // replace it.
    if (slot != nullptr && !slot->present) *slot = Span{begin, r.position(), true};
    return {};
  }));
  return std::optional<Slots>{std::move(s)};
}

}  // namespace

// The algorithm text is not compared with kAlgorithm, nor doc_count with the postings; callers
// that depend on either must check.
Result<SpladeIndex, SpladeIndexError> SpladeIndex::decode(ByteView bytes) {
  Reader r(bytes, text_index::Tags::Any);
  auto read = read_slots(r);
  if (!read) return std::unexpected(from_reader(read.error()));
  if (!*read) return std::unexpected(SpladeIndexError::not_a_map());
  Slots& s = **read;

  SpladeIndex index;
  auto algorithm = span_text(bytes, s.algorithm);
  // A value of the wrong type is reported like an absent key. With several fields unusable, the
  // first in the order algorithm, doc_count, max_active_dims is named.
  if (!algorithm) return std::unexpected(SpladeIndexError::missing_field("algorithm"));
  index.algorithm = std::move(*algorithm);
  const auto doc_count = span_u32(bytes, s.doc_count);
  if (!doc_count) return std::unexpected(SpladeIndexError::missing_field("doc_count"));
  index.doc_count = *doc_count;
  const auto max_active_dims = span_u32(bytes, s.max_active_dims);
  if (!max_active_dims) return std::unexpected(SpladeIndexError::missing_field("max_active_dims"));
  index.max_active_dims = *max_active_dims;
  // An unusable hash leaves the field empty and does not fail the decode.
  index.encoder_hash = span_multihash(bytes, s.encoder_hash);
  index.terms = std::move(s.terms);
  return index;
}

namespace splade_index {

std::weak_ordering weight_cmp(float a, float b) {
  const bool an = std::isnan(a);
  const bool bn = std::isnan(b);
  // NaN has to be settled before the < tests, which are false for it both ways. It would otherwise
  // be equivalent to 1 and to 2 although 1 < 2, breaking the order a sort needs.
  if (an || bn) {
    if (an == bn) return std::weak_ordering::equivalent;
    return an ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

}  // namespace splade_index
KELVORA_ERROR_FAMILY_DEFAULTS(SpladeIndexError)

}  // namespace kelvora
