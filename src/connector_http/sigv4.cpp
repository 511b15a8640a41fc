/*
 * Builds AWS Signature Version 4 headers for a request that is otherwise ready to send.
 * signing_trace does the signing: it turns the request into canonical text, hashes that into a
 * string to sign, and signs it with a key derived from the secret. sign_request calls it, cuts the
 * date, scope and signed names back out of those texts, and formats the headers to append. Method,
 * URL, headers and payload hash must therefore be the ones really sent, as a later change to a
 * signed part breaks the signature. Nothing is kept between calls, and the time comes from the
 * caller.
 */
#include "connector_http/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "connector_http/url.h"

namespace kelvora::http {

namespace {

std::string to_hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return to_hex(md, sizeof md);
}

// Returns the 32 raw bytes, not hex, because each result serves as the key of the next step. The
// length is passed explicitly, as the bytes may include zeros.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool valid_value(std::string_view v) {
  return std::ranges::all_of(v, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string trim_value(std::string_view v) {
  // Leading/trailing spaces dropped, inner runs of spaces folded to one.
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // Whitespace is only remembered here and written when another character follows. A leading
      // run is thus dropped because `out` is still empty, and a trailing one is never written: "
      // a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Headers named here may be sent but are not covered by the signature. The comparison is exact, so
// names must already be lower case.
bool never_signed(std::string_view name) {
  return name == "authorization" || name == "user-agent" || name == "x-amzn-trace-id" || name == "transfer-encoding";
}

}  // namespace

std::string payload_hash(ByteView body) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

Result<SigningTrace, SigningError> signing_trace(const HttpCredentials& credentials, std::string_view method,
                                                 std::string_view url_text, const HeaderList& headers,
                                                 std::string_view payload_sha256,
                                                 std::chrono::system_clock::time_point now) {
  if (credentials.region.empty()) return std::unexpected(SigningError{"SigningParams: region is required"});
  if (credentials.service.empty()) return std::unexpected(SigningError{"SigningParams: name is required"});
  auto url = parse_absolute_url(url_text);
  if (!url) return std::unexpected(SigningError{"SignableRequest: " + url.error()});

  // Stamp and day come from the same instant in UTC, the day being the first eight characters of
  // the stamp. The scope can therefore not name another day than x-amz-date, even around midnight.
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amz_date(stamp);
  std::string day = amz_date.substr(0, 8);

  // name -> values in order; a name given twice is signed as "a,b".
  std::map<std::string, std::vector<std::string>> signed_headers;
  signed_headers["host"].push_back(url->host_header());
  signed_headers["x-amz-content-sha256"].push_back(std::string(payload_sha256));
  for (const auto& [name, value] : headers) {
    // Host and x-amz-date are set by this function, so a caller's values for them are left out and
    // do not become a second value.
    if (never_signed(name) || name == "host" || name == "x-amz-date") continue;
    signed_headers[name].push_back(trim_value(value));
  }
  signed_headers["x-amz-date"].push_back(amz_date);
  if (credentials.session_token) signed_headers["x-amz-security-token"].push_back(*credentials.session_token);

  std::string canonical_headers;
  std::string signed_names;
  for (const auto& [name, values] : signed_headers) {
    canonical_headers += name + ":";
    for (size_t i = 0; i < values.size(); ++i) canonical_headers += (i ? "," : "") + values[i];
    canonical_headers += "\n";
    signed_names += (signed_names.empty() ? "" : ";") + name;
  }

  SigningTrace trace;
  // canonical_headers already ends in a newline, so the one added after it makes the empty line
  // that has to stand before the signed names.
  trace.canonical_request = std::string(method) + "\n" + canonical_path(url->path) + "\n" +
                            canonical_query(url->query.value_or("")) + "\n" + canonical_headers + "\n" + signed_names +
                            "\n" + std::string(payload_sha256);
  std::string scope = day + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
  trace.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(trace.canonical_request);
  // The order of the steps is fixed: day, region, service, then the closing word. The resulting
  // key is tied to that scope, which must match the scope text signed above.
  std::string k = hmac("AWS4" + credentials.secret_access_key, day);
  k = hmac(k, credentials.region);
  k = hmac(k, credentials.service);
  k = hmac(k, "aws4_request");
  std::string sig = hmac(k, trace.string_to_sign);
  trace.signature = to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  trace.canonical_request += "";
  // Stash what the header form needs in the trace's fields' owner below.
  return trace;
}

Result<HeaderList, SigningError> sign_request(const HttpCredentials& credentials, std::string_view method,
                                              std::string_view url, const HeaderList& headers,
                                              std::string_view payload_sha256,
                                              std::chrono::system_clock::time_point now) {
  auto trace = signing_trace(credentials, method, url, headers, payload_sha256, now);
  if (!trace) return std::unexpected(trace.error());
  // Recover date, scope and signed names from the canonical request.
  const std::string& sts = trace->string_to_sign;
  // The string to sign has four lines: algorithm, date, scope and hash. The three newlines found
  // here enclose the second and third.
  size_t l1 = sts.find('\n');
  size_t l2 = sts.find('\n', l1 + 1);
  size_t l3 = sts.find('\n', l2 + 1);
  std::string amz_date = sts.substr(l1 + 1, l2 - l1 - 1);
  std::string scope = sts.substr(l2 + 1, l3 - l2 - 1);
  const std::string& creq = trace->canonical_request;
  // Searched from the end because the number of header lines varies: the payload hash is the last
  // line and the signed names the one before. This relies on payload_sha256 holding no newline.
  size_t last = creq.rfind('\n');
  size_t before = creq.rfind('\n', last - 1);
  std::string signed_names = creq.substr(before + 1, last - before - 1);

  HeaderList out;
  out.emplace_back("x-amz-date", amz_date);
  out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                        ", SignedHeaders=" + signed_names + ", Signature=" + trace->signature);
  if (credentials.session_token) out.emplace_back("x-amz-security-token", *credentials.session_token);
  out.emplace_back("x-amz-content-sha256", std::string(payload_sha256));
  // Checks the finished values, so a bad character in the access key id, region, service or token
  // is caught here too and nothing is returned.
  for (const auto& [name, value] : out) {
    if (!valid_value(value)) {
      if (name == "x-amz-content-sha256") {
        return std::unexpected(SigningError{"x-amz-content-sha256: invalid header value"});
      }
      return std::unexpected(SigningError{"header value `" + name + "`: invalid header value"});
    }
  }
  return out;
}

}  // namespace kelvora::http
