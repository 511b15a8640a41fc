/*
 * Turns a MergePlan, the caller's fused bindings and a registry resolution into the LineageBuilder
 * of a Manifest with two parents. union_merge drives the helpers through numbered steps and
 * returns at the first failure. The plan is also the working state: apply_fused adds to its graph
 * and merged_active, that set then activates bindings in the graph, and the graph moves into the
 * builder's parts. Registry, open fields and space_config are merged apart from the graph, with
 * equal canonical CBOR bytes as their test of agreement. Conflicts in the input come back as
 * LineageError, while a plan that lacks a side or names an active binding outside its graph
 * panics.
 */
#include "protocol/lineage/union_lineage.h"

#include <map>
#include <set>
#include <string_view>

#include "core/panic.h"
#include "protocol/cbor_util.h"
#include "protocol/lineage/divergence.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"

namespace kelvora {

namespace {

// Reasons for illegal_fusion: apply_fused gives the first when the plan expects no parent and the
// second when it expects one.
constexpr std::string_view kBothBase = "both sides are base, so the fused Track has no parent to derive from";
constexpr std::string_view kSameParent =
    "both sides are Layers over the same parent, so the fused Track must derive from that same parent";

std::unexpected<LineageError> encode_failure(const CanonicalCborError& e) {
  return std::unexpected(LineageError::encode(LineageEncodeError::cbor(e.display())));
}

Result<std::vector<uint8_t>, LineageError> canonical(const CborValue& value) {
  auto bytes = cbor::to_canonical_vec(value);
  if (!bytes) return encode_failure(bytes.error());
  return std::move(*bytes);
}

// Whether two values have byte-equal canonical encodings; the first's is
// made first.
Result<bool, LineageError> canonically_equal(const CborValue& a, const CborValue& b) {
  const std::vector<uint8_t> x = KV_TRY(canonical(a));
  const std::vector<uint8_t> y = KV_TRY(canonical(b));
  return x == y;
}

// A registry as one CBOR map, entries in registry order, encoded canonically.
Result<std::vector<uint8_t>, LineageError> registry_bytes(RegistryView registry) {
  CborValue::Map map;
  map.reserve(registry.size());
  for (const auto& [key, value] : registry) map.emplace_back(CborValue::text(key), value);
  return canonical(CborValue::map(std::move(map)));
}

// The result points into the Manifest, so the plan must keep that Manifest for as long as the
// container is used.
const LineageContainer& container_of(const std::shared_ptr<const Manifest>& m, std::string_view side) {
  if (!m) panic("lineage::union_merge: the plan has no " + std::string(side) + " Manifest");
  const LineageContainer* c = m->tracks.as_lineage();
  if (c == nullptr) panic("lineage::union_merge: the plan's " + std::string(side) + " has no lineage container");
  return *c;
}

// 2.-5. The merged registry: the trunk's after the resolution, which must
// touch disputed keys only and leave both sides canonically equal.
Result<RegistryEntries, LineageError> resolve_registry(const MergePlan& plan, RegistryEntries resolution) {
  // The views borrow from `resolution`, which is moved only after the loop. Being sorted, the set
  // reports the smallest undisputed key whatever the entry order: with `z` and `a` both
  // undisputed, `a` is named.
  std::set<std::string_view> keys;
  for (const auto& [key, value] : resolution) keys.insert(key);
  for (std::string_view key : keys) {
    if (!plan.disputed_keys.contains(std::string(key))) {
      return std::unexpected(LineageError::spurious_registry_resolution(std::string(key)));
    }
  }
  const RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(resolution), {}));
  // The same patch goes onto both sides, so only values the resolution did not settle can still
  // tell the two apart.
  RegistryEntries trunk = KV_TRY(RegistryPatch::apply(RegistryView(plan.trunk->registry), patch));
  const RegistryEntries branch = KV_TRY(RegistryPatch::apply(RegistryView(plan.branch->registry), patch));
  const std::vector<uint8_t> t = KV_TRY(registry_bytes(trunk));
  const std::vector<uint8_t> b = KV_TRY(registry_bytes(branch));
  if (t != b) return std::unexpected(LineageError::registry_conflict());
  // Equal bytes make the branch copy redundant, so the trunk's stands for both.
  return KV_TRY(Registry::validate(std::move(trunk)));
}

// 6. The fused bindings by logical binding (the position of each in the
// caller's list), exactly the diverged ones.
Result<std::map<LogicalBinding, size_t, LogicalBindingLess>, LineageError> match_divergences(
    const DivergedMap& diverged, const std::vector<FusedBinding>& fused) {
  // With A and B diverged and the caller listing B, A, the result is A to 1 and B to 0: sorted by
  // key, each value a position in `fused`.
  std::map<LogicalBinding, size_t, LogicalBindingLess> by_logical;
  for (size_t i = 0; i < fused.size(); ++i) {
    // A repeat must be refused here, since emplace keeps the first position and would silently
    // drop the second decision.
    if (!by_logical.emplace(LogicalBinding{fused[i].timeline, fused[i].field}, i).second) {
      return std::unexpected(LineageError::duplicate_fused_decision(fused[i].field));
    }
  }
  // The two loops prove both directions of set equality. A missing decision is reported before a
  // superfluous one, and union_merge relies on the match to look up every fused binding unchecked.
  for (const auto& [key, parent] : diverged) {
    if (!by_logical.contains(key)) return std::unexpected(LineageError::divergence_unresolved(key.field));
  }
  for (const auto& [key, at] : by_logical) {
    if (!diverged.contains(key)) return std::unexpected(LineageError::spurious_fused_decision(key.field));
  }
  return by_logical;
}

// 7. One fused binding against its row and the plan's expected parent, then
// into the graph as an active binding.
Result<void, LineageError> apply_fused(MergePlan& plan, const FusedBinding& f, const lineage::DivergentBinding& row,
                                       const std::optional<BindingRef>& expected) {
  const TrackEntry& t = *row.trunk;
  const TrackEntry& b = *row.branch;
  // Both are optional, so this refuses a wrong parent, a parent where none is expected, and a
  // missing one where the plan has one. Two empty values agree: that is the fusion of two base
  // Tracks.
  if (f.parent != expected) {
    return std::unexpected(LineageError::illegal_fusion(f.field, std::string(expected ? kSameParent : kBothBase)));
  }
  if (f.address == t.address || f.address == b.address) {
    return std::unexpected(LineageError::fused_identity_not_new(f.field));
  }
  if (t.role != b.role) return std::unexpected(LineageError::fused_role_disagreement(f.field, t.role, b.role));
  // The checks of every new binding: a reader refuses a malformed modality,
  // kind or coverage.
  TrackEntry entry = KV_TRY(TrackEntry::create(f.timeline, f.field, f.modality, f.address));
  entry = KV_TRY(std::move(entry).with_kind(f.kind, f.coverage.first, f.coverage.second));
  // Either side's role would do, as they were found equal above.
  entry.role = t.role;
  if (f.parent) KV_TRY(plan.graph.insert_edge(LayerEdge{entry.ref(), *f.parent}));
  // The edge and the key both read `entry`, so they come before it is moved into the graph.
  BindingKey key = BindingOrderKey::of(entry);
  KV_TRY(plan.graph.insert_binding(std::move(entry)));
  plan.merged_active.insert(std::move(key));
  return {};
}

// 11. The form, from the entity-key index both sides must agree on.
Result<LineageForm, LineageError> merged_form(const Manifest& trunk, const Manifest& branch) {
  // The index is read from the two sides' own registries, not the merged one, so a resolution
  // cannot settle a difference here. An index that fails to read on either side gives the same
  // conflict error.
  const std::string key = "kelvora.entity_keys";
  auto t = Registry::entity_key_index(trunk.registry);
  auto b = Registry::entity_key_index(branch.registry);
  if (!t || !b || *t != *b) return std::unexpected(LineageError::retained_state_conflict(key));
  if (t->has_value()) return LineageForm::V4;
  auto form = [](const Manifest& m) { return m.tracks.as_lineage()->form; };
  // One V2 side is enough: V1 with V2 gives V2, V1 with V1 stays V1. The container pointer needs
  // no check because container_of has already refused a side without one.
  return form(trunk) == LineageForm::V2 || form(branch) == LineageForm::V2 ? LineageForm::V2 : LineageForm::V1;
}

}  // namespace

Result<SpaceConfig, LineageError> SpaceConfig::try_new(const CborValue& value) {
  constexpr std::string_view kWithin = "space_config";
  auto entries = cbor::into_text_map(value);
  if (!entries) {
    switch (entries.error().kind()) {
      case TextMapError::Kind::NotAMap: return std::unexpected(LineageError::space_config_not_map());
      case TextMapError::Kind::NonTextKey: return std::unexpected(LineageError::non_text_key(std::string(kWithin)));
      case TextMapError::Kind::DuplicateKey:
        return std::unexpected(
            LineageError::duplicate_key(entries.error().get<TextMapError::DuplicateKey>()->key, std::string(kWithin)));
    }
  }
  SpaceConfig out;
  out.entries_.reserve(entries->size());
  // Key and value are copied, so the result can outlive `value`.
  for (const cbor::TextMapEntry& e : *entries) out.entries_.emplace_back(std::string(e.key), *e.value);
  return out;
}

Result<std::optional<CborValue>, LineageError> SpaceConfig::merge(const std::optional<CborValue>& trunk,
                                                                  const std::optional<CborValue>& branch) {
  // A side on its own is handed on unparsed; the map checks in try_new run only when both are
  // present.
  if (!trunk || !branch) return trunk ? trunk : branch;
  const SpaceConfig t = KV_TRY(try_new(*trunk));
  const SpaceConfig b = KV_TRY(try_new(*branch));
  // The sorted map sets the output order: trunk {b, a} with branch {c, a} gives a, b, c. For a
  // shared key the trunk's value stays.
  std::map<std::string, CborValue> merged;
  for (const auto& [key, value] : t.entries_) merged.emplace(key, value);
  for (const auto& [key, value] : b.entries_) {
    auto it = merged.find(key);
    if (it == merged.end()) {
      merged.emplace(key, value);
    } else if (!KV_TRY(canonically_equal(it->second, value))) {
      return std::unexpected(LineageError::retained_state_conflict("space_config." + key));
    }
  }
  CborValue::Map map;
  map.reserve(merged.size());
  for (auto& [key, value] : merged) map.emplace_back(CborValue::text(key), std::move(value));
  return std::optional<CborValue>(CborValue::map(std::move(map)));
}

namespace lineage {

Result<ManifestFields, LineageError> merge_open_fields(const ManifestFields& trunk, const ManifestFields& branch) {
  ManifestFields out = trunk;
  // Keys and pointers refer to `trunk`, not to `out`, whose elements may move as branch entries
  // are appended.
  std::map<std::string_view, const CborValue*> trunk_values;
  for (const auto& [key, value] : trunk) trunk_values.emplace(key, &value);
  for (const auto& [key, value] : branch) {
    auto it = trunk_values.find(key);
    if (it == trunk_values.end()) {
      out.emplace_back(key, value);
    } else if (!KV_TRY(canonically_equal(*it->second, value))) {
      return std::unexpected(LineageError::retained_state_conflict(key));
    }
  }
  return Manifest::open_fields(std::move(out));
}

// The step order decides which error a caller sees when several apply: a registry conflict, for
// example, is reported ahead of an unresolved divergence.
Result<LineageBuilder, LineageError> union_merge(MergePlan plan, std::vector<FusedBinding> fused,
                                                 RegistryEntries resolution) {
  // 1. Active maps.
  const LineageContainer& tc = container_of(plan.trunk, "trunk");
  const LineageContainer& bc = container_of(plan.branch, "branch");
  // `tc` and `bc` refer into the plan's Manifests, so plan.trunk and plan.branch must not be moved
  // or reset before the last use of `tc`, the copy of the claims into `parts`.
  const SideIndex trunk_index = KV_TRY(side_index(tc));
  const SideIndex branch_index = KV_TRY(side_index(bc));

  // 2.-5. Registry.
  RegistryEntries registry = KV_TRY(resolve_registry(plan, std::move(resolution)));

  // 6. Exactness.
  const auto by_logical = KV_TRY(match_divergences(plan.diverged, fused));

  // 7. Fused bindings, in the order given, each with its sides.
  DivergenceSet divergences;
  for (const auto& [key, at] : by_logical) divergences.emplace_hint(divergences.end(), key, fused[at].ref());
  const std::vector<DivergentBinding> rows =
      resolve_divergence(DivergenceContext{trunk_index, branch_index, nullptr, divergences});
  std::vector<const DivergentBinding*> row_of(fused.size());
  {
    // Rows are taken to follow the key order of by_logical, one per key, whereas the loop below
    // runs in the caller's order. For a caller's list B, A, the first row (A) lands in row_of[1]
    // and the second (B) in row_of[0].
    auto row = rows.begin();
    for (const auto& [key, at] : by_logical) row_of[at] = &*row++;
  }
  for (size_t i = 0; i < fused.size(); ++i) {
    // The lookup cannot miss, since match_divergences has shown every fused binding to be
    // diverged. The reference stays valid because apply_fused changes only the plan's graph and
    // merged_active.
    const std::optional<BindingRef>& expected =
        plan.diverged.find(LogicalBinding{fused[i].timeline, fused[i].field})->second;
    KV_TRY(apply_fused(plan, fused[i], *row_of[i], expected));
  }

  // 8. Parent presence.
  for (const auto& [child, edge] : plan.graph.edges) {
    // Checked once every fused binding is in, so the test covers inherited and new edges alike and
    // does not depend on insertion order.
    if (!plan.graph.bindings.contains(BindingOrderKey::of(edge.exact_parent))) {
      return std::unexpected(LineageError::parent_absent(identity_text(edge.exact_parent)));
    }
  }

  // 9. The merged active set becomes the graph's.
  for (const BindingKey& key : plan.merged_active) {
    // apply_fused put each fused key into both the graph and this set, so a miss can only come
    // from the keys the plan arrived with.
    if (!plan.graph.set_active(key)) panic("lineage::union_merge: the plan keeps a binding outside its graph");
  }

  // 10. Backfill claims.
  if (tc.backfill_claims != bc.backfill_claims) {
    // Claims are not united: one held by a single side is refused. That is why the trunk's list
    // alone can be copied into `parts`.
    return std::unexpected(LineageError::retained_state_conflict("backfill_claims"));
  }

  // 11. Entity-key index and form; 12. open fields; 13. space_config.
  const LineageForm form = KV_TRY(merged_form(*plan.trunk, *plan.branch));
  ManifestFields extensions = KV_TRY(merge_open_fields(plan.trunk->extensions, plan.branch->extensions));
  std::optional<CborValue> space_config =
      KV_TRY(SpaceConfig::merge(plan.trunk->space_config, plan.branch->space_config));

  LineageBuilder::Parts parts;
  parts.writer = std::move(plan.stamp.writer);
  parts.ts = plan.stamp.ts;
  parts.space_config = std::move(space_config);
  parts.backfill_claims = tc.backfill_claims;
  parts.parents = {plan.trunk_address, plan.branch_address};
  // The lists are joined without removing repeats: trunk T1, T2 and branch T2, T3 give T1, T2, T2,
  // T3.
  parts.timelines = plan.trunk->timelines;
  parts.timelines.insert(parts.timelines.end(), plan.branch->timelines.begin(), plan.branch->timelines.end());
  parts.registry = std::move(registry);
  parts.extensions = std::move(extensions);
  parts.graph = std::move(plan.graph);
  parts.form = form;
  return LineageBuilder::from_parts(std::move(parts));
}

}  // namespace lineage
}  // namespace kelvora
