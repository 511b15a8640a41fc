/*
 * Parses XML bodies into a pugixml document and turns raw text into checked UTF-8. load parses
 * first and then walks the tree, so a document nested too deep is refused before load reports
 * success. resolve_text replaces references first and checks the encoding afterwards, so a caller
 * gets fully resolved text or an error, not a partial result. Failures are returned as XmlError
 * values, which display turns into messages.
 */
#include "connector_http/xml.h"

#include <pugixml.hpp>

#include "core/utf8.h"

namespace kelvora::http {

std::string XmlError::display() const {
  if (auto* p = get<Parse>()) return "XML parse: " + p->message;
  return "non-UTF-8 in XML text: " + get<NonUtf8Text>()->message;
}

KELVORA_ERROR_FAMILY_DEFAULTS(XmlError)

}  // namespace kelvora::http

namespace kelvora::http::xml {

Result<void, XmlError> load(pugi::xml_document& doc, std::string_view body, unsigned options) {
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
  if (!parsed) return std::unexpected(XmlError::parse(parsed.description()));
  // Depth first along the parent links: no stack, each node visited once.
  size_t depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.type() == pugi::node_element && n.first_child()) {
      // depth counts the elements entered on the current path, and an element is entered only when
      // it has a child. A refusal leaves the parsed tree in doc.
      if (++depth > kMaxDepth) {
        return std::unexpected(XmlError::parse("elements nested more than " + std::to_string(kMaxDepth) + " deep"));
      }
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      // Top-level nodes sit at depth 0, so reaching the document must end the walk before the
      // decrement, which would wrap around.
      if (n == doc) return {};
      --depth;
    }
    if (n) n = n.next_sibling();
  }
  return {};
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

Result<std::string, XmlError> resolve_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    size_t semi = raw.find(';', i);
    // At most 15 characters may stand between '&' and ';', so a stray '&' with a distant ';' is
    // refused too.
    if (semi == std::string_view::npos || semi - i > 16) {
      return std::unexpected(XmlError::non_utf8_text("unterminated reference in text"));
    }
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "amp")
      out += '&';
    else if (name == "lt")
      out += '<';
    else if (name == "gt")
      out += '>';
    else if (name == "apos")
      out += '\'';
    else if (name == "quot")
      out += '"';
    else if (name.starts_with('#') && name.size() > 1) {
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        // Testing cp before the multiplication keeps it within 32 bits: 0x10FFFF times 16 plus 15
        // still fits. A value pushed over the limit by the last digit is caught after the loop.
        if (d < 0 || cp > 0x10FFFF) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
      if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return std::unexpected(XmlError::non_utf8_text("invalid character reference `&" + std::string(name) + ";`"));
      }
      utf8::append(static_cast<char32_t>(cp), out);
    } else {
      return std::unexpected(XmlError::non_utf8_text("unknown entity `&" + std::string(name) + ";`"));
    }
    i = semi;
  }
  // Runs on the resolved text, so the reported offset counts bytes of the output, not of raw.
  for (size_t i = 0; i < out.size();) {
    char32_t cp = 0;
    size_t len = utf8::decode(out, i, cp);
    if (len == 0) {
      return std::unexpected(
          XmlError::non_utf8_text("cannot decode input using UTF-8: invalid byte at offset " + std::to_string(i)));
    }
    i += len;
  }
  return out;
}

}  // namespace kelvora::http::xml
