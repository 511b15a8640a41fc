/*
 * Runs HTTP requests on the caller's thread through libcurl. HttpClient owns the curl share that
 * carries DNS answers and TLS sessions between requests, and an Exchange holds a reference to it
 * for its whole life. An Exchange must be fully described before the first wait_headers or
 * next_chunk, because that call runs start, which turns the description into curl options. From
 * then on drive_once advances the transfer, the static callbacks fill the status, headers and
 * pending body or drain the upload, and the two waiting loops read those fields between rounds.
 */
#include "connector_http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connector_http/stats.h"
#include "core/panic.h"

namespace kelvora {

namespace {

// Upper bound for one on_read call, however large curl's buffer is.
constexpr size_t kUploadChunk = 65536;
// Tested before appending, so pending_ can pass 1 MiB by at most one delivery from curl.
constexpr size_t kPendingLimit = 1 << 20;

std::once_flag g_curl_init;

// An empty variable counts as unset, so it falls through to the lower-case name. The result points
// into the environment and is not owned by the caller.
const char* env_either(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// One mutex for each kind of shared data, indexed by curl's own enum, so a DNS lookup does not
// block a TLS session lookup.
struct HttpClient::Locks {
  std::mutex m[CURL_LOCK_DATA_LAST];
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), locks_(std::make_unique<Locks>()) {}

// The share is released in the body, before the members are destroyed, so the lock callbacks still
// find their mutexes. share_ is null when build failed to create it.
HttpClient::~HttpClient() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpClientSettings settings) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_ALL); });
  for (unsigned char c : settings.user_agent) {
    // Tab (0x09) and bytes from 0x80 up pass. CR and LF are refused because they would end the
    // header line early.
    if ((c <= 0x08) || (c >= 0x0A && c <= 0x1F) || c == 0x7F) {
      return std::unexpected(std::string("invalid User-Agent header value"));
    }
  }
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
  CURLSH* share = curl_share_init();
  if (share == nullptr) return std::unexpected(std::string("curl_share_init failed"));
  client->share_ = share;
  Locks* locks = client->locks_.get();
  // Curl hands this pointer to both lock callbacks. Locks sits on the heap, so its address stays
  // valid as long as the client does.
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks);
  // The unary plus turns the lambda into a plain function pointer, which a variadic setopt call
  // needs.
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC,
      +[](CURL*, curl_lock_data data, curl_lock_access, void* p) { static_cast<Locks*>(p)->m[data].lock(); });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* p) { static_cast<Locks*>(p)->m[data].unlock(); });
  // DNS answers and TLS sessions only: this libcurl cannot share its
  // connection cache between concurrent threads (wide fan-outs freed one
  // connection twice), so each call opens or resumes its own connection.
  for (auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    // On an early return the client's destructor frees the share.
    if (CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return std::unexpected(std::string(curl_share_strerror(rc)));
    }
  }
  return client;
}

namespace http {

Exchange::Exchange(std::shared_ptr<HttpClient> client, std::string method, std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {}

// The easy handle leaves the multi handle before either is cleaned up, and the header list goes
// last because the easy handle refers to it. client_ is released after this body, so the share
// outlives the easy handle.
Exchange::~Exchange() {
  if (multi_ != nullptr) {
    if (easy_ != nullptr) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
  }
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (header_list_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(header_list_));
}

void Exchange::add_header(std::string_view name, std::string_view value) {
  std::string line(name);
  // A bare "Name:" would tell curl to leave the header out instead of sending it empty.
  if (value.empty()) {
    line += ";";  // curl's form for a header with an empty value
  } else {
    line += ": ";
    line += value;
  }
  headers_.push_back(std::move(line));
}

void Exchange::set_body(Bytes body, std::shared_ptr<UploadProgress> progress, std::shared_ptr<HttpStats> stats) {
  body_ = std::move(body);
  has_body_ = true;
  progress_ = std::move(progress);
  stats_ = std::move(stats);
  // An empty body has nothing to hand over, so the upload counts as done at once.
  if (body_.empty() && progress_) progress_->done.store(true);
}

// Curl calls this once per complete header line, including the status line and the closing blank
// line. The data is not null-terminated, and returning any other count would abort the transfer.
size_t Exchange::on_header(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line begins a new header block, so headers of an interim 1xx response do not mix
    // with those of the final one.
    self->response_headers_.clear();
    size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      // Reads at most three digits after the first space: "HTTP/2 204" gives 204. No space or no
      // digits leaves 0.
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    self->status_ = status;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line after a 100 block does not end the wait, the one after a 200 block does. A
    // status that could not be read (0) counts as final.
    if (self->status_ >= 200 || self->status_ == 0) self->headers_done_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Names are stored in lower case because raw_header compares them exactly. The unsigned char
    // cast is needed since tolower is undefined for negative values.
    std::ranges::transform(name, name.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    self->response_headers_.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

size_t Exchange::on_write(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  // The whole delivery is refused and nothing is stored. Curl keeps the data and offers it again
  // once next_chunk has emptied pending_ and resumed the transfer.
  if (self->pending_.size() >= kPendingLimit) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->pending_.append(data, size * n);
  return size * n;
}

// Returning 0 tells curl the body has ended. With a buffer of 64 KiB or more, a 150000-byte body
// goes out as 65536, 65536 and 18928 bytes.
size_t Exchange::on_read(char* data, size_t size, size_t n, void* p) {
  auto* self = static_cast<Exchange*>(p);
  size_t remaining = self->body_.size() - self->body_offset_;
  size_t take = std::min({remaining, size * n, kUploadChunk});
  if (take > 0) {
    std::memcpy(data, self->body_.data() + self->body_offset_, take);
    self->body_offset_ += take;
    if (self->progress_) self->progress_->bytes_handed.fetch_add(take, std::memory_order_relaxed);
    if (self->stats_) bump(self->stats_->request_body_bytes, take);
  }
  // Set when the last bytes have been handed to curl, which can be before they reach the network.
  if (self->body_offset_ == self->body_.size() && self->progress_) self->progress_->done.store(true);
  return take;
}

void Exchange::start() {
  started_ = true;
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) panic("curl handle allocation failed");
  easy_ = easy;
  multi_ = multi;
  const HttpClientSettings& s = client_->settings();
  curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(client_->share_handle()));
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed here: a 3xx response comes back to the caller like any other.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Curl writes its detailed error text into this member, and record_failure reads it.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(s.connect_timeout).count()));
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 10L);
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, static_cast<long>(std::max<size_t>(s.pool_max_idle_per_host, 1)));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Proxies: curl reads only some of the variables, so they are passed here.
  bool https = url_.starts_with("https:");
  const char* proxy = https ? env_either("HTTPS_PROXY", "https_proxy") : env_either("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) proxy = env_either("ALL_PROXY", "all_proxy");
  // An empty string turns proxying off and also stops curl from looking at the environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (const char* no_proxy = env_either("NO_PROXY", "no_proxy")) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy);
  if (total_timeout_) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*total_timeout_).count();
    // Zero would mean no limit to curl, so a timeout of 500 microseconds, which truncates to 0 ms,
    // becomes 1 ms.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (method_ == "HEAD") {
    // Without this curl would wait for a body that a HEAD response never carries.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (has_body_) {
    // Upload mode streams the body from on_read; a custom method keeps it for POST.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Exchange::on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, this);
    if (method_ != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  curl_slist* list = nullptr;
  // A header name with nothing after the colon removes curl's own Expect header, so an upload does
  // not wait for a 100 response.
  list = curl_slist_append(list, "Expect:");
  for (const std::string& h : headers_) list = curl_slist_append(list, h.c_str());
  // Curl keeps a pointer to this list and does not copy it, so it must live until the easy handle
  // is gone.
  header_list_ = list;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_multi_add_handle(multi, easy);
}

// Builds the message from the general to the specific: curl's text for the code, then the error
// buffer if it adds anything.
void Exchange::record_failure(int code) {
  auto c = static_cast<CURLcode>(code);
  failure_.chain = curl_easy_strerror(c);
  if (errbuf_[0] != '\0' && failure_.chain != errbuf_) failure_.chain += std::string(" :: ") + errbuf_;
  if (c == CURLE_GOT_NOTHING || c == CURLE_PARTIAL_FILE) {
    failure_.chain += " :: connection closed before message completed";
  }
  failure_.timed_out = c == CURLE_OPERATION_TIMEDOUT;
  // Unreachable means no connection was made. Connecting also covers a failed TLS handshake, while
  // a connect timeout is reported only as timed_out.
  failure_.unreachable = c == CURLE_COULDNT_RESOLVE_HOST || c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_COULDNT_CONNECT;
  failure_.connecting = failure_.unreachable || c == CURLE_SSL_CONNECT_ERROR;
}

// Does one non-blocking round of work and then sleeps for at most max_wait, but only if the round
// brought nothing new.
void Exchange::drive_once(std::chrono::milliseconds max_wait) {
  auto* multi = static_cast<CURLM*>(multi_);
  const bool headers_before = headers_done_;
  const size_t pending_before = pending_.size();
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      finished_ = true;
      result_ = msg->data.result;
      if (result_ != CURLE_OK) record_failure(result_);
    }
  }
  // Returning before the poll lets the waiting loops see new headers or data at once. Otherwise
  // they could sit unread for the whole wait.
  if (finished_ || headers_done_ != headers_before || pending_.size() != pending_before) return;
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(max_wait.count(), 0)), nullptr);
}

namespace {
// Rounds up, so 0.4 ms left becomes a 1 ms wait and not a busy loop of zero waits. A passed
// deadline gives 0.
std::chrono::milliseconds until(std::optional<Clock::time_point> deadline, std::chrono::milliseconds cap) {
  if (!deadline) return cap;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}
}  // namespace

// Arrived headers are checked before the deadline, so they are reported even when late. A tick
// that returns false ends the wait as Expired. With a tick set, tick_every should be positive,
// since zero calls it every round and leaves no time to sleep.
Exchange::Wait Exchange::wait_headers(std::optional<Clock::time_point> deadline, const std::function<bool()>& tick,
                                      std::chrono::nanoseconds tick_every) {
  if (!started_) start();
  auto next_tick = Clock::now() + tick_every;
  while (true) {
    if (headers_done_) return Wait::Ready;
    if (finished_) {
      if (result_ == CURLE_OK) {
        headers_done_ = true;
        return Wait::Ready;
      }
      return Wait::Failed;
    }
    auto now = Clock::now();
    if (deadline && now >= *deadline) return Wait::Expired;
    std::chrono::milliseconds cap(1000);
    if (tick) {
      if (now >= next_tick) {
        if (!tick()) return Wait::Expired;
        next_tick = now + tick_every;
      }
      cap = std::min(cap, std::chrono::ceil<std::chrono::milliseconds>(next_tick - now));
    }
    drive_once(until(deadline, cap));
  }
}

// Buffered bytes come first, so End, Failed and Expired are reported only once pending_ is empty.
// `out` is replaced on Data and left untouched otherwise.
Exchange::Chunk Exchange::next_chunk(std::optional<Clock::time_point> deadline, std::string& out) {
  if (!started_) start();
  while (true) {
    if (!pending_.empty()) {
      out.clear();
      out.swap(pending_);
      if (paused_) {
        // Cleared before resuming, because curl may call on_write from inside curl_easy_pause and
        // that call may set the flag again. pending_ is already empty by then.
        paused_ = false;
        curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
      }
      return Chunk::Data;
    }
    if (finished_) return result_ == CURLE_OK ? Chunk::End : Chunk::Failed;
    if (deadline && Clock::now() >= *deadline) return Chunk::Expired;
    drive_once(until(deadline, std::chrono::milliseconds(1000)));
  }
}

std::optional<std::string> Exchange::raw_header(std::string_view name) const {
  for (const auto& [n, v] : response_headers_) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Gives nothing both for an absent header and for one with other bytes; raw_header tells the two
// apart.
std::optional<std::string> Exchange::header(std::string_view name) const {
  auto v = raw_header(name);
  if (!v) return v;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return v;
}

}  // namespace http
}  // namespace kelvora
