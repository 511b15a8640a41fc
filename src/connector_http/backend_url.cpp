/*
 * Turns a backend URL string into a ready HttpConnector with fixed settings plus credentials from
 * the environment, reporting which of the two stages, URL parsing or connector building, failed.
 */
#include "connector_http/backend_url.h"

#include <chrono>

#include "connector_http/config.h"
#include "connector_http/http_connector.h"
#include "connector_http/url.h"

namespace kelvora {

bool is_http_backend(std::string_view backend) {
  return (backend.size() > 6 && backend.starts_with("http://")) || (backend.size() > 7 && backend.starts_with("https://"));
}

Result<std::shared_ptr<HttpConnector>, BackendUrlError> build_backend_http_connector(std::string_view backend) {
  // Only the verdict is used; build() parses the string again from base_url.
  auto url = http::parse_absolute_url(backend);
  if (!url) return std::unexpected(BackendUrlError{BackendUrlError::Kind::BadUrl, "bad backend URL: " + url.error()});
  HttpConnectorConfig config = HttpConnectorConfig::with_base_url(std::string(backend));
  config.connect_timeout = std::chrono::seconds(30);
  config.idle_timeout = std::chrono::seconds(30);
  // No overall deadline, so a long GET body is limited by the idle timeout alone; assemble() still
  // gives HEAD, DELETE and LIST 30 seconds.
  config.request_timeout.reset();
  config.pool_max_idle_per_host = 256;
  config.multipart_part_size = 104857600;
  config.start_after_listing = false;
  config = credentials_from_env(std::move(config));
  auto built = HttpConnector::build(std::move(config));
  if (!built) return std::unexpected(BackendUrlError{BackendUrlError::Kind::Build, "HttpConnector: " + built.error().display()});
  return std::move(*built);
}

}  // namespace kelvora
