// Reads of an image, audio or video field's Fragment Track for a window: the
// anchors its Fragments start at, and its column of fragment references.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "dataset/batch.h"
#include "dataset/error.h"
#include "dataset/kinds/handler.h"

namespace kelvora::kinds {

// The start of every Fragment entry in the window.
Result<void, DatasetError> media_track_anchors(const Dataset& dataset, const SchemaField& field,
                                               const FieldTrack& binding, AnchorWindow window,
                                               std::vector<uint64_t>& out);

// "image.{mime}", "audio.{mime}" or "video.{mime}", with the cells of that
// kind.
std::optional<column::ColumnSpec> media_column_spec(const SchemaField& field);

// The window's fragment references of one media field, each under the
// anchor it starts at.
Result<column::WindowColumn, DatasetError> read_media_column(const Dataset& dataset, const column::ColumnSpec& spec,
                                                             const FieldTrack& binding, AnchorWindow window);

// A media payload as the cell of its column's kind (Image unless Audio or
// Video).
CellValue media_cell(CellValue::Kind kind, Bytes bytes);

}  // namespace kelvora::kinds
