// A small POSIX file layer for the local-directory store: owned descriptors,
// calls relative to a directory descriptor that never follow a final symbolic
// link, read and write loops that retry interrupted calls, and directory
// reading. Every descriptor is opened close-on-exec. Failures are values.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelvora::posix {

// A failed system call. `code` is the errno value, or kNulByte for a name
// holding a NUL byte, which cannot be passed to the system without silently
// naming another file.
struct SysError {
  static constexpr int kNulByte = -1;
  // Not a regular file (or directory) where file content is read.
  static constexpr int kNotRegular = -2;
  // The stream ended before the requested bytes were read.
  static constexpr int kUnexpectedEof = -3;

  int code = 0;

  bool is(int errno_value) const { return code == errno_value; }
  // "No such file or directory (os error 2)".
  std::string text() const;
};

template <class T>
using SysResult = Result<T, SysError>;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) of a whole path, following symbolic links.
SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode = 0);
// A directory named by a whole path, following symbolic links (the root).
SysResult<UniqueFd> open_dir_path(const std::string& path);

// The subdirectory `name` of the directory at `dir_path`, opened by its full
// path: links in `dir_path` are followed, a link at `name` fails.
SysResult<UniqueFd> open_dir_below(const std::string& dir_path, std::string_view name);

// openat(2) of one name in `dir`; a symbolic link there fails with ELOOP.
SysResult<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);
// openat2(2) of the relative path `relative` below `dir`, refusing any
// symbolic link on the way and any escape from `dir` (ENOSYS on kernels
// without openat2).
SysResult<UniqueFd> open_beneath(int dir, std::string_view relative, int flags);
// openat2(2) of the path `path` (absolute or from the working directory),
// refusing any symbolic link on the whole way (ENOSYS as above).
SysResult<UniqueFd> open_without_links(const std::string& path, int flags);
// The subdirectory `name` of `dir`. A symbolic link fails (ELOOP or ENOTDIR).
SysResult<UniqueFd> open_dir_at(int dir, std::string_view name);

SysResult<struct stat> stat_fd(int fd);
// Metadata of `name` in `dir`, not following a final symbolic link.
SysResult<struct stat> stat_at(int dir, std::string_view name);
SysResult<struct stat> stat_at(int dir, const char* name);
SysResult<struct stat> lstat_path(const std::string& path);
SysResult<struct stat> stat_path(const std::string& path);

// One read(2); 0 at the end of the file.
SysResult<size_t> read_some(int fd, uint8_t* buf, size_t n);
// Reads until n bytes or the end of the file; returns the count read.
SysResult<size_t> read_full(int fd, uint8_t* buf, size_t n);
// Reads exactly n bytes at `offset`; an earlier end of file is kUnexpectedEof.
SysResult<void> pread_exact(int fd, uint8_t* buf, size_t n, uint64_t offset);
SysResult<void> write_all(int fd, const uint8_t* data, size_t n);

SysResult<void> mkdir_at(int dir, std::string_view name, mode_t mode);
// Fails with EEXIST when `to` exists.
SysResult<void> link_at(int dir, std::string_view from, std::string_view to);
SysResult<void> rename_at(int dir, std::string_view from, std::string_view to);
SysResult<void> unlink_at(int dir, std::string_view name);
// Sets the access and modification times of `name` (never followed if a
// link) to now.
SysResult<void> touch_at(int dir, std::string_view name);

// Closes the descriptor, reporting the error close(2) gives (a deferred write
// failure); the descriptor is released either way.
SysResult<void> close_fd(UniqueFd& fd);

SysResult<void> fsync_fd(int fd);
SysResult<void> fdatasync_fd(int fd);
// Asks the kernel to begin writing the file's dirty pages back, without
// waiting for them or for the disk's cache: a later fdatasync then finds
// them written or in flight. Makes nothing durable.
void start_writeback(int fd);
// An exclusive flock(2) on the whole file, waiting until it is free.
SysResult<void> lock_exclusive(int fd);

// realpath(3): absolute, every symbolic link resolved.
SysResult<std::string> real_path(const std::string& path);
SysResult<std::string> current_dir();

// n bytes of fresh anonymous memory (at least 1), on huge pages where the
// system allows and faulted in up front: for large reads, where touching
// pages one at a time costs more than the copy itself.
SysResult<std::shared_ptr<uint8_t>> map_buffer(size_t n);

// Entries of an open directory, without "." and "..".
class DirReader {
 public:
  struct Entry {
    const char* name;    // valid until the next call
    unsigned char type;  // DT_* from the directory entry; DT_UNKNOWN when not given
  };

  static SysResult<DirReader> open(UniqueFd dir);
  DirReader(DirReader&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  ~DirReader();

  // The next entry; nullopt at the end.
  SysResult<std::optional<Entry>> next();
  int fd() const;

 private:
  explicit DirReader(DIR* dir) : dir_(dir) {}
  DIR* dir_;
};

// Test hook: called after every successful fsync (data_only false) and
// fdatasync (true) with the descriptor synced. Not for production use.
using SyncObserver = void (*)(int fd, bool data_only);
void set_sync_observer(SyncObserver observer);

}  // namespace kelvora::posix
