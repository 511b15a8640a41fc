/*
 * Reads a regular file whole in two steps: open records the size, and read_exact_checked compares
 * what it reads against it. Both work on the same descriptor, so a path renamed or replaced in
 * between does not change which file is read.
 */
#include "dataset/iter/fs_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "dataset/text_cat.h"

namespace kelvora::fs_read {
namespace {

// An EINTR from a signal is retried; other errors and short reads go back to the caller.
ssize_t read_retrying(int fd, uint8_t* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, out, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

Result<OpenFile, DatasetError> open(std::string label, std::string path) {
  auto fail = [&](const posix::SysError& e) {
    return DatasetError::connector(text::cat("read ", label, " ", path, ": ", e.text()));
  };
  auto fd = posix::open_path(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::unexpected(fail(fd.error()));
  const auto st = posix::stat_fd(fd->get());
  if (!st) return std::unexpected(fail(st.error()));
  // For a pipe or device st_size does not tell how many bytes will come, so the later size check
  // needs a regular file.
  if (!S_ISREG(st->st_mode)) return std::unexpected(fail(posix::SysError{posix::SysError::kNotRegular}));
  return OpenFile{std::move(*fd), std::move(label), std::move(path), static_cast<uint64_t>(st->st_size)};
}

Result<Bytes, DatasetError> read_exact_checked(Source source) {
  if (auto* held = std::get_if<Bytes>(&source)) return std::move(*held);
  OpenFile file = std::move(std::get<OpenFile>(source));
  auto os_error = [&](int code) {
    return DatasetError::connector(text::cat("read ", file.label, " ", file.path, ": ", posix::SysError{code}.text()));
  };
  // Matters where size_t is narrower than 64 bits: the cast below would cut the size short.
  if (file.size > SIZE_MAX) return std::unexpected(os_error(EFBIG));
  std::vector<uint8_t> buf(static_cast<size_t>(file.size));
  size_t filled = 0;
  while (filled < buf.size()) {
    // A read may return less than asked: of 10 bytes, a first read of 6 leaves 4 for the next.
    const ssize_t got = read_retrying(file.fd.get(), buf.data() + filled, buf.size() - filled);
    if (got < 0) return std::unexpected(os_error(errno));
    if (got == 0) {
      return std::unexpected(DatasetError::connector(text::cat(
          "read ", file.label, " ", file.path, ": file shrank below the ", file.size, " bytes its metadata reported")));
    }
    filled += static_cast<size_t>(got);
  }
  uint8_t probe = 0;
  const ssize_t extra = read_retrying(file.fd.get(), &probe, 1);
  if (extra < 0) return std::unexpected(os_error(errno));
  if (extra > 0) {
    return std::unexpected(DatasetError::connector(text::cat(
        "read ", file.label, " ", file.path, ": file grew past the ", file.size, " bytes its metadata reported")));
  }
  return Bytes(std::move(buf));
}

}  // namespace kelvora::fs_read
