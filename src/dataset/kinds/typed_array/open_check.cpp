/*
 * Checks that three sources agree on a typed-array field: the Schema's declaration, the registry
 * entry and the modality its Track is bound under. The bound modality text selects the registry
 * entry; that declaration is first tested against the modality itself and then compared with the
 * Schema's. Errors of the first test are wrapped as Protocol with the field's name.
 */
#include "dataset/kinds/typed_array/open_check.h"

#include <string_view>

#include "core/modality.h"
#include "dataset/bindings.h"
#include "dataset/text_cat.h"
#include "protocol/registry/typed_array/declaration.h"

namespace kelvora {
namespace {

// A registered declaration against the bound modality `modality` (`tag` its
// parse): a dense one checks the text, the others project the tag's kinds.
Result<void, TypedArrayError> check_registered_projection(const TypedArrayDeclaration& declared,
                                                          std::string_view modality,
                                                          const Result<ModalityTag, ModalityTagError>& tag) {
  // A dense declaration returns here without looking at `tag`, so a modality that did not parse is
  // left to check_modality.
  if (declared.dense() != nullptr) return declared.check_modality(modality);
  if (!tag) return std::unexpected(TypedArrayError::invalid_modality());
  const auto track_kind = tag->track_kind();
  const auto object_kind = tag->object_kind();
  if (!track_kind || !object_kind) return std::unexpected(TypedArrayError::invalid_kind_storage());
  const ModalityTag projected = KV_TRY(declared.modality_tag(*track_kind, *object_kind));
  if (projected.text() != modality) return std::unexpected(TypedArrayError::projection_mismatch());
  return {};
}

}  // namespace

namespace open_check {

Result<void, DatasetError> array_field(RegistryView registry, const SchemaField& field, const ArrayFieldKind& kind,
                                       const FieldTrackMap& bindings) {
  auto own = kind.item_type().modality_tag(kind.track_kind(), kind.object_kind());
  if (!own) return std::unexpected(DatasetError::protocol(text::cat("array field `", field.name, "`: "), own.error()));
  const auto bound = bindings.find(field.name);
  // An unbound field falls back to the Schema's own modality, so its registry entry is still
  // required and checked.
  const BindingModality modality = bound != bindings.end() ? bound->second.modality : BindingModality(*own);

  auto registered = TypedArrayDeclaration::from_registry(registry, modality.text());
  Result<void, TypedArrayError> checked =
      registered ? check_registered_projection(*registered, modality.text(), modality.parsed())
                 : Result<void, TypedArrayError>(std::unexpected(registered.error()));
  if (!checked) {
    return std::unexpected(DatasetError::protocol(text::cat("array field `", field.name, "`: "), checked.error()));
  }
  // `registered` can be dereferenced because a failed lookup was turned into a failed `checked`
  // and returned above.
  if (!(*registered == kind.item_type()) || own->text() != modality.text()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("array field `", field.name, "` Schema/registry/Track identity mismatch")));
  }
  return {};
}

}  // namespace open_check
}  // namespace kelvora
