/*
 * Compresses raw pixel buffers to PNG in memory and reduces format texts to short names.
 * reencode_raw_image looks up the pixel layout, checks the buffer size, puts 16-bit samples in PNG
 * byte order and lets encode_png feed the rows to libpng, which writes through PngSink into a
 * vector. normalize_encoding consults the same layout table, so an encoding is named png exactly
 * when its pixels would be converted. Errors raised inside libpng jump back to encode_png and
 * leave as text in the sink.
 */
#include "mcap/image_enc.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "core/endian.h"
#include "mcap/text.h"

namespace kelvora::mcap::image_enc {
namespace {

// Changes only A to Z, whatever the locale; other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// libpng holds this as both its output and its error pointer, so it must outlive the encoder. The
// fixed array lets png_fail store its text without allocating just before the jump.
struct PngSink {
  std::vector<uint8_t>* out;
  char error[256];
};

void png_write_to(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + len);
}

void png_flush_none(png_structp) {}

// libpng does not allow an error handler to return. The message is cut to 255 characters if
// longer, then control resumes at the setjmp in encode_png.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Encodes tightly packed rows. Only plain data lives in this frame, as the
// encoder's errors return here through longjmp.
bool encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, int bit_depth, int color_type, bool bgr,
                size_t row_bytes, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof sink.error, "cannot create the encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.error, sizeof sink.error, "cannot create the encoder");
    return false;
  }
  // Must come before the calls below, since any of them may fail and jump here. `png` and `info`
  // are set before this point and not changed until they are destroyed, so their values are still
  // valid after the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_write_to, png_flush_none);
  // Level 1 favours speed over size; the pixels stay lossless.
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows arrive blue first, and libpng swaps the channels while writing, so the file itself holds
  // RGB.
  if (bgr) png_set_bgr(png);
  // `y` is widened before the multiplication so that row offsets beyond 32 bits do not wrap.
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, pixels + static_cast<size_t>(y) * row_bytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct Layout {
  std::string_view name;  // in the mismatch and encoder texts
  uint64_t bytes_per_pixel;
  int bit_depth;
  int color_type;
  bool bgr;
  bool numbers_in_mismatch;
};

// Matching is exact and case-sensitive. Aliases share one layout name, so an error for 8UC1 speaks
// of mono8. nullopt means that the pixels are not converted.
std::optional<Layout> layout_of(std::string_view encoding) {
  if (encoding == "rgb8") return Layout{"rgb8", 3, 8, PNG_COLOR_TYPE_RGB, false, true};
  if (encoding == "bgr8") return Layout{"bgr8", 3, 8, PNG_COLOR_TYPE_RGB, true, true};
  if (encoding == "rgba8") return Layout{"rgba8", 4, 8, PNG_COLOR_TYPE_RGBA, false, false};
  if (encoding == "mono8" || encoding == "8UC1") return Layout{"mono8", 1, 8, PNG_COLOR_TYPE_GRAY, false, false};
  if (encoding == "mono16" || encoding == "16UC1") return Layout{"mono16", 2, 16, PNG_COLOR_TYPE_GRAY, false, false};
  return std::nullopt;
}

}  // namespace

std::string extension_for_format(std::string_view format) {
  const std::string lower = ascii_lower(format);
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"jpeg", "jpeg"}, {"jpg", "jpeg"}, {"png", "png"}, {"webp", "webp"}, {"avif", "avif"}, {"tiff", "tiff"}};
  // A known name counts anywhere in the text, in table order: "rgb8; jpeg compressed bgr8" gives
  // "jpeg", and so does "JPG".
  for (const auto& [needle, name] : kKnown)
    if (lower.find(needle) != std::string::npos) return std::string(name);
  // Otherwise the first word between blanks and semicolons is used: " H264; main" gives "h264".
  // Text with no such word gives "bin".
  const size_t start = lower.find_first_not_of(" \t\n\v\f\r;");
  if (start == std::string::npos) return "bin";
  const size_t end = lower.find_first_of(" \t\n\v\f\r;", start);
  return lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string normalize_encoding(std::string_view encoding) {
  if (layout_of(encoding)) return "png";
  return ascii_lower(encoding);
}

KELVORA_ERROR_FAMILY_DEFAULTS(ImageEncodeError)

std::string ImageEncodeError::display() const {
  switch (kind()) {
    case Kind::ZeroDim: {
      const ZeroDim& z = *get<ZeroDim>();
      return fmt("zero-dim image ({}x{})", z.width, z.height);
    }
    case Kind::LengthMismatch: {
      const LengthMismatch& m = *get<LengthMismatch>();
      if (!m.with_sizes) return fmt("{} buf len mismatch", m.layout);
      uint64_t pixels = 0, required = 0;
      // Width times height fits 64 bits, but the factor for bytes per pixel can overflow; then the
      // factors are printed instead of a product. In the normal case a 640x480 rgb8 image wants
      // 921600.
      if (__builtin_mul_overflow(uint64_t{m.width}, uint64_t{m.height}, &pixels) ||
          __builtin_mul_overflow(pixels, m.bytes_per_pixel, &required))
        return fmt("{} buf len mismatch: got {}, want {}x{}x{} (beyond 64 bits)", m.layout, m.got, m.width, m.height,
                   m.bytes_per_pixel);
      return fmt("{} buf len mismatch: got {}, want {}", m.layout, m.got, required);
    }
    case Kind::PngEncode: {
      const PngEncode& p = *get<PngEncode>();
      return fmt("png encode {}: {}", p.layout, p.message);
    }
  }
  return {};
}

Result<std::optional<std::vector<uint8_t>>, ImageEncodeError> reencode_raw_image(uint32_t width, uint32_t height,
                                                                                std::string_view encoding, ByteView data) {
  // Checked before the encoding, so an empty image fails even when its encoding would be stored
  // unchanged.
  if (width == 0 || height == 0) return std::unexpected(ImageEncodeError(ImageEncodeError::ZeroDim{width, height}));
  const auto layout = layout_of(encoding);
  if (!layout) return std::nullopt;
  uint64_t pixels = 0, required = 0;
  const bool overflow = __builtin_mul_overflow(uint64_t{width}, uint64_t{height}, &pixels) ||
                        __builtin_mul_overflow(pixels, layout->bytes_per_pixel, &required);
  // The size must match exactly, as encode_png takes rows without padding and would read beyond a
  // shorter buffer.
  if (overflow || required != data.size())
    return std::unexpected(ImageEncodeError(ImageEncodeError::LengthMismatch{
        std::string(layout->name), data.size(), width, height, layout->bytes_per_pixel, layout->numbers_in_mismatch}));
  const size_t row_bytes = static_cast<size_t>(uint64_t{width} * layout->bytes_per_pixel);
  const uint8_t* pixels_at = data.data();
  std::vector<uint8_t> samples;
  if (layout->bit_depth == 16) {
    // Little-endian samples in, big-endian samples out.
    samples.resize(data.size());
    // The size is width x height x 2, hence even, so the pairs cover the whole buffer. The swap
    // goes to a copy because the input is only borrowed.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      samples[i] = data[i + 1];
      samples[i + 1] = data[i];
    }
    pixels_at = samples.data();
  }
  std::vector<uint8_t> out;
  // A starting guess of a quarter of the raw size; the vector grows when the PNG is larger.
  out.reserve(data.size() / 4);
  PngSink sink{&out, {}};
  if (!encode_png(pixels_at, width, height, layout->bit_depth, layout->color_type, layout->bgr, row_bytes, sink))
    return std::unexpected(ImageEncodeError(ImageEncodeError::PngEncode{std::string(layout->name), sink.error}));
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace kelvora::mcap::image_enc
