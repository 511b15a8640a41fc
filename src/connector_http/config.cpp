/*
 * Supplies the connector's configuration helpers: a config built from a base URL, display texts
 * for build errors, signing credentials read from environment variables, and entity-tag clean-up.
 * The credentials step takes a config by value and returns it changed, so it can be chained after
 * other settings.
 */
#include "connector_http/config.h"

#include <cstdlib>

#include "core/utf8.h"

namespace kelvora {

HttpConnectorConfig HttpConnectorConfig::with_base_url(std::string base_url) {
  HttpConnectorConfig c;
  c.base_url = std::move(base_url);
  return c;
}

std::string HttpConnectorBuildError::display() const {
  switch (kind()) {
    case Kind::MissingBaseUrl: return "HttpConnectorConfig: base_url is required";
    case Kind::ClientBuild: return "failed to build the HTTP client: " + get<ClientBuild>()->message;
    case Kind::InvalidBaseUrl: return "HttpConnectorConfig: invalid base_url: " + get<InvalidBaseUrl>()->message;
  }
  return {};
}

KELVORA_ERROR_FAMILY_DEFAULTS(HttpConnectorBuildError)

using utf8::env_text;

HttpConnectorConfig credentials_from_env(HttpConnectorConfig config) {
  auto key = env_text("AWS_ACCESS_KEY_ID");
  auto secret = key ? env_text("AWS_SECRET_ACCESS_KEY") : std::nullopt;
  if (!key || !secret) {
    // Half a key pair is as good as none: credentials already in the config are dropped too, and
    // requests then go out unsigned.
    config.credentials.reset();
    return config;
  }
  HttpCredentials c;
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  if (auto r = env_text("AWS_REGION")) {
    c.region = std::move(*r);
  } else if (auto d = env_text("AWS_DEFAULT_REGION")) {
    c.region = std::move(*d);
  } else {
    c.region = "us-east-1";
  }
  c.session_token = env_text("AWS_SESSION_TOKEN");
  c.service = "s3";
  config.credentials = std::move(c);
  return config;
}

namespace etag {

ETag normalize(std::string_view v) {
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
  };
  v = trim(v);
  // Trimmed again after the marker, so `W/ "abc"` and `"abc"` both end as abc.
  if (v.size() >= 2 && v.starts_with("W/")) v = trim(v.substr(2));
  // The length check keeps a lone quote from counting as both ends, which would make size - 2
  // wrap.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return ETag{std::string(v)};
}

}  // namespace etag
}  // namespace kelvora
