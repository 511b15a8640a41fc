// Shared pieces of the benchmarks that write many objects to a local store:
// a scratch directory, seeded bytes, a store that counts its puts in flight
// and a timed child process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"

namespace kelvora::bench {

inline std::string bench_base(std::string_view prefix) {
  const char* env = std::getenv("KELVORA_BENCH_DIR");
  std::string parent = env ? env : std::filesystem::exists("/var/tmp") ? "/var/tmp" : "/tmp";
  std::string tmpl = parent + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

inline std::string fresh_dir(const std::string& base, const std::string& name) {
  const std::string dir = base + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(v.data() + i, &x, 8);
  }
  return v;
}

// The store with a count of the puts in flight.
class InFlightConnector final : public Connector {
 public:
  explicit InFlightConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}
  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    const int now = ++in_flight_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    auto r = inner_->put(path, std::move(body), precondition);
    --in_flight_;
    return r;
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->get(path, range);
  }
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override {
    return inner_->get_stream(path);
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }
  ConnectorResult flush() override { return inner_->flush(); }
  int peak() const { return peak_.load(); }

 private:
  ConnectorHandle inner_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
};

inline double run_process(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s exited with %d\n", argv[0].c_str(), status);
    return -1;
  }
  return secs;
}

}  // namespace kelvora::bench
