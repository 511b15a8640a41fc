// StagedWrites: what a writer has grown and not published yet. It belongs to
// the handle that writes; readers see it only through the handle's own Track
// resolution.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/multihash.h"
#include "dataset/bindings.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/container.h"
#include "protocol/track/track.h"

namespace kelvora {

// A Track this handle wrote and has not published yet.
struct StagedTrack {
  // The field the Track binds, when the writer names one.
  std::optional<std::string> field;
  Multihash track;
  Multihash timeline;
  std::string modality;
  // TrackKind wire word.
  std::string kind;
  ResolvedTrackEntry::Coverage coverage;
};

using StagedTrackMap = std::unordered_map<std::string, StagedTrack, FieldNameHash, std::equal_to<>>;
// For each staged field, its active binding in the Manifest staging began
// from.
using PublishedBaseMap = std::unordered_map<std::string, TrackBindingRecord, FieldNameHash, std::equal_to<>>;

struct StagedWrites {
  StagedTrackMap tracks;
  PublishedBaseMap published_bases;
  // The Track and lineage head of each field that uncommitted appends have
  // grown; live only while the field also has a staged Track.
  append::StagedWorkMap chain;
  // For a staged field whose new Track joins a cold base (a typed hot
  // overlay), the base's binding: commit records it as the exact parent, so
  // the lineage keeps the base the overlay reads.
  std::map<std::string, BindingRef, std::less<>> overlay_bases;

  bool empty() const { return tracks.empty(); }
};

}  // namespace kelvora
