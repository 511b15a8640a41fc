/*
 * Writes a new scalar field over an existing parent field and publishes it as a child manifest.
 * Samples are grouped by encoded value, each group becomes one bucket of anchors, the bucket
 * entries form a track, and the track is bound in the manifest next to the updated registry.
 * Encoded objects collect in a write queue whose flush is handed to the publish call. The
 * in-memory view is edited last, so an error return before that leaves it as it was.
 */
#include "dataset/kinds/scalar/layer.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/id_list.h"
#include "dataset/layer/publish.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_btree/tree.h"
#include "dataset/scalar_tag.h"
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
constexpr std::string_view kOperation = "add_scalar_layer";

// The anchors of each distinct value, keyed by the value's CBOR bytes.
using ValueGroups = std::map<std::vector<uint8_t>, std::vector<uint64_t>>;

// Groups by encoded bytes, so two samples share a bucket exactly when their encodings are equal.
// Anchors keep their sample order and repeats here: (7, x), (2, y), (7, x) gives x -> [7, 7] and y
// -> [2]. The caller sorts and dedups them.
Result<ValueGroups, DatasetError> group_samples(std::string_view name, ScalarValueType value_type,
                                                std::span<const ScalarLayerSample> samples) {
  ValueGroups groups;
  for (const ScalarLayerSample& s : samples) {
    // The kinds come from different types and are compared as numbers, so both enumerations must
    // keep matching values.
    if (static_cast<uint8_t>(s.value.kind()) != static_cast<uint8_t>(static_cast<ScalarType::Value>(value_type))) {
      return std::unexpected(DatasetError::schema(text::cat(
          "layer ", echo_quoted(name), ": value ", s.value.debug(), " doesn't match declared value_type ", value_type.debug())));
    }
    groups[s.value.to_cbor_bytes()].push_back(s.anchor);
  }
  return groups;
}

}  // namespace

Result<Multihash, DatasetError> Dataset::add_scalar_layer(std::string_view name, std::string_view parent_field,
                                                          ScalarValueType value_type,
                                                          std::span<const ScalarLayerSample> samples) {
  // The schema checks, timeline and connector below all come from this one snapshot.
  const std::shared_ptr<const DatasetView> pinned = view();
  if (name.empty()) return std::unexpected(DatasetError::config("layer field name must not be empty"));
  const ModalityTag tag = KV_TRY(scalar::checked_field_tag(value_type, name));
  if (pinned->schema.field(name) != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(name), " already exists in schema")));
  }
  if (pinned->schema.field(parent_field) == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("parent field `", parent_field, "` not in schema; can't layer onto it")));
  }

  // The parent binding and the registry are read from this head's manifest, and the same head's
  // session later publishes the child.
  const LineageHead head = KV_TRY(lineage_head(kOperation));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A manifest whose tracks are not a lineage container gives an empty span, so the parent lookup
  // has no bindings to search.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* parent_binding = KV_TRY(schema::find_active_binding(active, parent_field, kOperation));
  const TrackEntry parent = KV_TRY(built(lineage::new_track_entry(*parent_binding)));

  const std::string modality = scalar::field_modality(value_type, name);
  const RegistryView registry = head.manifest->registry;
  // Runs before anything is queued, and ensures the modality upsert further down adds a registry
  // entry instead of replacing one.
  KV_TRY(registry::ensure_key_absent(registry, modality, kOperation));
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(registry, registry::kSchemaKey));

  // The field is added to a copy. The view receives it only once the manifest is published.
  Schema next = pinned->schema;
  if (auto added = next.add_field(SchemaField{std::string(name), false, FieldKind::Scalar{value_type}}); !added) {
    return std::unexpected(DatasetError::schema(std::move(added.error())));
  }
  // Every anchor must be one reads serve.
  for (size_t i = 0; i < samples.size(); ++i) {
    KV_TRY(sample_checks::check_readable_anchor(i, samples[i].anchor));
  }

  // Each queue_put returns the address that the next object embeds, which fixes the order: buckets
  // before the track, the track before its manifest entry.
  WriteQueue queue{std::string(kOperation)};
  const ScalarIndex index = KV_TRY(scalar_btree::default_index(name, value_type));
  auto encoded_index = index.to_canonical_cbor();
  if (!encoded_index) {
    return std::unexpected(DatasetError::protocol("layer SI encode: ", encoded_index.error()));
  }
  const Multihash index_address = KV_TRY(queue.queue_put(Bytes(std::move(*encoded_index)), QueuedKey::scalar_index()));

  ValueGroups groups = KV_TRY(group_samples(name, value_type, samples));
  std::vector<ScalarBucketEntry> entries;
  entries.reserve(groups.size());
  for (auto& [value, anchors] : groups) {
    // unique drops only neighbouring repeats, so the sort must come first. It also makes front and
    // back the bounds: [7, 3, 7] becomes [3, 7], stored with t_start 3 and an exclusive t_end of
    // 8. A group has at least one anchor, so front and back exist.
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    const Multihash bucket =
        KV_TRY(queue.queue_put(Bytes(util::roaring_serialize_ids(anchors)), QueuedKey::bucket(pinned->timeline, tag)));
    entries.push_back(
        ScalarBucketEntry{Bytes::copy_from(ByteView(value)), anchors.front(), anchors.back() + 1, bucket, {}, {}});
  }
  groups.clear();

  // An empty layer covers [0, 1). Otherwise the range spans all entries: [3, 8) and [1, 5) give
  // [1, 8). It is worked out here because entries is moved away below.
  std::pair<uint64_t, uint64_t> coverage{0, 1};
  if (!entries.empty()) {
    coverage = {std::numeric_limits<uint64_t>::max(), 0};
    for (const ScalarBucketEntry& e : entries) {
      coverage.first = std::min(coverage.first, e.t_start);
      coverage.second = std::max(coverage.second, e.t_end);
    }
  }

  // A null result selects the inline list. With B-tree parameters a tree is built only when there
  // are entries, and an empty layer stores an empty inline list.
  const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(index));
  std::optional<ObjectIndex> object_index;
  if (btree == nullptr) {
    // The map's key order is the bytewise order, a proper prefix first.
    object_index.emplace(TrackEntries(std::move(entries)));
  } else if (!entries.empty()) {
    object_index.emplace(
        KV_TRY(scalar_btree::queue_build(queue, pinned->timeline, tag, index.algorithm, *btree, std::move(entries))));
  } else {
    object_index.emplace(TrackEntries(std::vector<ScalarBucketEntry>{}));
  }

  const Track track{modality,        pinned->timeline,         coverage.first,
                    coverage.second, std::move(*object_index), std::nullopt};
  std::vector<uint8_t> track_bytes = KV_TRY(encode_track(track));
  const Multihash track_address =
      KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(pinned->timeline, tag)));

  TrackEntry entry = KV_TRY(built(TrackEntry::create(pinned->timeline, std::string(name), modality, track_address)));
  entry = KV_TRY(built(std::move(entry).with_kind(modality::default_track_kind(tag), coverage.first, coverage.second)));

  // The modality key leads readers to the index object, and the schema entry is replaced by the
  // one that lists the new field.
  RegistryEntries upserts;
  upserts.emplace_back(
      modality,
      CborValue::map({{CborValue::text("scalar_index_hash"), CborValue::bytes(ByteView(index_address.as_bytes()))}}));
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());
  std::vector<std::string> removals;
  // The upsert writes the schema under kSchemaKey, so an entry found under a legacy key has to go
  // in the same child, or the registry would hold two schemas.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  Manifest child = KV_TRY(
      layer::layer_child(*this, head, kOperation, std::move(entry), parent, std::move(upserts), std::move(removals)));

  // The flush runs as a callback inside the publish, and a failure returns here before the view is
  // touched.
  const Multihash published = KV_TRY(publish_manifest(*head.session, "publish layer manifest", std::move(child),
                                                      [&] { return queue.flush(*pinned->connector); }));

  // Track binding, schema and manifest address change in one edit, so they stay in step. next can
  // be moved now because its encoding already went into the upserts.
  ViewInstaller::edit(*this, [&](DatasetView& v) {
    v.field_tracks.insert_or_assign(
        std::string(name), FieldTrack{track_address, BindingModality(tag), FieldIndexEntry::One{index_address}});
    v.schema = std::move(next);
    v.current_manifest = published;
  });
  return published;
}

}  // namespace kelvora
