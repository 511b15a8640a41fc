/*
 * Derives child Manifests from a lineage head and publishes them. The functions that end in
 * `_child` run a LineageBuilder from the head's parent and only return a Manifest; the publishing
 * functions hand such a child to `publish_manifest` on the head's session, with a callback that
 * flushes the write queue. The handle's view is edited after that call has succeeded, so an error
 * on the way returns with the view as it was. `rebind_track` runs the longest path: it finds the
 * active binding, compares it with what the writer grew, builds the child through `rebound_child`
 * and finishes in `publish_rebound`.
 */
#include "dataset/layer/publish.h"

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "dataset/view_install.h"

namespace kelvora::layer {

namespace {

// For the operation `append` this gives `append: publish`.
std::string publish_label(std::string_view operation) { return text::cat(operation, ": publish"); }

// `bound` is the value the head's binding holds and `grown` the one the writer started from, both
// already as text, so the three checks in `rebind_track` can share one message.
DatasetError stale_binding(std::string_view operation, std::string_view field, std::string_view member,
                           std::string_view bound, std::string_view grown) {
  return DatasetError::protocol(text::cat(operation, ": field ", echo_quoted(field), "'s active binding has ", member, " `", bound,
                                          "` but this append grew `", grown,
                                          "` (stale handle? another writer may have advanced this field \u2014 "
                                          "reopen and retry)"));
}

}  // namespace

Result<Manifest, DatasetError> layer_child(const Dataset& dataset, const LineageHead& head, std::string_view operation,
                                           TrackEntry entry, const TrackEntry& parent, RegistryEntries upserts,
                                           std::vector<std::string> removals) {
  // KV_TRY returns from the function around it, so the lambda lets each step fail with a
  // LineageError, which is turned into a DatasetError in one place below. `entry`, `upserts` and
  // `removals` are moved from inside it, so it can run only once.
  auto child = [&]() -> Result<Manifest, LineageError> {
    RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(upserts), std::move(removals)));
    const VerifiedParent verified = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(
        LineageBuilder::from_parent(verified, dataset.publisher().writer_string(operation), util::now_unix_nanos()));
    // The builder is moved into each step and assigned back from the result; a step that fails
    // leaves nothing usable behind, and the function returns at once.
    builder = KV_TRY(lineage::layer_role(std::move(builder), std::move(entry), parent));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  }();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));
  return std::move(*child);
}

Result<Manifest, DatasetError> registry_child(const Dataset& dataset, const LineageHead& head,
                                              std::string_view operation, RegistryPatch patch) {
  const VerifiedParent parent = KV_TRY(built(head.parent()));
  const uint64_t ts = util::now_unix_nanos();
  LineageBuilder builder =
      KV_TRY(built(LineageBuilder::from_parent(parent, dataset.publisher().writer_string(operation), ts)));
  builder = KV_TRY(built(std::move(builder).apply_registry_patch(std::move(patch))));
  return built(std::move(builder).finish());
}

Result<Multihash, DatasetError> publish_lineage_update(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                                       RegistryPatch patch, std::string_view operation) {
  Manifest child = KV_TRY(registry_child(dataset, head, operation, std::move(patch)));

  // The child is moved into the call, and the connector is looked up in the view when the callback
  // runs, not when it is made.
  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, publish_label(operation), std::move(child),
                                                              [&] { return queue.flush(*dataset.view()->connector); }));
  // A registry patch changes neither the Schema nor a field's binding, so the Manifest address is
  // the one thing the view has to take.
  ViewInstaller::edit(dataset, [&](DatasetView& v) { v.current_manifest = published; });
  return published;
}

Result<void, DatasetError> publish_field_addition(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                                  std::string_view operation, FieldAddition added) {
  // `added` is used up in two halves: the lambda moves out `entry`, `upserts` and `removals`, and
  // the view edit below moves out `schema`, `field` and `binding`. Reading a member after its half
  // has run would find it moved from.
  auto build = [&]() -> Result<Manifest, LineageError> {
    VerifiedParent parent = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(
        LineageBuilder::from_parent(parent, dataset.publisher().writer_string(operation), util::now_unix_nanos()));
    builder = KV_TRY(lineage::layer_role(std::move(builder), std::move(added.entry)));
    RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(added.upserts), std::move(added.removals)));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  };
  auto child = build();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, "publish", std::move(*child),
                                                              [&] { return queue.flush(*dataset.view()->connector); }));

  // Schema, binding and Manifest change in one edit because they describe the same published
  // state. `insert_or_assign` also replaces a binding the handle already holds under that field
  // name.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.schema = std::move(added.schema);
    v.field_tracks.insert_or_assign(std::move(added.field), std::move(added.binding));
    v.current_manifest = published;
  });
  return {};
}

// Edges are matched on the whole BindingRef of their child. Should several match, the last one in
// the container wins; with no match, or with a Manifest whose tracks are not a lineage container,
// the result is empty.
std::optional<BindingRef> layer_parent(const LineageHead& head, const BindingRef& binding) {
  std::optional<BindingRef> overlaid;
  if (const LineageContainer* container = head.manifest->tracks.as_lineage()) {
    for (const LayerEdge& edge : container->edges) {
      if (edge.child == binding) overlaid = edge.exact_parent;
    }
  }
  return overlaid;
}

Result<Manifest, DatasetError> rebound_child(const Dataset& dataset, const LineageHead& head, const TrackEntry& bound,
                                             const Multihash& new_track, std::pair<uint64_t, uint64_t> coverage,
                                             RegistryPatch patch, std::string_view operation) {
  // The replacement copies Timeline, field and modality from `bound`; its kind is set in a second
  // step, together with the new coverage.
  TrackEntry fresh = KV_TRY(built(TrackEntry::create(bound.timeline, bound.field, bound.modality, new_track)));
  fresh = KV_TRY(built(std::move(fresh).with_kind(bound.kind, coverage.first, coverage.second)));
  // The same reference to the old binding must serve both the edge lookup and the replacement, so
  // it is derived once, from `bound`.
  const TrackEntry current = KV_TRY(built(lineage::new_track_entry(bound)));

  // Looked up in the head, where the edge still names the old binding as its child. It stays empty
  // for a field that is no layer.
  const std::optional<BindingRef> overlaid = layer_parent(head, current.ref());

  const VerifiedParent parent = KV_TRY(built(head.parent()));
  const uint64_t ts = util::now_unix_nanos();
  LineageBuilder builder = KV_TRY(built(lineage::child_replacing_binding(
      parent, current.ref(), std::move(fresh), overlaid, dataset.publisher().writer_string(operation), ts)));
  builder = KV_TRY(built(std::move(builder).apply_registry_patch(std::move(patch))));
  return built(std::move(builder).finish());
}

Result<Rebound, DatasetError> rebind_track(Dataset& dataset, const LineageHead& head, std::string_view field,
                                           const GrownTrack& grown, WriteQueue& queue, RegistryPatch patch,
                                           std::string_view operation) {
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A Manifest without a lineage container is treated as having no active bindings, so the lookup
  // below also covers that case.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  // `bound` points into the Manifest that `head` holds and is read until the child is built, so
  // `head` must keep that Manifest until then.
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, operation));

  // The modality is compared before the address: a binding to another
  // modality is the clearer report even when both differ.
  if (bound->timeline != grown.timeline) {
    return std::unexpected(
        stale_binding(operation, field, "timeline", bound->timeline.to_base32(), grown.timeline.to_base32()));
  }
  if (bound->modality != grown.modality) {
    return std::unexpected(stale_binding(operation, field, "modality", bound->modality, grown.modality));
  }
  // Suppose the writer grew Track A into B while the head already binds the field to C. Replacing
  // C with B would lose what C added to A, so the mismatch between C and A is refused.
  if (bound->address != grown.base_address) {
    return std::unexpected(
        stale_binding(operation, field, "track address", bound->address.to_base32(), grown.base_address.to_base32()));
  }

  Manifest child =
      KV_TRY(rebound_child(dataset, head, *bound, grown.new_address, grown.coverage, std::move(patch), operation));

  // `publish_rebound` consumes the child, while the caller is also given the Manifest itself,
  // hence the copy before the move.
  Manifest sealed = child;
  const Multihash published = KV_TRY(
      publish_rebound(dataset, head, field, grown.new_address, std::move(child), queue, publish_label(operation)));
  return Rebound{published, std::move(sealed)};
}

Result<Multihash, DatasetError> publish_rebound(Dataset& dataset, const LineageHead& head, std::string_view field,
                                                const Multihash& new_track, Manifest child, WriteQueue& queue,
                                                std::string_view label) {
  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, label, std::move(child),
                                                              [&] { return queue.flush(*dataset.view()->connector); }));
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    // Only the Track address of an existing binding changes, and the rest of it stays. A field the
    // view does not hold is not added, though the current Manifest still advances.
    if (const auto it = v.field_tracks.find(field); it != v.field_tracks.end()) it->second.track = new_track;
    v.current_manifest = published;
  });
  return published;
}

}  // namespace kelvora::layer
