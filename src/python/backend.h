// Backend selection: the one place a backend text becomes a connector (a
// local directory, process memory or an S3-compatible HTTP service).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "python/error.h"

namespace kelvora {

struct HttpStats;
class McapConvertError;

struct SelectedBackend {
  ConnectorHandle connector;
  // The HTTP connector's own counters; null for other backends.
  std::shared_ptr<HttpStats> http_stats;
};

namespace py_backend {

// The text with the user-info part of its authority ("scheme://user:pw@host")
// replaced by "***", so errors that echo a backend never carry a secret.
std::string redact_user_info(std::string_view text);

// The connector a backend text names: "file://" and a directory path (made
// with its parents when missing), "memory" and anything after it (a new,
// empty store each time), or an http(s):// URL with credentials from the
// environment. ValueError for an unknown prefix or a bad URL, RuntimeError
// when the connector cannot be opened or built.
PyResult<SelectedBackend> open_backend(std::string_view backend);
// open_backend without the HTTP counters.
PyResult<ConnectorHandle> open_backend_connector(std::string_view backend);

// The store convert_mcap writes into, by its own rules: "file://" and a
// directory path (made with its parents when missing), or an http(s):// URL.
// A "memory" store is refused (it would vanish with the call), as is any
// other prefix.
Result<ConnectorHandle, McapConvertError> open_mcap_backend(std::string_view url);

}  // namespace py_backend
}  // namespace kelvora
