// Exact per-anchor resolution: the stored f32 vector of each requested
// anchor of an embedding field, read from the rerank sidecar (VS object)
// beside the SpatialBucket that holds the anchor, with Bao-verified ranged
// reads. Strict: every anchor must name exactly one bucket record, and the
// call answers all anchors or fails as a whole.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "core/time.h"
#include "dataset/error.h"

namespace kelvora {

class Dataset;

namespace exact_resolve {

struct ResolvedAnchor {
  TimeAnchor anchor = 0;
  // dim values, as stored.
  std::vector<float> vector;
  friend bool operator==(const ResolvedAnchor&, const ResolvedAnchor&) = default;
};

// The exact vector of each of `anchors` of embedding field `field`, in
// request order. Tombstones are not applied: callers pass only visible
// anchors. Reads only the buckets whose extent covers a requested anchor
// (each once, at most 4 at a time, each checked against its address) and
// each sidecar once, with all of its records in one verified multi-range
// read. Refuses an empty or repeating request, an anchor no record holds or
// two records hold, and an anchor whose bucket has no sidecar.
Result<std::vector<ResolvedAnchor>, DatasetError> resolve_anchors(const Dataset& dataset, std::string_view field,
                                                                  std::span<const TimeAnchor> anchors);

}  // namespace exact_resolve
}  // namespace kelvora
