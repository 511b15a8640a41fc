/*
 * Opens the directories leading to an object below a root, one component at a time or in a single
 * open, and returns them as a chain of descriptors. The string helpers cut relative paths into the
 * pieces that the two openers take. A failed walk carries the system error, the component it
 * stopped at and whether that was a symbolic link. The chain keeps a pointer to the caller's root
 * path, and a failure keeps a view of the caller's component, so both strings must outlive the
 * results.
 */
#include "connector/fs_walk.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "core/debug.h"

namespace kelvora::fs_detail {

using posix::SysError;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  escape_debug_text(text, out);
  out += '"';
  return out;
}

ConnectorError step_error(const char* step, const SysError& e) {
  return ConnectorError::backend(std::string(step) + ": " + e.text());
}

std::vector<std::string_view> split_relative(std::string_view relative) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound is inclusive so that an empty last piece is kept: "a/" gives "a" and "", and an
  // empty path gives one empty piece.
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    out.push_back(relative.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

std::string_view dir_of(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string_view leaf_of(std::string_view relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

WalkFailure open_failure(const std::string& root_path, int parent, std::string_view name, const SysError& error,
                         bool first) {
  bool link = false;
  // Only these two errors can mean a link stood in the way; the extra stat tells it from a plain
  // file, and the original error is still what gets reported.
  if (error.is(ELOOP) || error.is(ENOTDIR)) {
    auto st = first ? posix::lstat_path(join_path(root_path, name)) : posix::stat_at(parent, name);
    link = st && S_ISLNK(st->st_mode);
  }
  return WalkFailure{error, name, link, first};
}

Result<DirChain, WalkFailure> walk(const std::string& root_path, std::span<const std::string_view> dirs, bool create,
                                   bool keep) {
  DirChain chain;
  chain.root_path = &root_path;
  if (dirs.empty()) {
    auto root = chain.root_fd();
    if (!root) return std::unexpected(WalkFailure{root.error(), {}, false, true});
    return chain;
  }
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string_view name = dirs[i];
    const bool first = i == 0;
    auto sub = first ? posix::open_dir_below(root_path, name) : posix::open_dir_at(chain.parent(), name);
    bool made = false;
    if (!sub && create && sub.error().is(ENOENT)) {
      int at = chain.parent();
      if (first) {
        auto root = chain.root_fd();
        if (!root) return std::unexpected(WalkFailure{root.error(), {}, false, true});
        at = *root;
      }
      auto mk = posix::mkdir_at(at, name, 0777);
      // EEXIST means another creator got there first; its directory is opened below but not marked
      // as created here.
      if (!mk && !mk.error().is(EEXIST)) return std::unexpected(WalkFailure{mk.error(), name, false, first});
      made = mk.has_value();
      sub = posix::open_dir_at(at, name);
    }
    if (!sub) return std::unexpected(open_failure(root_path, chain.parent(), name, sub.error(), first));
    // Earlier descriptors are dropped only now, because opening this level, or explaining its
    // failure, goes through the parent.
    if (!keep) chain.dirs.clear();
    chain.dirs.push_back(std::move(*sub));
    chain.created.push_back(made);
  }
  return chain;
}

std::optional<DirChain> open_chain_direct(const std::string& root_path, std::string_view relative, size_t depth,
                                          bool& missing) {
  // Returns before `missing` is written, so the caller must initialise it.
  if (depth == 0) return std::nullopt;
  auto dir = posix::open_without_links(join_path(root_path, dir_of(relative)), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    missing = dir.error().is(ENOENT);
    return std::nullopt;
  }
  DirChain chain;
  chain.root_path = &root_path;
  chain.dirs.push_back(std::move(*dir));
  chain.created.assign(depth + 1, false);
  return chain;
}

}  // namespace kelvora::fs_detail
