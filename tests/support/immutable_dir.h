// A directory that refuses every new name in it, even to root: the failed
// naming step of a local-directory store's flush.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace kelvora::test {

// Sets or clears the immutable flag of directory `path`; false where the
// file system or the process's privileges do not allow it.
inline bool set_immutable_dir(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Makes a directory immutable for one scope; `active()` tells whether it is.
class ImmutableDir {
 public:
  explicit ImmutableDir(std::string path) : path_(std::move(path)), active_(set_immutable_dir(path_, true)) {}
  ~ImmutableDir() { release(); }
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;
  bool active() const { return active_; }
  void release() {
    if (active_) active_ = !set_immutable_dir(path_, false);
  }

 private:
  std::string path_;
  bool active_;
};

}  // namespace kelvora::test
