// The second half of a hot append: due buffers folded through the cold
// append, grown ones written again, one Manifest published for the call.
#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/hot_shard/append.h"
#include "dataset/kinds/scalar/hot_overlay.h"
#include "dataset/kinds/handler.h"
#include "dataset/layer/publish.h"
#include "dataset/sample.h"
#include "dataset/text_cat.h"
#include "dataset/vector.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry_entry.h"
#include "dataset/view_install.h"

namespace kelvora::hot_shard {

namespace {

// The one anchor with no exclusive end: adding 1 to it would wrap to 0.
constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max();

void append_key(std::vector<uint8_t>& out, std::string_view key) { cbor::append_text(out, key); }

// The overlay binding a written scalar buffer puts in place.
struct OverlayRebind {
  std::string field;
  // Address of the overlay Track queued for the field; it becomes the field's staged binding.
  Multihash overlay;
  // The Track the overlay was built over, recorded as its parent.
  Multihash base;
  uint64_t t_min = 0;
  // Exclusive end of the overlay's extent: a last buffered anchor of 41 needs at least 42 here.
  uint64_t t_max = 0;
};

// One cold-append batch of the fold.
struct FoldBatch {
  // Moved away when the batch is appended, so checks that read the samples have to run before
  // that.
  std::vector<Sample> samples;
  // Filled only for an embedding field that declares an identity; when empty, the append gets a
  // null pointer instead.
  IdentityMap identities;
};

// The binding's tag, parsed when the binding was made.
Result<ModalityTag, DatasetError> bound_tag(const BindingModality& modality) {
  const auto& tag = modality.parsed();
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", modality, "`: "), tag.error()));
  }
  return *tag;
}

// The registry entry of the plan's modality in the head: exactly one.
Result<CborValue, DatasetError> registry_entry(const Manifest& head, const HotFieldPlan& plan,
                                               std::string_view operation) {
  const std::string& modality = plan.field.modality;
  // Absence, ambiguity and plain repetition give different errors. Ambiguity is tested before the
  // count, so the repeated-key error is left for matches that the ambiguity test let through.
  const RegistryMatch found = Registry::find(RegistryView(head.registry), modality);
  if (found.is_absent()) {
    return std::unexpected(DatasetError::config(text::cat("no registry entry for `", modality, "`")));
  }
  if (found.is_ambiguous()) {
    return std::unexpected(DatasetError::ambiguous_index_binding(plan.field.name, modality, found.distinct()));
  }
  if (found.count() > 1) {
    return std::unexpected(DatasetError::repeated_registry_key(std::string(operation), modality, found.count()));
  }
  return found.value();
}

// One Sample per anchor, in anchor order. A v1 buffer may hold an anchor
// twice; the later item replaces the earlier one, as a field holds one value
// per anchor.
Result<FoldBatch, DatasetError> embedding_batch(const HotFieldPlan& plan) {
  // The plan must be for an embedding field; write_out tests this before calling.
  const HotField::Embedding& declared = *plan.field.embedding();
  const uint64_t expected = uint64_t{4} * declared.dim;
  std::vector<const HotItem*> ordered;
  ordered.reserve(plan.items.size());
  for (const HotItem& item : plan.items) {
    if (item.payload.size() != expected) {
      return std::unexpected(DatasetError::protocol(
          text::cat("hot shard record at anchor ", item.anchor, " holds ", item.payload.size(), " bytes, but field `",
                    plan.field.name, "` declares dim ", declared.dim, " (", expected, " bytes)")));
    }
    // Pointers into plan.items avoid copying payloads while sorting. They stay valid because the
    // plan is not changed during the call.
    ordered.push_back(&item);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const HotItem* a, const HotItem* b) { return a->anchor < b->anchor; });
  // The sort is stable: the last of a run of equal anchors is the latest.
  std::vector<const HotItem*> latest;
  latest.reserve(ordered.size());
  for (const HotItem* item : ordered) {
    // Items (5,A), (3,B), (5,C) sort to (3,B), (5,A), (5,C); C then takes A's slot, leaving (3,B),
    // (5,C).
    if (!latest.empty() && latest.back()->anchor == item->anchor) {
      latest.back() = item;
    } else {
      latest.push_back(item);
    }
  }
  FoldBatch batch;
  batch.samples.reserve(latest.size());
  for (const HotItem* item : latest) {
    Sample s;
    s.anchor = item->anchor;
    s.fields.emplace(plan.field.name,
                     SampleValue::Embedding{declared.algorithm, vector::f32_from_le_bytes(ByteView(item->payload))});
    batch.samples.push_back(std::move(s));
  }
  if (plan.field.identity) batch.identities.emplace(plan.field.name, *plan.field.identity);
  return batch;
}

// Puts every value of a due scalar plan into the Sample of its anchor.
Result<void, DatasetError> fold_scalar(const HotFieldPlan& plan, std::map<uint64_t, Sample>& by_anchor) {
  const ScalarType type = plan.field.scalar()->value_type;
  for (const HotItem& item : plan.items) {
    ScalarValue value = KV_TRY(decode_typed_payload(type, ByteView(item.payload)));
    // The lookup creates the Sample on the first value for an anchor and finds it again for later
    // plans. Two scalar fields buffered at anchor 7 therefore end up in one Sample, and the map
    // keeps anchors ascending.
    Sample& s = by_anchor[item.anchor];
    s.anchor = item.anchor;
    // When a plan repeats an anchor, the later item's value replaces the earlier one.
    s.fields.insert_or_assign(plan.field.name, SampleValue::Scalar{std::move(value)});
  }
  return {};
}

// A folded embedding value may not land where the cold Track holds one;
// typed values were placed beyond their cold base when they were buffered.
// Every batch is checked before the first is appended, so a refused fold
// writes nothing.
Result<void, DatasetError> check_fold_anchors(const Dataset& copy, const Manifest& head,
                                              const std::vector<FoldBatch>& batches) {
  for (const FoldBatch& batch : batches) {
    FieldNameSet sent;
    std::vector<uint64_t> anchors;
    anchors.reserve(batch.samples.size());
    for (const Sample& s : batch.samples) {
      anchors.push_back(*s.anchor);
      for (const auto& [name, value] : s.fields) {
        // Only embedding names are collected, so the scalar batch passes its anchors with an empty
        // name set.
        if (value.kind() == SampleValue::Kind::Embedding) sent.insert(name);
      }
    }
    KV_TRY(copy.check_unheld_anchors(head, batch.samples, anchors, sent, false));
  }
  return {};
}

}  // namespace

std::vector<uint8_t> encode_v1(const Multihash& parent_track, uint64_t published_at, uint32_t flush_threshold,
                               uint32_t ttl_seconds, std::vector<HotItem> items) {
  // Stability matters for repeated anchors: they stay in buffer order, so a later fold of the
  // encoded items can still tell which value came last.
  std::stable_sort(items.begin(), items.end(), [](const HotItem& a, const HotItem& b) { return a.anchor < b.anchor; });
  // Only a reservation, so a low estimate would cost a reallocation and nothing else. An item
  // needs at most 19 bytes around its payload: 1 for the pair head, 9 for the anchor and 9 for the
  // byte string head.
  size_t size = 128;
  for (const HotItem& item : items) size += 20 + item.payload.size();
  std::vector<uint8_t> out;
  out.reserve(size);
  // A fixed order, not the canonical one: the address is the hash of exactly
  // these bytes.
  cbor::append_head(out, 5, 6);
  // The map head just written promises six entries, so adding or dropping a key here means
  // changing that count too.
  append_key(out, "version");
  cbor::append_head(out, 0, HotShard::kVersion);
  append_key(out, "parent_track");
  cbor::append_bytes(out, parent_track.as_bytes());
  append_key(out, "published_at");
  cbor::append_head(out, 0, published_at);
  append_key(out, "flush_threshold");
  cbor::append_head(out, 0, flush_threshold);
  append_key(out, "ttl_seconds");
  cbor::append_head(out, 0, ttl_seconds);
  append_key(out, "items");
  cbor::append_head(out, 4, items.size());
  for (const HotItem& item : items) {
    // Each item is a two-element array, anchor first and payload second.
    cbor::append_head(out, 4, 2);
    cbor::append_head(out, 0, item.anchor);
    cbor::append_bytes(out, ByteView(item.payload));
  }
  return out;
}

// Works in stages: the loop over the plans queues objects and collects registry changes, the fold
// batches are checked and then appended uncommitted, overlay bindings are staged, and one publish
// at the end carries the patch and the queue. Publishing comes last so that new data and the
// registry entries describing it appear together. An error on the way can leave the copy partly
// staged. The sample count is handed back unchanged.
Result<uint64_t, DatasetError> write_out(std::vector<HotFieldPlan> plans, Dataset& copy, const LineageHead& head,
                                         std::string_view operation, uint64_t sample_count) {
  // With nothing grown and nothing due, no Manifest is published.
  if (std::ranges::none_of(plans, [](const HotFieldPlan& p) { return p.added || p.due; })) return sample_count;

  WriteQueue queue{std::string(operation)};
  RegistryEntries upserts;
  std::vector<FoldBatch> batches;
  std::map<uint64_t, Sample> scalar_fold;
  IdentityMap scalar_identities;
  std::vector<OverlayRebind> rebinds;
  const HotShardPolicy policy = copy.hot_shard_policy();
  // A policy threshold of 0 is written as 1.
  const uint32_t threshold = std::max<uint32_t>(policy.flush_threshold, 1);
  // The copy's view until the fold below appends through it.
  const std::shared_ptr<const DatasetView> pinned = copy.view();
  // The shared pointer above keeps this reference valid even if the copy's view is replaced while
  // it is being appended to or edited.
  const DatasetView& view = *pinned;

  for (const HotFieldPlan& plan : plans) {
    CborValue entry = KV_TRY(registry_entry(*head.manifest, plan, operation));
    // Due is tested before added, so a buffer that has grown and is due is folded and not written
    // again.
    if (plan.due) {
      if (plan.field.embedding() != nullptr) {
        batches.push_back(KV_TRY(embedding_batch(plan)));
      } else {
        KV_TRY(fold_scalar(plan, scalar_fold));
      }
      // The empty address clears the reference in the same patch that goes out with the folded
      // values, so they are not left both buffered and cold.
      upserts.emplace_back(plan.field.modality, RegistryEntry::insert_hot_shard(std::move(entry), std::nullopt));
      continue;
    }
    // A plan that is neither due nor grown adds no upsert, so this call leaves its registry entry
    // out of the patch.
    if (!plan.added) continue;

    const ModalityTag tag = KV_TRY(bound_tag(plan.field.modality));
    if (plan.field.embedding() != nullptr) {
      // An embedding buffer names the Track bound in the view as its parent, while the scalar path
      // below uses the plan's own Track.
      const auto binding = view.field_tracks.find(plan.field.name);
      if (binding == view.field_tracks.end()) {
        return std::unexpected(DatasetError::config(text::cat("field `", plan.field.name, "` has no track")));
      }
      std::vector<uint8_t> bytes =
          encode_v1(binding->second.track, plan.published_at, threshold, policy.ttl_seconds, plan.items);
      const Multihash address =
          KV_TRY(queue.queue_put(Bytes(std::move(bytes)), QueuedKey::hot_shard(view.timeline, tag)));
      upserts.emplace_back(plan.field.modality, RegistryEntry::insert_hot_shard(std::move(entry), address));
      continue;
    }

    std::vector<TypedHotShardItem> typed_items;
    typed_items.reserve(plan.items.size());
    for (const HotItem& item : plan.items) typed_items.push_back(TypedHotShardItem{item.payload, item.anchor});
    const TypedHotShard shard{std::move(typed_items),          plan.published_at, threshold, policy.ttl_seconds,
                              plan.field.scalar()->value_type, plan.track};
    auto encoded = shard.to_canonical_cbor();
    if (!encoded) return std::unexpected(DatasetError::protocol(encoded.error()));
    const Multihash typed =
        KV_TRY(queue.queue_put(Bytes(std::move(*encoded)), QueuedKey::hot_shard(view.timeline, tag)));

    const Track base = KV_TRY(overlay_cold_base(view, plan.track, tag));
    // The first and last items stand for the smallest and largest anchors, so the plan must hold
    // at least one item and be in anchor order.
    const uint64_t first = plan.items.front().anchor;
    const uint64_t last = plan.items.back().anchor;
    if (last == kMaxAnchor) return std::unexpected(DatasetError::schema("hot anchor extent overflow"));
    // The extent covers both layers: a base of [100, 200) with buffered anchors 200 to 249 gives
    // [100, 250). The overlay embeds the shard's address, so the shard has to be queued before the
    // overlay can be encoded.
    Track overlay{plan.field.modality,
                  view.timeline,
                  std::min(first, base.t_min),
                  std::max(base.t_max, last + 1),
                  ObjectIndex::HotOverlay{plan.track, typed},
                  std::nullopt};
    std::vector<uint8_t> track_bytes = KV_TRY(copy.encode_track(overlay));
    const Multihash overlay_address =
        KV_TRY(queue.queue_put(Bytes(std::move(track_bytes)), QueuedKey::track(view.timeline, tag)));
    rebinds.push_back(OverlayRebind{plan.field.name, overlay_address, plan.track, overlay.t_min, overlay.t_max});
    upserts.emplace_back(plan.field.modality, RegistryEntry::insert_hot_shard(std::move(entry), typed));
  }

  // Built before anything is appended or staged, so a refused patch stops the call while the
  // copy's bindings are still untouched.
  auto patch = RegistryPatch::create(std::move(upserts), {});
  if (!patch) return std::unexpected(DatasetError::build(std::move(patch.error())));

  // All due scalar fields share this one batch, added after the embedding batches, with its
  // Samples in ascending anchor order.
  if (!scalar_fold.empty()) {
    FoldBatch batch;
    batch.samples.reserve(scalar_fold.size());
    for (auto& [anchor, sample] : scalar_fold) batch.samples.push_back(std::move(sample));
    batches.push_back(std::move(batch));
  }
  for (const FoldBatch& batch : batches) {
    for (const Sample& s : batch.samples) {
      for (const auto& [name, value] : s.fields) {
        // A field missing from the Schema, or of a kind that takes no hot appends, stops the call
        // before the first batch is appended.
        const SchemaField* field = view.schema.field(name);
        if (field != nullptr && kinds::handler_for(field->kind).takes_hot_appends()) continue;
        return std::unexpected(
            DatasetError::schema(text::cat("HotShard flush attempted to materialize unsupported field ", echo_quoted(name), "")));
      }
    }
  }
  KV_TRY(check_fold_anchors(copy, *head.manifest, batches));
  // Each embedding field is its own batch: the cold append wants an
  // embedding field in every Sample of a batch or in none.
  for (FoldBatch& batch : batches) {
    // Commit is off so that several batches do not publish one Manifest each; the commit at the
    // end covers them together.
    KV_TRY(copy.append(std::move(batch.samples),
                       {.commit = false,
                        .embedding_specs = batch.identities.empty() ? nullptr : &batch.identities,
                        .origin = AppendOrigin::HotShardFlush}));
  }

  if (!rebinds.empty()) {
    const LineageContainer* container = head.manifest->tracks.as_lineage();
    // A Manifest without a lineage container leaves this span empty, so the lookups below have no
    // binding to search.
    const std::span<const TrackEntry> active =
        container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
    for (const OverlayRebind& rebind : rebinds) {
      const TrackEntry* current = KV_TRY(schema::find_active_binding(active, rebind.field, operation));
      // An already recorded published base is kept, whereas the overlay base and staged Track
      // below are overwritten by the newest ones.
      copy.staged().published_bases.try_emplace(
          rebind.field, TrackBindingRecord{current->timeline, current->field, current->modality, current->address});
      // The overlay names its cold base as its exact parent, so the lineage
      // keeps the base once the overlay replaces it (or an earlier overlay).
      copy.staged().overlay_bases.insert_or_assign(
          rebind.field, BindingRef{current->field, current->timeline, current->modality, rebind.base});
      // Address and extent come from the new overlay; timeline, modality and kind carry over from
      // the binding in the head.
      copy.staged().tracks.insert_or_assign(rebind.field, StagedTrack{rebind.field,
                                                                      rebind.overlay,
                                                                      current->timeline,
                                                                      current->modality,
                                                                      current->kind,
                                                                      {rebind.t_min, rebind.t_max}});
    }
    // Points the copy's own view at the overlays too, so lookups through it agree with what is
    // staged. A field without a binding in the view is passed over.
    ViewInstaller::edit(copy, [&](DatasetView& v) {
      for (const OverlayRebind& rebind : rebinds) {
        if (auto binding = v.field_tracks.find(rebind.field); binding != v.field_tracks.end()) {
          binding->second.track = rebind.overlay;
        }
      }
    });
  }

  // Folds and overlays change Track bindings and need the staged commit. If only embedding buffers
  // were rewritten, the registry alone changes and a lineage update is enough.
  if (!batches.empty() || !rebinds.empty()) {
    KV_TRY(copy.commit_staged(operation, &*patch, queue, std::nullopt));
  } else {
    KV_TRY(layer::publish_lineage_update(copy, head, queue, std::move(*patch), operation));
  }
  return sample_count;
}

}  // namespace kelvora::hot_shard
