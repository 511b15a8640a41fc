// The lineage builder: how every publishing writer assembles a child
// Manifest. A builder starts from the parent Manifest or from a seed of fresh
// Tracks, takes edits (bind, retire or replace an active binding, record a
// backfill claim, patch the registry, enter entity-key mode) and is sealed by
// finish, which prunes the lineage to what the active bindings still need and
// checks the result. Builders never touch storage.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/lineage/manifest.h"
#include "protocol/lineage/registry_patch.h"

namespace kelvora {

// The BindingOrderKey bytes of a binding.
using BindingKey = std::vector<uint8_t>;

// Bytewise, a proper prefix first. Transparent, so maps and sets keyed by
// BindingKey can be searched with a borrowed ByteView.
struct BindingKeyLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }
};

// A binding of the graph and whether it is query-visible.
struct BindingNode {
  TrackEntry entry;
  bool active = false;
  friend bool operator==(const BindingNode&, const BindingNode&) = default;
};

using BindingMap = std::map<BindingKey, BindingNode, BindingKeyLess>;
using BindingKeySet = std::set<BindingKey, BindingKeyLess>;
// Keyed by the child's key.
using EdgeMap = std::map<BindingKey, LayerEdge, BindingKeyLess>;

namespace lineage {

// "<timeline base32>/<field>@<address base32>", the name of a binding in
// error texts.
std::string identity_text(const BindingRef& ref);
std::string identity_text(const TrackEntry& entry);

}  // namespace lineage

// The binding graph of a child Manifest under construction.
struct LineageGraph {
  // Every binding the child may keep, active or lineage; the active ones are
  // flagged, so the active set is always a subset of the bindings.
  BindingMap bindings;
  // One derivation edge per child.
  EdgeMap edges;

  // Adds a new key; an equal entry under the key changes nothing; a differing
  // one is ConflictingNode naming the offered entry.
  Result<void, LineageError> insert_binding(TrackEntry entry);
  // Flags the binding under `key` active (or not); false when no binding has
  // the key.
  bool set_active(ByteView key, bool active = true);
  bool is_active(ByteView key) const;
  // The keys of the active bindings, ascending.
  BindingKeySet active_keys() const;
  // Adds the edge under its child's key; an edge with the same exact parent
  // changes nothing; another exact parent is ConflictingEdge.
  Result<void, LineageError> insert_edge(LayerEdge edge);

  friend bool operator==(const LineageGraph&, const LineageGraph&) = default;
};

// The bindings of a child without parents, made of freshly written Tracks
// (create path, plain ingest checkpoint).
class LineageSeed {
 public:
  // Derivations are (child index, parent index) pairs. Refuses an index out
  // of range (SeedIndexOutOfRange) and an index named active twice
  // (ActiveIndexDuplicate); self-edges and two parents for one child are
  // refused by LineageBuilder::from_seed.
  static Result<LineageSeed, LineageError> create(std::vector<Multihash> timelines, ManifestFields registry,
                                                  ManifestFields extensions, std::optional<CborValue> space_config,
                                                  std::vector<TrackEntry> entries, std::vector<size_t> active,
                                                  std::vector<std::pair<size_t, size_t>> derivations);

  const std::vector<Multihash>& timelines() const { return timelines_; }
  const ManifestFields& registry() const { return registry_; }
  const ManifestFields& extensions() const { return extensions_; }
  const std::optional<CborValue>& space_config() const { return space_config_; }
  const std::vector<TrackEntry>& entries() const { return entries_; }
  const std::vector<size_t>& active() const { return active_; }
  const std::vector<std::pair<size_t, size_t>>& derivations() const { return derivations_; }

 private:
  friend class LineageBuilder;
  LineageSeed() = default;

  std::vector<Multihash> timelines_;
  ManifestFields registry_;
  ManifestFields extensions_;
  std::optional<CborValue> space_config_;
  std::vector<TrackEntry> entries_;
  std::vector<size_t> active_;
  std::vector<std::pair<size_t, size_t>> derivations_;
};

class LineageBuilder;

namespace lineage {
Result<LineageBuilder, LineageError> backfill_succession(LineageBuilder builder, BackfillClaim claim);
Result<LineageBuilder, LineageError> entity_key_mode(LineageBuilder builder, const Multihash& index);
}  // namespace lineage

// A child Manifest under construction. Every edit consumes the builder and
// returns it, or a LineageError; after a failed edit the builder is gone.
class LineageBuilder {
 public:
  // Every member, for writers that assemble a builder themselves (the union
  // merge).
  struct Parts {
    std::string writer;
    uint64_t ts = 0;
    std::optional<CborValue> space_config;
    std::vector<BackfillClaim> backfill_claims;
    std::vector<OriginClaim> origins;
    std::vector<Multihash> parents;
    // May hold a Timeline twice; finish sorts and de-duplicates.
    std::vector<Multihash> timelines;
    ManifestFields registry;
    ManifestFields extensions;
    std::vector<BindingRef> seeds;
    LineageGraph graph;
    LineageForm form = LineageForm::V1;
  };

  // A child of a Manifest in a lineage form (a Legacy or Paged parent is a
  // caller bug and panics). The registry is validated first.
  static Result<LineageBuilder, LineageError> from_parent(const VerifiedParent& parent, std::string writer,
                                                          uint64_t ts);
  // A child without parents, form lineage-v1; every seeded entry must survive
  // sealing.
  static Result<LineageBuilder, LineageError> from_seed(LineageSeed seed, std::string writer, uint64_t ts);
  // Panics when a binding or an edge is filed under another key.
  static LineageBuilder from_parts(Parts parts);

  // Binds `entry` as active, role "base" without an exact parent, else
  // "layer-of:" and the parent's Track address, recording the layer edge.
  // The parent must be bound (ParentAbsent); a new Timeline is appended.
  Result<LineageBuilder, LineageError> add_active_binding(TrackEntry entry,
                                                          std::optional<BindingRef> exact_parent = std::nullopt) &&;
  // Retires an active binding; its entry stays for sealing to keep or drop.
  Result<LineageBuilder, LineageError> remove_active_binding(const BindingRef& ref) &&;
  // Makes `entry` active in place of `old`. The new binding inherits the old
  // one's role whatever exact parent is given; backfill claims aimed at the
  // old binding follow the new one.
  Result<LineageBuilder, LineageError> replace_active_binding(const BindingRef& old, TrackEntry entry,
                                                              std::optional<BindingRef> exact_parent = std::nullopt) &&;
  // Applies the patch to the registry and revalidates it.
  Result<LineageBuilder, LineageError> apply_registry_patch(RegistryPatch patch) &&;
  // Replaces bindings, active set and edges: `bindings` (in any order) by the
  // insertion rules, `active` keys that must each name one of them, then the
  // edges, whose exact parents must be among them. Claims, origins, seeds and
  // Timelines are left as they are.
  Result<LineageBuilder, LineageError> reseed(std::vector<TrackEntry> bindings, const BindingKeySet& active,
                                              std::vector<LayerEdge> edges) &&;
  // Seals the child Manifest.
  Result<Manifest, LineageError> finish() &&;

  void set_origins(std::vector<OriginClaim> origins) { parts_.origins = std::move(origins); }
  void set_form(LineageForm form) { parts_.form = form; }
  void set_seeds(std::vector<BindingRef> seeds) { parts_.seeds = std::move(seeds); }

  const std::string& writer() const { return parts_.writer; }
  uint64_t ts() const { return parts_.ts; }
  const std::optional<CborValue>& space_config() const { return parts_.space_config; }
  const std::vector<BackfillClaim>& backfill_claims() const { return parts_.backfill_claims; }
  const std::vector<OriginClaim>& origins() const { return parts_.origins; }
  const std::vector<Multihash>& parents() const { return parts_.parents; }
  const std::vector<Multihash>& timelines() const { return parts_.timelines; }
  const ManifestFields& registry() const { return parts_.registry; }
  const ManifestFields& extensions() const { return parts_.extensions; }
  const std::vector<BindingRef>& seeds() const { return parts_.seeds; }
  const LineageGraph& graph() const { return parts_.graph; }
  const BindingMap& bindings() const { return parts_.graph.bindings; }
  bool is_active(const BindingRef& ref) const { return parts_.graph.is_active(BindingOrderKey::of(ref)); }
  BindingKeySet active_keys() const { return parts_.graph.active_keys(); }
  const EdgeMap& edges() const { return parts_.graph.edges; }
  LineageForm form() const { return parts_.form; }

 private:
  friend Result<LineageBuilder, LineageError> lineage::backfill_succession(LineageBuilder, BackfillClaim);
  friend Result<LineageBuilder, LineageError> lineage::entity_key_mode(LineageBuilder, const Multihash&);
  LineageBuilder() = default;

  void add_timeline(const Multihash& timeline);
  // Steps shared by add and replace: parent check, edge, Timeline, binding,
  // active key.
  Result<void, LineageError> bind_active(TrackEntry entry, const std::optional<BindingRef>& exact_parent);

  Parts parts_;
  // The Timelines of parts_.timelines, which add_timeline keeps free of
  // repeats.
  std::set<Multihash> timeline_set_;
};

namespace lineage {

// "layer-of:" followed by the base32 text of a Track address.
std::string layer_of(const Multihash& address);

// The first of the `active` entries, in listed order, whose (timeline,
// field) an earlier one has; the check of LineageBuilder::from_seed.
const TrackEntry* first_logical_repeat(const std::vector<TrackEntry>& entries, const std::vector<size_t>& active);

// Binds `entry` as an active binding: role "base" without a parent, else a
// layer of the parent (role from the parent's Track address, layer edge
// recorded). LineageBuilder::add_active_binding.
Result<LineageBuilder, LineageError> layer_role(LineageBuilder builder, TrackEntry entry,
                                                std::optional<BindingRef> parent = std::nullopt);
Result<LineageBuilder, LineageError> layer_role(LineageBuilder builder, TrackEntry entry, const TrackEntry& parent);

// A copy of a Manifest binding as a new TrackEntry, its modality, kind and
// coverage checked as TrackEntry::create and with_kind check them; the role
// is copied. A view without a field (a Legacy entry) cannot be bound and is
// refused at WireOrType.
Result<TrackEntry, LineageError> new_track_entry(const TrackEntry& binding);
Result<TrackEntry, LineageError> new_track_entry(const TrackEntryView& binding);

// LineageBuilder::from_parent, then replace_active_binding.
Result<LineageBuilder, LineageError> child_replacing_binding(const VerifiedParent& parent, const BindingRef& old,
                                                             TrackEntry entry, std::optional<BindingRef> exact_parent,
                                                             std::string writer, uint64_t ts);

// Records a backfill claim, replacing any claim on the same target; claims
// stay ordered by target key. Moves lineage-v1 to lineage-v2; refused on
// lineage-v5.
Result<LineageBuilder, LineageError> backfill_succession(LineageBuilder builder, BackfillClaim claim);

// Binds the entity-key index under `kelvora.entity_keys` and moves the form
// to lineage-v4; refused on lineage-v5.
Result<LineageBuilder, LineageError> entity_key_mode(LineageBuilder builder, const Multihash& index);

}  // namespace lineage
}  // namespace kelvora
