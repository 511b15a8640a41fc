/*
 * Turns a list of samples into a new graph field with one manifest publish. The request is checked
 * and its vectors normalised first, then graph pages, index and Track are queued in that order,
 * because each object is addressed by the hash of its bytes and the Track lists the pages. A copy
 * of the Schema and the registry entries are prepared next and joined into a child manifest. The
 * queue is flushed through a callback given to the publish, and the dataset's view is edited last,
 * so an earlier error leaves the view as it was.
 */
#include "dataset/graph/build.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "core/modality.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/graph/storage.h"
#include "dataset/layer/publish.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/view_install.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/vector/graph_index.h"

namespace kelvora {

namespace {

// This label goes with the head read, the key checks and the write queue; the other one is given
// to layer_child as the writer of the manifest.
constexpr std::string_view kOperation = "add_graph_index";
constexpr std::string_view kWriterOperation = "graph-index";

using layer::built;

// The sample checks that need no store, in order: the name, the Schema, the
// samples. Returns every vector normalised.
Result<std::vector<std::vector<float>>, DatasetError> check_request(const Dataset& dataset,
                                                                    const graph::GraphBuildRequest& request) {
  if (request.name.empty()) return std::unexpected(DatasetError::config("graph field name must not be empty"));
  const std::shared_ptr<const DatasetView> schema_pin = dataset.view();
  const Schema& schema = schema_pin->schema;
  if (schema.field(request.name) != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(request.name), " already exists")));
  }
  if (schema.field(request.parent_field) == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("parent field ", echo_quoted(request.parent_field), " not in schema")));
  }
  const std::vector<EmbeddingSample>& samples = request.samples;
  if (samples.empty()) return std::unexpected(DatasetError::config("graph index needs \u22651 sample"));
  if (request.embed_spec && request.embed_spec->dim() != request.dim) {
    return std::unexpected(
        DatasetError::schema(text::cat("graph field ", echo_quoted(request.name), " declares dim ", request.dim,
                                       " but embed_spec declares dim ", request.embed_spec->dim())));
  }
  // All lengths are tested before any vector is normalised, so a wrong length in sample 5 is
  // reported ahead of a zero vector in sample 0.
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].vector.size() != request.dim) {
      return std::unexpected(DatasetError::schema(
          text::cat("sample[", i, "] vector len ", samples[i].vector.size(), " != declared dim ", request.dim)));
    }
  }
  // The graph scores dot products against unit queries: every vector must
  // have a direction, and each anchor must name one node.
  std::vector<std::vector<float>> unit;
  unit.reserve(samples.size());
  std::unordered_map<uint64_t, size_t> seen;
  seen.reserve(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    std::optional<std::vector<float>> normalised = vector::unit_f64(samples[i].vector);
    if (!normalised) {
      return std::unexpected(DatasetError::schema(text::cat("sample[", i, "] vector is zero or not finite")));
    }
    const uint64_t anchor = samples[i].anchor;
    // emplace does nothing when the anchor is already present and returns false, so the later of
    // two equal anchors is the one reported.
    if (!seen.emplace(anchor, i).second) {
      return std::unexpected(DatasetError::schema(text::cat("sample[", i, "] repeats anchor ", anchor)));
    }
    // The Track range ends one past the largest anchor, and for the maximum value that sum would
    // wrap to 0.
    if (anchor == std::numeric_limits<uint64_t>::max()) return std::unexpected(sample_checks::anchor_max_error(i));
    unit.push_back(std::move(*normalised));
  }
  return unit;
}

}  // namespace

namespace graph {

Result<void, DatasetError> build_graph_index(Dataset& dataset, GraphBuildRequest request) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  std::vector<std::vector<float>> vectors = KV_TRY(check_request(dataset, request));

  const LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  // The same optional id goes into the binding key and to queue_graph, so a graph with an embed
  // spec gets a different key from one without, even at equal dim and r.
  const std::optional<Multihash> spec_id =
      request.embed_spec ? std::optional<Multihash>(request.embed_spec->spec_id()) : std::nullopt;
  const ModalityTag tag = KV_TRY(index_binding::graph_binding_key(request.dim, request.r, request.name, spec_id));
  const std::string key = tag.to_string();
  const RegistryView registry = head.manifest->registry;
  // Tested before the graph is built, so a key already in the registry costs no build work.
  KV_TRY(registry::ensure_key_absent(registry, key, kOperation));
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(registry, registry::kSchemaKey));

  // The anchors are copied out because the samples are dropped before the build; from here on the
  // position in this list ties an anchor to its vector. The rest of the request, such as name, dim
  // and r, is still used.
  std::vector<uint64_t> anchors;
  anchors.reserve(request.samples.size());
  for (const EmbeddingSample& s : request.samples) anchors.push_back(s.anchor);
  request.samples.clear();
  WriteQueue queue{std::string(kOperation)};
  QueuedGraph queued = KV_TRY(queue_graph(std::move(vectors), anchors, request, tag, pinned->timeline, spec_id, queue));
  const Multihash timeline = pinned->timeline;
  const Multihash index_address = queued.index;
  std::vector<Multihash> page_addresses = std::move(queued.pages);

  // check_request refused an empty list, which minmax needs, and the maximum anchor, which the
  // increment needs. The range is half open: anchors 5, 9 and 2 give t_min 2 and t_max 10.
  const auto [t_min, t_max_inclusive] = std::ranges::minmax(anchors);
  const uint64_t t_max = t_max_inclusive + 1;
  const Track track{key, timeline, t_min, t_max, ObjectIndex(TrackEntries::graph_pages(std::move(page_addresses))),
                    std::nullopt};
  std::vector<uint8_t> track_bytes = KV_TRY(dataset.encode_track(track));
  const Multihash track_address =
      KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(timeline, tag)));

  // The field is added to a copy of the Schema. add_field and attach_embed_spec can both fail, and
  // the pinned view's Schema stays unchanged when they do.
  Schema next = pinned->schema;
  SchemaField field{request.name, false,
                    FieldKind::Embedding{request.dim, std::string(kVamanaCosineAlgorithm), std::nullopt,
                                         index_address, std::nullopt, false, std::nullopt}};
  if (auto added = next.add_field(std::move(field)); !added) {
    return std::unexpected(DatasetError::schema(std::move(added.error())));
  }
  if (request.embed_spec) {
    if (auto attached = next.attach_embed_spec(request.name, *request.embed_spec); !attached) {
      return std::unexpected(DatasetError::schema(std::move(attached.error())));
    }
  }

  // Tracks that are not held as a lineage give an empty span, leaving the lookup of the parent
  // field to report the missing binding.
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* parent_binding = KV_TRY(schema::find_active_binding(active, request.parent_field, kOperation));
  // The parent passed to layer_child is made from the field's active binding in the head just
  // read, not from the view, so the new layer hangs on the same manifest that the child extends.
  const TrackEntry parent = KV_TRY(built(lineage::new_track_entry(*parent_binding)));
  TrackEntry entry = KV_TRY(built(TrackEntry::create(timeline, request.name, key, track_address)));
  entry = KV_TRY(built(std::move(entry).with_kind(modality::default_track_kind(tag), t_min, t_max)));

  const std::string algorithm(kVamanaCosineAlgorithm);
  // The graph value and the updated Schema travel in one manifest, so a reader of it sees both the
  // field and its registry entry. The Schema is serialised here, before next is moved into the
  // view at the end.
  RegistryEntries upserts;
  upserts.emplace_back(key, request.embed_spec ? RegistryEntry::graph_value_with_spec(algorithm, index_address,
                                                                                      std::nullopt,
                                                                                      request.embed_spec->value())
                                               : RegistryEntry::graph_value(algorithm, index_address, std::nullopt));
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());
  std::vector<std::string> removals;
  // The Schema is written under the current key above. If the head still held it under a legacy
  // key, that entry is removed in the same step, otherwise two Schemas would stand side by side.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());
  Manifest child = KV_TRY(layer::layer_child(dataset, head, kWriterOperation, std::move(entry), parent,
                                             std::move(upserts), std::move(removals)));

  // The flush is handed over as a callback, so publish_manifest decides when the queued objects
  // are written. An error from either one returns here, ahead of the view edit.
  const Multihash published =
      KV_TRY(dataset.publish_manifest(*head.session, "publish graph-index manifest", std::move(child),
                                      [&] { return queue.flush(*pinned->connector); }));

  // Schema, field binding and manifest address change in one edit, since they describe the same
  // publish: a query finds the index through field_tracks and the field through the Schema.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.schema = std::move(next);
    v.field_tracks.insert_or_assign(request.name,
                                    FieldTrack{track_address, BindingModality(tag), FieldIndexEntry::One{index_address}});
    v.current_manifest = published;
  });
  return {};
}

}  // namespace graph

namespace index_binding {

Result<ModalityTag, DatasetError> graph_binding_key(uint32_t dim, uint32_t r, std::string_view field,
                                                    const std::optional<Multihash>& spec_id) {
  // With dim 384, r 64, no spec and field emb, the finished key is
  // embedding.f32.dim=384.graph.r=64.field=emb.
  std::string key = spec_id ? text::cat("embedding.f32.dim=", dim, ".spec=", spec_id->to_base32(), ".graph.r=", r)
                            : text::cat("embedding.f32.dim=", dim, ".graph.r=", r);
  key = text::cat(key, ".field=", field);
  auto tag = ModalityTag::parse(key);
  if (!tag) return std::unexpected(DatasetError::protocol(text::cat("graph index key `", key, "`: "), tag.error()));
  // The name is pasted into the key unescaped, so it may hold characters that the tag syntax uses
  // itself, such as a dot. Reading it back and comparing refuses a name that the parser would
  // return as something else.
  const std::optional<std::string_view> parsed = tag->param("field");
  if (!parsed) {
    return std::unexpected(
        DatasetError::protocol(text::cat("graph index key `", key, "` carries no `field=` parameter")));
  }
  if (*parsed != field) {
    return std::unexpected(DatasetError::protocol(
        text::cat("graph index key `", key, "` was built for field `", field, "` but parses back as `", *parsed,
                  "`; a field name that does not round-trip through a modality tag cannot be bound")));
  }
  return std::move(*tag);
}

}  // namespace index_binding
}  // namespace kelvora
