/*
 * Looks up the FieldTrack a field is bound to and parses its modality, with one place for the
 * wording of refusals. The full resolution runs the binding lookup, then the modality parse, then
 * adds the Schema's declaration, and the first failure ends it.
 */
#include "dataset/resolve_field.h"

#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/schema.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora {

DatasetError unbound_field(std::string_view field, UnboundField wording) {
  constexpr std::string_view kOpened = " \u2014 was Dataset opened correctly?";
  switch (wording) {
    case UnboundField::Field: return DatasetError::config(text::cat("field ", echo_quoted(field), " has no FieldTrack"));
    case UnboundField::FieldOpened:
      return DatasetError::config(text::cat("field ", echo_quoted(field), " has no FieldTrack", kOpened));
    case UnboundField::BlobOpened:
      return DatasetError::config(text::cat("blob field ", echo_quoted(field), " has no FieldTrack", kOpened));
    case UnboundField::TypedArray:
      return DatasetError::config(text::cat("typed-array field ", echo_quoted(field), " has no FieldTrack"));
    case UnboundField::Scalar: return DatasetError::config(text::cat("scalar field ", echo_quoted(field), " has no FieldTrack"));
    case UnboundField::ScalarOpenFirst:
      return DatasetError::config(text::cat("scalar field ", echo_quoted(field), " has no FieldTrack \u2014 open first"));
    case UnboundField::ScalarOpenDataset:
      return DatasetError::config(
          text::cat("scalar field ", echo_quoted(field), " has no FieldTrack \u2014 open the dataset first"));
    case UnboundField::NoFieldTrack: return DatasetError::config(text::cat("no field track ", echo_quoted(field), ""));
  }
  // Reached only by a value outside the enumerators, since each case returns; such a value gets
  // the plain Field wording.
  return DatasetError::config(text::cat("field ", echo_quoted(field), " has no FieldTrack"));
}

// The pointer refers to the entry inside the map, so it is valid only while the map lives and that
// entry stays in it. On success it is never null.
Result<const FieldTrack*, DatasetError> find_field_track(const FieldTrackMap& bindings, std::string_view field,
                                                         UnboundField wording) {
  const auto it = bindings.find(field);
  if (it == bindings.end()) return std::unexpected(unbound_field(field, wording));
  return &it->second;
}

Result<ModalityTag, DatasetError> bound_modality(const FieldTrack& binding) {
  return dataset::modality_context(binding.modality.parsed(), binding.modality.text());
}

Result<ResolvedField, DatasetError> resolve_field(const DatasetView& view, std::string_view field,
                                                  UnboundField wording) {
  const FieldTrack* binding = KV_TRY(find_field_track(view.field_tracks, field, wording));
  ModalityTag modality = KV_TRY(bound_modality(*binding));
  // An undeclared but bound field still resolves, with a null declaration that callers must test.
  // The binding is a reference into the view, so the view must outlive the result.
  return ResolvedField{view.schema.field(field), *binding, std::move(modality)};
}

}  // namespace kelvora
