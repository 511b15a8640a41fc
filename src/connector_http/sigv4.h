// AWS Signature Version 4 (AWS4-HMAC-SHA256, authorization header form) with
// S3's canonical URI rules: the path and query are signed exactly as sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector_http/config.h"
#include "core/bytes.h"
#include "core/result.h"

namespace kelvora::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Displayed as "sigv4 build error: " followed by the text.
struct SigningError {
  std::string text;
  std::string display() const { return "sigv4 build error: " + text; }
};

// SHA-256 of the body as 64 lower-case hex characters.
std::string payload_hash(ByteView body);

// The headers to append: x-amz-date, authorization, x-amz-security-token
// (with a session token), x-amz-content-sha256. `headers` are signed after
// host and x-amz-content-sha256; names are lower case.
Result<HeaderList, SigningError> sign_request(const HttpCredentials& credentials, std::string_view method,
                                              std::string_view url, const HeaderList& headers,
                                              std::string_view payload_sha256,
                                              std::chrono::system_clock::time_point now);

// The canonical request and string to sign, for tests against published examples.
struct SigningTrace {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
};
Result<SigningTrace, SigningError> signing_trace(const HttpCredentials& credentials, std::string_view method,
                                                 std::string_view url, const HeaderList& headers,
                                                 std::string_view payload_sha256,
                                                 std::chrono::system_clock::time_point now);

}  // namespace kelvora::http
