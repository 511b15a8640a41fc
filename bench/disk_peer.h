// Shared pieces of the benchmarks that run on a real disk: a scratch
// directory beside the build and the plain read-then-hash peer.
#pragma once

#include <blake3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kelvora::bench
