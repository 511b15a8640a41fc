// One field's column in a window, by kind: the column a field serves and its
// values read from the field's Track; what each field kind's handler reads
// for the scan and the hit rows.
#pragma once

#include <optional>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/kinds/window_column.h"
#include "dataset/kinds/handler.h"

namespace kelvora {

struct DatasetView;

namespace iter {

// The columns of the served fields; none for a field whose modality text
// does not parse. Media: "image.{mime}", "audio.{mime}", "video.{mime}".
std::optional<ColumnSpec> media_column_spec(const SchemaField& field);
// "scalar.{type word}.field={name}".
std::optional<ColumnSpec> scalar_column_spec(const SchemaField& field);
// The bound Track's stored modality, else "embedding.f32.dim={dim}.bucketed".
std::optional<ColumnSpec> embedding_column_spec(const DatasetView& view, const SchemaField& field);

// The column readers read through `view`, a view of `dataset` pinned for the
// whole read.
//
// The window's fragment references of one media field, each under the
// anchor it starts at.
Result<WindowColumn, DatasetError> read_media_column(const Dataset& dataset, const DatasetView& view,
                                                     const ColumnSpec& spec, const FieldTrack& binding,
                                                     kinds::AnchorWindow window);
// The winning vector of every anchor in the window.
Result<WindowColumn, DatasetError> read_embedding_column(const Dataset& dataset, const DatasetView& view,
                                                         const ColumnSpec& spec, const FieldTrack& binding,
                                                         kinds::AnchorWindow window);
// The value of every anchor in the window, hot-shard values over the packs'.
Result<WindowColumn, DatasetError> read_scalar_column(const Dataset& dataset, const DatasetView& view,
                                                      const ColumnSpec& spec, const FieldTrack& binding,
                                                      kinds::AnchorWindow window);

// The column `field` serves by its kind (media, embedding and scalar
// fields); none for a kind read another way, or a field whose modality text
// does not parse.
std::optional<ColumnSpec> column_spec(const DatasetView& view, const SchemaField& field);
// The column of a served field without a binding: no values.
WindowColumn empty_column(const ColumnSpec& spec);
// The served field's values in `window` from its Track `binding`.
Result<WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView& view, const ColumnSpec& spec,
                                               const FieldTrack& binding, kinds::AnchorWindow window);

}  // namespace iter
}  // namespace kelvora
