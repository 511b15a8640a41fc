/*
 * Runs a merge by Ref name, either as a fast-forward or as a union-merge. merge checks its
 * arguments, reads the other Ref's tip and picks the path by strategy; merge_many repeats the
 * union-merge for a list of branches. A fast-forward walks back from the target to prove it
 * descends from the current tip, prepares the handle's new state, moves the Ref, and then edits
 * the view. That order keeps a target whose state cannot be built from moving the Ref.
 */
#include "dataset/merge/verbs.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/address.h"
#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/open.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/session/cache.h"
#include "protocol/session/publish.h"
#include "dataset/merge/merge_base.h"
#include "protocol/session/session.h"
#include "dataset/view_install.h"

namespace kelvora::merge {
namespace {

constexpr std::string_view kFastForward = "merge fast-forward";

// The state a handle takes up on a fast-forward target, as open builds it:
// the Schema persisted there (the handle's own when none is), its bindings
// and compatibility lists, with the field indexes verified.
struct TargetState {
  Schema schema;
  RecoveredBindings recovered;
  CompatibilityLists compatible;
};

// The Schema has to be settled first, because both the bindings and the field indexes are
// recovered against it. The dataset itself is left unedited; fast_forward installs the result
// after the Ref has moved.
Result<TargetState, DatasetError> target_state(const Dataset& dataset, const Manifest& manifest) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  std::optional<Schema> persisted = KV_TRY(meta::persisted_schema(manifest));
  Schema schema = persisted ? std::move(*persisted) : pinned->schema;
  RecoveredBindings recovered = KV_TRY(Dataset::recover_bindings(schema, manifest));
  KV_TRY(Dataset::open_field_indexes(*pinned->connector, manifest.registry, *pinned->cache, schema,
                                     recovered.bindings));
  CompatibilityLists compatible = schema::compatibility_lists(manifest.registry, recovered.bindings);
  return TargetState{std::move(schema), std::move(recovered), std::move(compatible)};
}

// The other Ref's tip.
Result<Multihash, DatasetError> other_tip(const Dataset& dataset, std::string_view name) {
  // Reads the Ref object straight from the connector, so the tip is the one stored now and not one
  // remembered by the handle.
  auto got = dataset.view()->connector->get(text::cat("refs/", name), std::nullopt);
  if (!got) return std::unexpected(DatasetError::connector("GET other ref: ", got.error()));
  const Bytes& body = got->bytes;
  // A Ref body is the bare 33 bytes of the hash. A 34-byte body, such as a hash followed by a
  // newline, is refused with its size before parsing is tried.
  if (body.size() != 33) {
    return std::unexpected(
        DatasetError::protocol(text::cat("ref ", echo_quoted(name), " body is ", body.size(), " bytes; expected 33")));
  }
  auto tip = Multihash::from_bytes(body.view());
  if (!tip) return std::unexpected(DatasetError::protocol("decode other ref hash: ", tip.error()));
  return *tip;
}

// Adds no Manifest: on success the Ref and the handle both point at `target` itself, which is also
// the value returned.
Result<Multihash, DatasetError> fast_forward(Dataset& dataset, std::string_view other_name, const Multihash& target) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const Multihash current = KV_TRY(no_current_manifest_error(pinned->current_manifest));
  if (target == current) return current;

  // The walk has a Session and cache of its own; the Session that moves the Ref comes from
  // lineage_head below.
  Session walk(pinned->connector, std::make_shared<ObjectCache>(Dataset::kDefaultCacheCapacity));
  if (!KV_TRY(reaches_on_first_parents(walk, target, current))) {
    return std::unexpected(DatasetError::config(
        text::cat("fast-forward not possible: `", other_name,
                  "` is not a descendant of current tip (history diverged or other is older). Use a different "
                  "strategy.")));
  }

  const LineageHead head = KV_TRY(dataset.lineage_head(kFastForward));
  Session& session = *head.session;
  const std::string ref_name = pinned->name_text();
  auto checked = Session::load_manifest(session, target);
  if (!checked) {
    return std::unexpected(DatasetError::connector(text::cat(
        "fast-forward target: fast-forward target ", target.to_base32(), " is unreadable: ", checked.error().display())));
  }
  if ((*checked)->tracks.kind() != ManifestTracks::Kind::Lineage) {
    return std::unexpected(DatasetError::connector(
        text::cat("fast-forward target: fast-forward target ", target.to_base32(),
                  " is a Legacy Manifest, which has no writer; advancing `", ref_name,
                  "` onto it would leave the Space uncontinuable")));
  }
  auto manifest = Session::load_manifest(session, target);
  if (!manifest) return std::unexpected(DatasetError::connector("fast-forward target manifest: ", manifest.error()));
  // Done before update_ref on purpose: a target whose Schema, bindings or field indexes do not
  // load fails here with the Ref still in place.
  TargetState state = KV_TRY(target_state(dataset, **manifest));

  // The session must be bound to the Ref the handle names; otherwise the update would concern a
  // different Ref from the one this merge is about.
  const std::optional<BoundRef> bound = session.bound_ref();
  if (!bound || bound->name != ref_name) {
    return std::unexpected(DatasetError::connector(
        text::cat("fast-forward: ref mismatch: session is bound to ", bound ? bound->name : std::string("<none>"),
                  ", but publish was called with ", ref_name)));
  }
  // The view edit follows only on success, so a failed update leaves the handle on its old tip.
  auto moved = publish::update_ref(session, ref_name, target, bound);
  if (!moved) return std::unexpected(DatasetError::connector("fast-forward: ", moved.error()));

  // The target may carry a Schema the handle has not seen: take up the
  // target's state whole, so a later Schema-rewriting write keeps its fields.
  ViewInstaller::edit(dataset, [&](DatasetView& v) {
    v.schema = std::move(state.schema);
    v.field_tracks = std::move(state.recovered.bindings);
    v.compatible_with = std::move(state.compatible);
    meta::fill_entries(v, (*manifest)->registry);
    v.current_manifest = target;
  });
  KV_TRY(dataset.refresh_current_manifest(target, *manifest));
  return target;
}

}  // namespace

// Returns the tip itself when there is one; the error is for an empty value.
Result<Multihash, DatasetError> no_current_manifest_error(const std::optional<Multihash>& current) {
  if (!current) return std::unexpected(DatasetError::config("cannot merge into a Dataset without a current Manifest"));
  return *current;
}

// Looks for `current` among all parents of each Manifest but steps on through the first parent
// alone. If T has parents S and M, and S has parent C, then C is found at the second step and M at
// the first, while a Manifest reachable only through M is not found. `other` itself is not
// compared, so callers handle equal tips beforehand.
Result<bool, DatasetError> reaches_on_first_parents(const Session& session, const Multihash& other,
                                                    const Multihash& current, uint64_t bound) {
  Multihash cursor = other;
  // Loads at most `bound` Manifests; running out answers false, the same as reaching a root.
  for (uint64_t steps = 0; steps < bound; ++steps) {
    auto parents = merge_base::load_manifest(session, cursor);
    if (!parents) return std::unexpected(DatasetError::connector("fast-forward walk: ", parents.error()));
    if (std::ranges::find(*parents, current) != parents->end()) return true;
    if (parents->empty()) return false;
    cursor = parents->front();
  }
  return false;
}

// Strategy 0 is the fast-forward and every other value is a union-merge. The option checks apply
// to both, so a zero budget is refused even where a fast-forward would not use it.
Result<Multihash, DatasetError> merge(Dataset& dataset, std::string_view other_ref_name, uint8_t strategy,
                                      const MergeOptions& options) {
  if (options.paged_spatial_page_gets == 0) {
    return std::unexpected(DatasetError::config("merge options: paged_spatial_page_gets must be at least 1"));
  }
  if (options.paged_spatial_page_bytes == 0) {
    return std::unexpected(DatasetError::config("merge options: paged_spatial_page_bytes must be at least 1"));
  }
  if (other_ref_name.empty()) return std::unexpected(DatasetError::config("merge source must not be empty"));
  // Checked before other_tip joins the name into a "refs/" path.
  if (!ref_name::validate(other_ref_name)) {
    return std::unexpected(DatasetError::config(
        text::cat("merge source ", echo_quoted(other_ref_name), " is not a valid ref name (spec/0002 §10)")));
  }
  const Multihash tip = KV_TRY(other_tip(dataset, other_ref_name));
  if (strategy != 0) return union_merge(dataset, options, tip);
  return fast_forward(dataset, other_ref_name, tip);
}

// Each merge is published before the next begins, so the run as a whole is not atomic. With
// branches a, b, c and a failure at b, a stays merged and c is not tried.
Result<Multihash, DatasetError> merge_many(Dataset& dataset, std::span<const std::string> branches) {
  if (branches.empty()) return std::unexpected(DatasetError::config("merge_many requires at least one branch"));
  // Checks all names up front, so a malformed one late in the list fails before the first branch
  // is merged.
  for (const std::string& name : branches) {
    if (!ref_name::validate(name)) {
      return std::unexpected(DatasetError::config(text::cat("branch name ", echo_quoted(name), " is not a valid ref name")));
    }
  }
  const std::optional<Multihash> current = dataset.view()->current_manifest;
  if (!current) return std::unexpected(DatasetError::config("trunk has no current manifest"));
  Multihash tip = *current;
  std::vector<std::string> applied;
  for (const std::string& name : branches) {
    // Strategy 2 is non-zero and so selects the union-merge.
    auto merged = merge(dataset, name, 2);
    if (!merged) {
      // With nothing applied the plain error is enough. Later failures also carry the branches
      // already merged, the tip they led to and the name that failed, so the caller can resume
      // from there.
      if (applied.empty()) return std::unexpected(std::move(merged.error()));
      return std::unexpected(
          DatasetError::merge_many_partial(std::move(applied), tip, name, std::move(merged.error())));
    }
    tip = *merged;
    applied.push_back(name);
  }
  return tip;
}

}  // namespace kelvora::merge
