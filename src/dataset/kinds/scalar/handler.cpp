// Scalar fields: an empty ScalarBucket Track and its default ScalarIndex
// when provisioned; in a cold append every carried field's values grouped by
// value and the fields grown at once, each beneath its typed hot overlay.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/runtime.h"
#include "dataset/dataset.h"
#include "dataset/kinds/checkpoint_binding.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/scalar/append.h"
#include "dataset/kinds/scalar/compaction.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/scalar/maintenance.h"
#include "dataset/kinds/scalar/reads.h"
#include "dataset/kinds/track_forms.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/scalar_btree/index.h"
#include "dataset/scalar_tag.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/scalar/scalar_index.h"

namespace kelvora::kinds {
namespace {

// Passed to map_concurrent_unordered() in append() as the bound on field jobs running together, so
// a batch that carries 100 fields does not start 100 jobs at once.
constexpr size_t kFieldsInFlight = 64;

// Queues the field's index object and its empty Track, then builds the three records that refer to
// them. The tag is checked before the first queue call, so a field name it rejects leaves nothing
// in the queue.
Result<ProvisionedField, DatasetError> provision_scalar(const Multihash& timeline, std::string_view field,
                                                        ScalarValueType value_type, WriteQueue& queue) {
  const std::string modality = scalar::field_modality(value_type, field);
  auto tag = scalar::checked_field_tag(value_type, field);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const ScalarIndex index = KV_TRY(scalar_btree::default_index(field, value_type));
  auto encoded = index.to_canonical_cbor();
  if (!encoded) {
    return std::unexpected(DatasetError::protocol("scalar SI encode: ", encoded.error()));
  }
  // This address is used twice below, in the registry value and in the binding's index entry. Both
  // have to name the same index object, so it is taken once from the queue and shared.
  const Multihash index_address = KV_TRY(queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::scalar_index()));
  // The empty list is typed as ScalarBucketEntry so that the Track starts in the inline bucket
  // form. The hot overlay code accepts that form as a cold base and skips the base coverage rule
  // while the list is empty.
  const Multihash address = KV_TRY(queue_empty_track(timeline, *tag, std::vector<ScalarBucketEntry>{}, queue));
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field, modality, address, modality::default_track_kind(*tag)));
  CborValue value =
      CborValue::map({{CborValue::text("scalar_index_hash"), CborValue::bytes(ByteView(index_address.as_bytes()))}});
  // The tag is moved into the binding here, so the empty Track and the track kind, which both read
  // it, have to be built earlier.
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(value)},
                          FieldTrack{address, BindingModality(std::move(*tag)), FieldIndexEntry::One{index_address}}};
}

// One field's values of the batch, grouped by value.
struct ScalarField {
  // Not owned. append() still reads the name through it, so the SchemaField given to collect() has
  // to outlive the append.
  const SchemaField* field = nullptr;
  FieldTrack binding;
  // One group per distinct encoded value, in order of first appearance. append() moves this list
  // into the field's job, after which it must not be read.
  std::vector<append::ScalarValueGroup> groups;
  // Maps the encoded value to its position in `groups`. A position stays valid when the vector
  // reallocates, which a pointer would not, and the key is a std::string because the standard
  // library has no hash for a byte vector.
  std::unordered_map<std::string, size_t> group_of;
};

// The B-tree a field's bound ScalarIndex declares, with every value of the
// batch held against its key type; none for a bitmap index.
Result<std::optional<append::ScalarBTreeIndex>, DatasetError> btree_of(const scalar_btree::IndexContext& context,
                                                                      const ScalarField& f) {
  // A binding without an index entry has no ScalarIndex to resolve, so the question is settled
  // without reading one.
  if (f.binding.index.get<FieldIndexEntry::None>() != nullptr) return std::nullopt;
  const ScalarIndex index = KV_TRY(scalar_btree::resolve_index(context, f.field->name));
  const BTreeParams* btree = KV_TRY(scalar_btree::unsupported_algorithm(index));
  if (btree == nullptr) return std::nullopt;
  for (const append::ScalarValueGroup& group : f.groups) {
    // The decoded key is thrown away, as only the success of decoding matters. One value that the
    // index's algorithm cannot decode fails the whole append while no job has started yet.
    auto key = scalar_btree::decode_key(index.algorithm, ByteView(group.key));
    if (!key) {
      return std::unexpected(DatasetError::schema(
          text::cat("scalar field ", echo_quoted(f.field->name), " cannot be indexed by `", index.algorithm, "`: "),
          key.error()));
    }
  }
  return append::ScalarBTreeIndex{index.algorithm, btree->leaf_fanout, btree->internal_fanout};
}

// Works in two phases: collect() gathers one field's values from the batch, and append() then
// turns everything gathered into jobs, runs them together and stages the results. The groups are
// moved out on the way, so an object serves a single append().
class ScalarAppend final : public KindAppend {
 public:
  explicit ScalarAppend(AppendBatch& batch) : batch_(batch) {}

  // Walks the samples in batch order and files each sample's anchor under its encoded value.
  // Samples and anchors are parallel arrays, so batch_.anchors must hold an anchor for each sample
  // index.
  Result<void, DatasetError> collect(const SchemaField& field) override {
    const FieldTrack* binding = KV_TRY(find_field_track(batch_.working, field.name, UnboundField::Scalar));
    ScalarField collected{&field, *binding, {}, {}};
    for (size_t i = 0; i < batch_.samples.size(); ++i) {
      auto value = batch_.samples[i].fields.find(field.name);
      if (value == batch_.samples[i].fields.end()) {
        // A missing value is an error only for a required field in a batch that is not of flush
        // origin. Otherwise the sample is passed over and its anchor enters no group of this
        // field.
        if (field.required && !batch_.flush_origin) return std::unexpected(DatasetError::missing_field(field.name));
        continue;
      }
      const auto* scalar = value->second.get<SampleValue::Scalar>();
      if (scalar == nullptr) continue;
      std::vector<uint8_t> key = scalar->value.to_cbor_bytes();
      std::string lookup(key.begin(), key.end());
      // The size before the push is the position the new group will take, so the map and the
      // vector stay in step. Values 5, 7, 5 at anchors 10, 11, 12 get slots 0, 1, 0 and end as 5
      // with {10, 12} and 7 with {11}.
      auto [slot, fresh] = collected.group_of.try_emplace(std::move(lookup), collected.groups.size());
      if (fresh) collected.groups.push_back(append::ScalarValueGroup{scalar->value, std::move(key), {}});
      collected.groups[slot->second].anchors.push_back(batch_.anchors[i]);
    }
    // A field that no sample carries a value for is dropped here, so append() makes no job and
    // stages no Track for it.
    if (!collected.groups.empty()) fields_.push_back(std::move(collected));
    return {};
  }

  // Prepares the jobs of all fields first, then runs them, then stages. An error in preparation
  // returns before any job starts, and an error in a job returns before anything is staged.
  Result<void, DatasetError> append() override {
    if (fields_.empty()) return {};
    // `view` and `context` refer into this view, so the shared pointer is held until the function
    // returns, even if the dataset installs a newer view meanwhile.
    const std::shared_ptr<const DatasetView> view_pin = batch_.dataset.view();
    const DatasetView& view = *view_pin;
    const scalar_btree::IndexContext context{batch_.working, view.schema, *view.cache, *view.connector};
    std::vector<append::ScalarFieldJob> jobs;
    // Each field's Track kind word, which its staged Track keeps.
    std::unordered_map<std::string, std::string> track_kinds;
    jobs.reserve(fields_.size());
    for (ScalarField& f : fields_) {
      const ResolvedTrackEntry resolved = KV_TRY(batch_.dataset.resolved_track_entry(f.binding.track));
      // Has to run before the job is built, because it checks the keys in f.groups and the job
      // takes those groups by move.
      std::optional<append::ScalarBTreeIndex> btree = KV_TRY(btree_of(context, f));
      const ModalityTag modality = KV_TRY(bound_modality(f.binding));
      // When the field is bound to a hot overlay this yields the validated cold base, and
      // otherwise the bound Track itself. The job thus grows cold data, while `resolved` still
      // describes the Track the field is bound to.
      std::shared_ptr<const Track> cold =
          KV_TRY(hot_shard::active_scalar_overlay(batch_.dataset, f.binding.track, modality));
      KV_TRY(append::check_scalar_track_form(cold->object_index, btree.has_value()));
      track_kinds.emplace(f.field->name, resolved.track_kind.as_wire_str());
      jobs.push_back(append::ScalarFieldJob{f.field->name, std::move(f.groups), f.binding, resolved, std::move(cold),
                                            std::move(btree), modality, batch_.timeline, view.cache});
    }
    // Every task finishes before any result is looked at.
    DrainGuard& guard = batch_.guard;
    // Results may arrive in another order than the jobs, so the code below matches them by the
    // field name in each entry and never by position.
    auto results = map_concurrent_unordered(jobs, kFieldsInFlight, [&guard](const append::ScalarFieldJob& job) {
      return append::append_scalar_field(job, guard);
    });
    // A separate pass over all results, so that one failed field returns before the staging loop
    // has touched the batch.
    for (auto& r : results) {
      if (!r) return std::unexpected(std::move(r.error()));
    }
    for (auto& r : results) {
      const TrackEntry& entry = r->entry;
      batch_.stage(entry.field, r->field_track, entry.address, entry.modality, track_kinds.at(entry.field),
                   entry.coverage);
    }
    return {};
  }

 private:
  AppendBatch& batch_;
  std::vector<ScalarField> fields_;
};

// Holds no state, so one const instance serves all scalar fields. Several methods dereference
// field.kind.get<FieldKind::Scalar>() without a test, so they may be called only with a field
// whose kind is scalar.
class ScalarHandler final : public FieldKindHandler {
 public:
  Result<void, DatasetError> check_declaration(const SchemaField& field) const override {
    return scalar::check_field_modality(field.kind.get<FieldKind::Scalar>()->value_type, field.name);
  }

  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    return std::optional(KV_TRY(provision_scalar(context.timeline, field.name,
                                                 field.kind.get<FieldKind::Scalar>()->value_type, context.queue)));
  }

  std::unique_ptr<KindAppend> begin_append(AppendBatch& batch) const override {
    // The returned object keeps a reference to the batch, which therefore has to outlive it.
    return std::make_unique<ScalarAppend>(batch);
  }

  Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window, bool,
                                                std::vector<uint64_t>& out) const override {
    return scalar_track_anchors(dataset, field, binding, window, out);
  }

  Result<void, DatasetError> list_buffered_anchors(const Dataset& dataset, const SchemaField& field,
                                                   AnchorWindow window, std::vector<uint64_t>& out) const override {
    const auto overlay = KV_TRY(hot_shard::typed_values_by_anchor(dataset, field.name));
    // Without an overlay nothing is buffered, so `out` is left as it was and the call succeeds.
    if (!overlay) return {};
    // The map is ordered by anchor and the window is half open. For a window of 10 to 20, buffered
    // anchors 5, 10, 19 and 20 add 10 and 19, in ascending order, behind whatever `out` already
    // holds.
    for (auto it = overlay->lower_bound(window.start); it != overlay->end() && it->first < window.end; ++it) {
      out.push_back(it->first);
    }
    return {};
  }

  Result<void, DatasetError> check_value(const SchemaField& field, const SampleValue& value) const override {
    const ScalarValue& v = value.get<SampleValue::Scalar>()->value;
    const ScalarValueType type = field.kind.get<FieldKind::Scalar>()->value_type;
    // The value's kind and the declared type belong to different enums and are compared by number,
    // so the enumerators of the two must keep the same numbering.
    if (static_cast<uint8_t>(v.kind()) != static_cast<uint8_t>(static_cast<ScalarType::Value>(type))) {
      return std::unexpected(DatasetError::schema(
          text::cat("scalar field ", echo_quoted(field.name), " does not match its declared value type")));
    }
    // NaN and both infinities are refused at this point. decode_typed_payload() refuses them too
    // when buffered values are read back.
    if (const auto* f = v.get<ScalarValue::Float>(); f != nullptr && !std::isfinite(f->value)) {
      return std::unexpected(
          DatasetError::schema(text::cat("scalar field ", echo_quoted(field.name), " must be finite")));
    }
    return {};
  }

  bool takes_hot_appends() const override { return true; }
  std::optional<HotForm> hot_form(const Schema&, const SchemaField& field) const override {
    return HotForm{HotForm::Scalar{field.kind.get<FieldKind::Scalar>()->value_type}, std::nullopt};
  }

  Result<void, DatasetError> check_checkpoint_binding(const ingest_checkpoint::BindingCheck& check,
                                                      const SchemaField& field) const override {
    return ingest_checkpoint::check_scalar_binding(check, field);
  }

  ScanPass scan_pass() const override { return ScanPass::Concurrent; }

  std::optional<column::ColumnSpec> column_spec(const DatasetView&, const SchemaField& field) const override {
    return scalar_column_spec(field);
  }

  column::WindowColumn empty_column(const column::ColumnSpec&) const override { return column::ScalarColumn{}; }

  Result<column::WindowColumn, DatasetError> read_column(const Dataset& dataset, const DatasetView& view,
                                                         const column::ColumnSpec& spec, const FieldTrack& binding,
                                                         AnchorWindow window) const override {
    return read_scalar_column(dataset, view, spec, binding, window);
  }

  Result<bool, DatasetError> has_typed_buffer(const Dataset& dataset, const DatasetView& view,
                                              const SchemaField& field) const override {
    // Resolves the overlay in full, so a damaged or mismatched overlay comes back as an error and
    // not as false. True means that an overlay exists, without looking at how many items it has.
    return KV_TRY(hot_shard::resolve_typed_overlay(dataset, view, field.name)).has_value();
  }

  bool maintains(ObjectKind kind) const override { return kind == ObjectKind::ScalarBucket; }
  Result<MergedTrack, DatasetError> merge_sides(track_merge::MergeSides& sides) const override {
    return merge_scalar_sides(sides);
  }
  Result<ModalityOutcome, DatasetError> compact_modality(const compact::CompactRun& run,
                                                         const CompactTarget& target) const override {
    // The pack limit stays at its default, the largest 32-bit value. A run.remaining of 0 is
    // passed on as it is and means all values.
    return compact::compact_scalar_modality(target, run.dataset, run.queue, run.remaining);
  }
  bool compacts(const ModalityTag& modality) const override { return modality.family() == ModalityFamily::Scalar; }

  IndexReader index_reader(const SchemaField&) const override {
    // The key has to be spelled as provision_scalar() writes it into the registry value, or the
    // index of a provisioned field would not be found.
    return [](const CborValue& entry) { return index_under(entry, "scalar_index_hash"); };
  }
  // A scalar Track may also spell its value type by the Schema's word
  // ("scalar.int.field=x" beside the writers' "scalar.i64.field=x").
  std::optional<std::string> older_modality(const SchemaField& field) const override {
    return "scalar." + std::string(field.kind.get<FieldKind::Scalar>()->value_type.as_wire_str()) +
           ".field=" + field.name;
  }
  std::string bound_modality(const SchemaField& field) const override {
    // Uses the same function as provision_scalar(), so the modality text looked up for a field
    // equals the one it was registered under.
    return scalar::field_modality(field.kind.get<FieldKind::Scalar>()->value_type, field.name);
  }
};

}  // namespace

const FieldKindHandler& scalar_handler() {
  // A function-local static is built once, on the first call and safely across threads, and lives
  // until the program ends, so callers may keep the reference.
  static const ScalarHandler handler;
  return handler;
}

}  // namespace kelvora::kinds
