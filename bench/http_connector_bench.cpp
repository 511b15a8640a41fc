// HTTP connector against threaded moto: 64 concurrent 1 MiB puts, then the
// gets, on a 4-worker runtime, against a libcurl multi loop signing with
// CURLOPT_AWS_SIGV4 over the same objects. Prints the peak of calls in flight.
//
// Then whole processes against the curl program: get_ranges of 100 x 1 MiB
// against `curl --parallel`, a 256 MiB get against `curl -o /dev/null` and a
// 256 MiB put of a file against `curl -T`. Our side is kelvora_http_fetch,
// one call per process, so both sides pay process start and connection setup.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connector_http/http_connector.h"
#include "core/runtime.h"
#include "moto_server.h"
#include "ratio_main.h"

namespace {

using namespace kelvora;
using bench::Moto;
using Clock = std::chrono::steady_clock;

// libcurl takes a return value other than the byte count it handed over as a write error, so
// returning s * n drops the body while the transfer runs on.
size_t on_write(char*, size_t s, size_t n, void*) { return s * n; }

// Read state of one upload. The body is borrowed and shared by all transfers, while each has its
// own offset, so 64 uploads can read one string independently.
struct Upload {
  const std::string* body;
  size_t off = 0;
};
size_t on_read(char* out, size_t s, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  // The last piece is cut to what is left. With a 65,536-byte buffer, a 1 MiB body is used up
  // after 16 calls, and a further call returns 0, which libcurl reads as end of body.
  size_t take = std::min(s * n, u->body->size() - u->off);
  std::memcpy(out, u->body->data() + u->off, take);
  u->off += take;
  return take;
}

// The peer: one multi handle, every transfer in flight at once.
double curl_multi_round(const Moto& m, const std::string& body, int count, bool put, const std::string& tag) {
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  // Sized once and not grown afterwards: each easy handle keeps a pointer to its element through
  // CURLOPT_READDATA, which a reallocation would leave dangling.
  std::vector<Upload> uploads(static_cast<size_t>(count), Upload{&body});
  std::string userpwd = m.key + ":" + m.secret;
  // curl's signer leaves the payload hash to the caller; S3 wants the header.
  // (An "Expect:" removal header would be signed but not sent.)
  curl_slist* headers =
      curl_slist_append(nullptr, put ? "x-amz-content-sha256: UNSIGNED-PAYLOAD"
                                     : "x-amz-content-sha256: "
                                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The clock covers handle setup too. The multi handle is new in each call, so no connection
  // carries over from an earlier round.
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    CURL* e = curl_easy_init();
    std::string url = m.base() + "peer-" + tag + "/" + std::to_string(i);
    // libcurl copies string options, so url may go out of scope here. The header list is not
    // copied and must outlive every easy handle.
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(e, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (put) {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      // With no wait for a 100 Continue reply, the body follows the request headers at once.
      curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
      // Giving the size up front lets the request carry a Content-Length.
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
    // Returns early on socket activity, otherwise after 100 ms. It is skipped once nothing is
    // running, so the last pass adds no wait to the measured time.
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    long code = 0;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &code);
    // Both tests are needed: without CURLOPT_FAILONERROR, a transfer answered with 403 still ends
    // as CURLE_OK.
    if (msg->data.result != CURLE_OK || code != 200) std::fprintf(stderr, "peer transfer failed: %ld\n", code);
  }
  for (CURL* e : easies) {
    // Handles leave the multi handle before they are cleaned up, and the shared header list is
    // freed only after the last of them.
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
  // Declared outside the loop, so the printed peak spans the puts and gets of all rounds.
  std::atomic<int> in_flight{0}, peak{0};
  int rounds = 0;
  for (auto _ : state) {
    // A fresh tag gives each round its own keys, so its puts create new objects and its gets read
    // those same objects back.
    std::string tag = std::to_string(rounds++);
    auto timed = [&](bool put) {
      auto start = Clock::now();
      rt.block_on([&] {
        // The limit passed equals the item count, matching the peer, which adds all its transfers
        // before driving them.
        for_each_concurrent(items, count, [&](int i) {
          int now = ++in_flight;
          int seen = peak.load();
          // Raises peak to now without a lock. A failed exchange reloads seen: with now 5 and seen
          // 3, if another call stores 6 first, seen becomes 6 and the loop ends.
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
    // The puts must come first, since the gets read the keys they wrote. Times are summed over the
    // rounds, so the ratios compare totals.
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

constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs a program to its end; its standard output goes to `out`, its standard
// error to ours unless `quiet`. Returns the wall time, or a negative value
// when it failed.
double run_process(const std::vector<std::string>& argv, std::string* out = nullptr, bool quiet = false) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  // Started before fork, so process creation, exec and connection setup all count.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    if (quiet) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
    }
    // Descriptor 1 now holds the write end, so both original pipe descriptors can go.
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive until execvp replaces the
    // process image.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the non-zero code makes the parent return -1.
    _exit(127);
  }
  // The parent has to drop its write end first, or the read loop would never see end of file.
  close(pipefd[1]);
  // Output is drained before waitpid; waiting first could deadlock with a child blocked on a full
  // pipe.
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (out) *out = got;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), status);
    return -1;
  }
  return secs;
}

// Common start of a curl command, to which callers append the URL and transfer options. --fail
// turns an HTTP error into a non-zero exit, which run_process reports as -1.
std::vector<std::string> curl_signed(const Moto& m, const std::string& payload_hash) {
  return {"curl",
          "-sS",
          "--fail",
          "-o",
          "/dev/null",
          "--aws-sigv4",
          "aws:amz:us-east-1:s3",
          "--user",
          m.key + ":" + m.secret,
          "-H",
          "x-amz-content-sha256: " + payload_hash};
}

void BM_WholeProcessTransfers(benchmark::State& state) {
  // Set in the environment, so the child processes started by run_process inherit it.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  Moto moto;
  if (moto.port == 0) {
    state.SkipWithError("moto did not start");
    return;
  }
  auto config = HttpConnectorConfig::with_base_url(moto.base());
  config.credentials = HttpCredentials{moto.key, moto.secret, std::nullopt, "us-east-1", "s3"};
  auto conn = HttpConnector::build(std::move(config)).value();

  constexpr uint64_t kRange = 1 << 20;
  constexpr int kRanges = 100;
  constexpr uint64_t kBig = 256ull << 20;
  std::string pattern(kBig, '\0');
  // Marks the first byte of each 4096-byte page with the low 8 bits of its page number: i = 20,480
  // is page 5 and gets 5, and the values repeat after 256 pages.
  for (size_t i = 0; i < pattern.size(); i += 4096) pattern[i] = static_cast<char>(i >> 12);
  Bytes big = Bytes::copy_from(pattern);
  Runtime rt(4);
  bool seeded = rt.block_on([&] {
    return conn->put("whole/ranged", big.slice(0, kRange * kRanges), {}).has_value() &&
           conn->put("whole/big", big, {}).has_value();
  });
  if (!seeded) {
    state.SkipWithError("seeding moto failed");
    return;
  }
  // The put's source file.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kelvora-http-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "body").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child process opens it.
  std::ofstream(file, std::ios::binary).write(pattern.data(), static_cast<std::streamsize>(pattern.size()));
  pattern.clear();
  // clear() alone keeps the capacity; this asks for the 256 MiB to be given back before the timed
  // runs.
  pattern.shrink_to_fit();
  std::string curl_config = (dir / "ranges.curl").string();
  {
    // The enclosing block closes the stream, and so flushes the config, before curl reads it.
    std::ofstream cfg(curl_config);
    cfg << "parallel\nparallel-max = " << kRanges << "\n";
    for (int i = 0; i < kRanges; ++i) {
      // "next" starts a new option group, so the URL, range, signing and output options are
      // written again for each range.
      if (i > 0) cfg << "next\n";
      // HTTP ranges include their last byte, hence the - 1: i = 0 gives 0-1048575 and i = 99 gives
      // 103809024-104857599.
      cfg << "url = \"" << moto.base() << "whole/ranged\"\n"
          << "range = \"" << i * kRange << "-" << (i + 1) * kRange - 1 << "\"\n"
          << "output = \"/dev/null\"\nsilent\nshow-error\nfail\n"
          << "aws-sigv4 = \"aws:amz:us-east-1:s3\"\n"
          << "user = \"" << moto.key << ":" << moto.secret << "\"\n"
          << "header = \"x-amz-content-sha256: " << kEmptySha256 << "\"\n";
    }
  }
  const std::vector<std::string> ours_base = {KELVORA_HTTP_FETCH, moto.base(), moto.key, moto.secret};
  auto ours = [&](std::vector<std::string> tail, std::string* out = nullptr) {
    std::vector<std::string> argv = ours_base;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return run_process(argv, out);
  };
  auto curl = [&](const std::string& payload_hash, std::vector<std::string> tail) {
    std::vector<std::string> argv = curl_signed(moto, payload_hash);
    argv.insert(argv.end(), tail.begin(), tail.end());
    return run_process(argv);
  };

  double ranges_ours = 0, ranges_peer = 0, get_ours = 0, get_peer = 0, put_ours = 0, put_peer = 0;
  int peak = 0;
  bool failed = false;
  // A negative time from run_process marks the whole benchmark as failed. The loop still runs on,
  // so the cleanup below is reached.
  auto add = [&](double& sum, double secs) {
    if (secs < 0) failed = true;
    sum += secs;
  };
  for (auto _ : state) {
    std::string out;
    add(ranges_ours, ours({"ranges", "whole/ranged", std::to_string(kRanges), std::to_string(kRange)}, &out));
    // Skips the five characters of "peak ", so "peak 37" yields 37; the highest value of the
    // iterations is kept.
    if (out.starts_with("peak ")) peak = std::max(peak, std::atoi(out.c_str() + 5));
    // quiet discards curl's standard error, but a failure still shows through its exit status.
    add(ranges_peer, run_process({"curl", "-sS", "-K", curl_config}, nullptr, true));
    add(get_ours, ours({"get", "whole/big"}));
    add(get_peer, curl(kEmptySha256, {moto.base() + "whole/big"}));
    add(put_ours, ours({"put", "whole/put-ours", file}));
    add(put_peer, curl("UNSIGNED-PAYLOAD", {"--expect100-timeout", "0", "-T", file, moto.base() + "whole/put-peer"}));
  }
  // Removed before the failure check, so the early return leaves no 256 MiB file behind.
  std::filesystem::remove_all(dir);
  if (failed) {
    state.SkipWithError("a transfer failed");
    return;
  }
  std::printf("peak requests in flight in get_ranges (ours, 100 ranges, 4-worker runtime): %d\n", peak);
  kelvora::bench::report_ratio("get_ranges 100 x 1 MiB vs curl --parallel (target 0.7x)", ranges_ours, ranges_peer);
  kelvora::bench::report_ratio("256 MiB get vs curl -o /dev/null (target 0.8x)", get_ours, get_peer);
  kelvora::bench::report_ratio("256 MiB put vs curl -T (target 0.8x)", put_ours, put_peer);
}
BENCHMARK(BM_WholeProcessTransfers)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
