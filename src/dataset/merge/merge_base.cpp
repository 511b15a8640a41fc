#include "dataset/merge/merge_base.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace kelvora::merge_base {

Result<std::set<Multihash>, MergeBaseError> find(MergeBaseWalk& walk, const Multihash& tip) {
  std::set<Multihash> visited;
  std::vector<Multihash> stack{tip};
  while (!stack.empty()) {
    const Multihash x = stack.back();
    stack.pop_back();
    if (!visited.insert(x).second) continue;
    auto known = walk.memo.find(x);
    if (known == walk.memo.end()) {
      if (walk.memo.size() >= walk.bound) return std::unexpected(MergeBaseError::walk_incomplete(walk.memo.size(), walk.bound));
      std::vector<Multihash> parents = KV_TRY(load_manifest(walk.session, x));
      known = walk.memo.emplace(x, std::move(parents)).first;
    }
    // Pushed in stored order, so the last parent is explored first.
    for (const Multihash& p : known->second) {
      if (!visited.contains(p)) stack.push_back(p);
    }
  }
  return visited;
}

Result<Multihash, MergeBaseError> resolve(const Session& session, const Multihash& trunk, const Multihash& branch) {
  MergeBaseWalk walk(session);
  return resolve(walk, trunk, branch);
}

Result<Multihash, MergeBaseError> resolve(MergeBaseWalk& walk, const Multihash& trunk, const Multihash& branch) {
  const std::set<Multihash> a = KV_TRY(find(walk, trunk));
  const std::set<Multihash> b = KV_TRY(find(walk, branch));
  std::vector<Multihash> common;
  std::ranges::set_intersection(a, b, std::back_inserter(common));
  if (common.empty()) return std::unexpected(MergeBaseError::no_common_ancestor(trunk, branch));
  // Every common ancestor was visited, so its parents are in the memo.
  std::set<Multihash> parents;
  for (const Multihash& c : common) {
    const std::vector<Multihash>& listed = walk.memo.at(c);
    parents.insert(listed.begin(), listed.end());
  }
  std::vector<Multihash> maximal;
  std::ranges::copy_if(common, std::back_inserter(maximal), [&](const Multihash& c) { return !parents.contains(c); });
  if (maximal.size() != 1) {
    return std::unexpected(MergeBaseError::ambiguous_merge_base(trunk, branch, std::move(maximal)));
  }
  const Multihash base = maximal.front();
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(walk.session, base));
  if (manifest->tracks.kind() != ManifestTracks::Kind::Lineage) {
    return std::unexpected(MergeBaseError::legacy_manifest(base));
  }
  return base;
}

}  // namespace kelvora::merge_base
