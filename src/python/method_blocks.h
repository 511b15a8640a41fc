// The operations the Python Dataset methods block on. Each takes ownership of
// the arguments its method converted, runs one C++ verb of the dataset
// library and hands the result back unchanged; the method's table entry
// decides whether the interpreter lock is kept while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/bindings.h"
#include "dataset/compact/modality.h"
#include "dataset/compact/paged.h"
#include "dataset/batch.h"
#include "dataset/schema.h"
#include "dataset/tombstone/set.h"

namespace kelvora {

class Dataset;
class ScalarValue;
struct EmbeddingAppendReport;
struct EmbeddingLayerArgs;
struct EmbeddingSample;
struct Sample;
struct ScalarLayerSample;

// How Dataset.merge joins another Ref: fast-forward, or the three-way union
// merge for both other values.
enum class MergeStrategy : uint8_t { FastForward, RefuseOnSiConflict, UnionTracks };

namespace py_blocks {

using BlockFieldSet = std::set<std::string, std::less<>>;

// --- Lifecycle ---------------------------------------------------------------

// Dataset::create with the Python package identity and a fresh nonce.
Result<std::unique_ptr<Dataset>, DatasetError> create_py(std::string name, Schema schema, ConnectorHandle connector);
// Dataset::open_inferred: a Ref name, its persisted Schema.
Result<std::unique_ptr<Dataset>, DatasetError> open_inferred_py(std::string name, ConnectorHandle connector);
// Dataset::open under the given Schema.
Result<std::unique_ptr<Dataset>, DatasetError> open_with_schema_py(std::string name, Schema schema,
                                                                   ConnectorHandle connector);
Result<void, DatasetError> commit_py(Dataset& dataset);
// meta::set_meta with `value` as a CBOR text string.
Result<void, DatasetError> set_meta_py(Dataset& dataset, std::string_view key, std::string_view value);

// --- Writes ------------------------------------------------------------------

// A non-empty identity map goes down the identity-aware append for
// `commit`, an empty one as no map at all.
Result<uint64_t, DatasetError> append_many_py(Dataset& dataset, std::vector<Sample> samples, bool commit,
                                              const IdentityMap& embedding_specs);
// `embedding_specs` when not empty, else the legacy single `spec_id`, else
// no identities; both given is refused.
Result<uint64_t, DatasetError> append_hot_py(Dataset& dataset, std::vector<Sample> samples,
                                             const std::optional<Multihash>& spec_id,
                                             const std::optional<IdentityMap>& embedding_specs);
Result<void, DatasetError> flush_hot_py(Dataset& dataset);
Result<Multihash, DatasetError> add_embedding_layer_py(Dataset& dataset, const EmbeddingLayerArgs& args);
Result<void, DatasetError> append_embedding_layer_py(Dataset& dataset, std::string_view name,
                                                     std::span<const EmbeddingSample> samples);
Result<EmbeddingAppendReport, DatasetError> append_embedding_layer_with_report_py(
    Dataset& dataset, std::string_view name, std::span<const EmbeddingSample> samples);
Result<Multihash, DatasetError> add_scalar_layer_py(Dataset& dataset, std::string name, std::string parent_field,
                                                    ScalarValueType value_type,
                                                    std::vector<ScalarLayerSample> samples);
// A Global Constant of a built-in Constant class.
Result<void, DatasetError> add_constant_py(Dataset& dataset, std::string_view field, std::string_view modality,
                                           ByteView value);
// A Constant typed array of the constant/constant pair.
Result<void, DatasetError> add_array_constant_py(Dataset& dataset, std::string_view field,
                                                 const ArrayFieldKind& kind, ByteView value);

// --- Reads -------------------------------------------------------------------

Result<Bytes, DatasetError> get_constant_py(const Dataset& dataset, std::string_view field);
// The anchor index of an embedding field; its root page's address.
Result<Multihash, DatasetError> build_anchor_index_py(const Dataset& dataset, std::string_view field);
// iter::query_scalar over arguments it owns.
Result<std::vector<uint64_t>, DatasetError> query_scalar_py(const Dataset& dataset, std::string field, ScalarOp op,
                                                            ScalarValue value);
// The live anchors in [start_ns, end_ns) as the Python methods pass the
// window: a negative end_ns lists nothing (count, list_anchors and
// distinct_anchors).
Result<std::vector<uint64_t>, DatasetError> anchor_listing_py(const Dataset& dataset, int64_t start_ns,
                                                              int64_t end_ns, std::optional<BlockFieldSet> fields);
// Filter::iter with exactly these options (Dataset.iter_vector).
Result<std::vector<Batch>, DatasetError> iter_vector_py(const Dataset& dataset, Filter filter,
                                                        std::optional<BlockFieldSet> fields, uint64_t batch_size,
                                                        std::optional<uint64_t> nprobe,
                                                        std::optional<uint64_t> rerank_pool_size,
                                                        RerankMode rerank_mode);
// Filter::iter_future with every field, no nprobe (Dataset.iter_scalar).
Result<std::vector<Batch>, DatasetError> iter_scalar_py(const Dataset& dataset, Filter filter, uint64_t batch_size);
// Filter::collect_all over the one clause TimeRange {start_ns, end_ns}
// (Dataset.iter_all_batches).
Result<std::vector<Batch>, DatasetError> iter_all_batches_py(const Dataset& dataset, int64_t start_ns, int64_t end_ns,
                                                             std::optional<BlockFieldSet> fields, uint64_t batch_size);
// The streaming batch iterator over [start_ns, end_ns), drained inline: every
// batch in arrival order, or the first error (the batches collected before it
// are dropped) (Dataset.iter_stream_batches).
Result<std::vector<Batch>, DatasetError> iter_stream_batches_py(std::shared_ptr<const Dataset> dataset,
                                                                uint64_t batch_size,
                                                                std::optional<BlockFieldSet> fields, int64_t start_ns,
                                                                int64_t end_ns);

// The merge of Ref `other_ref_name` into the handle's Ref (Dataset.merge):
// fast-forward, or the union-merge for both other strategies.
Result<Multihash, DatasetError> merge_py(Dataset& dataset, std::string other_ref_name, MergeStrategy strategy);
// Union-merges each branch in turn (Dataset.merge_many).
Result<Multihash, DatasetError> merge_many_py(Dataset& dataset, std::vector<std::string> branches);

// --- Maintenance -------------------------------------------------------------

// Dataset::compact over the modality (none: every compactable one), the
// fragment-debt threshold and the cell cap (0: none) (Dataset.compact).
Result<CompactReport, DatasetError> compact_py(Dataset& dataset, std::optional<std::string> modality,
                                               uint32_t threshold, uint32_t max_cells);

}  // namespace py_blocks
}  // namespace kelvora
