// The Connector over an S3-compatible HTTP service: SigV4-signed requests,
// reads with one retry, conditional writes, multipart uploads, listings.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connector.h"
#include "connector_http/config.h"
#include "connector_http/errors.h"
#include "connector_http/sigv4.h"
#include "connector_http/stats.h"
#include "connector_http/transport.h"
#include "connector_http/url.h"
#include "connector_http/xml.h"

namespace kelvora {

class HttpConnector final : public Connector {
 public:
  static Result<std::shared_ptr<HttpConnector>, HttpConnectorBuildError> build(HttpConnectorConfig config);

  // A second handle on the counters, for reporting.
  const std::shared_ptr<HttpStats>& stats() const { return stats_; }
  const http::Url& base_url() const { return base_url_; }
  const std::optional<HttpCredentials>& credentials() const { return credentials_; }

  // The object's URL, or Backend when the path is absolute, leaves the
  // origin or escapes the base path. The path is an object key: every byte
  // but unreserved ones and "/" is percent-encoded before resolution.
  Result<http::Url, ConnectorError> resolve_object_url(std::string_view path) const;
  // The key of a resolved object URL, relative to the base path, decoded.
  std::string key_of(const http::Url& url) const;

  // The signing headers to append (empty without credentials).
  Result<http::HeaderList, ConnectorError> sign_request(std::string_view method, const http::Url& url,
                                                        const http::HeaderList& headers,
                                                        std::string_view payload_sha256, bool strip_credentials) const;

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override;
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override;
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override;
  Result<ObjectHead, ConnectorError> head(std::string_view path) override;
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override;
  Result<ListPage, ConnectorError> list_after(std::string_view prefix,
                                              const std::optional<ListCursor>& cursor) override;
  ConnectorResult delete_(std::string_view path) override;

  // One parsed LIST page (keys as the service sent them).
  struct ParsedListPage {
    std::vector<ListEntry> entries;
    std::optional<std::string> continuation_token;
    bool truncated = false;
  };
  static Result<ParsedListPage, http::XmlError> parse_list_page(std::string_view body);

  // The total after the "/" of a content-range value.
  static std::optional<uint64_t> content_range_total(std::string_view value);

  HttpConnector(const HttpConnector&) = delete;
  HttpConnector& operator=(const HttpConnector&) = delete;
  HttpConnector() = default;

 private:
  struct Request;
  Result<std::unique_ptr<http::Exchange>, ConnectorError> assemble(std::string_view method, const http::Url& url,
                                                                   const http::HeaderList& headers, ByteView body,
                                                                   bool default_total, bool strip_credentials) const;
  std::string read_error_text(http::Exchange& ex, AttemptGuard& guard) const;
  Result<std::vector<uint8_t>, http::BodyReadFailure> read_body(http::Exchange& ex, AttemptGuard& guard,
                                                                std::optional<uint64_t> stop_at) const;
  Result<GetResult, ConnectorError> get_once(std::string_view path, std::optional<ByteRange> range);
  Result<GetStreamResult, ConnectorError> get_stream_once(std::string_view path);
  Result<ParsedListPage, ConnectorError> list_page(std::string_view prefix, const std::optional<std::string>& token,
                                                   const std::optional<std::string>& start_after);
  // Single-attempt HEAD or DELETE up to the response headers.
  Result<std::pair<std::unique_ptr<http::Exchange>, std::unique_ptr<AttemptGuard>>, ConnectorError> simple_request(
      std::string_view method, std::string_view path);

  // Body requests (PUT, the multipart POSTs, part PUTs, abort).
  struct BodyResponse {
    std::unique_ptr<http::Exchange> exchange;
    std::unique_ptr<AttemptGuard> guard;
    // The body was handed over whole on the attempt that answered.
    bool body_sent = false;
  };
  struct BodyFailure {
    ConnectorError error;
    bool body_sent = false;  // some attempt handed over the whole body
  };
  Result<BodyResponse, BodyFailure> send_with_body(std::string_view method, http::Url url, const Bytes& body,
                                                   const http::HeaderList& headers, bool ref_write) const;
  Result<PutOutcome, ConnectorError> put_multipart(const http::Url& url, std::string_view path, const Bytes& body,
                                                   const PutPrecondition& precondition);
  std::optional<std::chrono::nanoseconds> idle() const;
  std::optional<std::chrono::nanoseconds> total() const;

  HeaderMap default_headers_;
  http::Url base_url_;
  std::optional<HttpCredentials> credentials_;
  http::Redactor redactor_;
  std::chrono::nanoseconds idle_timeout_{};
  std::chrono::nanoseconds connect_timeout_{};
  std::optional<std::chrono::nanoseconds> request_timeout_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<HttpStats> stats_;
  uint64_t multipart_part_size_ = 0;
  bool start_after_listing_ = false;
  bool caller_supplied_client_ = false;
};

// Whether a key (leading "/" skipped) names a Ref: refs/… or federation-refs/….
bool is_ref_key(std::string_view key);

}  // namespace kelvora
