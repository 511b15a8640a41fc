// Shared pieces of the benchmarks that run on a real disk: a scratch
// directory beside the build and the plain read-then-hash peers.
#pragma once

#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"

namespace kelvora::bench {

// A directory beside the build (a real disk, not tmpfs), removed at exit.
class BenchDir {
 public:
  explicit BenchDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::current_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole file read with plain read(2) calls, then hashed; false on any
// failure.
inline bool read_and_hash(const std::string& file, std::vector<uint8_t>& buffer, std::array<uint8_t, 32>& digest) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return false;
  }
  buffer.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, buffer.data(), buffer.size());
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return true;
}

// Fills `buf` from `fd` at `offset`; aborts on a short or failed read.
inline void pread_all(int fd, uint64_t offset, std::vector<uint8_t>& buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

// The plain peer of a verified multi-range read: each file opened, each
// range read into a fresh buffer with pread and hashed with BLAKE3.
inline void pread_ranges_then_hash(const std::vector<std::pair<std::string, std::vector<ByteRange>>>& files) {
  std::array<uint8_t, BLAKE3_OUT_LEN> digest{};
  for (const auto& [path, list] : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (const ByteRange& r : list) {
      std::vector<uint8_t> buf(r.end - r.start);
      pread_all(fd, r.start, buf);
      blake3_hasher h;
      blake3_hasher_init(&h);
      blake3_hasher_update(&h, buf.data(), buf.size());
      blake3_hasher_finalize(&h, digest.data(), BLAKE3_OUT_LEN);
      benchmark::DoNotOptimize(digest.data());
    }
    ::close(fd);
  }
}

}  // namespace kelvora::bench
