// XML helpers for S3 answers, over pugixml without its entity handling:
// references are resolved here (unknown ones fail) and text is checked to
// be UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "connector_http/errors.h"
#include "core/result.h"

namespace kelvora::http::xml {

// The five predefined entities and numeric character references resolved;
// the result checked to be UTF-8. Errors are NonUtf8Text.
Result<std::string, XmlError> resolve_text(std::string_view raw);
// Surrounding spaces, tabs, CR and LF removed.
std::string_view trim(std::string_view s);

}  // namespace kelvora::http::xml
