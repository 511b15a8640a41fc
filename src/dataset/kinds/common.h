// What the field kind handlers share: each handler's instance, and the
// provisioning and append steps several kinds take alike.
#pragma once

#include <string>
#include <string_view>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"
#include "protocol/lineage/container.h"
#include "protocol/track/track.h"

namespace kelvora::kinds {

// The entry of a provisioned Track: TrackEntry::new, then with_kind over the
// placeholder coverage [0, 1).
Result<TrackEntry, DatasetError> provisioned_entry(const Multihash& timeline, std::string_view field,
                                                   const std::string& modality, const Multihash& track,
                                                   std::string kind_word);

// Encodes and queues an empty Track of `tag` with an inline index of
// `leaf`; returns its address.
Result<Multihash, DatasetError> queue_empty_track(const Multihash& timeline, const ModalityTag& tag, TrackEntries leaf,
                                                  WriteQueue& queue);

}  // namespace kelvora::kinds
