#include "connector/fs_staging.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ranges>
#include <vector>

#include "core/hasher.h"
#include "core/runtime.h"

namespace kelvora::fs_detail {

using posix::SysError;
using posix::UniqueFd;

namespace {

// Attempts at an unused temporary name before giving up.
constexpr int kTempAttempts = 64;

std::atomic<uint64_t> g_temp_counter{0};

// getpid(2) is a system call; the value changes only across fork, which
// clears the cache in the child.
std::atomic<pid_t> g_pid{0};

uint64_t process_id() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); });
    return true;
  }();
  (void)registered;
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return static_cast<uint64_t>(pid);
}

// A body synced later, from this size on, starts its write-back as soon as
// it is written, so that the disk works while the batch goes on; smaller
// ones are left for the sync to write together.
constexpr size_t kEarlyWritebackBytes = 32 * 1024;

// ---- directories of a flush ---------------------------------------------------

// The directories one flush works in, each opened once and kept open until
// the flush ends: a directory opens its subdirectories, so the parents the
// flush's directories share are walked once. Each is opened as a walk from
// the root opens it, never following a link below the root. Filled by one
// thread, then read by many.
class DirTree {
 public:
  using Opened = Result<UniqueFd, WalkFailure>;
  explicit DirTree(const std::string& root_path) : root_path_(&root_path) {}
  // The directory at `relative` ("" for the root), or the failure met on the
  // way to it (naming no component). Stays valid while the tree lives.
  const Opened& open(std::string_view relative);
  // Hands over the directory at `relative`, where the tree opened it.
  std::optional<UniqueFd> release(std::string_view relative) {
    const auto it = dirs_.find(relative);
    if (it == dirs_.end() || !it->second) return std::nullopt;
    return std::move(*it->second);
  }

 private:
  // `name` in `parent`, or at the first level when `parent` is null.
  Opened open_below(const Opened* parent, std::string_view name) const;

  const std::string* root_path_;
  std::map<std::string, Opened, std::less<>> dirs_;
};

const DirTree::Opened& DirTree::open(std::string_view relative) {
  if (auto it = dirs_.find(relative); it != dirs_.end()) return it->second;
  if (relative.empty()) {
    auto root = posix::open_dir_path(*root_path_);
    Opened opened = root ? Opened(std::move(*root)) : std::unexpected(WalkFailure{root.error(), {}, false, true});
    return dirs_.emplace(std::string(), std::move(opened)).first->second;
  }
  // First the whole path in one call that refuses a link anywhere on the
  // way, the root's own path included: where it passes, the walk reaches the
  // same directory. On any failure the walk below opens it and names what
  // failed.
  if (auto direct = posix::open_without_links(join_path(*root_path_, relative), O_RDONLY | O_DIRECTORY)) {
    return dirs_.emplace(std::string(relative), std::move(*direct)).first->second;
  }
  // Each prefix in turn, from the first level down.
  const Opened* parent = nullptr;
  size_t end = 0;
  for (;;) {
    end = relative.find('/', end);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view prefix = relative.substr(0, end);
    auto it = dirs_.find(prefix);
    if (it == dirs_.end()) {
      const size_t slash = prefix.rfind('/');
      const std::string_view name = slash == std::string_view::npos ? prefix : prefix.substr(slash + 1);
      it = dirs_.emplace(std::string(prefix), open_below(parent, name)).first;
    }
    parent = &it->second;
    if (end == relative.size()) return *parent;
    ++end;
  }
}

DirTree::Opened DirTree::open_below(const Opened* parent, std::string_view name) const {
  if (parent != nullptr && !*parent) return std::unexpected(parent->error());
  const bool first = parent == nullptr;
  const int at = first ? -1 : (*parent)->get();
  auto sub = first ? posix::open_dir_below(*root_path_, name) : posix::open_dir_at(at, name);
  if (sub) return std::move(*sub);
  WalkFailure failure = open_failure(*root_path_, at, name, sub.error(), first);
  failure.component = {};
  return std::unexpected(std::move(failure));
}

// Directory syncs of one flush in flight at once.
constexpr size_t kDirSyncsInFlight = 64;
// Names a barrier gives per thread naming them.
constexpr size_t kNamesPerHelper = 32;

// Makes durable the entries in the directories create-only puts wrote into
// and, up to the first one known durable, the entries of those directories
// in their parents: every directory synced once, all concurrently. A
// directory that was gone or reached through a link when `tree` opened it
// is skipped, as sync_written_locked skips such a file. On failure the
// directories stay pending. Those `tree` has not opened yet are opened in
// turn before the syncs start.
Result<void, ConnectorError> sync_pending_dirs(DirTree& tree, DirSyncs& syncs) {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(syncs.mutex);
    while (!syncs.pending.empty()) dirs.push_back(std::move(syncs.pending.extract(syncs.pending.begin()).value()));
  }
  auto sync_all = [&](const std::vector<std::string>& list) {
    std::vector<const DirTree::Opened*> opened;
    opened.reserve(list.size());
    for (const std::string& dir : list) opened.push_back(&tree.open(dir));
    SyncPace::Batch batch(syncs.dir_pace);
    auto sync_one = [&](size_t i) -> ConnectorResult {
      const DirTree::Opened& dir = *opened[i];
      if (!dir) {
        const WalkFailure& f = dir.error();
        if (f.symlink || f.error.is(ENOENT) || f.error.is(ENOTDIR)) return {};
        return std::unexpected(step_error("fsync dir", f.error));
      }
      if (auto s = batch.run([&] { return posix::fsync_fd(dir->get()); }); !s) {
        return std::unexpected(step_error("fsync dir", s.error()));
      }
      return {};
    };
    return try_for_each_concurrent(std::views::iota(size_t{0}, list.size()),
                                   syncs.dir_pace.in_flight(kDirSyncsInFlight), sync_one);
  };
  // Each directory's own entry lives in its parent: the parents of the
  // directories not known durable join, level by level, and every directory
  // is synced once. Recorded only once all are synced.
  std::vector<std::string> order = dirs;
  std::set<std::string, std::less<>> listed(dirs.begin(), dirs.end());
  std::vector<std::string> recorded;
  for (size_t i = 0; i < order.size(); ++i) {
    const std::string dir = order[i];
    if (dir.empty() || syncs.is_durable(dir)) continue;
    recorded.push_back(dir);
    const size_t slash = dir.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    if (listed.insert(parent).second) order.push_back(std::move(parent));
  }
  auto synced = [&]() -> ConnectorResult {
    KV_TRY(sync_all(order));
    std::lock_guard lock(syncs.mutex);
    for (std::string& dir : recorded) syncs.durable.insert(std::move(dir));
    return {};
  }();
  if (!synced) {
    std::lock_guard lock(syncs.mutex);
    for (std::string& dir : dirs) syncs.pending.insert(std::move(dir));
  }
  return synced;
}

ConnectorError lost_error(const std::string& text) {
  return ConnectorError::backend("a data sync of an earlier flush failed (" + text +
                                 "); objects staged before it may be lost, so this connector stages and flushes no "
                                 "more: open the store again");
}

// Why a barrier's data sync of one file failed. A failed sync, or a staged
// file that is gone, is sticky: the data can no longer be vouched for.
struct SyncFailure {
  bool sticky;
  std::string text;
};

// An object of one barrier: staged (its temporary file) or present (temp
// empty), and the index of its directory among the barrier's.
struct BarrierItem {
  std::string relative;
  StagedObject staged;
  size_t dir = 0;
};

// Renames `from` to `to` in `dir` unless `to` exists (EEXIST then); EINVAL
// where the file system cannot rename without replacing.
posix::SysResult<void> rename_noreplace_at(int dir, const std::string& from, std::string_view to) {
  const std::string target(to);
  if (::renameat2(dir, from.c_str(), dir, target.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(posix::SysError{errno});
  }
  return {};
}

}  // namespace

// ---- temporary files ---------------------------------------------------------------

std::string temp_file_name(std::string_view file_name, std::string_view etag, uint64_t pid, uint64_t counter) {
  size_t dot = file_name.rfind('.');
  std::string out(dot == std::string_view::npos || dot == 0 ? file_name : file_name.substr(0, dot));
  out += ".tmp-";
  out.append(etag);
  out += '-';
  out += std::to_string(pid);
  out += '-';
  out += std::to_string(counter);
  return out;
}

uint64_t temp_counter() { return g_temp_counter.load(); }

Result<std::pair<std::string, UniqueFd>, ConnectorError> create_temp(int dir, std::string_view leaf,
                                                                     std::string_view etag) {
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_file_name(leaf, etag, process_id(), g_temp_counter.fetch_add(1));
    auto f = posix::open_at(dir, temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (f) return std::pair{std::move(temp), std::move(*f)};
    if (!f.error().is(EEXIST) || attempt + 1 == kTempAttempts) {
      return std::unexpected(step_error("write tmp", f.error()));
    }
  }
}

posix::SysResult<std::string> hash_file(int fd) {
  constexpr size_t kPiece = 65536;
  const auto piece = std::make_unique_for_overwrite<uint8_t[]>(kPiece);
  Blake3Hasher hasher;
  for (;;) {
    size_t got = KV_TRY(posix::read_some(fd, piece.get(), kPiece));
    if (got == 0) break;
    hasher.update(ByteView(piece.get(), got));
  }
  return Multihash::from_hasher(hasher).to_base32();
}

Refresh refresh_existing(int dir, std::string_view leaf, std::string_view etag) {
  if (posix::touch_at(dir, leaf)) return Refresh::Touched;
  auto file = posix::open_at(dir, leaf, O_RDONLY | O_NONBLOCK);
  if (!file) return Refresh::Kept;
  auto st = posix::stat_fd(file->get());
  if (!st || !S_ISREG(st->st_mode)) return Refresh::Kept;
  auto current = hash_file(file->get());
  return current && *current == etag ? Refresh::Replace : Refresh::Kept;
}

posix::SysResult<bool> name_if_free(int dir, const std::string& temp, std::string_view leaf) {
  auto renamed = rename_noreplace_at(dir, temp, leaf);
  if (renamed) return true;
  if (renamed.error().is(EEXIST)) return false;
  if (!renamed.error().is(EINVAL) && !renamed.error().is(ENOSYS)) return std::unexpected(renamed.error());
  auto linked = posix::link_at(dir, temp, leaf);
  if (!linked) {
    if (linked.error().is(EEXIST)) return false;
    return std::unexpected(linked.error());
  }
  // Best effort: a leftover temporary name is a second link to the
  // object, which the collector reclaims.
  (void)posix::unlink_at(dir, temp);
  return true;
}

void write_back_early(int fd, size_t size) {
  if (size >= kEarlyWritebackBytes) posix::start_writeback(fd);
}

namespace {

// Writes `body` to a new temporary file beside `leaf` in `dir` and closes
// it: the file's name. A failed write removes the file.
Result<std::string, ConnectorError> write_temp(int dir, std::string_view leaf, std::string_view etag,
                                               const Bytes& body) {
  auto [temp, temp_fd] = KV_TRY(create_temp(dir, leaf, etag));
  auto written = posix::write_all(temp_fd.get(), body.data(), body.size());
  if (written) write_back_early(temp_fd.get(), body.size());
  if (written) written = posix::close_fd(temp_fd);
  if (!written) {
    temp_fd.reset();
    (void)posix::unlink_at(dir, temp);
    return std::unexpected(step_error("write tmp", written.error()));
  }
  return std::move(temp);
}

// Names one object of a barrier whose data is durable. A name another
// writer gave meanwhile is refreshed like a present object, and its data
// synced before any Ref can name it. Sets `named` once the temporary file
// is gone.
Result<void, SyncFailure> name_item(const BarrierItem& item, int dir, DirSyncs& syncs, uint8_t& named) {
  syncs.add_pending(item.relative);
  if (item.staged.temp.empty()) return {};
  const std::string_view leaf = leaf_of(item.relative);
  const std::string& temp = item.staged.temp;
  bool replace = item.staged.replace;
  bool present = false;
  if (!replace) {
    auto free = name_if_free(dir, temp, leaf);
    if (!free) return std::unexpected(SyncFailure{false, "link " + quoted(item.relative) + ": " + free.error().text()});
    if (!*free) {
      replace = refresh_existing(dir, leaf, item.staged.etag) == Refresh::Replace;
      present = !replace;
      if (!replace) (void)posix::unlink_at(dir, temp);
    }
  }
  if (replace) {
    if (auto renamed = posix::rename_at(dir, temp, leaf); !renamed) {
      return std::unexpected(SyncFailure{false, "rename " + quoted(item.relative) + ": " + renamed.error().text()});
    }
  }
  named = 1;
  if (present) {
    auto file = posix::open_at(dir, leaf, O_RDONLY | O_NONBLOCK);
    if (!file) {
      if (file.error().is(ENOENT) || file.error().is(ELOOP)) return {};
      return std::unexpected(SyncFailure{false, "fsync " + quoted(item.relative) + ": " + file.error().text()});
    }
    if (auto synced = posix::fdatasync_fd(file->get()); !synced) {
      return std::unexpected(SyncFailure{true, "fsync " + quoted(item.relative) + ": " + synced.error().text()});
    }
  }
  return {};
}

// Names the objects `round` of a barrier's `items`, whose data is durable
// (each in its directory of `dirs`), then syncs the directories left
// pending. A named object leaves the staging; a failed sync is sticky.
ConnectorResult name_round(std::span<const BarrierItem> items, std::span<const size_t> round, std::span<const int> dirs,
                           Staging& staging, DirSyncs& syncs, DirTree& tree) {
  std::vector<uint8_t> named(items.size(), 0);
  // Naming takes a few calls that rarely wait: helpers join only where each
  // gets a share of names worth waking it for.
  const size_t namers = std::clamp<size_t>(round.size() / kNamesPerHelper, 1, kBarrierSyncsInFlight);
  auto all_named = try_for_each_concurrent(
      round, namers, [&](size_t i) { return name_item(items[i], dirs[items[i].dir], syncs, named[i]); });
  {
    std::lock_guard lock(staging.mutex);
    for (const size_t i : round) {
      if (!named[i]) continue;
      const auto it = staging.objects.find(items[i].relative);
      if (it != staging.objects.end() && it->second.temp == items[i].staged.temp) staging.objects.erase(it);
    }
    if (!all_named && all_named.error().sticky) {
      staging.lost = all_named.error().text;
      return std::unexpected(lost_error(*staging.lost));
    }
  }
  if (!all_named) return std::unexpected(ConnectorError::backend(all_named.error().text));
  return sync_pending_dirs(tree, syncs);
}

}  // namespace

// ---- durability ---------------------------------------------------------------------

Result<void, ConnectorError> WriteStaging::make_durable(DirChain& chain, std::string_view relative) {
  if (auto s = posix::fsync_fd(chain.parent()); !s) return std::unexpected(step_error("fsync dir", s.error()));
  // Each directory's own entry lives in its parent: walk up until one is
  // known durable. Record only once the whole chain is synced.
  DirSyncs& syncs = dir_syncs_;
  auto components = split_relative(relative);
  std::vector<std::string_view> synced;
  for (size_t k = chain.depth(); k >= 1; --k) {
    // The relative path of level k: its first k components.
    std::string_view dir(relative.data(), static_cast<size_t>(components[k - 1].end() - relative.begin()));
    if (!chain.created[k] && syncs.is_durable(dir)) break;
    auto above = chain.level(k - 1);
    if (!above) return std::unexpected(step_error("fsync dir", above.error()));
    if (auto s = posix::fsync_fd(*above); !s) return std::unexpected(step_error("fsync dir", s.error()));
    synced.push_back(dir);
  }
  std::lock_guard lock(syncs.mutex);
  for (std::string_view dir : synced) syncs.durable.emplace(dir);
  return {};
}

Result<void, ConnectorError> WriteStaging::sync_written_locked() {
  while (!unsynced_.empty()) {
    auto it = unsynced_.begin();
    auto components = split_relative(*it);
    std::span<const std::string_view> dirs(components.data(), components.size() - 1);
    // A file that can no longer be reached without a symbolic link, or is
    // gone, is no longer this connector's write: nothing to make durable.
    auto chain = walk(root_, dirs, false, true);
    if (chain) {
      auto file = posix::open_at(chain->parent(), components.back(), O_RDONLY | O_NONBLOCK);
      if (file) {
        if (auto s = posix::fdatasync_fd(file->get()); !s) return std::unexpected(step_error("fsync", s.error()));
        KV_TRY(make_durable(*chain, *it));
      } else if (!file.error().is(ENOENT) && !file.error().is(ELOOP)) {
        return std::unexpected(step_error("fsync", file.error()));
      }
    } else if (!chain.error().symlink && !chain.error().error.is(ENOENT) && !chain.error().error.is(ENOTDIR)) {
      return std::unexpected(step_error("fsync", chain.error().error));
    }
    unsynced_.erase(it);
  }
  return {};
}

size_t WriteStaging::staged_count() const {
  std::lock_guard lock(staging_.mutex);
  return staging_.objects.size();
}

void WriteStaging::note_found(std::string_view relative) {
  dir_syncs_.add_pending(relative);
  std::lock_guard lock(staging_.mutex);
  if (!staging_.found.contains(relative)) staging_.found.emplace(relative);
}

std::optional<std::string> WriteStaging::staged_file(std::string_view relative) const {
  std::lock_guard lock(staging_.mutex);
  const auto it = staging_.objects.find(relative);
  if (it == staging_.objects.end()) return std::nullopt;
  const std::string_view dir = dir_of(relative);
  return dir.empty() ? it->second.temp : std::string(dir) + "/" + it->second.temp;
}

Result<void, ConnectorError> WriteStaging::barrier_locked() {
  Staging& staging = staging_;
  // The directories of the staged and present objects, opened once for the
  // data syncs, the names and the directory syncs. Syncing through the
  // descriptors the names were given in reaches the directories holding them.
  DirTree tree(root_);
  std::vector<BarrierItem> items;
  {
    std::lock_guard lock(staging.mutex);
    if (staging.lost) return std::unexpected(lost_error(*staging.lost));
    items.reserve(staging.objects.size() + staging.found.size());
    for (const auto& [relative, staged] : staging.objects) items.push_back(BarrierItem{relative, staged, 0});
    while (!staging.found.empty()) {
      items.push_back(BarrierItem{std::move(staging.found.extract(staging.found.begin()).value()), {}, 0});
    }
  }
  if (items.empty()) return sync_pending_dirs(tree, dir_syncs_);
  auto restore_found = [&] {
    std::lock_guard lock(staging.mutex);
    for (const BarrierItem& item : items) {
      if (item.staged.temp.empty()) staging.found.insert(item.relative);
    }
  };

  // Each directory is opened once, and so is each parent they share. One
  // that is gone or reached through a link holds no staged file any more
  // and no present object to sync.
  std::map<std::string_view, size_t> dir_index;
  for (BarrierItem& item : items) {
    item.dir = dir_index.try_emplace(dir_of(item.relative), dir_index.size()).first->second;
  }
  std::vector<int> dirs(dir_index.size(), -1);  // -1: gone
  for (const auto& [dir, index] : dir_index) {
    const DirTree::Opened& opened = tree.open(dir);
    if (opened) {
      dirs[index] = opened->get();
      continue;
    }
    const WalkFailure& f = opened.error();
    if (!f.symlink && !f.error.is(ENOENT) && !f.error.is(ENOTDIR)) {
      restore_found();
      return std::unexpected(step_error("fsync", f.error));
    }
  }

  // The data of every file, concurrently: the barrier.
  SyncPace::Batch batch(dir_syncs_.data_pace);
  auto sync_one = [&](const BarrierItem& item) -> Result<void, SyncFailure> {
    const bool staged = !item.staged.temp.empty();
    const int dir = dirs[item.dir];
    if (dir < 0) {
      if (!staged) return {};
      return std::unexpected(SyncFailure{true, "the directory of staged object " + quoted(item.relative) + " is gone"});
    }
    const std::string_view name = staged ? std::string_view(item.staged.temp) : leaf_of(item.relative);
    auto file = posix::open_at(dir, name, O_RDONLY | O_NONBLOCK);
    if (!file) {
      if (!staged && (file.error().is(ENOENT) || file.error().is(ELOOP))) return {};
      return std::unexpected(SyncFailure{staged, "fsync " + quoted(item.relative) + ": " + file.error().text()});
    }
    if (auto synced = batch.run([&] { return posix::fdatasync_fd(file->get()); }); !synced) {
      return std::unexpected(SyncFailure{true, "fsync " + quoted(item.relative) + ": " + synced.error().text()});
    }
    return {};
  };
  const size_t syncers = dir_syncs_.data_pace.in_flight(kBarrierSyncsInFlight);
  if (auto synced = try_for_each_concurrent(items, syncers, sync_one); !synced) {
    if (!synced.error().sticky) {
      restore_found();
      return std::unexpected(ConnectorError::backend(synced.error().text));
    }
    std::lock_guard lock(staging.mutex);
    staging.lost = synced.error().text;
    return std::unexpected(lost_error(*staging.lost));
  }

  // Then the names: first those of every object not staged to be named
  // last, and once the directories holding them are synced, the others.
  std::vector<size_t> first;
  std::vector<size_t> last;
  for (size_t i = 0; i < items.size(); ++i) (items[i].staged.last ? last : first).push_back(i);
  KV_TRY(name_round(items, first, dirs, staging, dir_syncs_, tree));
  if (!last.empty()) KV_TRY(name_round(items, last, dirs, staging, dir_syncs_, tree));
  // The directories the names went to stay open for the staged puts that
  // follow.
  for (const auto& [dir, index] : dir_index) {
    if (dir.empty() || dirs[index] < 0) continue;
    if (auto fd = tree.release(dir)) held_dirs_.hold(dir, std::move(*fd));
  }
  return {};
}

std::optional<std::string> WriteStaging::drop_staged_locked(std::string_view relative) {
  std::lock_guard lock(staging_.mutex);
  const auto it = staging_.objects.find(relative);
  if (it == staging_.objects.end()) return std::nullopt;
  std::string temp = std::move(it->second.temp);
  staging_.objects.erase(it);
  return temp;
}

// ---- staged puts ----------------------------------------------------------------------

std::optional<Result<PutOutcome, ConnectorError>> WriteStaging::early_outcome(std::string_view relative) const {
  std::lock_guard lock(staging_.mutex);
  if (staging_.lost) return std::unexpected(lost_error(*staging_.lost));
  if (staging_.objects.contains(relative)) return PutOutcome::already_exists();
  return std::nullopt;
}

PutOutcome WriteStaging::stage(const std::string& relative, const std::string& etag, bool name_last, int dir,
                               std::string temp, bool replace) {
  {
    std::lock_guard lock(staging_.mutex);
    if (!staging_.objects.contains(relative)) {
      staging_.objects.emplace(relative, StagedObject{std::move(temp), etag, replace, name_last});
      return replace ? PutOutcome::already_exists() : PutOutcome::written(ETag{etag});
    }
  }
  (void)posix::unlink_at(dir, temp);
  return PutOutcome::already_exists();
}

std::optional<PutOutcome> WriteStaging::put_held(const std::string& relative, const Bytes& body,
                                                 const std::string& etag, bool name_last) {
  const std::string_view dir_path = dir_of(relative);
  const std::string_view leaf = leaf_of(relative);

  // A held directory serves a put only where what the put finds or makes in
  // it shows at the object's path too: the temporary file of an absent
  // object, or the very file of a present one, whose time it refreshes. The
  // directory is then still the one the path names, as when a put or flush
  // opened it by that path. The flush opens each directory by its path
  // again, refusing links, and finds each staged file there before naming
  // it. Any other finding takes the path below.
  const std::shared_ptr<const UniqueFd> held = held_dirs_.find(dir_path);
  if (!held) return std::nullopt;
  const int dir = held->get();
  const auto shown = [&](std::string_view name) {
    return posix::lstat_path(join_path(root_, std::string(dir_path) + "/" + std::string(name)));
  };
  auto st = posix::stat_at(dir, leaf);
  if (!st && st.error().is(ENOENT)) {
    if (auto temp = write_temp(dir, leaf, etag, body)) {
      if (auto there = shown(*temp); there && S_ISREG(there->st_mode)) {
        return stage(relative, etag, name_last, dir, std::move(*temp), false);
      }
      (void)posix::unlink_at(dir, *temp);
    }
  } else if (st && S_ISREG(st->st_mode)) {
    auto there = shown(leaf);
    if (there && there->st_dev == st->st_dev && there->st_ino == st->st_ino && posix::touch_at(dir, leaf)) {
      note_found(relative);
      return PutOutcome::already_exists();
    }
  }
  held_dirs_.drop(dir_path, held);
  return std::nullopt;
}

Result<PutOutcome, ConnectorError> WriteStaging::put_in(DirChain chain, const std::string& relative, const Bytes& body,
                                                        const std::string& etag, bool replace, bool name_last) {
  const std::string_view dir_path = dir_of(relative);
  const int dir = chain.parent();
  std::string temp = KV_TRY(write_temp(dir, leaf_of(relative), etag, body));
  const PutOutcome outcome = stage(relative, etag, name_last, dir, std::move(temp), replace);
  if (!dir_path.empty()) held_dirs_.hold(dir_path, std::move(chain.dirs.back()));
  return outcome;
}

}  // namespace kelvora::fs_detail
