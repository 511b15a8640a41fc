/*
 * Implements the connector's reads, deletes and listings over HTTP against an S3-compatible
 * service. An operation resolves its path to a URL under the base path, assemble() signs the
 * headers and creates an Exchange, wait_for_headers() runs it up to the status, and a reader then
 * consumes the body where one is wanted. An AttemptGuard accompanies the attempt and feeds the
 * shared statistics once the outcome is known. get() and get_stream() repeat a Transient failure
 * once; HEAD, DELETE and LIST do not. With a caller-supplied client the connector sets no idle or
 * total timeouts of its own.
 */
#include "connector_http/http_connector.h"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <set>

#include "connector_http/xml.h"
#include "core/runtime.h"
#include "core/utf8.h"

namespace kelvora {

using http::Clock;
using http::Exchange;
using http::HeaderList;
using http::Url;

namespace {

// Limits only what is reserved ahead on the word of a content-length header; a longer body still
// grows the buffer as data arrives.
constexpr uint64_t kReserveCap = 64ull << 20;
// The error text in list_page() spells this limit out as 16 MiB, so change both together.
constexpr uint64_t kListBodyCap = 16ull << 20;
constexpr size_t kStreamPiece = 65536;

bool visible(std::string_view v) {
  return std::ranges::all_of(v, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Unsigned decimal, one leading "+" allowed.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Overflow is rejected, not wrapped: 18446744073709551616, one above the 64-bit maximum, gives
    // nullopt.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// ByteRange ends are exclusive and HTTP's are inclusive, so 0..10 becomes bytes=0-9. get() checks
// the range before this runs; an end of 0 would wrap here.
std::string range_text(ByteRange r) { return "bytes=" + std::to_string(r.start) + "-" + std::to_string(r.end - 1); }

std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> wait) {
  if (!wait) return std::nullopt;
  auto now = Clock::now();
  // Waits beyond about 100 years count as no deadline, which keeps the addition from overflowing
  // the clock.
  if (*wait > std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(*wait);
}

}  // namespace

// Leading slashes are dropped just as resolve_object_url() drops them, so /refs/a and refs/a are
// judged alike.
bool is_ref_key(std::string_view key) {
  while (key.starts_with('/')) key.remove_prefix(1);
  return (key.size() >= 5 && key.starts_with("refs/")) || (key.size() >= 16 && key.starts_with("federation-refs/"));
}

// ---- construction ------------------------------------------------------------

Result<std::shared_ptr<HttpConnector>, HttpConnectorBuildError> HttpConnector::build(HttpConnectorConfig config) {
  if (!config.base_url) return std::unexpected(HttpConnectorBuildError::missing_base_url());
  auto url = http::parse_absolute_url(*config.base_url);
  if (!url) return std::unexpected(HttpConnectorBuildError::invalid_base_url(url.error()));
  if (url->has_userinfo) {
    return std::unexpected(HttpConnectorBuildError::invalid_base_url(
        "user info in the URL is refused; give credentials through the environment"));
  }
  // The slash makes the prefix check in resolve_object_url() stop at a segment boundary; with a
  // base of /data, a path leading to /data2 would otherwise pass.
  if (url->path.empty() || !url->path.ends_with('/')) url->path += '/';
  url->path = http::canonical_path(url->path);

  auto c = std::make_shared<HttpConnector>();
  // With a supplied client, idle() and total() return nothing, so the timeouts in this config are
  // not applied to its requests.
  if (config.client) {
    c->client_ = std::move(config.client);
    c->caller_supplied_client_ = true;
  } else {
    HttpClientSettings settings;
    settings.user_agent = config.user_agent;
    settings.connect_timeout = config.connect_timeout;
    settings.pool_max_idle_per_host = config.pool_max_idle_per_host;
    auto client = HttpClient::build(std::move(settings));
    if (!client) return std::unexpected(HttpConnectorBuildError::client_build(client.error()));
    c->client_ = std::move(*client);
  }
  c->default_headers_ = std::move(config.default_headers);
  c->base_url_ = std::move(*url);
  c->credentials_ = std::move(config.credentials);
  if (c->credentials_) {
    // The redactor must know each secret that a response could echo, so a new secret credential
    // field has to be added here too.
    std::vector<std::string> secrets{c->credentials_->access_key_id, c->credentials_->secret_access_key};
    if (c->credentials_->session_token) secrets.push_back(*c->credentials_->session_token);
    c->redactor_ = http::Redactor(std::move(secrets));
  }
  c->idle_timeout_ = config.idle_timeout;
  c->connect_timeout_ = config.connect_timeout;
  c->request_timeout_ = config.request_timeout;
  c->stats_ = std::make_shared<HttpStats>();
  c->multipart_part_size_ = config.multipart_part_size;
  c->start_after_listing_ = config.start_after_listing;
  return c;
}

std::optional<std::chrono::nanoseconds> HttpConnector::idle() const {
  if (caller_supplied_client_) return std::nullopt;
  return idle_timeout_;
}

std::optional<std::chrono::nanoseconds> HttpConnector::total() const {
  if (caller_supplied_client_) return std::nullopt;
  return request_timeout_;
}

// ---- URLs, signing, assembly --------------------------------------------------

Result<Url, ConnectorError> HttpConnector::resolve_object_url(std::string_view path) const {
  std::string_view p = path;
  while (p.starts_with('/')) p.remove_prefix(1);
  std::string shown(p);
  if (http::has_scheme(p)) {
    return std::unexpected(ConnectorError::backend(
        "object path " + shown + " is an absolute URL; paths must be relative to the connector's base URL"));
  }
  Url url = base_url_;
  // Object URLs drop the base URL's query, while list_page() keeps it.
  url.query.reset();
  url.fragment.reset();
  std::string joined = base_url_.path + http::uri_encode(p, false);
  // The escape check only works on the resolved path: with base /b/p/, the path ../x joins to
  // /b/p/../x and resolves to /b/x, which no longer begins with /b/p/ and is refused.
  url.path = http::remove_dot_segments(joined);
  if (!url.path.starts_with(base_url_.path)) {
    return std::unexpected(ConnectorError::backend("object path " + shown + " escapes the connector's base path"));
  }
  return url;
}

std::string HttpConnector::key_of(const Url& url) const {
  // Maps a URL back to the key below the base path. A URL path shorter than the base gives an
  // empty key, where substr() would otherwise throw.
  return http::percent_decode(std::string_view(url.path).substr(std::min(base_url_.path.size(), url.path.size())));
}

Result<HeaderList, ConnectorError> HttpConnector::sign_request(std::string_view method, const Url& url,
                                                               const HeaderList& headers,
                                                               std::string_view payload_sha256,
                                                               bool strip_credentials) const {
  if (!credentials_) return HeaderList{};
  HeaderList to_sign;
  for (const auto& [name, values] : default_headers_) {
    // This filter must stay the same as the one in assemble(): signing a header that is then not
    // sent makes the signature fail on the server. Names are compared in lower case, as HeaderMap
    // stores them.
    if (strip_credentials && (name == "cookie" || name == "cookie2" || name == "authorization" ||
                              name == "www-authenticate" || name == "proxy-authorization")) {
      continue;
    }
    for (const auto& v : values) {
      // Values with bytes outside tab and printable ASCII are left out of the signature but still
      // sent by assemble().
      if (visible(v)) to_sign.emplace_back(name, v);
    }
  }
  for (const auto& [name, v] : headers) {
    if (visible(v)) to_sign.emplace_back(name, v);
  }
  // The signature covers this exact URL text and the current time, so assemble() must send the
  // same to_string() and a retry signs afresh.
  auto signed_headers = http::sign_request(*credentials_, method, url.to_string(), to_sign, payload_sha256,
                                           std::chrono::system_clock::now());
  if (!signed_headers) {
    return std::unexpected(ConnectorError::backend("sigv4 sign error: " + signed_headers.error().display()));
  }
  return std::move(*signed_headers);
}

Result<std::unique_ptr<Exchange>, ConnectorError> HttpConnector::assemble(std::string_view method, const Url& url,
                                                                          const HeaderList& headers, ByteView body,
                                                                          bool default_total,
                                                                          bool strip_credentials) const {
  std::string hash = credentials_ ? http::payload_hash(body) : std::string();
  auto signing = sign_request(method, url, headers, hash, strip_credentials);
  if (!signing) return std::unexpected(signing.error());
  auto ex = std::make_unique<Exchange>(client_, std::string(method), url.to_string());
  for (const auto& [name, values] : default_headers_) {
    if (strip_credentials && (name == "cookie" || name == "cookie2" || name == "authorization" ||
                              name == "www-authenticate" || name == "proxy-authorization")) {
      continue;
    }
    for (const auto& v : values) ex->add_header(name, v);
  }
  if (!caller_supplied_client_) {
    // A configured deadline wins. Otherwise callers that pass default_total, here HEAD, DELETE and
    // LIST, get 30 seconds, and GETs of objects get none, since a large body may rightly take
    // longer.
    if (request_timeout_)
      ex->set_total_timeout(request_timeout_);
    else if (default_total)
      ex->set_total_timeout(std::chrono::seconds(30));
  }
  for (const auto& [name, v] : headers) ex->add_header(name, v);
  for (const auto& [name, v] : *signing) ex->add_header(name, v);
  return ex;
}

// ---- body readers -------------------------------------------------------------

std::string HttpConnector::read_error_text(Exchange& ex, AttemptGuard& guard) const {
  // Keeps at most the first 512 bytes, and on a failed read returns whatever came before it,
  // because the text only decorates a status error that is reported anyway.
  std::string kept;
  bool failed = false;
  std::string chunk;
  while (kept.size() < 512) {
    auto r = ex.next_chunk(deadline_after(idle()), chunk);
    if (r == Exchange::Chunk::Data) {
      bump(stats_->response_body_bytes, chunk.size());
      kept.append(chunk, 0, std::min(chunk.size(), 512 - kept.size()));
      continue;
    }
    failed = r != Exchange::Chunk::End;
    break;
  }
  // The outcome is recorded on either ending; the error counter moves only if record_outcome()
  // returns true and the read failed.
  if (guard.record_outcome() && failed) bump(stats_->body_errors);
  // Lenient UTF-8: invalid sequences become U+FFFD.
  std::string text;
  for (size_t i = 0; i < kept.size();) {
    char32_t cp = 0;
    size_t len = utf8::decode(kept, i, cp);
    if (len == 0) {
      text += "\xEF\xBF\xBD";
      ++i;
    } else {
      text.append(kept, i, len);
      i += len;
    }
  }
  // Redacted after the cut at 512 bytes: Redactor also hides a secret of which only the beginning
  // survived at the end.
  return redactor_.apply(std::move(text));
}

Result<std::vector<uint8_t>, http::BodyReadFailure> HttpConnector::read_body(Exchange& ex, AttemptGuard& guard,
                                                                             std::optional<uint64_t> stop_at) const {
  std::vector<uint8_t> out;
  std::optional<uint64_t> expected;
  if (auto cl = ex.header("content-length")) expected = parse_u64(*cl);
  // Reserves the smallest of the announced length, the cap and stop_at, so a wrong header costs
  // little memory.
  if (expected) out.reserve(static_cast<size_t>(std::min({*expected, kReserveCap, stop_at.value_or(kReserveCap)})));
  std::string chunk;
  while (true) {
    auto wait = idle();
    auto r = ex.next_chunk(deadline_after(wait), chunk);
    if (r == Exchange::Chunk::Data) {
      bump(stats_->response_body_bytes, chunk.size());
      out.insert(out.end(), chunk.begin(), chunk.end());
      // Chunks are appended whole, so the result can run past stop_at; get_once() trims it.
      // Leaving early is recorded as an outcome but not as a body error.
      if (stop_at && out.size() >= *stop_at) {
        guard.record_outcome();
        return out;
      }
      continue;
    }
    if (r == Exchange::Chunk::End) {
      guard.record_outcome();
      return out;
    }
    http::BodyReadFailure f;
    f.received = out.size();
    f.expected = expected;
    if (r == Exchange::Chunk::Expired) {
      f.kind = http::BodyReadFailure::Kind::Stalled;
      f.wait = *wait;
    } else {
      f.kind = ex.failure().timed_out ? http::BodyReadFailure::Kind::TimedOut : http::BodyReadFailure::Kind::Failed;
      f.chain = ex.failure().chain;
    }
    if (guard.record_outcome()) bump(stats_->body_errors);
    return std::unexpected(std::move(f));
  }
}

std::optional<uint64_t> HttpConnector::content_range_total(std::string_view value) {
  if (!visible(value)) return std::nullopt;
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parse_u64(value.substr(slash + 1));
}

// ---- reads --------------------------------------------------------------------

namespace {

// Sends a request and waits for its headers under `idle`; counts the
// outcome of a failed wait.
std::optional<ConnectorError> wait_for_headers(Exchange& ex, AttemptGuard& guard, HttpStats& stats,
                                               std::optional<std::chrono::nanoseconds> idle, std::string_view label,
                                               std::string_view wait_label) {
  auto w = ex.wait_headers(deadline_after(idle));
  if (w == Exchange::Wait::Ready) {
    guard.count_status(ex.status());
    return std::nullopt;
  }
  if (guard.record_outcome()) bump(stats.transport_errors);
  // The idle timeout also bounds the wait for headers. Its expiry is Transient, so get() and
  // get_stream() try once more.
  if (w == Exchange::Wait::Expired) {
    return ConnectorError::transient(std::string(wait_label) + ": no response headers within " +
                                     http::short_duration(*idle) + " of sending the request");
  }
  return http::transport_error(ex.failure(), label);
}

// "bytes a-b/total" with a <= b; nullopt otherwise.
std::optional<std::pair<uint64_t, uint64_t>> content_range_span(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-');
  size_t slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto a = parse_u64(v.substr(0, dash));
  auto b = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!a || !b || *a > *b) return std::nullopt;
  return std::pair{*a, *b};
}

}  // namespace

Result<GetResult, ConnectorError> HttpConnector::get(std::string_view path, std::optional<ByteRange> range) {
  if (range && !range->is_valid()) return std::unexpected(ConnectorError::invalid_range(range->start, range->end));
  auto first = get_once(path, range);
  // One repeat at most, and only for Transient; the second answer is returned whatever it is. A
  // failure in the body counts too, since get_once() reads it before returning.
  if (first || first.error().kind() != ConnectorError::Kind::Transient) return first;
  bump(stats_->retries_internal);
  return get_once(path, range);
}

Result<GetResult, ConnectorError> HttpConnector::get_once(std::string_view path, std::optional<ByteRange> range) {
  Url url = KV_TRY(resolve_object_url(path));
  HeaderList headers;
  if (range) headers.emplace_back("range", range_text(*range));
  auto ex = KV_TRY(assemble("GET", url, headers, {}, false, false));
  AttemptGuard guard(stats_, "GET", range.has_value());
  if (auto e = wait_for_headers(*ex, guard, *stats_, idle(), "GET", "GET")) return std::unexpected(std::move(*e));
  long status = ex->status();
  if (status == 404) {
    // No body reader runs on this path, so the outcome is recorded by hand.
    guard.record_outcome();
    return std::unexpected(ConnectorError::not_found(std::string(path)));
  }
  if (status == 416) {
    guard.record_outcome();
    if (range) {
      auto cr = ex->header("content-range");
      return std::unexpected(
          ConnectorError::range_out_of_bounds(*range, cr ? content_range_total(*cr).value_or(0) : 0));
    }
    return std::unexpected(ConnectorError::backend(
        "server answered 416 Range Not Satisfiable to a GET that carried no Range header (" + std::string(path) + ")"));
  }
  if (status < 200 || status > 299) return std::unexpected(http::status_error(status, read_error_text(*ex, guard)));

  GetResult result;
  if (auto tag = ex->header("etag")) result.etag = etag::normalize(*tag);
  std::optional<uint64_t> content_length;
  if (auto cl = ex->header("content-length")) content_length = parse_u64(*cl);
  std::optional<std::pair<uint64_t, uint64_t>> span;
  if (status == 206) {
    auto cr = ex->header("content-range");
    if (cr) {
      // On a 206, content-length covers only the part sent, so the object's size has to come from
      // content-range.
      result.size = content_range_total(*cr);
      span = content_range_span(*cr);
    }
    if (range) {
      // The span must be the range clipped at the object's end.
      uint64_t want_last = range->end - 1;
      // Range 90..200 on a 100-byte object: want_last drops from 199 to 99, so the answer must be
      // 90-99 with a content-length, if given, of 10.
      if (result.size && *result.size > 0) want_last = std::min(want_last, *result.size - 1);
      // A 206 that covers other bytes would be returned as if it were the requested ones, so a
      // mismatch fails.
      if (!span || span->first != range->start || span->second != want_last ||
          (content_length && *content_length != want_last - range->start + 1)) {
        guard.record_outcome();
        return std::unexpected(ConnectorError::backend("GET: server answered 206 with content-range `" +
                                                       cr.value_or("") + "` to " + range_text(*range) + " (" +
                                                       std::string(path) + ")"));
      }
    }
  } else {
    result.size = content_length;
  }
  // A service that ignores the range sends the whole object: read only up to the range's end.
  std::optional<uint64_t> stop_at;
  // A 200 to range 10..20 is read until at least 20 bytes are there or the body ends; the bytes
  // before the start have to be read too and are dropped below.
  if (range && status != 206) stop_at = range->end;
  auto body = read_body(*ex, guard, stop_at);
  if (!body) return std::unexpected(http::body_read_error(body.error(), "GET body", total()));
  if (range && status == 206 && span && body->size() != span->second - span->first + 1) {
    return std::unexpected(ConnectorError::backend(
        "GET: server answered 206 with " + std::to_string(body->size()) + " bytes for content-range bytes " +
        std::to_string(span->first) + "-" + std::to_string(span->second) + " (" + std::string(path) + ")"));
  }
  if (range && status != 206) {
    uint64_t len = body->size();
    // The body ended before the range's start. The reported size prefers the content-length over
    // the bytes read.
    if (range->start >= len) {
      return std::unexpected(ConnectorError::range_out_of_bounds(*range, result.size.value_or(len)));
    }
    // Clipped at the object's end like a 206 would be: 10..20 on a 15-byte object returns bytes 10
    // to 14.
    uint64_t end = std::min<uint64_t>(range->end, len);
    std::vector<uint8_t> cut(body->begin() + static_cast<ptrdiff_t>(range->start),
                             body->begin() + static_cast<ptrdiff_t>(end));
    result.bytes = Bytes(std::move(cut));
  } else {
    result.bytes = Bytes(std::move(*body));
  }
  return result;
}

namespace {

// Streams a GET body after get_stream_once() has seen good headers. It owns the exchange and the
// guard, since the attempt goes on until the body ends. A call to next() gives a piece of the held
// chunk or fetches the next chunk; the end or an error finishes the stream, and later calls return
// nullopt.
class HttpBodyStream final : public ByteStream {
 public:
  HttpBodyStream(std::unique_ptr<Exchange> ex, std::unique_ptr<AttemptGuard> guard,
                 std::optional<std::chrono::nanoseconds> idle, std::optional<std::chrono::nanoseconds> total,
                 std::optional<uint64_t> content_length)
      : ex_(std::move(ex)), guard_(std::move(guard)), idle_(idle), total_(total), content_length_(content_length) {}

  std::optional<Result<Bytes, ConnectorError>> next() override {
    if (finished_) return std::nullopt;
    // A new chunk overwrites held_, so the current one must be used up first.
    if (held_offset_ < held_.size()) return piece();
    auto r = ex_->next_chunk(deadline_after(idle_), held_);
    HttpStats& stats = guard_->stats();
    if (r == Exchange::Chunk::Data) {
      bump(stats.response_body_bytes, held_.size());
      // Saturates instead of wrapping; the count only feeds error texts.
      received_ = held_.size() > UINT64_MAX - received_ ? UINT64_MAX : received_ + held_.size();
      held_offset_ = 0;
      return piece();
    }
    if (r == Exchange::Chunk::End) {
      guard_->record_outcome();
      finish();
      return std::nullopt;
    }
    if (guard_->record_outcome()) bump(stats.body_errors);
    http::BodyReadFailure f;
    f.received = received_;
    f.expected = content_length_;
    if (r == Exchange::Chunk::Expired) {
      f.kind = http::BodyReadFailure::Kind::Stalled;
      f.wait = *idle_;
    } else {
      f.kind = ex_->failure().timed_out ? http::BodyReadFailure::Kind::TimedOut : http::BodyReadFailure::Kind::Failed;
      f.chain = ex_->failure().chain;
    }
    // The failure was copied into f beforehand, because this destroys the exchange it came from
    // and the guard behind `stats`.
    finish();
    return std::unexpected(http::body_read_error(f, "GET body", total_));
  }

 private:
  Result<Bytes, ConnectorError> piece() {
    // A chunk of 150000 bytes leaves as pieces of 65536, 65536 and 18928.
    size_t n = std::min(kStreamPiece, held_.size() - held_offset_);
    Bytes out = Bytes::copy_from(std::string_view(held_).substr(held_offset_, n));
    held_offset_ += n;
    return out;
  }
  void finish() {
    finished_ = true;
    ex_.reset();
    guard_.reset();
  }

  std::unique_ptr<Exchange> ex_;
  std::unique_ptr<AttemptGuard> guard_;
  std::optional<std::chrono::nanoseconds> idle_;
  std::optional<std::chrono::nanoseconds> total_;
  std::optional<uint64_t> content_length_;
  uint64_t received_ = 0;
  std::string held_;
  size_t held_offset_ = 0;
  bool finished_ = false;
};

}  // namespace

// The retry ends where the stream begins: a failure while the body is being read comes out of
// next() and is not repeated, as pieces may already have been handed on.
Result<GetStreamResult, ConnectorError> HttpConnector::get_stream(std::string_view path) {
  auto first = get_stream_once(path);
  if (first || first.error().kind() != ConnectorError::Kind::Transient) return first;
  bump(stats_->retries_internal);
  return get_stream_once(path);
}

Result<GetStreamResult, ConnectorError> HttpConnector::get_stream_once(std::string_view path) {
  Url url = KV_TRY(resolve_object_url(path));
  auto ex = KV_TRY(assemble("GET", url, {}, {}, false, false));
  auto guard = std::make_unique<AttemptGuard>(stats_, "GET", false);
  if (auto e = wait_for_headers(*ex, *guard, *stats_, idle(), "GET", "GET")) return std::unexpected(std::move(*e));
  long status = ex->status();
  if (status == 404) {
    guard->record_outcome();
    return std::unexpected(ConnectorError::not_found(std::string(path)));
  }
  if (status < 200 || status > 299) return std::unexpected(http::status_error(status, read_error_text(*ex, *guard)));
  GetStreamResult result;
  if (auto tag = ex->header("etag")) result.etag = etag::normalize(*tag);
  if (auto cl = ex->header("content-length")) result.size = parse_u64(*cl);
  result.stream = std::make_unique<HttpBodyStream>(std::move(ex), std::move(guard), idle(), total(), result.size);
  return result;
}

Result<std::vector<Bytes>, ConnectorError> HttpConnector::get_ranges(std::string_view path,
                                                                     std::span<const ByteRange> ranges) {
  if (ranges.empty()) return std::vector<Bytes>{};
  // All ranges are checked before the first request, so one bad range costs no traffic.
  for (const ByteRange& r : ranges) {
    if (!r.is_valid()) return std::unexpected(ConnectorError::invalid_range(r.start, r.end));
  }
  if (ranges.size() == 1) {
    GetResult one = KV_TRY(get(path, ranges[0]));
    return std::vector<Bytes>{std::move(one.bytes)};
  }
  // Resolved only to reject a bad path once, up front; each get() below resolves it again.
  Url ignored = KV_TRY(resolve_object_url(path));
  (void)ignored;
  // Each range goes through get() with its own retry and its own checks; ranges are not merged.
  return try_map_concurrent(ranges, 256, [&](const ByteRange& r) -> Result<Bytes, ConnectorError> {
    GetResult one = KV_TRY(get(path, r));
    return std::move(one.bytes);
  });
}

// ---- HEAD and DELETE ------------------------------------------------------------

Result<std::pair<std::unique_ptr<Exchange>, std::unique_ptr<AttemptGuard>>, ConnectorError>
HttpConnector::simple_request(std::string_view method, std::string_view path) {
  Url url = KV_TRY(resolve_object_url(path));
  auto ex = KV_TRY(assemble(method, url, {}, {}, true, false));
  auto guard = std::make_unique<AttemptGuard>(stats_, method, false);
  // No idle wait is passed, so the total timeout set in assemble() is the limit, if there is one.
  if (auto e = wait_for_headers(*ex, *guard, *stats_, std::nullopt, method, method)) {
    return std::unexpected(std::move(*e));
  }
  return std::pair{std::move(ex), std::move(guard)};
}

Result<ObjectHead, ConnectorError> HttpConnector::head(std::string_view path) {
  auto req = KV_TRY(simple_request("HEAD", path));
  auto& [ex, guard] = req;
  long status = ex->status();
  if (status == 404) {
    guard->record_outcome();
    return std::unexpected(ConnectorError::not_found(std::string(path)));
  }
  if (status < 200 || status > 299) return std::unexpected(http::status_error(status, read_error_text(*ex, *guard)));
  guard->record_outcome();
  ObjectHead head;
  if (auto tag = ex->header("etag")) head.etag = etag::normalize(*tag);
  if (auto cl = ex->header("content-length")) head.size = parse_u64(*cl);
  if (auto lm = ex->header("last-modified")) {
    time_t t = curl_getdate(lm->c_str(), nullptr);
    // curl_getdate() gives -1 for a date it cannot read, which leaves the field unset. Seconds
    // become milliseconds.
    if (t >= 0) head.last_modified_ms = static_cast<uint64_t>(t) * 1000;
  }
  return head;
}

ConnectorResult HttpConnector::delete_(std::string_view path) {
  auto req = KV_TRY(simple_request("DELETE", path));
  auto& [ex, guard] = req;
  long status = ex->status();
  // A missing object counts as deleted, so repeating a delete succeeds.
  if ((status >= 200 && status <= 299) || status == 404) {
    guard->record_outcome();
    return {};
  }
  return std::unexpected(http::status_error(status, read_error_text(*ex, *guard)));
}

// ---- listings -------------------------------------------------------------------

Result<HttpConnector::ParsedListPage, http::XmlError> HttpConnector::parse_list_page(std::string_view body) {
  pugi::xml_document doc;
  // Entities stay undecoded here and go through resolve_text() below, which can report a bad one
  // as an error; pugixml would leave it in the text silently.
  unsigned options = (pugi::parse_default & ~pugi::parse_escapes & ~pugi::parse_wconv_attribute) | pugi::parse_cdata;
  KV_TRY(http::xml::load(doc, body, options));
  ParsedListPage page;
  struct Frame {
    pugi::xml_node node;
    bool exiting;
  };
  // Depth-first over the document without recursion; `path` is the open-element stack.
  std::vector<Frame> todo;
  std::vector<std::string_view> open;
  std::optional<ListEntry> entry;
  size_t contents_open = 0;  // `Contents` elements on `open`
  // Siblings are pushed last to first so that the stack pops them in document order.
  for (pugi::xml_node n = doc.last_child(); n; n = n.previous_sibling()) todo.push_back({n, false});
  while (!todo.empty()) {
    Frame f = todo.back();
    todo.pop_back();
    pugi::xml_node n = f.node;
    if (n.type() == pugi::node_element) {
      std::string_view name = n.name();
      if (f.exiting) {
        // The second visit to an element: its content is done, so it comes off `open`, and a
        // finished Contents is stored unless it had no key.
        open.pop_back();
        if (name == "Contents") --contents_open;
        if (name == "Contents" && entry) {
          if (!entry->path.empty()) page.entries.push_back(std::move(*entry));
          entry.reset();
        }
        continue;
      }
      if (!n.first_child()) continue;  // empty elements open and close nothing
      open.push_back(name);
      if (name == "Contents") {
        ++contents_open;
        entry = ListEntry{};
      }
      // The exit frame goes in under the children, so it is popped after them.
      todo.push_back({n, true});
      for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling()) todo.push_back({c, false});
      continue;
    }
    bool cdata = n.type() == pugi::node_cdata;
    if (n.type() != pugi::node_pcdata && !cdata) continue;
    if (open.empty()) continue;
    std::string text;
    if (cdata) {
      text = n.value();
    } else {
      text = KV_TRY(http::xml::resolve_text(n.value()));
    }
    std::string_view t = http::xml::trim(text);
    if (t.empty()) continue;
    std::string_view inner = open.back();
    // Only the innermost element's name counts, and page-level fields are read only outside
    // Contents.
    if (contents_open > 0 && entry) {
      if (inner == "Key") {
        // Appended, not assigned, because a value can reach this point in several pieces.
        entry->path += t;
      } else if (inner == "ETag") {
        if (!entry->etag) entry->etag = ETag{};
        entry->etag->text += t;
      } else if (inner == "Size") {
        // A size that does not parse stays unset and the entry is kept.
        if (auto v = parse_u64(t)) entry->size = v;
      }
    } else if (contents_open == 0) {
      if (inner == "NextContinuationToken") {
        if (!page.continuation_token) page.continuation_token = std::string();
        *page.continuation_token += t;
      } else if (inner == "IsTruncated" && !cdata) {
        std::string lower(t);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        page.truncated = lower == "true" || lower == "1";
      }
    }
  }
  for (ListEntry& e : page.entries) {
    // Normalized after the walk, since the quotes may sit in different pieces.
    if (e.etag) e.etag = etag::normalize(e.etag->text);
  }
  return page;
}

Result<HttpConnector::ParsedListPage, ConnectorError> HttpConnector::list_page(
    std::string_view prefix, const std::optional<std::string>& token, const std::optional<std::string>& start_after) {
  // Listed path-style at the bucket (the first path segment); the rest of
  // the base path is a key prefix of every object.
  Url url = base_url_;
  url.fragment.reset();
  std::string_view base_path = base_url_.path;
  // Base path /bucket/pre/ splits at index 7 into the request path /bucket/ and the key_prefix
  // pre/.
  size_t second = base_path.find('/', 1);
  std::string key_prefix;
  if (second != std::string_view::npos) {
    key_prefix = http::percent_decode(base_path.substr(second + 1));
    url.path = std::string(base_path.substr(0, second + 1));
  }
  std::string query = url.query.value_or("");
  http::append_query(query, "list-type", "2");
  http::append_query(query, "prefix", key_prefix + std::string(prefix));
  if (token) http::append_query(query, "continuation-token", *token);
  // Cursor keys are relative to the base path, as entries are, so the prefix goes back on for the
  // service.
  if (start_after) http::append_query(query, "start-after", key_prefix + *start_after);
  url.query = http::canonical_query(query);

  auto ex = KV_TRY(assemble("GET", url, {}, {}, true, false));
  AttemptGuard guard(stats_, "GET", false);
  if (auto e = wait_for_headers(*ex, guard, *stats_, std::nullopt, "LIST", "LIST")) {
    return std::unexpected(std::move(*e));
  }
  long status = ex->status();
  if (status < 200 || status > 299) return std::unexpected(http::status_error(status, read_error_text(*ex, guard)));
  std::string body;
  std::string chunk;
  while (true) {
    auto r = ex->next_chunk(std::nullopt, chunk);
    if (r == Exchange::Chunk::Data) {
      bump(stats_->response_body_bytes, chunk.size());
      // Checked before appending, so `body` never holds more than the cap.
      if (body.size() + chunk.size() > kListBodyCap) {
        guard.record_outcome();
        return std::unexpected(ConnectorError::backend("LIST: response body exceeds 16 MiB"));
      }
      body += chunk;
      continue;
    }
    if (r == Exchange::Chunk::End) {
      guard.record_outcome();
      break;
    }
    if (guard.record_outcome()) bump(stats_->body_errors);
    // Keeps the failure's own text and drops the causes after the first separator.
    std::string own = ex->failure().chain.substr(0, ex->failure().chain.find(" :: "));
    return std::unexpected(ConnectorError::backend("LIST body read error: " + own));
  }
  auto page = parse_list_page(body);
  if (!page) return std::unexpected(ConnectorError::backend("LIST parse error: " + page.error().display()));
  if (!key_prefix.empty()) {
    std::vector<ListEntry> kept;
    for (ListEntry& e : page->entries) {
      // Keys come back with the full prefix. Removing it gives paths relative to the base, as
      // get() expects, and a key outside the base path is skipped.
      if (!e.path.starts_with(key_prefix)) continue;
      e.path.erase(0, key_prefix.size());
      kept.push_back(std::move(e));
    }
    page->entries = std::move(kept);
  }
  return std::move(*page);
}

Result<std::vector<ListEntry>, ConnectorError> HttpConnector::list(std::string_view prefix) {
  std::vector<ListEntry> all;
  std::optional<std::string> token;
  // Tokens already used; a service that repeats one could keep the loop going forever.
  std::set<std::string> seen;
  while (true) {
    ParsedListPage page = KV_TRY(list_page(prefix, token, std::nullopt));
    for (ListEntry& e : page.entries) all.push_back(std::move(e));
    if (!page.truncated) return all;
    // Returning what is there would pass off a partial listing as complete.
    if (!page.continuation_token || page.continuation_token->empty()) {
      return std::unexpected(ConnectorError::backend("LIST: IsTruncated=true but no NextContinuationToken"));
    }
    if (!seen.insert(*page.continuation_token).second) {
      return std::unexpected(ConnectorError::backend("LIST: the service repeated a NextContinuationToken"));
    }
    token = std::move(page.continuation_token);
  }
}

Result<ListPage, ConnectorError> HttpConnector::list_after(std::string_view prefix,
                                                           const std::optional<ListCursor>& cursor) {
  // Without start-after support the whole listing is returned as a single page with no cursor, so
  // there is nothing a cursor could resume.
  if (!start_after_listing_) {
    if (cursor) {
      return std::unexpected(ConnectorError::not_supported("resuming a listing: start-after listing is not enabled"));
    }
    auto entries = KV_TRY(list(prefix));
    return ListPage{std::move(entries), std::nullopt, false};
  }
  // A cursor's key belongs to the listing it came from; under another prefix it could skip
  // entries.
  if (cursor && cursor->prefix() != prefix) {
    return std::unexpected(ConnectorError::backend("list cursor for prefix `" + cursor->prefix() + "` used to list `" +
                                                   std::string(prefix) + "`"));
  }
  std::optional<std::string> after;
  if (cursor) after = cursor->key();
  ParsedListPage page = KV_TRY(list_page(prefix, std::nullopt, after));
  if (!page.truncated) return ListPage{std::move(page.entries), std::nullopt, true};
  // The next cursor is made from the last key, so a truncated page without entries leaves nothing
  // to resume from, and returning no cursor would read as the end.
  if (page.entries.empty()) {
    return std::unexpected(ConnectorError::backend("LIST: IsTruncated=true on an empty start-after page"));
  }
  ListCursor next = KV_TRY(ListCursor::create(std::string(prefix), page.entries.back().path));
  return ListPage{std::move(page.entries), std::move(next), true};
}

}  // namespace kelvora
