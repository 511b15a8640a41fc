// The local-directory store's walks: directories below the root opened one
// component at a time (or in one call refusing any link), never following a
// symbolic link below the root; and the relative path pieces and error texts
// the store's modules share.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "connector/posix_file.h"

namespace kelvora::fs_detail {

// `text` in double quotes, escaped as debug text.
std::string quoted(std::string_view text);
// A failed file step: "<step>: <system error>".
ConnectorError step_error(const char* step, const posix::SysError& e);

// The components of a relative path, in order.
std::vector<std::string_view> split_relative(std::string_view relative);
// `dir` and one more component.
std::string join_path(std::string_view dir, std::string_view name);
// The directory of a relative path ("" for the root) and its last component.
std::string_view dir_of(std::string_view relative);
std::string_view leaf_of(std::string_view relative);

// The directories from the root down to an object's parent: level 0 is the
// root, level k the k-th directory of the relative path. The first directory
// is opened by its full path, so the root is opened only where it is needed.
// created[k] is set when the walk made that directory.
struct DirChain {
  const std::string* root_path = nullptr;
  posix::UniqueFd root;
  std::vector<posix::UniqueFd> dirs;  // levels 1.. (only the last one unless kept)
  std::vector<bool> created{false};

  size_t depth() const { return created.size() - 1; }
  posix::SysResult<int> root_fd() {
    if (!root) root = KV_TRY(posix::open_dir_path(*root_path));
    return root.get();
  }
  // Level k of a kept chain.
  posix::SysResult<int> level(size_t k) {
    if (k == 0) return root_fd();
    return dirs[k - 1].get();
  }
  int parent() const { return dirs.empty() ? root.get() : dirs.back().get(); }
};

// Why a directory below the root could not be opened.
struct WalkFailure {
  posix::SysError error;
  std::string_view component;  // empty for the root itself
  bool symlink = false;
  // Failed at the root or its first directory, where a missing root shows.
  bool first_level = false;
};

// The failure of opening the directory `name` in `parent` (by its full path
// below the root at the first level). O_DIRECTORY | O_NOFOLLOW on a link
// fails with ELOOP or ENOTDIR: the entry's own metadata tells a link apart.
WalkFailure open_failure(const std::string& root_path, int parent, std::string_view name, const posix::SysError& error,
                         bool first);

// Opens each of `dirs` in turn below the root, never following a symbolic
// link below it (the root itself may be one); with `create`, makes the
// missing ones. Without `keep`, only the last level stays open.
Result<DirChain, WalkFailure> walk(const std::string& root_path, std::span<const std::string_view> dirs, bool create,
                                   bool keep);

// The directory of the object at `relative` (`depth` levels below the root)
// opened in one call that refuses a link anywhere on the way, the root's own
// path included, as a chain holding only that directory: where this passes,
// the walk from the root passes too and reaches the same directory. None
// for an object in the root or on any failure (the walk then names it);
// `missing` is set where a directory on the way does not exist.
std::optional<DirChain> open_chain_direct(const std::string& root_path, std::string_view relative, size_t depth,
                                          bool& missing);

}  // namespace kelvora::fs_detail
