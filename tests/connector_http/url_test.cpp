/*
 * Checks that a URL text either parses to a single origin or is refused, and that a redirect-style
 * location resolves against a base under the same rule. Both tests walk a table. A refused row
 * ends at its error, while an accepted one goes on to expect_round_trip, which writes the URL out,
 * parses it again and has curl read the same text. Host and port must agree between the two
 * readers, since a request goes where curl reads it to go.
 */
#include "connector_http/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kelvora::http {
namespace url_test {

struct CurlOrigin {
  std::string host;
  std::string port;
};

// Host and port as curl reads a URL text: what a request to it connects to.
std::optional<CurlOrigin> curl_origin(const std::string& text) {
  // Lets unique_ptr release the curl handle on every return path below.
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> h(curl_url());
  // Flags of 0 leave scheme guessing off, so a text without a scheme is refused. A handle that
  // could not be created also gives nullopt, which the caller reads as a refusal.
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    // On success curl hands over an allocated string, which is copied and then released with
    // curl_free. On failure nothing is owned yet.
    if (curl_url_get(h.get(), which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || !port) return std::nullopt;
  // Folds case to match the parser's lowercase hosts. The cast keeps a byte above 0x7f from
  // reaching tolower as a negative value, which is undefined.
  for (char& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return CurlOrigin{*host, *port};
}

// An accepted URL written back reads as the same origin and path, for this
// parser and for curl (unless curl refuses the text, so that no request
// goes anywhere).
void expect_round_trip(const Url& url, const std::string& label, bool curl_refuses = false) {
  const std::string text = url.to_string();
  auto again = parse_absolute_url(text);
  // A failed ASSERT leaves only this helper; the calling loop goes on with its next row.
  ASSERT_TRUE(again.has_value()) << label << " -> " << text << ": " << again.error();
  EXPECT_EQ(again->scheme, url.scheme) << label;
  EXPECT_EQ(again->host, url.host) << label;
  EXPECT_EQ(again->port, url.port) << label;
  EXPECT_EQ(again->path, url.path) << label;
  EXPECT_EQ(again->query, url.query) << label;
  EXPECT_EQ(again->to_string(), text) << label;
  auto curl = curl_origin(text);
  // Checked both ways: curl accepting a text marked as refused fails too.
  ASSERT_EQ(curl.has_value(), !curl_refuses) << label << " -> " << text;
  if (!curl) return;
  EXPECT_EQ(curl->host, url.host) << label << " -> " << text;
  // effective_port is compared because curl_origin has already filled in the default.
  EXPECT_EQ(curl->port, std::to_string(url.effective_port())) << label << " -> " << text;
}

TEST(Url, AuthoritiesParseToOneOriginOrAreRefused) {
  struct Case {
    std::string authority;
    std::string want;  // "host|port|userinfo" of an accepted URL, or the error text
    bool curl_refuses = false;
  };
  // Ports are the effective ones, so "h", "h:" and "h:0080" all give 80. 65535 is the largest
  // accepted, and 65536 is refused.
  const Case cases[] = {
      {"h", "h|80|"},
      {"H.Example:8080", "h.example|8080|"},
      {"h:", "h|80|"},
      {"h:80", "h|80|"},
      {"h:0080", "h|80|"},
      {"h:65535", "h|65535|"},
      {"h:65536", "invalid port number"},
      {"h:99999999999999999999", "invalid port number"},
      {"h:-1", "invalid port number"},
      {"h:+1", "invalid port number"},
      {"h:8 0", "URL holds a space, control or non-ASCII byte"},
      // A host outside brackets never holds ':'.
      {"a:b:", "invalid port number"},
      {"a::", "invalid port number"},
      {"a:1:2", "invalid port number"},
      {"a:80:", "invalid port number"},
      // IPv6 literals.
      {"[::1]", "[::1]|80|"},
      {"[::1]:9000", "[::1]|9000|"},
      {"[::1]:", "[::1]|80|"},
      {"[FE80::A]:1", "[fe80::a]|1|"},
      {"[::ffff:1.2.3.4]", "[::ffff:1.2.3.4]|80|"},
      {"[::1", "invalid IPv6 host"},
      {"[]", "invalid IPv6 host"},
      {"[a:b:]", "invalid IPv6 host"},
      {"[h]", "invalid IPv6 host"},
      {"[fe80::1%25eth0]", "invalid IPv6 host"},
      {"[::1]x", "invalid host"},
      {"[::1]:x", "invalid port number"},
      {"[::1]:1:2", "invalid port number"},
      // User info: the host is what follows the last '@'.
      {"u:p@h:81", "h|81|u:p"},
      {"a:b@h", "h|80|a:b"},
      {"a@b@h", "h|80|a@b", true},
      {"@h", "h|80|"},
      {"u@[::1]:1", "[::1]|1|u"},
      {"u@a:b:", "invalid port number"},
      {"u@", "empty host"},
      {"u@:80", "empty host"},
      // Percent-escapes in the host are decoded, then checked.
      {"%68", "h|80|"},
      {"a%2Eb:81", "a.b|81|"},
      {"a%3Ab", "invalid domain character"},
      {"a%3A80", "invalid domain character"},
      {"%5B::1%5D", "invalid domain character"},
      {"a%2", "invalid domain character"},
      {"%00", "invalid domain character"},
      {"%C3%A9", "invalid domain character"},
      {"%", "invalid domain character"},
      // Other bytes a host never holds.
      {"a<b", "invalid domain character"},
      {"a\\b", "invalid domain character"},
      {"a]:1", "invalid domain character"},
      {"", "empty host"},
      {":80", "empty host"},
  };
  for (const Case& c : cases) {
    const std::string text = "http://" + c.authority + "/p/../q?x=1#f";
    auto url = parse_absolute_url(text);
    if (!url) {
      // Also catches a row meant to be accepted, as "h|80|" never equals an error text.
      EXPECT_EQ(url.error(), c.want) << text;
      continue;
    }
    const std::string got = url->host + "|" + std::to_string(url->effective_port()) + "|" + url->userinfo;
    EXPECT_EQ(got, c.want) << text;
    EXPECT_EQ(url->path, "/q") << text;
    expect_round_trip(*url, text, c.curl_refuses);
  }
}

TEST(Url, ResolvedLocationsKeepOneOrigin) {
  // A relative location replaces the last segment, "key", so "moved?x=1" lands under /bucket/. One
  // that starts with "//" keeps only the base's scheme.
  const Url base = parse_absolute_url("http://h:9000/bucket/key").value();
  struct Case {
    std::string location;
    std::optional<std::string> want;  // the resolved URL, or none when refused
  };
  const Case cases[] = {
      {"/bucket/moved", "http://h:9000/bucket/moved"},
      {"moved?x=1", "http://h:9000/bucket/moved?x=1"},
      {"//other:81/k", "http://other:81/k"},
      {"http://[::1]:9001/k", "http://[::1]:9001/k"},
      {"https://h/k", "https://h/k"},
      {"http://a:b:/k", std::nullopt},
      {"http://a::/k", std::nullopt},
      {"//a:b:/k", std::nullopt},
      {"http://u@a:1:2/k", std::nullopt},
      {"ftp://h/k", std::nullopt},
  };
  for (const Case& c : cases) {
    auto url = resolve_reference(base, c.location);
    if (!c.want) {
      // The streamed part runs only when the check fails, that is when url holds a value, so the
      // dereference is valid.
      EXPECT_FALSE(url.has_value()) << c.location << " -> " << url->to_string();
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.location << ": " << url.error();
    EXPECT_EQ(url->to_string(), *c.want) << c.location;
    expect_round_trip(*url, c.location);
  }
}

}  // namespace url_test
}  // namespace kelvora::http
