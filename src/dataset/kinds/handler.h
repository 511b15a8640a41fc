// One handler per field kind: what create and add_field provision for a
// field, how a cold append gathers and grows a field's values, and how the
// anchor listing and window reads read a field's Track. Verbs look a field's
// handler up by its kind and leave every kind-specific step to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/column/window_column.h"
#include "dataset/compact/modality.h"
#include "dataset/error.h"
#include "dataset/field_maps.h"
#include "dataset/kinds/hot_form.h"
#include "dataset/kinds/stored_track.h"
#include "dataset/schema.h"
#include "dataset/track_merge/context.h"
#include "protocol/lineage/container.h"
#include "protocol/object_graph.h"
#include "protocol/registry/registry.h"

namespace kelvora {

class Connector;
class Dataset;
class ObjectCache;
class SampleValue;
class WriteQueue;
struct DatasetView;
struct Sample;
struct StagedTrack;
struct WriteContext;
using DrainGuard = WriteContext;

namespace create {
class EmbeddingClaims;
}  // namespace create
namespace ingest_checkpoint {
struct BindingCheck;
}  // namespace ingest_checkpoint

// What provisioning a field yields: its Manifest entry (coverage [0, 1)),
// the registry entry its kind needs, and its binding for the handle.
struct ProvisionedField {
  TrackEntry entry;
  std::optional<RegistryItem> registry_entry;
  FieldTrack field_track;
};

namespace kinds {

// The verb a field is provisioned for.
enum class ProvisionVerb : uint8_t { Create, AddField };

struct ProvisionContext {
  ProvisionVerb verb = ProvisionVerb::Create;
  const Multihash& timeline;
  WriteQueue& queue;
  // Create only (empty or null for add_field): the dataset's name, its whole
  // Schema, the store and the embedding modalities earlier fields claimed.
  std::string_view dataset_name;
  const Schema* schema = nullptr;
  Connector* connector = nullptr;
  create::EmbeddingClaims* claims = nullptr;
};

// One cold append batch, as every handler's share of it sees it.
struct AppendBatch {
  const Dataset& dataset;
  // The handle's Timeline, which every staged Track is on.
  const Multihash& timeline;
  DrainGuard& guard;
  // The batch is the append's own: payloads move out of its Samples.
  std::vector<Sample>& samples;
  // Sample i's anchor, fixed for the whole batch.
  std::span<const uint64_t> anchors;
  // The fields any Sample carries.
  const append::BatchFields& carried;
  // A hot-shard flush: required fields are not asked for.
  bool flush_origin = false;
  // The handle's bindings as the fields grown so far left them.
  FieldTrackMap& working;
  // The grown Tracks to stage once every field has grown.
  std::vector<StagedTrack>& pending;

  // Records a grown field: its new binding, and its Track to stage.
  void stage(const std::string& field, FieldTrack binding, const Multihash& track, std::string modality,
             std::string_view track_kind, ResolvedTrackEntry::Coverage coverage);
};

// One handler's share of a cold append: every field of its kinds is
// collected (its values gathered from the batch, its binding checked), then
// all of them grow at once. Nothing of the handle changes; objects are
// written through the batch's guard.
class KindAppend {
 public:
  virtual ~KindAppend() = default;
  virtual Result<void, DatasetError> collect(const SchemaField& field) = 0;
  virtual Result<void, DatasetError> append() = 0;
};

// What open checks a field against: the Manifest's registry, the store and
// its object cache, the Schema and the bindings recovered from the Manifest.
struct OpenCheck {
  Connector& connector;
  RegistryView registry;
  ObjectCache& cache;
  const Schema& schema;
  const FieldTrackMap& bindings;
};

// The window [start, end) of a read, compared unsigned.
struct AnchorWindow {
  uint64_t start = 0;
  uint64_t end = 0;
  bool holds(uint64_t anchor) const { return start <= anchor && anchor < end; }
};

// When a scan reads a kind's columns: never, one field after another
// before the typed arrays, or all fields at once after them.
enum class ScanPass : uint8_t { None, Serial, Concurrent };

class FieldKindHandler {
 public:
  virtual ~FieldKindHandler() = default;

  // --- Provisioning (create, add_field) ---------------------------------

  // Refuses a declaration the kind cannot be provisioned with; create and
  // add_field hold every field to it before anything is written.
  virtual Result<void, DatasetError> check_declaration(const SchemaField& field) const;
  // Queues the field's empty Track (and side objects); none for a kind
  // that plants no Track for `context.verb`.
  virtual Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                          const SchemaField& field) const = 0;
  // add_field: whether the registry entry `proposed` that provisioning
  // `field` yielded is to be written beside the parent's registry (by
  // default its key must be new).
  virtual Result<bool, DatasetError> reconcile_registry(RegistryView parent, const SchemaField& field,
                                                        const RegistryItem& proposed) const;
  // create: fields of this kind proposing one registry key share its entry,
  // and must propose the same bytes.
  virtual bool shares_registry_entries() const { return false; }

  // --- Open, values, Constants -------------------------------------------------

  // Refuses at open a field whose stored binding or index objects do not
  // match its declaration (nothing to check by default).
  virtual Result<void, DatasetError> check_at_open(const OpenCheck& open, const SchemaField& field) const;
  // Refuses a Sample value of this kind that the field's declaration does
  // not admit (the kind words already agree; anything goes by default).
  virtual Result<void, DatasetError> check_value(const SchemaField& field, const SampleValue& value) const;
  // The modality of the Global Constant Track `field` keeps its value in;
  // none for a field without one.
  virtual std::optional<std::string> constant_modality(const SchemaField& field) const;
  // Whether values of this kind can be appended hot and buffered in a
  // HotShard.
  virtual bool takes_hot_appends() const { return false; }
  // An ingest checkpoint: refuses (Config) a source binding of `field` the
  // candidate cannot carry; by default every binding of the kind.
  virtual Result<void, DatasetError> check_checkpoint_binding(const ingest_checkpoint::BindingCheck& check,
                                                              const SchemaField& field) const;

  // --- Cold append -----------------------------------------------------------

  // This kind's share of `batch`; null when the kind takes no part in a
  // cold append.
  virtual std::unique_ptr<KindAppend> begin_append(AppendBatch& batch) const;

  // --- Reading ---------------------------------------------------------------

  // Adds to `out` the anchors in `window` that the field's Track `binding`
  // holds. A kind without time anchors adds nothing (the default), or is
  // Config when `named` (the caller asked for the field by name).
  virtual Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                        const FieldTrack& binding, AnchorWindow window, bool named,
                                                        std::vector<uint64_t>& out) const;
  // Adds to `out` the anchors in `window` of the field's values buffered in
  // a hot overlay, not yet in its Track (none by default).
  virtual Result<void, DatasetError> list_buffered_anchors(const Dataset& dataset, const SchemaField& field,
                                                           AnchorWindow window, std::vector<uint64_t>& out) const;

  // --- Window reads (scan, hit rows) --------------------------------------

  // The pass in which a scan reads this kind's columns.
  virtual ScanPass scan_pass() const { return ScanPass::None; }
  // The column `field` serves; none for a kind read another way (the
  // default), or a field whose modality text does not parse.
  virtual std::optional<column::ColumnSpec> column_spec(const DatasetView& view, const SchemaField& field) const;
  // The column of a served field without a binding: no values. Only a kind
  // that serves columns is asked.
  virtual column::WindowColumn empty_column(const column::ColumnSpec& spec) const;
  // The served field's values in `window` from its Track `binding`, read
  // through `view`, a view of `dataset` pinned for the whole read. Only a
  // kind that serves columns is asked.
  virtual Result<column::WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView& view,
                                                                 const column::ColumnSpec& spec,
                                                                 const FieldTrack& binding, AnchorWindow window) const;
  // Whether `field` has values buffered in a typed hot overlay, which only a
  // scan merges into its columns (none by default), read through `view`.
  virtual Result<bool, DatasetError> has_typed_buffer(const Dataset& dataset, const DatasetView& view,
                                                      const SchemaField& field) const;

  // --- Maintenance (union merge, compaction, collection) -------------------

  // Whether stored Tracks of Object kind `kind` are this kind's; no two
  // kinds maintain one Object kind (none by default). The union merge and
  // the collector pick their step for such Tracks by the Object kind.
  virtual bool maintains(ObjectKind kind) const;
  // Whether compaction takes a field bound to `modality` (a call without a
  // modality compacts every such field); compaction runs each kind's step.
  virtual bool compacts(const ModalityTag& modality) const;
  // Merges one union-merge binding whose sides are both of an Object kind
  // this kind maintains into one queued Track; by default as inline lists of
  // no kind's entries, which is refused.
  virtual Result<MergedTrack, DatasetError> merge_sides(track_merge::MergeSides& sides) const;
  // Refuses, before anything is read, a compaction fragment debt
  // `threshold` for a modality this kind compacts (any by default).
  virtual Result<void, DatasetError> check_compact_threshold(uint32_t threshold) const;
  // Compacts `target`, whose modality this kind compacts, queuing what it
  // rewrites in `run`'s queue.
  virtual Result<ModalityOutcome, DatasetError> compact_modality(const compact::CompactRun& run,
                                                                 const CompactTarget& target) const;
  // Decodes a stored Track of an Object kind this kind maintains into the
  // form the object graph names its children by, read for the entry's
  // address; by default a Track with an object index.
  virtual Result<StoredTrack, TrackResolutionError> decode_track(const ResolvedTrackEntry& entry,
                                                                 const VerifiedBytes& bytes) const;
  // The children a stored Track decode_track gave names, as the object graph
  // describes its form (by default a Track with an object index).
  virtual object_graph::Edges track_children(const StoredTrack& track) const;

  // --- Field facts -----------------------------------------------------------

  // Whether fields of this kind are Item-internal: written only through
  // their Item API, and refused by check_declaration when required.
  virtual bool item_internal() const { return false; }
  // Whether a Sample's value of `field` is stored at the Sample's anchor
  // (by default; a Global Constant keeps one value for the whole Timeline).
  virtual bool stored_at_anchor(const SchemaField& field) const;
  // What a hot append checks `field`'s values against, `schema` being its
  // Schema; none for a kind that takes no hot appends (the default).
  virtual std::optional<HotForm> hot_form(const Schema& schema, const SchemaField& field) const;
  // Reads the index that the registry entry under a field's modality names.
  using IndexReader = FieldIndexEntry (*)(const CborValue& entry);
  // How the registry names `field`'s index; null for a field without one
  // (the default).
  virtual IndexReader index_reader(const SchemaField& field) const;
  // An older spelling of `field`'s modality that its Track may carry; none by
  // default.
  virtual std::optional<std::string> older_modality(const SchemaField& field) const;
  // Whether `field` stays unbound while the Manifest holds no Track for it
  // (a text field until it is indexed); by default such a field is refused.
  virtual bool unbound_without_track(const SchemaField&) const { return false; }
  // The modality `field`'s Track carries, as binding recovery looks it up.
  virtual std::string bound_modality(const SchemaField& field) const = 0;
};

// Each kind's handler, defined with it.
const FieldKindHandler& embedding_handler();
// Image, audio and video Fragments.
const FieldKindHandler& media_handler();
const FieldKindHandler& typed_array_handler();
const FieldKindHandler& scalar_handler();
// VideoItems and geometry.
const FieldKindHandler& item_handler();
// Text and Global Constants: no Track a verb provisions or grows.
const FieldKindHandler& untracked_handler();

// The handler of a field kind.
const FieldKindHandler& handler_for(FieldKindId kind);
inline const FieldKindHandler& handler_for(const FieldKind& kind) { return handler_for(kind.id()); }

// Every handler once, in the order a cold append grows their fields:
// embeddings, media, typed arrays, scalars, then the kinds it never grows.
std::span<const FieldKindHandler* const> handlers();

// The kind that maintains stored Tracks of Object kind `kind`, or null.
const FieldKindHandler* maintainer_of(ObjectKind kind);
// A stored Track decoded by the kind maintaining its Object kind (by an
// object index when no kind maintains it).
Result<StoredTrack, TrackResolutionError> decode_stored_track(const ResolvedTrackEntry& entry,
                                                              const VerifiedBytes& bytes);
// What a stored Track names, by the kind maintaining its Object kind (by
// its object index when no kind maintains it).
object_graph::Edges stored_track_children(const ResolvedTrackEntry& entry, const StoredTrack& track);
// The kind whose compaction takes `modality`; a modality no kind claims is
// held to the embedding kind's, which refuses a Track without SpatialBuckets.
const FieldKindHandler& compacting_kind(const ModalityTag& modality);

}  // namespace kinds
}  // namespace kelvora
