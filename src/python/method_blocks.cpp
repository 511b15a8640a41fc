/*
 * Hands each operation to the dataset library and returns its result or DatasetError as it came;
 * turning an error into a Python exception is left to the caller. No state is kept between calls.
 * The few choices made here are which hot append runs for the identities given, when an identity
 * map counts as absent, and how a signed time window becomes the bounds a listing expects.
 */
#include "python/method_blocks.h"

#include <utility>

#include "dataset/compaction.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/iter/anchor_listing.h"
#include "dataset/iter/point_reads.h"
#include "dataset/iter/stream.h"
#include "dataset/kinds/embedding/layer.h"
#include "dataset/kinds/scalar/layer.h"
#include "dataset/merge/verbs.h"
#include "dataset/meta.h"
#include "dataset/sample.h"
#include "dataset/view.h"

namespace kelvora {
namespace py_blocks {

Result<std::unique_ptr<Dataset>, DatasetError> create_py(std::string name, Schema schema, ConnectorHandle connector) {
  // Creation is the one lifecycle call here that supplies a Publisher; the two open calls pass
  // none.
  return Dataset::create(std::move(name), std::move(schema), std::move(connector), Publisher::python_package());
}

Result<std::unique_ptr<Dataset>, DatasetError> open_inferred_py(std::string name, ConnectorHandle connector) {
  return Dataset::open_inferred(std::move(name), std::move(connector));
}

Result<std::unique_ptr<Dataset>, DatasetError> open_with_schema_py(std::string name, Schema schema,
                                                                   ConnectorHandle connector) {
  return Dataset::open(std::move(name), std::move(schema), std::move(connector));
}

Result<void, DatasetError> commit_py(Dataset& dataset) { return dataset.commit(); }

Result<void, DatasetError> set_meta_py(Dataset& dataset, std::string_view key, std::string_view value) {
  // The view is copied into an owned string because CborValue::text is given a string of its own,
  // independent of the caller's buffer.
  return meta::set_meta(dataset, key, CborValue::text(std::string(value)));
}

Result<uint64_t, DatasetError> append_many_py(Dataset& dataset, std::vector<Sample> samples, bool commit,
                                              const IdentityMap& embedding_specs) {
  // The options carry a pointer to the caller's map, not a copy, so the map must stay alive until
  // append returns. An empty map becomes nullptr.
  return dataset.append(std::move(samples),
                        {.commit = commit, .embedding_specs = embedding_specs.empty() ? nullptr : &embedding_specs});
}

Result<uint64_t, DatasetError> append_hot_py(Dataset& dataset, std::vector<Sample> samples,
                                             const std::optional<Multihash>& spec_id,
                                             const std::optional<IdentityMap>& embedding_specs) {
  // Tests presence, not content: an empty map passed together with a spec_id is still refused.
  // This runs before the samples are moved, so a refusal appends nothing.
  if (spec_id && embedding_specs) {
    return std::unexpected(DatasetError::config(
        "append_hot accepts either the legacy single spec_id or field-qualified embedding_specs, not both"));
  }
  // An empty map falls through. As spec_id must be absent whenever a map is present, such a call
  // ends at the plain append below.
  if (embedding_specs && !embedding_specs->empty()) {
    return dataset.append_hot_with_embedding_specs(std::move(samples), *embedding_specs);
  }
  if (spec_id) return dataset.append_hot_with_spec_id(std::move(samples), *spec_id);
  // Reached with no spec_id and with a map that is absent or empty.
  return dataset.append_hot(nullptr, std::move(samples), false);
}

Result<void, DatasetError> flush_hot_py(Dataset& dataset) { return dataset.flush_hot(); }

Result<Multihash, DatasetError> add_embedding_layer_py(Dataset& dataset, const EmbeddingLayerArgs& args) {
  return dataset.add_embedding_layer(args);
}

Result<void, DatasetError> append_embedding_layer_py(Dataset& dataset, std::string_view name,
                                                     std::span<const EmbeddingSample> samples) {
  // The span does not own its samples; the caller keeps them alive until this returns.
  return dataset.append_embedding_layer(name, samples);
}

Result<EmbeddingAppendReport, DatasetError> append_embedding_layer_with_report_py(
    Dataset& dataset, std::string_view name, std::span<const EmbeddingSample> samples) {
  return dataset.append_embedding_layer_with_report(name, samples);
}

Result<Multihash, DatasetError> add_scalar_layer_py(Dataset& dataset, std::string name, std::string parent_field,
                                                    ScalarValueType value_type,
                                                    std::vector<ScalarLayerSample> samples) {
  // The name, parent field and samples are passed as lvalues, so this frame still owns them while
  // the call runs.
  return dataset.add_scalar_layer(name, parent_field, value_type, samples);
}

Result<void, DatasetError> add_constant_py(Dataset& dataset, std::string_view field, std::string_view modality,
                                           ByteView value) {
  return constant::add_global_constant(dataset, field, modality, value);
}

Result<void, DatasetError> add_array_constant_py(Dataset& dataset, std::string_view field,
                                                 const ArrayFieldKind& kind, ByteView value) {
  return constant::add_array_constant(dataset, field, kind, value);
}

Result<Bytes, DatasetError> get_constant_py(const Dataset& dataset, std::string_view field) {
  return constant::get_constant(dataset, field);
}

Result<Multihash, DatasetError> build_anchor_index_py(const Dataset& dataset, std::string_view field) {
  return dataset.build_anchor_index(field);
}

Result<std::vector<uint64_t>, DatasetError> query_scalar_py(const Dataset& dataset, std::string field, ScalarOp op,
                                                            ScalarValue value) {
  return iter::query_scalar(dataset, field, op, value);
}

Result<std::vector<uint64_t>, DatasetError> anchor_listing_py(const Dataset& dataset, int64_t start_ns,
                                                              int64_t end_ns, std::optional<BlockFieldSet> fields) {
  // The end is clamped before the cast to unsigned. Without that, an end_ns of -1 would wrap to
  // 18446744073709551615 and the window would take in every later anchor instead of none. The
  // start stays signed and is passed unchanged.
  return iter::list_anchors(dataset, start_ns, end_ns < 0 ? 0 : static_cast<uint64_t>(end_ns), fields);
}

Result<std::vector<Batch>, DatasetError> iter_vector_py(const Dataset& dataset, Filter filter,
                                                        std::optional<BlockFieldSet> fields, uint64_t batch_size,
                                                        std::optional<uint64_t> nprobe,
                                                        std::optional<uint64_t> rerank_pool_size,
                                                        RerankMode rerank_mode) {
  // Filter::iter takes batch_size before fields, the reverse of this function's order.
  return Filter::iter(std::move(filter), dataset, batch_size, std::move(fields), nprobe, rerank_pool_size, rerank_mode);
}

Result<std::vector<Batch>, DatasetError> iter_scalar_py(const Dataset& dataset, Filter filter, uint64_t batch_size) {
  return Filter::iter_future(std::move(filter), dataset, batch_size, std::nullopt, std::nullopt);
}

Result<std::vector<Batch>, DatasetError> iter_all_batches_py(const Dataset& dataset, int64_t start_ns, int64_t end_ns,
                                                             std::optional<BlockFieldSet> fields, uint64_t batch_size) {
  // Both bounds stay signed here, so a negative end reaches the time range as given, unlike in
  // anchor_listing_py.
  return Filter::collect_all(Filter::time_range(start_ns, end_ns), dataset, batch_size, std::move(fields));
}

Result<std::vector<Batch>, DatasetError> iter_stream_batches_py(std::shared_ptr<const Dataset> dataset,
                                                                uint64_t batch_size,
                                                                std::optional<BlockFieldSet> fields, int64_t start_ns,
                                                                int64_t end_ns) {
  // The stream is handed the shared pointer rather than a reference, so it can hold a share of the
  // dataset while collect drains it.
  return iter::collect(
      Dataset::iter_stream(std::move(dataset), Filter::time_range(start_ns, end_ns), batch_size, std::move(fields)));
}

Result<Multihash, DatasetError> merge_py(Dataset& dataset, std::string other_ref_name, MergeStrategy strategy) {
  // The strategy travels as its enumerator's number: FastForward is 0, RefuseOnSiConflict 1 and
  // UnionTracks 2. Reordering the enum would therefore change which merge is requested.
  return merge::merge(dataset, other_ref_name, static_cast<uint8_t>(strategy));
}

Result<Multihash, DatasetError> merge_many_py(Dataset& dataset, std::vector<std::string> branches) {
  // The branch names are passed in the caller's order, and the single address returned stands for
  // the whole call.
  return merge::merge_many(dataset, branches);
}

Result<CompactReport, DatasetError> compact_py(Dataset& dataset, std::optional<std::string> modality, uint32_t threshold,
                                               uint32_t max_cells) {
  // An absent modality is passed on as an empty optional, and threshold and max_cells go down
  // unchecked, so their limits are the library's to apply.
  return compaction::compact_dataset(dataset, std::move(modality), threshold, max_cells);
}

}  // namespace py_blocks

}  // namespace kelvora
