// XML helpers for S3 answers, over pugixml without its entity handling:
// references are resolved here (unknown ones fail) and text is checked to
// be UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error_fields.h"
#include "core/result.h"

namespace pugi {
class xml_document;
}

namespace kelvora::http {

struct XmlErrorSpec {
  KELVORA_ERROR_KINDS(Parse, NonUtf8Text);
  KELVORA_ERROR_KIND_TUPLE(Parse, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(NonUtf8Text, (std::string, message));
  using Fields = std::variant<std::monostate, Parse, NonUtf8Text>;
};

class XmlError : public ErrorFamily<XmlError, XmlErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static XmlError parse(std::string m) { return XmlError(Parse{std::move(m)}); }
  static XmlError non_utf8_text(std::string m) { return XmlError(NonUtf8Text{std::move(m)}); }
  std::string display() const;
  KELVORA_ERROR_FAMILY(XmlError);
};

}  // namespace kelvora::http

namespace kelvora::http::xml {

// The deepest element nesting read from a service's answer (a LIST page
// nests four deep).
inline constexpr size_t kMaxDepth = 32;

// `body` parsed into `doc` with pugixml `options`, in time linear in its
// size; a malformed body, or elements nested deeper than kMaxDepth, is a
// Parse error.
Result<void, XmlError> load(pugi::xml_document& doc, std::string_view body, unsigned options);

// The five predefined entities and numeric character references resolved;
// the result checked to be UTF-8. Errors are NonUtf8Text.
Result<std::string, XmlError> resolve_text(std::string_view raw);
// Surrounding spaces, tabs, CR and LF removed.
std::string_view trim(std::string_view s);

}  // namespace kelvora::http::xml
