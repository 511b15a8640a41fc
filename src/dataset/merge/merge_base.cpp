#include "dataset/merge/merge_base.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace kelvora::merge_base {

namespace {

// The parent list of `x`: from the memo, or loaded once through the session
// (its `ts` kept beside it). A memo at its bound fails with WalkIncomplete.
Result<const std::vector<Multihash>*, MergeBaseError> parents_of(MergeBaseWalk& walk, const Multihash& x) {
  auto known = walk.memo.find(x);
  if (known != walk.memo.end()) return &known->second;
  if (walk.memo.size() >= walk.bound)
    return std::unexpected(MergeBaseError::walk_incomplete(walk.memo.size(), walk.bound));
  const std::shared_ptr<const Manifest> manifest = KV_TRY(Session::load_manifest(walk.session, x));
  walk.stamps.emplace(x, manifest->ts);
  return &walk.memo.emplace(x, manifest->parents).first->second;
}

bool not_in_store(const MergeBaseError& e) {
  const SessionError* load = e.source<SessionError>();
  return load != nullptr && load->kind() == SessionError::Kind::NotFound;
}

// The walk from both tips. Each Manifest met carries the sides that reach
// it; one reached from both is a common ancestor, and what lies below it is
// marked stale (an ancestor of a common ancestor, so no merge base). The
// queue is taken newest first, by the Manifest's own `ts` once loaded and
// by its child's until then: the order only bounds how much is loaded, the
// marks settle the same in any order, as a Manifest whose marks grow is
// queued again.
class Painter {
 public:
  explicit Painter(MergeBaseWalk& walk) : walk_(walk) {}

  Result<void, MergeBaseError> start(const Multihash& trunk, const Multihash& branch) {
    for (const auto& [tip, side] : {std::pair{trunk, kTrunk}, std::pair{branch, kBranch}}) {
      KV_TRY(parents_of(walk_, tip));
      mark(tip, side, key_of(tip, 0));
    }
    return {};
  }

  // Walks until no queued Manifest is reached from one side only: every
  // maximal common ancestor is then marked from both sides and never stale.
  // Among the common ancestors not yet marked stale, one is the answer; with
  // several, the walk goes on through the common history until one is left
  // or nothing is queued, which leaves exactly the maximal ones.
  Result<void, MergeBaseError> run() {
    while (one_sided_ > 0 && !queue_.empty()) KV_TRY(step());
    while (open_ > 1 && !queue_.empty()) KV_TRY(step());
    return {};
  }

  // Common ancestors not marked stale, ascending by address.
  std::vector<Multihash> candidates() const {
    std::vector<Multihash> out;
    for (const auto& [address, marks] : marks_) {
      if (candidate(marks)) out.push_back(address);
    }
    return out;
  }
  // A Manifest below a common ancestor that could not be loaded: the stale
  // marks it would have passed on are missing.
  const std::optional<Multihash>& skipped() const { return skipped_; }

 private:
  // A stamp, and whether it is the Manifest's own.
  using Key = std::pair<uint64_t, bool>;

  static constexpr uint8_t kTrunk = 1;
  static constexpr uint8_t kBranch = 2;
  static constexpr uint8_t kBoth = kTrunk | kBranch;
  static constexpr uint8_t kStale = 4;

  static bool one_sided(uint8_t marks) { return (marks & kStale) == 0 && (marks & kBoth) != kBoth; }
  static bool candidate(uint8_t marks) { return (marks & kStale) == 0 && (marks & kBoth) == kBoth; }

  // Where `x` is queued: by its own `ts` once loaded, else just below the
  // child that queues it; at one stamp, loaded Manifests first.
  Key key_of(const Multihash& x, uint64_t child_stamp) const {
    auto known = walk_.stamps.find(x);
    if (known != walk_.stamps.end()) return {known->second, true};
    return {child_stamp == 0 ? 0 : child_stamp - 1, false};
  }

  // Adds `add` to the marks of `x` and queues it when they grew.
  void mark(const Multihash& x, uint8_t add, const Key& key) {
    uint8_t& marks = marks_[x];
    const uint8_t grown = marks | add;
    if (grown == marks) return;
    auto queued = queued_.find(x);
    if (queued != queued_.end()) {
      if (one_sided(marks)) --one_sided_;
      if (queued->second < key) {
        queue_.erase({queued->second, x});
        queued->second = key;
        queue_.insert({key, x});
      }
    } else {
      queued_.emplace(x, key);
      queue_.insert({key, x});
    }
    if (candidate(marks)) --open_;
    marks = grown;
    if (candidate(marks)) ++open_;
    if (one_sided(marks)) ++one_sided_;
  }

  Result<void, MergeBaseError> step() {
    const auto newest = std::prev(queue_.end());
    const Multihash x = newest->second;
    queue_.erase(newest);
    queued_.erase(x);
    const uint8_t marks = marks_.at(x);
    if (one_sided(marks)) --one_sided_;
    auto parents = parents_of(walk_, x);
    if (!parents) {
      if (!not_in_store(parents.error())) return std::unexpected(std::move(parents.error()));
      // A side's walk must pass what only that side reaches; below a common
      // ancestor a missing Manifest only leaves stale marks unset.
      if (one_sided(marks)) return std::unexpected(MergeBaseError::history_collected(x));
      if (!skipped_) skipped_ = x;
      return {};
    }
    const uint8_t below = (marks & kStale) != 0 || (marks & kBoth) == kBoth ? marks | kStale : marks;
    const uint64_t stamp = key_of(x, 0).first;
    for (const Multihash& p : **parents) mark(p, below, key_of(p, stamp));
    return {};
  }

  MergeBaseWalk& walk_;
  std::map<Multihash, uint8_t> marks_;
  // Queued Manifests by key and address, and the key each is queued at.
  std::set<std::pair<Key, Multihash>> queue_;
  std::map<Multihash, Key> queued_;
  // Queued Manifests reached from one side only, and common ancestors not
  // marked stale.
  size_t one_sided_ = 0;
  size_t open_ = 0;
  std::optional<Multihash> skipped_;
};

}  // namespace

Result<std::set<Multihash>, MergeBaseError> find(MergeBaseWalk& walk, const Multihash& tip) {
  std::set<Multihash> visited;
  std::vector<Multihash> stack{tip};
  while (!stack.empty()) {
    const Multihash x = stack.back();
    stack.pop_back();
    if (!visited.insert(x).second) continue;
    const std::vector<Multihash>& parents = *KV_TRY(parents_of(walk, x));
    // Pushed in stored order, so the last parent is explored first.
    for (const Multihash& p : parents) {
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
  Painter painter(walk);
  KV_TRY(painter.start(trunk, branch));
  KV_TRY(painter.run());
  std::vector<Multihash> maximal = painter.candidates();
  if (maximal.empty()) return std::unexpected(MergeBaseError::no_common_ancestor(trunk, branch));
  if (maximal.size() != 1) {
    // Several are left only when the stale marks are complete; a missing
    // Manifest below them may be what tells them apart.
    if (painter.skipped()) return std::unexpected(MergeBaseError::history_collected(*painter.skipped()));
    return std::unexpected(MergeBaseError::ambiguous_merge_base(trunk, branch, std::move(maximal)));
  }
  const Multihash base = maximal.front();
  auto manifest = Session::load_manifest(walk.session, base);
  if (!manifest) {
    MergeBaseError failed(std::move(manifest.error()));
    if (not_in_store(failed)) return std::unexpected(MergeBaseError::history_collected(base));
    return std::unexpected(std::move(failed));
  }
  if ((*manifest)->tracks.kind() != ManifestTracks::Kind::Lineage) {
    return std::unexpected(MergeBaseError::legacy_manifest(base));
  }
  return base;
}

}  // namespace kelvora::merge_base
