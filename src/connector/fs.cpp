#include "connector/fs.h"

#include <dirent.h>
#include <fcntl.h>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "connector/fs_staging.h"
#include "connector/fs_walk.h"
#include "core/debug.h"
#include "core/hasher.h"

namespace kelvora {

using posix::SysError;
using posix::UniqueFd;

using fs_detail::create_temp;
using fs_detail::DirChain;
using fs_detail::hash_file;
using fs_detail::join_path;
using fs_detail::name_if_free;
using fs_detail::open_chain_direct;
using fs_detail::quoted;
using fs_detail::Refresh;
using fs_detail::refresh_existing;
using fs_detail::split_relative;
using fs_detail::step_error;
using fs_detail::walk;
using fs_detail::WalkFailure;
using fs_detail::write_back_early;

// The barrier fans out as far as the header says.
static_assert(FsConnector::kBarrierSyncsInFlight == fs_detail::kBarrierSyncsInFlight);

namespace {

constexpr size_t kReadStep = size_t{1} << 20;
constexpr size_t kMapThreshold = size_t{4} << 20;
// Whole reads from this size on hash on a TBB worker while reading.
constexpr size_t kOverlapMin = size_t{8} << 20;
constexpr size_t kMaxBuffer = static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max());

// ---- texts ---------------------------------------------------------------------

// The byte taken as the character U+0000..U+00FF, in single quotes.
std::string quoted_char(uint8_t byte) {
  std::string out = "'";
  escape_debug_char(byte, out);
  out += '\'';
  return out;
}

ConnectorError symlink_error(std::string_view component) {
  return ConnectorError::backend("object path component " + quoted(component) +
                                 " is a symlink; a symlink inside the connector root makes one object "
                                 "addressable by two paths, which breaks CAS exclusion");
}

ETag length_etag(uint64_t size) { return ETag{"len-" + std::to_string(size)}; }

// ---- paths ---------------------------------------------------------------------

// Components of an absolute path, for prefix tests.
std::vector<std::string_view> absolute_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && !(c == "." && i != 0)) out.push_back(c);
    i = j + 1;
  }
  return out;
}

bool starts_with_components(std::string_view path, std::string_view base) {
  if (path.starts_with('/') != base.starts_with('/')) return false;
  auto p = absolute_components(path);
  auto b = absolute_components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

// The path without its last component; none for "/" or a single name.
std::optional<std::string> lexical_parent(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(path.substr(0, slash));
}

// `root` made absolute against `cwd`, without "." components or repeated and
// trailing separators; ".." and symbolic links are kept.
std::string absolute_root(std::string_view root, std::string_view cwd) {
  std::string joined = root.starts_with('/') ? std::string(root) : std::string(cwd) + "/" + std::string(root);
  std::string out;
  for (std::string_view c : absolute_components(joined)) {
    if (c == ".") continue;
    out += '/';
    out.append(c);
  }
  return out.empty() ? "/" : out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Appends `name` to a listing key: bytes that are not UTF-8 become U+FFFD
// (one per maximal ill-formed subsequence), backslashes become '/'.
void append_key_component(std::string& out, std::string_view name) {
  static constexpr char kReplacement[] = "\xef\xbf\xbd";
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; })) {
    size_t from = out.size();
    out.append(name);
    std::replace(out.begin() + static_cast<ptrdiff_t>(from), out.end(), '\\', '/');
    return;
  }
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint8_t>(name[k]); };
  while (i < name.size()) {
    uint8_t c = byte(i);
    if (c < 0x80) {
      out += c == '\\' ? '/' : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < name.size(); ++k) {
      uint8_t cc = byte(i + k);
      bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xbf);
      if (!ok) break;
    }
    if (k == len) {
      out.append(name.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
}

// ---- buffers and reads ---------------------------------------------------------

struct Buffer {
  std::shared_ptr<uint8_t> data;
  size_t size = 0;
};

// Room for n bytes, uninitialised below kMapThreshold. Failure to get the
// memory is an error value, not a panic: n comes from a file's length.
posix::SysResult<Buffer> alloc_buffer(uint64_t n) {
  if (n > kMaxBuffer) return std::unexpected(SysError{ENOMEM});
  Buffer b;
  b.size = static_cast<size_t>(n);
  if (n == 0) return b;
  if (n >= kMapThreshold) {
    b.data = KV_TRY(posix::map_buffer(b.size));
    return b;
  }
  uint8_t* p = new (std::nothrow) uint8_t[b.size];
  if (p == nullptr) return std::unexpected(SysError{ENOMEM});
  b.data = std::shared_ptr<uint8_t>(p, std::default_delete<uint8_t[]>());
  return b;
}

Bytes to_bytes(Buffer buf, size_t len) {
  if (len == 0) return Bytes();
  const uint8_t* p = buf.data.get();
  return Bytes(std::shared_ptr<const void>(std::move(buf.data)), p, len);
}

struct ReadAll {
  Bytes bytes;
  bool over_limit = false;
};

// Reads up to n bytes of `fd` into buf, stopping early at the end of the
// file, and feeds them to the hasher (if any) in order; returns the count
// read. A read that returns fewer bytes than asked and leaves the count at
// `end_at` (the size the file had when opened) has met the end, so no read of
// nothing follows to confirm it; any other short read reads on. From
// kOverlapMin bytes on, a TBB task hashes what has arrived while this thread
// reads on, so a whole read costs about the longer of reading and hashing
// rather than their sum. The task only hashes (the reads stay on this
// thread) and never waits: when it catches up with the reads it ends, and
// the next read starts another.
posix::SysResult<size_t> read_hashing(int fd, uint8_t* buf, size_t n, Blake3Hasher* hasher, uint64_t end_at) {
  size_t len = 0;
  if (n < kOverlapMin || hasher == nullptr) {
    while (len < n) {
      const size_t want = std::min(n - len, kReadStep);
      size_t got = KV_TRY(posix::read_some(fd, buf + len, want));
      if (got == 0) break;
      if (hasher != nullptr) hasher->update(ByteView(buf + len, got));
      len += got;
      if (got < want && len == end_at) break;
    }
    return len;
  }
  std::mutex mutex;
  size_t ready = 0;      // bytes read so far; guarded by mutex
  bool hashing = false;  // a task is hashing; guarded by mutex
  size_t hashed = 0;     // touched only by the one task running
  tbb::task_group group;
  auto hash_arrived = [&] {
    for (;;) {
      size_t upto;
      {
        std::lock_guard lock(mutex);
        if (hashed == ready) {
          hashing = false;
          return;
        }
        upto = ready;
      }
      hasher->update(ByteView(buf + hashed, upto - hashed));
      hashed = upto;
    }
  };
  posix::SysResult<void> status;
  tbb::this_task_arena::isolate([&] {
    while (len < n) {
      const size_t want = std::min(n - len, kReadStep);
      auto got = posix::read_some(fd, buf + len, want);
      if (!got) {
        status = std::unexpected(got.error());
        break;
      }
      if (*got == 0) break;
      len += *got;
      {
        std::lock_guard lock(mutex);
        ready = len;
        if (!hashing) {
          hashing = true;
          group.run(hash_arrived);
        }
      }
      if (*got < want && len == end_at) break;
    }
    // The task reads buf and feeds the hasher: it ends before either is
    // handed back, also after a failed read.
    group.wait();
  });
  if (!status) return std::unexpected(status.error());
  return len;
}

// Reads `fd` to its end into one buffer sized for `expected` bytes (grown if
// the file turns out longer), feeding the hasher (if any) as it goes. Reads at
// most limit + 1 bytes; over_limit tells whether more than `limit` were there.
posix::SysResult<ReadAll> read_to_end(int fd, uint64_t expected, uint64_t limit, Blake3Hasher* hasher) {
  const uint64_t stop = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
  // One byte past the expected size, so that the read which fills the
  // expected bytes also shows whether the file ends there.
  const uint64_t room = expected < stop ? expected + 1 : stop;
  Buffer buf = KV_TRY(alloc_buffer(room));
  size_t len = KV_TRY(read_hashing(fd, buf.data.get(), buf.size, hasher, expected));
  // Full: look for bytes past the expected end, growing the buffer.
  while (len == buf.size && len != stop) {
    uint8_t probe[16384];
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof probe, stop - len));
    size_t got = KV_TRY(posix::read_some(fd, probe, want));
    if (got == 0) break;
    if (hasher != nullptr) hasher->update(ByteView(probe, got));
    uint64_t grown = std::max<uint64_t>({uint64_t{len} * 2, uint64_t{len} + got, 65536});
    Buffer bigger = KV_TRY(alloc_buffer(std::min(grown, stop)));
    if (len != 0) std::memcpy(bigger.data.get(), buf.data.get(), len);
    std::memcpy(bigger.data.get() + len, probe, got);
    len += got;
    buf = std::move(bigger);
    len += KV_TRY(read_hashing(fd, buf.data.get() + len, buf.size - len, hasher, std::numeric_limits<uint64_t>::max()));
  }
  return ReadAll{to_bytes(std::move(buf), len), len > limit};
}

posix::SysResult<Bytes> read_range(int fd, uint64_t start, uint64_t n) {
  Buffer buf = KV_TRY(alloc_buffer(n));
  KV_TRY(posix::pread_exact(fd, buf.data.get(), buf.size, start));
  size_t len = buf.size;
  return to_bytes(std::move(buf), len);
}

std::optional<uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return std::nullopt;
  uint64_t ms;
  if (__builtin_mul_overflow(static_cast<uint64_t>(st.st_mtim.tv_sec), uint64_t{1000}, &ms)) return std::nullopt;
  if (__builtin_add_overflow(ms, static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000, &ms)) return std::nullopt;
  return ms;
}

// Objects are regular files; reading a pipe or device could block or never end.
bool readable_kind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

// Yields the file in reads of at most kStreamChunk bytes through one
// descriptor, so a concurrent replacement does not affect it.
class FsStream final : public ByteStream {
 public:
  explicit FsStream(UniqueFd fd) : fd_(std::move(fd)) {}
  std::optional<Result<Bytes, ConnectorError>> next() override {
    if (!fd_) return std::nullopt;
    auto buf = alloc_buffer(FsConnector::kStreamChunk);
    if (!buf) return finish(buf.error());
    auto got = posix::read_some(fd_.get(), buf->data.get(), buf->size);
    if (!got) return finish(got.error());
    if (*got == 0) {
      fd_.reset();
      return std::nullopt;
    }
    return Result<Bytes, ConnectorError>(to_bytes(std::move(*buf), *got));
  }

 private:
  std::optional<Result<Bytes, ConnectorError>> finish(const SysError& e) {
    fd_.reset();
    return Result<Bytes, ConnectorError>(std::unexpected(step_error("stream read", e)));
  }
  UniqueFd fd_;
};

}  // namespace

// ---- opening and paths -------------------------------------------------------------

Result<std::shared_ptr<FsConnector>, FsRootError> FsConnector::open_root(std::string_view root) {
  auto st = posix::stat_path(std::string(root));
  if (root.empty() || !st || !S_ISDIR(st->st_mode)) return std::unexpected(FsRootError::not_found(root));
  std::string cwd;
  if (!root.starts_with('/')) {
    auto dir = posix::current_dir();
    if (!dir) {
      return std::unexpected(FsRootError::other("FsConnector root cannot be made absolute: " + std::string(root) +
                                                ": " + dir.error().text()));
    }
    cwd = std::move(*dir);
  }
  return std::shared_ptr<FsConnector>(new FsConnector(absolute_root(root, cwd)));
}

Result<std::string, ConnectorError> FsConnector::relative_path(std::string_view object_path) {
  std::string_view rest = object_path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty())
    return std::unexpected(ConnectorError::backend("empty object path (given " + quoted(object_path) + ")"));

  std::string relative;
  std::string_view first;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view c = rest.substr(i, j - i);
    bool leading = i == 0;
    i = j + 1;
    if (c.empty() || (c == "." && !leading)) continue;
    if (c == "." || c == "..") {
      return std::unexpected(
          ConnectorError::backend("object path " + quoted(object_path) +
                                  " escapes the connector root: only ordinary path components are allowed"));
    }
    if (relative.empty()) {
      first = c;
    } else {
      relative += '/';
    }
    relative.append(c);
  }

  for (char ch : rest) {
    auto b = static_cast<uint8_t>(ch);
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) {
      return std::unexpected(ConnectorError::backend(
          "object path " + quoted(object_path) + " contains " + quoted_char(b) +
          ": paths must be lowercase ASCII, because on a case-insensitive filesystem two spellings would be one "
          "file with two different CAS locks"));
    }
  }

  if (ascii_iequal(first, kLockDirName)) {
    return std::unexpected(ConnectorError::backend("object path " + quoted(object_path) +
                                                   " is inside the reserved connector directory `" +
                                                   std::string(kLockDirName) + "`"));
  }
  return relative;
}

std::string FsConnector::file_path_of(std::string_view relative) const {
  std::string out = root_;
  if (!out.ends_with('/')) out += '/';
  out.append(relative);
  return out;
}

Result<void, ConnectorError> FsConnector::check_no_symlinks(std::string_view relative) const {
  std::string path = root_;
  for (std::string_view c : split_relative(relative)) {
    if (!path.ends_with('/')) path += '/';
    path.append(c);
    auto st = posix::lstat_path(path);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(symlink_error(c));
  }
  return {};
}

Result<void, ConnectorError> FsConnector::check_contained(const std::string& file_path) const {
  auto canonical_root = posix::real_path(root_);
  if (!canonical_root) {
    return std::unexpected(
        ConnectorError::backend("cannot canonicalize connector root: " + canonical_root.error().text()));
  }
  std::string probe = file_path;
  std::string resolved;
  for (;;) {
    auto r = posix::real_path(probe);
    if (r) {
      resolved = std::move(*r);
      break;
    }
    auto parent = lexical_parent(probe);
    if (!parent || !starts_with_components(*parent, root_)) return {};
    probe = std::move(*parent);
  }
  if (!starts_with_components(resolved, *canonical_root)) {
    return std::unexpected(ConnectorError::backend(
        "object path resolves outside the connector root via a symlink: path=" + quoted(file_path) +
        ", resolved=" + quoted(resolved) + ", root=" + quoted(*canonical_root)));
  }
  return {};
}

Result<FsConnector::Resolved, ConnectorError> FsConnector::resolve(std::string_view object_path) const {
  std::string relative = KV_TRY(relative_path(object_path));
  std::string file_path = file_path_of(relative);
  KV_TRY(check_contained(file_path));
  KV_TRY(check_no_symlinks(relative));
  return Resolved{std::move(file_path), std::move(relative)};
}

// ---- locks and temporary names ---------------------------------------------------

std::string FsConnector::lock_file_name(std::string_view relative) {
  return Multihash::hash_bytes(as_bytes(relative)).to_base32() + ".lock";
}

namespace {

// The locked lock file of `relative` in the lock directory `dir`.
Result<UniqueFd, ConnectorError> lock_in(int dir, std::string_view relative) {
  // Never truncated: the file only carries the lock. O_NONBLOCK keeps a pipe
  // planted under the lock name from blocking the open.
  auto file = posix::open_at(dir, FsConnector::lock_file_name(relative), O_WRONLY | O_CREAT | O_NONBLOCK, 0666);
  if (!file) return std::unexpected(step_error("open lock", file.error()));
  auto locked = posix::lock_exclusive(file->get());
  if (!locked) return std::unexpected(step_error("lock", locked.error()));
  return std::move(*file);
}

}  // namespace

Result<ObjectLock, ConnectorError> FsConnector::lock_object(const std::string& root, std::string_view relative) {
  // The lock directory is made once: it is opened by its full path first.
  if (auto dir = posix::open_dir_below(root, kLockDirName)) return ObjectLock(KV_TRY(lock_in(dir->get(), relative)));
  auto root_fd = posix::open_dir_path(root);
  if (!root_fd) return std::unexpected(step_error("mkdir for lock", root_fd.error()));
  auto made = posix::mkdir_at(root_fd->get(), kLockDirName, 0777);
  if (!made && !made.error().is(EEXIST)) return std::unexpected(step_error("mkdir for lock", made.error()));
  auto dir = posix::open_dir_at(root_fd->get(), kLockDirName);
  if (!dir) return std::unexpected(step_error("mkdir for lock", dir.error()));
  return ObjectLock(KV_TRY(lock_in(dir->get(), relative)));
}

std::string FsConnector::temp_file_name(std::string_view file_name, std::string_view etag, uint64_t pid,
                                        uint64_t counter) {
  return fs_detail::temp_file_name(file_name, etag, pid, counter);
}

uint64_t FsConnector::temp_counter() { return fs_detail::temp_counter(); }

std::optional<Multihash> FsConnector::temp_file_etag(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? key : key.substr(slash + 1);
  constexpr std::string_view kMark = ".tmp-";
  const size_t mark = leaf.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = leaf.substr(mark + kMark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto etag = Multihash::parse_base32(rest.substr(0, dash));
  if (!etag) return std::nullopt;
  rest.remove_prefix(dash + 1);
  auto number = [&rest](bool last) {
    const size_t end = last ? rest.size() : rest.find('-');
    if (end == 0 || end == std::string_view::npos || end > 20) return false;
    for (char c : rest.substr(0, end)) {
      if (c < '0' || c > '9') return false;
    }
    rest.remove_prefix(last ? end : end + 1);
    return true;
  };
  if (!number(false) || !number(true)) return std::nullopt;
  return *etag;
}

// ---- durability ---------------------------------------------------------------------

FsConnector::FsConnector(std::string root)
    : root_(std::move(root)), staging_(std::make_shared<fs_detail::WriteStaging>(root_)) {}

ConnectorResult FsConnector::flush() {
  std::lock_guard guard(put_mutex_);
  KV_TRY(staging_->sync_written_locked());
  return staging_->barrier_locked();
}

size_t FsConnector::staged_count() const { return staging_->staged_count(); }

// ---- put --------------------------------------------------------------------------

Result<PutOutcome, ConnectorError> FsConnector::put_staged(const std::string& relative, const Bytes& body,
                                                           const std::string& etag, bool name_last) {
  if (auto known = staging_->early_outcome(relative)) return std::move(*known);
  if (auto held = staging_->put_held(relative, body, etag, name_last)) return *held;
  const std::string_view leaf = fs_detail::leaf_of(relative);

  auto components = split_relative(relative);
  std::span<const std::string_view> dirs(components.data(), components.size() - 1);

  // A present object is refreshed and its data synced at the barrier. Where
  // a directory on the way is missing (no link before it), so is the
  // object: the walk that makes the directories follows at once.
  bool replace = false;
  bool missing = false;
  std::optional<DirChain> direct = open_chain_direct(root_, relative, dirs.size(), missing);
  Result<DirChain, Refusal> found = std::unexpected(Refusal{std::nullopt, SysError{ENOENT}});
  if (direct) {
    found = std::move(*direct);
  } else if (!missing) {
    found = reach(relative, dirs, false, false, CheckOrder::LinksFirst);
  }
  if (found) {
    auto st = posix::stat_at(found->parent(), leaf);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(refuse_link(relative, leaf, CheckOrder::LinksFirst));
    if (st) {
      staging_->note_found(relative);
      if (refresh_existing(found->parent(), leaf, etag) != Refresh::Replace) return PutOutcome::already_exists();
      replace = true;
    }
  } else if (found.error().refused) {
    return std::unexpected(std::move(*found.error().refused));
  }
  DirChain chain = KV_TRY(chain_for_write(std::move(found), relative, dirs, false));
  return staging_->put_in(std::move(chain), relative, body, etag, replace, name_last);
}

Result<PutOutcome, ConnectorError> FsConnector::put(std::string_view path, Bytes body,
                                                    const PutPrecondition& precondition) {
  std::string relative = KV_TRY(relative_path(path));
  // The link check before any lock, so that a refused path leaves no lock
  // file. Without if-match no lock is taken and the walk under put_mutex_
  // below decides alone, with the same errors in the same order.
  if (precondition.if_match) KV_TRY(check_no_symlinks(relative));
  // The tag depends only on the body: hash before serialising on put_mutex_,
  // unless the writer has just hashed it.
  const std::string etag =
      (precondition.body_address ? *precondition.body_address : Multihash::hash_bytes(body)).to_base32();
  const bool conditional = precondition.if_match.has_value() || precondition.if_none_match;
  // Staged puts take no connector-wide lock: only the next barrier orders them.
  if (precondition.staged && precondition.if_none_match && !precondition.if_match) {
    return put_staged(relative, body, etag, precondition.name_last);
  }

  std::unique_lock guard(put_mutex_);
  // Declared after the guard: released first.
  std::optional<ObjectLock> object_lock;
  if (precondition.if_match) object_lock.emplace(KV_TRY(lock_object(root_, relative)));

  // The path checks again, now under the locks: the walk below opens every
  // directory without following a link, so it passes exactly when both
  // checks pass; where it meets a link, the checks themselves report it.
  relative = KV_TRY(relative_path(path));
  auto components = split_relative(relative);
  const std::string_view leaf = components.back();
  std::span<const std::string_view> dirs(components.data(), components.size() - 1);

  // Does the object exist? Any failure short of a symbolic link means no.
  // Only a compare-and-swap syncs the directories above the object's own.
  const bool keep = precondition.if_match.has_value();
  bool present = false;
  bool missing = false;
  std::optional<DirChain> direct;
  if (!keep) direct = open_chain_direct(root_, relative, dirs.size(), missing);
  auto found = direct ? Result<DirChain, Refusal>(std::move(*direct))
                      : reach(relative, dirs, false, keep, CheckOrder::LinksFirst);
  if (found) {
    auto st = posix::stat_at(found->parent(), leaf);
    if (st && S_ISLNK(st->st_mode)) return std::unexpected(refuse_link(relative, leaf, CheckOrder::LinksFirst));
    present = st.has_value();
  } else if (found.error().refused) {
    return std::unexpected(std::move(*found.error().refused));
  }

  if (!present && precondition.if_match) return PutOutcome::cas_failed();
  // Set when the object is present with this very body but its time could
  // not be refreshed: the write below replaces it with the same bytes.
  bool replace_same = false;
  // A staged object is present to this connector.
  if (!present && precondition.if_none_match && staging_->staged_file(relative)) return PutOutcome::already_exists();
  if (present && precondition.if_none_match) {
    // The name may be another writer's, not yet durable: the next flush
    // covers its entry and its data too.
    staging_->note_found(relative);
    if (refresh_existing(found->parent(), leaf, etag) != Refresh::Replace) return PutOutcome::already_exists();
    replace_same = true;
  }
  if (present && precondition.if_match) {
    auto file = posix::open_at(found->parent(), leaf, O_RDONLY | O_NONBLOCK);
    if (!file) {
      if (file.error().is(ELOOP)) return std::unexpected(refuse_link(relative, leaf, CheckOrder::LinksFirst));
      return std::unexpected(step_error("read for CAS", file.error()));
    }
    auto st = posix::stat_fd(file->get());
    if (!st) return std::unexpected(step_error("read for CAS", st.error()));
    if (!readable_kind(*st)) return std::unexpected(step_error("read for CAS", SysError{SysError::kNotRegular}));
    auto current = hash_file(file->get());
    if (!current) return std::unexpected(step_error("read for CAS", current.error()));
    if (*current != precondition.if_match->text) return PutOutcome::cas_failed();
  }

  DirChain chain = KV_TRY(chain_for_write(std::move(found), relative, dirs, keep));
  const int dir = chain.parent();

  // A conditional put makes the earlier plain puts durable first; a
  // compare-and-swap, which may move a Ref, also the staged objects and the
  // names of the earlier create-only puts.
  if (conditional) KV_TRY(staging_->sync_written_locked());
  if (precondition.if_match) {
    KV_TRY(staging_->barrier_locked());
  }

  auto [temp, temp_fd] = KV_TRY(create_temp(dir, leaf, etag));
  // A put that fails from here removes its temporary file (best effort,
  // the failure reported as it is): only a process that dies mid-put
  // leaves one behind.
  auto discard_temp = [&](const char* step, const SysError& e) {
    temp_fd.reset();
    (void)posix::unlink_at(dir, temp);
    return std::unexpected(step_error(step, e));
  };
  auto written = posix::write_all(temp_fd.get(), body.data(), body.size());
  // Data reaches the disk before the name can: a published object never
  // comes back empty after a crash. A create-only put syncs without
  // put_mutex_, so the syncs of concurrent puts overlap (the link below
  // decides between concurrent creators all the same); a compare-and-swap
  // keeps it, since the object lock it holds is taken under it.
  const bool create_only = precondition.if_none_match && !precondition.if_match;
  if (written && !conditional) write_back_early(temp_fd.get(), body.size());
  if (written && conditional) {
    if (create_only) guard.unlock();
    written = posix::fdatasync_fd(temp_fd.get());
    if (create_only) guard.lock();
  }
  if (written) {
    written = posix::close_fd(temp_fd);
  }
  if (!written) return discard_temp("write tmp", written.error());

  if (precondition.if_none_match) {
    bool exists = replace_same;
    bool named = false;
    if (!exists) {
      auto free = name_if_free(dir, temp, leaf);
      if (!free) {
        (void)posix::unlink_at(dir, temp);
        return std::unexpected(step_error("link", free.error()));
      }
      // Another writer created it meanwhile: refreshed like a present one.
      named = *free;
      exists = !named;
      if (exists) replace_same = refresh_existing(dir, leaf, etag) == Refresh::Replace;
    }
    if (replace_same) {
      auto renamed = posix::rename_at(dir, temp, leaf);
      if (!renamed) return discard_temp("rename", renamed.error());
    } else if (!named) {
      (void)posix::unlink_at(dir, temp);
    }
    if (exists) {
      staging_->note_found(relative);
      return PutOutcome::already_exists();
    }
  } else {
    auto renamed = posix::rename_at(dir, temp, leaf);
    if (!renamed) return discard_temp("rename", renamed.error());
  }

  if (!conditional) {
    staging_->note_written_locked(relative);
  } else if (create_only) {
    staging_->note_named(relative);
  } else {
    KV_TRY(staging_->make_durable(chain, relative));
  }
  return PutOutcome::written(ETag{etag});
}

// ---- reads ----------------------------------------------------------------------------

std::optional<ConnectorError> FsConnector::check_refusal(std::string_view relative, CheckOrder order) const {
  if (order == CheckOrder::LinksFirst) {
    if (auto l = check_no_symlinks(relative); !l) return std::move(l).error();
  }
  if (auto c = check_contained(file_path_of(relative)); !c) return std::move(c).error();
  if (auto l = check_no_symlinks(relative); !l) return std::move(l).error();
  return std::nullopt;
}

Result<DirChain, FsConnector::Refusal> FsConnector::reach(std::string_view relative,
                                                          std::span<const std::string_view> dirs, bool create,
                                                          bool keep, CheckOrder order) const {
  auto chain = walk(root_, dirs, create, keep);
  if (chain) return std::move(*chain);
  const WalkFailure& f = chain.error();
  Refusal refusal{std::nullopt, f.error};
  if (f.symlink) {
    refusal.refused = refuse_link(relative, f.component, order);
  } else if (f.first_level) {
    // A root that is gone or unreadable: the checks name it.
    refusal.refused = check_refusal(relative, order);
  }
  return std::unexpected(std::move(refusal));
}

Result<DirChain, ConnectorError> FsConnector::chain_for_write(Result<DirChain, Refusal> found, std::string_view relative,
                                                             std::span<const std::string_view> dirs, bool keep) const {
  if (found) return std::move(*found);
  auto made = reach(relative, dirs, true, keep, CheckOrder::LinksFirst);
  if (!made) {
    if (made.error().refused) return std::unexpected(std::move(*made.error().refused));
    return std::unexpected(step_error("mkdir", made.error().error));
  }
  return std::move(*made);
}

ConnectorError FsConnector::refuse_link(std::string_view relative, std::string_view component, CheckOrder order) const {
  if (auto refused = check_refusal(relative, order)) return std::move(*refused);
  // The link appeared after the checks ran: refused all the same.
  return symlink_error(component);
}

ConnectorError FsConnector::reach_error(Refusal refusal, std::string_view object_path, const char* step) {
  if (refusal.refused) return std::move(*refusal.refused);
  if (refusal.error.is(ENOENT)) return ConnectorError::not_found(std::string(object_path));
  return step_error(step, refusal.error);
}

Result<UniqueFd, ConnectorError> FsConnector::open_object(std::string_view object_path, std::string_view relative,
                                                          const char* walk_step, const char* open_step,
                                                          struct stat& st) const {
  auto opened = open_named(object_path, relative, walk_step, open_step, st);
  if (opened || !opened.error().is_not_found()) return opened;
  // A staged object reads from its temporary file; once named meanwhile,
  // from its name.
  const std::optional<std::string> temp = staging_->staged_file(relative);
  if (!temp) return opened;
  auto staged = open_named(object_path, *temp, walk_step, open_step, st);
  if (staged || !staged.error().is_not_found()) return staged;
  return open_named(object_path, relative, walk_step, open_step, st);
}

Result<UniqueFd, ConnectorError> FsConnector::open_named(std::string_view object_path, std::string_view relative,
                                                         const char* walk_step, const char* open_step,
                                                         struct stat& st) const {
  // O_NONBLOCK: opening a pipe planted at an object path must not hang.
  // First the whole path in one call, refusing any link: the relative part
  // holds ordinary names only, so without links it stays below the root.
  // A root reached through a link fails that call, so the path below it is
  // then opened in one call beneath the opened root. On any other failure
  // the walk opens it level by level and names what failed.
  std::optional<UniqueFd> file;
  auto direct = posix::open_without_links(file_path_of(relative), O_RDONLY | O_NONBLOCK);
  if (direct) {
    file = std::move(*direct);
  } else if (direct.error().is(ELOOP)) {
    if (auto root = posix::open_dir_path(root_)) {
      if (auto fast = posix::open_beneath(root->get(), relative, O_RDONLY | O_NONBLOCK)) file = std::move(*fast);
    }
  }
  if (!file) {
    auto components = split_relative(relative);
    std::span<const std::string_view> dirs(components.data(), components.size() - 1);
    auto chain = reach(relative, dirs, false, false, CheckOrder::ContainmentFirst);
    if (!chain) return std::unexpected(reach_error(std::move(chain).error(), object_path, walk_step));
    auto opened = posix::open_at(chain->parent(), components.back(), O_RDONLY | O_NONBLOCK);
    if (!opened) {
      if (opened.error().is(ELOOP))
        return std::unexpected(refuse_link(relative, components.back(), CheckOrder::ContainmentFirst));
      if (opened.error().is(ENOENT)) return std::unexpected(ConnectorError::not_found(std::string(object_path)));
      return std::unexpected(step_error(open_step, opened.error()));
    }
    file = std::move(*opened);
  }
  auto meta = posix::stat_fd(file->get());
  if (!meta) return std::unexpected(step_error("metadata", meta.error()));
  if (!readable_kind(*meta)) return std::unexpected(step_error(open_step, SysError{SysError::kNotRegular}));
  st = *meta;
  return std::move(*file);
}

Result<GetResult, ConnectorError> FsConnector::get(std::string_view path, std::optional<ByteRange> range) {
  std::string relative = KV_TRY(relative_path(path));
  struct stat st;
  UniqueFd fd = KV_TRY(open_object(path, relative, "metadata", range ? "open" : "read", st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (!range) {
    Blake3Hasher hasher;
    auto all = read_to_end(fd.get(), size, std::numeric_limits<uint64_t>::max(), &hasher);
    if (!all) return std::unexpected(step_error("read", all.error()));
    const Multihash address = Multihash::from_hasher(hasher);
    return GetResult{size, ETag{address.to_base32()}, std::move(all->bytes), address};
  }
  if (range->end <= range->start) return std::unexpected(ConnectorError::invalid_range(range->start, range->end));
  if (range->start >= size) return std::unexpected(ConnectorError::range_out_of_bounds(*range, size));
  auto bytes = read_range(fd.get(), range->start, std::min(range->end, size) - range->start);
  if (!bytes) return std::unexpected(step_error("pread", bytes.error()));
  return GetResult{size, length_etag(size), std::move(*bytes)};
}

Result<Bytes, ConnectorError> FsConnector::read_bounded(std::string_view path, uint64_t limit, Blake3Hasher* hasher) {
  std::string relative = KV_TRY(relative_path(path));
  struct stat st;
  UniqueFd fd = KV_TRY(open_object(path, relative, "open", "open", st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(ConnectorError::bounded_exceeded());
  auto all = read_to_end(fd.get(), size, limit, hasher);
  if (!all) return std::unexpected(step_error("read", all.error()));
  if (all->over_limit) return std::unexpected(ConnectorError::bounded_exceeded());
  return std::move(all->bytes);
}

Result<GetResult, ConnectorError> FsConnector::get_bounded(std::string_view path, uint64_t limit) {
  Blake3Hasher hasher;
  Bytes bytes = KV_TRY(read_bounded(path, limit, &hasher));
  uint64_t read = bytes.size();
  // Hashed while read, as a whole get is: a verified read need not hash again.
  const Multihash address = Multihash::from_hasher(hasher);
  return GetResult{read, ETag{address.to_base32()}, std::move(bytes), address};
}

Result<Bytes, ConnectorError> FsConnector::get_all_untagged(std::string_view path, uint64_t limit) {
  return read_bounded(path, limit, nullptr);
}

Result<uint64_t, ConnectorError> FsConnector::get_into(std::string_view path, uint64_t start,
                                                       std::span<const std::span<uint8_t>> parts) {
  uint64_t total = 0;
  for (const std::span<uint8_t> part : parts) total += part.size();
  uint64_t end = 0;
  if (__builtin_add_overflow(start, total, &end)) {
    return std::unexpected(ConnectorError::invalid_range(start, std::numeric_limits<uint64_t>::max()));
  }
  std::string relative = KV_TRY(relative_path(path));
  struct stat st;
  UniqueFd fd = KV_TRY(open_object(path, relative, "metadata", "open", st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (end <= start) return std::unexpected(ConnectorError::invalid_range(start, end));
  if (start >= size) return std::unexpected(ConnectorError::range_out_of_bounds(ByteRange{start, end}, size));
  // As a ranged get, the range is cut at the end of the file.
  const uint64_t n = std::min(end, size) - start;
  uint64_t at = start;
  for (const std::span<uint8_t> part : parts) {
    const uint64_t want = std::min<uint64_t>(part.size(), start + n - at);
    if (want == 0) continue;
    auto read = posix::pread_exact(fd.get(), part.data(), static_cast<size_t>(want), at);
    if (!read) return std::unexpected(step_error("pread", read.error()));
    at += want;
  }
  return n;
}

Result<std::vector<Bytes>, ConnectorError> FsConnector::get_ranges(std::string_view path,
                                                                   std::span<const ByteRange> ranges) {
  if (ranges.empty()) return std::vector<Bytes>();
  for (const ByteRange& range : ranges) {
    if (range.end <= range.start) return std::unexpected(ConnectorError::invalid_range(range.start, range.end));
  }
  std::string relative = KV_TRY(relative_path(path));
  struct stat st;
  UniqueFd fd = KV_TRY(open_object(path, relative, "metadata", "open", st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    if (range.start >= size) return std::unexpected(ConnectorError::range_out_of_bounds(range, size));
    auto bytes = read_range(fd.get(), range.start, std::min(range.end, size) - range.start);
    if (!bytes) return std::unexpected(step_error("pread", bytes.error()));
    out.push_back(std::move(*bytes));
  }
  return out;
}

Result<GetStreamResult, ConnectorError> FsConnector::get_stream(std::string_view path) {
  std::string relative = KV_TRY(relative_path(path));
  struct stat st;
  UniqueFd fd = KV_TRY(open_object(path, relative, "metadata", "open", st));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  return GetStreamResult{size, length_etag(size), std::make_unique<FsStream>(std::move(fd))};
}

Result<ObjectHead, ConnectorError> FsConnector::head(std::string_view path) {
  std::string relative = KV_TRY(relative_path(path));
  auto named = head_named(path, relative);
  if (named || !named.error().is_not_found()) return named;
  const std::optional<std::string> temp = staging_->staged_file(relative);
  if (!temp) return named;
  auto staged = head_named(path, *temp);
  if (staged || !staged.error().is_not_found()) return staged;
  return head_named(path, relative);
}

Result<ObjectHead, ConnectorError> FsConnector::head_named(std::string_view path, std::string_view relative) const {
  // First the whole path in one call refusing any link (O_PATH: nothing is
  // opened for reading, so a pipe cannot hang it; with O_NOFOLLOW it opens a
  // link at the leaf itself, which the walk refuses). Any other entry is the
  // one the walk below would reach; a failure or a link takes the walk,
  // which names the error.
  if (auto direct = posix::open_without_links(file_path_of(relative), O_PATH)) {
    if (auto st = posix::stat_fd(direct->get()); st && !S_ISLNK(st->st_mode)) {
      const uint64_t size = static_cast<uint64_t>(st->st_size);
      return ObjectHead{size, modified_ms(*st), length_etag(size)};
    }
  }
  auto components = split_relative(relative);
  std::span<const std::string_view> dirs(components.data(), components.size() - 1);
  auto chain = reach(relative, dirs, false, false, CheckOrder::ContainmentFirst);
  if (!chain) return std::unexpected(reach_error(std::move(chain).error(), path, "metadata"));
  auto st = posix::stat_at(chain->parent(), components.back());
  if (!st) {
    if (st.error().is(ENOENT)) return std::unexpected(ConnectorError::not_found(std::string(path)));
    return std::unexpected(step_error("metadata", st.error()));
  }
  if (S_ISLNK(st->st_mode))
    return std::unexpected(refuse_link(relative, components.back(), CheckOrder::ContainmentFirst));
  const uint64_t size = static_cast<uint64_t>(st->st_size);
  return ObjectHead{size, modified_ms(*st), length_etag(size)};
}

ConnectorResult FsConnector::delete_(std::string_view path) {
  std::string relative = KV_TRY(relative_path(path));
  // A staged object is dropped with its temporary file, outside any barrier.
  std::optional<std::string> dropped;
  if (staging_->staged_file(relative)) {
    std::lock_guard guard(put_mutex_);
    dropped = staging_->drop_staged_locked(relative);
  }
  auto components = split_relative(relative);
  std::span<const std::string_view> dirs(components.data(), components.size() - 1);
  auto chain = reach(relative, dirs, false, false, CheckOrder::ContainmentFirst);
  if (chain && dropped) (void)posix::unlink_at(chain->parent(), *dropped);
  if (!chain) {
    if (chain.error().refused) return std::unexpected(std::move(*chain.error().refused));
    if (chain.error().error.is(ENOENT)) return {};
    return std::unexpected(step_error("remove", chain.error().error));
  }
  // A link at the object path is refused, not removed.
  auto st = posix::stat_at(chain->parent(), components.back());
  if (st && S_ISLNK(st->st_mode))
    return std::unexpected(refuse_link(relative, components.back(), CheckOrder::ContainmentFirst));
  auto removed = posix::unlink_at(chain->parent(), components.back());
  if (!removed && !removed.error().is(ENOENT)) return std::unexpected(step_error("remove", removed.error()));
  return {};
}

// ---- list -------------------------------------------------------------------------

namespace {

// Walks the tree under `root` depth-first, skipping the lock directories, and
// calls `visit(dir_fd, name, key)` for every entry that is not a directory and
// whose listing key begins with `prefix`; `key` lives until the next entry.
// One directory stream per directory, no per-entry allocation beyond what
// `visit` keeps, and no metadata read unless the entry's type is unknown.
template <class Visit>
Result<void, ConnectorError> walk_tree(const std::string& root_path, std::string_view prefix, Visit&& visit) {
  struct Frame {
    posix::DirReader reader;
    std::string raw;  // path relative to the root, as stored
    std::string key;  // its listing key
  };
  std::vector<Frame> stack;
  std::string key;  // the current entry's key, reused across entries

  auto root = posix::open_dir_path(root_path);
  if (!root) {
    if (root.error().is(ENOENT)) return {};
    return std::unexpected(step_error("readdir", root.error()));
  }
  auto reader = posix::DirReader::open(std::move(*root));
  if (!reader) return std::unexpected(step_error("readdir", reader.error()));
  stack.push_back(Frame{std::move(*reader), {}, {}});

  // An explicit stack: the depth of the tree bounds nothing here.
  while (!stack.empty()) {
    Frame& frame = stack.back();
    auto next = frame.reader.next();
    if (!next) return std::unexpected(step_error("readdir entry", next.error()));
    if (!*next) {
      stack.pop_back();
      continue;
    }
    const char* name = (*next)->name;
    std::string_view view(name);
    unsigned char type = (*next)->type;
    const int dir = frame.reader.fd();
    if (type == DT_UNKNOWN) {
      auto st = posix::stat_at(dir, name);
      if (!st) {
        if (st.error().is(ENOENT)) continue;  // removed during the walk
        return std::unexpected(step_error("file_type", st.error()));
      }
      type = IFTODT(st->st_mode);
    }
    auto raw_path = [&] { return frame.raw.empty() ? std::string(view) : frame.raw + "/" + std::string(view); };
    if (type == DT_LNK) {
      return std::unexpected(ConnectorError::backend(
          "symlink inside the connector root at " + quoted(raw_path()) +
          "; the connector accepts no symlinks, because one object reachable by two paths breaks both CAS "
          "exclusion and GC's reachable set"));
    }
    key.assign(frame.key);
    if (!key.empty()) key += '/';
    append_key_component(key, view);
    if (type == DT_DIR) {
      if (view == FsConnector::kLockDirName) continue;
      auto sub = posix::open_dir_at(dir, view);
      if (!sub) {
        if (sub.error().is(ENOENT)) continue;
        return std::unexpected(step_error("readdir", sub.error()));
      }
      auto sub_reader = posix::DirReader::open(std::move(*sub));
      if (!sub_reader) return std::unexpected(step_error("readdir", sub_reader.error()));
      stack.push_back(Frame{std::move(*sub_reader), raw_path(), key});  // invalidates `frame`
      continue;
    }
    if (!std::string_view(key).starts_with(prefix)) continue;
    KV_TRY(visit(dir, name, std::string_view(key)));
  }
  return {};
}

}  // namespace

Result<std::vector<ListEntry>, ConnectorError> FsConnector::list(std::string_view prefix) {
  struct Found {
    std::string key;
    uint64_t size;
  };
  std::vector<Found> found;
  KV_TRY(walk_tree(root_, prefix, [&](int dir, const char* name, std::string_view key) -> Result<void, ConnectorError> {
    auto st = posix::stat_at(dir, name);
    if (!st) {
      if (st.error().is(ENOENT)) return {};  // removed during the walk
      return std::unexpected(step_error("entry metadata", st.error()));
    }
    found.push_back(Found{std::string(key), static_cast<uint64_t>(st->st_size)});
    return {};
  }));
  // Stable: two names can share a key (a backslash, bytes that are not UTF-8).
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });
  std::vector<ListEntry> entries;
  entries.reserve(found.size());
  for (Found& f : found) entries.push_back(ListEntry{f.size, std::move(f.key), std::nullopt});
  return entries;
}

Result<std::vector<std::string>, ConnectorError> FsConnector::list_keys(std::string_view prefix) {
  std::vector<std::string> keys;
  KV_TRY(walk_tree(root_, prefix, [&](int, const char*, std::string_view key) -> Result<void, ConnectorError> {
    keys.emplace_back(key);
    return {};
  }));
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<ListPage, ConnectorError> FsConnector::list_keys_after(std::string_view prefix,
                                                              const std::optional<ListCursor>& cursor) {
  if (cursor) return Connector::list_after(prefix, cursor);
  std::vector<std::string> keys = KV_TRY(list_keys(prefix));
  ListPage page;
  page.entries.reserve(keys.size());
  for (std::string& k : keys) page.entries.push_back(ListEntry{std::nullopt, std::move(k), std::nullopt});
  return page;
}

}  // namespace kelvora
