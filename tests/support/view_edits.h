// Fixture verbs that put a Dataset handle into a state a test needs by
// installing an edited copy of its view, as a writer would. Readers holding
// the previous view keep it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dataset/view.h"
#include "dataset/view_install.h"

namespace kelvora {
class Dataset;
}  // namespace kelvora

namespace kelvora::test {

// Installs a copy of the view with `edit` applied (for edits no verb below
// names).
inline void install_edited_view(Dataset& ds, const std::function<void(DatasetView&)>& edit) {
  ViewInstaller::edit(ds, edit);
}

// Binds `field` to `binding`, replacing any binding it had.
inline void bind_field(Dataset& ds, std::string field, FieldTrack binding) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.field_tracks.insert_or_assign(std::move(field), std::move(binding)); });
}
// Drops the binding of `field`.
inline void unbind_field(Dataset& ds, std::string_view field) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.field_tracks.erase(std::string(field)); });
}
// Replaces every field binding.
inline void set_field_bindings(Dataset& ds, FieldTrackMap bindings) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.field_tracks = std::move(bindings); });
}
// Points the bound field `field` at the Track at `track`.
inline void rebind_track(Dataset& ds, std::string_view field, const Multihash& track) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.field_tracks.at(std::string(field)).track = track; });
}
// Gives the bound field `field` the modality text `modality`.
inline void set_bound_modality(Dataset& ds, std::string_view field, std::string modality) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.field_tracks.at(std::string(field)).modality = std::move(modality); });
}
// Moves the handle onto `manifest` (none: as if nothing was published).
inline void set_current_manifest(Dataset& ds, std::optional<Multihash> manifest) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.current_manifest = std::move(manifest); });
}
// Renames the handle.
inline void rename_handle(Dataset& ds, DatasetName name) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.name = std::move(name); });
}
// Replaces the handle's Schema.
inline void replace_schema(Dataset& ds, Schema schema) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.schema = std::move(schema); });
}
// Makes the handle read and write through `connector`.
inline void replace_connector(Dataset& ds, ConnectorHandle connector) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.connector = std::move(connector); });
}
// Gives the handle another Timeline.
inline void replace_timeline(Dataset& ds, const Multihash& timeline) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.timeline = timeline; });
}
// Gives the handle another object cache.
inline void replace_cache(Dataset& ds, std::shared_ptr<ObjectCache> cache) {
  ViewInstaller::edit(ds, [&](DatasetView& v) { v.cache = std::move(cache); });
}

}  // namespace kelvora::test
