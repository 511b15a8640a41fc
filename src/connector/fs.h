// FsConnector: a connector over a directory of the local file system. Each
// object is one regular file under the root; an object path maps to exactly
// one file path (normalised, lowercase ASCII, no symbolic links below the
// root), because the per-object CAS lock and the garbage collector both
// identify an object by its path.
//
// Writes go to an exclusively created temporary file next to the target and
// are published by a hard link (create-only) or a rename, so readers never
// see a partial file. Compare-and-swap puts (if-match) are durable when they
// return. A create-only put has its data durable before its name appears;
// the name becomes durable at the next flush or compare-and-swap put, so that
// many objects written together share their directory syncs. Plain puts
// become durable at the next flush (or the next put with a precondition).
// A staged create-only put only writes its temporary file: the next flush
// (or compare-and-swap put) syncs the data of every staged object at once,
// names them and syncs each directory touched once (a put staged to be
// named last, a Manifest, is named and its directory synced after the
// others): one barrier a commit. A put's body address hint is taken as its
// tag instead of hashing the body.
// Until then the object reads back through this connector from its temp file.
// A create-only put that finds its object present refreshes the object's
// modification time, as writing it again would; the collector's age window
// counts on it. The present object's data is synced at the next flush too:
// its name may be a plain put not yet made durable.
// File work runs through descriptors opened from the root one component at a
// time, or in one call refusing any link, never following a symbolic link.
// A staged put may work in a directory held open since an earlier put or
// flush, where what it finds or makes there shows at its path too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/direct_read.h"
#include "connector/posix_file.h"
#include "core/error_fields.h"

namespace kelvora {

class Blake3Hasher;

namespace fs_detail {
struct DirChain;
class WriteStaging;
}  // namespace fs_detail

// Why a connector root could not be opened.
struct FsRootErrorSpec {
  KELVORA_ERROR_KINDS(NotFound, Other);
  KELVORA_ERROR_KIND_TUPLE(NotFound, (std::string, message));
  KELVORA_ERROR_KIND_TUPLE(Other, (std::string, message));
  using Fields = std::variant<std::monostate, NotFound, Other>;
};

class FsRootError : public ErrorFamily<FsRootError, FsRootErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static FsRootError not_found(std::string_view root) {
    return FsRootError(NotFound{"FsConnector root not found: " + std::string(root)});
  }
  static FsRootError other(std::string message) { return FsRootError(Other{std::move(message)}); }

  const std::string& message() const {
    return kind() == Kind::NotFound ? get<NotFound>()->message : get<Other>()->message;
  }
  std::string display() const { return message(); }
};

// An exclusive flock(2) on one object's lock file, held while this value
// lives. The descriptor is close-on-exec, so spawned programs never hold it.
class ObjectLock {
 public:
  ObjectLock(ObjectLock&&) noexcept = default;
  ObjectLock& operator=(ObjectLock&&) noexcept = default;
  int fd() const { return fd_.get(); }

 private:
  friend class FsConnector;
  explicit ObjectLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

class FsConnector final : public Connector, public DirectReads {
 public:
  // The directory directly under the root that holds the lock files.
  static constexpr std::string_view kLockDirName = ".kelvora-cas-locks";
  static constexpr size_t kStreamChunk = 65536;

  struct Resolved {
    std::string file_path;
    std::string relative;
  };

  // Opens a connector on an existing directory. A relative root is made
  // absolute against the current directory (lexically: symbolic links are
  // kept), so later changes of the working directory do not move the store.
  static Result<std::shared_ptr<FsConnector>, FsRootError> open_root(std::string_view root);

  // The absolute root; every file path is this joined with a relative path.
  const std::string& root() const { return root_; }

  // The normal form of an object path: its ordinary components joined by '/'.
  // Pure; touches no file.
  static Result<std::string, ConnectorError> relative_path(std::string_view object_path);
  // Refuses a symbolic link at any prefix of the relative path below the root.
  Result<void, ConnectorError> check_no_symlinks(std::string_view relative) const;
  // Refuses a file path whose deepest existing ancestor resolves outside the
  // canonical root.
  Result<void, ConnectorError> check_contained(const std::string& file_path) const;
  // The path checks of reads and delete, in their order.
  Result<Resolved, ConnectorError> resolve(std::string_view object_path) const;

  // "<base32 multihash of the relative path>.lock".
  static std::string lock_file_name(std::string_view relative);
  // Takes the exclusive lock of one relative path under `root`, creating the
  // lock directory and the (empty) lock file when missing; waits without limit.
  static Result<ObjectLock, ConnectorError> lock_object(const std::string& root, std::string_view relative);
  // The temporary name for `file_name`: its extension replaced by
  // "tmp-<etag>-<pid>-<counter>".
  static std::string temp_file_name(std::string_view file_name, std::string_view etag, uint64_t pid, uint64_t counter);
  // The process-wide counter value the next temporary file name will take.
  static uint64_t temp_counter();
  // The etag (the body's address) in a temporary name as temp_file_name
  // makes it, when the last segment of `key` is one: a non-empty stem, then
  // ".tmp-", the address text and two decimal numbers joined by '-'. None for
  // any other key. A Ref or object key never takes this form: neither a Ref
  // name nor an address text holds a '.'.
  static std::optional<Multihash> temp_file_etag(std::string_view key);

  Result<PutOutcome, ConnectorError> put(std::string_view path, Bytes body,
                                         const PutPrecondition& precondition) override;
  Result<GetResult, ConnectorError> get(std::string_view path, std::optional<ByteRange> range) override;
  Result<GetStreamResult, ConnectorError> get_stream(std::string_view path) override;
  Result<GetResult, ConnectorError> get_bounded(std::string_view path, uint64_t limit) override;
  Result<Bytes, ConnectorError> get_all_untagged(std::string_view path, uint64_t limit) override;
  Result<uint64_t, ConnectorError> get_into(std::string_view path, uint64_t start,
                                            std::span<const std::span<uint8_t>> parts) override;
  Result<std::vector<Bytes>, ConnectorError> get_ranges(std::string_view path,
                                                        std::span<const ByteRange> ranges) override;
  Result<ObjectHead, ConnectorError> head(std::string_view path) override;
  bool cheap_requests() const override { return true; }
  Result<std::vector<ListEntry>, ConnectorError> list(std::string_view prefix) override;
  // The keys `list` returns, in its order, without their sizes: the same walk
  // with the same failures, minus the metadata read of each entry.
  Result<std::vector<std::string>, ConnectorError> list_keys(std::string_view prefix);
  // list_keys as one unpaged page of entries without sizes; NotSupported on a cursor.
  Result<ListPage, ConnectorError> list_keys_after(std::string_view prefix,
                                                   const std::optional<ListCursor>& cursor) override;
  ConnectorResult delete_(std::string_view path) override;
  // Makes every object written since the previous flush durable: the file's
  // data, its directory entry and every directory above it up to the root.
  // Staged objects get their names here, after the data of all of them is
  // durable. A failed data sync of a staged object fails this flush and
  // every later one and every later staged put: what the file held is
  // unknown once a sync has failed.
  ConnectorResult flush() override;

  // Staged objects awaiting their names (for tests and benchmarks).
  size_t staged_count() const;
  // Data syncs of one barrier in flight at once.
  static constexpr size_t kBarrierSyncsInFlight = 64;

 private:
  explicit FsConnector(std::string root);
  // get_bounded's bytes, hashed into `hasher` when one is given.
  Result<Bytes, ConnectorError> read_bounded(std::string_view path, uint64_t limit, Blake3Hasher* hasher);

  // The order in which the path checks explain a refusal: reads and delete
  // test containment first, put tests for links first.
  enum class CheckOrder { ContainmentFirst, LinksFirst };
  // Why the file work could not reach an object's directory: a refusal of the
  // path checks, or the system error met.
  struct Refusal {
    std::optional<ConnectorError> refused;
    posix::SysError error;
  };

  std::string file_path_of(std::string_view relative) const;
  // The first error of the path checks in `order`, if any.
  std::optional<ConnectorError> check_refusal(std::string_view relative, CheckOrder order) const;
  // Opens `dirs` (the directories of `relative`) from the root one at a time,
  // never following a link: where this passes, the path checks pass too. A
  // link met is refused with the checks' own error (refuse_link), and so is a
  // root that cannot be reached.
  Result<fs_detail::DirChain, Refusal> reach(std::string_view relative, std::span<const std::string_view> dirs,
                                             bool create, bool keep, CheckOrder order) const;
  // The directory chain of `relative` for a write: the one `found` reached,
  // or else its directories made (a link met is refused as reach refuses it).
  Result<fs_detail::DirChain, ConnectorError> chain_for_write(Result<fs_detail::DirChain, Refusal> found,
                                                              std::string_view relative,
                                                              std::span<const std::string_view> dirs, bool keep) const;
  // The error for a link met at `component`: the first failing path check in
  // `order`, or the link itself when it appeared after the checks.
  ConnectorError refuse_link(std::string_view relative, std::string_view component, CheckOrder order) const;
  // Refusals as reads report them: NotFound for a missing directory.
  static ConnectorError reach_error(Refusal refusal, std::string_view object_path, const char* step);
  // Opens the object's file for reading; `walk_step` and `open_step` prefix
  // the failures of reaching its directory and of opening the file.
  Result<posix::UniqueFd, ConnectorError> open_object(std::string_view object_path, std::string_view relative,
                                                      const char* walk_step, const char* open_step,
                                                      struct stat& st) const;
  // open_object of the file at `relative` itself, staged or not.
  Result<posix::UniqueFd, ConnectorError> open_named(std::string_view object_path, std::string_view relative,
                                                     const char* walk_step, const char* open_step,
                                                     struct stat& st) const;
  // head of the file at `relative` itself.
  Result<ObjectHead, ConnectorError> head_named(std::string_view path, std::string_view relative) const;
  // A staged create-only put of `relative`, whose body hashes to `etag`;
  // named after the others of its barrier when `name_last`.
  Result<PutOutcome, ConnectorError> put_staged(const std::string& relative, const Bytes& body, const std::string& etag,
                                                bool name_last);

  const std::string root_;
  // Serialises the puts (and flushes) of this connector; a create-only put
  // releases it while it waits for the sync of its data.
  std::mutex put_mutex_;
  // The writes awaiting durability (the plain puts since the last flush, the
  // staged objects, the present objects and directories awaiting the next
  // barrier) and the directories kept open for staged puts; its `_locked`
  // methods run with put_mutex_ held.
  const std::shared_ptr<fs_detail::WriteStaging> staging_;
};

}  // namespace kelvora
