// A full disk, for one scope of a test: writes past `bytes` fail with EFBIG
// in this process (RLIMIT_FSIZE, with SIGXFSZ ignored so the write returns
// the error instead of killing the process). The limit and the signal's
// handling are restored on exit.
#pragma once

#include <sys/resource.h>

#include <csignal>

#include "core/panic.h"

namespace kelvora::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) panic("getrlimit(RLIMIT_FSIZE) failed");
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) panic("setrlimit(RLIMIT_FSIZE) failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*handler_)(int) = SIG_DFL;
};

}  // namespace kelvora::test
