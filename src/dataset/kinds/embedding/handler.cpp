// Embedding fields: a fresh or pre-trained SpatialIndex and an empty
// bucketed Track at create; each carried field grown in turn by a cold
// append.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connector/object_read.h"
#include "core/address.h"
#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/kinds/checkpoint_binding.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/embedding/append.h"
#include "dataset/kinds/embedding/claims.h"
#include "dataset/kinds/embedding/compaction.h"
#include "dataset/kinds/embedding/maintenance.h"
#include "dataset/kinds/embedding/open_check.h"
#include "dataset/kinds/embedding/reads.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/track.h"
#include "protocol/vector/lsh_cosine.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora::kinds {
namespace {

// Used for a fresh cosine index when the field sets no `lsh_bits`.
constexpr uint32_t kDefaultLshBits = 20;

// Binds a fresh index to an embedding identity: params version 2 carries it.
void attach_identity(SpatialIndex& index, const Multihash& spec_id) {
  // The accessor gives a const pointer, so the params are copied, changed and moved back. An index
  // with neither kind of LSH params keeps them as they are but still receives the spec id below.
  if (const LshCosineParams* lsh = index.params.lsh_cosine()) {
    LshCosineParams bound = *lsh;
    bound.version = 2;
    index.params = std::move(bound);
  } else if (const LshL2Params* l2 = index.params.lsh_l2()) {
    LshL2Params bound = *l2;
    bound.version = 2;
    index.params = std::move(bound);
  }
  index.embedding_spec_id = spec_id;
}

// The pre-trained SpatialIndex of an embedding field: read, decoded, and
// held against the field.
Result<void, DatasetError> check_pretrained(Connector& connector, const SchemaField& field,
                                            const FieldKind::Embedding& kind, const EmbeddingSpec* spec,
                                            const Multihash& address) {
  // One shared error for three cases: a read failure that did not come from the connector, a
  // different algorithm, and a different metric.
  const auto mismatch = [] {
    return std::unexpected(DatasetError::schema("pre-trained SpatialIndex address/algorithm/metric mismatch"));
  };
  auto got = object_read::get_decoded(connector, ObjectKey::spatial_index(address).to_path(), address,
                                      ReadPolicy{"pre-trained SpatialIndex"},
                                      [](ByteView bytes) { return SpatialIndex::decode(bytes); });
  // The error is a variant: index 1 is a decode failure and index 0 a read failure. Only a read
  // failure that carries a connector error is reported as a connector problem.
  if (!got) {
    if (const auto* decode = std::get_if<1>(&got.error())) {
      return std::unexpected(DatasetError::protocol("decode pre-trained SpatialIndex: ", *decode));
    }
    const ObjectReadError& read = std::get<0>(got.error());
    if (read.connector() == nullptr) return mismatch();
    return std::unexpected(DatasetError::connector(
        text::cat("GET pre-trained SpatialIndex `", address.to_base32(), "`: "), *read.connector()));
  }
  const SpatialIndex* index = &got->value;
  const bool l2 = kind.algorithm == kLshL2Algorithm;
  // The index may name the algorithm in its other registry spelling, so both spellings are
  // compared with the field's. The metric must agree as well: "l2" for an L2 field, "cosine" for
  // the rest.
  const std::optional<std::string> other = registry::other_spelling(index->algorithm);
  const bool algorithm_ok = index->algorithm == kind.algorithm || (other && *other == kind.algorithm);
  if (!algorithm_ok || index->metric != (l2 ? "l2" : "cosine")) return mismatch();
  if (index->dim != kind.dim) {
    return std::unexpected(
        DatasetError::schema(text::cat("field ", echo_quoted(field.name), ": pre-trained SpatialIndex dim ", index->dim,
                                       " != schema dim ", kind.dim)));
  }
  // The order of these three checks matters. The first two refuse an identity present on one side
  // only, so the last can dereference `embedding_spec_id` whenever `spec` is set. With neither
  // side carrying an identity, all three pass.
  if (spec != nullptr && !index->embedding_spec_id) {
    return std::unexpected(
        DatasetError::embedding_identity_required("create pre-trained index", field.name, spec->spec_id()));
  }
  if (spec == nullptr && index->embedding_spec_id) {
    return std::unexpected(
        DatasetError::unexpected_embedding_identity("create pre-trained index", field.name, *index->embedding_spec_id));
  }
  if (spec != nullptr && *index->embedding_spec_id != spec->spec_id()) {
    return std::unexpected(
        DatasetError::embedding_identity_mismatch("create", field.name, spec->spec_id(), *index->embedding_spec_id));
  }
  return {};
}

// The field's SpatialIndex at create: a fresh LSH index queued under the
// field's seed, or the pre-trained one it names, checked.
Result<Multihash, DatasetError> provision_spatial_index(const ProvisionContext& context, const SchemaField& field,
                                                        const FieldKind::Embedding& kind, const EmbeddingSpec* spec) {
  const bool l2 = kind.algorithm == kLshL2Algorithm;
  // A pre-trained index is only checked. Its address is returned as given and nothing is queued
  // for it.
  if (kind.spatial_index) {
    KV_TRY(check_pretrained(*context.connector, field, kind, spec, *kind.spatial_index));
    return *kind.spatial_index;
  }
  // Only the two LSH algorithms can be set up here from a seed; for the others the field must name
  // a trained index.
  if (!l2 && !algorithm_name_eq(kind.algorithm, kLshCosineAlgorithm)) {
    return std::unexpected(DatasetError::config(
        text::cat("field ", echo_quoted(field.name), ": algorithm ", echo_quoted(kind.algorithm),
                  " requires a pre-trained `spatial_index` hash; use kl.train_and_publish_ivf_centroids (or "
                  "imi_centroids) and reference its hash in add_embedding")));
  }
  // The seed depends only on the dataset and field names, so creating the same names again starts
  // from the same seed.
  const std::array<uint8_t, 32> seed = util::hash_concatenation(as_bytes(context.dataset_name), as_bytes(field.name));
  // The L2 index takes no bit count; `provision_embedding` has already refused an L2 field that
  // asks for anything but 64.
  SpatialIndex index = l2 ? lsh_l2::default_index(kind.dim, seed)
                          : lsh_cosine::default_index(kind.dim, kind.lsh_bits.value_or(kDefaultLshBits), seed);
  // The identity has to be attached before encoding, or the queued bytes would lack it.
  if (spec != nullptr) attach_identity(index, spec->spec_id());
  auto encoded = index.to_canonical_cbor();
  if (!encoded) return std::unexpected(DatasetError::protocol("SI encode: ", encoded.error()));
  return context.queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::spatial_index());
}

// Settles the field's parameters and final tag first, and only then queues objects, so a refused
// parameter or tag leaves nothing of this field in the queue. The index address then goes into
// both the registry value and the FieldTrack, and the Track address into both the TrackEntry and
// the FieldTrack.
Result<ProvisionedField, DatasetError> provision_embedding(const ProvisionContext& context, const SchemaField& field,
                                                           const FieldKind::Embedding& kind) {
  if (kind.bucket_max_bytes) {
    if (auto ok = schema::check_bucket_max_bytes(*kind.bucket_max_bytes); !ok) {
      return std::unexpected(
          DatasetError::schema(text::cat("field ", echo_quoted(field.name), ": "), std::move(ok.error())));
    }
  }
  const bool l2 = kind.algorithm == kLshL2Algorithm;
  // For L2, `lsh_bits` may be unset or exactly 64; a value such as 20 is refused even though it is
  // the cosine default.
  if (l2 && (kind.compressor || kind.rerank || (kind.lsh_bits && *kind.lsh_bits != 64))) {
    return std::unexpected(DatasetError::schema("L2 requires raw vectors, rerank=false and 64-bit bins"));
  }
  const EmbeddingSpec* spec = context.schema->embed_spec(field.name);
  const std::optional<Multihash> spec_id = spec != nullptr ? std::optional(spec->spec_id()) : std::nullopt;
  const std::string built =
      modality::embedding_tag(kind.dim, std::nullopt, kind.bucket_max_bytes, kind.algorithm, spec_id);
  // The tag is parsed before it is claimed, so a malformed one is reported under its built form
  // and never enters the claims.
  KV_TRY(dataset::modality_context(ModalityTag::parse(built), built));
  KV_TRY(create::version_param(built));
  // The claims are shared through the context, so a second field with the same built tag gets a
  // different version here. From this point `modality`, not `built`, must be used, which is why it
  // is parsed again.
  const std::string modality = KV_TRY(context.claims->claim(built, field.name));
  auto tag = ModalityTag::parse(modality);
  if (!tag) return std::unexpected(dataset::modality_error(modality, tag.error()));

  const Multihash index_address = KV_TRY(provision_spatial_index(context, field, kind, spec));
  const Multihash& timeline = context.timeline;
  // The empty Track covers [0, 1), and the TrackEntry below is given the same range; the two have
  // to be changed together.
  const Track track{modality,    timeline, 0, 1, ObjectIndex(TrackEntries(std::vector<SpatialBucketEntry>{})),
                    std::nullopt};
  std::vector<uint8_t> bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  const Multihash address =
      KV_TRY(context.queue.queue_put(Bytes(std::move(bytes)), QueuedKey::track(timeline, *tag)));
  TrackEntry entry = KV_TRY(lineage::new_track_entry(TrackBindingRecord{timeline, field.name, modality, address}));
  auto kinded = std::move(entry).with_kind(modality::default_track_kind(*tag), 0, 1);
  if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));

  const Multihash indexes[] = {index_address};
  CborValue value = RegistryEntry::embedding_value(kind.algorithm, indexes, kind.compressor, {});
  if (spec != nullptr) value = RegistryEntry::insert_embed_spec(std::move(value), spec->value());
  // `tag` is moved only here, after its last uses for the Track's queue key and the track kind.
  return ProvisionedField{std::move(*kinded), RegistryItem{modality, std::move(value)},
                          FieldTrack{address, BindingModality(std::move(*tag)), FieldIndexEntry::One{index_address}}};
}

// The embedding fields of a batch grow one after another; each reads its
// vectors from the Samples as they are.
class EmbeddingAppend final : public KindAppend {
 public:
  // Keeps a reference, so the batch must outlive this object.
  explicit EmbeddingAppend(AppendBatch& batch) : batch_(batch) {}

  // Runs before `append`, which grows only the fields gathered here. A field absent from the batch
  // is skipped if it is optional or the batch comes from a flush; otherwise a missing required
  // field is an error.
  Result<void, DatasetError> collect(const SchemaField& field) override {
    if (!batch_.carried.contains(field.name)) {
      if (field.required && !batch_.flush_origin) return std::unexpected(DatasetError::missing_field(field.name));
      return {};
    }
    // Stores the address, so the SchemaField must stay in place until `append` has run.
    fields_.push_back(&field);
    return {};
  }

  // Handles the fields in the order they were collected and returns at the first failure. Fields
  // staged before that remain staged in the batch, so the caller must not treat a failed append as
  // having left the batch unchanged.
  Result<void, DatasetError> append() override {
    for (const SchemaField* field : fields_) {
      const FieldTrack* binding = KV_TRY(find_field_track(batch_.working, field->name, UnboundField::FieldOpened));
      const auto* declaration = field->kind.get<FieldKind::Embedding>();
      // Looks up the entry of the Track being replaced so that its track kind carries over to the
      // new one.
      const ResolvedTrackEntry bound = KV_TRY(batch_.dataset.resolved_track_entry(binding->track));
      const append::EmbeddingFieldResult grown = KV_TRY(append::append_embedding_field(
          batch_.dataset, batch_.guard,
          append::EmbeddingFieldJob{field->name, *declaration, *binding, batch_.samples, batch_.anchors}));
      batch_.stage(field->name, grown.field_track, grown.track, grown.field_track.modality,
                   bound.track_kind.as_wire_str(), grown.coverage);
    }
    return {};
  }

 private:
  AppendBatch& batch_;
  std::vector<const SchemaField*> fields_;
};

// Connects embedding fields to the shared field-kind interface, mostly by forwarding to the
// create, append, read and compaction code. It has no state of its own. The methods that
// dereference `field.kind.get<FieldKind::Embedding>()` do so without a null check, so the handler
// may only be given embedding fields.
class EmbeddingHandler final : public FieldKindHandler {
 public:
  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    // Adding a field to an existing dataset is refused before anything is claimed or queued.
    if (context.verb == ProvisionVerb::AddField) {
      return std::unexpected(DatasetError::not_yet_implemented(
          "schema-evolution", "add_field for Embedding (needs a SpatialIndex) \u2014 declare embeddings at create time"));
    }
    return std::optional(KV_TRY(provision_embedding(context, field, *field.kind.get<FieldKind::Embedding>())));
  }

  std::unique_ptr<KindAppend> begin_append(AppendBatch& batch) const override {
    return std::make_unique<EmbeddingAppend>(batch);
  }

  Result<void, DatasetError> check_at_open(const OpenCheck& open, const SchemaField& field) const override {
    return open_check::embedding_field(open.connector, open.registry, open.cache, open.schema, field,
                                       *field.kind.get<FieldKind::Embedding>(), open.bindings);
  }

  bool takes_hot_appends() const override { return true; }
  // The form carries the dimension and algorithm, and an identity only when the schema has an
  // embedding spec for the field.
  std::optional<HotForm> hot_form(const Schema& schema, const SchemaField& field) const override {
    const auto& embedding = *field.kind.get<FieldKind::Embedding>();
    HotForm form{HotForm::Embedding{embedding.dim, embedding.algorithm}, std::nullopt};
    if (const EmbeddingSpec* spec = schema.embed_spec(field.name)) form.identity = spec->spec_id();
    return form;
  }

  // Only an indexed plan carries an embedding binding.
  Result<void, DatasetError> check_checkpoint_binding(const ingest_checkpoint::BindingCheck& check,
                                                      const SchemaField& field) const override {
    if (!check.indexed) return std::unexpected(ingest_checkpoint::unsupported_field(field.name));
    return ingest_checkpoint::check_embedding_binding(check, field);
  }

  // The unnamed flag has no effect on embedding fields.
  Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window, bool,
                                                std::vector<uint64_t>& out) const override {
    return embedding_track_anchors(dataset, field, binding, window, out);
  }

  ScanPass scan_pass() const override { return ScanPass::Concurrent; }

  std::optional<column::ColumnSpec> column_spec(const DatasetView& view, const SchemaField& field) const override {
    return embedding_column_spec(view, field);
  }

  column::WindowColumn empty_column(const column::ColumnSpec&) const override { return column::EmbeddingColumn{}; }

  Result<column::WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView& view,
                                                         const column::ColumnSpec& spec, const FieldTrack& binding,
                                                         AnchorWindow window) const override {
    return read_embedding_column(dataset, view, spec, binding, window);
  }

  bool maintains(ObjectKind kind) const override { return kind == ObjectKind::SpatialBucket; }
  Result<MergedTrack, DatasetError> merge_sides(track_merge::MergeSides& sides) const override {
    return merge_spatial_sides(sides);
  }
  // Refuses threshold 0. `compact_modality` does not repeat this check, so the caller has to run
  // it first.
  Result<void, DatasetError> check_compact_threshold(uint32_t threshold) const override {
    return compact::check_embedding_threshold(threshold);
  }
  Result<ModalityOutcome, DatasetError> compact_modality(const compact::CompactRun& run,
                                                         const CompactTarget& target) const override {
    return compact::compact_embedding_modality(target, run.dataset, run.queue, run.threshold, run.remaining);
  }
  bool compacts(const ModalityTag& modality) const override { return modality.is_bucketed(); }

  IndexReader index_reader(const SchemaField&) const override { return search_index; }
  // Built from the field alone, with neither the spec id nor a version added by a claim. For a
  // field with an embedding spec or a claimed version it can therefore differ from the tag that
  // `provision_embedding` recorded.
  std::string bound_modality(const SchemaField& field) const override {
    const FieldKind::Embedding& kind = *field.kind.get<FieldKind::Embedding>();
    return modality::embedding_tag(kind.dim, std::nullopt, kind.bucket_max_bytes, kind.algorithm, std::nullopt);
  }
};

}  // namespace

const FieldKindHandler& embedding_handler() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Sharing one instance works because the handler has no members.
  static const EmbeddingHandler handler;
  return handler;
}

}  // namespace kelvora::kinds
