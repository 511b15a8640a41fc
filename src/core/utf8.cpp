/*
 * Decodes and encodes single UTF-8 characters and builds whitespace trimming and environment
 * lookup on top. The trimmers and the lookup walk a string through the decoder, whose zero length
 * stops a trim and makes a variable count as absent. Trimmed results are views into the caller's
 * bytes, which must outlive them.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstdlib>

namespace kelvora::utf8 {

size_t decode(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t lead = b(0);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  size_t len;
  char32_t v;
  char32_t min;
  // Leads 0xc0 and 0xc1 could only begin overlong forms, so two-byte sequences start at 0xc2.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, v = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, v = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, v = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop reads b(k). The subtraction cannot wrap, since i is below s.size().
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3f);
  }
  // The lead byte alone does not rule these out: e0 80 80 yields 0, below min 0x800, and f4 90 80
  // 80 yields 0x110000.
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  cp = v;
  return len;
}

void append(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // For example, U+20AC becomes e2 82 ac.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    size_t len = decode(s, i, cp);
    if (len == 0 || !is_white_space(cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back over continuation bytes to a possible lead, looking at no more than four bytes,
    // the longest sequence.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) --start;
    char32_t cp = 0;
    size_t len = decode(s.substr(0, end), start, cp);
    // The character must end exactly at `end`. A space followed by a stray 0x80 decodes with
    // length 1 where 2 is needed, so trimming stops there.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view value(raw);
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    const size_t len = decode(value, i, cp);
    if (len == 0) return std::nullopt;
    i += len;
  }
  return std::string(value);
}

}  // namespace kelvora::utf8
