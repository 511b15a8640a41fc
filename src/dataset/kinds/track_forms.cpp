/*
 * Refuses a field whose stored Track index has a form its append path could not extend. Both
 * checks look only at which alternative the ObjectIndex holds and read no page, so a paged
 * Fragment index passes on its reference alone.
 */
#include "dataset/kinds/track_forms.h"

#include "dataset/text_cat.h"

namespace kelvora {

namespace append {

Result<void, DatasetError> check_fragment_track_form(const ObjectIndex& index) {
  if (index.get<PagedReference>() != nullptr) return {};
  if (const auto* entries = index.get<TrackEntries>()) {
    const ObjectKind kind = entries->object_kind();
    if (kind == ObjectKind::Fragment) return {};
    return std::unexpected(DatasetError::protocol(text::cat("expected Fragment track, got ", kind.as_wire_str())));
  }
  return std::unexpected(DatasetError::protocol("Fragment field resolved to a scalar-only Track"));
}

Result<void, DatasetError> check_scalar_track_form(const ObjectIndex& index, bool btree) {
  if (const auto* entries = index.get<TrackEntries>()) {
    // Null for any other entry kind, and that is refused whatever `btree` says. An empty
    // ScalarBucket list passes in both modes, one with entries only for the bitmap form.
    const auto* buckets = entries->get<std::vector<ScalarBucketEntry>>();
    if (buckets == nullptr) {
      return std::unexpected(
          DatasetError::protocol(text::cat("expected ScalarBucket track, got ", entries->object_kind().as_wire_str())));
    }
    if (btree && !buckets->empty()) {
      return std::unexpected(DatasetError::protocol("B-tree ScalarIndex has a non-empty inline Track"));
    }
    return {};
  }
  if (index.get<ScalarBTreeReference>() != nullptr) {
    if (btree) return {};
    return std::unexpected(DatasetError::protocol("bitmap ScalarIndex points at a scalar B-tree Track"));
  }
  // Inline entries and scalar B-tree references have returned by now, so a PagedReference ends up
  // here.
  return std::unexpected(DatasetError::protocol("scalar field points at a time-keyed pager or unresolved hot overlay"));
}

}  // namespace append

}  // namespace kelvora
