/*
 * Moves a graph field to a new form in one published child Manifest, and holds the lookups and
 * conversions that graph code such as the exact rerank shares. bound_graph, active_binding,
 * read_page and track_pages resolve what a field is bound to now. publish_replacement works on
 * copies of the Schema and the binding, publishes them through the lineage builder, and edits the
 * dataset's view last. A failure before that edit therefore returns with the view as it was.
 */
#include "dataset/graph/publish.h"

#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/layer/publish.h"
#include "dataset/record_checks.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/track.h"
#include "dataset/view_install.h"

namespace kelvora::graph {

using layer::built;

// An absent page source and one that is not an inline list both end in the caller's `message`. The
// list is returned as a copy, so it may outlive `track`.
Result<std::vector<Multihash>, DatasetError> track_pages(const Track& track, std::string_view message) {
  const std::optional<PageSource> source = page_source(track.object_index);
  const InlinePages* listed = source ? std::get_if<InlinePages>(&*source) : nullptr;
  if (listed == nullptr) return std::unexpected(DatasetError::protocol(std::string(message)));
  return listed->pages;
}

std::unexpected<DatasetError> protocol_error(std::string text) {
  return std::unexpected(DatasetError::protocol(std::move(text)));
}

Result<ModalityTag, DatasetError> parse_tag(std::string_view text) {
  auto tag = ModalityTag::parse(text);
  if (!tag) return std::unexpected(DatasetError::protocol(std::move(tag.error())));
  return std::move(*tag);
}

// The parse result is kept inside the binding, so text that did not parse is reported here, at the
// first use of the tag.
Result<ModalityTag, DatasetError> binding_tag(const BindingModality& modality) {
  const Result<ModalityTag, ModalityTagError>& tag = modality.parsed();
  if (!tag) return std::unexpected(DatasetError::protocol(tag.error()));
  return *tag;
}

Result<BoundGraph, DatasetError> bound_graph(const Dataset& dataset, std::string_view field, DatasetError unbound) {
  // One pinned view serves the lookup, the index load and the layout check, so the three agree
  // even if the dataset gets a new view meanwhile. The binding is copied out because the map
  // belongs to that view.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const auto bound = pinned->field_tracks.find(field);
  if (bound == pinned->field_tracks.end()) return std::unexpected(std::move(unbound));
  FieldTrack binding = bound->second;
  const Multihash address = KV_TRY(schema::field_index_entry(binding.index, field));
  std::shared_ptr<const GraphIndex> index = KV_TRY(load_graph_index(*pinned, address));
  KV_TRY(validate_layout(*pinned, field, *index));
  return BoundGraph{std::move(binding), address, std::move(index)};
}

Result<const TrackEntry*, DatasetError> active_binding(const LineageHead& head, std::string_view field,
                                                       std::string_view label) {
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A Manifest whose tracks are not a lineage gives an empty span, which leaves the outcome to the
  // lookup.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  return schema::find_active_binding(active, field, label);
}

Result<std::shared_ptr<const GraphPage>, DatasetError> read_page(const Dataset& dataset, GraphPageMap& pages,
                                                                 const NodeSource& source, uint64_t ordinal) {
  // The page is addressed through its first node: with 64 nodes a page, ordinal 3 starts at node
  // 192. Ordinal 2^26 would start at 2^32, one past the largest 32-bit id, and is refused before
  // the cast below could cut it down to node 0.
  const uint64_t first = ordinal * source.index->graph_layout.page_node_count;
  if (first > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(DatasetError::protocol("graph page ordinal overflow"));
  }
  // The node itself is not used. The call is made for its effect on `pages`, which must hold the
  // page under its ordinal for the lookup that follows.
  KV_TRY(load_node(*dataset.view(), pages, source, static_cast<uint32_t>(first)));
  return pages.at(static_cast<uint32_t>(ordinal));
}

// `next.edit` must hold a callable, since calling an empty std::function throws. The objects named
// by `next` must already be queued, because the flush handed to publish_manifest is what writes
// them out.
Result<void, DatasetError> publish_replacement(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                               const GraphReplacement& next) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  Schema schema = pinned->schema;
  const SchemaField* declared = schema.field(next.field);
  if (declared == nullptr) return std::unexpected(DatasetError::protocol(std::string(next.schema_absent)));
  const FieldKind::Embedding* embedding = declared->kind.get<FieldKind::Embedding>();
  if (embedding == nullptr) return std::unexpected(DatasetError::protocol(std::string(next.not_embedding)));
  // `declared` and `embedding` point into the Schema copy that is about to change, so the field is
  // copied and the edit runs on that copy.
  SchemaField updated = *declared;
  FieldKind::Embedding kind = *embedding;
  next.edit(kind);
  updated.kind = kind;
  const EmbeddingSpec* bound_spec = schema.embed_spec(next.field);
  // The spec is taken by value before remove_field, as `bound_spec` also points into `schema`. It
  // is attached again once the field has been added back.
  const std::optional<EmbeddingSpec> spec = bound_spec != nullptr ? std::optional(*bound_spec) : std::nullopt;
  schema.remove_field(next.field);
  if (auto added = schema.add_field(std::move(updated)); !added) {
    return std::unexpected(DatasetError::schema(std::move(added.error())));
  }
  if (spec) {
    if (auto attached = schema.attach_embed_spec(next.field, *spec); !attached) {
      return std::unexpected(DatasetError::schema(std::move(attached.error())));
    }
  }

  const std::string key(next.key.text());
  RegistryEntries upserts;
  upserts.emplace_back(key, spec ? RegistryEntry::graph_value_with_spec(next.algorithm, next.index, next.compressor,
                                                                        spec->value())
                                 : RegistryEntry::graph_value(next.algorithm, next.index, next.compressor));
  upserts.emplace_back(std::string(registry::kSchemaKey), schema.to_cbor());
  std::vector<std::string> removals;
  // A Schema entry found under a legacy key is removed by the same patch that writes kSchemaKey,
  // so the child does not keep the old Schema beside the new one.
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(head.manifest->registry, registry::kSchemaKey));
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  const Multihash timeline = pinned->timeline;
  TrackEntry entry = KV_TRY(built(TrackEntry::create(timeline, std::string(next.field), key, next.track)));
  entry = KV_TRY(built(
      std::move(entry).with_kind(modality::default_track_kind(next.key), next.coverage.first, next.coverage.second)));
  // The lambda gives the builder steps one LineageError result, which is turned into a
  // DatasetError in one place below. It moves `entry`, `upserts` and `removals` away, so it can
  // run only once.
  auto child = [&]() -> Result<Manifest, LineageError> {
    const VerifiedParent parent = KV_TRY(head.parent());
    LineageBuilder builder = KV_TRY(LineageBuilder::from_parent(
        parent, dataset.publisher().writer_string(next.writer_operation), util::now_unix_nanos()));
    builder = KV_TRY(std::move(builder).replace_active_binding(next.current, std::move(entry), next.parent_active));
    RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(upserts), std::move(removals)));
    builder = KV_TRY(std::move(builder).apply_registry_patch(std::move(patch)));
    return std::move(builder).finish();
  }();
  if (!child) return std::unexpected(DatasetError::build(std::move(child.error())));

  const Multihash published = KV_TRY(dataset.publish_manifest(*head.session, next.label, std::move(*child),
                                                              [&] { return queue.flush(*pinned->connector); }));
  // Reached only after the publish succeeded. Schema, binding and Manifest address change in one
  // edit, so that the view does not pair the new index with the old Schema.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.schema = std::move(schema);
    v.field_tracks.insert_or_assign(std::string(next.field),
                                    FieldTrack{next.track, BindingModality(next.key), FieldIndexEntry::One{next.index}});
    v.current_manifest = published;
  });
  return {};
}

}  // namespace kelvora::graph
