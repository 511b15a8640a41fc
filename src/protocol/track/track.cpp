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

std::string TrackResolutionError::display() const {
  switch (kind_) {
    case Kind::Address: return "Track bytes hash to " + actual_ + " but the Manifest entry addressed " + text_;
    case Kind::Track: return "Track decode failed: " + text_;
    case Kind::Page: return "Index Page decode failed: " + text_;
    case Kind::VideoItem: return "VideoItem decode failed: " + text_;
    case Kind::Mismatch: return mismatch_->display();
  }
  return {};
}

void TrackResolutionError::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Address: f.debug_struct("Address").field("entry", text_).field("actual", actual_).finish(); break;
    case Kind::Track: f.debug_tuple("Track").field(text_).finish(); break;
    case Kind::Page: f.debug_tuple("Page").field(text_).finish(); break;
    case Kind::VideoItem: f.debug_tuple("VideoItem").field(text_).finish(); break;
    case Kind::Mismatch: f.debug_tuple("Mismatch").field(*mismatch_).finish(); break;
  }
}

std::string object_kind_name(ObjectKind kind) { return kind.debug(); }
std::string track_kind_name(TrackKind kind) { return kind.debug(); }

}  // namespace kelvora
