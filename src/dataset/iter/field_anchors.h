// The anchors one field's Track holds in a window, by the Track's form: what
// each field kind's handler lists. Read from Track descriptors, index pages
// and bucket anchor lists only; tombstones are not applied here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"

namespace kelvora::iter {

// A non-constant typed-array field of `kind`: its inline entries, or the
// bounded whole walk of its paged index.
Result<void, DatasetError> array_anchors(const Dataset& dataset, const SchemaField& field, const ArrayFieldKind& kind,
                                         const FieldTrack& binding, kinds::AnchorWindow window,
                                         std::vector<uint64_t>& out);
// An image, audio or video field whose payloads are encoded as `mime`: the
// start of every Fragment entry.
Result<void, DatasetError> media_anchors(const Dataset& dataset, const SchemaField& field, std::string_view mime,
                                         const FieldTrack& binding, kinds::AnchorWindow window,
                                         std::vector<uint64_t>& out);
// A VideoItem field: the start of every item of its time index.
Result<void, DatasetError> video_item_anchors(const Dataset& dataset, const SchemaField& field,
                                              const FieldTrack& binding, kinds::AnchorWindow window,
                                              std::vector<uint64_t>& out);
// An embedding field: the anchors of every bucket whose entry meets the
// window.
Result<void, DatasetError> embedding_anchors(const Dataset& dataset, const SchemaField& field,
                                             const FieldTrack& binding, kinds::AnchorWindow window,
                                             std::vector<uint64_t>& out);
// A scalar field's cold Track: the postings of every value whose entry
// meets the window.
Result<void, DatasetError> scalar_anchors(const Dataset& dataset, const SchemaField& field, const FieldTrack& binding,
                                          kinds::AnchorWindow window, std::vector<uint64_t>& out);

}  // namespace kelvora::iter
