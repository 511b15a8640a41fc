/*
 * Holds a typed-array payload against its declaration and answers with nothing or with the first
 * refusal found. check_payload picks a checker by the declaration's kind. An NPY payload goes
 * through a small text scan of its header dictionary, whose values are then compared with the
 * descriptor. Ragged and sparse payloads have their big-endian prefix read into a Layout, which
 * check_layout measures against the payload's size before it walks the offsets and, for sparse
 * ones, the column indices. Later steps lean on earlier ones: the column walk uses offsets as
 * positions, so it must follow the offset checks.
 */
#include "protocol/registry/typed_array/structured.h"

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "core/cbor_reader.h"
#include "core/endian.h"
#include "core/utf8.h"

namespace kelvora::typed_array {

namespace {

using E = TypedArrayError;

std::unexpected<E> npy_error(std::string message) { return std::unexpected(E::invalid_npy_header(std::move(message))); }

std::unexpected<E> structured_error(StructuredPayloadError e) { return std::unexpected(E::structured(e)); }

// ---------------------------------------------------------------------------
// NPY header dictionary

struct HeaderKey {
  // The bare name goes into messages. The quoted forms are what the header is searched for, so a
  // name without its quotes does not count as the key.
  std::string_view name;
  std::string_view single_quoted;
  std::string_view double_quoted;
};

constexpr HeaderKey kDescr{"descr", "'descr'", "\"descr\""};
constexpr HeaderKey kFortranOrder{"fortran_order", "'fortran_order'", "\"fortran_order\""};
constexpr HeaderKey kShape{"shape", "'shape'", "\"shape\""};

std::string field_message(const HeaderKey& key, std::string_view rest) {
  std::string out = "field `";
  out.append(key.name).append("` ").append(rest);
  return out;
}

// Non-overlapping occurrences of `needle` in `hay`; the position of the first.
size_t count_occurrences(std::string_view hay, std::string_view needle, size_t& first) {
  size_t count = 0;
  first = std::string_view::npos;
  // The search resumes after the whole match. `first` stays npos when nothing is found, which
  // value_of uses to tell the two quotings apart.
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
    if (count++ == 0) first = at;
  }
  return count;
}

// The value text of a key: the quoted key must occur exactly once in the
// header (either quoting, anywhere, values included); the value follows the
// next ':' with leading white space removed and runs to the header's end.
Result<std::string_view, E> value_of(std::string_view header, const HeaderKey& key) {
  size_t single_at = 0;
  size_t double_at = 0;
  const size_t n =
      count_occurrences(header, key.single_quoted, single_at) + count_occurrences(header, key.double_quoted, double_at);
  if (n != 1) return npy_error(field_message(key, "must occur exactly once"));
  // One match exists across both quotings, so one of the two positions is npos and the other is
  // the key. A header such as {'descr': '<f4', 'x': 'descr'} has two matches and was refused
  // above.
  const size_t at = single_at != std::string_view::npos ? single_at : double_at;
  const size_t colon = header.find(':', at);
  if (colon == std::string_view::npos) return npy_error(field_message(key, "has no colon"));
  return utf8::trim_start(header.substr(colon + 1));
}

Result<std::string_view, E> parse_descr(std::string_view value) {
  if (value.empty() || (value[0] != '\'' && value[0] != '"')) return npy_error(field_message(kDescr, "is not quoted"));
  // The closing quote has to be the same character as the opening one; a backslash gets no special
  // treatment.
  const size_t close = value.find(value[0], 1);
  if (close == std::string_view::npos) return npy_error(field_message(kDescr, "has no closing quote"));
  return value.substr(1, close - 1);
}

Result<bool, E> parse_fortran_order(std::string_view value) {
  // A prefix test, because the text runs on past the value into the rest of the dictionary.
  if (value.starts_with("True") || value.starts_with("true")) return true;
  if (value.starts_with("False") || value.starts_with("false")) return false;
  return npy_error(field_message(kFortranOrder, "is not a Python bool"));
}

// Parses the shape tuple and compares it with the declared shape on the way,
// so nothing is allocated for the extents.
Result<bool, E> shape_matches(std::string_view value, std::span<const uint64_t> declared) {
  const size_t close = value.find(')');
  if (close == std::string_view::npos) return npy_error("shape tuple has no closing parenthesis");
  if (!value.starts_with('(')) return npy_error("shape is not a tuple");
  const std::string_view inner = value.substr(1, close - 1);
  size_t dims = 0;
  // A mismatch does not end the loop: a malformed extent further on must still be reported as a
  // header error rather than as a different shape.
  bool equal = true;
  for (size_t start = 0; start <= inner.size();) {
    size_t comma = inner.find(',', start);
    if (comma == std::string_view::npos) comma = inner.size();
    const std::string_view piece = utf8::trim(inner.substr(start, comma - start));
    start = comma + 1;
    // Skips the empty piece after a trailing comma: "(3,)" splits into "3" and "", hence one
    // extent. "()" gives none, which matches a declaration without dimensions.
    if (piece.empty()) continue;
    std::string_view digits = piece;
    // std::from_chars takes no leading plus sign, so one is removed here and "+5" reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t extent = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), extent);
    const bool all_digits = !digits.empty() && digits[0] >= '0' && digits[0] <= '9';
    if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
      std::string message = "shape extent `";
      message.append(piece).append("` is not u64");
      return npy_error(std::move(message));
    }
    // The test on `dims` comes before the indexing, so a tuple with more extents than declared
    // reads nothing beyond `declared`.
    equal = equal && dims < declared.size() && declared[dims] == extent;
    ++dims;
  }
  // The count catches a tuple that is a proper prefix of the declared shape, such as (2,) against
  // 2 x 3.
  return equal && dims == declared.size();
}

// "<f4", ">u2", "|u1": byte-order character, kind character, item size.
std::string expected_descr(const DenseArrayDescriptor& d) {
  std::string out;
  // One-byte items have no byte order, so the declared endianness is ignored for them: a
  // big-endian I8 array expects "|i1". The caller compares the text as it stands, so "<i1" would
  // be a mismatch.
  const bool single_byte = d.dtype == Dtype::I8 || d.dtype == Dtype::U8;
  out.push_back(single_byte ? '|' : d.endianness == ByteOrder::Little ? '<' : '>');
  out.push_back(d.dtype.is_float() ? 'f' : d.dtype.is_signed() ? 'i' : 'u');
  out.append(std::to_string(d.dtype.item_size()));
  return out;
}

constexpr uint8_t kNpyMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

Result<void, E> check_npy(const DenseArrayDescriptor& d, ByteView p) {
  // Ten bytes cover the magic, the two version bytes and the two-byte length of version 1.0, the
  // shortest prefix accepted.
  if (p.size() < 10 || std::memcmp(p.data(), kNpyMagic, sizeof kNpyMagic) != 0) {
    return npy_error("bad magic or truncated prefix");
  }
  const uint8_t major = p[6];
  const uint8_t minor = p[7];
  uint64_t header_len = 0;
  uint64_t header_start = 0;
  if (major == 1 && minor == 0) {
    // With a stored length of 118 the header runs from byte 10 to byte 128, where the array data
    // begins.
    header_len = load_le<uint16_t>(p.data() + 8);
    header_start = 10;
  } else if ((major == 2 || major == 3) && minor == 0) {
    if (p.size() < 12) return npy_error("truncated v2/v3 prefix");
    header_len = load_le<uint32_t>(p.data() + 8);
    header_start = 12;
  } else {
    std::string message = "unsupported NPY version ";
    message.append(std::to_string(major)).append(".").append(std::to_string(minor));
    return npy_error(std::move(message));
  }
  // Cannot wrap: the length field has at most 32 bits and the sum is taken in 64.
  const uint64_t header_end = header_start + header_len;
  if (header_end > p.size()) return npy_error("declared header exceeds payload");
  const ByteView header_bytes = p.subspan(header_start, header_len);
  // The emptiness test has to come first, since back() needs at least one byte.
  if (header_bytes.empty() || header_bytes.back() != 0x0a) return npy_error("header must end with newline");
  if (cbor::check_utf8(header_bytes)) return npy_error("v1 dense-array headers must be UTF-8/ASCII");
  const std::string_view header(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());
  if (!utf8::trim_start(header).starts_with('{')) return npy_error("header is not a dictionary");

  // The three values are found and parsed before one is compared with the descriptor, so a
  // malformed header is reported as such even when its dtype differs too. The views point into the
  // payload.
  const std::string_view descr_text = KV_TRY(value_of(header, kDescr));
  const std::string_view fortran_text = KV_TRY(value_of(header, kFortranOrder));
  const std::string_view shape_text = KV_TRY(value_of(header, kShape));
  const std::string_view descr = KV_TRY(parse_descr(descr_text));
  const bool fortran_order = KV_TRY(parse_fortran_order(fortran_text));
  const bool same_shape = KV_TRY(shape_matches(shape_text, d.shape));

  if (descr != expected_descr(d)) return std::unexpected(E::codec_header_mismatch("dtype/endianness"));
  if (!same_shape) return std::unexpected(E::codec_header_mismatch("shape"));
  if (fortran_order != (d.layout == ArrayOrder::F)) return std::unexpected(E::codec_header_mismatch("layout"));
  const uint64_t expected = KV_TRY(d.byte_length());
  // What follows the header must be the array and nothing else: a 2 x 3 array of "<f4" needs 24
  // bytes here, and a 25th is refused.
  const uint64_t actual = p.size() - header_end;
  if (actual != expected) return std::unexpected(E::payload_length(expected, actual));
  return {};
}

// ---------------------------------------------------------------------------
// Structured payloads

constexpr uint64_t kMaxRows = (uint64_t{1} << 61) - 2;
// The largest entry count whose index bytes still fit: 8 * (2^61 - 1) is 2^64 - 8.
constexpr uint64_t kMaxEntries = (uint64_t{1} << 61) - 1;

bool has_prefix(ByteView p, const char (&magic)[5]) {
  // The fifth element of `magic` is the literal's terminating zero and is left out of the
  // comparison. The four bytes after the magic must hold 1 in big-endian order.
  return p.size() >= 4 && std::memcmp(p.data(), magic, 4) == 0 && p.size() >= 8 && load_be<uint32_t>(p.data() + 4) == 1;
}

// The shape of a structured payload once its prefix has been read: `rows`
// offsets after `prefix` bytes, then `index_bytes` of column indices, then
// `total` items of `item_size` bytes.
struct Layout {
  uint64_t prefix = 0;
  uint64_t rows = 0;
  uint64_t total = 0;
  // Bytes per item: a whole inner element for ragged payloads, one scalar for sparse ones.
  uint64_t item_size = 0;
  bool sparse = false;
  uint64_t cols = 0;
};

// True when no offset is below the one before it. Branch-free over blocks so
// that the common, valid case runs at memory speed.
bool offsets_ascending(const uint8_t* offsets, uint64_t count) {
  // The first offset is read unconditionally, so `count` must be at least 1; check_layout passes
  // rows + 1.
  uint64_t prev = load_be<uint64_t>(offsets);
  bool descending = false;
  for (uint64_t i = 1; i < count; ++i) {
    const uint64_t cur = load_be<uint64_t>(offsets + 8 * i);
    descending |= cur < prev;
    prev = cur;
  }
  return !descending;
}

// Column indices of the rows: each below `cols`, strictly increasing within
// its row. Both conditions are gathered branch-free first; only a payload
// that fails is walked again for its first failure.
Result<void, E> check_columns(const uint8_t* offsets, const uint8_t* columns, uint64_t rows, uint64_t cols) {
  // Offsets are used as positions without a test of their own. The caller must have shown that
  // they start at 0, never descend and end at the number of column indices.
  const auto column = [&](uint64_t k) { return load_be<uint64_t>(columns + 8 * k); };
  const auto offset = [&](uint64_t r) { return load_be<uint64_t>(offsets + 8 * r); };
  bool any_bad = false;
  for (uint64_t r = 0; r < rows && !any_bad; ++r) {
    const uint64_t start = offset(r);
    const uint64_t end = offset(r + 1);
    // An empty row has no first column. Reading one would take the next row's index or, at the
    // end, bytes beyond the indices.
    if (start == end) continue;
    uint64_t prev = column(start);
    bool bad = prev >= cols;
    for (uint64_t k = start + 1; k < end; ++k) {
      const uint64_t c = column(k);
      bad |= (c >= cols) | (c <= prev);
      prev = c;
    }
    any_bad = bad;
  }
  if (!any_bad) return {};
  // At each index bounds are tested before order. With 4 columns, the row 2, 1, 9 is refused for
  // its order at 1, before 9 is reached.
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t start = offset(r);
    const uint64_t end = offset(r + 1);
    if (start == end) continue;
    uint64_t prev = column(start);
    if (prev >= cols) return structured_error(StructuredPayloadError::ColumnBounds);
    for (uint64_t k = start + 1; k < end; ++k) {
      const uint64_t c = column(k);
      if (c >= cols) return structured_error(StructuredPayloadError::ColumnBounds);
      if (c <= prev) return structured_error(StructuredPayloadError::ColumnOrder);
      prev = c;
    }
  }
  return {};
}

Result<void, E> check_layout(ByteView p, const Layout& l) {
  using S = StructuredPayloadError;
  if (l.rows > kMaxRows) return structured_error(S::PayloadLength);
  if (l.sparse && l.total > kMaxEntries) return structured_error(S::PayloadLength);
  // One more offset than rows, since row r spans offset r to offset r + 1. A sparse payload with 2
  // rows, 3 entries and 4-byte items takes 32 + 24 + 24 + 12 = 92 bytes; the ragged one takes 24 +
  // 24 + 12 = 60.
  const uint64_t offsets_bytes = 8 * (l.rows + 1);
  const uint64_t index_bytes = l.sparse ? 8 * l.total : 0;
  uint64_t expected = l.prefix + offsets_bytes;
  uint64_t items = 0;
  if (__builtin_add_overflow(expected, index_bytes, &expected) ||
      __builtin_mul_overflow(l.total, l.item_size, &items) || __builtin_add_overflow(expected, items, &expected)) {
    return structured_error(S::PayloadLength);
  }
  if (expected != p.size()) return structured_error(S::PayloadLength);

  const uint8_t* offsets = p.data() + l.prefix;
  const uint64_t last = load_be<uint64_t>(offsets + 8 * l.rows);
  if (load_be<uint64_t>(offsets) != 0) return structured_error(S::OffsetTerminal);
  // Sparse payloads have the last offset tested before the order, ragged ones after it. Offsets 0,
  // 5, 3 with a total of 4 thus give OffsetTerminal for sparse and OffsetOrder for ragged.
  if (l.sparse && last != l.total) return structured_error(S::OffsetTerminal);
  if (!offsets_ascending(offsets, l.rows + 1)) return structured_error(S::OffsetOrder);
  if (last != l.total) return structured_error(S::OffsetTerminal);
  // Without rows the single offset is 0 and equals the total, so there are no columns to check.
  if (!l.sparse || l.rows == 0) return {};
  return check_columns(offsets, offsets + offsets_bytes, l.rows, l.cols);
}

Result<void, E> check_ragged(const TypedArrayDeclaration::Ragged& r, ByteView p) {
  using S = StructuredPayloadError;
  // Computed first, so an inner shape whose size cannot be computed is reported before the payload
  // is looked at.
  const uint64_t element_size = KV_TRY(byte_length(r.inner_shape, r.semantics.dtype));
  if (!has_prefix(p, "RAG1")) return structured_error(S::PayloadHeader);
  if (p.size() < 24) return structured_error(S::PayloadLength);
  Layout l;
  l.prefix = 24;
  l.rows = load_be<uint64_t>(p.data() + 8);
  l.total = load_be<uint64_t>(p.data() + 16);
  l.item_size = element_size;
  return check_layout(p, l);
}

Result<void, E> check_sparse(const TypedArrayDeclaration::SparseCsr& c, ByteView p) {
  using S = StructuredPayloadError;
  if (!has_prefix(p, "CSR1")) return structured_error(S::PayloadHeader);
  if (p.size() < 24) return structured_error(S::PayloadLength);
  Layout l;
  l.rows = load_be<uint64_t>(p.data() + 8);
  l.cols = load_be<uint64_t>(p.data() + 16);
  // Compared as soon as 24 bytes are there, so a payload cut off before its entry count still
  // reports a shape mismatch rather than a wrong length.
  if (l.rows != c.shape[0] || l.cols != c.shape[1]) return structured_error(S::ShapeMismatch);
  if (p.size() < 32) return structured_error(S::PayloadLength);
  l.prefix = 32;
  l.total = load_be<uint64_t>(p.data() + 24);
  l.item_size = c.semantics.dtype.item_size();
  l.sparse = true;
  return check_layout(p, l);
}

}  // namespace

Result<void, TypedArrayError> check_payload(const TypedArrayDeclaration& declaration, ByteView payload) {
  switch (declaration.kind()) {
    case TypedArrayDeclaration::Kind::Dense: {
      const DenseArrayDescriptor& d = *declaration.dense();
      // NPY carries its own header and is checked by parsing it; under another codec the length
      // alone is compared.
      if (d.codec == ArrayCodec::Npy) return check_npy(d, payload);
      const uint64_t expected = KV_TRY(d.byte_length());
      if (payload.size() != expected) return std::unexpected(E::payload_length(expected, payload.size()));
      return {};
    }
    case TypedArrayDeclaration::Kind::Ragged: return check_ragged(*declaration.ragged(), payload);
    case TypedArrayDeclaration::Kind::SparseCsr: return check_sparse(*declaration.sparse_csr(), payload);
  }
  return {};
}

}  // namespace kelvora::typed_array
