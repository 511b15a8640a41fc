// Turning HTTP statuses, transport failures, failed body reads and S3 error
// bodies into ConnectorError kinds and texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/debug.h"

namespace kelvora::http {

// 30s, 1.5s, 250ms, 10µs, 5ns.
std::string short_duration(std::chrono::nanoseconds d);

// Standard reason phrase, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "503 Service Unavailable".
std::string status_text(long status);

// A transport failure as the connector sees it: the display text of the
// failure followed by its causes (" :: " between them), and how it arose.
struct TransportFailure {
  std::string chain;
  bool timed_out = false;
  bool connecting = false;
  // The host's name did not resolve or no connection could be made.
  bool unreachable = false;
};

// What a failed body read hands back.
struct BodyReadFailure {
  enum class Kind { Stalled, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::chrono::nanoseconds wait{0};  // Stalled
  std::string chain;                 // TimedOut, Failed
  uint64_t received = 0;
  std::optional<uint64_t> expected;
};

inline constexpr std::string_view kIndeterminateSuffix =
    "; the ref write may or may not have been applied \xE2\x80\x94 its outcome is indeterminate and must be "
    "resolved by re-reading the ref, not by retrying";

// "HTTP {status}: {excerpt}": 401/403 AuthFailed, 429 and 5xx Transient, others Backend.
ConnectorError status_error(long status, std::string_view text);
// The first n characters (not bytes) of a UTF-8 text.
std::string error_excerpt(std::string_view text, size_t n);
ConnectorError transport_error(const TransportFailure& failure, std::string_view label);
ConnectorError put_transport_error(const TransportFailure& failure,
                                   std::optional<std::chrono::nanoseconds> request_timeout, bool body_sent,
                                   bool ref_write);
ConnectorError body_read_error(const BodyReadFailure& failure, std::string_view label,
                               std::optional<std::chrono::nanoseconds> request_timeout);
bool is_transient_text(std::string_view text);
// True for an S3 <Error> document whose Code is ConditionalRequestConflict.
bool is_conditional_request_conflict(ByteView body);
// The S3 <Error> document's trimmed Code, if the body is one.
std::optional<std::string> s3_error_code(ByteView body);
inline constexpr std::string_view kNoPrecondition412Text = "server returned 412 with no precondition supplied";

// Texts built from responses may echo credentials (S3 error bodies repeat
// AWSAccessKeyId and the session token): every occurrence of a secret is
// replaced by "[redacted]", and so is a tail of the text that begins a secret
// (one cut off where the text was cut).
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::vector<std::string> secrets);
  std::string apply(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

// A URL for texts: no user info, no query, no fragment.
std::string display_url(std::string_view url);

}  // namespace kelvora::http
