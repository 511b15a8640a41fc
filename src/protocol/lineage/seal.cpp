// LineageBuilder::finish: retention closure, partition, registry checks, size
// limit, form rules and the container validation of the sealed child.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>

#include "protocol/lineage/builder.h"
#include "protocol/lineage/seal.h"
#include "protocol/lineage/validate.h"
#include "protocol/registry/registry.h"

namespace kelvora {

namespace {

using KeyViewSet = std::set<ByteView, BindingKeyLess>;

std::unexpected<LineageError> structural(lineage::ValidationStage stage, std::string detail) {
  return std::unexpected(LineageError::validation(lineage::DecodeError::at_stage(stage, std::move(detail))));
}

// A registry value binds an index when it is a map with one of these text keys.
bool binds_index(const CborValue& value) {
  const CborValue::Map* map = value.as_map();
  if (map == nullptr) return false;
  for (const auto& [k, v] : *map) {
    const std::string* key = k.as_text();
    if (key != nullptr &&
        (*key == "text_index" || *key == "graph_index" || *key == "spatial_index" || *key == "scalar_index_hash")) {
      return true;
    }
  }
  return false;
}

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// The registry's entries grouped by key, keys ascending, each group in
// registry order.
class RegistryGroups {
 public:
  struct Entry {
    std::string_view key;
    const CborValue* value;
  };
  // The entries of one key.
  struct Group {
    std::span<const Entry> entries;

    std::string_view key() const { return entries.front().key; }
    const CborValue& first() const { return *entries.front().value; }
    // More than one distinct value.
    bool differing() const {
      return std::any_of(entries.begin() + 1, entries.end(), [&](const Entry& e) { return !(*e.value == first()); });
    }
    bool any_binds_index() const {
      return std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return binds_index(*e.value); });
    }
  };

  explicit RegistryGroups(const ManifestFields& registry) {
    entries_.reserve(registry.size());
    for (const auto& [key, value] : registry) entries_.push_back({key, &value});
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  }

  // Every group of more than one entry, keys ascending.
  std::vector<Group> repeated() const {
    std::vector<Group> out;
    for (size_t i = 0; i < entries_.size();) {
      size_t end = i + 1;
      while (end < entries_.size() && entries_[end].key == entries_[i].key) ++end;
      if (end - i > 1) out.push_back(Group{std::span<const Entry>(entries_).subspan(i, end - i)});
      i = end;
    }
    return out;
  }
  std::optional<Group> find(std::string_view key) const {
    auto [lo, hi] = std::equal_range(entries_.begin(), entries_.end(), Entry{key, nullptr},
                                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    if (lo == hi) return std::nullopt;
    return Group{std::span<const Entry>(lo, hi)};
  }
  // The position of the key's first entry; below size().
  std::optional<size_t> find_index(std::string_view key) const {
    auto lo = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& a, std::string_view k) { return a.key < k; });
    if (lo == entries_.end() || lo->key != key) return std::nullopt;
    return static_cast<size_t>(lo - entries_.begin());
  }
  // The key of the entry at `index`, below size().
  std::string_view key_at(size_t index) const { return entries_[index].key; }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// What the sealing steps hand on to one another. Keys are borrowed: from the
// graph, or from `owned` for those made from edges, origins and claims.
struct Sealing {
  std::vector<BindingKey> owned;
  std::map<ByteView, ByteView, BindingKeyLess> parent_of;
  // The key of each origin claim's child, in claim order.
  std::vector<ByteView> origin_children;
  KeyViewSet retained;
  size_t active_count = 0;
  // The kept bindings, ascending by key; `kept_keys` holds their keys.
  std::vector<TrackEntry> active_list;
  std::vector<TrackEntry> lineage_list;
  std::vector<ByteView> kept_keys;
  // The edges and origin claims of kept children.
  std::vector<LayerEdge> edges;
  std::vector<OriginClaim> origins;

  ByteView own(BindingKey key) { return owned.emplace_back(std::move(key)); }
  bool kept(ByteView key) const {
    return std::binary_search(kept_keys.begin(), kept_keys.end(), key, BindingKeyLess());
  }
};

// 1. Relations: one parent per child, from edges and origin claims.
Result<void, LineageError> relate(Sealing& s, const LineageGraph& g, const std::vector<OriginClaim>& origins,
                                  size_t claim_count) {
  s.owned.reserve(g.edges.size() + 2 * origins.size() + claim_count);
  for (const auto& [child, edge] : g.edges) {
    s.parent_of.emplace(child, s.own(BindingOrderKey::of(edge.exact_parent)));
  }
  s.origin_children.reserve(origins.size());
  bool several = false;
  for (const OriginClaim& o : origins) {
    const ByteView child = s.own(BindingOrderKey::of(o.child));
    s.origin_children.push_back(child);
    several |= !s.parent_of.emplace(child, s.own(BindingOrderKey::of(o.ancestor))).second;
  }
  if (several) {
    return structural(lineage::ValidationStage::EdgeStructure, "a child has multiple derivation/origin relations");
  }
  return {};
}

// 2. Retention closure. W stops a walk at a key an earlier walk already
// climbed from, so the walks together visit each key a bounded number of
// times.
Result<void, LineageError> retain(Sealing& s, const LineageGraph& g, const std::vector<BackfillClaim>& claims) {
  const auto& parent_of = s.parent_of;
  KeyViewSet& retained = s.retained;  // R
  KeyViewSet walked;                  // W
  KeyViewSet path;                    // S
  auto walk = [&](ByteView from) -> Result<void, LineageError> {
    path.clear();
    path.insert(from);
    ByteView x = from;
    for (;;) {
      auto it = parent_of.find(x);
      if (it == parent_of.end()) return {};
      const ByteView p = it->second;
      if (path.contains(p)) return std::unexpected(LineageError::edge_cycle());
      if (walked.contains(p)) return {};
      retained.insert(p);
      path.insert(p);
      walked.insert(p);
      x = p;
    }
  };
  const BindingKeyLess less;
  // Only active keys with a parent start a walk; both maps are in key order.
  auto rel = parent_of.begin();
  for (const auto& [a, node] : g.bindings) {
    if (!node.active) continue;
    ++s.active_count;
    while (rel != parent_of.end() && less(rel->first, a)) ++rel;
    if (rel != parent_of.end() && !less(a, rel->first)) KV_TRY(walk(a));
  }
  for (const BackfillClaim& claim : claims) {
    const BindingKey target = BindingOrderKey::of(claim.target);
    if (!g.is_active(target) && !retained.contains(target)) continue;
    const ByteView basis = s.own(BindingOrderKey::of(claim.basis));
    retained.insert(basis);
    KV_TRY(walk(basis));
  }
  return {};
}

// 3.-5. What is kept: the bindings, every seed among them, and the edges and
// origin claims of kept children. Moves them out of the builder.
Result<void, LineageError> partition(Sealing& s, LineageGraph& g, const std::vector<BindingRef>& seeds,
                                     std::vector<OriginClaim>& origins) {
  // 3. Partition, ascending by key; bindings and active set in step.
  s.active_list.reserve(s.active_count);
  s.kept_keys.reserve(g.bindings.size());
  for (auto& [key, node] : g.bindings) {
    if (node.active) {
      s.active_list.push_back(std::move(node.entry));
    } else if (s.retained.contains(key)) {
      s.lineage_list.push_back(std::move(node.entry));
    } else {
      continue;
    }
    s.kept_keys.push_back(key);
  }

  // 4. Seeds must survive.
  std::vector<std::string> dropped;
  for (const BindingRef& seed : seeds) {
    if (!s.kept(BindingOrderKey::of(seed))) dropped.push_back(lineage::identity_text(seed));
  }
  if (!dropped.empty()) return std::unexpected(LineageError::seed_nodes_dropped(std::move(dropped)));

  // 5. Edges and origins of retained children. One edge per child, so child
  // order is (child, exact_parent) order.
  const BindingKeyLess less;
  auto k = s.kept_keys.begin();
  for (auto& [child, edge] : g.edges) {
    while (k != s.kept_keys.end() && less(*k, child)) ++k;
    if (k != s.kept_keys.end() && !less(child, *k)) s.edges.push_back(std::move(edge));
  }
  for (size_t i = 0; i < origins.size(); ++i) {
    if (s.kept(s.origin_children[i])) s.origins.push_back(std::move(origins[i]));
  }
  return {};
}

// 7.-8. How the active bindings use a validated registry.
Result<void, LineageError> check_index_bindings(const ManifestFields& registry, const std::vector<TrackEntry>& active) {
  // 7. Keys with differing values, one of them an index binding.
  const RegistryGroups groups(registry);
  std::vector<std::string_view> ambiguous;
  for (const RegistryGroups::Group& group : groups.repeated()) {
    if (group.differing() && group.any_binds_index()) ambiguous.push_back(group.key());
  }
  if (!ambiguous.empty()) return std::unexpected(LineageError::ambiguous_index_binding(join(ambiguous)));

  // 8. Two active fields on one modality that binds an index. A modality the
  // registry does not carry is accepted, so only carried ones are looked at:
  // each carried modality's first field is noted, and a modality met with a
  // second field is marked. Marked modalities are checked in key order (the
  // order of their positions among the grouped entries); the fields of a
  // refused one are gathered only then, sorted and distinct.
  std::vector<std::string_view> first_field(groups.size());
  std::vector<char> several(groups.size(), 0);
  bool shared = false;
  const TrackEntry* previous = nullptr;
  std::optional<size_t> carried;
  for (const TrackEntry& e : active) {
    if (previous == nullptr || previous->modality != e.modality) carried = groups.find_index(e.modality);
    previous = &e;
    if (!carried) continue;
    std::string_view& first = first_field[*carried];
    if (first.data() == nullptr) {
      first = e.field;
    } else if (first != e.field) {
      several[*carried] = 1;
      shared = true;
    }
  }
  if (!shared) return {};
  for (size_t at = 0; at < several.size(); ++at) {
    if (!several[at]) continue;
    const RegistryGroups::Group group = *groups.find(groups.key_at(at));
    if (!group.differing() && !binds_index(group.first())) continue;
    const std::string_view modality = group.key();
    std::vector<std::string_view> fields;
    for (const TrackEntry& e : active) {
      if (e.modality == modality) fields.push_back(e.field);
    }
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    return std::unexpected(LineageError::shared_indexed_modality(std::string(modality), join(fields)));
  }
  return {};
}

// 6.-8. The registry, validated in place, and how the active bindings use it.
Result<void, LineageError> check_registry(ManifestFields& registry, const std::vector<TrackEntry>& active) {
  // 6. Registry.
  registry = KV_TRY(Registry::validate(std::move(registry)));
  return check_index_bindings(registry, active);
}

// 9. Every binding's Timeline is listed.
Result<void, LineageError> check_timelines_listed(const LineageContainer& c, const std::set<Multihash>& listed) {
  for (const auto* list : {&c.active, &c.lineage}) {
    for (const TrackEntry& e : *list) {
      if (!listed.contains(e.timeline)) return std::unexpected(LineageError::timeline_missing(e.timeline.to_base32()));
    }
  }
  return {};
}

// 9.-10. The container of the kept bindings and the claims, every Timeline
// listed, within the size limit.
Result<LineageContainer, LineageError> contain(Sealing& s, LineageForm form, std::vector<BackfillClaim>& claims,
                                               const std::set<Multihash>& timeline_set) {
  LineageContainer container{form,
                             std::move(s.active_list),
                             std::move(s.lineage_list),
                             std::move(s.edges),
                             std::move(claims),
                             std::move(s.origins)};
  KV_TRY(check_timelines_listed(container, timeline_set));

  // 10. Container size.
  KV_TRY(LineageContainer::check_size(lineage::container_len(container)));
  return container;
}

// The Manifest of a validated container, without space_config or extensions.
Manifest sealed(std::vector<Multihash> parents, uint64_t ts, std::string writer, std::vector<Multihash> timelines,
                ManifestFields registry, LineageContainer tracks) {
  Manifest m;
  m.parents = std::move(parents);
  m.ts = ts;
  m.timelines = std::move(timelines);
  m.registry = std::move(registry);
  m.tracks = std::move(tracks);
  m.writer = std::move(writer);
  return m;
}

// 11. Timelines sorted, duplicates removed.
std::vector<Multihash> sorted_timelines(std::vector<Multihash> timelines) {
  std::sort(timelines.begin(), timelines.end());
  timelines.erase(std::unique(timelines.begin(), timelines.end()), timelines.end());
  return timelines;
}

// 12.-13. The checks of every read: form rules, then the container
// validation, against the registry or against kinds resolved through it.
template <class Against>
Result<LineageContainer, LineageError> validate(LineageContainer container, const std::vector<Multihash>& timelines,
                                                const ManifestFields& registry, const Against& against) {
  // 12. Form rules.
  if (auto ok = lineage::check_form_rules(container, timelines, registry); !ok) {
    return std::unexpected(LineageError::validation(std::move(ok).error()));
  }

  // 13. The container validation of every read.
  auto validated = [&] {
    if constexpr (std::is_same_v<Against, ManifestFields>) {
      return lineage::validate_container(std::move(container), against);
    } else {
      return lineage::validate_resolved_container(std::move(container), against);
    }
  }();
  if (!validated) return std::unexpected(LineageError::validation(std::move(validated).error()));
  return std::move(*validated);
}

}  // namespace

Result<Manifest, LineageError> LineageBuilder::finish() && {
  Sealing s;
  KV_TRY(relate(s, parts_.graph, parts_.origins, parts_.backfill_claims.size()));
  KV_TRY(retain(s, parts_.graph, parts_.backfill_claims));
  KV_TRY(partition(s, parts_.graph, parts_.seeds, parts_.origins));
  KV_TRY(check_registry(parts_.registry, s.active_list));
  LineageContainer container = KV_TRY(contain(s, parts_.form, parts_.backfill_claims, timeline_set_));
  std::vector<Multihash> timelines = sorted_timelines(std::move(parts_.timelines));
  LineageContainer validated = KV_TRY(validate(std::move(container), timelines, parts_.registry, parts_.registry));

  Manifest m = sealed(std::move(parts_.parents), parts_.ts, std::move(parts_.writer), std::move(timelines),
                      std::move(parts_.registry), std::move(validated));
  m.space_config = std::move(parts_.space_config);
  m.extensions = std::move(parts_.extensions);
  // 14. What readers refuse is never sealed: the open values must encode and
  // nest within the reader's limit where the Manifest places them.
  if (auto ok = m.check_open_values(); !ok) return std::unexpected(LineageError::encode(std::move(ok).error()));
  return m;
}

namespace lineage {

Result<Manifest, LineageError> seal_kept(KeptChild child, std::span<const TrackKind> kinds) {
  LineageContainer& c = child.container;
  KV_TRY(check_index_bindings(child.registry, c.active));
  KV_TRY(check_timelines_listed(c, std::set<Multihash>(child.timelines.begin(), child.timelines.end())));
  KV_TRY(LineageContainer::check_size(container_len(c)));
  std::vector<Multihash> timelines = sorted_timelines(std::move(child.timelines));
  LineageContainer validated = KV_TRY(validate(std::move(c), timelines, child.registry, kinds));

  return sealed(std::move(child.parents), child.ts, std::move(child.writer), std::move(timelines),
                std::move(child.registry), std::move(validated));
}

}  // namespace lineage

}  // namespace kelvora
