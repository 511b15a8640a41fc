/*
 * Handles the version part of modality text in two ways: cutting it out as plain text, and reading
 * its number through the tag parser.
 */
#include "dataset/modality_version.h"

#include <charconv>
#include <optional>

#include "core/modality.h"

namespace kelvora {

namespace index_binding {

// `a.version=3.b` becomes `a.b`. `first` changes only when a segment is kept, so `version=2.a`
// gives `a` with no leading dot.
std::string strip_version_segment(std::string_view modality) {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (true) {
    const size_t dot = modality.find('.', start);
    const std::string_view segment =
        modality.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!segment.starts_with("version=")) {
      if (!first) out.push_back('.');
      out.append(segment);
      first = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace index_binding

namespace modality {

uint32_t version_param(std::string_view text) {
  auto tag = ModalityTag::parse(text);
  if (!tag) return 1;
  const std::optional<std::string_view> value = tag->param("version");
  if (!value || value->empty()) return 1;
  uint32_t version = 0;
  const char* const end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, version, 10);
  // The whole value must be digits that fit: `2x` stops early and 4294967296 overflows, so both
  // give 1.
  if (ec != std::errc() || ptr != end) return 1;
  return version;
}

}  // namespace modality

}  // namespace kelvora
