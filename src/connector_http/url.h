// URLs as the connector builds and signs them. Paths and queries are kept in
// S3's canonical encoding (every byte but A-Z a-z 0-9 - . _ ~ percent-encoded
// in upper-case hex; "/" kept in paths), so the bytes sent are the bytes signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kelvora::http {

struct Url {
  std::string scheme;  // lower case
  std::string userinfo;
  bool has_userinfo = false;
  std::string host;  // lower case; IPv6 literal with its brackets
  std::optional<uint16_t> port;
  std::string path;  // begins with "/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  uint16_t effective_port() const;
  // host, with ":port" when the port is not the scheme's default.
  std::string host_header() const;
  std::string to_string() const;
  // scheme, host and effective port.
  bool same_origin(const Url& other) const;
};

// An absolute http(s) URL; the error text says why not.
Result<Url, std::string> parse_absolute_url(std::string_view text);
// True when the text starts with a URL scheme followed by ":" (an absolute URL).
bool has_scheme(std::string_view text);
// A reference (for example a Location header) resolved against `base`.
Result<Url, std::string> resolve_reference(const Url& base, std::string_view reference);

// S3 URI encoding; "/" kept unless `encode_slash`.
std::string uri_encode(std::string_view raw, bool encode_slash);
// %XX decoded; anything else kept as it is.
std::string percent_decode(std::string_view text);
// RFC 3986 dot-segment removal.
std::string remove_dot_segments(std::string_view path);
// Each segment decoded and re-encoded: what S3 signs and what is sent.
std::string canonical_path(std::string_view path);
// Pairs decoded, re-encoded and sorted by name, then value.
std::string canonical_query(std::string_view query);
// Appends name=value (S3 encoding) to a query.
void append_query(std::string& query, std::string_view name, std::string_view value);

}  // namespace kelvora::http
