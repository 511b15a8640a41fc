/*
 * Parses, normalises and prints http and https URLs, and builds the percent-encoded paths and
 * sorted queries used for signing. parse_absolute_url cuts the text in a fixed order, and each cut
 * shortens what the next one searches. It only removes dot segments from the path; the canonical
 * functions are separate and work on plain strings, decoding first so that escaped text is not
 * escaped twice. resolve_reference lets libcurl join a reference to a base, then sends the result
 * through the same parser, so it meets the same checks.
 */
#include "connector_http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace kelvora::http {

namespace {

// Spelled out as ASCII ranges so that the locale cannot change the result. The encoder and the
// host check both rely on it.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. "a b/c" gives "a%20b/c",
// or "a%20b%2Fc" with encode_slash. A "%" is encoded as well, so input that is already escaped
// must be decoded first.
std::string uri_encode(std::string_view raw, bool encode_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (is_unreserved(c) || (c == '/' && !encode_slash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Makes a single pass: "%2541" becomes "%41" and is not decoded again. A "+" stays a plus and does
// not turn into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text, so a "%" among the last two characters is copied
    // as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int h = hex_value(text[i + 1]);
      int l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Keeps a stack of segments. "/a/b/../c/." pushes a and b, pops b, pushes c and ends on ".", which
// gives "/a/c/". A ".." with nothing left to pop is dropped, and empty segments are kept, so
// "/a//b" does not change.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = path.starts_with('/');
  std::string_view rest = absolute ? path.substr(1) : path;
  bool trailing = false;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg == ".") {
      // A path that ends in a dot segment names a directory, so it must keep a final slash.
      trailing = last;
    } else if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // The check avoids a double slash: "/.." leaves just "/".
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

// Splits on "/" before decoding, so an escaped slash stays inside its segment: "/a%2Fb/c d"
// becomes "/a%2Fb/c%20d". An empty path becomes "/".
std::string canonical_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    out += uri_encode(percent_decode(seg), true);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

// A name without "=" gets an empty value, and empty pieces between "&" are skipped: "b=2&&a=1&a"
// becomes "a=&a=1&b=2".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(uri_encode(percent_decode(name), true), uri_encode(percent_decode(value), true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Sorting comes after encoding because escapes change the order: "|" sorts after "a" as a raw
  // byte, but before it as "%7C".
  std::ranges::sort(pairs);
  std::string out;
  for (const auto& [n, v] : pairs) {
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

// Takes raw text, since a "%" in it is encoded again. Pairs stay in call order; sorting is left to
// canonical_query.
void append_query(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query += uri_encode(name, true) + "=" + uri_encode(value, true);
}

// Characters before the first ":" must all be legal in a scheme, so "a/b:c" is refused at the
// slash. A leading digit is refused too.
bool has_scheme(std::string_view text) {
  if (text.empty()) return false;
  unsigned char c0 = static_cast<unsigned char>(text[0]);
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z'))) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return false;
}

Result<Url, std::string> parse_absolute_url(std::string_view text) {
  Url url;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || !has_scheme(text)) return std::unexpected(std::string("not an absolute URL"));
  url.scheme = lower(text.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected("unsupported scheme `" + url.scheme + "` (http or https expected)");
  }
  // Checks the whole text before it is split, so each part can be taken as printable ASCII without
  // spaces.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) return std::unexpected(std::string("URL holds a space, control or non-ASCII byte"));
  }
  std::string_view rest = text.substr(colon + 3);
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) {
    url.fragment = std::string(rest.substr(frag + 1));
    rest = rest.substr(0, frag);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last "@" is the separator, so userinfo may contain one itself. Removing it first also
  // keeps the colon of "user:password" from being read as the start of a port.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url.has_userinfo = true;
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // The port starts at the first ':' after the host: a host outside
  // brackets never holds one, so "a:b:" is host a with port "b:", refused.
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 host"));
    // The brackets stay part of the host, and the colons between them are not taken for a port
    // separator.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("invalid host"));
      port = after.substr(1);
    }
  } else if (size_t pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  if (host.starts_with('[')) {
    // Checked as an address, so that no other text reaches the HTTP stack.
    std::string literal(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::unexpected(std::string("invalid IPv6 host"));
    url.host = lower(host);
  } else {
    // Percent-escapes decoded, as the HTTP stack decodes them before it
    // connects: the host kept is the one connected to and signed.
    url.host = lower(percent_decode(host));
    // Runs on the decoded host: "ex%61mple.com" is accepted as "example.com", while "a%2Fb" is
    // refused because it decodes to a slash.
    for (unsigned char c : url.host) {
      if (!is_unreserved(c)) return std::unexpected(std::string("invalid domain character"));
    }
  }
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    uint32_t p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected(std::string("invalid port number"));
      p = p * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit also keeps p from overflowing, since it never exceeds 655359
      // before the check.
      if (p > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (p != (url.scheme == "https" ? 443u : 80u)) url.port = static_cast<uint16_t>(p);
  }
  url.path = remove_dot_segments(url.path);
  return url;
}

uint16_t Url::effective_port() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::string Url::host_header() const { return port ? host + ":" + std::to_string(*port) : host; }

// Parts are written as stored, with no encoding. An empty but present query or fragment keeps its
// "?" or "#", and userinfo is included, so the text may carry credentials.
std::string Url::to_string() const {
  std::string out = scheme + "://";
  if (has_userinfo) out += userinfo + "@";
  out += host_header() + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Compares hosts byte for byte, which relies on the parser having lower-cased them. Userinfo plays
// no part.
bool Url::same_origin(const Url& other) const {
  return scheme == other.scheme && host == other.host && effective_port() == other.effective_port();
}

Result<Url, std::string> resolve_reference(const Url& base, std::string_view reference) {
  struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string base_text = base.to_string();
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, base_text.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  std::string ref(reference);
  // Setting a URL on a handle that already holds one resolves it against that one, so the base
  // must be set first. The flag escapes bytes such as spaces, which parse_absolute_url would
  // refuse.
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_URLENCODE); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  char* out = nullptr;
  if (auto rc = curl_url_get(h.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  // Copied first because the buffer belongs to curl and must be released with curl_free.
  std::string text(out);
  curl_free(out);
  return parse_absolute_url(text);
}

}  // namespace kelvora::http
