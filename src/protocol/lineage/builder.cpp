/*
 * Assembles a child Manifest under construction: a graph of bindings with active flags and layer
 * edges, plus claims, registry and Timelines. A builder starts from a verified parent, a seed or
 * ready-made parts, and edits then chain by moving it from call to call. Except in from_parts,
 * bindings and edges enter through insert_keyed and insert_edge_keyed, which refuse a differing
 * value under an existing key. Being active is a flag on the stored binding, set after the insert,
 * so retired and replaced bindings stay in the graph. Claims are sorted again by target key
 * whenever an edit adds or retargets one.
 */
#include "protocol/lineage/builder.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "core/panic.h"

namespace kelvora {

namespace lineage {

std::string identity_text(const BindingRef& ref) {
  return ref.timeline.to_base32() + "/" + ref.field + "@" + ref.address.to_base32();
}

std::string identity_text(const TrackEntry& entry) {
  return entry.timeline.to_base32() + "/" + entry.field + "@" + entry.address.to_base32();
}

std::string layer_of(const Multihash& address) { return "layer-of:" + address.to_base32(); }

// Works in two passes: a cheap walk that settles the sorted case without allocating, then a set
// for any other order. Each index in `active` must be below entries.size(), which
// LineageSeed::create has checked for from_seed. The result points into `entries`, so it must be
// used before they are moved or changed.
const TrackEntry* first_logical_repeat(const std::vector<TrackEntry>& entries, const std::vector<size_t>& active) {
  // Listed in increasing (timeline, field) order they cannot repeat.
  auto logical_less = [&entries](size_t a, size_t b) {
    const TrackEntry& x = entries[a];
    const TrackEntry& y = entries[b];
    // The field decides only when the timelines are equal. Two equal pairs compare as not less, so
    // a repeat also ends the increasing run and reaches the set below.
    if (const auto c = x.timeline <=> y.timeline; c != 0) return c < 0;
    return std::string_view(x.field) < std::string_view(y.field);
  };
  bool increasing = true;
  for (size_t i = 1; i < active.size() && increasing; ++i) increasing = logical_less(active[i - 1], active[i]);
  if (increasing) return nullptr;
  // The views borrow the field text from `entries`, which must stay unchanged while the set is in
  // use.
  std::set<std::pair<Multihash, std::string_view>> logical;
  for (size_t index : active) {
    // A failed emplace means an earlier active entry has the same timeline and field; modality and
    // address play no part. With pairs B, A, B the walk stops at once, and the set then returns
    // the third entry.
    if (!logical.emplace(entries[index].timeline, entries[index].field).second) return &entries[index];
  }
  return nullptr;
}

}  // namespace lineage

namespace {

constexpr std::string_view kEntityKeys = "kelvora.entity_keys";

// Wraps a message as a validation error at the WireOrType stage. Used here for entries without a
// field and for edits that lineage-v5 does not support.
std::unexpected<LineageError> wire_refusal(std::string detail) {
  using lineage::DecodeError;
  return std::unexpected(
      LineageError::validation(DecodeError::at_stage(lineage::ValidationStage::WireOrType, std::move(detail))));
}

// The identity text of a binding known only by its key: timeline ‖ 0 ‖ field
// ‖ 0 ‖ modality ‖ 0 ‖ address.
std::string identity_of_key(ByteView key) {
  constexpr size_t n = Multihash::kLength;
  // Two addresses and three zero separators are the least a key can hold, with field and modality
  // both empty. The test also keeps the length passed to subspan below from wrapping around.
  if (key.size() < 2 * n + 3) return "?";
  auto timeline = Multihash::from_bytes(key.first(n));
  auto address = Multihash::from_bytes(key.last(n));
  // Leaves the field, a zero, the modality and a zero. For field "ab" and modality "c" the key has
  // 2n + 6 bytes, rest is the 5 bytes from n + 1, and the first zero is found at 2, giving "ab".
  ByteView rest = key.subspan(n + 1, key.size() - 2 * n - 1);
  const size_t end = std::find(rest.begin(), rest.end(), uint8_t{0}) - rest.begin();
  std::string field(reinterpret_cast<const char*>(rest.data()), end);
  return (timeline ? timeline->to_base32() : "?") + "/" + field + "@" + (address ? address->to_base32() : "?");
}

// Binding insert under a key already computed for the entry; returns the
// binding's place. Keys arriving in ascending order are appended without a
// search.
Result<BindingMap::iterator, LineageError> insert_keyed(BindingMap& bindings, BindingKey key, TrackEntry entry) {
  const BindingKeyLess less;
  // Strictly above the last key means the key is new, so no equality test is needed. An equal key
  // falls through to the search.
  if (bindings.empty() || less(std::prev(bindings.end())->first, key)) {
    return bindings.emplace_hint(bindings.end(), std::move(key), BindingNode{std::move(entry)});
  }
  auto it = bindings.lower_bound(key);
  // lower_bound gives the first key not less than `key`; if `key` is not less than it either, the
  // two are equal.
  if (it != bindings.end() && !less(key, it->first)) {
    // An equal entry returns the stored place with its active flag untouched, so inserting a
    // binding again never retires it.
    if (it->second.entry == entry) return it;
    return std::unexpected(LineageError::conflicting_node(lineage::identity_text(entry)));
  }
  // `it` is the first greater key, which is the exact hint for the new node. A new binding starts
  // inactive; callers that want it active set the flag through the returned iterator.
  return bindings.emplace_hint(it, std::move(key), BindingNode{std::move(entry)});
}

// Stable sort of claims by target key, keys computed once.
void sort_claims(std::vector<BackfillClaim>& claims) {
  std::vector<std::pair<BindingKey, size_t>> order;
  order.reserve(claims.size());
  for (size_t i = 0; i < claims.size(); ++i) order.emplace_back(BindingOrderKey::of(claims[i].target), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return BindingKeyLess{}(a.first, b.first); });
  std::vector<BackfillClaim> sorted;
  sorted.reserve(claims.size());
  for (const auto& [key, i] : order) sorted.push_back(std::move(claims[i]));
  claims = std::move(sorted);
}

// Edge insert under the child's key.
Result<void, LineageError> insert_edge_keyed(EdgeMap& edges, BindingKey child_key, LayerEdge edge) {
  if (edges.empty() || BindingKeyLess{}(std::prev(edges.end())->first, child_key)) {
    edges.emplace_hint(edges.end(), std::move(child_key), std::move(edge));
    return {};
  }
  auto it = edges.lower_bound(child_key);
  if (it != edges.end() && !BindingKeyLess{}(child_key, it->first)) {
    if (it->second.exact_parent == edge.exact_parent) return {};
    return std::unexpected(LineageError::conflicting_edge(lineage::identity_text(edge.child)));
  }
  edges.emplace_hint(it, std::move(child_key), std::move(edge));
  return {};
}

}  // namespace

Result<void, LineageError> LineageGraph::insert_binding(TrackEntry entry) {
  BindingKey key = BindingOrderKey::of(entry);
  // The iterator is dropped, so a new binding stays inactive until set_active or a builder edit
  // flags it.
  KV_TRY(insert_keyed(bindings, std::move(key), std::move(entry)));
  return {};
}

bool LineageGraph::set_active(ByteView key, bool active) {
  auto it = bindings.find(key);
  if (it == bindings.end()) return false;
  it->second.active = active;
  return true;
}

bool LineageGraph::is_active(ByteView key) const {
  auto it = bindings.find(key);
  return it != bindings.end() && it->second.active;
}

BindingKeySet LineageGraph::active_keys() const {
  BindingKeySet out;
  for (const auto& [key, node] : bindings) {
    // The map is walked in ascending key order under the same comparator as the set, so every key
    // belongs at the end.
    if (node.active) out.emplace_hint(out.end(), key);
  }
  return out;
}

Result<void, LineageError> LineageGraph::insert_edge(LayerEdge edge) {
  BindingKey key = BindingOrderKey::of(edge.child);
  return insert_edge_keyed(edges, std::move(key), std::move(edge));
}

// ---------------------------------------------------------------------------
// Seed

Result<LineageSeed, LineageError> LineageSeed::create(std::vector<Multihash> timelines, ManifestFields registry,
                                                      ManifestFields extensions,
                                                      std::optional<CborValue> space_config,
                                                      std::vector<TrackEntry> entries, std::vector<size_t> active,
                                                      std::vector<std::pair<size_t, size_t>> derivations) {
  const size_t len = entries.size();
  // Marks the indices already listed as active, to find a repeat in one pass. Active indices are
  // checked before derivations, so an error among them is reported first.
  std::vector<bool> named(len);
  for (size_t index : active) {
    // Valid indices run from 0 to len - 1: with 3 entries, index 3 is refused, and with no entries
    // every index is.
    if (index >= len) return std::unexpected(LineageError::seed_index_out_of_range(index, len));
    if (named[index]) return std::unexpected(LineageError::active_index_duplicate(index));
    named[index] = true;
  }
  for (const auto& [child, parent] : derivations) {
    if (child >= len) return std::unexpected(LineageError::seed_index_out_of_range(child, len));
    if (parent >= len) return std::unexpected(LineageError::seed_index_out_of_range(parent, len));
  }
  // The constructor is private and this is where a seed gets its contents, so from_seed can use
  // the indices without checking their range again.
  LineageSeed seed;
  seed.timelines_ = std::move(timelines);
  seed.registry_ = std::move(registry);
  seed.extensions_ = std::move(extensions);
  seed.space_config_ = std::move(space_config);
  seed.entries_ = std::move(entries);
  seed.active_ = std::move(active);
  seed.derivations_ = std::move(derivations);
  return seed;
}

// ---------------------------------------------------------------------------
// Starting points

Result<LineageBuilder, LineageError> LineageBuilder::from_parent(const VerifiedParent& parent, std::string writer,
                                                                 uint64_t ts) {
  // A missing Manifest or lineage container is a caller error and panics; bad content in the
  // parent comes back as a LineageError.
  if (!parent.manifest) panic("LineageBuilder::from_parent: no Manifest");
  const Manifest& m = *parent.manifest;
  const LineageContainer* c = m.tracks.as_lineage();
  if (c == nullptr) panic("LineageBuilder::from_parent: the parent has no lineage container");

  LineageBuilder b;
  b.parts_.registry = KV_TRY(Registry::validate(m.registry));
  // A stored container lists each part in key order, so most inserts land at
  // the end of their map.
  for (const TrackEntry& e : c->active) {
    auto at = KV_TRY(insert_keyed(b.parts_.graph.bindings, BindingOrderKey::of(e), e));
    at->second.active = true;
  }
  // Lineage entries go in after the active ones. One equal to an active binding leaves that
  // binding active, and a differing one under the same key is ConflictingNode.
  for (const TrackEntry& e : c->lineage) KV_TRY(b.parts_.graph.insert_binding(e));
  for (const LayerEdge& e : c->edges) KV_TRY(b.parts_.graph.insert_edge(e));
  b.parts_.backfill_claims = c->backfill_claims;
  b.parts_.origins = c->origins;
  b.parts_.form = c->form;
  // Goes through add_timeline rather than a plain copy so that timeline_set_ is filled too; later
  // edits rely on it to recognise Timelines already listed.
  for (const Multihash& t : m.timelines) b.add_timeline(t);
  b.parts_.extensions = m.extensions;
  b.parts_.space_config = m.space_config;
  // The parent's address becomes the child's single parent. Seeds stay empty on this path, unlike
  // in from_seed.
  b.parts_.parents = {parent.address};
  b.parts_.writer = std::move(writer);
  b.parts_.ts = ts;
  return b;
}

Result<LineageBuilder, LineageError> LineageBuilder::from_seed(LineageSeed seed, std::string writer, uint64_t ts) {
  std::vector<TrackEntry>& entries = seed.entries_;
  const size_t n = entries.size();

  std::vector<std::optional<size_t>> parent_of(n);
  for (const auto& [child, parent] : seed.derivations_) {
    if (child == parent) return std::unexpected(LineageError::seed_self_edge(child));
    // Listing the same (child, parent) pair twice is refused as well, since only the presence of a
    // parent is tested, not whether it differs.
    if (parent_of[child]) return std::unexpected(LineageError::seed_child_has_two_parents(child));
    parent_of[child] = parent;
  }
  for (size_t i = 0; i < n; ++i) {
    // Roles are overwritten from the derivations, whatever the caller had set. This must come
    // before the inserts, because the whole entry, role included, is moved into the graph there.
    entries[i].role = parent_of[i] ? lineage::layer_of(entries[*parent_of[i]].address) : "base";
  }

  LineageBuilder b;
  std::vector<BindingKey> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = BindingOrderKey::of(entries[i]);
  // Must run while `entries` is intact, since the returned pointer and its field refer into it.
  if (const TrackEntry* e = lineage::first_logical_repeat(entries, seed.active_)) {
    return std::unexpected(LineageError::active_logical_collision(e->field));
  }

  b.parts_.seeds.reserve(n);
  // Seed references are taken here, and the edges just below, because both read entries that the
  // insert loop moves from.
  for (const TrackEntry& e : entries) b.parts_.seeds.push_back(e.ref());

  std::vector<LayerEdge> edges;
  for (size_t i = 0; i < n; ++i) {
    if (parent_of[i]) edges.push_back(LayerEdge{entries[i].ref(), entries[*parent_of[i]].ref()});
  }
  // Each key moves into the map; the active flags are set through the places
  // the inserts return, without a second search.
  std::vector<BindingMap::iterator> at(n);
  for (size_t i = 0; i < n; ++i) {
    at[i] = KV_TRY(insert_keyed(b.parts_.graph.bindings, std::move(keys[i]), std::move(entries[i])));
  }
  for (size_t index : seed.active_) at[index]->second.active = true;
  for (LayerEdge& e : edges) KV_TRY(b.parts_.graph.insert_edge(std::move(e)));

  for (const Multihash& t : seed.timelines_) b.add_timeline(t);
  b.parts_.registry = std::move(seed.registry_);
  b.parts_.extensions = std::move(seed.extensions_);
  b.parts_.space_config = std::move(seed.space_config_);
  b.parts_.form = LineageForm::V1;
  b.parts_.writer = std::move(writer);
  b.parts_.ts = ts;
  return b;
}

LineageBuilder LineageBuilder::from_parts(Parts parts) {
  for (const auto& [key, node] : parts.graph.bindings) {
    // Lookups compute the key from a binding or edge child, so a misfiled node could never be
    // found. Checking here protects every later find and insert.
    if (key != BindingOrderKey::of(node.entry)) panic("LineageBuilder::from_parts: a binding is filed under another key");
  }
  for (const auto& [key, edge] : parts.graph.edges) {
    if (key != BindingOrderKey::of(edge.child)) panic("LineageBuilder::from_parts: an edge is filed under another key");
  }
  LineageBuilder b;
  b.parts_ = std::move(parts);
  // Only the set drops repeats; a Timeline listed twice in the given parts stays twice in the
  // list. It is read from b.parts_ because `parts` has already been moved.
  b.timeline_set_.insert(b.parts_.timelines.begin(), b.parts_.timelines.end());
  return b;
}

// ---------------------------------------------------------------------------
// Edits

void LineageBuilder::add_timeline(const Multihash& timeline) {
  // The set decides whether the Timeline is new, and the vector keeps the order of first
  // appearance. Both must change together.
  if (timeline_set_.insert(timeline).second) parts_.timelines.push_back(timeline);
}

Result<void, LineageError> LineageBuilder::bind_active(TrackEntry entry,
                                                       const std::optional<BindingRef>& exact_parent) {
  BindingKey key = BindingOrderKey::of(entry);
  if (exact_parent) {
    if (!parts_.graph.bindings.contains(BindingOrderKey::of(*exact_parent))) {
      return std::unexpected(LineageError::parent_absent(lineage::identity_text(*exact_parent)));
    }
    // The key is copied here because the binding insert below still needs it. The edge and the
    // Timeline are recorded first, since that insert moves the entry away.
    KV_TRY(insert_edge_keyed(parts_.graph.edges, key, LayerEdge{entry.ref(), *exact_parent}));
  }
  add_timeline(entry.timeline);
  // Binding an entry already in the graph, such as one retired earlier, finds its place and
  // activates it again. It must equal the stored entry, or the insert is refused.
  auto at = KV_TRY(insert_keyed(parts_.graph.bindings, std::move(key), std::move(entry)));
  at->second.active = true;
  return {};
}

Result<LineageBuilder, LineageError> LineageBuilder::add_active_binding(TrackEntry entry,
                                                                        std::optional<BindingRef> exact_parent) && {
  entry.role = exact_parent ? lineage::layer_of(exact_parent->address) : "base";
  KV_TRY(bind_active(std::move(entry), exact_parent));
  return std::move(*this);
}

Result<LineageBuilder, LineageError> LineageBuilder::remove_active_binding(const BindingRef& ref) && {
  auto it = parts_.graph.bindings.find(BindingOrderKey::of(ref));
  if (it == parts_.graph.bindings.end() || !it->second.active) {
    return std::unexpected(LineageError::active_binding_absent("remove_active_binding", lineage::identity_text(ref)));
  }
  // Clears only the flag. The entry and its edge remain, so bindings derived from it can still
  // name it as their exact parent.
  it->second.active = false;
  return std::move(*this);
}

Result<LineageBuilder, LineageError> LineageBuilder::replace_active_binding(const BindingRef& old, TrackEntry entry,
                                                                            std::optional<BindingRef> exact_parent) && {
  constexpr std::string_view kOperation = "replace_active_binding";
  const BindingKey old_key = BindingOrderKey::of(old);
  auto it = parts_.graph.bindings.find(old_key);
  if (it == parts_.graph.bindings.end()) {
    return std::unexpected(LineageError::active_binding_absent(std::string(kOperation), lineage::identity_text(old)));
  }
  // The role must be set before bind_active, which stores the entry as it is. With an exact
  // parent, the edge records that parent while the role remains the old binding's.
  entry.role = it->second.entry.role;
  // Taken before the entry is moved into bind_active, and after this point used as the new target
  // of claims.
  const BindingRef new_ref = entry.ref();
  bool retargeted = false;
  for (BackfillClaim& claim : parts_.backfill_claims) {
    if (claim.target == old) {
      claim.target = new_ref;
      retargeted = true;
    }
  }
  // The container lists claims by target key; a new target may sort
  // elsewhere, and left in place it would make the child unpublishable.
  if (retargeted) sort_claims(parts_.backfill_claims);
  if (!it->second.active) {
    return std::unexpected(LineageError::active_binding_absent(std::string(kOperation), lineage::identity_text(old)));
  }
  // The old binding is retired before the new one is bound. If both have the same key and equal
  // entries, the flag is cleared and then set again; the reverse order would leave the binding
  // inactive.
  it->second.active = false;
  KV_TRY(bind_active(std::move(entry), exact_parent));
  return std::move(*this);
}

Result<LineageBuilder, LineageError> LineageBuilder::apply_registry_patch(RegistryPatch patch) && {
  // The patch consumes the current registry, and the result is stored back only after validation
  // succeeds.
  RegistryEntries patched = KV_TRY(RegistryPatch::apply(std::move(parts_.registry), std::move(patch)));
  parts_.registry = KV_TRY(Registry::validate(std::move(patched)));
  return std::move(*this);
}

Result<LineageBuilder, LineageError> LineageBuilder::reseed(std::vector<TrackEntry> bindings,
                                                            const BindingKeySet& active,
                                                            std::vector<LayerEdge> edges) && {
  // The new graph is built aside and swapped in at the end, so parts_.graph is untouched if any
  // step is refused.
  LineageGraph graph;
  for (TrackEntry& e : bindings) KV_TRY(graph.insert_binding(std::move(e)));
  // Its views point at fields inside the graph's map nodes, which do not move when other nodes are
  // inserted.
  std::set<std::pair<Multihash, std::string_view>> logical;
  for (const BindingKey& key : active) {
    auto it = graph.bindings.find(key);
    if (it == graph.bindings.end()) {
      return std::unexpected(LineageError::active_binding_absent("reseed", identity_of_key(key)));
    }
    // Two active keys may differ in modality or address and still share a timeline and field; that
    // pair is refused as a collision.
    if (!logical.emplace(it->second.entry.timeline, it->second.entry.field).second) {
      return std::unexpected(LineageError::active_logical_collision(it->second.entry.field));
    }
    it->second.active = true;
  }
  for (LayerEdge& e : edges) {
    // All bindings are already in place here, so edges may come in any order. A parent has to be
    // bound but need not be active.
    if (!graph.bindings.contains(BindingOrderKey::of(e.exact_parent))) {
      return std::unexpected(LineageError::parent_absent(lineage::identity_text(e.exact_parent)));
    }
    KV_TRY(graph.insert_edge(std::move(e)));
  }
  parts_.graph = std::move(graph);
  return std::move(*this);
}

// ---------------------------------------------------------------------------
// Free operations

namespace lineage {

Result<LineageBuilder, LineageError> layer_role(LineageBuilder builder, TrackEntry entry,
                                                std::optional<BindingRef> parent) {
  return std::move(builder).add_active_binding(std::move(entry), std::move(parent));
}

Result<LineageBuilder, LineageError> layer_role(LineageBuilder builder, TrackEntry entry, const TrackEntry& parent) {
  return std::move(builder).add_active_binding(std::move(entry), parent.ref());
}

Result<TrackEntry, LineageError> new_track_entry(const TrackEntry& binding) {
  TrackEntry entry = KV_TRY(TrackEntry::create(binding.timeline, binding.field, binding.modality, binding.address));
  entry = KV_TRY(std::move(entry).with_kind(binding.kind, binding.coverage.first, binding.coverage.second));
  // Copied last because create and with_kind are not given the role.
  entry.role = binding.role;
  return entry;
}

Result<TrackEntry, LineageError> new_track_entry(const TrackEntryView& binding) {
  // Without a field no binding key can be formed, so this is refused before the field is
  // dereferenced below.
  if (!binding.field) return wire_refusal("a Track entry without a field cannot be bound in a lineage container");
  // The view only borrows its text, so each string is copied into the entry, which may then
  // outlive the view.
  TrackEntry entry = KV_TRY(TrackEntry::create(*binding.timeline, std::string(*binding.field),
                                               std::string(binding.modality), *binding.address));
  entry = KV_TRY(std::move(entry).with_kind(std::string(binding.kind), binding.coverage.first,
                                            binding.coverage.second));
  entry.role = std::string(binding.role);
  return entry;
}

Result<LineageBuilder, LineageError> child_replacing_binding(const VerifiedParent& parent, const BindingRef& old,
                                                             TrackEntry entry, std::optional<BindingRef> exact_parent,
                                                             std::string writer, uint64_t ts) {
  LineageBuilder builder = KV_TRY(LineageBuilder::from_parent(parent, std::move(writer), ts));
  return std::move(builder).replace_active_binding(old, std::move(entry), std::move(exact_parent));
}

Result<LineageBuilder, LineageError> backfill_succession(LineageBuilder builder, BackfillClaim claim) {
  // Forms only move forward: v1 becomes v2, v2 and v4 stay as they are, and v5 is refused before
  // any claim changes.
  switch (builder.parts_.form) {
    case LineageForm::V5: return wire_refusal("backfill with indexed epochs is not supported");
    case LineageForm::V4: break;
    case LineageForm::V1:
    case LineageForm::V2: builder.parts_.form = LineageForm::V2; break;
  }
  auto& claims = builder.parts_.backfill_claims;
  // Removing claims on the same target before adding the new one leaves exactly one claim for that
  // target, even if several were present.
  std::erase_if(claims, [&](const BackfillClaim& c) { return c.target == claim.target; });
  claims.push_back(std::move(claim));
  sort_claims(claims);
  return builder;
}

Result<LineageBuilder, LineageError> entity_key_mode(LineageBuilder builder, const Multihash& index) {
  if (builder.parts_.form == LineageForm::V5)
    return wire_refusal("entity-key mode with indexed epochs is not supported");
  // Any accepted form becomes v4, including one already there. Since backfill_succession keeps v4,
  // the two operations can be applied in either order and end in v4.
  builder.parts_.form = LineageForm::V4;
  RegistryEntries upserts;
  // The registry value is the index address as a CBOR byte string, not its base32 text. It goes
  // through apply_registry_patch, so the patched registry is validated like any other.
  upserts.emplace_back(std::string(kEntityKeys), CborValue::bytes(index.as_bytes()));
  RegistryPatch patch = KV_TRY(RegistryPatch::create(std::move(upserts), {}));
  return std::move(builder).apply_registry_patch(std::move(patch));
}

}  // namespace lineage
}  // namespace kelvora
