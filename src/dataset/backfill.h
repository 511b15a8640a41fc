// Reading a backfill claim back: its decided set, the Items of its basis and
// target bindings, and the check that the claim's coverage word, decided set
// and target records agree, giving the decided outcome of every ordinal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/lineage/backfill.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {

// What a backfill hands to commit besides its staged Tracks: the target
// field, the basis binding, the basis ordinals decided once the commit lands
// and the claim's coverage word.
struct BackfillStep {
  std::string field;
  BindingRef basis;
  std::vector<DecidedRange> ranges;
  BackfillState state = BackfillState::NotStarted;
};

namespace backfill {

// One Item of a claim binding.
struct ClaimItem {
  uint64_t anchor = 0;
  Bytes bytes;
  friend bool operator==(const ClaimItem&, const ClaimItem&) = default;
};

// The ranges of the DecidedSet at `address`, read whole and checked against
// the address. Every failure is Protocol.
Result<std::vector<DecidedRange>, DatasetError> decode_decided_set(Connector& connector, const Multihash& address);

// The binding equal to `ref` among the container's active bindings, then its
// lineage bindings; Protocol "claim binding is not reachable" when neither
// has it.
Result<const TrackEntry*, DatasetError> find_claim_binding(const LineageContainer& container, const BindingRef& ref);

// The first binding of `field` in `bindings`; Config "field `{}` has no
// active binding" when there is none.
Result<const TrackEntry*, DatasetError> field_binding(std::span<const TrackEntry> bindings, std::string_view field);

// The Items of one claim binding, in the order of its Track's entries.
Result<std::vector<ClaimItem>, DatasetError> read_claim_items(const Manifest& manifest, const TrackEntry& binding,
                                                              Connector& connector);

// The decided outcomes of `claim` in ascending ordinal order, once its
// state, its decided ranges, its basis Items and its target records agree.
Result<std::vector<DecidedOutcome>, DatasetError> check_coverage(const Manifest& manifest, const BackfillClaim& claim,
                                                                 std::span<const DecidedRange> ranges,
                                                                 Connector& connector);

// check_coverage of a claim against its own decided set, read from the store.
Result<std::vector<DecidedOutcome>, DatasetError> claim_outcomes(const Manifest& manifest, const BackfillClaim& claim,
                                                                 Connector& connector);

// The succession check of two claims on one target; Protocol "backfill
// succession: {}".
Result<void, DatasetError> check_claim_succession(const BackfillClaim& before, const BackfillClaim& after,
                                                  std::span<const DecidedOutcome> before_outcomes,
                                                  std::span<const DecidedOutcome> after_outcomes);

// Every claim of `parent` other than `skip` whose field `child` still reaches
// (active or lineage binding) must be carried by `child` on the same
// Timeline, field and modality, and succeed the parent's claim. A dropped one
// is Protocol "backfill continuity: child {} drops the claim for reachable
// field `{}` from parent {}".
Result<void, DatasetError> check_carried_claims(const Manifest& parent, const Multihash& parent_address,
                                                const Manifest& child, const BackfillClaim* skip, Connector& connector);

}  // namespace backfill
}  // namespace kelvora
