// Our side of the whole-process comparisons in http_connector_bench: one
// connector call in a process of its own, on a 4-worker runtime, the way the
// curl peer runs as a process of its own.
//
//   kelvora_http_fetch BASE_URL KEY SECRET ranges PATH COUNT SIZE
//       get_ranges of COUNT consecutive ranges of SIZE bytes
//   kelvora_http_fetch BASE_URL KEY SECRET get PATH
//   kelvora_http_fetch BASE_URL KEY SECRET put PATH FILE
//       put of FILE's bytes, read whole first
//
// Prints "peak N", the most requests seen in flight, and exits 0 on success.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connector_http/http_connector.h"
#include "core/runtime.h"

namespace {

using namespace kelvora;

bool read_file(const char* name, std::vector<uint8_t>& out) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == out.size();
}

int usage() {
  std::fprintf(stderr,
               "usage: kelvora_http_fetch BASE_URL KEY SECRET ranges PATH COUNT SIZE | get PATH | put PATH FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return usage();
  std::string op = argv[4];
  const char* path = argv[5];
  auto config = HttpConnectorConfig::with_base_url(argv[1]);
  config.credentials = HttpCredentials{argv[2], argv[3], std::nullopt, "us-east-1", "s3"};
  auto built = HttpConnector::build(std::move(config));
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().display().c_str());
    return 1;
  }
  auto conn = *built;

  // Requests in flight, sampled from the connector's counters.
  std::atomic<bool> done{false};
  uint64_t peak = 0;
  std::thread sampler([&] {
    while (!done.load()) {
      const HttpStats& s = *conn->stats();
      uint64_t started = s.attempts_started.load();
      uint64_t completed = s.attempts_completed.load();
      if (started > completed) peak = std::max(peak, started - completed);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::string error;
  Runtime rt(4);
  rt.block_on([&] {
    if (op == "ranges" && argc == 8) {
      uint64_t count = std::strtoull(argv[6], nullptr, 10);
      uint64_t size = std::strtoull(argv[7], nullptr, 10);
      std::vector<ByteRange> ranges;
      for (uint64_t i = 0; i < count; ++i) ranges.push_back({i * size, (i + 1) * size});
      auto r = conn->get_ranges(path, ranges);
      if (!r) {
        error = r.error().display();
      } else {
        for (size_t i = 0; i < r->size(); ++i) {
          if ((*r)[i].size() != size) error = "range " + std::to_string(i) + " came back short";
        }
      }
    } else if (op == "get" && argc == 6) {
      auto r = conn->get(path, std::nullopt);
      if (!r) error = r.error().display();
    } else if (op == "put" && argc == 7) {
      std::vector<uint8_t> body;
      if (!read_file(argv[6], body)) {
        error = std::string("cannot read ") + argv[6];
        return;
      }
      auto r = conn->put(path, Bytes(std::move(body)), {});
      if (!r) error = r.error().display();
    } else {
      error = "bad arguments";
    }
  });
  done = true;
  sampler.join();
  if (!error.empty()) {
    std::fprintf(stderr, "kelvora_http_fetch %s: %s\n", op.c_str(), error.c_str());
    return error == "bad arguments" ? usage() : 1;
  }
  std::printf("peak %llu\n", static_cast<unsigned long long>(peak));
  return 0;
}
