// Media payloads of one scan batch: each row's bytes for every media field,
// read from the FragmentPack it shares with other rows (each pack read once
// per batch, its slices handed out without copying), from an object of its
// own, or reassembled from an ItemManifest. Every whole object read is
// checked against the address that names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/column/window_column.h"
#include "dataset/error.h"

namespace kelvora::iter {

// Pack reads, and then blob reads, in flight at once during one batch.
inline constexpr size_t kMediaReadsInFlight = 64;

// Payloads of one batch, one map per media field (parallel to the fields
// given to fetch_media_payloads), by anchor.
using MediaPayloads = std::vector<std::unordered_map<uint64_t, Bytes>>;

// The payloads of `anchors` (ascending) for every field of `fields` that has
// a reference there. Failures, each reported once every read of its phase
// has finished, first in completion order: Connector "fetch pack {}: {}" /
// "fetch blob {}: {}" (key, connector error); Protocol for an object whose
// bytes do not hash to its address, and "pack slice [{},{}) out of bounds
// (pack is {} bytes) for anchor {}"; a reassembly's error unchanged.
Result<MediaPayloads, DatasetError> fetch_media_payloads(Connector& connector, const Multihash& timeline,
                                                         std::span<const uint64_t> anchors,
                                                         std::span<const column::MediaFieldRefs> fields);

}  // namespace kelvora::iter
