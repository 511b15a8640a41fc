// Format names of compressed images and video, and PNG re-encoding of raw
// ROS1 images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::mcap::image_enc {

// Short format name of a compressed image or video format text.
std::string extension_for_format(std::string_view format);

// The format under which a raw image of this encoding is stored.
std::string normalize_encoding(std::string_view encoding);

// A raw image as stored: a PNG for the encodings the converter knows, nullopt
// when `data` is stored unchanged; or the failure text.
Result<std::optional<std::vector<uint8_t>>, std::string> reencode_raw_image(uint32_t width, uint32_t height,
                                                                           std::string_view encoding, ByteView data);

}  // namespace kelvora::mcap::image_enc
