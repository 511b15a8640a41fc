/*
 * Re-encodes small raw images to PNG and decodes them again with libpng, so the checks rest on
 * pixel values and not on the encoder's own bytes. `decode` gives libpng a memory buffer through
 * `ReadState`, `read_from` moves through it, and the size, sample format and rows land in a
 * `Decoded`. A re-encode ends in one of three ways here: an error, a PNG, or a success without a
 * value for an encoding that stays raw.
 */
#include "mcap/image_enc.h"

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

namespace kelvora::mcap::image_enc {
namespace image_enc_test {

struct Decoded {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<uint8_t> rows;  // as stored: 16-bit samples big-endian
};

struct ReadState {
  const std::vector<uint8_t>* in;
  // Next unread byte; `read_from` checks before it copies, so this stays at or below the buffer's
  // size.
  size_t pos;
};

// libpng expects exactly `len` bytes, so running out leaves through png_error, which jumps to the
// setjmp in `decode`.
void read_from(png_structp png, png_bytep out, png_size_t len) {
  auto* s = static_cast<ReadState*>(png_get_io_ptr(png));
  if (s->pos + len > s->in->size()) png_error(png, "read past the end");
  std::memcpy(out, s->in->data() + s->pos, len);
  s->pos += len;
}

// Decodes a PNG with libpng; false when libpng refuses it.
bool decode(const std::vector<uint8_t>& png_bytes, Decoded& d) {
  ReadState state{&png_bytes, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // Must come before the first read call: an error raised by libpng returns here with a nonzero
  // value. `d` may then be partly filled.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &state, read_from);
  png_read_info(png, info);
  d.width = png_get_image_width(png, info);
  d.height = png_get_image_height(png, info);
  d.bit_depth = png_get_bit_depth(png, info);
  d.color_type = png_get_color_type(png, info);
  // Covers channels and depth: a 4x3 image of 16-bit gray gives 8 bytes a row and 24 in all.
  const size_t row_bytes = png_get_rowbytes(png, info);
  d.rows.assign(row_bytes * d.height, 0);
  for (uint32_t y = 0; y < d.height; ++y) png_read_row(png, d.rows.data() + y * row_bytes, nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

TEST(ImageFormats, ExtensionForFormat) {
  // A known name counts wherever it stands in the text; otherwise the first word is taken in lower
  // case, and "bin" stands for a text with no word at all.
  const std::pair<const char*, const char*> cases[] = {
      {"JPEG", "jpeg"},
      {"image/jpg", "jpeg"},
      {"rgb8; jpeg compressed bgr8", "jpeg"},
      {"PNG", "png"},
      {"image/webp", "webp"},
      {"AVIF", "avif"},
      {"tiff", "tiff"},
      {"16UC1; compressedDepth", "16uc1"},
      {"", "bin"},
      {" ;; ; ", "bin"},
      {"image/x-portable-pixmap", "image/x-portable-pixmap"},
      {"  H264 extra", "h264"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extension_for_format(in), out) << in;
}

TEST(ImageFormats, NormalizeEncoding) {
  // The match is case-sensitive: "rgb8" becomes a PNG, while "RGB8" is just lowered and keeps its
  // own name.
  const std::pair<const char*, const char*> cases[] = {
      {"rgb8", "png"},   {"bgr8", "png"},   {"8UC1", "png"},  {"rgba8", "png"},   {"mono8", "png"}, {"16UC1", "png"},
      {"mono16", "png"}, {"RGB8", "rgb8"},  {"", ""},         {"Bayer_RGGB8", "bayer_rggb8"}, {"8uc1", "8uc1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_encoding(in), out) << in;
}

TEST(ImageReencode, EveryEncodingDecodesBack) {
  // A 3x2 image: pixel i has bytes i*10 + channel.
  auto pixels = [](size_t bpp) {
    std::vector<uint8_t> v(3 * 2 * bpp);
    // With three channels pixel 1 is 10, 11, 12, so swapped channels show. The largest value is
    // 53, so nothing wraps.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i / bpp) * 10 + i % bpp);
    return v;
  };
  const struct {
    const char* encoding;
    size_t bpp;
    int bit_depth, color_type;
  } cases[] = {
      {"rgb8", 3, 8, PNG_COLOR_TYPE_RGB},  {"bgr8", 3, 8, PNG_COLOR_TYPE_RGB},    {"rgba8", 4, 8, PNG_COLOR_TYPE_RGBA},
      {"mono8", 1, 8, PNG_COLOR_TYPE_GRAY}, {"8UC1", 1, 8, PNG_COLOR_TYPE_GRAY},  {"mono16", 2, 16, PNG_COLOR_TYPE_GRAY},
      {"16UC1", 2, 16, PNG_COLOR_TYPE_GRAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    const auto in = pixels(c.bpp);
    auto out = reencode_raw_image(3, 2, c.encoding, in);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->has_value());
    Decoded d;
    ASSERT_TRUE(decode(**out, d));
    EXPECT_EQ(d.width, 3u);
    EXPECT_EQ(d.height, 2u);
    EXPECT_EQ(d.bit_depth, c.bit_depth);
    EXPECT_EQ(d.color_type, c.color_type);
    std::vector<uint8_t> expected = in;
    // PNG stores red first, so 10, 11, 12 in bgr8 must come back as 12, 11, 10.
    if (std::string(c.encoding) == "bgr8")
      for (size_t i = 0; i < expected.size(); i += 3) std::swap(expected[i], expected[i + 2]);
    // PNG stores the high byte first and the input the low byte first, so each pair is swapped.
    if (c.bit_depth == 16)
      for (size_t i = 0; i < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    EXPECT_EQ(d.rows, expected);
  }
}

TEST(ImageReencode, Mono16SamplesAreLittleEndian) {
  std::vector<uint8_t> in;
  for (int i = 0; i < 12; ++i) in.insert(in.end(), {0x01, 0x00});
  auto out = reencode_raw_image(4, 3, "mono16", in);
  ASSERT_TRUE(out && out->has_value());
  Decoded d;
  ASSERT_TRUE(decode(**out, d));
  EXPECT_EQ(d.bit_depth, 16);
  for (size_t i = 0; i < d.rows.size(); i += 2) {
    EXPECT_EQ(d.rows[i], 0);
    EXPECT_EQ(d.rows[i + 1], 1);
  }
}

TEST(ImageReencode, RefusalsAndRawPassThrough) {
  const std::vector<uint8_t> four(4), eleven(11), twelve(12);
  // For 2x2 pixels eleven bytes are too few for rgb8 (12) and rgba8 (16) but too many for mono8
  // (4) and 16UC1 (8); both directions are refused. A zero side is refused even for bayer_rggb8,
  // which is otherwise passed through.
  const struct {
    uint32_t w, h;
    const char* encoding;
    const std::vector<uint8_t>* data;
    const char* error;
  } cases[] = {
      {2, 2, "bgr8", &eleven, "bgr8 buf len mismatch: got 11, want 12"},
      {2, 2, "rgb8", &eleven, "rgb8 buf len mismatch: got 11, want 12"},
      {2, 2, "rgba8", &eleven, "rgba8 buf len mismatch"},
      {2, 2, "mono8", &eleven, "mono8 buf len mismatch"},
      {2, 2, "16UC1", &eleven, "mono16 buf len mismatch"},
      {0, 480, "rgb8", &twelve, "zero-dim image (0x480)"},
      {640, 0, "bayer_rggb8", &twelve, "zero-dim image (640x0)"},
      // Sizes whose product wraps in 64-bit arithmetic are refused, never
      // encoded from the short buffer: 1380655685 x 3340214413 x 4 is 4
      // modulo 2^64.
      {1380655685u, 3340214413u, "rgba8", &four, "rgba8 buf len mismatch"},
      {4294967295u, 4294967295u, "rgb8", &twelve,
       "rgb8 buf len mismatch: got 12, want 4294967295x4294967295x3 (beyond 64 bits)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto out = reencode_raw_image(c.w, c.h, c.encoding, *c.data);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), c.error);
  }
  // An encoding that is not re-encoded succeeds without a value, and its length is not checked.
  auto raw = reencode_raw_image(2, 2, "bayer_rggb8", eleven);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->has_value());
}

}  // namespace image_enc_test
}  // namespace kelvora::mcap::image_enc
