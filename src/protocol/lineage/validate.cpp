#include "protocol/lineage/validate.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/debug.h"
#include "core/panic.h"
#include "protocol/registry/registry.h"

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

// Bytewise order of 8-byte words loaded from memory.
int compare_words(uint64_t u, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    u = std::byteswap(u);
    v = std::byteswap(v);
  }
  return u < v ? -1 : 1;
}

// Bytewise order, shorter first on a common prefix; a word at a time.
[[gnu::always_inline]] inline int compare_text(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, a.data() + i, sizeof u);
    std::memcpy(&v, b.data() + i, sizeof v);
    if (u != v) return compare_words(u, v);
  }
  if (i < n && n >= 8) {
    // The last word overlaps bytes already found equal.
    uint64_t u, v;
    std::memcpy(&u, a.data() + n - 8, sizeof u);
    std::memcpy(&v, b.data() + n - 8, sizeof v);
    if (u != v) return compare_words(u, v);
  } else {
    for (; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool same_text(std::string_view a, std::string_view b) { return a.size() == b.size() && compare_text(a, b) == 0; }

int compare_hash(const Multihash& a, const Multihash& b) {
  static_assert(Multihash::kLength == 33);
  const uint8_t* x = a.raw().data();
  const uint8_t* y = b.raw().data();
  for (size_t i = 0; i < 32; i += 8) {
    uint64_t u, v;
    std::memcpy(&u, x + i, sizeof u);
    std::memcpy(&v, y + i, sizeof v);
    if (u != v) return compare_words(u, v);
  }
  return x[32] == y[32] ? 0 : x[32] < y[32] ? -1 : 1;
}

// A binding identity, borrowed from the container.
using Key = IdentityView;
Key key_of(const TrackEntry& e) { return IdentityView::of(e); }
Key key_of(const BindingRef& r) { return IdentityView::of(r); }

constexpr int kModality = 3;
int compare(const Key& a, const Key& b) { return compare_identity(a, b); }

template <class T>
int compare_pairs(const T& a_first, const T& a_second, const T& b_first, const T& b_second) {
  if (int c = compare(key_of(a_first), key_of(b_first))) return c;
  return compare(key_of(a_second), key_of(b_second));
}

constexpr auto OD = ValidationStage::OrderingOrDuplicate;
constexpr auto BC = ValidationStage::BindingSetCollision;
constexpr auto ES = ValidationStage::EdgeStructure;
constexpr auto RA = ValidationStage::RoleAgreement;
constexpr auto AC = ValidationStage::AcyclicityOrClosure;

constexpr std::string_view kLayerOf = "layer-of:";

// Whether `list` is strictly increasing; `shared` is set to the first
// binding with the same timeline and field as the one before it, if any.
bool bindings_increasing(const std::vector<TrackEntry>& list, const TrackEntry** shared = nullptr) {
  for (size_t i = 1; i < list.size(); ++i) {
    const int c = compare(key_of(list[i - 1]), key_of(list[i]));
    if (c >= 0) return false;
    if (shared != nullptr && *shared == nullptr && c <= -kModality) *shared = &list[i];
  }
  return true;
}

}  // namespace

bool role_names(std::string_view role, const Multihash& base) {
  if (role.size() != kLayerOf.size() + Multihash::kTextLength || !role.starts_with(kLayerOf)) return false;
  char text[Multihash::kTextLength];
  base.write_base32(text);
  return role.substr(kLayerOf.size()) == std::string_view(text, sizeof text);
}

namespace {

constexpr size_t kNone = SIZE_MAX;

// The bindings, active then lineage, as node indices, with a key-ordered
// index over them.
class Nodes {
 public:
  Nodes(std::span<const TrackEntry> active, std::span<const TrackEntry> lineage) : active_(active), lineage_(lineage) {}

  size_t size() const { return active_.size() + lineage_.size(); }
  const TrackEntry& operator[](size_t node) const {
    return node < active_.size() ? active_[node] : lineage_[node - active_.size()];
  }

  // Merges both lists into key order; returns the first lineage binding that
  // is also active, if any.
  const TrackEntry* merge() {
    const size_t a = active_.size();
    by_key_.reserve(size());
    size_t i = 0;
    for (size_t j = 0; j < lineage_.size(); ++j) {
      const Key k = key_of(lineage_[j]);
      int c = 1;
      for (; i < a && (c = compare(key_of(active_[i]), k)) < 0; ++i) by_key_.push_back({&active_[i], i});
      if (i < a && c == 0) return &lineage_[j];
      by_key_.push_back({&lineage_[j], a + j});
    }
    for (; i < a; ++i) by_key_.push_back({&active_[i], i});
    return nullptr;
  }

  // The node with key `k`, or kNone. The search gallops out from `hint`, a
  // position in key order, and leaves there the position of `k`: keys looked
  // up in about increasing order cost a few comparisons each.
  size_t find(size_t& hint, const Key& k) const {
    const size_t end = by_key_.size();
    auto order = [&](size_t at) { return compare(key_of(*by_key_[at].entry), k); };
    // The position of `k` is in [lo, hi]; `at_hi` is order(hi) once known.
    size_t lo = std::min(hint, end), hi = lo, step = 1;
    int at_hi = 1;
    if (lo < end && (at_hi = order(lo)) < 0) {
      hi = ++lo;
      for (; hi < end && (at_hi = order(hi)) < 0; step *= 2) {
        lo = hi + 1;
        hi = end - lo > step ? lo + step : end;
      }
    } else {
      for (int c; lo > 0 && (c = order(lo - 1)) >= 0; step *= 2) {
        hi = lo - 1;
        at_hi = c;
        lo = hi > step ? hi - step : 0;
      }
    }
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (int c = order(mid); c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
        at_hi = c;
      }
    }
    hint = hi;
    return hi < end && at_hi == 0 ? by_key_[hi].node : kNone;
  }

 private:
  struct Slot {
    const TrackEntry* entry;
    size_t node;
  };
  std::span<const TrackEntry> active_;
  std::span<const TrackEntry> lineage_;
  std::vector<Slot> by_key_;
};

}  // namespace

int compare_identity(const IdentityView& a, const IdentityView& b) {
  constexpr int kTimeline = 1, kField = 2, kAddress = 4;
  if (int c = compare_hash(*a.timeline, *b.timeline)) return c * kTimeline;
  if (int c = compare_text(a.field, b.field)) return c * kField;
  if (int c = compare_text(a.modality, b.modality)) return c * kModality;
  return compare_hash(*a.address, *b.address) * kAddress;
}

Result<void, DecodeError> check_form_rules(const LineageContainer& c, const std::vector<Multihash>& timelines,
                                           const ManifestFields& registry) {
  constexpr auto WT = ValidationStage::WireOrType;
  const bool v5 = c.form == LineageForm::V5;
  if ((!v5 && !c.origins.empty()) || (v5 && !c.backfill_claims.empty())) {
    return refuse(WT, "origin claims require plain lineage-v5");
  }
  auto index = Registry::entity_key_index(registry);
  if (!index) return refuse(WT, "invalid entity-key index: " + index.error());
  const bool v4 = c.form == LineageForm::V4;
  if (v4 != index->has_value()) return refuse(WT, "entity key index requires lineage-v4, and v4 requires the index");
  if (v4 && timelines.size() != 1) return refuse(WT, "keyed lineage-v4 has exactly one Timeline");
  return {};
}

namespace {

// What the stages of validate_container share; each stage reads what the
// earlier ones left and adds its own part.
struct Validation {
  explicit Validation(const LineageContainer& container)
      : c(container), nodes(container.active, container.lineage) {}

  const LineageContainer& c;
  // Active then lineage, each key once and indexed by key once the binding
  // sets pass.
  Nodes nodes;
  // The first active binding with the same logical binding as the one before
  // it: met by the order check, refused with the binding sets.
  const TrackEntry* shared = nullptr;
  // The parent relation, one parent per child, from edges and then origins.
  std::vector<size_t> parent;
  // The backfill claims as (target, basis) nodes, in claim order.
  std::vector<std::pair<size_t, size_t>> claims;
  // Walks along the parent relation mark the nodes they pass with their own
  // generation.
  std::vector<size_t> mark;
  size_t generation = 0;
};

// Ordering and duplicates.
Result<void, DecodeError> check_ordering(Validation& v) {
  const LineageContainer& c = v.c;
  if (!bindings_increasing(c.active, &v.shared)) {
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
    if (compare_pairs(a.child, a.exact_parent, b.child, b.exact_parent) >= 0) {
      return refuse(OD, "`edges` is not strictly increasing by (child, exact_parent)");
    }
  }
  for (size_t i = 1; i < c.backfill_claims.size(); ++i) {
    if (compare(key_of(c.backfill_claims[i - 1].target), key_of(c.backfill_claims[i].target)) >= 0) {
      return refuse(OD, "`backfill_claims` is not strictly increasing by target BindingOrderKey");
    }
  }
  return {};
}

// Binding sets. Both lists are strictly increasing now: bindings sharing a
// logical binding are neighbours (the order check noted the first), and
// merging the lists meets a binding that is in both.
Result<void, DecodeError> check_binding_sets(Validation& v) {
  if (v.shared != nullptr) {
    return refuse(BC, "two `active` bindings share the logical binding (timeline, field=`" + v.shared->field +
                          "`); at most one version of a field may be query-visible");
  }
  if (const TrackEntry* e = v.nodes.merge()) {
    return refuse(BC, "binding `" + e->field +
                          "` appears in both `active` and `lineage`; a binding is query-visible or provenance-only, "
                          "never both");
  }
  return {};
}

// Edges, in child order: an earlier edge with the same child is the previous
// one. Children are looked up in increasing order, and a parent from its
// child's position: often a previous version of the same field, a neighbour
// in key order.
Result<void, DecodeError> relate_edges(Validation& v) {
  const LineageContainer& c = v.c;
  size_t child_at = 0;
  for (size_t i = 0; i < c.edges.size(); ++i) {
    const LayerEdge& edge = c.edges[i];
    if (edge.child == edge.exact_parent) return refuse(ES, "an edge is a self-edge");
    if (i > 0 && c.edges[i - 1].child == edge.child) {
      return refuse(ES, "two edges share a child; each child has at most one exact parent");
    }
    const size_t child = v.nodes.find(child_at, key_of(edge.child));
    if (child == kNone) {
      return refuse(ES, "an edge's child is absent from, or not unique within, active ∪ lineage");
    }
    size_t parent_at = child_at;
    const size_t exact_parent = v.nodes.find(parent_at, key_of(edge.exact_parent));
    if (exact_parent == kNone) {
      return refuse(ES, "an edge's exact_parent is absent from, or not unique within, active ∪ lineage");
    }
    v.parent[child] = exact_parent;
  }
  return {};
}

// Origin claims, in child order as well. A child that already has a parent
// has an edge, or is the previous origin's child. A claim whose ancestor is
// not its child's base is refused at RoleAgreement here, before the claims
// after it are looked at.
Result<void, DecodeError> relate_origins(Validation& v) {
  const LineageContainer& c = v.c;
  for (size_t i = 1; i < c.origins.size(); ++i) {
    const auto& a = c.origins[i - 1];
    const auto& b = c.origins[i];
    if (compare_pairs(a.child, a.ancestor, b.child, b.ancestor) >= 0) {
      return refuse(ES, "origin claims are not strictly ordered");
    }
  }
  // Children ascend; ancestors usually do too, so each search starts where
  // its own kind of endpoint was last found.
  size_t child_at = 0;
  size_t ancestor_at = 0;
  for (size_t i = 0; i < c.origins.size(); ++i) {
    const OriginClaim& o = c.origins[i];
    const size_t child = v.nodes.find(child_at, key_of(o.child));
    const size_t ancestor = v.nodes.find(ancestor_at, key_of(o.ancestor));
    if (child == kNone || ancestor == kNone || o.child == o.ancestor || o.child.timeline != o.ancestor.timeline) {
      return refuse(ES, "invalid origin endpoints");
    }
    if (v.parent[child] != kNone || (i > 0 && c.origins[i - 1].child == o.child)) {
      return refuse(ES, "a child has multiple derivation/origin relations");
    }
    if (!role_names(v.nodes[child].role, o.ancestor.address)) {
      return refuse(RA, "origin claim must name the child's structural base");
    }
    v.parent[child] = ancestor;
  }
  return {};
}

// Backfill claims.
Result<void, DecodeError> relate_backfill_claims(Validation& v) {
  const LineageContainer& c = v.c;
  v.claims.reserve(c.backfill_claims.size());
  size_t child_at = 0;
  for (const BackfillClaim& b : c.backfill_claims) {
    const size_t target = v.nodes.find(child_at, key_of(b.target));
    size_t basis_at = child_at;
    const size_t basis = v.nodes.find(basis_at, key_of(b.basis));
    if (target == kNone || basis == kNone) {
      return refuse(ES, "a backfill claim target or basis is absent from, or not unique within, active ∪ lineage");
    }
    if (b.target == b.basis) return refuse(ES, "a backfill claim target and basis must be distinct bindings");
    if (b.target.timeline != b.basis.timeline) {
      return refuse(ES, "a backfill claim target and basis must share a timeline");
    }
    v.claims.emplace_back(target, basis);
  }
  return {};
}

// Edge structure: the parent relation and the backfill claims, every endpoint
// a node.
Result<void, DecodeError> check_edge_structure(Validation& v) {
  v.parent.assign(v.nodes.size(), kNone);
  KV_TRY(relate_edges(v));
  KV_TRY(relate_origins(v));
  KV_TRY(relate_backfill_claims(v));
  return {};
}

// Roles: each layer names a proper ancestor.
Result<void, DecodeError> check_roles(Validation& v) {
  const Nodes& nodes = v.nodes;
  const size_t n = nodes.size();
  v.mark.assign(n, 0);
  const std::span<const size_t> parent = v.parent;
  const std::span<size_t> mark = v.mark;
  size_t generation = v.generation;
  for (size_t at = 0; at < n; ++at) {
    const TrackEntry& e = nodes[at];
    if (same_text(e.role, "base")) continue;
    if (!e.role.starts_with(kLayerOf)) {
      return refuse(RA, "role " + quoted_debug(e.role) + " is neither `base` nor `layer-of:<Track-address>`");
    }
    // Most layers name their immediate parent, in its canonical text, which
    // parses back to its address.
    const size_t first = parent[at];
    auto named = first != kNone && role_names(e.role, nodes[first].address)
                     ? Result<Multihash, MultihashError>(nodes[first].address)
                     : Multihash::parse_base32(std::string_view(e.role).substr(kLayerOf.size()));
    if (!named) {
      return refuse(RA, "role " + quoted_debug(e.role) +
                            " does not name a §8.1 base32 address; the rendering is lowercase and unpadded, and no "
                            "other is accepted");
    }
    if (*named == e.address) {
      return refuse(RA, "binding for field `" + e.field + "` declares role " + quoted_debug(e.role) +
                            ", naming itself; a layer overlays a DIFFERENT Track");
    }
    bool found = false;
    mark[at] = ++generation;
    for (size_t p = parent[at], from = at; p != kNone; p = parent[from]) {
      if (nodes[p].address == *named) {
        found = true;
        break;
      }
      from = p;
      if (mark[from] == generation) break;
      mark[from] = generation;
    }
    if (!found) {
      return refuse(RA, "binding for field `" + e.field + "` declares role " + quoted_debug(e.role) +
                            ", but that address is not a proper ancestor of it through the edge/origin relation. "
                            "`role` is a STRUCTURAL claim — the Track this layer overlays — and it is proved by "
                            "ancestry, not by the address existing somewhere in the Manifest and not by matching the "
                            "immediate parent");
    }
  }
  v.generation = generation;
  return {};
}

// Acyclicity and closure. A node met again on the same walk is a cycle; a
// walk stops at a node that an earlier walk made live, since that walk
// reached a root from it.
Result<void, DecodeError> check_closure(Validation& v) {
  const LineageContainer& c = v.c;
  const size_t n = v.nodes.size();
  const std::span<const size_t> parent = v.parent;
  const std::span<size_t> mark = v.mark;
  size_t generation = v.generation;
  std::vector<char> live(n, 0);
  auto walk = [&](size_t from) -> Result<void, DecodeError> {
    size_t p = parent[from];
    if (p == kNone) return {};
    size_t steps = 0;
    mark[from] = ++generation;
    for (; p != kNone; p = parent[from]) {
      from = p;
      if (++steps > n + 1 || mark[from] == generation) return refuse(AC, "the edge relation contains a cycle");
      mark[from] = generation;
      if (live[from]) break;
      live[from] = 1;
    }
    return {};
  };
  for (size_t at = 0; at < c.active.size(); ++at) KV_TRY(walk(at));
  for (size_t i = 0; i < v.claims.size(); ++i) {
    const size_t target = v.claims[i].first;
    if (target >= c.active.size() && !live[target]) {
      return refuse(AC, "backfill claim target for field `" + c.backfill_claims[i].target.field + "` is not live");
    }
  }
  for (const auto& [target, basis] : v.claims) {
    if (!live[basis]) {
      live[basis] = 1;
      KV_TRY(walk(basis));
    }
  }
  for (size_t j = 0; j < c.lineage.size(); ++j) {
    if (!live[c.active.size() + j]) {
      return refuse(AC, "lineage binding for field `" + c.lineage[j].field +
                            "` is not reachable from any active Layer root; provenance is retained because something "
                            "live depends on it");
    }
  }
  v.generation = generation;
  return {};
}

// Each binding's kind word against the kind its modality resolves to.
// `resolution(i, modality)` returns the resolved Track kind of binding i
// (active then lineage) or the failure.
template <class Resolution>
Result<void, DecodeError> check_kinds(const Validation& v, Resolution resolution) {
  for (size_t i = 0; i < v.nodes.size(); ++i) {
    const TrackEntry* e = &v.nodes[i];
    auto kinds = resolution(i, e->modality);
    if (!kinds) {
      return std::unexpected(DecodeError::registry_agreement("modality `" + e->modality +
                                                             "` does not resolve in this Manifest's registry: " +
                                                             kinds.error()->display()));
    }
    std::string_view word = kinds->as_wire_str();
    if (!same_text(word, e->kind)) {
      return std::unexpected(DecodeError::registry_agreement(
          "binding for field `" + e->field + "` declares kind `" + e->kind + "` but modality `" + e->modality +
          "` resolves to `" + std::string(word) + "` in this Manifest's registry"));
    }
  }
  return {};
}

// Registry agreement: every binding's modality resolves, to its kind.
Result<void, DecodeError> check_registry_agreement(const Validation& v, const ManifestFields& registry) {
  KV_TRY(check_registry_declarations(registry));
  // A built-in tag resolves from its class, and a text that is no tag is
  // refused, before any registry is read: both resolve against an empty one.
  // The Manifest's registry is indexed only when a user-defined modality
  // needs it.
  static const ResolvedRegistry kNone = ResolvedRegistry::build({});
  std::optional<ResolvedRegistry> resolved;
  auto resolve = [&](std::string_view modality) -> Result<TrackTypes, RegistrationError> {
    const auto tag = ModalityTag::parse(modality);
    if (!tag) return kNone.resolve(modality);
    if (!tag->is_user_defined()) return kNone.resolve(*tag);
    if (!resolved) resolved.emplace(ResolvedRegistry::build(registry));
    return resolved->resolve(*tag);
  };
  // Bindings share few modalities: each is resolved once, and a run of one
  // modality looks it up once.
  std::map<std::string_view, Result<TrackTypes, RegistrationError>> resolutions;
  const Result<TrackTypes, RegistrationError>* last = nullptr;
  std::string_view last_modality;
  return check_kinds(v, [&](size_t, const std::string& modality) -> Result<TrackKind, const RegistrationError*> {
    if (last == nullptr || !same_text(modality, last_modality)) {
      auto at = resolutions.find(modality);
      if (at == resolutions.end()) at = resolutions.emplace(modality, resolve(modality)).first;
      last = &at->second;
      last_modality = modality;
    }
    if (!*last) return std::unexpected(&last->error());
    return (*last)->first;
  });
}

// The stages before the registry agreement.
Result<void, DecodeError> check_structure(Validation& v) {
  KV_TRY(check_ordering(v));
  KV_TRY(check_binding_sets(v));
  KV_TRY(check_edge_structure(v));
  KV_TRY(check_roles(v));
  KV_TRY(check_closure(v));
  return {};
}

}  // namespace

// The stages in order; the form rules (WireOrType) are checked by the callers,
// which hold the Timelines.
Result<LineageContainer, DecodeError> validate_container(LineageContainer c, const ManifestFields& registry) {
  Validation v(c);
  KV_TRY(check_structure(v));
  KV_TRY(check_registry_agreement(v, registry));
  return c;
}

Result<LineageContainer, DecodeError> validate_resolved_container(LineageContainer c,
                                                                std::span<const TrackKind> kinds) {
  Validation v(c);
  if (kinds.size() != v.nodes.size()) panic("validate_resolved_container: one kind per binding");
  KV_TRY(check_structure(v));
  KV_TRY(check_kinds(v, [&](size_t i, const std::string&) -> Result<TrackKind, const RegistrationError*> {
    return kinds[i];
  }));
  return c;
}

Result<void, DecodeError> check_registry_declarations(const ManifestFields& registry) {
  auto checked = Registry::check_declarations(registry);
  if (!checked) return std::unexpected(DecodeError::registry(checked.error()));
  return {};
}

}  // namespace kelvora::lineage
