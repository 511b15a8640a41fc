// Configuration of the S3-compatible HTTP connector: settings with their
// defaults, signing credentials from the environment, entity-tag texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/debug.h"
#include "core/error_fields.h"

namespace kelvora {

class HttpClient;

// SigV4 signing identity.
struct HttpCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  std::string region = "us-east-1";
  std::string service = "s3";

  friend bool operator==(const HttpCredentials&, const HttpCredentials&) = default;
};

// Header name (lower case) to one or more values, in name order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct HttpConnectorConfig {
  HeaderMap default_headers;
  std::string user_agent = "kelvora-connector-http/0.0.1";
  std::optional<std::string> base_url;
  std::optional<HttpCredentials> credentials;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> request_timeout;
  size_t pool_max_idle_per_host = 256;
  std::shared_ptr<HttpClient> client;
  uint64_t multipart_part_size = 104857600;
  bool start_after_listing = false;

  // The defaults, with `base_url` set.
  static HttpConnectorConfig with_base_url(std::string base_url);
};

struct HttpConnectorBuildErrorSpec {
  KELVORA_ERROR_KINDS(MissingBaseUrl, ClientBuild, InvalidBaseUrl);
  KELVORA_ERROR_KIND_TUPLE(ClientBuild, (std::string, message));
  // Not a URL, not http(s), or carrying user info (which would become a
  // Basic authorization header and show in error texts).
  KELVORA_ERROR_KIND_TUPLE(InvalidBaseUrl, (std::string, message));
  using Fields = std::variant<std::monostate, ClientBuild, InvalidBaseUrl>;
};

class HttpConnectorBuildError : public ErrorFamily<HttpConnectorBuildError, HttpConnectorBuildErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static HttpConnectorBuildError missing_base_url() { return HttpConnectorBuildError(Kind::MissingBaseUrl); }
  static HttpConnectorBuildError client_build(std::string m) {
    return HttpConnectorBuildError(ClientBuild{std::move(m)});
  }
  static HttpConnectorBuildError invalid_base_url(std::string m) {
    return HttpConnectorBuildError(InvalidBaseUrl{std::move(m)});
  }
  std::string display() const;
  KELVORA_ERROR_FAMILY(HttpConnectorBuildError);
};

// The configuration with `credentials` replaced by what AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION / AWS_DEFAULT_REGION
// give; absent unless both keys are set. Never fails.
HttpConnectorConfig credentials_from_env(HttpConnectorConfig config);

namespace etag {
// Header value to entity tag: trimmed, a leading W/ dropped, one pair of
// enclosing double quotes dropped.
ETag normalize(std::string_view header_value);
}  // namespace etag

}  // namespace kelvora
