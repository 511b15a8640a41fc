/*
 * Translates what went wrong in an HTTP exchange into ConnectorError values, where the kind
 * matters as much as the text: the connector repeats a GET on Transient but not on Backend.
 * Statuses, transport failures and broken body reads have their own classifiers, which lean on
 * short_duration() for times and is_transient_text() for judging failure chains. Separately, S3
 * error bodies are searched for their code, and Redactor and display_url() strip credentials from
 * text before it is shown.
 */
#include "connector_http/errors.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "connector_http/xml.h"
#include "core/utf8.h"

namespace kelvora::http {

// Picks the largest unit that fits and prints the rest as a decimal fraction: 1050000 ns is 1 ms
// with 50000 left over, padded to 050000 and stripped to 05, giving 1.05ms.
std::string short_duration(std::chrono::nanoseconds d) {
  // A negative duration prints as zero.
  uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  struct Unit {
    uint64_t ns;
    const char* suffix;
  };
  static constexpr std::array<Unit, 4> kUnits{{{1000000000, "s"}, {1000000, "ms"}, {1000, "\xC2\xB5s"}, {1, "ns"}}};
  for (const Unit& u : kUnits) {
    // The test for the smallest unit lets zero through, which prints as 0ns.
    if (ns >= u.ns || u.ns == 1) {
      std::string out = std::to_string(ns / u.ns);
      uint64_t frac = ns % u.ns;
      if (frac != 0) {
        std::string digits = std::to_string(frac);
        // Left-pad to the unit's width, then drop trailing zeros.
        size_t width = std::to_string(u.ns).size() - 1;
        // The remainder is below the unit, so it has at most `width` digits and the subtraction
        // cannot wrap. Without the padding, 1.05 would read as 1.5.
        digits.insert(0, width - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += "." + digits;
      }
      return out + u.suffix;
    }
  }
  return "0ns";
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::string error_excerpt(std::string_view text, size_t n) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < n) {
    char32_t cp = 0;
    size_t len = utf8::decode(text, i, cp);
    // An undecodable byte counts as one character and moves the loop on; valid sequences are
    // stepped over whole, so the cut does not fall inside one.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

ConnectorError status_error(long status, std::string_view text) {
  std::string message = "HTTP " + status_text(status) + ": " + error_excerpt(text, 512);
  // A value outside 100..999 is stored as 0, which also keeps the narrowing to 16 bits from
  // changing it.
  const auto kept = static_cast<uint16_t>(status >= 100 && status <= 999 ? status : 0);
  if (status == 401 || status == 403) return ConnectorError::auth_failed(std::move(message)).with_http_status(kept);
  // Throttling and server errors may pass on their own, so they are marked as worth another try.
  if (status == 429 || (status >= 500 && status <= 599)) {
    return ConnectorError::transient(std::move(message)).with_http_status(kept);
  }
  return ConnectorError::backend(std::move(message)).with_http_status(kept);
}

// Matching is by case-sensitive substring, which is why "operation timed out" is listed in two
// spellings.
bool is_transient_text(std::string_view text) {
  // The array size must equal the number of entries: a spare slot would hold an empty view, which
  // is found in every text and would turn each failure transient.
  static constexpr std::array<std::string_view, 18> kTexts{
      "connection closed before message completed",
      "channel closed",
      "IncompleteMessage",
      "No route to host",
      "Connection refused",
      "Connection reset",
      "Network is unreachable",
      "Host is unreachable",
      "broken pipe",
      "dns error",
      "failed to lookup address",
      "Temporary failure in name resolution",
      "Can't assign requested address",
      "Cannot assign requested address",
      "Address not available",
      "No buffer space available",
      "operation timed out",
      "Operation timed out",
  };
  return std::ranges::any_of(kTexts, [&](std::string_view t) { return text.find(t) != std::string_view::npos; });
}

ConnectorError transport_error(const TransportFailure& failure, std::string_view label) {
  bool transient = failure.timed_out || failure.connecting || is_transient_text(failure.chain);
  std::string message = std::string(label) + ": " + failure.chain;
  ConnectorError error =
      transient ? ConnectorError::transient(std::move(message)) : ConnectorError::backend(std::move(message));
  // Unreachable is a mark on top of the kind, so it can accompany either Transient or Backend.
  return failure.unreachable ? std::move(error).as_unreachable() : error;
}

// Classifies a failed PUT by how far it got. An expired configured deadline is final, a failure
// before the body was sent is an ordinary transport error, and after the body was sent the server
// may have acted on it, so the answer depends on whether a ref was being written.
ConnectorError put_transport_error(const TransportFailure& failure,
                                   std::optional<std::chrono::nanoseconds> request_timeout, bool body_sent,
                                   bool ref_write) {
  // A timeout without a configured deadline is not handled here and falls through to the checks
  // below.
  if (failure.timed_out && request_timeout) {
    std::string message = "PUT: configured total deadline of " + short_duration(*request_timeout) +
                          " expired before response headers arrived; not retried automatically. Raise or unset "
                          "request_timeout(). Chain: " +
                          failure.chain;
    if (body_sent && ref_write) message += kIndeterminateSuffix;
    return ConnectorError::backend(std::move(message));
  }
  if (!body_sent) return transport_error(failure, "PUT");
  std::string message = "PUT: request body sent, but the response was lost: " + failure.chain;
  // Repeating a ref write that may have been applied could act on a state the first attempt
  // already changed, so this is not Transient and the text tells the reader to re-read the ref.
  if (ref_write) return ConnectorError::backend(message + std::string(kIndeterminateSuffix));
  return ConnectorError::transient(std::move(message));
}

namespace {
std::string progress_text(uint64_t received, std::optional<uint64_t> expected) {
  if (expected) return std::to_string(received) + " of " + std::to_string(*expected) + " bytes";
  return std::to_string(received) + " bytes of unknown total length";
}
}  // namespace

// Sorts failed body reads: a stall is worth another try, an expired total deadline is not, since
// the same limit would apply again, and other failures are judged by their text.
ConnectorError body_read_error(const BodyReadFailure& failure, std::string_view label,
                               std::optional<std::chrono::nanoseconds> request_timeout) {
  std::string l(label);
  std::string progress = progress_text(failure.received, failure.expected);
  switch (failure.kind) {
    case BodyReadFailure::Kind::Stalled:
      return ConnectorError::transient(l + ": no body data for " + short_duration(failure.wait) + " after reading " +
                                       progress);
    case BodyReadFailure::Kind::TimedOut:
      if (request_timeout) {
        return ConnectorError::backend(l + ": configured total deadline of " + short_duration(*request_timeout) +
                                       " expired after reading " + progress +
                                       "; not retried automatically. Raise or unset request_timeout(), or read "
                                       "large objects by range. Chain: " +
                                       failure.chain);
      }
      return ConnectorError::backend(l +
                                     ": transport reported a timeout with no deadline configured here (origin "
                                     "unknown) after reading " +
                                     progress + ". Chain: " + failure.chain);
    case BodyReadFailure::Kind::Failed:
      if (is_transient_text(failure.chain)) {
        return ConnectorError::transient(l + ": body read failed after " + progress + ". Chain: " + failure.chain);
      }
      return ConnectorError::backend(l + ": body read failed after " + progress +
                                     "; not classified as retryable. Chain: " + failure.chain);
  }
  return ConnectorError::backend(l);
}

std::optional<std::string> s3_error_code(ByteView body) {
  pugi::xml_document doc;
  // With escapes off, entity references in the code stay as written instead of being decoded.
  unsigned options = pugi::parse_default & ~pugi::parse_escapes;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!xml::load(doc, text, options)) return std::nullopt;
  pugi::xml_node root = doc.first_child();
  while (root && root.type() != pugi::node_element) root = root.next_sibling();
  // Error must be the document's root element; an HTML error page or another kind of XML document
  // yields nullopt.
  if (!root || std::string_view(root.name()) != "Error") return std::nullopt;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || std::string_view(child.name()) != "Code") continue;
    std::string text;
    for (pugi::xml_node t = child.first_child(); t; t = t.next_sibling()) {
      // Text can be split into several nodes, for instance around a comment or CDATA section, so
      // the pieces are joined before trimming.
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
    }
    auto b = text.find_first_not_of(" \t\r\n");
    // A blank Code gives an empty string, distinct from the nullopt for a document without one.
    if (b == std::string::npos) return std::string();
    auto e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
  }
  return std::nullopt;
}

bool is_conditional_request_conflict(ByteView body) {
  auto code = s3_error_code(body);
  return code && *code == "ConditionalRequestConflict";
}

Redactor::Redactor(std::vector<std::string> secrets) {
  for (auto& s : secrets) {
    // An empty secret would match at every position, and its size() - 1 in apply() would wrap.
    if (!s.empty()) secrets_.push_back(std::move(s));
  }
}

std::string Redactor::apply(std::string text) const {
  static constexpr std::string_view kMark = "[redacted]";
  // Spans of the original text to hide: every occurrence of a secret, and a
  // tail that begins one (its first 4 or more bytes: a secret cut off where
  // the text was cut). Overlapping spans become one mark; the marks are
  // never searched again.
  std::vector<std::pair<size_t, size_t>> spans;
  const std::string_view original(text);
  for (const std::string& s : secrets_) {
    // Advancing by one rather than by the secret's length also finds occurrences that overlap.
    for (size_t pos = original.find(s); pos != std::string_view::npos; pos = original.find(s, pos + 1)) {
      spans.emplace_back(pos, pos + s.size());
    }
    // Tries the longest proper beginning first. With secret ABCDEFGH and text "key ABCDE", lengths
    // 7 and 6 fail and 5 matches, hiding offsets 4 up to 9. Secrets under five characters have no
    // beginning long enough to check.
    for (size_t len = std::min(s.size() - 1, original.size()); len >= 4 && len < s.size(); --len) {
      if (original.substr(original.size() - len) == std::string_view(s).substr(0, len)) {
        spans.emplace_back(original.size() - len, original.size());
        break;
      }
    }
  }
  if (spans.empty()) return text;
  std::ranges::sort(spans);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t start = spans[i].first;
    size_t end = spans[i].second;
    // Sorting by start makes one forward pass enough: spans 0-5 and 3-8 merge into 0-8, while 0-5
    // and 5-8 only touch and yield two marks.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(original.substr(copied, start - copied));
    out.append(kMark);
    copied = end;
  }
  out.append(original.substr(copied));
  return out;
}

std::string display_url(std::string_view url) {
  // Query and fragment go first, so a slash or @ inside them cannot be mistaken for part of the
  // authority.
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find('/', auth_start);
  std::string_view authority =
      url.substr(auth_start, auth_end == std::string_view::npos ? url.npos : auth_end - auth_start);
  // The last @ is taken, so a password holding a raw @ is removed whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, auth_start)) + std::string(url.substr(auth_start + at + 1));
}

}  // namespace kelvora::http
