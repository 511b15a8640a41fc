// The checks an ingest checkpoint runs on each active binding of its source,
// by the kind of the field the binding names.
#pragma once

#include <string_view>

#include "core/result.h"
#include "dataset/error.h"
#include "dataset/schema.h"

namespace kelvora {

class Dataset;
class ModalityTag;
struct Manifest;
struct ResolvedTrackEntry;
struct TrackEntry;

namespace ingest_checkpoint {

// One active binding of the source against the Schema field it names, by
// the field's kind (each kind's handler picks its check); `tag` is the
// binding's modality; `entry`, when set, is the binding's Track entry among
// the handle's, which the source is installed with. All refusals are Config.
struct BindingCheck {
  const Dataset& dataset;
  const Manifest& source;
  const TrackEntry& binding;
  const ModalityTag& tag;
  bool indexed = false;
  const ResolvedTrackEntry* entry = nullptr;
};
// "checkpoint does not support field {field}".
DatasetError unsupported_field(std::string_view field);
// The binding's modality is the field's scalar modality; its Track loads
// unless the plan is indexed.
Result<void, DatasetError> check_scalar_binding(const BindingCheck& check, const SchemaField& field);
// The binding's codec is the field's; its VideoItem Track loads unless the
// plan is indexed.
Result<void, DatasetError> check_video_item_binding(const BindingCheck& check, const SchemaField& field);
// Indexed plans only: the registry entry of the binding's modality agrees
// with the field's declaration.
Result<void, DatasetError> check_embedding_binding(const BindingCheck& check, const SchemaField& field);

}  // namespace ingest_checkpoint
}  // namespace kelvora
