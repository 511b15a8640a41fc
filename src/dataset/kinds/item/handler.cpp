// VideoItem and geometry fields: Item-internal fields, always optional; an
// empty keyed or event Track and the kind's type declaration when
// provisioned. A cold append never grows them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "dataset/kinds/checkpoint_binding.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/item/maintenance.h"
#include "dataset/kinds/item/reads.h"
#include "dataset/kinds/item/video_item_media.h"
#include "dataset/text_cat.h"
#include "dataset/write_queue.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/geometry.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::kinds {
namespace {

std::string item_internal_text(std::string_view field) {
  return text::cat("Item-internal field ", echo_quoted(field), " must be optional: publish through its dedicated Item API");
}

// The one-entry registry view holding `declaration` under `modality`,
// resolved.
Result<TrackTypes, RegistrationError> resolve_declared(const std::string& modality, const CborValue& declaration) {
  // The modality is both the key of the single entry and the key looked up, so no other registry
  // entry can affect the answer.
  const RegistryEntries view{{modality, declaration}};
  return TrackTypeRegistry::resolve(view, modality);
}

// Everything that can be checked in memory comes first: the codec, the declaration, then the
// encoding of the empty Track with the resolved kinds. A refusal up to that point leaves the queue
// as it was. The address queue_put returns goes into both the Manifest entry and the binding, so
// the two name the same Track.
Result<ProvisionedField, DatasetError> provision_video_item(const Multihash& timeline, const SchemaField& field,
                                                            const FieldKind::VideoItem& item, WriteQueue& queue) {
  if (field.required) return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
  VideoItemModality modality = KV_TRY(video_item_media::check_modality_codec(item.codec));
  CborValue declaration = RegistryEntry::type_declaration(nullptr, TrackKind::Continuous, ObjectKind::VideoItem);
  auto kinds = resolve_declared(modality.tag_text, declaration);
  if (!kinds) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(field.name), " has an invalid VideoItem codec ", echo_quoted(item.codec), ": "),
        kinds.error()));
  }
  // No items and no keys over [0, 1), the coverage a newly provisioned field starts with.
  const KeyedTrack keyed{
      modality.tag_text, timeline, 0, 1, std::vector<VideoItemEntry>{}, std::vector<VideoItemKeyEntry>{}};
  auto bytes = Track::encode_keyed(keyed, kinds->first, kinds->second);
  if (!bytes) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(field.name), " cannot provision a VideoItem Track: "), bytes.error()));
  }
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), QueuedKey::track(timeline, modality.tag)));
  TrackEntry entry = KV_TRY(provisioned_entry(timeline, field.name, modality.tag_text, address, "continuous"));
  return ProvisionedField{std::move(entry), RegistryItem{modality.tag_text, std::move(declaration)},
                          FieldTrack{address, BindingModality(modality.tag), FieldIndexEntry::None{}}};
}

// Follows the same steps as the VideoItem case, but with an event Track of GeometryItem objects.
// The modality comes from the family alone, so two fields of one family arrive at the same
// registry key.
Result<ProvisionedField, DatasetError> provision_geometry(const Multihash& timeline, const SchemaField& field,
                                                          const FieldKind::Geometry& geometry, WriteQueue& queue) {
  if (field.required) return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
  const std::string modality = text::cat("ai.morvane.spatial.geometry.", geometry.family.as_wire_str());
  CborValue declaration = RegistryEntry::type_declaration(nullptr, TrackKind::Event, ObjectKind::GeometryItem);
  auto kinds = resolve_declared(modality, declaration);
  if (!kinds) return std::unexpected(DatasetError::schema(kinds.error()));
  // Besides checking the resolved kinds, this call yields the encoded Track, here with nothing in
  // it over {0, 1}; those bytes are what gets queued below.
  auto bytes = geometry::check_track_type(timeline, modality, {0, 1}, {}, kinds->first, kinds->second);
  if (!bytes) return std::unexpected(DatasetError::protocol(bytes.error()));
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(DatasetError::schema(tag.error()));
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), QueuedKey::track(timeline, *tag)));
  TrackEntry entry = KV_TRY(provisioned_entry(timeline, field.name, modality, address, "event"));
  // The tag is moved only now, because the queue key above still had to read it.
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(declaration)},
                          FieldTrack{address, BindingModality(std::move(*tag)), FieldIndexEntry::None{}}};
}

// An existing entry under `key` must declare the pair this field kind
// proposes. Returns whether the proposed entry is to be written.
Result<bool, DatasetError> reconcile_item_entry(RegistryView parent, const std::string& key, TrackKind track_kind,
                                                ObjectKind object_kind) {
  // The lookup has three outcomes. An ambiguous key is an error, an absent one means the proposed
  // entry must be written, and a single match goes on to be compared with the proposed pair.
  const RegistryMatch match = Registry::find(parent, key);
  if (match.is_ambiguous()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("add_field: VideoItem registry key `", key, "` is ambiguous")));
  }
  if (match.is_absent()) return true;
  auto declared = TrackTypeRegistry::read_entries(parent, key);
  if (!declared) {
    return std::unexpected(DatasetError::protocol(
        text::cat("add_field: invalid existing VideoItem registry entry `", key, "`: "), declared.error()));
  }
  // An entry can exist under the key without declaring a type. That is refused rather than
  // completed, so an existing entry is never rewritten from here.
  if (!declared->has_value()) {
    return std::unexpected(DatasetError::schema(
        text::cat("add_field: VideoItem modality key `", key, "` has no VideoItem type declaration")));
  }
  const auto [existing_track, existing_object] = **declared;
  // False lets the new field share the entry already there. For example, a second geometry field
  // of one family finds Event/GeometryItem under its key and writes no entry, while
  // Continuous/VideoItem under that key would be refused below.
  if (existing_track == track_kind && existing_object == object_kind) return false;
  return std::unexpected(DatasetError::schema(text::cat(
      "add_field: VideoItem modality `", key, "` is registered as ", existing_track.as_wire_str(), "/",
      existing_object.as_wire_str(), ", expected ", track_kind.as_wire_str(), "/", object_kind.as_wire_str())));
}

// One handler serves two field kinds, so a verb that differs between them looks at the field's
// kind first. It holds no state of its own, which lets a single instance serve every field.
class ItemHandler final : public FieldKindHandler {
 public:
  Result<void, DatasetError> check_declaration(const SchemaField& field) const override {
    if (field.required) return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
    return {};
  }

  // Both verbs plant a Track, so `context.verb` is not consulted and the result always holds a
  // field unless an error is returned.
  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    if (const auto* item = field.kind.get<FieldKind::VideoItem>()) {
      return std::optional(KV_TRY(provision_video_item(context.timeline, field, *item, context.queue)));
    }
    // The dereference relies on handler_for sending only VideoItem and Geometry fields here; a
    // field of another kind would give a null pointer.
    return std::optional(
        KV_TRY(provision_geometry(context.timeline, field, *field.kind.get<FieldKind::Geometry>(), context.queue)));
  }

  // A geometry field is held to its own pair, not the VideoItem one; the
  // texts name VideoItem for both.
  Result<bool, DatasetError> reconcile_registry(RegistryView parent, const SchemaField& field,
                                                const RegistryItem& proposed) const override {
    if (field.kind.id() == FieldKindId::Geometry) {
      return reconcile_item_entry(parent, proposed.first, TrackKind::Event, ObjectKind::GeometryItem);
    }
    return reconcile_item_entry(parent, proposed.first, TrackKind::Continuous, ObjectKind::VideoItem);
  }

  // Modalities are built from the codec or the family, not the field name, so fields that agree on
  // it propose the same key. Their declarations use fixed kinds and no field data, so they also
  // agree on the bytes.
  bool shares_registry_entries() const override { return true; }

  // VideoItems only; geometry bindings are not carried.
  Result<void, DatasetError> check_checkpoint_binding(const ingest_checkpoint::BindingCheck& check,
                                                      const SchemaField& field) const override {
    if (field.kind.get<FieldKind::VideoItem>() == nullptr) {
      return std::unexpected(ingest_checkpoint::unsupported_field(field.name));
    }
    return ingest_checkpoint::check_video_item_binding(check, field);
  }

  // A geometry field's anchors are read through its item, not listed.
  Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window, bool named,
                                                std::vector<uint64_t>& out) const override {
    if (field.kind.get<FieldKind::VideoItem>() != nullptr) {
      return video_item_track_anchors(dataset, field, binding, window, out);
    }
    // A caller naming a geometry field gets an error instead of an empty list that would read as a
    // field without anchors. A listing that did not name it passes over it and succeeds.
    if (named) return std::unexpected(DatasetError::config("geometry fields require open_geometry_item"));
    return {};
  }

  // VideoItem Tracks and geometry Tracks, each with its own decoder.
  bool maintains(ObjectKind kind) const override {
    // This has to cover both Object kinds that provisioning declares. If one were left out and no
    // other kind claimed it, maintainer_of would return null and its Tracks would go to the plain
    // track::decode instead of decode_item_track.
    return kind == ObjectKind::VideoItem || kind == ObjectKind::GeometryItem;
  }
  Result<StoredTrack, TrackResolutionError> decode_track(const ResolvedTrackEntry& entry,
                                                         const VerifiedBytes& bytes) const override {
    return decode_item_track(entry, bytes);
  }
  object_graph::Edges track_children(const StoredTrack& track) const override { return item_track_children(track); }

  bool item_internal() const override { return true; }
  // Binding recovery looks the Track up by this text, so it must spell the modality exactly as
  // provisioning bound it; a change to either spelling has to be made in both. A codec written as
  // abc, for instance, gives a modality ending in video_item.abc.version=1.
  std::string bound_modality(const SchemaField& field) const override {
    if (const auto* item = field.kind.get<FieldKind::VideoItem>()) {
      return text::cat("ai.morvane.media.video_item.", item->codec, ".version=1");
    }
    return text::cat("ai.morvane.spatial.geometry.", field.kind.get<FieldKind::Geometry>()->family.as_wire_str());
  }
};

}  // namespace

const FieldKindHandler& item_handler() {
  // Built on the first call, so it does not depend on the order in which other files initialize
  // their statics. Each call returns the same object, which keeps the pointers held by handlers()
  // valid.
  static const ItemHandler handler;
  return handler;
}

}  // namespace kelvora::kinds
