// XML helpers for S3 answers, over pugixml without its entity handling:
// references are resolved here (unknown ones fail) and text is checked to
// be UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "connector_http/errors.h"
#include "core/result.h"

namespace pugi {
class xml_document;
}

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
