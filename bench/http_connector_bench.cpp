// HTTP connector against threaded moto: 64 concurrent 1 MiB puts, then the
// gets, on a 4-worker runtime, against a libcurl multi loop signing with
// CURLOPT_AWS_SIGV4 over the same objects. Prints the peak of calls in flight.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "connector_http/http_connector.h"
#include "core/runtime.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

struct Moto {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  std::string key, secret, bucket;
  Moto() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string script = std::string(KELVORA_SOURCE_DIR) + "/tests/connector_http/moto_peer.py";
      execlp("python3", "python3", script.c_str(), "auth", "threaded", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    std::string line;
    char c;
    while (read(b[0], &c, 1) == 1 && c != '\n') line += c;
    std::istringstream(line) >> port >> key >> secret >> bucket;
  }
  ~Moto() {
    close(in);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/" + bucket + "/"; }
};

size_t on_write(char*, size_t s, size_t n, void*) { return s * n; }

struct Upload {
  const std::string* body;
  size_t off = 0;
};
size_t on_read(char* out, size_t s, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  size_t take = std::min(s * n, u->body->size() - u->off);
  std::memcpy(out, u->body->data() + u->off, take);
  u->off += take;
  return take;
}

// The peer: one multi handle, every transfer in flight at once.
double curl_multi_round(const Moto& m, const std::string& body, int count, bool put, const std::string& tag) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  std::vector<Upload> uploads(static_cast<size_t>(count), Upload{&body});
  std::string userpwd = m.key + ":" + m.secret;
  // curl's signer leaves the payload hash to the caller; S3 wants the header.
  // (An "Expect:" removal header would be signed but not sent.)
  curl_slist* headers =
      curl_slist_append(nullptr, put ? "x-amz-content-sha256: UNSIGNED-PAYLOAD"
                                     : "x-amz-content-sha256: "
                                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* e = curl_easy_init();
    std::string url = m.base() + "peer-" + tag + "/" + std::to_string(i);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(e, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (put) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &uploads[static_cast<size_t>(i)]);
    }
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    long code = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    if (msg->data.result != CURLE_OK || code != 200) std::fprintf(stderr, "peer transfer failed: %ld\n", code);
  }
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  return secs;
}

void BM_ConcurrentPutsAndGets(benchmark::State& state) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  Moto moto;
  if (moto.port == 0) {
    state.SkipWithError("moto did not start");
    return;
  }
  auto config = HttpConnectorConfig::with_base_url(moto.base());
  config.credentials = HttpCredentials{moto.key, moto.secret, std::nullopt, "us-east-1", "s3"};
  auto conn = HttpConnector::build(std::move(config)).value();
  const int count = 64;
  std::string body(1 << 20, 'x');
  Bytes shared = Bytes::copy_from(body);
  std::vector<int> items(count);
  for (int i = 0; i < count; ++i) items[static_cast<size_t>(i)] = i;
  Runtime rt(4);
  double ours_put = 0, ours_get = 0, peer_put = 0, peer_get = 0;
  std::atomic<int> in_flight{0}, peak{0};
  int rounds = 0;
  for (auto _ : state) {
    std::string tag = std::to_string(rounds++);
    auto timed = [&](bool put) {
      auto start = Clock::now();
      rt.block_on([&] {
        for_each_concurrent(items, count, [&](int i) {
          int now = ++in_flight;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::string path = "ours-" + tag + "/" + std::to_string(i);
          if (put) {
            if (!conn->put(path, shared, {})) std::fprintf(stderr, "put failed\n");
          } else if (!conn->get(path, std::nullopt)) {
            std::fprintf(stderr, "get failed\n");
          }
          --in_flight;
        });
      });
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    ours_put += timed(true);
    peer_put += curl_multi_round(moto, body, count, true, tag);
    ours_get += timed(false);
    peer_get += curl_multi_round(moto, body, count, false, tag);
  }
  std::printf("peak calls in flight (ours): %d\n", peak.load());
  kelvora::bench::report_ratio("64 x 1 MiB put, 4-worker runtime vs curl multi (target 0.8x)", ours_put, peer_put);
  kelvora::bench::report_ratio("64 x 1 MiB get, 4-worker runtime vs curl multi (target 0.8x)", ours_get, peer_get);
}
BENCHMARK(BM_ConcurrentPutsAndGets)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
