#include "protocol/track/track.h"

namespace kelvora {

void ObjectKindCheckError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Malformed: f.debug_struct("Malformed").field("modality", modality_).finish(); break;
    case Kind::Mismatch:
      f.debug_struct("Mismatch")
          .field("modality", modality_)
          .field("derived", derived_)
          .field("resolved", resolved_)
          .finish();
      break;
  }
}

Result<ObjectKind, ObjectKindCheckError> check_object_kind(std::string_view modality, ObjectKind resolved) {
  const auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(ObjectKindCheckError::malformed(std::string(modality)));
  const auto derived = tag->object_kind();
  if (derived && *derived != resolved) {
    return std::unexpected(ObjectKindCheckError::mismatch(std::string(modality), *derived, resolved));
  }
  return resolved;
}

std::string object_kind_name(ObjectKind kind) { return kind.debug(); }
std::string track_kind_name(TrackKind kind) { return kind.debug(); }

}  // namespace kelvora
