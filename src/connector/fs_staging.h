// The local-directory store's write staging and durability barrier. Writes
// go to exclusively created temporary files beside their targets. A staged
// create-only put only writes its temporary file; the barrier syncs the
// data of every staged object (and of every present object a create-only
// put found) at once, names the staged objects (those staged to be named
// last once the names of the others are durable), and syncs each directory
// touched once. Plain puts wait for the next flush, and the directories
// holding the names of create-only puts for the next barrier.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "connector/connector.h"
#include "connector/fs_walk.h"
#include "connector/posix_file.h"

namespace kelvora::fs_detail {

// Data syncs of one barrier in flight at once.
inline constexpr size_t kBarrierSyncsInFlight = 64;

// The temporary name for `file_name`: its extension replaced by
// "tmp-<etag>-<pid>-<counter>".
std::string temp_file_name(std::string_view file_name, std::string_view etag, uint64_t pid, uint64_t counter);
// The process-wide counter value the next temporary file name will take.
uint64_t temp_counter();
// A new temporary file beside `leaf` in `dir`, created exclusively: a
// leftover name may be a hard link to a published object, which truncating
// would destroy.
Result<std::pair<std::string, posix::UniqueFd>, ConnectorError> create_temp(int dir, std::string_view leaf,
                                                                            std::string_view etag);

// Content ETag of an open file, read in pieces.
posix::SysResult<std::string> hash_file(int fd);

enum class Refresh { Touched, Replace, Kept };

// A create-only put that finds its object present refreshes the object's
// modification time, as writing it again would: the collector keeps what
// was modified within its window, and a writer staging the object again
// relies on it until its commit. Where the time cannot be set (a file of
// another owner), a file holding exactly `etag`'s bytes is to be replaced by
// the new write (Replace); any other body (an older tip of a Ref) is left
// as it is (Kept).
Refresh refresh_existing(int dir, std::string_view leaf, std::string_view etag);

// Gives the temporary file `temp` the name `leaf` unless the name is taken:
// one rename that never replaces, or a link and an unlink where the file
// system has no such rename. False when the name was taken (`temp` stays).
posix::SysResult<bool> name_if_free(int dir, const std::string& temp, std::string_view leaf);

// Starts the write-back of a body of `size` bytes just written to `fd` and
// synced later, where it is large enough to gain from it.
void write_back_early(int fd, size_t size);

// The pace of a connector's batches of syncs (a barrier's data syncs, a
// flush's directory syncs). A batch fans out so that its waits for the
// device overlap. Where the slowest sync of the last batch returned sooner
// than a few helper threads take to wake, none waited, and the next batch
// runs on the calling thread alone; a slower sync puts the fan-out back for
// the batch after it.
class SyncPace {
 public:
  // Below this, a sync did not wait for a device.
  static constexpr std::chrono::microseconds kWaited{50};

  size_t in_flight(size_t limit) const { return waits_.load(std::memory_order_relaxed) ? limit : 1; }

  // Times the syncs of one batch; the pace follows once the batch is over.
  class Batch {
   public:
    explicit Batch(SyncPace& pace) : pace_(pace) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() {
      if (ran_.load(std::memory_order_relaxed)) pace_.waits_.store(waited_.load(), std::memory_order_relaxed);
    }
    // Runs `sync` (a posix sync call), noting whether it waited.
    template <class Sync>
    posix::SysResult<void> run(Sync&& sync) {
      const auto start = std::chrono::steady_clock::now();
      posix::SysResult<void> done = sync();
      if (std::chrono::steady_clock::now() - start >= kWaited) waited_.store(true, std::memory_order_relaxed);
      ran_.store(true, std::memory_order_relaxed);
      return done;
    }

   private:
    SyncPace& pace_;
    std::atomic<bool> ran_{false};
    std::atomic<bool> waited_{false};
  };

 private:
  std::atomic<bool> waits_{true};
};

// What this connector knows about the durability of its directories.
struct DirSyncs {
  SyncPace data_pace;  // a barrier's data syncs
  SyncPace dir_pace;   // a flush's directory syncs
  std::mutex mutex;
  // The directories (relative paths) whose own entry is durable. The
  // connector never removes a directory.
  std::set<std::string, std::less<>> durable;
  // The directories (relative paths) holding names of create-only puts that
  // await a sync.
  std::set<std::string, std::less<>> pending;

  // Notes the directory of the object at `relative` for the next flush.
  void add_pending(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
    std::lock_guard lock(mutex);
    if (!pending.contains(dir)) pending.emplace(dir);
  }
  bool is_durable(std::string_view dir) {
    std::lock_guard lock(mutex);
    return durable.contains(dir);
  }
};

// A staged object: its data sits in a temporary file beside its final name
// until a barrier names it.
struct StagedObject {
  std::string temp;  // the temporary file's name, in the final name's directory
  std::string etag;
  // A present object of the same bytes whose time could not be refreshed:
  // the temporary file replaces it by rename.
  bool replace = false;
  // Named only once the names of the others of its barrier are durable
  // (a Manifest).
  bool last = false;
};

// Directories opened by their path at a staged put or a flush, kept open
// so that a staged put writes its temporary file without opening the
// directory again. Bounded; past the bound the whole set is let go.
struct HeldDirs {
  static constexpr size_t kMax = 64;

  std::shared_ptr<const posix::UniqueFd> find(std::string_view dir) {
    std::lock_guard lock(mutex);
    const auto it = dirs.find(dir);
    return it == dirs.end() ? nullptr : it->second;
  }
  void hold(std::string_view dir, posix::UniqueFd fd) {
    auto held = std::make_shared<const posix::UniqueFd>(std::move(fd));
    std::lock_guard lock(mutex);
    if (dirs.size() >= kMax && !dirs.contains(dir)) dirs.clear();
    dirs.insert_or_assign(std::string(dir), std::move(held));
  }
  void drop(std::string_view dir, const std::shared_ptr<const posix::UniqueFd>& which) {
    std::lock_guard lock(mutex);
    if (const auto it = dirs.find(dir); it != dirs.end() && it->second == which) dirs.erase(it);
  }

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const posix::UniqueFd>, std::less<>> dirs;
};

// What the next barrier makes durable, besides the plain puts.
struct Staging {
  mutable std::mutex mutex;
  // Final relative path -> staged object, until the object has its name.
  std::map<std::string, StagedObject, std::less<>> objects;
  // Relative paths of present objects that create-only puts found.
  std::set<std::string, std::less<>> found;
  // The text of the first failed data sync of a barrier.
  std::optional<std::string> lost;
};

// The writes of one connector awaiting durability and the barrier that
// makes them durable. The methods named `_locked` run with the connector's
// put lock held; staged puts run without it.
class WriteStaging {
 public:
  explicit WriteStaging(std::string root) : root_(std::move(root)) {}

  // With the put lock held: syncs the directory holding `relative` and, up to
  // the first one known durable, the parents of the directories above it.
  Result<void, ConnectorError> make_durable(DirChain& chain, std::string_view relative);
  // With the put lock held: notes a plain put of `relative`, made durable at
  // the next flush.
  void note_written_locked(const std::string& relative) { unsynced_.insert(relative); }
  // Notes the name a create-only put gave `relative`: its directory is synced
  // at the next flush.
  void note_named(std::string_view relative) { dir_syncs_.add_pending(relative); }
  // Notes a present object a create-only put found: its directory and its
  // data are synced at the next flush.
  void note_found(std::string_view relative);
  // With the put lock held: makes the plain puts since the last flush durable.
  Result<void, ConnectorError> sync_written_locked();
  // With the put lock held: syncs the data of every staged object and of every
  // present object a create-only put found, names the staged objects, then
  // syncs the directories left pending, each opened once for both steps.
  Result<void, ConnectorError> barrier_locked();

  // The outcome of a staged put of `relative` known before any file work:
  // the failure of an earlier data sync, or AlreadyExists for an object
  // staged already.
  std::optional<Result<PutOutcome, ConnectorError>> early_outcome(std::string_view relative) const;
  // A staged put of `relative` through its directory held open since an
  // earlier put or flush. None where no directory is held or the held one
  // cannot serve the put (it is then let go): the put opens the directory
  // by its path.
  std::optional<PutOutcome> put_held(const std::string& relative, const Bytes& body, const std::string& etag,
                                     bool name_last);
  // Writes the temporary file of a staged put of `relative` into the
  // directory `chain` reached and stages it (replacing a present object of
  // the same bytes where `replace`); the directory stays held for the puts
  // that follow.
  Result<PutOutcome, ConnectorError> put_in(DirChain chain, const std::string& relative, const Bytes& body,
                                            const std::string& etag, bool replace, bool name_last);
  // The relative path of the temporary file holding the staged object at
  // `relative`, if there is one.
  std::optional<std::string> staged_file(std::string_view relative) const;
  // Staged objects awaiting their names.
  size_t staged_count() const;
  // With the put lock held: takes the staged object at `relative` out of the
  // staging; the name of its temporary file, if there was one.
  std::optional<std::string> drop_staged_locked(std::string_view relative);

 private:
  // Stages the temporary file `temp` written in `dir`, unless another put
  // staged the same path meanwhile.
  PutOutcome stage(const std::string& relative, const std::string& etag, bool name_last, int dir, std::string temp,
                   bool replace);

  const std::string root_;
  // Guarded by the put lock: relative paths written by plain puts since the
  // last flush.
  std::set<std::string> unsynced_;
  // The directories whose entries await a sync and those whose own entry
  // this connector has made durable.
  DirSyncs dir_syncs_;
  // The staged objects and the present objects awaiting the next barrier.
  Staging staging_;
  // Directories kept open for staged puts.
  HeldDirs held_dirs_;
};

}  // namespace kelvora::fs_detail
