// The merge base of two tips: the one common ancestor Manifest that is no
// ancestor of another common ancestor. Both ancestries are collected whole
// through one bounded memo of parent lists; the search answers with exactly
// one base or refuses (several maximal candidates, none, an unfinished walk,
// a Legacy base).
#pragma once

#include <cstddef>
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
  size_t bound;
};

namespace merge_base {

// Every ancestor of `tip`, `tip` included, walked depth-first with an
// explicit stack. A Manifest not in the memo is loaded once; a memo already
// at its bound fails with WalkIncomplete rather than answering.
Result<std::set<Multihash>, MergeBaseError> find(MergeBaseWalk& walk, const Multihash& tip);

// The merge base of `trunk` and `branch` over one walk with the default
// bound.
Result<Multihash, MergeBaseError> resolve(const Session& session, const Multihash& trunk, const Multihash& branch);
// The same over `walk` (its memo may already hold parent lists).
Result<Multihash, MergeBaseError> resolve(MergeBaseWalk& walk, const Multihash& trunk, const Multihash& branch);

}  // namespace merge_base
}  // namespace kelvora
