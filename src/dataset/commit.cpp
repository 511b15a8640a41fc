// Commit: the staged Tracks of a handle swapped into a child of the Ref's
// head, queued objects flushed, the child published by compare-and-swap.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/object_key.h"
#include "core/echo.h"
#include "dataset/backfill.h"
#include "dataset/dataset.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/write_queue.h"
#include "protocol/lineage/backfill.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "dataset/view_install.h"

namespace kelvora {
namespace {

// Empty when the Manifest's tracks are not a lineage container, so callers can loop without a null
// check. The span points into `manifest`, which must outlive it.
std::span<const BackfillClaim> claims_of(const Manifest& manifest) {
  const LineageContainer* c = manifest.tracks.as_lineage();
  return c != nullptr ? std::span<const BackfillClaim>(c->backfill_claims) : std::span<const BackfillClaim>();
}

// The backfill claim of one commit, from the parent's side.
struct BackfillPlan {
  // The binding the new claim points at.
  BindingRef target;
  // The parent's claim on the same field, and its decided outcomes.
  const BackfillClaim* parent_claim = nullptr;
  // Stays empty when the parent has no claim on the field.
  std::vector<DecidedOutcome> parent_outcomes;
};

// Checks before sealing: the binding the claim points at, its basis against
// the parent's claim, and the parent's claim itself. `replaced` maps each
// binding this commit replaced to its successor, so a claim follows its
// target onto the staged version.
Result<BackfillPlan, DatasetError> plan_backfill(const Manifest& parent, const BackfillStep& step,
                                                 const std::vector<std::pair<BindingRef, BindingRef>>& replaced,
                                                 Connector& connector) {
  const LineageContainer* container = parent.tracks.as_lineage();
  const BackfillClaim* parent_claim = nullptr;
  for (const BackfillClaim& c : claims_of(parent)) {
    if (c.target.field == step.field) {
      parent_claim = &c;
      break;
    }
  }
  const TrackEntry* located = nullptr;
  if (parent_claim != nullptr) {
    // A parent claim was found in the container's own list, so `container` is not null here.
    located = KV_TRY(backfill::find_claim_binding(*container, parent_claim->target));
    // A later claim on the same field has to keep the basis field of the first. Only the field
    // name is compared here; the rest of the basis may differ.
    if (parent_claim->basis.field != step.basis.field) {
      return std::unexpected(DatasetError::config(
          text::cat("claim for `", step.field, "` is already bound to basis field `", parent_claim->basis.field, "`")));
    }
  } else {
    // Without an earlier claim the target is the field's active binding. A parent without a
    // container gives an empty span, which leaves the lookup to report the outcome.
    const std::span<const TrackEntry> active =
        container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
    located = KV_TRY(backfill::field_binding(active, step.field));
  }
  // The plan keeps a pointer to the parent's claim, so the parent Manifest must outlive it.
  BackfillPlan plan{located->ref(), parent_claim, {}};
  // If the same commit moves the field from Track A to Track B, the target starts as A's binding
  // and becomes B's here. The child carries B, so a claim still naming A would point at a binding
  // that was replaced.
  for (const auto& [old, now] : replaced) {
    if (old == plan.target) plan.target = now;
  }
  // Worked out from the parent now and kept in the plan, because check_continuity compares them
  // with the child's outcomes once that is sealed.
  if (parent_claim != nullptr)
    plan.parent_outcomes = KV_TRY(backfill::claim_outcomes(parent, *parent_claim, connector));
  return plan;
}

// Checks after sealing. The new claim is held to its decided ranges in the
// child, which carries its target, and must succeed the parent's claim;
// every other parent claim must be carried on.
Result<void, DatasetError> check_continuity(const Manifest& parent, const Multihash& parent_address,
                                            const Manifest& child, const BackfillPlan& plan, const BackfillClaim& claim,
                                            std::span<const DecidedRange> ranges, Connector& connector) {
  // Coverage is checked even for a first claim on the field; its outcomes are then used only if
  // there is a parent claim to succeed.
  const std::vector<DecidedOutcome> outcomes = KV_TRY(backfill::check_coverage(child, claim, ranges, connector));
  if (plan.parent_claim != nullptr) {
    KV_TRY(backfill::check_claim_succession(*plan.parent_claim, claim, plan.parent_outcomes, outcomes));
  }
  return backfill::check_carried_claims(parent, parent_address, child, plan.parent_claim, connector);
}

// Writes the decided set create-only under its address.
Result<void, DatasetError> put_decided_set(Connector& connector, const Multihash& address,
                                           const std::vector<uint8_t>& bytes) {
  auto put = connector.put(ObjectKey::backfill_decided_set(address).to_path(), Bytes::copy_from(ByteView(bytes)),
                           PutPrecondition::create_only());
  if (!put) return std::unexpected(DatasetError::connector("write decided set: ", put.error()));
  // Create-only is the sole precondition sent, and a CasFailed answer to it is reported as a
  // protocol error, not retried as a lost race. Any other outcome counts as written.
  if (put->kind() == PutOutcome::Kind::CasFailed) {
    return std::unexpected(DatasetError::protocol("content-addressed decided-set PUT returned CasFailed"));
  }
  return {};
}

}  // namespace

// Starts with an empty queue of its own and no patch, so staged Tracks are the only work it can
// publish.
Result<void, DatasetError> Dataset::commit() {
  WriteQueue queue("commit");
  return commit_staged("commit", nullptr, queue, std::nullopt);
}

// The patch is passed by pointer and its presence alone counts as work, so this publishes even
// when no Track is staged. Objects the caller has already queued are flushed with the same
// publish.
Result<void, DatasetError> Dataset::commit_entity(RegistryPatch patch, WriteQueue& queue,
                                                  const Multihash& entity_key_index) {
  return commit_staged("entity", &patch, queue, entity_key_index);
}

// Builds the child from the lineage head in a fixed order: replaced bindings, registry patch,
// entity key mode, backfill claim, seal, publish. The staged writes are cleared here only after
// the publish has succeeded, so an error on the way leaves them in place for another try.
Result<void, DatasetError> Dataset::commit_staged(std::string_view operation, const RegistryPatch* patch,
                                                  WriteQueue& queue, const std::optional<Multihash>& entity_key_index,
                                                  const BackfillStep* backfill) {
  // Holds one view for the whole commit, so the backfill checks, the decided set and the queue
  // flush go through the same connector.
  const std::shared_ptr<const DatasetView> pinned = view();
  // With no work the head is not read, nothing is published and `queue` is not flushed. An entity
  // key index by itself does not count as work.
  if (this->staged().tracks.empty() && patch == nullptr && backfill == nullptr) return {};

  const LineageHead head = KV_TRY(lineage_head(operation));
  // Fields in byte order of their names.
  std::map<std::string_view, const StagedTrack*> staged;
  // The names and records are borrowed from the staged writes, which must stay unchanged until the
  // loop below is done.
  for (const auto& [key, record] : this->staged().tracks) staged.emplace(record.field ? *record.field : key, &record);

  auto parent = head.parent();
  if (!parent) return std::unexpected(DatasetError::build(std::move(parent.error())));
  auto builder = LineageBuilder::from_parent(*parent, publisher().writer_string(operation), util::now_unix_nanos());
  if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // Bindings replaced by staged versions, old to new.
  std::vector<std::pair<BindingRef, BindingRef>> replaced;

  for (const auto& [field, record] : staged) {
    // The published base is the version the staged Track was grown from. Without it there is
    // nothing to compare the head's binding with, so the commit stops.
    const auto base = this->staged().published_bases.find(field);
    if (base == this->staged().published_bases.end()) {
      return std::unexpected(DatasetError::protocol(
          text::cat("commit: field ", echo_quoted(field),
                    " has a staged Track but no recorded published base; the stage that produced it did not run "
                    "under a bound session")));
    }
    const TrackBindingRecord& b = base->second;
    const std::span<const TrackEntry> active =
        container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
    const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, "commit"));
    // The head may have moved since staging. If the work grew from Track A and the head now binds
    // B, replacing B would drop what B added, so a difference in any of the four parts ends the
    // commit.
    if (bound->timeline != b.timeline || bound->field != b.field || bound->modality != b.modality ||
        bound->address != b.track) {
      return std::unexpected(DatasetError::protocol(
          text::cat("commit: field ", echo_quoted(field), "'s staged work grows the version at ", b.track.to_base32(),
                    " but the Manifest now binds ", bound->address.to_base32(),
                    "; publishing it would discard the bound version (stale handle? reopen and retry)")));
    }
    // A staged Track with the base's own address changes nothing, so its binding is left alone.
    // The commit still goes on to publish a child.
    if (record->track == b.track) continue;
    auto entry = TrackEntry::create(b.timeline, b.field, b.modality, record->track);
    if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
    // The kind is carried over from the binding being replaced, while the coverage comes from the
    // staged record.
    auto kinded = std::move(*entry).with_kind(bound->kind, record->coverage.first, record->coverage.second);
    if (!kinded) return std::unexpected(DatasetError::build(std::move(kinded.error())));
    // The new binding's reference must be taken before `kinded` is moved into the builder below.
    // plan_backfill later uses these pairs to redirect a claim's target.
    replaced.emplace_back(BindingRef{b.field, b.timeline, b.modality, b.track}, kinded->ref());
    // Stays empty unless an overlay base was recorded for the field. The inner `base` hides the
    // published one, which `b` still refers to.
    std::optional<BindingRef> overlaid;
    if (auto base = this->staged().overlay_bases.find(field); base != this->staged().overlay_bases.end())
      overlaid = base->second;
    builder = std::move(*builder).replace_active_binding(BindingRef{b.field, b.timeline, b.modality, b.track},
                                                         std::move(*kinded), std::move(overlaid));
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  if (patch != nullptr) {
    builder = std::move(*builder).apply_registry_patch(*patch);
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  if (entity_key_index) {
    builder = lineage::entity_key_mode(std::move(*builder), *entity_key_index);
    if (!builder) return std::unexpected(DatasetError::build(std::move(builder.error())));
  }
  std::optional<Manifest> child;
  if (backfill == nullptr) {
    auto sealed = std::move(*builder).finish();
    if (!sealed) return std::unexpected(DatasetError::build(std::move(sealed.error())));
    child = std::move(*sealed);
  } else {
    // Planned against the parent, after the loop above has filled `replaced`, so that the claim
    // can name the binding the child will carry.
    const BackfillPlan plan = KV_TRY(plan_backfill(*head.manifest, *backfill, replaced, *pinned->connector));
    auto decided = backfill::encode_decided_set(backfill->ranges);
    if (!decided) {
      return std::unexpected(DatasetError::protocol("encode decided set: ", decided.error()));
    }
    // The claim refers to its decided set by an address computed from the encoded bytes, so the
    // same `decided` buffer has to be the one written below.
    const BackfillClaim claim{plan.target, backfill->basis, backfill->state,
                              backfill::decided_set_address(ByteView(*decided))};
    builder = lineage::backfill_succession(std::move(*builder), claim);
    if (!builder) {
      return std::unexpected(DatasetError::protocol("backfill claim: ", builder.error()));
    }
    auto sealed = std::move(*builder).finish();
    if (!sealed) {
      return std::unexpected(DatasetError::protocol("backfill manifest: ", sealed.error()));
    }
    child = std::move(*sealed);
    // These checks need the sealed child. A claim that fails them returns before the decided set
    // is written and before the Manifest is published.
    KV_TRY(check_continuity(*head.manifest, head.head, *child, plan, claim, backfill->ranges, *pinned->connector));
    // Put directly, not through the queue, and ahead of the publish, so that a published claim
    // does not name a decided set that has yet to be written.
    KV_TRY(put_decided_set(*pinned->connector, claim.decided_ref, *decided));
  }

  // The Manifest is staged before the queue flushes: one data barrier makes
  // the objects and the Manifest durable.
  const Multihash published =
      KV_TRY(publish_manifest(*head.session, text::cat(operation, ": publish"), std::move(*child),
                              [&] { return queue.flush(*pinned->connector); }));
  // Reached only once the publish has succeeded; this edit changes nothing in the view but the
  // Manifest address.
  ViewInstaller::edit(*this, [&](DatasetView& v) { v.current_manifest = published; });
  // Drops the recorded bases along with the Tracks, so work staged after this needs a new
  // published base before it can be committed.
  this->staged() = StagedWrites{};
  return {};
}

}  // namespace kelvora
