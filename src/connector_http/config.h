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

class HttpConnectorBuildError {
 public:
  enum class Kind { MissingBaseUrl, ClientBuild, InvalidBaseUrl };
  struct MissingBaseUrl {
    void fmt_debug(Formatter& f) const { f.write("MissingBaseUrl"); }
    friend bool operator==(const MissingBaseUrl&, const MissingBaseUrl&) = default;
  };
  struct ClientBuild {
    std::string message;
    void fmt_debug(Formatter& f) const { f.debug_tuple("ClientBuild").field(message).finish(); }
    friend bool operator==(const ClientBuild&, const ClientBuild&) = default;
  };
  // Not a URL, not http(s), or carrying user info (which would become a
  // Basic authorization header and show in error texts).
  struct InvalidBaseUrl {
    std::string message;
    void fmt_debug(Formatter& f) const { f.debug_tuple("InvalidBaseUrl").field(message).finish(); }
    friend bool operator==(const InvalidBaseUrl&, const InvalidBaseUrl&) = default;
  };
  using Fields = std::variant<MissingBaseUrl, ClientBuild, InvalidBaseUrl>;

  static HttpConnectorBuildError missing_base_url() { return HttpConnectorBuildError(MissingBaseUrl{}); }
  static HttpConnectorBuildError client_build(std::string m) {
    return HttpConnectorBuildError(ClientBuild{std::move(m)});
  }
  static HttpConnectorBuildError invalid_base_url(std::string m) {
    return HttpConnectorBuildError(InvalidBaseUrl{std::move(m)});
  }

  Kind kind() const { return static_cast<Kind>(fields_.index()); }
  const Fields& fields() const { return fields_; }
  template <class F>
  const F* get() const {
    return std::get_if<F>(&fields_);
  }
  std::string display() const;
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const;
  friend bool operator==(const HttpConnectorBuildError&, const HttpConnectorBuildError&) = default;

 private:
  explicit HttpConnectorBuildError(Fields f) : fields_(std::move(f)) {}
  Fields fields_;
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
