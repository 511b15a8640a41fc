// The HTTP connector behind an http(s):// backend URL, with the settings and
// environment credentials every entry point of the Python module uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelvora {

class HttpConnector;

struct BackendUrlError {
  enum class Kind { BadUrl, Build };
  Kind kind;
  // "bad backend URL: {}" or "HttpConnector: {}".
  std::string text;
};

// True when `backend` names an HTTP backend ("http://" or "https://" and more).
bool is_http_backend(std::string_view backend);

Result<std::shared_ptr<HttpConnector>, BackendUrlError> build_backend_http_connector(std::string_view backend);

}  // namespace kelvora
