/*
 * Plans and applies a checkpoint that replaces a lineage Manifest with a derived candidate while
 * an archive tag keeps the source reachable. Planning derives the candidate from the current head
 * and records it with the source address, scope, Ref and tag. Applying reopens the source by
 * address, derives the candidate again and requires identical bytes before it tags and publishes.
 * Both sides share derive_candidate, so its output must depend only on the source, the writer, the
 * timestamp and the chosen form. Applying a plan whose candidate is already the head verifies it
 * and publishes nothing.
 */
#include "dataset/ingest_checkpoint.h"

#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/address.h"
#include "core/cbor.h"
#include "core/cbor_reader.h"
#include "core/modality.h"
#include "core/object_key.h"
#include "core/panic.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/kinds/checkpoint_binding.h"
#include "dataset/kinds/handler.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/tags.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/checkpoint.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/session/snapshot_tag.h"
#include "protocol/track/track.h"
#include "protocol/track/video_item.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

constexpr std::string_view kStagedWork = "checkpoint requires a fresh handle without staged writes";
constexpr std::string_view kApplyOperation = "apply_ingest_checkpoint";
constexpr std::string_view kPublishLabel = "ingest checkpoint";

template <class... A>
std::unexpected<DatasetError> config(A&&... args) {
  return std::unexpected(DatasetError::config(std::forward<A>(args)...));
}

// The handle holds work a commit has not published yet.
bool has_staged_work(const Dataset& dataset) { return !dataset.staged().tracks.empty(); }

// The handle's current Manifest, refused with `refusal` unless its Tracks
// are a lineage container. The form is looked at before the Manifest is
// installed, so a Paged or Legacy Manifest the state cannot hold is refused
// by its form rather than by the installation.
Result<CurrentManifest, DatasetError> lineage_current(const Dataset& dataset, std::string_view refusal) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!pinned->current_manifest) return dataset.load_current_manifest(*pinned);
  const Multihash address = *pinned->current_manifest;
  std::shared_ptr<const Manifest> manifest;
  // The state snapshot is used only when it is valid for this very address, which saves fetching
  // and decoding the Manifest again.
  if (DatasetState state = pinned->state->snapshot(address); state.is_valid_for(pinned->current_manifest)) {
    manifest = std::move(state.manifest);
  } else {
    const Bytes bytes = KV_TRY(fetch::load_manifest_bytes(*pinned->connector, address));
    auto decoded = Manifest::decode(bytes.view());
    if (!decoded) return std::unexpected(fetch::manifest_decode_error(address, decoded.error()));
    manifest = std::make_shared<const Manifest>(std::move(*decoded));
    if (manifest->tracks.as_lineage() != nullptr) KV_TRY(Dataset::refresh_current_manifest(*pinned, address, manifest));
  }
  if (manifest->tracks.as_lineage() == nullptr) return config(std::string(refusal));
  return CurrentManifest{address, std::move(manifest)};
}

// The entries of the source's active bindings, in list order, among
// `handles` (the Track entries the source is installed with, when it is):
// null where a binding has none of its modality.
std::vector<const ResolvedTrackEntry*> active_entries(const LineageContainer& container, const TrackHandles* handles) {
  std::vector<const ResolvedTrackEntry*> out;
  // An empty result means no resolved entries are at hand, so callers have to check the size
  // before indexing by binding.
  if (handles == nullptr) return out;
  out.reserve(container.active.size());
  for (const TrackEntry& binding : container.active) {
    const auto it = handles->find(binding.address);
    // The map is keyed by address alone, so the modality is compared as well; a mismatch gives
    // null. The pointers lead into the map, which must outlive the returned vector.
    out.push_back(it != handles->end() && it->second.modality == binding.modality ? &it->second : nullptr);
  }
  return out;
}

// One active binding of the source against `field`, the Schema field it
// names (null when there is none). `entry`, when set, is the binding's
// entry among those the source is installed with, its modality parsed.
Result<void, DatasetError> check_binding(const Dataset& dataset, const SchemaField* field, const Manifest& source,
                                         const TrackEntry& binding, const ResolvedTrackEntry* entry, bool indexed) {
  if (field == nullptr) return config(text::cat("missing Schema field ", binding.field));
  std::optional<ModalityTag> parsed;
  // A resolved entry already carries a parsed tag. Without one the binding's modality text is
  // parsed here, and text that does not parse refuses the binding.
  if (entry == nullptr) {
    auto tag = ModalityTag::parse(binding.modality);
    if (!tag) return config(tag.error());
    parsed.emplace(std::move(*tag));
  }
  const ingest_checkpoint::BindingCheck check{dataset, source, binding, parsed ? *parsed : entry->tag, indexed, entry};
  // What makes a binding acceptable depends on the field's kind, so the decision is left to that
  // kind's handler.
  return kinds::handler_for(field->kind).check_checkpoint_binding(check, *field);
}

// The Schema field named `name`, looked for at `next` first, since the
// active bindings mostly come in the Schema's field order, then by name.
// `next` moves past the field found.
const SchemaField* field_at(const Schema& schema, std::set<SchemaField, FieldNameLess>::const_iterator& next,
                            std::string_view name) {
  const auto& fields = schema.fields();
  // With fields a, b, c and bindings in the same order, each lookup hits at `next`. With bindings
  // a, c, b, the last two miss and fall back to the search by name, so order affects cost but not
  // the result.
  auto it = next != fields.end() && next->name == name ? next : fields.find(name);
  if (it == fields.end()) return nullptr;
  next = std::next(it);
  return &*it;
}

// Whether a decoded Track's storage is one the indexed form knows.
bool classified_storage(ModalityFamily family, const ObjectIndex& index) {
  // Null when the Track holds a reference instead of inline entries. Each family accepts its own
  // reference type or its own inline bucket type, and other families are refused.
  const auto* entries = index.get<TrackEntries>();
  if (family == ModalityFamily::Scalar) {
    return index.get<ScalarBTreeReference>() != nullptr ||
           (entries != nullptr && entries->get<std::vector<ScalarBucketEntry>>() != nullptr);
  }
  if (family == ModalityFamily::Embedding) {
    return index.get<PagedReference>() != nullptr ||
           (entries != nullptr && entries->get<std::vector<SpatialBucketEntry>>() != nullptr);
  }
  return false;
}

}  // namespace

namespace ingest_checkpoint {

namespace {

// walk_roots over a candidate already in hand.
Result<void, DatasetError> walk_candidate_roots(Connector& connector, const Manifest& candidate) {
  const LineageContainer* container = candidate.tracks.as_lineage();
  if (container == nullptr) return config("checkpoint candidate must be Lineage-v1");
  const ResolvedRegistry registry = ResolvedRegistry::build(candidate.registry);
  // The running total spans the active and lineage lists together, so a Track named in both is
  // counted twice.
  uint64_t total = 0;
  for (const auto* list : {&container->active, &container->lineage}) {
    for (const TrackEntry& binding : *list) {
      auto tag = ModalityTag::parse(binding.modality);
      if (!tag) return config(tag.error());
      const std::string key = ObjectKey::track(binding.timeline, *tag, binding.address).to_path();
      auto head = connector.head(key);
      // A missing object is not passed on as a connector error; it falls through to the next test
      // and is refused for having no known length.
      if (!head && head.error().kind() != ConnectorError::Kind::NotFound) {
        return std::unexpected(DatasetError::connector(head.error()));
      }
      if (!head || !head->size) return config("indexed checkpoint needs a known root length for admission");
      const uint64_t size = *head->size;
      // The sum is checked for wrapping before it is compared, since a wrapped total could come
      // out small enough to fit the budget.
      if (__builtin_add_overflow(total, size, &total)) return config("root byte budget overflow");
      // Sizes are judged from the head request, so a root over budget is refused before its bytes
      // are fetched. Zero-length roots are refused too.
      if (size == 0 || size > ingest_checkpoint::kMaxRootBytes || total > ingest_checkpoint::kMaxRootTotalBytes) {
        return config(text::cat("indexed checkpoint root budget exceeded: root=", size, ", total=", total,
                                "; explicit conversion required"));
      }
      auto got = object_read::get_sized(connector, key, binding.address, size, "checkpoint root");
      if (!got) {
        // Transport failures keep their own error; other read failures are reported as a length or
        // hash mismatch.
        if (const ConnectorError* e = got.error().connector()) return std::unexpected(DatasetError::connector(*e));
        return config("indexed checkpoint root length/hash mismatch");
      }
      if (got->size() != size) return config("indexed checkpoint root length/hash mismatch");
      auto entry = ResolvedTrackEntry::from_entry(registry, binding);
      if (!entry) return config(entry.error());
      // The bytes were hashed against the binding as they were read.
      if (tag->class_name() == video_item::kModalityClass) {
        // Video items decode through the keyed form and skip the storage test below, which would
        // refuse them because it knows only scalar and embedding storage.
        auto keyed = Track::decode_keyed_hash_checked(*entry, got->view());
        if (!keyed) return config(keyed.error());
        continue;
      }
      auto track = Track::decode_hash_checked(*entry, got->view());
      if (!track) return config(track.error());
      // A Track that decodes well is still refused if its storage is neither a known reference nor
      // a known bucket list for its family.
      if (!classified_storage(tag->family(), track->object_index)) {
        return config("indexed checkpoint refuses unclassified Track storage");
      }
    }
  }
  return {};
}

}  // namespace

Result<void, DatasetError> walk_roots(Connector& connector, ByteView candidate_bytes) {
  auto candidate = Manifest::decode(candidate_bytes);
  if (!candidate) return config(candidate.error());
  return walk_candidate_roots(connector, *candidate);
}

}  // namespace ingest_checkpoint

// ---------------------------------------------------------------------------
// The plan record

Result<std::vector<uint8_t>, DatasetError> IngestCheckpointPlan::to_canonical_bytes() const {
  // Decoding reads these six elements by position, so their order, types and number have to change
  // on both sides together.
  CborValue::Array items;
  items.reserve(6);
  items.push_back(CborValue::text(std::string(format_text())));
  items.push_back(CborValue::text(storage_scope));
  items.push_back(CborValue::text(target_ref));
  items.push_back(CborValue::text(archive_tag));
  items.push_back(CborValue::bytes(source_manifest.as_bytes()));
  items.push_back(CborValue::bytes(ByteView(candidate_manifest)));
  auto bytes = cbor::to_canonical_vec(CborValue::array(std::move(items)));
  if (!bytes) return config(bytes.error());
  return std::move(*bytes);
}

Result<DecodedIngestCheckpointPlan, DatasetError> IngestCheckpointPlan::decode(ByteView bytes) {
  // The size limit comes first, so an oversized input is refused before any parsing.
  if (bytes.size() > kMaxEncodedBytes) return config("checkpoint plan exceeds 4 MiB");
  auto item = cbor::decode_item(bytes);
  if (!item) return config(item.error());
  // The reader stops after one item, so the consumed length has to be compared to catch extra
  // bytes behind the plan.
  if (item->consumed != bytes.size()) return config("trailing checkpoint bytes");
  const CborValue::Array* array = item->value.as_array();
  if (array == nullptr) return config("checkpoint plan must be array");
  if (array->size() != 6) return config("invalid checkpoint plan shape");
  const std::string* format = (*array)[0].as_text();
  const std::string* scope = (*array)[1].as_text();
  const std::string* ref = (*array)[2].as_text();
  const std::string* tag = (*array)[3].as_text();
  const std::vector<uint8_t>* source = (*array)[4].as_bytes();
  const std::vector<uint8_t>* candidate = (*array)[5].as_bytes();
  // An element of the wrong type shows up as a null pointer, so this one test covers the types of
  // all six.
  if (!format || !scope || !ref || !tag || !source || !candidate) return config("invalid checkpoint plan shape");
  const bool base = *format == kBaseFormat;
  // Exactly two format texts are accepted, and the scope must not be empty, which matches what
  // planning demands.
  if ((!base && *format != kIndexedFormat) || scope->empty()) return config("invalid checkpoint version/scope");
  // Both names are validated while decoding, so a plan with an unusable tag or Ref is refused
  // before anything is applied.
  if (auto label = snapshot_tag::tag_ref_name(*tag); !label) return config(label.error());
  if (auto valid = ref_name::validate(*ref); !valid) return config(valid.error());
  if (source->size() != Multihash::kLength) return config("invalid source hash length");
  auto source_hash = Multihash::from_bytes(*source);
  if (!source_hash) return config(source_hash.error());
  // Decoding the candidate here refuses a malformed Manifest early and lets apply use the decoded
  // form. The plan still keeps the original bytes, which later comparisons rely on.
  auto manifest = Manifest::decode(*candidate);
  if (!manifest) return config(manifest.error());

  IngestCheckpointPlan plan{.format = base ? IngestCheckpointFormat::Base : IngestCheckpointFormat::Indexed,
                            .storage_scope = *scope,
                            .target_ref = *ref,
                            .archive_tag = *tag,
                            .source_manifest = *source_hash,
                            .candidate_manifest = *candidate};
  return DecodedIngestCheckpointPlan(std::move(plan), std::make_shared<const Manifest>(std::move(*manifest)));
}

// ---------------------------------------------------------------------------
// Planning

namespace ingest_checkpoint {

Result<Derivation, DatasetError> derive_candidate(const Dataset& dataset, std::string_view writer, uint64_t ts,
                                                  bool indexed) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const CurrentManifest source = KV_TRY(lineage_current(dataset, "checkpoint requires Lineage-v1"));
  // Writer and timestamp are inputs because they become part of the candidate: planning passes
  // fresh ones, and applying passes those read back from the candidate.
  checkpoint::WriterStamp stamp{std::string(writer), ts};
  // The handle's indexed registry and Track entries of this very head, when
  // it holds them.
  std::shared_ptr<const ResolvedRegistry> registry;
  std::shared_ptr<const TrackHandles> handles;
  // Compares pointers, not contents: the cached registry and handles are used only if the state
  // holds the same Manifest object that was just loaded. Otherwise both stay null and the checks
  // run without them.
  if (DatasetState state = pinned->state->snapshot(source.address); state.manifest == source.manifest) {
    registry = std::move(state.type_registry);
    handles = std::move(state.track_handles);
  }
  const Manifest& manifest = *source.manifest;
  const LineageContainer& container = *manifest.tracks.as_lineage();
  // These point into `handles`, which this function keeps alive until it returns.
  const std::vector<const ResolvedTrackEntry*> entries = active_entries(container, handles.get());
  // The indexed form has its own planner. The plain form also receives the resolved entries for
  // its eligibility check.
  auto eligible = indexed ? checkpoint::plan_indexed(source.manifest, source.address, std::move(stamp), registry.get())
                          : checkpoint::check_plain_eligibility(source.manifest, source.address, std::move(stamp),
                                                                registry.get(), entries);
  if (!eligible) return config(eligible.error());

  const Schema& schema = pinned->schema;
  // Three Schema fields against two active bindings are refused here, before any single binding is
  // examined.
  if (manifest.timelines.size() != 1 || manifest.timelines.front() != pinned->timeline ||
      schema.fields().size() != container.active.size()) {
    return config("checkpoint requires one timeline and exact Schema/active agreement");
  }
  auto next_field = schema.fields().begin();
  for (size_t i = 0; i < container.active.size(); ++i) {
    const TrackEntry& binding = container.active[i];
    const SchemaField* field = field_at(schema, next_field, binding.field);
    // The entries list is empty when no handles were cached, so the index is tested first and null
    // makes check_binding parse the tag itself.
    KV_TRY(check_binding(dataset, field, manifest, binding, i < entries.size() ? entries[i] : nullptr, indexed));
  }
  // The planner sealed the candidate through the checks every read runs, so
  // its Manifest is walked as it is rather than decoded again from its bytes.
  if (indexed) KV_TRY(walk_candidate_roots(*pinned->connector, eligible->manifest));
  return Derivation{source.address, std::move(eligible->manifest_bytes), eligible->checkpoint};
}

Result<IngestCheckpointPlan, DatasetError> plan(const Dataset& dataset, std::string_view storage_scope,
                                                std::string_view archive_tag, bool indexed) {
  // Staged Tracks are not in the head the candidate is derived from, so a handle that has them is
  // refused.
  if (has_staged_work(dataset)) return config(std::string(kStagedWork));
  if (storage_scope.empty()) return config("checkpoint requires a storage scope");
  if (auto label = snapshot_tag::tag_ref_name(archive_tag); !label) return config(label.error());
  // Only the failure matters here: a dataset whose head cannot be resolved for planning is refused
  // before any derivation.
  KV_TRY(dataset.lineage_head(kPlanOperation));
  // Taken once and sealed into the candidate, so applying can reproduce the same bytes at a later
  // time.
  const uint64_t ts = util::now_unix_nanos();
  const std::string writer = dataset.publisher().writer_string(kWriterOperation);
  Derivation derived = KV_TRY(derive_candidate(dataset, writer, ts, indexed));

  return IngestCheckpointPlan{.format = indexed ? IngestCheckpointFormat::Indexed : IngestCheckpointFormat::Base,
                              .storage_scope = std::string(storage_scope),
                              .target_ref = dataset.view()->name_text(),
                              .archive_tag = std::string(archive_tag),
                              .source_manifest = derived.source,
                              .candidate_manifest = std::move(derived.candidate_bytes)};
}

}  // namespace ingest_checkpoint

// ---------------------------------------------------------------------------
// The Dataset operations

Result<IngestCheckpointPlan, DatasetError> Dataset::plan_ingest_checkpoint(std::string_view storage_scope,
                                                                           std::string_view archive_tag) const {
  // False selects the plain eligibility check and skips reading the Track roots.
  return ingest_checkpoint::plan(*this, storage_scope, archive_tag, false);
}

Result<IngestCheckpointPlan, DatasetError> Dataset::plan_indexed_ingest_checkpoint(std::string_view storage_scope,
                                                                                   std::string_view archive_tag) const {
  // True selects the indexed planner, which also has the roots of the active and lineage Tracks
  // read and decoded before a plan is returned.
  return ingest_checkpoint::plan(*this, storage_scope, archive_tag, true);
}

// Accepts two positions of the head. If it is still the source, the archive tag is made and the
// candidate published; if it is already the candidate, the earlier result is verified and
// returned. Any other head is a publish conflict. The candidate is derived again in both accepted
// cases, so a plan edited after planning is refused even on a repeat.
Result<Multihash, DatasetError> Dataset::apply_ingest_checkpoint(const DecodedIngestCheckpointPlan& decoded,
                                                                 std::string_view storage_scope) {
  const IngestCheckpointPlan& plan = decoded.plan;
  const std::shared_ptr<const DatasetView> pinned = view();
  if (has_staged_work(*this)) return config(std::string(kStagedWork));
  // The plan is bound to one storage scope and one Ref, and both must match before the head is
  // looked up.
  if (storage_scope != plan.storage_scope || plan.target_ref != pinned->name_text()) {
    return config("checkpoint target scope/Ref mismatch");
  }
  LineageHead head = KV_TRY(lineage_head(kApplyOperation));
  const Multihash candidate_address = Multihash::hash_bytes(plan.candidate_manifest);
  // With source S and candidate C, head S means apply, head C means already applied, and a head D
  // published in between is a conflict.
  const bool apply = head.head == plan.source_manifest;
  if (!apply && head.head != candidate_address)
    return std::unexpected(DatasetError::publish_conflict(pinned->name_text()));

  // Opened by the planned address rather than through the Ref, because on a repeat the Ref has
  // already moved to the candidate.
  const std::unique_ptr<Dataset> source = KV_TRY(Dataset::open_by_manifest(plan.source_manifest, pinned->connector));
  const Manifest& candidate = *decoded.candidate;
  if (candidate.tracks.as_lineage() == nullptr) return config("checkpoint candidate must be Lineage-v1");
  // Reusing the candidate's own writer and timestamp leaves the source transform as the only thing
  // that could make the bytes differ.
  const ingest_checkpoint::Derivation derived =
      KV_TRY(ingest_checkpoint::derive_candidate(*source, candidate.writer, candidate.ts, plan.indexed()));
  if (derived.candidate_bytes != plan.candidate_manifest) {
    return config("checkpoint candidate differs from validated source transform");
  }

  // A repeated apply writes nothing. It reads the archive tag back and requires it to name the
  // source, so success means both the tag and the head are in place.
  if (!apply) {
    auto path = snapshot_tag::tag_ref_name(plan.archive_tag);
    if (!path) return config(path.error());
    auto bytes = get_all(*pinned->connector, *path, tags::kTagReadLimit);
    if (!bytes) return std::unexpected(DatasetError::connector(bytes.error()));
    auto tagged = SnapshotTag::decode(bytes->view());
    if (!tagged) return config(tagged.error());
    if (*tagged != plan.source_manifest) return config("checkpoint archive tag mismatch");
    return head.head;
  }

  // The Manifest published is the decoded candidate; a canonical Manifest
  // re-encodes to the bytes it was read from, so it lands at the candidate's
  // address.
  if (auto again = candidate.encode(); !again || *again != plan.candidate_manifest) {
    // The bytes have already matched a fresh derivation, so a difference at this point is a broken
    // encoding invariant, not bad input, and ends in a panic instead of an error.
    panic("ingest checkpoint: candidate " + candidate_address.to_base32() + " does not re-encode to its own bytes");
  }
  // Made from the source's view and before the head moves, so the old Manifest has its archive
  // name by the time the candidate replaces it.
  KV_TRY(tags::create_tag(*source->view(), plan.archive_tag));
  // The tag's objects and the Manifest share one flush.
  const auto flush = [&]() -> Result<void, DatasetError> {
    if (auto flushed = pinned->connector->flush(); !flushed) {
      return std::unexpected(DatasetError::connector(flushed.error()));
    }
    return {};
  };
  const Multihash published = KV_TRY(publish_manifest(*head.session, kPublishLabel, candidate, flush));
  // Publishing has already succeeded here, so failing to build bindings is not reported as an
  // error; the handle then only records the new Manifest address.
  if (auto bindings = bindings_for_manifest(candidate)) {
    install_head(published, std::move(*bindings));
  } else {
    ViewInstaller::edit(*this, [&](DatasetView& v) { v.current_manifest = published; });
  }
  return published;
}

Result<LineageUsage, DatasetError> Dataset::ingest_lineage_usage() const {
  const CurrentManifest current = KV_TRY(lineage_current(*this, "usage requires Lineage-v1"));
  // Usage is taken from encoding the current container afresh and is returned beside the limit, so
  // a container that cannot be encoded gives a config error instead of a figure.
  auto bytes = LineageContainer::encode(*current.manifest);
  if (!bytes) return config(bytes.error());
  return LineageUsage{*bytes, lineage::kContainerLimitBytes};
}

}  // namespace kelvora
