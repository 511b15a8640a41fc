// Typed-array fields: an empty Track of the declared (Track kind, Object
// kind) pair and the item type's registry entry when provisioned; in a cold
// append each carried field grows in turn, one stored Item per value.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/kinds/common.h"
#include "dataset/kinds/typed_array/append.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/kinds/typed_array/open_check.h"
#include "dataset/resolve_field.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/write_queue.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/track/track.h"

namespace kelvora::kinds {
namespace {

// One modality tag feeds every part of the result: the empty Track is queued under it, and the
// registry item, the Track entry and the binding all carry it, so later lookups by modality meet
// the same key. An error in any step returns before a ProvisionedField exists.
Result<ProvisionedField, DatasetError> provision_array(const Multihash& timeline, const SchemaField& field,
                                                       const FieldKind::Array& array, WriteQueue& queue) {
  const ArrayFieldKind& kind = array.kind;
  // Refused ahead of the leaf choice below, which would otherwise reject Constant with the general
  // unsupported-kind message instead of telling the caller to write the value with the field.
  if (kind.object_kind() == ObjectKind::Constant) {
    return std::unexpected(DatasetError::schema(
        text::cat("field ", echo_quoted(field.name),
                  " is a Constant typed array and cannot be provisioned empty; write its value atomically with "
                  "the field")));
  }
  auto built = kind.item_type().modality_tag(kind.track_kind(), kind.object_kind());
  // ArrayFieldKind::create refused every declaration this fails for.
  if (!built)
    panic(text::cat("typed-array field ", echo_quoted(field.name), " has no modality tag: ", built.error().display()));
  const std::string modality = built->to_string();
  const ModalityTag& tag = *built;
  std::optional<TrackEntries> leaf;
  // The entry type of the empty leaf has to fit the object kind, because readers such as
  // find_inline_array_item expect TimeBatch entries for TimeBucketedBatch and Unbucketed entries
  // for Unbucketed. A vector with no elements still fixes that type.
  if (kind.object_kind() == ObjectKind::TimeBucketedBatch) {
    leaf = TrackEntries(std::vector<TimeBatchEntry>{});
  } else if (kind.object_kind() == ObjectKind::Unbucketed) {
    leaf = TrackEntries(std::vector<UnbucketedEntry>{});
  } else {
    return std::unexpected(
        DatasetError::schema(text::cat("typed-array field ", echo_quoted(field.name),
                                       " resolved unsupported object kind ", kind.object_kind().as_wire_str())));
  }
  const Multihash address = KV_TRY(queue_empty_track(timeline, tag, std::move(*leaf), queue));
  auto value = RegistryEntry::typed_array_value(kind.item_type());
  if (!value) {
    return std::unexpected(DatasetError::protocol("encode typed-array registry entry: ", value.error()));
  }
  TrackEntry entry =
      KV_TRY(provisioned_entry(timeline, field.name, modality, address, std::string(kind.track_kind().as_wire_str())));
  return ProvisionedField{std::move(entry), RegistryItem{modality, std::move(*value)},
                          FieldTrack{address, BindingModality(tag), FieldIndexEntry::None{}}};
}

// One field's values of the batch, in batch order.
struct ArrayField {
  // Borrowed from the caller of collect, so the SchemaField must stay alive and in place until
  // append has run.
  const SchemaField* field = nullptr;
  std::vector<append::TypedArrayPair> pairs;
};

// Works in two steps: collect gathers one field's values, then append grows the fields gathered.
// It keeps a reference to the batch, which must outlive it, and collect moves the payloads out of
// the samples, so a field can be collected only once.
class TypedArrayAppend final : public KindAppend {
 public:
  explicit TypedArrayAppend(AppendBatch& batch) : batch_(batch) {}

  Result<void, DatasetError> collect(const SchemaField& field) override {
    ArrayField collected{&field, {}};
    // Samples and anchors are paired by index, so `anchors` needs an element for each sample. With
    // anchors 10, 20 and 30 and a second sample that lacks the field, the pairs are 10 and 30; a
    // missing field is skipped, not an error.
    for (size_t i = 0; i < batch_.samples.size(); ++i) {
      auto value = batch_.samples[i].fields.find(field.name);
      if (value == batch_.samples[i].fields.end()) continue;
      auto* payload = value->second.get_mut<SampleValue::Array>();
      if (payload == nullptr) continue;
      // The batch is ours: the payload moves into the Item, never copied.
      collected.pairs.push_back(append::TypedArrayPair{batch_.anchors[i], Bytes(std::move(payload->payload))});
    }
    // A field without values is dropped here, so append neither grows its Track nor stages an
    // entry for it.
    if (!collected.pairs.empty()) fields_.push_back(std::move(collected));
    return {};
  }

  Result<void, DatasetError> append() override {
    // Fields are handled in the order collected, and the first error ends the loop with the
    // earlier fields already staged in the batch.
    for (const ArrayField& f : fields_) {
      const SchemaField& field = *f.field;
      const FieldTrack* binding = KV_TRY(find_field_track(batch_.working, field.name, UnboundField::TypedArray));
      // The staged entry keeps the Track kind the registry gives the field's
      // modality: resolving the staged Track checks the two against each other.
      const ResolvedTrackEntry bound = KV_TRY(batch_.dataset.resolved_track_entry(binding->track));
      const append::TypedArrayFieldResult grown = KV_TRY(append::append_typed_array_field(
          batch_.dataset, batch_.guard,
          append::TypedArrayFieldJob{field.name, field.kind.get<FieldKind::Array>()->kind, *binding, f.pairs}));
      batch_.stage(field.name, grown.binding, grown.track, grown.binding.modality, bound.track_kind.as_wire_str(),
                   grown.coverage);
    }
    return {};
  }

 private:
  AppendBatch& batch_;
  std::vector<ArrayField> fields_;
};

// Two declarations under one key must be the same bytes.
Result<bool, DatasetError> reconcile_typed_array(RegistryView parent, const RegistryItem& proposed) {
  const std::string& key = proposed.first;
  const RegistryMatch match = Registry::find(parent, key);
  if (match.is_ambiguous()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("add_field: typed-array registry key `", key, "` is ambiguous")));
  }
  // True reports that the parent has no entry under the key, so the proposed one is new; false,
  // further down, reports that an identical one is already there.
  if (match.is_absent()) return true;
  auto existing = cbor::to_canonical_vec(match.value());
  if (!existing) {
    return std::unexpected(DatasetError::protocol(text::cat("encode existing typed-array registry entry `", key, "`: "),
                                                  existing.error()));
  }
  auto offered = cbor::to_canonical_vec(proposed.second);
  if (!offered) {
    return std::unexpected(
        DatasetError::protocol(text::cat("encode proposed typed-array registry entry `", key, "`: "), offered.error()));
  }
  // Comparing canonical encodings keeps differences in map key order from counting as a different
  // declaration.
  if (*existing == *offered) return false;
  return std::unexpected(DatasetError::protocol(
      text::cat("add_field: typed-array registry key `", key, "` already has a different declaration")));
}

// The anchors of a non-constant typed-array field: its inline entries, or
// the bounded whole walk of its paged index.
Result<void, DatasetError> array_anchors(const Dataset& dataset, const SchemaField& field, const ArrayFieldKind& kind,
                                         const FieldTrack& binding, AnchorWindow window, std::vector<uint64_t>& out) {
  ModalityTag tag = KV_TRY(checked_tag(
      binding.modality.parsed(), [&] { return text::cat("parse typed-array modality for `", field.name, "`: "); }));
  std::shared_ptr<const Track> track = KV_TRY(dataset.cached_track(binding.track, tag));
  const iter::ArrayFieldTrack resolved{field.name, kind, binding, std::move(tag), std::move(track)};
  // No range is passed, so a paged index is walked whole and held to its declared counts; the
  // window is applied to single anchors afterwards. `summaries_match` is not consulted, so a
  // mismatch does not fail the listing.
  const iter::ArrayTrackItems items = KV_TRY(iter::array_track_items(dataset, resolved, std::nullopt));
  // Anchors are appended to what `out` already holds, in walk order and without removing repeats.
  // A failed walk returns earlier and leaves `out` unchanged.
  for (const iter::ArrayItemRef& item : items.items) {
    if (window.holds(item.anchor)) out.push_back(item.anchor);
  }
  return {};
}

// Holds no state, so one const instance can serve every typed-array field. Methods that read the
// declaration dereference get<FieldKind::Array>() without a null test: the field passed in must be
// a typed array.
class TypedArrayHandler final : public FieldKindHandler {
 public:
  // A success always carries a value, and `context.verb` is not consulted: creating a dataset and
  // adding a field provision alike.
  Result<std::optional<ProvisionedField>, DatasetError> provision(const ProvisionContext& context,
                                                                  const SchemaField& field) const override {
    return std::optional(
        KV_TRY(provision_array(context.timeline, field, *field.kind.get<FieldKind::Array>(), context.queue)));
  }

  // The field itself plays no part: the registry key, which is the modality text, decides, so
  // fields that share a modality share one entry.
  Result<bool, DatasetError> reconcile_registry(RegistryView parent, const SchemaField&,
                                                const RegistryItem& proposed) const override {
    return reconcile_typed_array(parent, proposed);
  }

  std::unique_ptr<KindAppend> begin_append(AppendBatch& batch) const override {
    return std::make_unique<TypedArrayAppend>(batch);
  }

  Result<void, DatasetError> check_at_open(const OpenCheck& open, const SchemaField& field) const override {
    return open_check::array_field(open.registry, field, field.kind.get<FieldKind::Array>()->kind, open.bindings);
  }

  Result<void, DatasetError> check_value(const SchemaField& field, const SampleValue& value) const override {
    // The value must already be known to hold the Array alternative, since the pointer is
    // dereferenced untested. Binding by reference avoids copying the payload.
    const auto& payload = value.get<SampleValue::Array>()->payload;
    auto checked = typed_array::check_payload(field.kind.get<FieldKind::Array>()->kind.item_type(), payload);
    if (!checked) {
      return std::unexpected(DatasetError::schema(
          text::cat("field ", echo_quoted(field.name), " does not match its typed-array declaration: "),
          checked.error()));
    }
    return {};
  }

  // A Constant typed array holds no time anchors: asked for by name, Config.
  Result<void, DatasetError> list_track_anchors(const Dataset& dataset, const SchemaField& field,
                                                const FieldTrack& binding, AnchorWindow window, bool named,
                                                std::vector<uint64_t>& out) const override {
    const ArrayFieldKind& kind = field.kind.get<FieldKind::Array>()->kind;
    if (kind.object_kind() != ObjectKind::Constant) return array_anchors(dataset, field, kind, binding, window, out);
    // An unnamed request skips the field with `out` untouched, so a listing over many fields is
    // not failed by a Constant one.
    if (!named) return {};
    return std::unexpected(
        DatasetError::config(text::cat("field `", field.name, "` is a Constant typed array: it has no time anchors")));
  }

  // A constant/constant declaration keeps its value in a Constant Track of
  // its typed-array modality.
  std::optional<std::string> constant_modality(const SchemaField& field) const override {
    const ArrayFieldKind& kind = field.kind.get<FieldKind::Array>()->kind;
    if (kind.object_kind() != ObjectKind::Constant) return std::nullopt;
    auto tag = kind.item_type().modality_tag(TrackKind::Constant, ObjectKind::Constant);
    // None thus covers two cases: a field that is not Constant, and a tag that cannot be built,
    // which bound_modality answers with a panic instead.
    if (!tag) return std::nullopt;
    return tag->to_string();
  }
  std::string bound_modality(const SchemaField& field) const override {
    const ArrayFieldKind& kind = field.kind.get<FieldKind::Array>()->kind;
    // The same call with the same kinds as in provision_array, so this text equals the modality of
    // the provisioned entry.
    auto tag = kind.item_type().modality_tag(kind.track_kind(), kind.object_kind());
    // The Schema accepted this kind only after the same call succeeded.
    if (!tag) panic("typed-array field `" + field.name + "` has no modality tag: " + tag.error().display());
    return tag->to_string();
  }
};

}  // namespace

const FieldKindHandler& typed_array_handler() {
  // Built on the first call, once even with concurrent callers, and kept until program exit, so
  // callers can hold on to the returned reference.
  static const TypedArrayHandler handler;
  return handler;
}

}  // namespace kelvora::kinds
