/*
 * Builds derived image fields over a parent field, and extends them later. Both entry points turn
 * samples into blob puts held in a WriteQueue plus one Fragment entry per sample, sort the entries
 * into an inline Track, queue that Track behind the blobs, and end in a manifest that binds it.
 * add_image_layer publishes the manifest itself, passing the queue's flush as a callback, and
 * edits the dataset's view only after that succeeds. append_image_layer first reads the Track
 * already bound, joins its entries with the new ones, and leaves binding the result to
 * rebind_track.
 */
#include "dataset/kinds/media/layer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/track_read.h"
#include "dataset/layer/publish.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

using layer::built;
constexpr std::string_view kAddOperation = "add_image_layer";
constexpr std::string_view kAppendOperation = "append_image_layer";
// Role prefix that tells a layer's binding from a base field's; add_image_layer replaces an
// existing binding only when its role starts with this.
constexpr std::string_view kLayerRolePrefix = "layer-of:";
// Samples per task when the blobs are hashed.
constexpr size_t kHashGrain = 16;

// The span points into the manifest's own container, so the manifest must outlive it. Tracks that
// are not held as a lineage give an empty span, not an error.
std::span<const TrackEntry> active_bindings(const Manifest& manifest) {
  const LineageContainer* container = manifest.tracks.as_lineage();
  return container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
}

// Shared by two refusals in add_image_layer: an Image field declared with another mime, and one
// whose active binding is not a layer.
DatasetError not_an_image_layer(std::string_view name, std::string_view mime) {
  return DatasetError::schema(
      text::cat("field ", echo_quoted(name), " already exists and is not an image layer with mime `", mime, "`"));
}

// Every anchor must be one reads serve.
Result<void, DatasetError> check_anchors(std::span<const ImageLayerSample> samples) {
  // Stops at the first anchor refused. Both callers run this before queue_blobs, so no blob is
  // hashed for a call with a bad anchor.
  for (size_t i = 0; i < samples.size(); ++i) {
    KV_TRY(sample_checks::check_readable_anchor(i, samples[i].anchor));
  }
  return {};
}

// Queues every sample's bytes unchanged as a create-only put under its
// Fragment key (equal bytes once) and returns their entries in sample
// order. The blobs are hashed in parallel; their bytes are shared, never
// copied.
Result<std::vector<FragmentEntry>, DatasetError> queue_blobs(std::span<const ImageLayerSample> samples,
                                                             const Multihash& timeline, const ModalityTag& tag,
                                                             WriteQueue& queue) {
  // One slot per sample, sized up front: each task writes only the slots of its own range, so no
  // lock is needed and the result does not depend on how the tasks are scheduled.
  std::vector<std::optional<Multihash>> hashes(samples.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, samples.size(), kHashGrain),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t i = r.begin(); i != r.end(); ++i)
                        hashes[i] = Multihash::hash_bytes(samples[i].bytes.view());
                    });

  std::vector<FragmentEntry> entries;
  entries.reserve(samples.size());
  std::unordered_set<Multihash> queued;
  for (size_t i = 0; i < samples.size(); ++i) {
    // parallel_for returns only after every range is done, so each optional holds a hash here.
    const Multihash& address = *hashes[i];
    // The time component is fixed at 0. Reads derive the same key, since they use a nonzero time
    // only for a Track with an init segment and queue_track stores none.
    const ObjectKey key = ObjectKey::fragment(timeline, tag, 0, address);
    std::string path = key.to_path();
    if (key.address() != address) {
      return std::unexpected(DatasetError::not_content_addressed_write(
          queue.label(), std::move(path), "the address names a different hash than the bytes queued"));
    }
    // insert reports true only the first time an address is seen. Samples with bytes A, B, A queue
    // two puts but still yield three entries, two of them naming the same address.
    if (queued.insert(address).second) queue.push(PendingPut{std::move(path), samples[i].bytes, std::nullopt, false});
    const uint64_t anchor = samples[i].anchor;
    // Each entry covers a single step: a sample at anchor 7 becomes [7, 8).
    entries.push_back(FragmentEntry{anchor, anchor + 1, samples[i].bytes.size(), address, false, std::nullopt});
  }
  return entries;
}

// Sorts the entries by start, equal starts keeping their order, and returns
// [smallest start, largest end); [0, 1) for none.
std::pair<uint64_t, uint64_t> sort_and_cover(std::vector<FragmentEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const FragmentEntry& a, const FragmentEntry& b) { return a.t_start < b.t_start; });
  // add_image_layer accepts an empty sample list, so this case is reachable and front() below must
  // not run for it.
  if (entries.empty()) return {0, 1};
  // The entries are ordered by start, not by end, so the last one need not reach furthest: [2, 9)
  // and [5, 6) cover [2, 9), although the last entry ends at 6.
  uint64_t t_max = 0;
  for (const FragmentEntry& e : entries) t_max = std::max(t_max, e.t_end);
  return {entries.front().t_start, t_max};
}

// Encodes and queues the inline Track of `entries`; returns its address.
Result<Multihash, DatasetError> queue_track(const Dataset& dataset, const std::string& modality, const ModalityTag& tag,
                                            std::vector<FragmentEntry> entries, std::pair<uint64_t, uint64_t> coverage,
                                            WriteQueue& queue) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const Track track{modality,    pinned->timeline, coverage.first, coverage.second, TrackEntries(std::move(entries)),
                    std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset.encode_track(track));
  return queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(pinned->timeline, tag));
}

// The child of `head` in which `old` is replaced by `entry`, layered over
// `parent`. Nothing is written.
Result<Manifest, DatasetError> replacing_child(const Dataset& dataset, const LineageHead& head, const BindingRef& old,
                                               TrackEntry entry, const TrackEntry& parent) {
  // The steps run inside a lambda so that KV_TRY can return their LineageError; it is turned into
  // a DatasetError in one place below.
  auto child = [&]() -> Result<Manifest, LineageError> {
    // The patch is empty because a replaced field keeps its declaration: add_image_layer has
    // already checked that the mime is the same.
    RegistryPatch patch = KV_TRY(RegistryPatch::create({}, {}));
    const VerifiedParent verified = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(LineageBuilder::from_parent(
        verified, dataset.publisher().writer_string(kAddOperation), util::now_unix_nanos()));
    builder = KV_TRY(std::move(builder).replace_active_binding(old, std::move(entry), parent.ref()));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  }();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));
  return std::move(*child);
}

}  // namespace

// Creates the layer, or replaces it whole when `name` is already a layer of the same mime; the
// earlier entries are then not carried over. The checks on names, schema, binding and anchors come
// before any bytes are hashed, and the new manifest's address is returned.
Result<Multihash, DatasetError> Dataset::add_image_layer(std::string_view name, std::string_view parent_field,
                                                         std::span<const ImageLayerSample> samples,
                                                         std::string_view mime) {
  // One pinned view supplies the schema, timeline and connector for the whole call, so an edit of
  // the dataset's view meanwhile can't mix two states.
  const std::shared_ptr<const DatasetView> pinned = view();
  if (name.empty()) return std::unexpected(DatasetError::config("layer field name must not be empty"));
  if (name == parent_field) {
    return std::unexpected(DatasetError::config("image layer name must differ from its parent field"));
  }
  if (pinned->schema.field(parent_field) == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("parent field `", parent_field, "` not in schema; can't layer onto it")));
  }
  const SchemaField* existing = pinned->schema.field(name);
  if (existing != nullptr) {
    const auto* image = existing->kind.get<FieldKind::Image>();
    if (image == nullptr) {
      return std::unexpected(
          DatasetError::schema(text::cat("field ", echo_quoted(name), " already exists and is not an Image field")));
    }
    // Replacing a field of another mime would leave its Track under a
    // modality its declaration does not name.
    if (image->mime_subtype != mime) return std::unexpected(not_an_image_layer(name, mime));
  }

  const LineageHead head = KV_TRY(lineage_head(kAddOperation));
  const std::span<const TrackEntry> active = active_bindings(*head.manifest);
  const TrackEntry* parent_binding = KV_TRY(schema::find_active_binding(active, parent_field, kAddOperation));
  const TrackEntry parent = KV_TRY(built(lineage::new_track_entry(*parent_binding)));

  // Exactly one of these two is set: `replaced` for an existing field, `schema_key` for a new one.
  // The branch on `replaced` further down relies on this when it dereferences schema_key.
  std::optional<BindingRef> replaced;
  std::optional<ProductKeyMatch> schema_key;
  if (existing != nullptr) {
    const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, name, kAddOperation));
    // Only a layer is replaced whole: a base field would lose its data.
    if (!bound->role.starts_with(kLayerRolePrefix)) return std::unexpected(not_an_image_layer(name, mime));
    replaced = bound->ref();
  } else {
    schema_key = KV_TRY(product_key::find_entry(head.manifest->registry, registry::kSchemaKey));
  }

  // Works on a copy, as the pinned view is const and may be shared; the copy reaches the dataset's
  // view only after publication.
  Schema next = pinned->schema;
  if (existing == nullptr) {
    if (auto added = next.add_field(
            SchemaField{std::string(name), false, FieldKind::Image{std::string(mime), std::nullopt, std::nullopt}});
        !added) {
      return std::unexpected(DatasetError::schema(std::move(added.error())));
    }
  }

  // A mime of `png` gives the modality `image.png`, the same form media_column_spec builds when
  // the column is read.
  const std::string modality = text::cat("image.", mime);
  const ModalityTag tag = KV_TRY(dataset::modality_context(ModalityTag::parse(modality), modality));
  KV_TRY(check_anchors(samples));

  WriteQueue queue{std::string(kAddOperation)};
  std::vector<FragmentEntry> entries = KV_TRY(queue_blobs(samples, pinned->timeline, tag, queue));
  // Computed once and used twice, in the Track and in its binding below, so that both state the
  // same range.
  const std::pair<uint64_t, uint64_t> coverage = sort_and_cover(entries);
  const Multihash track_address = KV_TRY(queue_track(*this, modality, tag, std::move(entries), coverage, queue));

  TrackEntry entry = KV_TRY(built(TrackEntry::create(pinned->timeline, std::string(name), modality, track_address)));
  entry = KV_TRY(
      built(std::move(entry).with_kind(modality::default_track_kind(tag), coverage.first, coverage.second)));

  std::optional<Manifest> child;
  if (replaced) {
    child = KV_TRY(replacing_child(*this, head, *replaced, std::move(entry), parent));
  } else {
    // A new field changes the schema, so the encoded schema travels in the same child manifest as
    // the binding; neither is published without the other.
    RegistryEntries upserts;
    upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());
    std::vector<std::string> removals;
    // A schema still stored under its legacy key is removed while the new one is written under
    // kSchemaKey, so the registry does not end up with both.
    if (schema_key->kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key->legacy_key());
    child = KV_TRY(layer::layer_child(*this, head, kAddOperation, std::move(entry), parent, std::move(upserts),
                                      std::move(removals)));
  }

  // The queued blobs and Track are written by the callback, which publish_manifest runs as part of
  // publishing. An error returns here, before the view is touched.
  const Multihash published = KV_TRY(publish_manifest(*head.session, "publish image-layer manifest", std::move(*child),
                                                      [&] { return queue.flush(*pinned->connector); }));

  ViewInstaller::edit(*this, [&](DatasetView& v) {
    // A field already in the view keeps its FieldTrack, with only the track address and modality
    // changed; a new one gets a fresh FieldTrack.
    if (const auto it = v.field_tracks.find(name); it != v.field_tracks.end()) {
      it->second.track = track_address;
      it->second.modality = BindingModality(tag);
    } else {
      v.field_tracks.insert_or_assign(std::string(name), FieldTrack{track_address, BindingModality(tag), {}});
    }
    // On a replacement `next` equals the pinned schema, since nothing was added to it.
    v.schema = std::move(next);
    v.current_manifest = published;
  });
  return published;
}

// Adds samples to an existing image field by writing a new, longer Track; the old Track object is
// read but not modified. An empty `samples` returns nullopt before any lookup, so even an unknown
// name gives no error then.
Result<std::optional<Multihash>, DatasetError> Dataset::append_image_layer(std::string_view name,
                                                                           std::span<const ImageLayerSample> samples) {
  const std::shared_ptr<const DatasetView> pinned = view();
  if (samples.empty()) return std::nullopt;
  const LineageHead head = KV_TRY(lineage_head(kAppendOperation));
  WriteQueue queue{std::string(kAppendOperation)};

  const SchemaField* field = pinned->schema.field(name);
  if (field == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("image field ", echo_quoted(name), " does not exist; create it with add_image_layer first")));
  }
  if (field->kind.get<FieldKind::Image>() == nullptr) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(name), " is ", field->kind.word(), " not Image; cannot append image blobs")));
  }
  const ResolvedField bound = KV_TRY(resolve_field(*pinned, name, UnboundField::Field));
  const std::string modality = bound.binding.modality;
  // Address of the Track being extended. It is both read below and passed to rebind_track next to
  // the grown one, so the rebind knows which Track the new entries were built on.
  const Multihash base = bound.binding.track;
  const ModalityTag tag = bound.modality;
  KV_TRY(check_anchors(samples));

  std::vector<FragmentEntry> added = KV_TRY(queue_blobs(samples, pinned->timeline, tag, queue));

  const fetch::TrackReadTexts texts{"GET layer image track", "layer image track decode: "};
  const Bytes bytes = KV_TRY(fetch::read_track_bytes(
      *pinned->connector, ObjectKey::track(pinned->timeline, tag, base).to_path(), base, texts));
  const ResolvedTrackEntry resolved = KV_TRY(resolved_track_entry(*pinned, base));
  const Track current = KV_TRY(fetch::decode_read_track(resolved, bytes.view(), texts));

  const std::vector<FragmentEntry>* old = nullptr;
  // Only an inline list of Fragment entries can be extended here; every other index form returns
  // an error before a Track is queued.
  switch (current.object_index.form()) {
    case ObjectIndex::Form::Paged:
      return std::unexpected(DatasetError::not_yet_implemented("B2+", "append_image_layer over paged tracks"));
    case ObjectIndex::Form::ScalarBTree:
    case ObjectIndex::Form::HotOverlay:
      return std::unexpected(DatasetError::protocol("image layer resolved to a scalar-only Track"));
    case ObjectIndex::Form::Inline:
      // Points into `current`, which must stay alive until the entries are copied below. The
      // result is null when the inline list holds entries of another type.
      old = current.object_index.get<TrackEntries>()->get<std::vector<FragmentEntry>>();
      if (old == nullptr) {
        return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(name), " track is not a Fragment track")));
      }
      break;
  }

  // Old entries first, so that at an equal start the older one stays first.
  std::vector<FragmentEntry> entries;
  entries.reserve(old->size() + added.size());
  entries.insert(entries.end(), old->begin(), old->end());
  entries.insert(entries.end(), added.begin(), added.end());
  const std::pair<uint64_t, uint64_t> coverage = sort_and_cover(entries);
  const Multihash grown = KV_TRY(queue_track(*this, modality, tag, std::move(entries), coverage, queue));

  // Empty, because appending samples leaves the field's declaration as it is.
  RegistryPatch patch = KV_TRY(built(RegistryPatch::create({}, {})));
  const layer::Rebound rebound = KV_TRY(
      layer::rebind_track(*this, head, name, layer::GrownTrack{modality, pinned->timeline, base, grown, coverage},
                          queue, std::move(patch), kAppendOperation));
  return rebound.manifest_address;
}

}  // namespace kelvora
