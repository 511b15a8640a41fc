// One HTTP exchange driven on the calling thread: a libcurl easy handle on a
// private multi handle, so that the caller decides how long to wait for the
// headers and for each body chunk. Connections are pooled by the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector_http/errors.h"
#include "connector_http/sigv4.h"
#include "core/bytes.h"
#include "core/result.h"

namespace kelvora {

struct HttpStats;

struct HttpClientSettings {
  std::string user_agent = "kelvora-connector-http/0.0.1";
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  size_t pool_max_idle_per_host = 256;
};

// The connection pool and the client-wide settings shared by every request.
class HttpClient {
 public:
  // Fails with the reason when a setting is unusable.
  static Result<std::shared_ptr<HttpClient>, std::string> build(HttpClientSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientSettings& settings() const { return settings_; }
  void* share_handle() const { return share_; }

 private:
  explicit HttpClient(HttpClientSettings settings);
  HttpClientSettings settings_;
  void* share_ = nullptr;
  struct Locks;
  std::unique_ptr<Locks> locks_;
};

namespace http {

using Clock = std::chrono::steady_clock;

// Upload progress of one attempt, shared with the watchdog.
struct UploadProgress {
  std::atomic<uint64_t> bytes_handed{0};
  std::atomic<bool> done{false};
};

class Exchange {
 public:
  // Request description.
  Exchange(std::shared_ptr<HttpClient> client, std::string method, std::string url);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void add_header(std::string_view name, std::string_view value);
  void set_total_timeout(std::optional<std::chrono::nanoseconds> timeout) { total_timeout_ = timeout; }
  // The body, handed to the transport in chunks of at most 64 KiB.
  void set_body(Bytes body, std::shared_ptr<UploadProgress> progress, std::shared_ptr<HttpStats> stats);

  enum class Wait { Ready, Failed, Expired };
  // Sends the request (first call) and drives it until the response headers
  // are in, it fails, or `deadline` passes. `tick`, when set, is called every
  // `tick_every` while waiting; a non-null error it returns ends the wait.
  Wait wait_headers(std::optional<Clock::time_point> deadline, const std::function<bool()>& tick = {},
                    std::chrono::nanoseconds tick_every = {});
  long status() const { return status_; }
  // First value of a response header (name in lower case), when it consists
  // of printable ASCII and tabs.
  std::optional<std::string> header(std::string_view name) const;
  // First value whatever its bytes.
  std::optional<std::string> raw_header(std::string_view name) const;

  enum class Chunk { Data, End, Failed, Expired };
  // The next piece of the body into `out`.
  Chunk next_chunk(std::optional<Clock::time_point> deadline, std::string& out);

  // Valid after Failed.
  const TransportFailure& failure() const { return failure_; }

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
  static size_t on_read(char* data, size_t size, size_t n, void* self);
  void start();
  // One round of perform + poll; returns false when the transfer finished.
  void drive_once(std::chrono::milliseconds max_wait);
  void record_failure(int code);

  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::string url_;
  std::vector<std::string> headers_;
  std::optional<std::chrono::nanoseconds> total_timeout_;
  Bytes body_;
  size_t body_offset_ = 0;
  bool has_body_ = false;
  std::shared_ptr<UploadProgress> progress_;
  std::shared_ptr<HttpStats> stats_;

  void* easy_ = nullptr;
  void* multi_ = nullptr;
  void* header_list_ = nullptr;
  bool started_ = false;
  bool finished_ = false;
  int result_ = 0;
  bool headers_done_ = false;
  long status_ = 0;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  std::string pending_;
  bool paused_ = false;
  char errbuf_[256] = {0};
  TransportFailure failure_;
};

}  // namespace http
}  // namespace kelvora
