// The merge verbs of a handle: merging another Ref into the handle's Ref by
// fast-forward or by union-merge, and merging several branches in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/merge/union_publish.h"

namespace kelvora {

class Dataset;
class Session;

namespace merge {

// The most Manifests a fast-forward walks down the other tip's first-parent
// chain.
inline constexpr uint64_t kFastForwardWalkBound = 1000000;

// Merges Ref `other_ref_name` into the handle's Ref: strategy 0 moves the
// Ref onto the other tip when that tip descends from the current one (and
// the handle takes up the target's Schema and bindings as an open would);
// any other strategy union-merges the other tip. Returns the Ref's Manifest
// afterwards.
Result<Multihash, DatasetError> merge(Dataset& dataset, std::string_view other_ref_name, uint8_t strategy,
                                      const MergeOptions& options = {});

// Union-merges each branch in turn. Once one has been published, a later
// failure is MergeManyPartial naming what was applied.
Result<Multihash, DatasetError> merge_many(Dataset& dataset, std::span<const std::string> branches);

// The current tip, or Config "cannot merge into a Dataset without a current
// Manifest".
Result<Multihash, DatasetError> no_current_manifest_error(const std::optional<Multihash>& current);

// Whether a parent of some Manifest on the first-parent chain from `other`
// is `current`, walking at most `bound` steps.
Result<bool, DatasetError> reaches_on_first_parents(const Session& session, const Multihash& other,
                                                    const Multihash& current, uint64_t bound = kFastForwardWalkBound);

}  // namespace merge
}  // namespace kelvora
