/*
 * Decides, for each logical binding of trunk, branch and merge base, whether one version is kept,
 * the sides diverged or the merge is refused. fuse_bindings indexes each container, pools trunk
 * and branch into one graph, compares entries three ways and asks expected_parent about each
 * diverged pair. The registries are compared apart from this, by encoded bytes and then by key
 * spelling. The indexes point into the containers, so the Manifests must outlive them. The first
 * refusal ends the run, so the order of steps decides which error a caller sees.
 */
#include "protocol/lineage/fusion.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/cbor.h"
#include "core/panic.h"

namespace kelvora {

namespace {

constexpr std::string_view kIndexedEpochs = "merge with indexed epochs is not supported; reopen the current Ref";
constexpr std::string_view kBaseAgainstLayer = "one side is base and the other a Layer; no fusion is defined";
constexpr std::string_view kParentsDiffer = "the two Layers name different exact parents; no fusion is defined";

// A null or non-lineage Manifest is a caller's mistake, so it panics instead of returning an
// error. The reference is borrowed from the Manifest that m holds.
const LineageContainer& container_of(const std::shared_ptr<const Manifest>& m, std::string_view side) {
  if (!m) panic("lineage::fuse_bindings: no " + std::string(side) + " Manifest");
  const LineageContainer* c = m->tracks.as_lineage();
  if (c == nullptr) panic("lineage::fuse_bindings: the " + std::string(side) + " Manifest has no lineage container");
  return *c;
}

// One Manifest as fusion reads it: its active map and its edges by child key.
struct Side {
  const LineageContainer* container = nullptr;
  SideIndex active;
  std::map<BindingKey, const BindingRef*, BindingKeyLess> parent_of;

  // The stored pointers aim into c and not into the Side, so they stay valid when the Side is
  // moved out through the Result.
  static Result<Side, LineageError> of(const LineageContainer& c) {
    Side s;
    s.container = &c;
    s.active = KV_TRY(lineage::side_index(c));
    // emplace keeps the first edge if a child key occurs twice.
    for (const LayerEdge& e : c.edges) s.parent_of.emplace(BindingOrderKey::of(e.child), &e.exact_parent);
    return s;
  }

  const TrackEntry* find(const LogicalBinding& key) const {
    auto it = active.find(key);
    return it == active.end() ? nullptr : it->second;
  }
  // Null means that this side has no edge for the entry, which expected_parent and same() treat as
  // having no parent.
  const BindingRef* exact_parent(const TrackEntry& e) const {
    auto it = parent_of.find(BindingOrderKey::of(e));
    return it == parent_of.end() ? nullptr : it->second;
  }
};

// All seven members equal, and the exact parents in each side's own edges
// both absent or equal.
bool same(const TrackEntry& a, const Side& a_side, const TrackEntry& b, const Side& b_side) {
  if (!(a == b)) return false;
  // Parents live in the edges and not in the entry, so two equal entries can still derive from
  // different parents.
  const BindingRef* pa = a_side.exact_parent(a);
  const BindingRef* pb = b_side.exact_parent(b);
  // At least one pointer is null here, so comparing them is true just when both are.
  if (pa == nullptr || pb == nullptr) return pa == pb;
  return *pa == *pb;
}

bool is_base(const TrackEntry& e) { return e.role == "base"; }

// 3. The trunk's, then the branch's active bindings, lineage bindings and
// edges, each in container order.
Result<void, LineageError> union_graph(LineageGraph& graph, const LineageContainer& c) {
  // A binding found on both sides is inserted twice, once per call. The graph refuses versions
  // that conflict with ConflictingNode.
  for (const TrackEntry& e : c.active) KV_TRY(graph.insert_binding(e));
  for (const TrackEntry& e : c.lineage) KV_TRY(graph.insert_binding(e));
  for (const LayerEdge& e : c.edges) KV_TRY(graph.insert_edge(e));
  return {};
}

// 5. The exact parent a fused Track of a diverged logical binding derives
// from.
Result<std::optional<BindingRef>, LineageError> expected_parent(const TrackEntry& t, const Side& trunk,
                                                                const TrackEntry& b, const Side& branch) {
  const bool t_base = is_base(t);
  const bool b_base = is_base(b);
  if (t_base != b_base) return std::unexpected(LineageError::illegal_fusion(t.field, std::string(kBaseAgainstLayer)));
  if (t_base) return std::optional<BindingRef>();
  const BindingRef* pt = trunk.exact_parent(t);
  const BindingRef* pb = branch.exact_parent(b);
  // Two entries that are not base but have no edges are fused like two bases, without a parent.
  if (pt == nullptr && pb == nullptr) return std::optional<BindingRef>();
  if (pt == nullptr || pb == nullptr) {
    // A missing edge on just one side counts as a base meeting a Layer, whatever the roles say.
    return std::unexpected(LineageError::illegal_fusion(t.field, std::string(kBaseAgainstLayer)));
  }
  if (!(*pt == *pb)) return std::unexpected(LineageError::illegal_fusion(t.field, std::string(kParentsDiffer)));
  // The parent is rebuilt from its four parts through create, which can refuse them, and the plan
  // receives the ref of the rebuilt entry.
  TrackEntry parent = KV_TRY(TrackEntry::create(pt->timeline, pt->field, pt->modality, pt->address));
  return std::optional<BindingRef>(parent.ref());
}

// Each value's canonical encoding, grouped by key in registry order.
using Encodings = std::map<std::string_view, std::vector<std::vector<uint8_t>>>;

// The map's keys are views into the registry, so the result must not outlive it.
Result<Encodings, LineageError> encode_values(RegistryView registry) {
  Encodings out;
  for (const auto& [key, value] : registry) {
    auto bytes = cbor::to_canonical_vec(value);
    if (!bytes) return std::unexpected(LineageError::encode(LineageEncodeError::cbor(bytes.error().display())));
    // A repeated key collects its values in order. A key holding 1 then 2 on one side and 2 then 1
    // on the other therefore counts as disputed.
    out[key].push_back(std::move(*bytes));
  }
  return out;
}

// 7. A product key in both spellings across the two registries.
Result<void, LineageError> check_aliases(RegistryView trunk, RegistryView branch) {
  std::vector<std::string_view> keys;
  keys.reserve(trunk.size() + branch.size());
  // Keys of both registries go into one list, so a pair is caught even when each side uses just
  // one spelling.
  for (const auto& [key, value] : trunk) keys.push_back(key);
  for (const auto& [key, value] : branch) keys.push_back(key);
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto pairs = registry::merge_legacy_spellings(std::span<const std::string_view>(keys));
  if (auto first = pairs.next()) {
    return std::unexpected(
        LineageError::registry_alias_conflict(std::string(first->first) + ", " + std::string(first->second)));
  }
  return {};
}

}  // namespace

namespace lineage {

Result<SideIndex, LineageError> side_index(const LineageContainer& container) {
  SideIndex out;
  for (const TrackEntry& e : container.active) {
    // A stored container lists active bindings in key order, which is
    // logical order: most inserts land at the end.
    auto hint = out.lower_bound(LogicalBindingView{e.timeline, e.field});
    // lower_bound gives the first key that is not smaller, so a match here means that the logical
    // binding was already taken.
    if (hint != out.end() && hint->first.timeline == e.timeline && hint->first.field == e.field) {
      return std::unexpected(LineageError::active_logical_collision(e.field));
    }
    out.emplace_hint(hint, LogicalBinding{e.timeline, e.field}, &e);
  }
  return out;
}

Result<MergePlan, LineageError> fuse_bindings(const VerifiedParent& trunk, const VerifiedParent& branch,
                                              std::shared_ptr<const Manifest> base, WriterStamp stamp) {
  const LineageContainer& tc = container_of(trunk.manifest, "trunk");
  const LineageContainer& bc = container_of(branch.manifest, "branch");
  const LineageContainer& mc = container_of(base, "base");

  // 1. Form check.
  for (const LineageContainer* c : {&tc, &bc, &mc}) {
    if (c->form == LineageForm::V5) {
      return std::unexpected(
          LineageError::validation(DecodeError::at_stage(ValidationStage::WireOrType, std::string(kIndexedEpochs))));
    }
  }

  // 2. Active and edge maps.
  const Side t = KV_TRY(Side::of(tc));
  const Side b = KV_TRY(Side::of(bc));
  const Side m = KV_TRY(Side::of(mc));

  // 3. Union graph; the base contributes nothing.
  LineageGraph graph;
  KV_TRY(union_graph(graph, tc));
  KV_TRY(union_graph(graph, bc));

  // 4. Every logical binding of the three active maps, ascending.
  std::set<LogicalBinding, LogicalBindingLess> keys;
  for (const Side* s : {&t, &b, &m}) {
    // The hint suits keys that arrive in ascending order. For the second and third maps it may be
    // wrong, which costs time but not correctness, and repeated keys are ignored.
    for (const auto& [key, entry] : s->active) keys.emplace_hint(keys.end(), key);
  }
  BindingKeySet merged_active;
  // Records only the key. The entry is already in the graph, as keep is called with trunk or
  // branch entries and not with the base's.
  auto keep = [&](const TrackEntry& e) { merged_active.insert(BindingOrderKey::of(e)); };
  std::vector<std::pair<const TrackEntry*, const TrackEntry*>> diverged;
  for (const LogicalBinding& key : keys) {
    const TrackEntry* te = t.find(key);
    const TrackEntry* be = b.find(key);
    const TrackEntry* me = m.find(key);
    if (te != nullptr && be != nullptr) {
      // Tested before the base is consulted, so the same change made on both sides is not a
      // divergence.
      if (same(*te, t, *be, b)) {
        keep(*te);
      } else if (me == nullptr) {
        // Both sides added the binding with different content, and there is no base version to
        // decide between them.
        diverged.emplace_back(te, be);
      } else if (same(*te, t, *me, m)) {
        // The trunk still has the base's version, so the branch's change wins. The next case is
        // the mirror image.
        keep(*be);
      } else if (same(*be, b, *me, m)) {
        keep(*te);
      } else {
        diverged.emplace_back(te, be);
      }
    } else if (te != nullptr || be != nullptr) {
      const TrackEntry* only = te != nullptr ? te : be;
      const Side& side = te != nullptr ? t : b;
      if (me == nullptr) {
        // Absent from the base, so this side added it.
        keep(*only);
      } else if (!same(*only, side, *me, m)) {
        // One side dropped the binding and the other changed it. When the remaining entry equals
        // the base's, nothing is kept: it stays in the graph but is not query-visible.
        return std::unexpected(LineageError::delete_modify_conflict(key.field));
      }
    }
  }

  // 5. The expected parent of each diverged logical binding.
  DivergedMap diverged_map;
  // Runs after the whole comparison, so a DeleteModifyConflict on a later key is reported before
  // an IllegalFusion on an earlier one.
  for (const auto& [te, be] : diverged) {
    std::optional<BindingRef> parent = KV_TRY(expected_parent(*te, t, *be, b));
    diverged_map.emplace_hint(diverged_map.end(), LogicalBinding{te->timeline, te->field}, std::move(parent));
  }

  // 6.-7. Registry disputes and product-key spellings.
  std::set<std::string> disputed = KV_TRY(registry::disputed_keys(trunk.manifest->registry, branch.manifest->registry));
  KV_TRY(check_aliases(trunk.manifest->registry, branch.manifest->registry));

  // 8.
  return MergePlan{.stamp = std::move(stamp),
                   .trunk = trunk.manifest,
                   .branch = branch.manifest,
                   .base = std::move(base),
                   .graph = std::move(graph),
                   .merged_active = std::move(merged_active),
                   .diverged = std::move(diverged_map),
                   .disputed_keys = std::move(disputed),
                   .trunk_address = trunk.address,
                   .branch_address = branch.address};
}

}  // namespace lineage

namespace registry {

Result<std::set<std::string>, LineageError> disputed_keys(RegistryView trunk, RegistryView branch) {
  const Encodings t = KV_TRY(encode_values(trunk));
  const Encodings b = KV_TRY(encode_values(branch));
  std::set<std::string> out;
  auto ti = t.begin();
  auto bi = b.begin();
  while (ti != t.end() || bi != b.end()) {
    // Walks two sorted maps in step. With trunk {a:1, b:2} and branch {b:2, c:3}, a and c are
    // disputed because one side lacks them, and b is not.
    if (bi == b.end() || (ti != t.end() && ti->first < bi->first)) {
      out.emplace_hint(out.end(), ti++->first);
    } else if (ti == t.end() || bi->first < ti->first) {
      out.emplace_hint(out.end(), bi++->first);
    } else {
      // Compares the lists of encodings, so count, order and bytes all matter.
      if (ti->second != bi->second) out.emplace_hint(out.end(), ti->first);
      ++ti;
      ++bi;
    }
  }
  return out;
}

}  // namespace registry
}  // namespace kelvora
