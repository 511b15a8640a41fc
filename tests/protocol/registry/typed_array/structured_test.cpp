/*
 * Pins what check_payload accepts and rejects for dense, ragged and sparse CSR declarations. Small
 * builders assemble payload bytes field by field without checking them, so a case can make a
 * header contradict the data behind it. The result is flattened to one string, "ok" or the error's
 * display text, and compared with the expected one. Some payloads carry two defects on purpose:
 * their expected text fixes which check comes first, so reordering the checks in the validator can
 * fail cases here even though the same payloads are still rejected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/endian.h"
#include "protocol/registry/typed_array/structured.h"

namespace kelvora {
namespace structured_test {

using typed_array::check_payload;
using S = StructuredPayloadError;

// The defaults describe little-endian f32 in C order, so a test names just what it varies. Because
// they are positional, changing the layout alone still means spelling out dtype and byte order
// first, as f32_fortran does below.
TypedArrayDeclaration dense(std::vector<uint64_t> shape, ArrayCodec codec, Dtype dtype = Dtype::F32,
                            ByteOrder endianness = ByteOrder::Little, ArrayOrder layout = ArrayOrder::C) {
  DenseArrayDescriptor d;
  d.dtype = dtype;
  d.shape = std::move(shape);
  d.endianness = endianness;
  d.layout = layout;
  d.codec = codec;
  return d;
}

// Turning success into "ok" lets one table column hold both good and bad expectations. error() is
// read only on the failing branch, where the Result holds an error.
std::string outcome(const Result<void, TypedArrayError>& r) { return r ? "ok" : r.error().display(); }

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An NPY file: magic, version, header length (2 bytes for 1.x, else 4), the
// header as given, then `data` zero bytes.
std::vector<uint8_t> npy(uint8_t major, uint8_t minor, std::string_view header, size_t data) {
  // The magic fills bytes 0 to 5 and the version bytes 6 and 7. Any version can be passed, which
  // is how the 1.1 and 4.0 cases are built.
  std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, minor};
  if (major == 1) {
    // The cast picks how many bytes put_le appends. With a 118-byte header a 1.x file gets 0x76
    // 0x00 and a 10-byte prefix; the other branch writes four bytes and makes the prefix 12.
    put_le(out, static_cast<uint16_t>(header.size()));
  } else {
    put_le(out, static_cast<uint32_t>(header.size()));
  }
  // The header is copied unchanged, with no padding or newline added, so cases can leave the
  // newline out or pass an empty header.
  put_bytes(out, as_bytes(header));
  out.resize(out.size() + data, 0);
  return out;
}

// A dictionary padded with spaces and ended by a newline, as numpy writes it.
std::string dict(std::string_view body) {
  // The 11 stands for the 10-byte 1.x prefix plus the newline that is still to come. The body of
  // kHeader has 59 characters, so 58 spaces bring it to 117, the newline makes 118, and prefix and
  // header together take 128 bytes, a multiple of 64.
  std::string h(body);
  while ((h.size() + 11) % 64 != 0) h.push_back(' ');
  h.push_back('\n');
  return h;
}

// Agrees with dense({2, 3}, ArrayCodec::Npy) in dtype, byte order, layout and shape, so a case
// using both fails only through what it changes elsewhere.
const std::string kHeader = dict("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");

// ---------------------------------------------------------------------------
// Dense

TEST(CheckPayload, DenseRaw) {
  const auto decl = dense({2, 3}, ArrayCodec::Raw);
  // Six elements of 4 bytes make 24. The 0xff filling shows that a raw payload is judged by its
  // length, not its contents.
  EXPECT_EQ(outcome(check_payload(decl, std::vector<uint8_t>(24, 0xff))), "ok");
  EXPECT_EQ(outcome(check_payload(decl, std::vector<uint8_t>(23))),
            "typed-array payload length mismatch: expected 24, got 23");
  EXPECT_EQ(outcome(check_payload(decl, std::vector<uint8_t>(25))),
            "typed-array payload length mismatch: expected 24, got 25");
  // An empty shape is a scalar: the product of no extents is 1, so one f64 needs 8 bytes.
  EXPECT_EQ(outcome(check_payload(dense({}, ArrayCodec::Raw, Dtype::F64), std::vector<uint8_t>(8))), "ok");
  // 2^31 * 2^31 * 8 is already 2^65 elements, past u64 before the element size is applied. The
  // payload is empty, so this also shows that the overflow is reported instead of a length
  // mismatch.
  EXPECT_EQ(outcome(check_payload(dense({1u << 31, 1u << 31, 8}, ArrayCodec::Raw, Dtype::U64), {})),
            "typed-array shape byte length overflows u64");
}

TEST(CheckPayload, NpyHeaders) {
  // Each case brings its own declaration, because many of them vary the declaration while the
  // header stays the same.
  struct Case {
    std::string name;
    TypedArrayDeclaration decl;
    std::vector<uint8_t> payload;
    std::string text;
  };
  const auto f32 = dense({2, 3}, ArrayCodec::Npy);
  // Differs from f32 in byte order alone, so the mismatch it causes can only come from the descr
  // comparison.
  const auto f32_big = dense({2, 3}, ArrayCodec::Npy, Dtype::F32, ByteOrder::Big);
  const auto f32_fortran = dense({2, 3}, ArrayCodec::Npy, Dtype::F32, ByteOrder::Little, ArrayOrder::F);
  // Builds a padded 1.0 file. The default of 24 data bytes fits the 2 x 3 f32 declarations; cases
  // with another element type or shape pass their own size.
  const auto with = [](std::string_view body, size_t data = 24) { return npy(1, 0, dict(body), data); };
  const std::string bad = "invalid typed-array NPY header: ";
  std::vector<uint8_t> wrong_magic = npy(1, 0, kHeader, 24);
  // Lower-cases the N of the magic and leaves the other bytes valid.
  wrong_magic[1] = 'n';
  std::vector<uint8_t> non_utf8 = npy(3, 0, kHeader, 24);
  // Version 3 has a 12-byte prefix, so this overwrites header byte 3, the `e` of `descr`. The byte
  // 0xff cannot occur in UTF-8, and the length field stays correct, so the encoding is the only
  // defect.
  non_utf8[12 + 3] = 0xff;

  // Several rows fix an order. A missing `fortran_order` is reported before the unquoted descr
  // value, so the key lookups come before value parsing. The extent `x` is reported although descr
  // `>f8` disagrees too, so parsing ends before comparison, and comparison takes descr before
  // shape. A key is also counted inside a quoted value: descr holding 'shape' makes two
  // occurrences. For the list shape, the missing closing parenthesis is reported first, and "not a
  // tuple" appears only once a later `()` supplies one.
  const Case cases[] = {
      {"numpy's own header", f32, npy(1, 0, kHeader, 24), "ok"},
      {"version 2.0", f32, npy(2, 0, kHeader, 24), "ok"},
      {"version 3.0, double quotes, no padding", f32,
       npy(3, 0, "{\"shape\":(2,3),\"fortran_order\":false,\"descr\":\"<f4\"}\n", 24), "ok"},
      {"leading plus and unicode white space", f32,
       npy(1, 0, "\u3000{'descr':\u00a0'<f4', 'fortran_order': False, 'shape': (+2,\u2003 3\t), }\n", 24), "ok"},
      {"element bytes are not read", f32,
       [] {
         // npy() can only append zero bytes, so the file is built without data and 24 bytes of
         // 0xff are added by hand.
         auto p = npy(1, 0, kHeader, 0);
         p.insert(p.end(), 24, 0xff);
         return p;
       }(),
       "ok"},
      {"big-endian declaration", f32_big, npy(1, 0, kHeader, 24),
       "typed-array NPY header disagrees with declaration field `dtype/endianness`"},
      {"fortran declaration", f32_fortran, npy(1, 0, kHeader, 24),
       "typed-array NPY header disagrees with declaration field `layout`"},
      {"fortran header", f32_fortran, with("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }"), "ok"},
      {"transposed shape", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': (3, 2), }"),
       "typed-array NPY header disagrees with declaration field `shape`"},
      {"extra dimension", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3, 1), }"),
       "typed-array NPY header disagrees with declaration field `shape`"},
      {"descr checked before shape", f32, with("{'descr': '<f8', 'fortran_order': True, 'shape': (3,), }"),
       "typed-array NPY header disagrees with declaration field `dtype/endianness`"},
      {"short data", f32, npy(1, 0, kHeader, 23), "typed-array payload length mismatch: expected 24, got 23"},
      {"long data", f32, npy(1, 0, kHeader, 25), "typed-array payload length mismatch: expected 24, got 25"},
      {"0-d array", dense({}, ArrayCodec::Npy, Dtype::U8),
       with("{'descr': '|u1', 'fortran_order': False, 'shape': (), }", 1), "ok"},
      {"single-byte types ignore endianness", dense({4}, ArrayCodec::Npy, Dtype::I8, ByteOrder::Big),
       with("{'descr': '|i1', 'fortran_order': False, 'shape': (4,), }", 4), "ok"},
      {"big-endian u16", dense({4}, ArrayCodec::Npy, Dtype::U16, ByteOrder::Big),
       with("{'descr': '>u2', 'fortran_order': False, 'shape': (4,), }", 8), "ok"},
      // Prefix.
      {"nine bytes", f32, std::vector<uint8_t>{0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0, 0},
       bad + "bad magic or truncated prefix"},
      {"wrong magic", f32, wrong_magic, bad + "bad magic or truncated prefix"},
      {"truncated v2 prefix", f32, std::vector<uint8_t>{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0, 0, 0},
       bad + "truncated v2/v3 prefix"},
      {"version 1.1", f32, npy(1, 1, kHeader, 24), bad + "unsupported NPY version 1.1"},
      {"version 4.0", f32, npy(4, 0, kHeader, 24), bad + "unsupported NPY version 4.0"},
      {"header past the end", f32,
       [] {
         auto p = npy(1, 0, kHeader, 0);
         // The length field still says 118 while 117 header bytes remain.
         p.resize(p.size() - 1);
         return p;
       }(),
       bad + "declared header exceeds payload"},
      {"empty header", f32, npy(1, 0, "", 24), bad + "header must end with newline"},
      {"no newline", f32, npy(1, 0, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 24),
       bad + "header must end with newline"},
      {"not UTF-8 in 3.0", f32, non_utf8, bad + "v1 dense-array headers must be UTF-8/ASCII"},
      {"not a dictionary", f32, with("['descr', '<f4']"), bad + "header is not a dictionary"},
      // Keys.
      {"shape twice, two quotings", f32,
       with("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), \"shape\": (2, 3)}"),
       bad + "field `shape` must occur exactly once"},
      {"shape inside the descr value", f32, with("{'descr': \"'shape'\", 'fortran_order': False, 'shape': (2, 3), }"),
       bad + "field `shape` must occur exactly once"},
      {"no descr", f32, with("{'fortran_order': False, 'shape': (2, 3), }"),
       bad + "field `descr` must occur exactly once"},
      {"lookups before values", f32, with("{'descr': <f4, 'shape': (2, 3), }"),
       bad + "field `fortran_order` must occur exactly once"},
      {"no colon", f32, with("{'fortran_order': False, 'shape': (2, 3), 'descr'}"), bad + "field `descr` has no colon"},
      // Values.
      {"descr unquoted", f32, with("{'descr': <f4, 'fortran_order': False, 'shape': (2, 3), }"),
       bad + "field `descr` is not quoted"},
      {"descr unclosed", f32, with("{'fortran_order': False, 'shape': (2, 3), 'descr': \"<f4}"),
       bad + "field `descr` has no closing quote"},
      {"fortran_order 0", f32, with("{'descr': '<f4', 'fortran_order': 0, 'shape': (2, 3), }"),
       bad + "field `fortran_order` is not a Python bool"},
      {"negative extent", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': (3, -1), }"),
       bad + "shape extent `-1` is not u64"},
      {"lone plus", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': (2, +), }"),
       bad + "shape extent `+` is not u64"},
      {"extent past u64", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': (18446744073709551616,), }"),
       bad + "shape extent `18446744073709551616` is not u64"},
      {"parse errors before mismatches", f32, with("{'descr': '>f8', 'fortran_order': False, 'shape': (2, x), }"),
       bad + "shape extent `x` is not u64"},
      {"list shape", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': [2, 3], 'x': ()}"),
       bad + "shape is not a tuple"},
      {"no closing parenthesis", f32, with("{'descr': '<f4', 'fortran_order': False, 'shape': [2, 3], }"),
       bad + "shape tuple has no closing parenthesis"},
  };
  for (const auto& c : cases) {
    // The trace puts the case name into the failure message. EXPECT_EQ does not stop the loop, so
    // one bad case leaves the others running.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(check_payload(c.decl, c.payload)), c.text);
  }
}

// ---------------------------------------------------------------------------
// Structured

std::vector<uint8_t> rag1(uint64_t rows, uint64_t total, const std::vector<uint64_t>& offsets, size_t value_bytes,
                          std::string_view magic = "RAG1", uint32_t version = 1) {
  // Layout: 4-byte magic, 4-byte version, row count and value count of 8 bytes each, then 8-byte
  // offsets and the values. That is a 24-byte prefix, big-endian throughout, unlike the
  // little-endian NPY length field. A well-formed payload has rows + 1 offsets, but the counts are
  // written as given and need not match the vector.
  std::vector<uint8_t> out = bytes_of(magic);
  put_be(out, version);
  put_be(out, rows);
  put_be(out, total);
  for (uint64_t o : offsets) put_be(out, o);
  out.resize(out.size() + value_bytes, 0xab);
  return out;
}

std::vector<uint8_t> csr1(uint64_t rows, uint64_t cols, uint64_t entries, const std::vector<uint64_t>& offsets,
                          const std::vector<uint64_t>& columns, size_t value_bytes, std::string_view magic = "CSR1") {
  // Like rag1 with a column count added, which makes the prefix 32 bytes, and with 8-byte column
  // indices between the offsets and the values.
  std::vector<uint8_t> out = bytes_of(magic);
  put_be(out, uint32_t{1});
  put_be(out, rows);
  put_be(out, cols);
  put_be(out, entries);
  for (uint64_t o : offsets) put_be(out, o);
  for (uint64_t c : columns) put_be(out, c);
  out.resize(out.size() + value_bytes, 0xcd);
  return out;
}

// Takes the expected text from the error itself, so the structured tables check which error is
// chosen and do not repeat its wording.
std::string structured(S e) { return TypedArrayError::structured(e).display(); }

// Takes a copy, so the builder's result can be shortened in place. With n below the size this
// keeps the first n bytes.
std::vector<uint8_t> cut(std::vector<uint8_t> v, size_t n) {
  v.resize(n);
  return v;
}

struct StructuredCase {
  std::string name;
  std::vector<uint8_t> payload;
  std::string text;
};

TEST(CheckPayload, Ragged) {
  // Elements of two f32: 8 bytes each.
  const TypedArrayDeclaration pairs = TypedArrayDeclaration::Ragged{{2}, ArraySemantics{}};
  constexpr uint64_t k2to61 = uint64_t{1} << 61;
  // A valid row count R needs (R + 1) * 8 offset bytes and V * 8 element bytes. R = 2^61 - 1 and V
  // = 2^61 each give exactly 2^64, the first product that no longer fits in u64. Offsets 0, 3, 1
  // with V = 2 both descend and end wrongly; here the order error wins. The cut at 20 bytes keeps
  // magic and version but splits V, so it counts as a length error, not a header error.
  const StructuredCase cases[] = {
      {"no rows: the prefix and one offset", rag1(0, 0, {0}, 0), "ok"},
      {"three rows, one empty", rag1(3, 5, {0, 2, 2, 5}, 40), "ok"},
      {"last offset short of V", rag1(1, 6, {0, 5}, 48), structured(S::OffsetTerminal)},
      {"first offset not 0", rag1(1, 2, {1, 2}, 16), structured(S::OffsetTerminal)},
      {"decreasing offsets", rag1(2, 2, {0, 3, 2}, 16), structured(S::OffsetOrder)},
      {"order before the terminal", rag1(2, 2, {0, 3, 1}, 16), structured(S::OffsetOrder)},
      {"wrong magic", rag1(0, 0, {0}, 0, "CSR1"), structured(S::PayloadHeader)},
      {"version 2", rag1(0, 0, {0}, 0, "RAG1", 2), structured(S::PayloadHeader)},
      {"three bytes", bytes_of("RAG"), structured(S::PayloadHeader)},
      {"magic without version", bytes_of("RAG1\0\0"), structured(S::PayloadHeader)},
      {"prefix cut", cut(rag1(0, 0, {0}, 0), 20), structured(S::PayloadLength)},
      {"one byte too many", rag1(1, 1, {0, 1}, 9), structured(S::PayloadLength)},
      {"one byte too few", rag1(1, 1, {0, 1}, 7), structured(S::PayloadLength)},
      {"offsets past 64-bit bytes", rag1(k2to61 - 1, 0, {0}, 0), structured(S::PayloadLength)},
      {"element bytes past 64 bits", rag1(0, k2to61, {0}, 0), structured(S::PayloadLength)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(check_payload(pairs, c.payload)), c.text);
  }

  const TypedArrayDeclaration bytes =
      TypedArrayDeclaration::Ragged{{}, ArraySemantics{Dtype::U8, ByteOrder::Big, "", "", "", ""}};
  EXPECT_EQ(outcome(check_payload(bytes, rag1(2, 3, {0, 1, 3}, 3))), "ok");
  // The element size is computed before the payload is looked at.
  const TypedArrayDeclaration huge = TypedArrayDeclaration::Ragged{{k2to61, 16}, ArraySemantics{}};
  EXPECT_EQ(outcome(check_payload(huge, bytes_of("junk"))), "typed-array shape byte length overflows u64");
}

TEST(CheckPayload, SparseCsr) {
  // 2 x 3 of u16.
  const TypedArrayDeclaration m =
      TypedArrayDeclaration::SparseCsr{{2, 3}, ArraySemantics{Dtype::U16, ByteOrder::Little, "", "", "", ""}};
  constexpr uint64_t k2to61 = uint64_t{1} << 61;
  // Offsets 0, 2, 1 descend in both cases. With N = 1 the last offset is right and the order error
  // shows; with N = 2 it is wrong as well and the terminal error wins, the reverse of the ragged
  // order. Columns must rise strictly within a row and start afresh in the next. In the case with
  // columns 1, 1, 5, row 0 repeats a column and row 1 is out of bounds, and row 0 decides. The
  // cuts at 23 and 31 bytes end one byte before cols and N are complete.
  const StructuredCase cases[] = {
      {"two rows", csr1(2, 3, 3, {0, 2, 3}, {0, 2, 1}, 6), "ok"},
      {"an empty row", csr1(2, 3, 2, {0, 0, 2}, {0, 2}, 4), "ok"},
      {"no entries", csr1(2, 3, 0, {0, 0, 0}, {}, 0), "ok"},
      {"rows disagree", csr1(3, 3, 0, {0, 0, 0, 0}, {}, 0), structured(S::ShapeMismatch)},
      {"cols disagree", csr1(2, 4, 0, {0, 0, 0}, {}, 0), structured(S::ShapeMismatch)},
      {"offsets 0, 2, 1 with N = 1", csr1(2, 3, 1, {0, 2, 1}, {0}, 2), structured(S::OffsetOrder)},
      {"offsets 0, 2, 1 with N = 2", csr1(2, 3, 2, {0, 2, 1}, {0, 1}, 4), structured(S::OffsetTerminal)},
      {"first offset not 0", csr1(2, 3, 1, {1, 1, 1}, {0}, 2), structured(S::OffsetTerminal)},
      {"column index 3", csr1(2, 3, 2, {0, 1, 2}, {0, 3}, 4), structured(S::ColumnBounds)},
      {"first column of a row out of bounds", csr1(2, 3, 1, {0, 0, 1}, {7}, 2), structured(S::ColumnBounds)},
      {"repeated column", csr1(2, 3, 2, {0, 2, 2}, {1, 1}, 4), structured(S::ColumnOrder)},
      {"descending columns", csr1(2, 3, 2, {0, 2, 2}, {2, 0}, 4), structured(S::ColumnOrder)},
      {"rows restart the order", csr1(2, 3, 2, {0, 1, 2}, {2, 0}, 4), "ok"},
      {"first failing row decides", csr1(2, 3, 3, {0, 2, 3}, {1, 1, 5}, 6), structured(S::ColumnOrder)},
      {"wrong magic", csr1(2, 3, 0, {0, 0, 0}, {}, 0, "RAG1"), structured(S::PayloadHeader)},
      {"prefix cut before cols", cut(csr1(2, 3, 0, {0, 0, 0}, {}, 0), 23), structured(S::PayloadLength)},
      {"prefix cut before N", cut(csr1(2, 3, 0, {0, 0, 0}, {}, 0), 31), structured(S::PayloadLength)},
      {"value bytes short", csr1(2, 3, 1, {0, 1, 1}, {0}, 1), structured(S::PayloadLength)},
      {"N past 2^61 - 1", csr1(2, 3, k2to61, {0, 0, 0}, {}, 0), structured(S::PayloadLength)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(check_payload(m, c.payload)), c.text);
  }

  // Zero rows: the prefix and one offset; no column is looked at.
  const TypedArrayDeclaration empty = TypedArrayDeclaration::SparseCsr{{0, 3}, ArraySemantics{}};
  EXPECT_EQ(outcome(check_payload(empty, csr1(0, 3, 0, {0}, {}, 0))), "ok");
  // 32 prefix bytes plus a single 8-byte offset.
  EXPECT_EQ(csr1(0, 3, 0, {0}, {}, 0).size(), 40u);
}

}  // namespace structured_test
}  // namespace kelvora
