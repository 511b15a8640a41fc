/*
 * Stores a single value for a field across the whole Timeline and reads it back. Both add
 * functions build a WriteRequest and meet in add_constant, which checks the Schema and the active
 * Manifest entries, queues the value Object and then the Track naming it, and publishes the field,
 * its registry entries and its binding together. Both get functions check the declaration and meet
 * in read_constant, which compares the in-memory binding with the Manifest's before it follows
 * Track to Object. The size cap is enforced on the way in and on the way out.
 */
#include "dataset/constant.h"

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "connector/object_read.h"
#include "core/cbor.h"
#include "core/echo.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/fetch/track_read.h"
#include "dataset/kinds/handler.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/registry/typed_array/structured.h"
#include "protocol/track/track.h"

namespace kelvora::constant {

namespace {

// A Constant Track covers the whole Timeline: [0, 2^64 - 1).
constexpr uint64_t kCoverageEnd = std::numeric_limits<uint64_t>::max();

// Both halves of the pair must be constant. The array writer and the array reader share this test,
// so they accept the same declarations.
bool uses_constant_pair(const ArrayFieldKind& kind) {
  return kind.track_kind() == TrackKind::Constant && kind.object_kind() == ObjectKind::Constant;
}

// The typed-array modality of a constant/constant declaration.
Result<ModalityTag, TypedArrayError> array_modality(const ArrayFieldKind& kind) {
  // Writer and reader derive the tag through this one function. read_constant compares the derived
  // text with the modality in the Manifest entry, so a change here would make stored fields
  // unreadable.
  return kind.item_type().modality_tag(TrackKind::Constant, ObjectKind::Constant);
}

// The name of another constant field of `schema` whose Track would carry
// `modality`.
std::optional<std::string> constant_field_with(const Schema& schema, std::string_view modality) {
  for (const SchemaField& f : schema.fields()) {
    // Asks the handler of each field's kind, so a clash is found even when the other field is
    // declared with a different kind.
    if (kinds::handler_for(f.kind).constant_modality(f) == modality) return f.name;
  }
  return std::nullopt;
}

// Whether the parent registry already carries `proposed`: false when it is
// absent (it is to be written), true when an equal entry is there.
Result<bool, DatasetError> registry_holds(RegistryView parent, const RegistryItem& proposed, std::string_view op) {
  const std::string& key = proposed.first;
  const RegistryMatch match = Registry::find(parent, key);
  // Ambiguity is ruled out before absence, so an unclear key is not mistaken for a free one and
  // written again.
  if (match.is_ambiguous()) {
    return std::unexpected(DatasetError::protocol(text::cat(op, ": registry key `", key, "` is ambiguous")));
  }
  if (match.is_absent()) return false;
  // Both sides are compared as canonical CBOR bytes, so the comparison does not depend on how
  // either value was first encoded.
  auto existing = cbor::to_canonical_vec(match.value());
  if (!existing) {
    return std::unexpected(
        DatasetError::protocol(text::cat(op, ": encode existing registry entry `", key, "`: "), existing.error()));
  }
  auto offered = cbor::to_canonical_vec(proposed.second);
  if (!offered) {
    return std::unexpected(
        DatasetError::protocol(text::cat(op, ": encode proposed registry entry `", key, "`: "), offered.error()));
  }
  // An existing entry that differs is refused, not overwritten, because other fields may have been
  // written under it.
  if (*existing != *offered) {
    return std::unexpected(
        DatasetError::protocol(text::cat(op, ": registry key `", key, "` already has a different declaration")));
  }
  return true;
}

}  // namespace

// Accepts a modality only if its tag alone yields a Constant Track and a Constant Object.
// Namespaced tags are turned away before the kinds are looked up.
Result<ModalityTag, DatasetError> modality_class_kinds(std::string_view modality) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), tag.error()));
  }
  if (tag->is_user_defined()) {
    return std::unexpected(DatasetError::unsupported_modality(
        std::string(modality),
        "a namespaced (reverse-DNS) modality takes its Track and Object kinds from the Manifest's "
        "TrackTypeRegistry (`spec/0002` \u00a75.4). This API resolves kinds from the tag alone, so it has nowhere "
        "to read them from"));
  }
  const std::optional<TrackKind> track_kind = tag->track_kind();
  // An empty optional also compares unequal to Constant, so a class without a built-in Track kind
  // ends up here, which is why the message has a fallback text.
  if (track_kind != TrackKind::Constant) {
    const std::string maps_to =
        track_kind ? std::string(track_kind->as_wire_str()) : std::string("no built-in Track kind");
    return std::unexpected(DatasetError::schema(
        text::cat("modality `", modality, "` is not a Global Constant: its class maps to ", maps_to,
                  ". The Constant classes are `title`, `author`, `license`, `source` and `description` (`spec/0002` "
                  "\u00a75.2)")));
  }
  // Reached only when the Track kind is Constant, so a failure here means that the two kinds of
  // one class do not match.
  if (tag->object_kind() != ObjectKind::Constant) {
    return std::unexpected(DatasetError::unsupported_modality(
        std::string(modality),
        "its class declares a Constant Track but not a Constant Object kind; the built-in kind tables disagree"));
  }
  return std::move(*tag);
}

// Adds the field described by `request`. The caller must pass a tag that belongs to
// `request.modality`; this is not checked here, and the two are used side by side for object keys
// and for the Track.
Result<void, DatasetError> add_constant(Dataset& dataset, const WriteRequest& request) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::string_view op = request.operation;
  const std::string& field = request.field;
  const std::string& modality = request.modality;
  // The cap is inclusive: a value of exactly kMaxConstantBytes is accepted. The test comes first,
  // so an oversized value is refused before the Schema or the head is consulted.
  if (request.value.size() > kMaxConstantBytes) {
    return std::unexpected(DatasetError::config(text::cat(
        "Constant ", echo_quoted(field), " is ", request.value.size(), " bytes; `spec/0007` \u00a74 caps a Constant Object at ",
        kMaxConstantBytes,
        " bytes and requires a writer to refuse a larger one. Store the payload as a Fragment or out of band and "
        "keep a `source.uri` Constant pointing at it")));
  }
  // The next two checks use the pinned Schema: one field per name, then one constant per modality.
  if (pinned->schema.field(field) != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat(op, ": field ", echo_quoted(field), " already exists")));
  }
  if (auto other = constant_field_with(pinned->schema, modality)) {
    return std::unexpected(DatasetError::schema(
        text::cat(op, ": modality `", modality, "` is already the Global Constant of field `", *other,
                  "`. A Constant Track is addressed by (timeline, modality), so a second one under the same modality "
                  "would be unaddressable")));
  }
  const ModalityTag& tag = request.tag;

  // The active entries and registry checked below come from this head, and the same head goes to
  // the publish, so the checks and the new Manifest rest on one parent.
  LineageHead head = KV_TRY(dataset.lineage_head(op));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  // The Manifest can hold bindings that the Schema does not declare, so the name and modality
  // checks are repeated against it. Two separate loops make a field clash win over a modality
  // clash, whatever the order of the entries.
  for (const TrackEntry& bound : active) {
    if (bound.field != field) continue;
    return std::unexpected(
        DatasetError::schema(text::cat(op, ": the Manifest already binds field ", echo_quoted(field), " to Track ",
                                       bound.address.to_base32(), " (modality `", bound.modality,
                                       "`), even though this Schema does not declare it. One field, one "
                                       "Track: a second binding would make every read of ",
                                       echo_quoted(field), " ambiguous")));
  }
  for (const TrackEntry& bound : active) {
    if (bound.modality != modality) continue;
    return std::unexpected(DatasetError::schema(
        text::cat(op, ": the Manifest already carries a Track for modality `", modality, "` (field `", bound.field,
                  "`, address ", bound.address.to_base32(),
                  "), even though this Schema does not declare it. A Constant Track is addressed by (timeline, "
                  "modality), so a second one would be unaddressable")));
  }

  // The field is added to a copy. The pinned Schema stays as it is, and the copy is handed on with
  // the publish.
  Schema next = pinned->schema;
  if (auto added = next.add_field(SchemaField{field, false, request.kind}); !added) {
    return std::unexpected(DatasetError::schema(added.error()));
  }

  const RegistryView parent_registry = head.manifest->registry;
  std::vector<std::string> removals;
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(parent_registry, registry::kSchemaKey));
  // If the parent keeps its Schema under a legacy key, that key is removed in the same change that
  // writes kSchemaKey; otherwise the registry would hold both.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  RegistryEntries upserts;
  // Only typed arrays bring a registry entry. An equal one already in the parent is left alone, so
  // a repeated declaration does not rewrite it.
  if (request.registry_entry) {
    const bool held = KV_TRY(registry_holds(parent_registry, *request.registry_entry, op));
    if (!held) upserts.push_back(*request.registry_entry);
  }
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());

  WriteQueue queue{std::string(op)};
  // The Object has to be queued before the Track is built, because the Track's index consists of
  // the address returned here. The value is copied, so the caller's view is not needed by the
  // queue afterwards.
  const Multihash object =
      KV_TRY(queue.queue_put(Bytes::copy_from(request.value), QueuedKey::constant_object(pinned->timeline, tag)));
  const Track track{modality,    pinned->timeline, 0, kCoverageEnd, ObjectIndex(TrackEntries::constant(object)),
                    std::nullopt};
  // The Track's address in turn comes from queueing its encoded bytes, and the binding below needs
  // that address.
  std::vector<uint8_t> track_bytes = KV_TRY(dataset::encode_track_with_init_segment(track));
  const Multihash track_address =
      KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(pinned->timeline, tag)));

  auto entry = TrackEntry::create(pinned->timeline, field, modality, track_address);
  if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
  // The binding states the same range as the Track itself, from 0 to kCoverageEnd.
  auto kinded = std::move(*entry).with_kind("constant", 0, kCoverageEnd);
  if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));

  // Hands over the binding, the registry changes, the new Schema and the in-memory FieldTrack in
  // one value, so they are published as one addition.
  return layer::publish_field_addition(
      dataset, head, queue, op,
      layer::FieldAddition{std::move(*kinded), std::move(upserts), std::move(removals), std::move(next), field,
                           FieldTrack{track_address, BindingModality(tag), FieldIndexEntry::None{}}});
}

Result<void, DatasetError> add_global_constant(Dataset& dataset, std::string_view field, std::string_view modality,
                                               ByteView value) {
  // The tag is derived before the request is built, so an unsuitable modality is refused before
  // the dataset is looked at.
  ModalityTag tag = KV_TRY(modality_class_kinds(modality));
  return add_constant(
      dataset, WriteRequest{FieldKind::Constant{std::string(modality)}, std::string(field), std::string(modality),
                            std::move(tag), value, std::nullopt, "add_constant"});
}

Result<void, DatasetError> add_array_constant(Dataset& dataset, std::string_view field, const ArrayFieldKind& kind,
                                              ByteView value) {
  // The kind can describe other storage pairs, and those do not fit the single-Object layout that
  // add_constant writes.
  if (!uses_constant_pair(kind)) {
    return std::unexpected(DatasetError::schema(
        text::cat("add_array_constant: field ", echo_quoted(field), " must use the constant/constant storage pair")));
  }
  // The payload is checked against the item type here because add_constant looks at its size only.
  if (auto checked = typed_array::check_payload(kind.item_type(), value); !checked) {
    return std::unexpected(DatasetError::schema(
        text::cat("add_array_constant: field ", echo_quoted(field), " does not match its declaration: "), checked.error()));
  }
  auto tag = array_modality(kind);
  // ArrayFieldKind::create refused every declaration this fails for.
  if (!tag) panic(text::cat("typed-array field ", echo_quoted(field), " has no modality tag: ", tag.error().display()));
  // This text serves twice: as the field's modality and as the key of the registry entry that
  // describes the item type.
  const std::string derived = tag->to_string();
  auto value_entry = RegistryEntry::typed_array_value(kind.item_type());
  if (!value_entry) {
    return std::unexpected(
        DatasetError::protocol("add_array_constant: encode item_type registry entry: ", value_entry.error()));
  }
  return add_constant(dataset, WriteRequest{FieldKind::Array{kind}, std::string(field), derived, std::move(*tag), value,
                                            RegistryItem{derived, std::move(*value_entry)}, "add_array_constant"});
}

// Follows the field's binding to its value. The callers have already found the field in the
// Schema, so a missing or conflicting binding is reported as a protocol error, not as a wrong
// field name.
Result<Bytes, DatasetError> read_constant(const Dataset& dataset, std::string_view field, std::string_view modality) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const auto held = pinned->field_tracks.find(field);
  if (held == pinned->field_tracks.end()) {
    return std::unexpected(DatasetError::protocol(text::cat(
        "field ", echo_quoted(field), " is declared a Constant but has no Track binding; the Manifest and Schema disagree")));
  }
  // Refers into the pinned view, which stays alive until the function returns.
  const Multihash& expected_track = held->second.track;
  const std::optional<TrackBinding> binding = KV_TRY(dataset.track_binding(field));
  if (!binding) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field ", echo_quoted(field), " has no binding in the current Manifest and none staged")));
  }
  // Memory and Manifest must name the same Track. On a difference the read fails instead of
  // picking one of them.
  if (binding->track != expected_track) {
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), ": Manifest binds it to Track ", binding->track.to_base32(),
                                         ", in-memory state says ", expected_track.to_base32())));
  }
  // The modality the caller took from the declaration must be the one in the binding, because the
  // binding's text is parsed below to build the Track and Object keys.
  if (binding->modality != modality) {
    return std::unexpected(DatasetError::protocol(text::cat("field ", echo_quoted(field), ": Schema declares modality `", modality,
                                                            "`, the Manifest entry says `", binding->modality, "`")));
  }
  // The keys below are built from the pinned timeline, so a binding for another timeline would
  // lead to the wrong paths.
  if (binding->timeline != pinned->timeline) {
    return std::unexpected(DatasetError::protocol(text::cat("field ", echo_quoted(field), ": Track entry names timeline ",
                                                            binding->timeline.to_base32(), ", this Dataset is on ",
                                                            pinned->timeline.to_base32())));
  }
  auto tag = ModalityTag::parse(binding->modality);
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", binding->modality, "`: "), tag.error()));
  }

  const ResolvedTrackEntry entry = KV_TRY(dataset.resolved_track_entry(*pinned, binding->track));
  const std::string track_key = ObjectKey::track(pinned->timeline, *tag, binding->track).to_path();
  const std::string failed_get = text::cat("GET constant track ", binding->track.to_base32());
  const fetch::TrackReadTexts texts{failed_get, "decode constant track: "};
  const Bytes track_bytes =
      KV_TRY(fetch::read_track_bytes(*pinned->connector, track_key, binding->track, texts));
  const Track track = KV_TRY(fetch::decode_read_track(entry, track_bytes.view(), texts));
  const TrackEntries* entries = track.object_index.get<TrackEntries>();
  // Both lookups can come back null: the index may not consist of entries, or the entries may not
  // be a single Object address. One test below covers both cases.
  const Multihash* object = entries != nullptr ? entries->get<Multihash>() : nullptr;
  if (object == nullptr) {
    return std::unexpected(DatasetError::protocol(text::cat("field ", echo_quoted(field), ": Track ", binding->track.to_base32(),
                                                            " is registered as a Constant but its index is not a "
                                                            "Constant index")));
  }

  const std::string object_key = ObjectKey::constant_value(pinned->timeline, *tag, *object).to_path();
  // The expected address is passed along so that the bytes are compared with it; a mismatch comes
  // back as an error, not as data.
  auto got = object_read::get(*pinned->connector, object_key, *object, ReadPolicy{"constant object"});
  if (!got) {
    // A failure is either a connector error or a hash mismatch. The connector case must return
    // first, since mismatch() is dereferenced right after it.
    if (const ConnectorError* e = got.error().connector()) {
      return std::unexpected(DatasetError::connector(text::cat("GET constant object ", object->to_base32(), ": "), *e));
    }
    return std::unexpected(
        DatasetError::protocol(text::cat("field ", echo_quoted(field), ": Constant Object ", object->to_base32(), " hashes to ",
                                         got.error().mismatch()->actual.to_base32())));
  }
  // A matching hash says nothing about length, so the cap is tested on its own. As in
  // add_constant, a value of exactly the cap passes.
  if (got->size() > kMaxConstantBytes) {
    return std::unexpected(DatasetError::protocol(
        text::cat("field ", echo_quoted(field), ": Constant Object ", object->to_base32(), " is ", got->size(),
                  " bytes; `spec/0007` \u00a74 caps a Constant Object at ", kMaxConstantBytes,
                  " bytes and requires a reader to reject a larger one as malformed")));
  }
  return std::move(*got);
}

Result<Bytes, DatasetError> get_constant(const Dataset& dataset, std::string_view field) {
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const SchemaField* declared = declared_pin->schema.field(field);
  // An undeclared field and a field of another kind both give null here and share one error.
  const auto* kind = declared != nullptr ? declared->kind.get<FieldKind::Constant>() : nullptr;
  if (kind == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("get_constant: field ", echo_quoted(field), " is not a Global Constant")));
  }
  // Called for its refusals alone; the tag is dropped, and read_constant parses the binding's
  // modality itself.
  KV_TRY(modality_class_kinds(kind->modality));
  return read_constant(dataset, field, kind->modality);
}

Result<Bytes, DatasetError> get_array_constant(const Dataset& dataset, std::string_view field) {
  const std::shared_ptr<const DatasetView> declared_pin = dataset.view();
  const SchemaField* declared = declared_pin->schema.field(field);
  // Unlike get_constant, this function separates a missing field, a field that is not an array and
  // an array with another storage pair, with a message for each.
  if (declared == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("get_array_constant: no field ", echo_quoted(field), " in this Schema")));
  }
  const auto* array = declared->kind.get<FieldKind::Array>();
  if (array == nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("get_array_constant: field ", echo_quoted(field), " is not a typed array")));
  }
  if (!uses_constant_pair(array->kind)) {
    return std::unexpected(DatasetError::schema(
        text::cat("get_array_constant: field ", echo_quoted(field), " does not use the constant/constant storage pair")));
  }
  auto tag = array_modality(array->kind);
  // A declaration without a tag is treated as a broken invariant, as on the write path, so it
  // panics instead of returning an error.
  if (!tag) panic(text::cat("typed-array field ", echo_quoted(field), " has no modality tag: ", tag.error().display()));
  Bytes bytes = KV_TRY(read_constant(dataset, field, tag->text()));
  // read_constant checks address and size but not the item type, so the payload is checked again
  // here. A mismatch is a protocol error because the stored data is at fault; the same mismatch in
  // add_array_constant is a schema error about the caller's value.
  if (auto checked = typed_array::check_payload(array->kind.item_type(), bytes.view()); !checked) {
    return std::unexpected(DatasetError::protocol(
        text::cat("get_array_constant: field ", echo_quoted(field), " contains a payload that does not match its declaration: "),
        checked.error()));
  }
  return bytes;
}

}  // namespace kelvora::constant
