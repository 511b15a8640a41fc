/*
 * Wraps Linux file calls so that failures come back as SysError values and new descriptors as
 * UniqueFd. Helpers given a string name or path refuse an embedded NUL first, then make the call
 * and turn errno into a SysError at once. The open, read, write and lock loops start again on
 * EINTR. Calls relative to a directory borrow the caller's descriptor, while UniqueFd and
 * DirReader close what they own. The state shared between threads is the sync observer, which the
 * two sync helpers load after a successful sync.
 */
#include "connector/posix_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kelvora::posix {

namespace {

// Null means that nobody is told; being atomic, it can be set while other threads sync.
std::atomic<SyncObserver> g_sync_observer{nullptr};

// A name as the system takes it: NUL-terminated, refused when it holds a NUL.
class CName {
 public:
  // The copy supplies the terminator a string_view need not have. Without the NUL check "a\0b"
  // would reach the kernel as "a". The pointer from c_str() lives only as long as this object.
  explicit CName(std::string_view name) : text_(name), ok_(name.find('\0') == std::string_view::npos) {}
  bool ok() const { return ok_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  bool ok_;
};

// Must run directly after the failed call, before another library call can overwrite errno.
SysError last_error() { return SysError{errno}; }
SysError nul_error() { return SysError{SysError::kNulByte}; }

}  // namespace

// The class's own codes are negative and so cannot clash with errno values; they are answered
// before strerror_r, which knows only errno.
std::string SysError::text() const {
  switch (code) {
    case kNulByte: return "file name contained an unexpected NUL byte";
    case kNotRegular: return "not a regular file";
    case kUnexpectedEof: return "failed to fill whole buffer";
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(code) + ")";
}

// Takes ownership of `fd`. The old descriptor is closed first, so `fd` must not be the one already
// held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // close(2) releases the descriptor even when it reports an error
  fd_ = fd;
}

// `mode` matters only when `flags` can create a file.
SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) return std::unexpected(nul_error());
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

SysResult<UniqueFd> open_dir_path(const std::string& path) { return open_path(path, O_RDONLY | O_DIRECTORY); }

SysResult<UniqueFd> open_dir_below(const std::string& dir_path, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(nul_error());
  std::string path = dir_path;
  if (!path.ends_with('/')) path += '/';
  path.append(name);
  // O_NOFOLLOW governs the last component alone, which is why links inside dir_path still resolve
  // while one at `name` fails.
  return open_path(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

namespace {

SysResult<UniqueFd> open_resolved(int dir, std::string_view path, int flags, uint64_t resolve) {
  CName c(path);
  if (!c.ok()) return std::unexpected(nul_error());
  // Zeroed because openat2 rejects non-zero fields it does not expect; `mode` has to be 0 when no
  // file is created.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, c.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

}  // namespace

SysResult<UniqueFd> open_beneath(int dir, std::string_view relative, int flags) {
  // RESOLVE_BENEATH refuses absolute paths and a ".." that climbs out of `dir`; "a/../b" stays
  // inside and is allowed.
  return open_resolved(dir, relative, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

SysResult<UniqueFd> open_without_links(const std::string& path, int flags) {
  return open_resolved(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

SysResult<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
  CName c(name);
  if (!c.ok()) return std::unexpected(nul_error());
  for (;;) {
    // O_NOFOLLOW does not cover earlier components, so `name` should be a single one: in "a/b" a
    // link at "a" would be followed.
    int fd = ::openat(dir, c.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

SysResult<UniqueFd> open_dir_at(int dir, std::string_view name) { return open_at(dir, name, O_RDONLY | O_DIRECTORY); }

SysResult<struct stat> stat_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  return st;
}

// Takes a string that is already terminated, such as DirReader::Entry::name, so it needs neither a
// copy nor a NUL check.
SysResult<struct stat> stat_at(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return st;
}

SysResult<struct stat> stat_at(int dir, std::string_view name) {
  CName c(name);
  if (!c.ok()) return std::unexpected(nul_error());
  return stat_at(dir, c.c_str());
}

SysResult<struct stat> lstat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(nul_error());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

SysResult<struct stat> stat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(nul_error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

SysResult<size_t> read_some(int fd, uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Reaching the end early is not an error: for n = 10, reads of 6, 3 and 0 bytes answer 9. Callers
// must compare the count.
SysResult<size_t> read_full(int fd, uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = KV_TRY(read_some(fd, buf + done, n - done));
    if (got == 0) break;
    done += got;
  }
  return done;
}

SysResult<void> pread_exact(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    uint64_t at = offset + done;
    // off_t is signed, so a larger offset would turn negative in the cast below.
    if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(SysError{EINVAL});
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(at));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (r == 0) return std::unexpected(SysError{SysError::kUnexpectedEof});
    done += static_cast<size_t>(r);
  }
  return {};
}

// Writes at the descriptor's current position. After a failure a leading part of the data may
// already be in the file.
SysResult<void> write_all(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd, data + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero return makes no progress; treating it as an error keeps the loop from spinning.
    if (r == 0) return std::unexpected(SysError{EIO});
    done += static_cast<size_t>(r);
  }
  return {};
}

SysResult<void> mkdir_at(int dir, std::string_view name, mode_t mode) {
  CName c(name);
  if (!c.ok()) return std::unexpected(nul_error());
  if (::mkdirat(dir, c.c_str(), mode) != 0) return std::unexpected(last_error());
  return {};
}

// Flags of 0 link a symbolic link itself instead of its target.
SysResult<void> link_at(int dir, std::string_view from, std::string_view to) {
  CName f(from), t(to);
  if (!f.ok() || !t.ok()) return std::unexpected(nul_error());
  if (::linkat(dir, f.c_str(), dir, t.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

// Unlike link_at, replaces an existing `to`, in one atomic step.
SysResult<void> rename_at(int dir, std::string_view from, std::string_view to) {
  CName f(from), t(to);
  if (!f.ok() || !t.ok()) return std::unexpected(nul_error());
  if (::renameat(dir, f.c_str(), dir, t.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

SysResult<void> unlink_at(int dir, std::string_view name) {
  CName c(name);
  if (!c.ok()) return std::unexpected(nul_error());
  if (::unlinkat(dir, c.c_str(), 0) != 0) return std::unexpected(last_error());
  return {};
}

SysResult<void> touch_at(int dir, std::string_view name) {
  CName c(name);
  if (!c.ok()) return std::unexpected(nul_error());
  if (::utimensat(dir, c.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return {};
}

// The descriptor is released before the close, so the destructor cannot close a number that
// another thread may have been given since. EINTR counts as success because Linux has freed the
// descriptor by then.
SysResult<void> close_fd(UniqueFd& fd) {
  if (::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

SysResult<void> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(last_error());
  if (SyncObserver o = g_sync_observer.load()) o(fd, false);
  return {};
}

SysResult<void> fdatasync_fd(int fd) {
  if (::fdatasync(fd) != 0) return std::unexpected(last_error());
  if (SyncObserver o = g_sync_observer.load()) o(fd, true);
  return {};
}

// A length of 0 means up to the end of the file. The result is dropped because this is only a head
// start.
void start_writeback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// The lock belongs to the open file description: it ends when its last descriptor closes, and two
// separate opens exclude each other even in one process.
SysResult<void> lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return {};
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

SysResult<std::string> real_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(nul_error());
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_error());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

SysResult<std::string> current_dir() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::unexpected(last_error());
  std::string out(cwd);
  std::free(cwd);
  return out;
}

SysResult<std::shared_ptr<uint8_t>> map_buffer(size_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  // Leaving two huge pages of headroom keeps both the rounding and the extra page below from
  // overflowing. For n = 3 MiB, `used` is 4 MiB and `len` 6 MiB.
  if (n == 0 || n > std::numeric_limits<size_t>::max() - 2 * kHuge) return std::unexpected(SysError{ENOMEM});
  const size_t used = (n + kHuge - 1) / kHuge * kHuge;
  // Room to start on a huge-page boundary.
  const size_t len = used + kHuge;
  void* base = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(last_error());
  auto addr = reinterpret_cast<uintptr_t>(base);
  // Rounds up to a 2 MiB boundary: a base at 5 MiB starts at 6 MiB, and the 4 MiB used there end
  // at 10 MiB, inside the mapping's end at 11 MiB.
  auto* start = reinterpret_cast<uint8_t*>((addr + kHuge - 1) / kHuge * kHuge);
  // Both are hints; without them the pages come one fault at a time.
  (void)::madvise(start, used, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(start, used, MADV_POPULATE_WRITE);
#endif
  // The deleter unmaps from `base`, since `start` may lie inside the mapping.
  return std::shared_ptr<uint8_t>(start, [base, len](uint8_t*) { ::munmap(base, len); });
}

SysResult<DirReader> DirReader::open(UniqueFd dir) {
  // On failure `dir` still owns the descriptor and closes it on return.
  DIR* d = ::fdopendir(dir.get());
  if (d == nullptr) return std::unexpected(last_error());
  dir.release();  // owned by the DIR stream now
  return DirReader(d);
}

DirReader::~DirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

SysResult<std::optional<DirReader::Entry>> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return std::optional<Entry>();
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    return std::optional<Entry>(Entry{n, e->d_type});
  }
}

// Borrowed from the stream, which closes it; callers must not.
int DirReader::fd() const { return ::dirfd(dir_); }

void set_sync_observer(SyncObserver observer) { g_sync_observer.store(observer); }

}  // namespace kelvora::posix
