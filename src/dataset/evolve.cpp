#include "dataset/evolve.h"

#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/text.h"
#include "dataset/video_item_media.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/geometry.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"

namespace kelvora::evolve {

namespace {

constexpr std::string_view kPhase = "add_field";

std::string item_internal_text(std::string_view field) {
  return text::cat("Item-internal field `", field, "` must be optional: publish through its dedicated Item API");
}

// The entry of a provisioned Track: TrackEntry::new, then with_kind over the
// placeholder coverage [0, 1).
Result<TrackEntry, DatasetError> provisioned_entry(const Multihash& timeline, std::string_view field,
                                                   const std::string& modality, const Multihash& track,
                                                   std::string kind_word) {
  auto entry = TrackEntry::create(timeline, std::string(field), modality, track);
  if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
  auto kinded = std::move(*entry).with_kind(std::move(kind_word), 0, 1);
  if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));
  return std::move(*kinded);
}

// Encodes and queues an empty Track of `modality` with an inline index of
// `leaf`; returns its address.
Result<Multihash, DatasetError> queue_empty_track(const Multihash& timeline, const ModalityTag& tag, TrackEntries leaf,
                                                  WriteQueue& queue) {
  const Track track{tag.to_string(), timeline, 0, 1, ObjectIndex(std::move(leaf)), std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  return queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(timeline, tag));
}

// The one-entry registry view holding `declaration` under `modality`,
// resolved.
Result<TrackTypes, RegistrationError> resolve_declared(const std::string& modality, const CborValue& declaration) {
  const RegistryEntries view{{modality, declaration}};
  return TrackTypeRegistry::resolve(view, modality);
}

Result<ProvisionedField, DatasetError> provision_array(const Multihash& timeline, const SchemaField& field,
                                                       const FieldKind::Array& array, WriteQueue& queue) {
  const ArrayFieldKind& kind = array.kind;
  if (kind.object_kind() == ObjectKind::Constant) {
    return std::unexpected(DatasetError::schema(
        text::cat("field `", field.name,
                  "` is a Constant typed array and cannot be provisioned empty; write its value atomically with "
                  "the field")));
  }
  auto built = kind.item_type().modality_tag(kind.track_kind(), kind.object_kind());
  // ArrayFieldKind::create refused every declaration this fails for.
  if (!built) panic("typed-array field `" + field.name + "` has no modality tag: " + built.error().display());
  const std::string modality = built->to_string();
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(
        DatasetError::protocol(text::cat("build typed-array modality `", modality, "`: ", tag.error().display())));
  }
  std::optional<TrackEntries> leaf;
  if (kind.object_kind() == ObjectKind::TimeBucketedBatch) {
    leaf = TrackEntries(std::vector<TimeBatchEntry>{});
  } else if (kind.object_kind() == ObjectKind::Unbucketed) {
    leaf = TrackEntries(std::vector<UnbucketedEntry>{});
  } else {
    return std::unexpected(DatasetError::schema(text::cat(
        "typed-array field `", field.name, "` resolved unsupported object kind ", kind.object_kind().as_wire_str())));
  }
  const Multihash address = KV_TRY(queue_empty_track(timeline, *tag, std::move(*leaf), queue));
  auto value = RegistryEntry::typed_array_value(kind.item_type());
  if (!value) {
    return std::unexpected(
        DatasetError::protocol(text::cat("encode typed-array registry entry: ", value.error().display())));
  }
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field.name, modality, address, std::string(kind.track_kind().as_wire_str())));
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(*value)},
                          FieldTrack{address, modality, FieldIndexEntry::None{}}};
}

Result<ProvisionedField, DatasetError> provision_video_item(const Multihash& timeline, const SchemaField& field,
                                                            const FieldKind::VideoItem& item, WriteQueue& queue) {
  if (field.required) return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
  VideoItemModality modality = KV_TRY(video_item_media::check_modality_codec(item.codec));
  CborValue declaration = RegistryEntry::type_declaration(nullptr, TrackKind::Continuous, ObjectKind::VideoItem);
  auto kinds = resolve_declared(modality.tag_text, declaration);
  if (!kinds) {
    return std::unexpected(DatasetError::schema(text::cat("field `", field.name, "` has an invalid VideoItem codec `",
                                                          item.codec, "`: ", kinds.error().display())));
  }
  const KeyedTrack keyed{
      modality.tag_text, timeline, 0, 1, std::vector<VideoItemEntry>{}, std::vector<VideoItemKeyEntry>{}};
  auto bytes = Track::encode_keyed(keyed, kinds->first, kinds->second);
  if (!bytes) {
    return std::unexpected(DatasetError::schema(
        text::cat("field `", field.name, "` cannot provision a VideoItem Track: ", bytes.error().display())));
  }
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), QueuedKey::track(timeline, modality.tag)));
  TrackEntry entry = KV_TRY(provisioned_entry(timeline, field.name, modality.tag_text, address, "continuous"));
  return ProvisionedField{std::move(entry), RegistryItem{modality.tag_text, std::move(declaration)},
                          FieldTrack{address, modality.tag_text, FieldIndexEntry::None{}}};
}

Result<ProvisionedField, DatasetError> provision_geometry(const Multihash& timeline, const SchemaField& field,
                                                          const FieldKind::Geometry& geometry, WriteQueue& queue) {
  if (field.required) return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
  const std::string modality = text::cat("ai.morvane.spatial.geometry.", geometry.family.as_wire_str());
  CborValue declaration = RegistryEntry::type_declaration(nullptr, TrackKind::Event, ObjectKind::GeometryItem);
  auto kinds = resolve_declared(modality, declaration);
  if (!kinds) return std::unexpected(DatasetError::schema(kinds.error().display()));
  auto bytes = geometry::check_track_type(timeline, modality, {0, 1}, {}, kinds->first, kinds->second);
  if (!bytes) return std::unexpected(DatasetError::protocol(bytes.error().display()));
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(DatasetError::schema(tag.error().display()));
  const Multihash address = KV_TRY(queue.queue_put(Bytes(std::move(*bytes)), QueuedKey::track(timeline, *tag)));
  TrackEntry entry = KV_TRY(provisioned_entry(timeline, field.name, modality, address, "event"));
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(declaration)},
                          FieldTrack{address, modality, FieldIndexEntry::None{}}};
}

// The item registry path of geometry and VideoItem fields: an existing
// entry must declare the pair this field kind proposes. Returns whether the
// proposed entry is to be written.
Result<bool, DatasetError> reconcile_item_entry(RegistryView parent, const std::string& key, TrackKind track_kind,
                                                ObjectKind object_kind) {
  const RegistryMatch match = Registry::find(parent, key);
  if (match.is_ambiguous()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("add_field: VideoItem registry key `", key, "` is ambiguous")));
  }
  if (match.is_absent()) return true;
  auto declared = TrackTypeRegistry::read_entries(parent, key);
  if (!declared) {
    return std::unexpected(DatasetError::protocol(
        text::cat("add_field: invalid existing VideoItem registry entry `", key, "`: ", declared.error().display())));
  }
  if (!declared->has_value()) {
    return std::unexpected(DatasetError::schema(
        text::cat("add_field: VideoItem modality key `", key, "` has no VideoItem type declaration")));
  }
  const auto [existing_track, existing_object] = **declared;
  if (existing_track == track_kind && existing_object == object_kind) return false;
  return std::unexpected(DatasetError::schema(text::cat(
      "add_field: VideoItem modality `", key, "` is registered as ", existing_track.as_wire_str(), "/",
      existing_object.as_wire_str(), ", expected ", track_kind.as_wire_str(), "/", object_kind.as_wire_str())));
}

Result<bool, DatasetError> reconcile_typed_array(RegistryView parent, const RegistryItem& proposed) {
  const std::string& key = proposed.first;
  const RegistryMatch match = Registry::find(parent, key);
  if (match.is_ambiguous()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("add_field: typed-array registry key `", key, "` is ambiguous")));
  }
  if (match.is_absent()) return true;
  auto existing = cbor::to_canonical_vec(match.value());
  if (!existing) {
    return std::unexpected(DatasetError::protocol(
        text::cat("encode existing typed-array registry entry `", key, "`: ", existing.error().display())));
  }
  auto offered = cbor::to_canonical_vec(proposed.second);
  if (!offered) {
    return std::unexpected(DatasetError::protocol(
        text::cat("encode proposed typed-array registry entry `", key, "`: ", offered.error().display())));
  }
  if (*existing == *offered) return false;
  return std::unexpected(DatasetError::protocol(
      text::cat("add_field: typed-array registry key `", key, "` already has a different declaration")));
}

}  // namespace

Result<ProvisionedField, DatasetError> provision_media(const Multihash& timeline, std::string_view field,
                                                       std::string_view class_word, std::string_view mime,
                                                       WriteQueue& queue) {
  const std::string modality = text::cat(class_word, ".", mime);
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(
        DatasetError::protocol(text::cat("build modality tag `", modality, "`: ", tag.error().display())));
  }
  const Multihash address = KV_TRY(queue_empty_track(timeline, *tag, std::vector<FragmentEntry>{}, queue));
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field, modality, address, modality::default_track_kind(modality)));
  return ProvisionedField{std::move(entry), std::nullopt, FieldTrack{address, modality, FieldIndexEntry::None{}}};
}

Result<ProvisionedField, DatasetError> provision_scalar(const Multihash& timeline, std::string_view field,
                                                        ScalarValueType value_type, WriteQueue& queue) {
  const std::string modality = scalar::field_modality(value_type, field);
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(
        DatasetError::protocol(text::cat("build modality tag `", modality, "`: ", tag.error().display())));
  }
  const ScalarIndex index = KV_TRY(scalar_btree::default_index(field, value_type));
  auto encoded = index.to_canonical_cbor();
  if (!encoded) {
    return std::unexpected(DatasetError::protocol(text::cat("scalar SI encode: ", encoded.error().display())));
  }
  const Multihash index_address = KV_TRY(queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::scalar_index()));
  const Multihash address = KV_TRY(queue_empty_track(timeline, *tag, std::vector<ScalarBucketEntry>{}, queue));
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field, modality, address, modality::default_track_kind(modality)));
  CborValue value =
      CborValue::map({{CborValue::text("scalar_index_hash"), CborValue::bytes(ByteView(index_address.as_bytes()))}});
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(value)},
                          FieldTrack{address, modality, FieldIndexEntry::One{index_address}}};
}

Result<std::optional<ProvisionedField>, DatasetError> add_field(const Multihash& timeline, const SchemaField& field,
                                                                WriteQueue& queue) {
  using Out = Result<std::optional<ProvisionedField>, DatasetError>;
  auto some = [](Result<ProvisionedField, DatasetError> r) -> Out {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<ProvisionedField>(std::move(*r));
  };
  return std::visit(
      [&](const auto& kind) -> Out {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, FieldKind::Image>) {
          return some(provision_media(timeline, field.name, "image", kind.mime_subtype, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::Video>) {
          return some(provision_media(timeline, field.name, "video", kind.mime_subtype, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::Scalar>) {
          return some(provision_scalar(timeline, field.name, kind.value_type, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::Array>) {
          return some(provision_array(timeline, field, kind, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::VideoItem>) {
          return some(provision_video_item(timeline, field, kind, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::Geometry>) {
          return some(provision_geometry(timeline, field, kind, queue));
        } else if constexpr (std::is_same_v<K, FieldKind::Constant>) {
          return std::unexpected(DatasetError::schema(
              text::cat("field `", field.name, "` is a Global Constant (`", kind.modality,
                        "`): use `add_constant`, which writes its value and Track atomically. A Constant Track "
                        "cannot be provisioned empty.")));
        } else if constexpr (std::is_same_v<K, FieldKind::Embedding>) {
          return std::unexpected(DatasetError::not_yet_implemented(
              "schema-evolution",
              "add_field for Embedding (needs a SpatialIndex) \u2014 declare embeddings at create time"));
        } else {
          static_assert(std::is_same_v<K, FieldKind::Audio> || std::is_same_v<K, FieldKind::Text>);
          return std::optional<ProvisionedField>();
        }
      },
      field.kind.variant());
}

Result<void, DatasetError> add_field_and_publish(Dataset& dataset, const SchemaField& field) {
  const FieldKindId kind = field.kind.id();
  if (field.required && (kind == FieldKindId::Geometry || kind == FieldKindId::VideoItem)) {
    return std::unexpected(DatasetError::schema(item_internal_text(field.name)));
  }
  if (const auto* scalar = field.kind.get<FieldKind::Scalar>()) {
    KV_TRY(scalar::check_field_modality(scalar->value_type, field.name));
  }
  if (dataset.view().schema.field(field.name) != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("add_field: field `", field.name, "` already exists")));
  }

  LineageHead head = KV_TRY(dataset.lineage_head(kPhase));
  WriteQueue queue{std::string(kPhase)};
  std::optional<ProvisionedField> provisioned = KV_TRY(add_field(dataset.view().timeline, field, queue));
  if (!provisioned) {
    return std::unexpected(
        DatasetError::not_yet_implemented("schema-evolution", "add_field for Audio/Text (no Track planted yet)"));
  }

  // Reconcile the field's registry entry with the parent's registry.
  const RegistryView parent_registry = head.manifest->registry;
  RegistryEntries upserts;
  if (provisioned->registry_entry) {
    const RegistryItem& item = *provisioned->registry_entry;
    bool write = true;
    if (kind == FieldKindId::Array) {
      write = KV_TRY(reconcile_typed_array(parent_registry, item));
    } else if (kind == FieldKindId::VideoItem) {
      write = KV_TRY(reconcile_item_entry(parent_registry, item.first, TrackKind::Continuous, ObjectKind::VideoItem));
    } else if (kind == FieldKindId::Geometry) {
      // A geometry field is held to its own pair, not the VideoItem one.
      write = KV_TRY(reconcile_item_entry(parent_registry, item.first, TrackKind::Event, ObjectKind::GeometryItem));
    } else {
      KV_TRY(registry::ensure_key_absent(parent_registry, item.first, kPhase));
    }
    if (write) upserts.push_back(item);
  }

  std::vector<std::string> removals;
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(parent_registry, registry::kSchemaKey));
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  Schema next = dataset.view().schema;
  if (auto added = next.add_field(field); !added) return std::unexpected(DatasetError::schema(added.error()));
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());

  auto build = [&]() -> Result<Manifest, LineageError> {
    VerifiedParent parent = KV_TRY(Manifest::verify_address(head.manifest, head.head));
    LineageBuilder builder =
        KV_TRY(LineageBuilder::from_parent(parent, dataset.publisher().writer_string(kPhase), util::now_unix_nanos()));
    builder = KV_TRY(lineage::layer_role(std::move(builder), provisioned->entry));
    RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(upserts), std::move(removals)));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  };
  auto child = build();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  KV_TRY(queue.flush(*dataset.view().connector));
  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, "publish", std::move(*child)));

  dataset.update_view([&](DatasetView& v) {
    v.schema = std::move(next);
    v.field_tracks.insert_or_assign(field.name, std::move(provisioned->field_track));
    v.current_manifest = published;
  });
  return {};
}

}  // namespace kelvora::evolve
