// Dataset: the in-process handle on one dataset (its Ref or Manifest
// address, Schema, field bindings, staged writes) and DatasetState, the
// cache of its current Manifest that readers share. Also the two ends of
// every writer: the lineage head it starts from and the publish it ends
// with; head installation after a fast-forward.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/publisher.h"

namespace kelvora {

class ModalityTag;
class RefName;
struct ManifestAddress;
using DatasetName = std::variant<RefName, ManifestAddress>;
class ObjectCache;
class RegistryPatch;
class ScalarType;
class Schema;
class Session;
class TombstonePointCache;
class TombstoneSet;
class TombstoneSetCell;
struct CurrentManifest;
struct DatasetState;
struct DatasetView;
struct HeadBindings;
struct LineageHead;
struct Manifest;
struct RecoveredBindings;
class ResolvedRegistry;
struct StagedWrites;
struct Track;
struct TrackBinding;
class WriteQueue;
struct BackfillStep;
struct CellId;
struct CompactLimits;
struct CompactReport;
struct PagedCompactReport;
struct SpatialBucketEntry;
struct SpatialCellEntries;
struct SpatialMergeResult;
struct Sample;
struct WriteContext;
using DrainGuard = WriteContext;
struct EmbeddingAppendReport;
struct EmbeddingLayerArgs;
struct EmbeddingSample;
struct NewEmbeddingLayer;
struct ScalarLayerSample;
class ScalarValue;
struct ImageLayerSample;
struct IngestCheckpointPlan;
struct DecodedIngestCheckpointPlan;
struct LineageUsage;
class Filter;
class EntityKey;
class EntityKeyKind;
struct EntityKeyEntry;
struct EntityLookup;
struct HybridQuery;
struct HybridResult;
struct RankedAnchor;
struct ReencodeOutcome;
struct ReencodeRequest;
struct ReencodeState;
namespace iter {
class BatchStream;
}  // namespace iter
namespace query_hybrid {
struct HybridCostModel;
}  // namespace query_hybrid

// Which kind of caller runs a cold append; chooses the core's sample checks
// and preconditions. Never persisted.
enum class AppendOrigin : uint8_t { Plain, Entity, HotShardFlush };

// How a cold append runs: publish at its end (`commit`), against supplied
// embedding identities, for which caller.
struct AppendOptions {
  bool commit = true;
  const IdentityMap* embedding_specs = nullptr;
  AppendOrigin origin = AppendOrigin::Plain;
};

// Flush policy of hot-shard appends.
struct HotShardPolicy {
  uint32_t flush_threshold = 10000;
  uint32_t ttl_seconds = 30;
  friend bool operator==(const HotShardPolicy&, const HotShardPolicy&) = default;
};

class Dataset {
 public:
  // The capacity of the cache every handle, and every lineage-head session,
  // starts with: 1 GiB.
  static constexpr uint64_t kDefaultCacheCapacity = 1073741824;

  // A handle on `name` anchored at `current_manifest`, with an empty state,
  // empty staging maps and a new cache of the default capacity.
  Dataset(ConnectorHandle connector, DatasetName name, Schema schema, Multihash timeline,
          std::optional<Multihash> current_manifest);
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  ~Dataset();

  // --- The view and the staged writes ------------------------------------

  // The installed view, pinned: the pointer keeps that view alive and
  // unchanged whatever a writer installs meanwhile. A reader that reads
  // several things holds one pin for its whole run. Installing is for
  // writers only (dataset/view_install.h).
  std::shared_ptr<const DatasetView> view() const;

  // What this handle has grown and not published yet; only its writer uses it.
  StagedWrites& staged() { return *staged_; }
  const StagedWrites& staged() const { return *staged_; }

  // The publisher recorded in the Manifests this handle writes.
  const Publisher& publisher() const { return publisher_; }
  void set_publisher(Publisher publisher) { publisher_ = std::move(publisher); }
  const HotShardPolicy& hot_shard_policy() const { return hot_shard_policy_; }

  // --- Creating -------------------------------------------------------------

  // Founds dataset `name`: a new Timeline from `nonce`, an empty Track per
  // provisioned field, the first Manifest and a create-only Ref. Writes
  // nothing before every check has passed; never touches an existing Ref.
  static Result<std::unique_ptr<Dataset>, DatasetError> create(std::string name, Schema schema,
                                                               ConnectorHandle connector,
                                                               const std::array<uint8_t, 16>& nonce,
                                                               Publisher publisher);
  // create with a nonce from the operating system's secure random source.
  static Result<std::unique_ptr<Dataset>, DatasetError> create(std::string name, Schema schema,
                                                               ConnectorHandle connector, Publisher publisher);

  // --- Opening --------------------------------------------------------------

  // Opens the dataset a Ref names ("@" and an address opens that Manifest
  // with no Ref), under the persisted Schema, the supplied one, or both when
  // they agree. A name that is neither is refused before any read. Reads
  // only; every field's index objects are verified first.
  static Result<std::unique_ptr<Dataset>, DatasetError> open(std::string name, std::optional<Schema> schema,
                                                             ConnectorHandle connector);
  // Opens the Manifest at `address` under its persisted Schema; the handle is
  // named "@" and the address and has no Ref.
  static Result<std::unique_ptr<Dataset>, DatasetError> open_by_manifest(const Multihash& address,
                                                                         ConnectorHandle connector);
  // open without a Schema, for Ref names only: "@" and an address is
  // refused before any read.
  static Result<std::unique_ptr<Dataset>, DatasetError> open_inferred(std::string name, ConnectorHandle connector);
  // Holds every typed-array and embedding field of `schema` against the
  // registry and its bound modality, and every index object the registry
  // names for it against the Schema and its address. Verified SpatialIndex
  // and VectorCompressor objects are left in `cache`.
  static Result<void, DatasetError> open_field_indexes(Connector& connector,
                                                       std::span<const std::pair<std::string, CborValue>> registry,
                                                       ObjectCache& cache, const Schema& schema,
                                                       const FieldTrackMap& bindings);

  // --- Committing staged work -----------------------------------------------

  // Publishes the staged Tracks as the next Manifest of the Ref. Nothing
  // staged: success without I/O. Refuses a Ref that moved, a staged field
  // whose binding moved since staging, and leaves the staging in place on
  // any failure.
  Result<void, DatasetError> commit();
  // commit with an entity writer's registry patch, its queued objects and
  // its new entity key index.
  Result<void, DatasetError> commit_entity(RegistryPatch patch, WriteQueue& queue, const Multihash& entity_key_index);
  // The common core: `patch` and `entity_key_index` when given; `queue` is
  // flushed just before the publish. A `backfill` step records its claim in
  // the child: the decided set, the claim's coverage and its succession from
  // the parent's claim are checked, every parent claim on a field the child
  // still holds must be carried on, and the new decided set is written before
  // the flush.
  Result<void, DatasetError> commit_staged(std::string_view operation, const RegistryPatch* patch, WriteQueue& queue,
                                           const std::optional<Multihash>& entity_key_index,
                                           const BackfillStep* backfill = nullptr);

  // --- Cold append (dataset/append/frame.cpp, dataset/append/core.cpp) ----

  // The entry of every cold append: identity checks, then append_many under
  // a fresh guard labelled "append"; a failure after a direct put drains the
  // connector before it is returned.
  Result<uint64_t, DatasetError> append(std::vector<Sample> samples, AppendOptions options = {});
  // The cold append: checks the batch and the handle, fixes every anchor,
  // grows each carried field's Track (objects written at once through
  // `guard`), stages the new bindings and, with `commit`, publishes. The
  // handle's maps change only once every field has grown.
  Result<uint64_t, DatasetError> append_many(DrainGuard& guard, std::vector<Sample> samples, AppendOrigin origin,
                                             bool commit);
  // The one-value-per-anchor rule of every write path: Sample i, at
  // anchors[i], may not send a field of `fields` where that field already
  // holds a value in its cold Track or, with `buffered`, in its embedding
  // hot buffer in `head`. Reads only the fields whose coverage meets the
  // anchors; writes nothing.
  Result<void, DatasetError> check_unheld_anchors(const Manifest& head, const std::vector<Sample>& samples,
                                                  std::span<const uint64_t> anchors, const FieldNameSet& fields,
                                                  bool buffered) const;

  // --- Hot appends (dataset/hot_shard/append.cpp) -------------------------

  // The policy of later hot appends: max(1, flush_threshold) and ttl_seconds.
  void configure_hot_shard(uint32_t flush_threshold, uint32_t ttl_seconds);
  // append_hot with the legacy single identity: `spec_id` for the Schema's
  // one embedding field, which must have a Track.
  Result<uint64_t, DatasetError> append_hot_with_spec_id(std::vector<Sample> samples, const Multihash& spec_id);
  Result<uint64_t, DatasetError> append_hot_with_embedding_specs(std::vector<Sample> samples,
                                                                 const IdentityMap& embedding_specs);
  // Folds every buffer now.
  Result<void, DatasetError> flush_hot();
  // Buffers `samples` (or, with `flush`, folds every buffer) on a private
  // copy of the handle, publishes one Manifest and only then takes the
  // copy's state. Refused while cold writes are staged.
  Result<uint64_t, DatasetError> append_hot(const IdentityMap* identities, std::vector<Sample> samples, bool flush);
  // A handle with a copy of this one's fields and state, sharing its
  // connector and cache.
  std::unique_ptr<Dataset> working_copy() const;
  // Takes over every field and the state of `copy`.
  void adopt(Dataset& copy);

  // --- The current Manifest and Track resolution -------------------------

  // The readers below that take a view answer for that view, one pinned
  // for a whole read; the forms without one pin the installed view.

  // The current Manifest, from the state or read, verified, decoded and
  // installed. Config when the handle has none.
  Result<CurrentManifest, DatasetError> load_current_manifest() const;
  static Result<CurrentManifest, DatasetError> load_current_manifest(const DatasetView& view);
  // Installs `manifest` as the state's Manifest with its Track handles and
  // new tombstone holders. A Manifest whose handles cannot be collected
  // leaves the state untouched. current_manifest is not changed.
  Result<void, DatasetError> refresh_current_manifest(const Multihash& address,
                                                      std::shared_ptr<const Manifest> manifest) const;
  static Result<void, DatasetError> refresh_current_manifest(const DatasetView& view, const Multihash& address,
                                                             std::shared_ptr<const Manifest> manifest);
  // The entry a Track is decoded by: from the current Manifest's handles,
  // else from the staged Tracks.
  Result<ResolvedTrackEntry, DatasetError> resolved_track_entry(const Multihash& track) const;
  Result<ResolvedTrackEntry, DatasetError> resolved_track_entry(const DatasetView& view, const Multihash& track) const;
  Result<ResolvedTrackEntry, DatasetError> resolve_track_entry(const Multihash& track) const;
  // The entry of a staged Track (the first staged under that address),
  // resolved against `manifest`'s registry; Protocol when none is staged.
  static Result<ResolvedTrackEntry, DatasetError> staged_track_type(const StagedWrites& staged,
                                                                    const Manifest& manifest, const Multihash& track,
                                                                    const Multihash& manifest_address);
  // Every Track entry of a Manifest by address: the inline Legacy entries
  // but derived text bindings, or the active lineage entries. A paged
  // Manifest is NotYetImplemented; an unresolvable type, or one address
  // with two different entries, is Protocol.
  static Result<TrackHandles, DatasetError> collect_track_handles(const Manifest& manifest);
  // The decoded Track at `track`, through the cache; a cached Track is held
  // against its entry on every hit.
  Result<std::shared_ptr<const Track>, DatasetError> cached_track(const Multihash& track,
                                                                  const ModalityTag& modality) const;
  Result<std::shared_ptr<const Track>, DatasetError> cached_track(const DatasetView& view, const Multihash& track,
                                                                  const ModalityTag& modality) const;

  // The type registry of the current Manifest (kept in the state with it);
  // an empty one when the handle has no current Manifest.
  Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> track_type_registry() const;
  static Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> track_type_registry(const DatasetView& view);
  // The Track's canonical bytes, its modality resolved against the current
  // registry; encoded_track_length measures the same encoding.
  Result<std::vector<uint8_t>, DatasetError> encode_track(const Track& track) const;
  Result<uint64_t, DatasetError> encoded_track_length(const Track& track) const;

  // The field's one binding (staged bindings first), or none.
  Result<std::optional<TrackBinding>, DatasetError> track_binding(std::string_view field) const;
  // The Schema's field bindings in `manifest` and the handle's Timeline.
  static Result<RecoveredBindings, DatasetError> recover_bindings(const Schema& schema, const Manifest& manifest);

  // --- Writers' first and last steps -------------------------------------

  // Re-reads the Ref and refuses to write when nothing was published, when
  // the handle has no Ref (it was opened by Manifest address), when the Ref
  // moved, or when the head is Legacy; brings the state up to the head.
  Result<LineageHead, DatasetError> lineage_head(std::string_view label) const;
  // Publishes `child` on the handle's Ref through the head's session. A lost
  // compare-and-swap is PublishConflict; nothing is retried. `staged`, when
  // given, runs once the Manifest is staged and before the Ref moves: a
  // writer's own flush of the objects the Manifest names then makes both
  // durable behind one barrier, the Manifest named after them.
  Result<Multihash, DatasetError> publish_manifest(
      Session& session, std::string_view label, Manifest child,
      const std::function<Result<void, DatasetError>()>& staged = nullptr) const;

  // --- Head installation --------------------------------------------------

  // The field bindings and compatibility lists of the Schema in `manifest`.
  Result<HeadBindings, DatasetError> bindings_for_manifest(const Manifest& manifest) const;
  // Moves the handle onto `address` with its maps. The state goes stale and
  // is rebuilt on its next use.
  void install_head(const Multihash& address, HeadBindings bindings);

  // A copy of the state, taken under its lock.
  DatasetState state_snapshot() const;

  // --- Ingest checkpoints (dataset/ingest_checkpoint.cpp) ------------------

  // A frozen plan replacing the Ref's head by its base-form (scalar and
  // VideoItem fields) or indexed-form checkpoint. Reads only.
  Result<IngestCheckpointPlan, DatasetError> plan_ingest_checkpoint(std::string_view storage_scope,
                                                                    std::string_view archive_tag) const;
  Result<IngestCheckpointPlan, DatasetError> plan_indexed_ingest_checkpoint(std::string_view storage_scope,
                                                                            std::string_view archive_tag) const;
  // Re-derives the plan's candidate from its source and, when the Ref still
  // names the source, archives the source under the plan's tag and moves the
  // Ref to the candidate; when it already names the candidate, only checks
  // the tag. Returns the Ref's head.
  Result<Multihash, DatasetError> apply_ingest_checkpoint(const DecodedIngestCheckpointPlan& plan,
                                                          std::string_view storage_scope);
  // The canonical length of the current Manifest's lineage container and
  // the 1 MiB limit. Not an eligibility verdict.
  Result<LineageUsage, DatasetError> ingest_lineage_usage() const;

  // --- Tombstones (dataset/tombstone/filters.cpp) -------------------------

  // The state's tombstone caches and the Manifest address they belong to.
  struct TombstoneCaches {
    std::optional<Multihash> manifest_address;
    std::shared_ptr<TombstoneSetCell> cell;
    std::shared_ptr<TombstonePointCache> points;
  };
  TombstoneCaches tombstone_caches() const;
  static TombstoneCaches tombstone_caches(const DatasetView& view);

  // Every tombstoned anchor of the handle's Timeline at the current
  // Manifest, loaded once per Manifest and shared.
  Result<std::shared_ptr<const TombstoneSet>, DatasetError> tombstones() const;
  static Result<std::shared_ptr<const TombstoneSet>, DatasetError> tombstones(const DatasetView& view);
  // The tombstoned anchors a with start <= a < end.
  Result<std::shared_ptr<const TombstoneSet>, DatasetError> tombstones_in_range(uint64_t start, uint64_t end) const;
  static Result<std::shared_ptr<const TombstoneSet>, DatasetError> tombstones_in_range(const DatasetView& view,
                                                                                       uint64_t start, uint64_t end);
  // The tombstoned members of `candidates` (ascending, repeats allowed).
  Result<TombstoneSet, DatasetError> tombstoned_among(std::span<const uint64_t> candidates) const;
  static Result<TombstoneSet, DatasetError> tombstoned_among(const DatasetView& view,
                                                             std::span<const uint64_t> candidates);
  Result<bool, DatasetError> is_tombstoned(uint64_t anchor) const;
  static Result<bool, DatasetError> is_tombstoned(const DatasetView& view, uint64_t anchor);

  // --- Entity keys (dataset/entity/entity.cpp) -----------------------------

  // Makes the dataset keyed with `kind` (publishes an empty index); the same
  // kind again changes nothing, another kind is refused.
  Result<void, DatasetError> enable_entity_keys(EntityKeyKind kind);
  // The key's entry and, when live, its Sample, at the handle's current
  // Manifest; none for a key never created.
  Result<std::optional<EntityLookup>, DatasetError> get_entity(const EntityKey& key) const;
  // Writes a key that was never written.
  Result<EntityKeyEntry, DatasetError> create_entity(EntityKey key, Sample sample, const IdentityMap& embedding_specs);
  // Creates (no `expected`), or replaces or restores the revision `expected`.
  Result<EntityKeyEntry, DatasetError> upsert_entity(EntityKey key, Sample sample,
                                                     const std::optional<std::array<uint8_t, 16>>& expected,
                                                     const IdentityMap& embedding_specs);
  // Replaces the live revision `expected`.
  Result<EntityKeyEntry, DatasetError> supersede_entity(EntityKey key, Sample sample,
                                                        const std::array<uint8_t, 16>& expected,
                                                        const IdentityMap& embedding_specs);

  // --- Record by anchor (dataset/fetch/pk_index.cpp) -----------------------

  // The exact vector of `anchor` in embedding field `field` through the
  // anchor index whose root page is `root`; none when the index does not
  // hold the anchor or the anchor is tombstoned.
  Result<std::optional<std::vector<float>>, DatasetError> get_by_anchor(std::string_view field, const Multihash& root,
                                                                        uint64_t anchor) const;

  // Writes the anchor index of embedding field `field` (declared with rerank
  // on) under "pkindex/" and returns its root page's address. Publishes
  // nothing: the root is the index's only name. Every bucket is read whole
  // and checked against its address.
  Result<Multihash, DatasetError> build_anchor_index(std::string_view field) const;

  // --- Scalar queries (dataset/kinds/scalar/scalar_query.cpp) --------------

  // The live anchors whose value of scalar field `field` equals one of
  // `values` (cold and hot), ascending and each once. An empty list matches
  // nothing and checks no field.
  Result<std::vector<uint64_t>, DatasetError> query_scalar(std::string_view field,
                                                           std::span<const ScalarValue> values) const;

  // --- Hybrid text and vector query (dataset/text/hybrid.cpp) ---------------
  // The fused hits under the default cost model, no latency bound.
  Result<std::vector<RankedAnchor>, DatasetError> query_hybrid(const HybridQuery& query) const;
  // The fused hits with the plan and trace, under the caller's cost model.
  Result<HybridResult, DatasetError> query_hybrid_planned(const HybridQuery& query,
                                                          const query_hybrid::HybridCostModel& cost) const;

  // --- Streaming read (dataset/iter/stream.cpp) -----------------------------

  // The stored vectors of one embedding field inside the filter's time
  // window, as batches of at most `batch_size` rows. `fields`, when given,
  // limits the fields considered. Nothing is checked or read until the
  // stream is first polled.
  static iter::BatchStream iter_stream(std::shared_ptr<const Dataset> dataset, Filter filter, uint64_t batch_size,
                                       std::optional<std::set<std::string, std::less<>>> fields);

  // --- Re-encoding (dataset/reencode/run.cpp) --------------------------------
  // Runs `request` on this handle under the system clock (reencode::run).
  Result<ReencodeOutcome, DatasetError> reencode(const ReencodeRequest& request);
  // The checkpoint a Manifest carries: reencode::read_state.

  // --- Compaction (dataset/compact/) ----------------------------------------

  // Rewrites the fragmented cells of `modality`, or of every bucketed and
  // scalar modality of the handle, and publishes one Manifest ("compact").
  // `max_cells` 0: no limit.
  Result<CompactReport, DatasetError> compact(std::optional<std::string> modality, uint32_t threshold,
                                              uint32_t max_cells);
  // Compacts the named cells of a bucketed field with an inline or paged
  // SpatialBucket index under `limits`; cells a limit stops are deferred.
  Result<PagedCompactReport, DatasetError> compact_spatial_cells(std::string_view modality, std::vector<CellId> cells,
                                                                 uint32_t threshold, const CompactLimits& limits);
  // compact_spatial_cells refusing an inline index.
  Result<PagedCompactReport, DatasetError> compact_paged_cells(std::string_view modality, std::vector<CellId> cells,
                                                               uint32_t threshold, const CompactLimits& limits);
  // Every entry the tip holds for each named cell, in cell order; a paged
  // index is read under the two page limits, whole or not at all.
  Result<std::vector<SpatialCellEntries>, DatasetError> spatial_cell_entries(std::string_view modality,
                                                                             std::vector<CellId> cells,
                                                                             uint64_t max_index_page_gets,
                                                                             uint64_t max_index_page_bytes);
  // Merges the Buckets each subset names (entries of one cell) and replaces
  // exactly those entries, in one published Manifest ("compact").
  Result<SpatialMergeResult, DatasetError> merge_spatial_entries(
      std::string_view modality, std::vector<std::vector<SpatialBucketEntry>> subsets, uint64_t max_index_page_gets,
      uint64_t max_index_page_bytes);

  // --- Embedding layers (dataset/kinds/embedding/layer.cpp) ----------------

  // Decodes the embedding identity, refuses L2 and an identity of another
  // dim, builds the requested modality tag and runs add_embedding_layer.
  Result<Multihash, DatasetError> add_embedding_layer(const EmbeddingLayerArgs& args);
  // Adds the layer as a new embedding field over its parent's binding and
  // publishes it ("add_embedding_layer"). The handle changes only when the
  // publish succeeds.
  Result<Multihash, DatasetError> add_embedding_layer(const NewEmbeddingLayer& layer);
  // Grows an embedding field by `samples` and publishes the grown Track
  // ("append_embedding_layer"); a field bound to a spec is refused first.
  Result<void, DatasetError> append_embedding_layer(std::string_view name, std::span<const EmbeddingSample> samples);
  Result<EmbeddingAppendReport, DatasetError> append_embedding_layer_with_report(
      std::string_view name, std::span<const EmbeddingSample> samples);

  // --- Scalar layers (dataset/kinds/scalar/layer.cpp) ----------------------

  // Adds scalar field `name` of `value_type` as a layer over `parent_field`'s
  // binding: one roaring Bucket per distinct value, indexed inline (bitmap
  // algorithms) or by a scalar B-tree, and publishes it ("add_scalar_layer").
  // A sample of another kind, or at anchor 2^64 - 1, writes nothing.
  Result<Multihash, DatasetError> add_scalar_layer(std::string_view name, std::string_view parent_field,
                                                   ScalarType value_type, std::span<const ScalarLayerSample> samples);

  // --- Image layers (dataset/kinds/media/layer.cpp) ------------------------

  // Binds image field `name` (mime `mime`) as a layer over `parent_field`'s
  // binding, its Track holding exactly `samples` as blobs, and publishes it
  // ("add_image_layer"). An existing field is replaced only when it is
  // already an image layer of that mime. Returns the published Manifest.
  Result<Multihash, DatasetError> add_image_layer(std::string_view name, std::string_view parent_field,
                                                  std::span<const ImageLayerSample> samples, std::string_view mime);
  // Grows image field `name` by `samples`, keeping its entries, and publishes
  // the grown Track ("append_image_layer"). No samples: nothing is read or
  // written and none is returned.
  Result<std::optional<Multihash>, DatasetError> append_image_layer(std::string_view name,
                                                                    std::span<const ImageLayerSample> samples);

  // --- Decommissioning (dataset/layer/decommission.cpp) ----------------------

  // Retires `field`: drops it from the Schema, removes its active binding
  // and takes its index binding out of its modality's registry entry, in one
  // published child ("decommission_modality"). Writes only the Manifest; the
  // handle changes only when the publish succeeds.
  Result<void, DatasetError> decommission_modality(std::string_view field);

 private:
  friend class ViewInstaller;

  static Result<std::shared_ptr<const ResolvedRegistry>, DatasetError> registry_of_current(const DatasetView& view);

  std::atomic<std::shared_ptr<const DatasetView>> view_;
  std::unique_ptr<StagedWrites> staged_;
  Publisher publisher_ = Publisher::core_package();
  HotShardPolicy hot_shard_policy_;
};

}  // namespace kelvora
