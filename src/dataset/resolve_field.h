// A Schema field's binding as readers and writers resolve it: the field as
// declared, the FieldTrack it is bound to and the bound modality parsed.
// Callers word the refusal of an unbound field their own way; each wording
// is one of UnboundField.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"

namespace kelvora {

struct DatasetView;
struct FieldTrack;
struct SchemaField;

// How a caller refuses a field with no binding; `x` is the field name.
enum class UnboundField : uint8_t {
  // "field `x` has no FieldTrack"
  Field,
  // "field `x` has no FieldTrack — was Dataset opened correctly?"
  FieldOpened,
  // "blob field `x` has no FieldTrack — was Dataset opened correctly?"
  BlobOpened,
  // "typed-array field `x` has no FieldTrack"
  TypedArray,
  // "scalar field `x` has no FieldTrack"
  Scalar,
  // "scalar field `x` has no FieldTrack — open first"
  ScalarOpenFirst,
  // "scalar field `x` has no FieldTrack — open the dataset first"
  ScalarOpenDataset,
  // "no field track `x`"
  NoFieldTrack,
};

// The refusal of unbound `field` in `wording`, as Config.
DatasetError unbound_field(std::string_view field, UnboundField wording);

// The binding of `field` in `bindings`, or the refusal in `wording`.
Result<const FieldTrack*, DatasetError> find_field_track(const FieldTrackMap& bindings, std::string_view field,
                                                         UnboundField wording);

// The stored modality of `binding`, parsed; Protocol "modality `{}`: {}"
// when it does not parse.
Result<ModalityTag, DatasetError> bound_modality(const FieldTrack& binding);

// A bound field of a view; borrows from the view it was resolved in.
struct ResolvedField {
  // Null when the Schema does not declare the field.
  const SchemaField* declared;
  const FieldTrack& binding;
  ModalityTag modality;
};

// `field`'s declaration, its binding (refused in `wording` when there is
// none) and its bound modality (as bound_modality).
Result<ResolvedField, DatasetError> resolve_field(const DatasetView& view, std::string_view field,
                                                  UnboundField wording);

}  // namespace kelvora
