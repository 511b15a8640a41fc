// Format names of compressed images and video, and PNG re-encoding of raw
// ROS1 images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error_fields.h"
#include "core/result.h"

namespace kelvora::mcap::image_enc {

// Why a raw image could not be re-encoded.
struct ImageEncodeErrorSpec {
  KELVORA_ERROR_KINDS(ZeroDim, LengthMismatch, PngEncode);
  KELVORA_ERROR_KIND_STRUCT(ZeroDim, (uint32_t, width), (uint32_t, height));
  // The buffer does not hold width x height pixels of the layout; the display
  // names the sizes for the layouts whose text carries them.
  KELVORA_ERROR_KIND_STRUCT(LengthMismatch, (std::string, layout), (uint64_t, got), (uint32_t, width), (uint32_t, height),
                            (uint64_t, bytes_per_pixel), (bool, with_sizes));
  KELVORA_ERROR_KIND_STRUCT(PngEncode, (std::string, layout), (std::string, message));
  using Fields = std::variant<std::monostate, ZeroDim, LengthMismatch, PngEncode>;
};

class ImageEncodeError : public ErrorFamily<ImageEncodeError, ImageEncodeErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const;
  KELVORA_ERROR_FAMILY(ImageEncodeError);
};

// Short format name of a compressed image or video format text.
std::string extension_for_format(std::string_view format);

// The format under which a raw image of this encoding is stored.
std::string normalize_encoding(std::string_view encoding);

// A raw image as stored: a PNG for the encodings the converter knows, nullopt
// when `data` is stored unchanged.
Result<std::optional<std::vector<uint8_t>>, ImageEncodeError> reencode_raw_image(uint32_t width, uint32_t height,
                                                                           std::string_view encoding, ByteView data);

}  // namespace kelvora::mcap::image_enc
