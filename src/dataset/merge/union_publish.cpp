/*
 * Merges a branch Manifest into the handle's current one against their merge base and publishes
 * the result. Checks on both Manifests come first, then fuse_bindings sorts the differences into
 * diverged bindings and disputed registry keys. The bindings go through merge_tracks one by one
 * and the tombstones through tombstone_patch, both adding their new objects to one WriteQueue. The
 * queue is flushed from within publish_manifest, so a refusal at an earlier stage leaves the store
 * as it was. The handle takes the new head last.
 */
#include "dataset/merge/union_publish.h"

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/hot_shard_guard.h"
#include "dataset/layer/publish.h"
#include "dataset/merge/merge_base.h"
#include "dataset/merge/tombstones.h"
#include "dataset/merge/tracks.h"
#include "dataset/text_cat.h"
#include "dataset/tombstone/filters.h"
#include "dataset/track_merge/context.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/divergence.h"
#include "protocol/lineage/union_lineage.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/scalar/tombstone_index.h"

namespace kelvora::merge {
namespace {

// Names the operation to lineage_head, the writer stamp, the write queue and the error texts.
constexpr std::string_view kOperation = "union-merge";

using layer::built;

// Formats addresses for the refusal text: none gives "[]", two give "[Multihash(a),
// Multihash(b)]".
std::string address_list(std::span<const Multihash> addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::cat("Multihash(", addresses[i].to_base32(), ")");
  }
  return out + "]";
}

std::string compressor_text(const std::optional<Multihash>& compressor) {
  return compressor ? text::cat("Some(Multihash(", compressor->to_base32(), "))") : std::string("None");
}

// The entry's embedding index binding, or none for any other entry.
std::optional<RegistryEntry> embedding_binding(const RegistryItem& item) {
  // Decodes the item as a registry of one under its own key. An item that does not decode, or that
  // names no spatial index, gives none, and check_index_lineage then passes over it.
  auto entry = RegistryEntry::decode(RegistryView(&item, 1), item.first);
  if (!entry || entry->spatial_index.empty()) return std::nullopt;
  return std::move(*entry);
}

// The registry patch the tombstone resolution asks for, with the queued
// objects of a fold.
Result<RegistryPatch, DatasetError> tombstone_patch(const Dataset& dataset,
                                                    const std::optional<TombstoneResolution>& resolution,
                                                    WriteQueue& queue) {
  // Without a resolution the patch has no upserts. A taken entry goes in unchanged; a union first
  // folds the heads and then upserts the trunk's entry with the new head.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  RegistryEntries upserts;
  if (resolution && resolution->kind == TombstoneResolution::Kind::TakeEntry) {
    upserts.emplace_back(std::string(tombstone::kRegistryKey), resolution->entry);
  } else if (resolution) {
    // Nanoseconds to milliseconds: 1700000000123456789 becomes 1700000000123.
    const uint64_t issued_at = util::now_unix_nanos() / 1000000;
    FoldedTombstones folded = KV_TRY(encode_union_tombstone_index(
        *pinned->connector, pinned->timeline, resolution->heads->first, resolution->heads->second, issued_at));
    // The fold's objects are only queued; the store sees them when union_merge flushes the queue
    // during publishing.
    for (auto& [hash, bytes] : folded.objects) KV_TRY(queue.queue_put(std::move(bytes), QueuedKey::tombstone_list()));
    upserts.emplace_back(tombstone::kRegistryKey, tombstone_entry_with_head(resolution->entry, folded.head));
  }
  return built(RegistryPatch::upserts(std::move(upserts)));
}

}  // namespace

// Compares entries key by key, and just those that both sides hold as embedding bindings. A
// modality bound on one side alone has nothing to conflict with and passes.
Result<void, DatasetError> check_index_lineage(RegistryView trunk, RegistryView branch) {
  if (trunk.empty() || branch.empty()) return {};
  for (const RegistryItem& ours : trunk) {
    const auto theirs = std::ranges::find_if(branch, [&](const RegistryItem& e) { return e.first == ours.first; });
    if (theirs == branch.end()) continue;
    const std::optional<RegistryEntry> a = embedding_binding(ours);
    const std::optional<RegistryEntry> b = embedding_binding(*theirs);
    if (!a || !b) continue;
    // All three parts must agree. Two sides with the same algorithm and spatial index but
    // different compressors are still refused, since their vectors were quantized under different
    // codebooks.
    if (algorithm_name_eq(a->algorithm, b->algorithm) && a->spatial_index == b->spatial_index &&
        a->vector_compressor == b->vector_compressor) {
      continue;
    }
    return std::unexpected(DatasetError::config(text::cat(
        "refusing union-merge: embedding modality `", ours.first,
        "` is bound to divergent index lineage on the two branches (trunk: algorithm=", a->algorithm,
        " spatial_index=", address_list(a->spatial_index), " compressor=", compressor_text(a->vector_compressor),
        "; branch: algorithm=", b->algorithm, " spatial_index=", address_list(b->spatial_index),
        " compressor=", compressor_text(b->vector_compressor),
        "). Merging would mix vectors indexed/quantized under incompatible SpatialIndexes or codebooks, silently "
        "corrupting query results (spec/0008 §6.5 MUST-REFUSE). Reindex one branch onto the other's lineage before "
        "merging.")));
  }
  return {};
}

// The order of stages matters: the guards and the registry decision come before the Track merges,
// so a merge that must be refused on those grounds does not pay for loading Tracks, and publishing
// comes after everything that can still refuse.
Result<Multihash, DatasetError> union_merge(Dataset& dataset, const MergeOptions& options,
                                            const Multihash& branch_tip) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const std::optional<Multihash> current = pinned->current_manifest;
  if (!current) {
    return std::unexpected(DatasetError::config("cannot union-merge into a Dataset without a current Manifest"));
  }
  // The branch is already the current Manifest, so the merge succeeds without publishing a new
  // one.
  if (*current == branch_tip) return *current;

  const LineageHead head = KV_TRY(dataset.lineage_head(kOperation));
  const Multihash trunk_tip = head.head;
  auto branch = std::make_shared<const Manifest>(KV_TRY(fetch::get_manifest(*pinned, branch_tip)));
  // The branch's as_lineage() is dereferenced further down, so a Manifest of another kind has to
  // be turned away first.
  if (branch->tracks.kind() != ManifestTracks::Kind::Lineage) {
    return std::unexpected(DatasetError::legacy_manifest(std::string(kOperation), branch_tip.to_base32()));
  }
  KV_TRY(hot_shard::check_no_pending_typed(head.manifest->registry, "union merge on trunk"));
  KV_TRY(hot_shard::check_no_pending_typed(branch->registry, "union merge on branch"));
  KV_TRY(check_index_lineage(head.manifest->registry, branch->registry));

  auto base_tip = merge_base::resolve(*head.session, trunk_tip, branch_tip);
  if (!base_tip) {
    return std::unexpected(DatasetError::protocol(
        text::cat(kOperation, ": resolve merge base: ", base_tip.error().display())));
  }
  auto base_read = fetch::get_manifest(*pinned, *base_tip);
  // A Manifest that was not found is reported as collected history, naming the base address;
  // another read error is passed on unchanged.
  if (!base_read) {
    // The search may answer from Manifests cached before gc removed them.
    const ConnectorError* read = base_read.error().source<ConnectorError>();
    if (read == nullptr || !read->is_not_found()) return std::unexpected(std::move(base_read.error()));
    return std::unexpected(DatasetError::protocol(
        text::cat(kOperation, ": resolve merge base: ", MergeBaseError::history_collected(*base_tip).display())));
  }
  auto base = std::make_shared<const Manifest>(std::move(*base_read));

  // The trunk is passed as first parent and the branch as second, in fuse_bindings as in the
  // published Manifest.
  const VerifiedParent trunk_parent = KV_TRY(built(head.parent()));
  const VerifiedParent branch_parent = KV_TRY(built(Manifest::verify_address(branch, branch_tip)));

  const WriterStamp stamp{dataset.publisher().writer_string(kOperation), util::now_unix_nanos()};
  MergePlan plan = KV_TRY(built(lineage::fuse_bindings(trunk_parent, branch_parent, base, stamp)));

  // Both entries are read even when the key is not disputed, so a pre-rename key or an unreadable
  // head stops the merge in that case too.
  const std::optional<CborValue> trunk_tombstones = KV_TRY(tombstone_entry_head(head.manifest->registry, "trunk"));
  const std::optional<CborValue> branch_tombstones = KV_TRY(tombstone_entry_head(branch->registry, "branch"));
  std::optional<TombstoneResolution> resolution;
  // Tombstones are resolved only when they are the sole dispute. If another key is disputed
  // alongside them, the next branch refuses the merge and lists both keys.
  if (plan.disputed_keys.size() == 1 && *plan.disputed_keys.begin() == tombstone::kRegistryKey) {
    resolution = KV_TRY(merge_tombstone_heads(trunk_tombstones, branch_tombstones));
  } else if (!plan.disputed_keys.empty()) {
    std::string keys;
    for (const std::string& key : plan.disputed_keys) keys += (keys.empty() ? "" : ", ") + key;
    return std::unexpected(DatasetError::protocol(text::cat(
        kOperation, ": trunk and branch disagree about registry ", plan.disputed_keys.size() == 1 ? "key" : "keys",
        " (", keys,
        "). A union-merge reconciles Tracks and the tombstone set; every other registry key has no merge rule, and "
        "picking a side would silently discard the other's. Reconcile them before merging")));
  }

  // Collects what the Track merges and the tombstone fold produce until the publish step flushes
  // it.
  WriteQueue queue{std::string(kOperation)};
  UnionMergeContext context(dataset, *head.manifest, *branch, *base,
                            PageLedger::create(options.paged_spatial_page_gets, options.paged_spatial_page_bytes),
                            queue);

  const SideIndex trunk_index = KV_TRY(built(lineage::side_index(*head.manifest->tracks.as_lineage())));
  const SideIndex branch_index = KV_TRY(built(lineage::side_index(*branch->tracks.as_lineage())));
  const SideIndex base_index = KV_TRY(built(lineage::side_index(*base->tracks.as_lineage())));
  std::vector<FusedBinding> fused;
  std::set<LogicalBinding, LogicalBindingLess> named;
  // Each row pairs the two sides' entries for one binding. A null row.base means the merge base
  // has no entry for it, and the binding then carries an empty base.
  for (const lineage::DivergentBinding& row :
       lineage::resolve_divergence({trunk_index, branch_index, &base_index, plan.diverged})) {
    const TrackEntry& trunk = *row.trunk;
    const MergeBinding binding{trunk, *row.branch,
                               row.base != nullptr ? std::optional<TrackEntry>(*row.base) : std::nullopt};
    const MergedTrack merged = KV_TRY(merge_tracks(context, binding));
    // Timeline, field, modality and kind come from the trunk's entry; the address and the t_min to
    // t_max range come from the merged Track.
    const TrackEntry entry = KV_TRY(built(KV_TRY(built(TrackEntry::create(trunk.timeline, trunk.field, trunk.modality,
                                                                          merged.address)))
                                              .with_kind(trunk.kind, merged.t_min, merged.t_max)));
    // A Timeline and field pair may be decided once. A second row for the same pair fails here
    // instead of giving the Manifest two fused entries for it.
    if (!named.insert(LogicalBinding{entry.timeline, entry.field}).second) {
      return std::unexpected(DatasetError::build(LineageError::duplicate_fused_decision(entry.field)));
    }
    // The fused Track derives from the parent the plan expects for it.
    fused.push_back(FusedBinding{entry.field, entry.timeline, entry.modality, entry.address, entry.kind,
                                 entry.coverage, row.fused});
  }

  const RegistryPatch patch = KV_TRY(tombstone_patch(dataset, resolution, queue));
  // Consumes the plan and the fused list, so their last reads have to come before this line.
  LineageBuilder builder = KV_TRY(built(lineage::union_merge(std::move(plan), std::move(fused), patch.upserts())));
  Manifest child = KV_TRY(built(std::move(builder).finish()));
  // Worked out before publishing, while `child` is still at hand: publish_manifest takes it by
  // move, and a failure here still ends the merge with nothing flushed.
  HeadBindings bindings = KV_TRY(dataset.bindings_for_manifest(child));

  // The callback flushes the queue as part of publishing. If either fails, KV_TRY returns and
  // install_head is not reached.
  const Multihash published =
      KV_TRY(dataset.publish_manifest(*head.session, "publish union-merge manifest", std::move(child),
                                      [&] { return queue.flush(*pinned->connector); }));
  dataset.install_head(published, std::move(bindings));
  return published;
}

}  // namespace kelvora::merge
