// The `version` parameter of modality text, read and stripped without
// binding the modality: for finding the versions of an embedding field's
// layers among registry keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvora {

namespace index_binding {
// The text without its "version=" segments (split and joined at ".").
std::string strip_version_segment(std::string_view modality);
}  // namespace index_binding

namespace modality {
// The first `version` parameter of a modality tag as an unsigned 32-bit
// decimal; 1 when the text is no tag, has none, or it does not read.
uint32_t version_param(std::string_view modality);
}  // namespace modality

}  // namespace kelvora
