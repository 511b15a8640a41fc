// The merge base of two tips: the one common ancestor Manifest that is no
// ancestor of another common ancestor. The search walks down from both tips
// together, newest first, marking each Manifest with the sides that reach
// it, and stops once every Manifest still queued is reached from both; so
// it loads the history between the tips and their fork point, not the
// whole of it. It answers with exactly one base or refuses (several maximal
// candidates, none, an unfinished walk, history that gc collected, a
// Legacy base).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/multihash.h"
#include "core/result.h"
#include "protocol/session/session.h"

namespace kelvora {

// The state the two walks of one search share: the session Manifests are
// loaded through, the parent lists loaded so far, and the most the memo may
// hold.
struct MergeBaseWalk {
  static constexpr size_t kBound = 1000000;

  explicit MergeBaseWalk(const Session& session_, size_t bound_ = kBound) : session(session_), bound(bound_) {}

  const Session& session;
  std::map<Multihash, std::vector<Multihash>> memo;
  // The `ts` of each Manifest in the memo that the search loaded.
  std::map<Multihash, uint64_t> stamps;
  size_t bound;
};

namespace merge_base {

// Every ancestor of `tip`, `tip` included, walked depth-first with an
// explicit stack. A Manifest not in the memo is loaded once; a memo already
// at its bound fails with WalkIncomplete rather than answering.
Result<std::set<Multihash>, MergeBaseError> find(MergeBaseWalk& walk, const Multihash& tip);

// The merge base of `trunk` and `branch` over one walk with the default
// bound. On a whole history it answers as the intersection of both
// ancestries would; a Manifest it must pass that is not in the store
// refuses with HistoryCollected.
Result<Multihash, MergeBaseError> resolve(const Session& session, const Multihash& trunk, const Multihash& branch);
// The same over `walk` (its memo may already hold parent lists).
Result<Multihash, MergeBaseError> resolve(MergeBaseWalk& walk, const Multihash& trunk, const Multihash& branch);

}  // namespace merge_base
}  // namespace kelvora
