/*
 * Renders a value for an error text, cutting one longer than kEchoWhole and stating its full byte
 * length.
 */
#include "core/echo.h"

namespace kelvora {

namespace {

// The first kEchoPrefix bytes, shortened to a character boundary.
std::string_view prefix(std::string_view value) {
  // Both callers pass more than kEchoWhole bytes, so value[64] exists. A three-byte character
  // starting at 63 moves n to 63.
  size_t n = kEchoPrefix;
  while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
  return value.substr(0, n);
}

}  // namespace

std::string echo_quoted(std::string_view value) {
  if (value.size() <= kEchoWhole) return "`" + std::string(value) + "`";
  return "of " + std::to_string(value.size()) + " bytes beginning `" + std::string(prefix(value)) + "\u2026`";
}

std::string echo_bare(std::string_view value) {
  if (value.size() <= kEchoWhole) return std::string(value);
  return std::string(prefix(value)) + "\u2026 (" + std::to_string(value.size()) + " bytes)";
}

}  // namespace kelvora
