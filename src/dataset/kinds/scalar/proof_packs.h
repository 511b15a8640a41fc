// Proof-backed reads of scalar buckets for a time window: the value of every
// anchor whose bucket overlaps the window, each byte proven against the
// address of the object it came from. Small packs are read whole and hashed
// once; otherwise the wanted 1024-byte chunks are read in runs and checked in
// memory against the pack's Bao outboard; the connector's per-range verified
// read serves only the entries whose own reads failed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/record_checks.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora::scalar_packs {

// anchor -> CBOR bytes of its value
using AnchorValues = std::map<uint64_t, Bytes>;

// The values of the anchors in [start, end) that `entries` (in Track order)
// provide; of two entries giving one anchor, the later one wins. Failures
// come through verified_pack_error: Connector for storage, Protocol for
// anything that does not verify. Requests run one after another.
Result<AnchorValues, DatasetError> read_proof_backed(Connector& connector, const Multihash& timeline,
                                                     const ModalityTag& modality,
                                                     std::span<const ScalarBucketEntry> entries, uint64_t start,
                                                     uint64_t end);

// One anchor of a proof-backed read and the position in `entries` of the
// entry whose value it takes.
struct AnchorPick {
  uint64_t anchor = 0;
  uint64_t entry = 0;
};

// read_proof_backed's answer as picks ascending by anchor, one per anchor,
// leaving the values in `entries`.
Result<std::vector<AnchorPick>, DatasetError> read_proof_backed_picks(Connector& connector, const Multihash& timeline,
                                                                      const ModalityTag& modality,
                                                                      std::span<const ScalarBucketEntry> entries,
                                                                      uint64_t start, uint64_t end);

// Every entry read on its own: a packed one through the connector's verified
// range read, an unpacked one whole and hashed against its address. Values
// merge into `result` stamped by the entry's position; the first failure
// ends the read.
Result<void, DatasetError> read_entries_verified(Connector& connector, const Multihash& timeline,
                                                 const ModalityTag& modality,
                                                 std::span<const ScalarBucketEntry> entries, uint64_t start,
                                                 uint64_t end, AnchorMap& result);

}  // namespace kelvora::scalar_packs
