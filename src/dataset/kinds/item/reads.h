// Reads of a VideoItem field's Track for a window: the anchors its items
// start at.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"

namespace kelvora::kinds {

// The start of every item of the field's time index in the window: its
// inline list, or the bounded breadth-first walk of its pages.
Result<void, DatasetError> video_item_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                    const FieldTrack& binding, AnchorWindow window,
                                                    std::vector<uint64_t>& out);

}  // namespace kelvora::kinds
