// Shared pieces of the benchmarks that write many objects to a local store:
// a scratch directory, seeded bytes, a store that counts its puts in flight
// and a timed child process.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"

namespace kelvora::bench {

// The store, counting gets, gets in flight (and their peak) and bytes
// fetched.
class CountingStore final : public Connector {
 public:
  explicit CountingStore(ConnectorHandle inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    ++gets_;
    const int now = ++in_flight_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    auto got = inner_->get(path, range);
    --in_flight_;
    if (got) bytes_ += got->bytes.size();
    return got;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override { return inner_->head(path); }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  int peak() const { return peak_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  uint64_t gets() const { return gets_.load(); }
  void reset() {
    peak_ = 0;
    bytes_ = 0;
    gets_ = 0;
  }

 private:
  ConnectorHandle inner_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> gets_{0};
};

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

// The run's scratch directory (one per program, under bench_base's parent),
// made on first use and removed at exit.
inline const std::string& run_base(std::string_view prefix) {
  static const struct Base {
    std::string path;
    ~Base() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } base{bench_base(prefix)};
  return base.path;
}

// A fresh, empty directory `name` in the run's scratch directory.
inline std::string run_dir(std::string_view prefix, const std::string& name) {
  return fresh_dir(run_base(prefix), name);
}

// The regular files under `root`, as paths relative to it.
inline std::set<std::string> files_under(const std::filesystem::path& root) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), root).string());
  }
  return out;
}

// Files a run wrote into a store: paths relative to the store and bytes.
struct WrittenFiles {
  std::vector<std::pair<std::string, std::vector<char>>> files;
  uint64_t bytes = 0;
};

// The files under `root` that are not in `before`, lock files aside, read back.
inline WrittenFiles files_added(const std::filesystem::path& root, const std::set<std::string>& before) {
  WrittenFiles w;
  for (const std::string& rel : files_under(root)) {
    if (before.contains(rel) || rel.find(".lock") != std::string::npos) continue;
    std::ifstream f(root / rel, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    w.bytes += bytes.size();
    w.files.emplace_back(rel, std::move(bytes));
  }
  return w;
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

// Forwards to a backend; counts the bytes it hands back and the HEADs, and
// while recording keeps every range asked of each object.
class RangeRecordingConnector final : public Connector {
 public:
  explicit RangeRecordingConnector(ConnectorHandle inner) : inner_(std::move(inner)) {}

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override {
    return inner_->put(path, std::move(body), precondition);
  }
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override {
    auto r = inner_->get(path, range);
    if (r) {
      bytes_ += r->bytes.size();
      if (recording_) {
        std::lock_guard lock(mu_);
        recorded_[std::string(path)].push_back(range.value_or(ByteRange{0, r->bytes.size()}));
      }
    }
    return r;
  }
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override {
    auto r = inner_->get_ranges(path, ranges);
    if (r) {
      for (size_t i = 0; i < r->size(); ++i) {
        bytes_ += (*r)[i].size();
        if (recording_) {
          std::lock_guard lock(mu_);
          recorded_[std::string(path)].push_back(ByteRange{ranges[i].start, ranges[i].start + (*r)[i].size()});
        }
      }
    }
    return r;
  }
  Result<ObjectHead, ConnectorError> head(std::string_view path) override {
    ++heads_;
    return inner_->head(path);
  }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override { return inner_->list(prefix); }
  ConnectorResult delete_(std::string_view path) override { return inner_->delete_(path); }

  uint64_t take_bytes() { return bytes_.exchange(0); }
  uint64_t take_heads() { return heads_.exchange(0); }
  void record(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
    if (on) recorded_.clear();
  }
  std::map<std::string, std::vector<ByteRange>> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

 private:
  ConnectorHandle inner_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> heads_{0};
  std::mutex mu_;
  std::atomic<bool> recording_{false};
  std::map<std::string, std::vector<ByteRange>> recorded_;
};

// Runs `argv` with stdout discarded (stderr into `err_file` when given);
// the seconds it took, or -1 when it failed.
inline double run_process(const std::vector<std::string>& argv, const std::string& err_file = "") {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (!err_file.empty()) {
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
    }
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

// The plain peer of the blob writers: `count` files of `size` bytes cut from
// `all` written into `dir` (each synced with its directory when `synced`),
// then `b3sum` over them; the seconds.
inline double write_files_then_b3sum(const std::string& dir, const uint8_t* all, size_t count, size_t size,
                                     bool synced) {
  const auto start = std::chrono::steady_clock::now();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) std::abort();
  for (size_t i = 0; i < count; ++i) {
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    const uint8_t* p = all + i * size;
    size_t left = size;
    while (left > 0) {
      const ssize_t n = ::write(fd, p, left);
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<size_t>(n);
    }
    if (synced && (::fdatasync(fd) != 0 || ::fsync(dir_fd) != 0)) std::abort();
    ::close(fd);
  }
  ::close(dir_fd);
  if (run_process({"sh", "-c", "cd '" + dir + "' && exec b3sum -- *"}) < 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvora::bench
