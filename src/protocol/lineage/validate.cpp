#include "protocol/lineage/validate.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "core/debug.h"
#include "protocol/lineage/decode.h"
#include "protocol/registry.h"

namespace kelvora::lineage {

namespace {

std::unexpected<DecodeError> refuse(ValidationStage stage, std::string detail) {
  return std::unexpected(DecodeError::at_stage(stage, std::move(detail)));
}

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  escape_debug_text(text, out);
  out.push_back('"');
  return out;
}

std::string_view view(const Multihash& h) {
  return std::string_view(reinterpret_cast<const char*>(h.as_bytes().data()), h.as_bytes().size());
}

// A binding identity, compared member by member (timeline, field, modality,
// address), each member bytewise. Borrows from the container.
struct Key {
  std::string_view timeline, field, modality, address;
  auto tie() const { return std::tie(timeline, field, modality, address); }
  friend bool operator<(const Key& a, const Key& b) { return a.tie() < b.tie(); }
  friend bool operator==(const Key& a, const Key& b) { return a.tie() == b.tie(); }
};

Key key_of(const TrackEntry& e) { return Key{view(e.timeline), e.field, e.modality, view(e.address)}; }
Key key_of(const BindingRef& r) { return Key{view(r.timeline), r.field, r.modality, view(r.address)}; }
const Key& key_of(const Key& k) { return k; }

// Orders bindings and keys alike, for searches in sorted binding lists.
constexpr auto by_key_order = [](const auto& a, const auto& b) { return key_of(a) < key_of(b); };

constexpr auto OD = ValidationStage::OrderingOrDuplicate;
constexpr auto BC = ValidationStage::BindingSetCollision;
constexpr auto ES = ValidationStage::EdgeStructure;
constexpr auto RA = ValidationStage::RoleAgreement;
constexpr auto AC = ValidationStage::AcyclicityOrClosure;

bool bindings_increasing(const std::vector<TrackEntry>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (!(key_of(list[i - 1]) < key_of(list[i]))) return false;
  }
  return true;
}

}  // namespace

Result<std::optional<Multihash>, std::string> entity_key_index(
    std::span<const std::pair<std::string, CborValue>> registry) {
  constexpr std::string_view kKey = "kelvora.entity_keys";
  auto first = std::find_if(registry.begin(), registry.end(), [&](const auto& e) { return e.first == kKey; });
  if (first == registry.end()) return std::optional<Multihash>();
  const std::vector<uint8_t>* bytes = first->second.as_bytes();
  if (bytes == nullptr) return std::unexpected(std::string("registry index must be a multihash"));
  auto mh = Multihash::from_bytes(ByteView(bytes->data(), bytes->size()));
  if (!mh) return std::unexpected(std::string("registry multihash"));
  if (std::any_of(first + 1, registry.end(), [&](const auto& e) { return e.first == kKey; })) {
    return std::unexpected(std::string("duplicate registry binding"));
  }
  return std::optional<Multihash>(*mh);
}

Result<void, DecodeError> check_form_rules(const LineageContainer& c, const std::vector<Multihash>& timelines,
                                           const ManifestFields& registry) {
  constexpr auto WT = ValidationStage::WireOrType;
  const bool v5 = c.form == LineageForm::V5;
  if ((!v5 && !c.origins.empty()) || (v5 && !c.backfill_claims.empty())) {
    return refuse(WT, "origin claims require plain lineage-v5");
  }
  auto index = entity_key_index(registry);
  if (!index) return refuse(WT, "invalid entity-key index: " + index.error());
  const bool v4 = c.form == LineageForm::V4;
  if (v4 != index->has_value()) return refuse(WT, "entity key index requires lineage-v4, and v4 requires the index");
  if (v4 && timelines.size() != 1) return refuse(WT, "keyed lineage-v4 has exactly one Timeline");
  return {};
}

Result<LineageContainer, DecodeError> validate_container(LineageContainer c, const ManifestFields& registry) {
  // Ordering and duplicates.
  if (!bindings_increasing(c.active)) {
    return refuse(OD, "`active` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather "
                      "than re-sorting it, so one state has one encoding");
  }
  if (!bindings_increasing(c.lineage)) {
    return refuse(OD, "`lineage` is not strictly increasing by BindingOrderKey; readers reject unsorted input rather "
                      "than re-sorting it, so one state has one encoding");
  }
  for (size_t i = 1; i < c.edges.size(); ++i) {
    const auto& a = c.edges[i - 1];
    const auto& b = c.edges[i];
    if (!(std::pair(key_of(a.child), key_of(a.exact_parent)) < std::pair(key_of(b.child), key_of(b.exact_parent)))) {
      return refuse(OD, "`edges` is not strictly increasing by (child, exact_parent)");
    }
  }
  for (size_t i = 1; i < c.backfill_claims.size(); ++i) {
    if (!(key_of(c.backfill_claims[i - 1].target) < key_of(c.backfill_claims[i].target))) {
      return refuse(OD, "`backfill_claims` is not strictly increasing by target BindingOrderKey");
    }
  }

  // Binding sets. Both lists are strictly increasing now: bindings sharing a
  // logical binding are neighbours, and membership is a binary search.
  for (size_t i = 1; i < c.active.size(); ++i) {
    const TrackEntry& e = c.active[i];
    if (c.active[i - 1].timeline == e.timeline && c.active[i - 1].field == e.field) {
      return refuse(BC, "two `active` bindings share the logical binding (timeline, field=`" + e.field +
                            "`); at most one version of a field may be query-visible");
    }
  }
  auto in_active = [&](const Key& k) { return std::binary_search(c.active.begin(), c.active.end(), k, by_key_order); };
  for (const TrackEntry& e : c.lineage) {
    if (in_active(key_of(e))) {
      return refuse(BC, "binding `" + e.field +
                            "` appears in both `active` and `lineage`; a binding is query-visible or provenance-only, "
                            "never both");
    }
  }

  // Nodes: active then lineage. No key occurs twice any more, so a node
  // count is 0 or 1: the nodes merged into key order answer it.
  std::vector<const TrackEntry*> nodes;
  nodes.reserve(c.active.size() + c.lineage.size());
  for (const TrackEntry& e : c.active) nodes.push_back(&e);
  for (const TrackEntry& e : c.lineage) nodes.push_back(&e);
  std::vector<const TrackEntry*> by_key(nodes.size());
  std::merge(nodes.begin(), nodes.begin() + c.active.size(), nodes.begin() + c.active.size(), nodes.end(),
             by_key.begin(), [](const TrackEntry* a, const TrackEntry* b) { return key_of(*a) < key_of(*b); });
  auto node = [&](const Key& k) -> const TrackEntry* {
    auto it = std::lower_bound(by_key.begin(), by_key.end(), k,
                               [](const TrackEntry* e, const Key& key) { return key_of(*e) < key; });
    return it != by_key.end() && key_of(**it) == k ? *it : nullptr;
  };
  auto count = [&](const BindingRef& r) -> size_t { return node(key_of(r)) != nullptr ? 1 : 0; };

  // Edges, in child order: an earlier edge with the same child is the
  // previous one.
  using Relation = std::pair<Key, const BindingRef*>;
  std::vector<Relation> edge_parents;
  edge_parents.reserve(c.edges.size());
  for (size_t i = 0; i < c.edges.size(); ++i) {
    const LayerEdge& edge = c.edges[i];
    if (edge.child == edge.exact_parent) return refuse(ES, "an edge is a self-edge");
    if (i > 0 && key_of(c.edges[i - 1].child) == key_of(edge.child)) {
      return refuse(ES, "two edges share a child; each child has at most one exact parent");
    }
    if (count(edge.child) != 1) {
      return refuse(ES, "an edge's child is absent from, or not unique within, active ∪ lineage");
    }
    if (count(edge.exact_parent) != 1) {
      return refuse(ES, "an edge's exact_parent is absent from, or not unique within, active ∪ lineage");
    }
    edge_parents.emplace_back(key_of(edge.child), &edge.exact_parent);
  }
  auto relation_less = [](const Relation& a, const Relation& b) { return a.first < b.first; };
  auto has_edge = [&](const Key& child) {
    return std::binary_search(edge_parents.begin(), edge_parents.end(), Relation{child, nullptr}, relation_less);
  };

  // Origin claims, in child order as well.
  for (size_t i = 1; i < c.origins.size(); ++i) {
    const auto& a = c.origins[i - 1];
    const auto& b = c.origins[i];
    if (!(std::pair(key_of(a.child), key_of(a.ancestor)) < std::pair(key_of(b.child), key_of(b.ancestor)))) {
      return refuse(ES, "origin claims are not strictly ordered");
    }
  }
  std::vector<Relation> origin_parents;
  origin_parents.reserve(c.origins.size());
  for (size_t i = 0; i < c.origins.size(); ++i) {
    const OriginClaim& o = c.origins[i];
    if (count(o.child) != 1 || count(o.ancestor) != 1 || o.child == o.ancestor || o.child.timeline != o.ancestor.timeline) {
      return refuse(ES, "invalid origin endpoints");
    }
    const Key child_key = key_of(o.child);
    if (has_edge(child_key) || (i > 0 && key_of(c.origins[i - 1].child) == child_key)) {
      return refuse(ES, "a child has multiple derivation/origin relations");
    }
    const TrackEntry& child = *node(child_key);
    if (child.role != "layer-of:" + o.ancestor.address.to_base32()) {
      return refuse(RA, "origin claim must name the child's structural base");
    }
    origin_parents.emplace_back(child_key, &o.ancestor);
  }

  // The parent relation: one parent per child, from edges and origins.
  std::vector<Relation> parents(edge_parents.size() + origin_parents.size());
  std::merge(edge_parents.begin(), edge_parents.end(), origin_parents.begin(), origin_parents.end(), parents.begin(),
             relation_less);
  auto parent_of = [&](const Key& child) -> const BindingRef* {
    auto it = std::lower_bound(parents.begin(), parents.end(), Relation{child, nullptr}, relation_less);
    return it != parents.end() && it->first == child ? it->second : nullptr;
  };

  // Backfill claims.
  for (const BackfillClaim& b : c.backfill_claims) {
    if (count(b.target) != 1 || count(b.basis) != 1) {
      return refuse(ES, "a backfill claim target or basis is absent from, or not unique within, active ∪ lineage");
    }
    if (b.target == b.basis) return refuse(ES, "a backfill claim target and basis must be distinct bindings");
    if (b.target.timeline != b.basis.timeline) {
      return refuse(ES, "a backfill claim target and basis must share a timeline");
    }
  }

  // Roles.
  constexpr std::string_view kLayerOf = "layer-of:";
  for (const TrackEntry* e : nodes) {
    if (e->role == "base") continue;
    if (!e->role.starts_with(kLayerOf)) {
      return refuse(RA, "role " + quoted_debug(e->role) + " is neither `base` nor `layer-of:<Track-address>`");
    }
    auto named = Multihash::parse_base32(std::string_view(e->role).substr(kLayerOf.size()));
    if (!named) {
      return refuse(RA, "role " + quoted_debug(e->role) +
                            " does not name a §8.1 base32 address; the rendering is lowercase and unpadded, and no "
                            "other is accepted");
    }
    if (*named == e->address) {
      return refuse(RA, "binding for field `" + e->field + "` declares role " + quoted_debug(e->role) +
                            ", naming itself; a layer overlays a DIFFERENT Track");
    }
    bool found = false;
    std::set<Key> visited{key_of(*e)};
    Key at = key_of(*e);
    for (const BindingRef* p = parent_of(at); p != nullptr; p = parent_of(at)) {
      if (p->address == *named) {
        found = true;
        break;
      }
      at = key_of(*p);
      if (!visited.insert(at).second) break;
    }
    if (!found) {
      return refuse(RA, "binding for field `" + e->field + "` declares role " + quoted_debug(e->role) +
                            ", but that address is not a proper ancestor of it through the edge/origin relation. "
                            "`role` is a STRUCTURAL claim — the Track this layer overlays — and it is proved by "
                            "ancestry, not by the address existing somewhere in the Manifest and not by matching the "
                            "immediate parent");
    }
  }

  // Acyclicity and closure. A key met again on the same walk is a cycle; a
  // walk stops at a key that an earlier walk made live, since that walk
  // reached a root from it.
  const size_t n = nodes.size();
  std::set<Key> live;
  std::set<Key> path;
  auto walk = [&](Key from) -> Result<void, DecodeError> {
    const BindingRef* p = parent_of(from);
    if (p == nullptr) return {};
    size_t steps = 0;
    path.clear();
    path.insert(from);
    for (; p != nullptr; p = parent_of(from)) {
      from = key_of(*p);
      if (++steps > n + 1 || !path.insert(from).second) return refuse(AC, "the edge relation contains a cycle");
      if (!live.insert(from).second) break;
    }
    return {};
  };
  // Active bindings and the parent relation are both in key order: only the
  // bindings that have a parent start a walk.
  auto rel = parents.begin();
  for (const TrackEntry& e : c.active) {
    const Key k = key_of(e);
    while (rel != parents.end() && rel->first < k) ++rel;
    if (rel != parents.end() && rel->first == k) KV_TRY(walk(k));
  }
  for (const BackfillClaim& b : c.backfill_claims) {
    Key target = key_of(b.target);
    if (!in_active(target) && !live.contains(target)) {
      return refuse(AC, "backfill claim target for field `" + b.target.field + "` is not live");
    }
  }
  for (const BackfillClaim& b : c.backfill_claims) {
    Key basis = key_of(b.basis);
    if (live.insert(basis).second) KV_TRY(walk(basis));
  }
  for (const TrackEntry& e : c.lineage) {
    if (!live.contains(key_of(e))) {
      return refuse(AC, "lineage binding for field `" + e.field +
                            "` is not reachable from any active Layer root; provenance is retained because something "
                            "live depends on it");
    }
  }

  // Registry agreement.
  KV_TRY(check_declarations(registry));
  const ResolvedRegistry resolved = ResolvedRegistry::build(registry);
  // Bindings share few modalities: each is resolved once.
  std::map<std::string_view, Result<TrackTypes, RegistrationError>> resolutions;
  for (const TrackEntry* e : nodes) {
    auto at = resolutions.find(e->modality);
    if (at == resolutions.end()) at = resolutions.emplace(e->modality, resolved.resolve(e->modality)).first;
    const auto& kinds = at->second;
    if (!kinds) {
      return std::unexpected(DecodeError::registry_agreement("modality `" + e->modality +
                                                             "` does not resolve in this Manifest's registry: " +
                                                             kinds.error().display()));
    }
    std::string_view word = kinds->first.as_wire_str();
    if (word != e->kind) {
      return std::unexpected(DecodeError::registry_agreement(
          "binding for field `" + e->field + "` declares kind `" + e->kind + "` but modality `" + e->modality +
          "` resolves to `" + std::string(word) + "` in this Manifest's registry"));
    }
  }
  return c;
}

Result<Manifest, DecodeError> manifest_from_value(CborValue value) {
  WireManifest wire = KV_TRY(wire_from_value(std::move(value)));
  if (!wire.needs_lineage_validation) return std::move(wire.manifest);
  Manifest& m = wire.manifest;
  LineageContainer* c = m.tracks.as_lineage();
  KV_TRY(check_form_rules(*c, m.timelines, m.registry));
  *c = KV_TRY(validate_container(std::move(*c), m.registry));
  return std::move(m);
}

Result<Manifest, DecodeError> decode_manifest(ByteView bytes) {
  auto value = cbor::from_canonical_slice(bytes);
  if (!value) {
    return std::unexpected(
        DecodeError::at_stage(ValidationStage::WireOrType, "manifest CBOR: " + value.error().display()));
  }
  return manifest_from_value(std::move(*value));
}

}  // namespace kelvora::lineage

namespace kelvora {

Result<Manifest, lineage::DecodeError> Manifest::decode(ByteView bytes) { return lineage::decode_manifest(bytes); }

Result<Manifest, lineage::DecodeError> Manifest::from_value(CborValue value) {
  return lineage::manifest_from_value(std::move(value));
}

}  // namespace kelvora
