#include "protocol/lineage/checkpoint.h"

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/modality.h"
#include "core/panic.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/manifest_bytes.h"
#include "protocol/lineage/seal.h"
#include "protocol/lineage/validate.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/video_item.h"
#include "protocol/vector/spatial_index.h"

namespace kelvora {

namespace product_key {
bool matches_unprefixed(std::string_view a, std::string_view b) { return algorithm_name_eq(a, b); }
}  // namespace product_key

void fmt_debug(Formatter& f, CheckpointClass c) {
  switch (c) {
    case CheckpointClass::Scalar: f.write("Scalar"); break;
    case CheckpointClass::VideoItem: f.write("VideoItem"); break;
    case CheckpointClass::IvfEmbedding: f.write("IvfEmbedding"); break;
  }
}

void LineageCheckpoint::fmt_debug(Formatter& f) const {
  f.debug_struct("LineageCheckpoint")
      .field("manifest", manifest)
      .field("manifest_bytes", manifest_bytes)
      .field("source_container_bytes", source_container_bytes)
      .field("checkpoint_container_bytes", checkpoint_container_bytes)
      .field("released_lineage_bindings", released_lineage_bindings)
      .field("source_edges", source_edges)
      .field("source", source)
      .field("checkpoint", checkpoint)
      .finish();
}

namespace checkpoint {

namespace {

constexpr std::string_view kIvfCosine = "kelvora.ivf-cosine";
constexpr std::string_view kLayerOf = "layer-of:";

constexpr std::string_view kPlainForm = "only plain lineage-v1 is supported";
constexpr std::string_view kIndexedForm = "indexed checkpoint requires plain v1/v5 without extensions";

std::unexpected<CheckpointError> unsupported(std::string detail) {
  return std::unexpected(CheckpointError::unsupported(std::move(detail)));
}

bool is_schema_key(std::string_view key) { return product_key::matches_unprefixed(key, registry::kSchemaKey); }

// The source's lineage container. The ingest side may hand over any form;
// the planners' writer handles only lineage containers, so a Legacy or Paged
// source is refused with the planner's form text before anything else, and
// never reaches the encoder or the builder.
Result<const LineageContainer*, CheckpointError> lineage_source(const std::shared_ptr<const Manifest>& manifest,
                                                                std::string_view planner, std::string_view form_text) {
  if (!manifest) panic(std::string(planner) + ": no Manifest");
  const LineageContainer* c = manifest->tracks.as_lineage();
  if (c == nullptr) return unsupported(std::string(form_text));
  return c;
}

// The source after the address check (what Manifest::verify_address checks,
// with its errors), with its container's encoded length and, when it has
// neither open fields nor space_config, its registry's canonical bytes.
struct StoredSource {
  VerifiedParent parent;
  uint64_t container_len = 0;
  std::optional<std::vector<uint8_t>> registry_bytes;
};

// The source's canonical bytes, those of Manifest::encode, and the parts of
// them the planners use again.
Result<std::vector<uint8_t>, LineageEncodeError> encode_source(const Manifest& m, StoredSource& out) {
  const LineageContainer* c = m.tracks.as_lineage();
  if (c == nullptr || !m.extensions.empty() || m.space_config) {
    if (c != nullptr) out.container_len = lineage::container_len(*c);
    return m.encode();
  }
  KV_TRY(m.check_open_values());
  out.container_len = lineage::container_len(*c);
  const std::vector<uint8_t>& registry =
      out.registry_bytes.emplace(KV_TRY(manifest_bytes::encode_registry(m.registry)));
  return manifest_bytes::write_fixed({m.ts, m.writer, m.parents, m.timelines}, *c, out.container_len, registry);
}

Result<StoredSource, LineageError> verify_source(std::shared_ptr<const Manifest> manifest, const Multihash& expected) {
  StoredSource out{VerifiedParent{manifest, expected}, 0, std::nullopt};
  auto bytes = encode_source(*manifest, out);
  if (!bytes) return std::unexpected(LineageError::encode(std::move(bytes).error()));
  const Multihash actual = Multihash::hash_bytes(*bytes);
  if (actual != expected) {
    return std::unexpected(LineageError::parent_hash_mismatch(expected.to_base32(), actual.to_base32()));
  }
  return out;
}

// The canonical bytes of a checkpoint whose registry is the source's (and
// has passed encoding with it): the source's registry bytes are written in.
// Encoded by Manifest::encode where the checkpoint has open fields or
// space_config, or the source's registry bytes were not kept.
Result<std::vector<uint8_t>, LineageEncodeError> encode_checkpoint(const Manifest& checkpoint,
                                                                   const StoredSource& source,
                                                                   uint64_t checkpoint_len) {
  const LineageContainer* container = checkpoint.tracks.as_lineage();
  if (!source.registry_bytes || container == nullptr || !checkpoint.extensions.empty() || checkpoint.space_config) {
    return checkpoint.encode();
  }
  return manifest_bytes::write_fixed({checkpoint.ts, checkpoint.writer, checkpoint.parents, checkpoint.timelines},
                                     *container, checkpoint_len, *source.registry_bytes);
}

// The final steps of both planners, for a checkpoint whose registry is the
// source's (Registry::validate returns it unchanged).
Result<LineageCheckpoint, CheckpointError> finalize(Manifest checkpoint, const StoredSource& source, uint64_t released,
                                                    uint64_t edges) {
  // The sealed checkpoint has a lineage container, and so has the source
  // (the planners refuse other forms first): their lengths cannot fail.
  const LineageContainer* sealed = checkpoint.tracks.as_lineage();
  if (sealed == nullptr) panic("ingest checkpoint: the sealed checkpoint has no lineage container");
  const uint64_t checkpoint_len = lineage::container_len(*sealed);
  auto bytes = encode_checkpoint(checkpoint, source, checkpoint_len);
  if (!bytes) return std::unexpected(CheckpointError::encoding(bytes.error().display()));
  const Multihash address = Multihash::hash_bytes(*bytes);
  return LineageCheckpoint{std::move(checkpoint), std::move(*bytes), source.container_len, checkpoint_len,
                           released,              edges,             source.parent.address, address};
}

// A modality's parsed tag and Track and Object kinds, each failure as its
// Unsupported text.
struct Kinds {
  ModalityTag tag;
  TrackKind track_kind;
  ObjectKind object_kind;
};

Result<Kinds, CheckpointError> resolve(const ResolvedRegistry& registry, std::string_view modality) {
  auto tag = ModalityTag::parse(modality);
  if (!tag) return unsupported(tag.error().display());
  auto kinds = registry.resolve(*tag);
  if (!kinds) return unsupported(kinds.error().display());
  return Kinds{std::move(*tag), kinds->first, kinds->second};
}

bool is_builtin_scalar(const ModalityTag& tag, ObjectKind object_kind) {
  return !tag.is_user_defined() && tag.class_name() == "scalar" && object_kind == ObjectKind::ScalarBucket;
}
bool is_builtin_scalar(const Kinds& k) { return is_builtin_scalar(k.tag, k.object_kind); }

// A built-in tag never has the VideoItem shape, so only user-defined ones
// are checked.
bool is_video_item(std::string_view modality, const ModalityTag& tag, ObjectKind object_kind) {
  return tag.is_user_defined() && video_item::check_modality(modality).has_value() &&
         object_kind == ObjectKind::VideoItem;
}
bool is_video_item(std::string_view modality, const Kinds& k) { return is_video_item(modality, k.tag, k.object_kind); }

// Whether every key of the map is a text that `admitted` accepts.
template <class Admitted>
bool keys_admitted(const CborValue::Map& map, Admitted admitted) {
  return std::all_of(map.begin(), map.end(), [&](const auto& pair) {
    const std::string* key = pair.first.as_text();
    return key != nullptr && admitted(std::string_view(*key), pair.second);
  });
}

// ---------------------------------------------------------------------------
// Plain planner

// Admitted modalities with the Track kind each resolved to; the texts are
// borrowed from the source's bindings.
using AdmittedKinds = std::unordered_map<std::string_view, TrackKind>;

// The Track kind of a modality the plain form admits, from what the
// modality resolved to.
Result<TrackKind, CheckpointError> admitted_kind(const std::string& modality, const ModalityTag& tag,
                                                 ObjectKind object_kind, TrackKind track_kind) {
  if (!is_builtin_scalar(tag, object_kind) && !is_video_item(modality, tag, object_kind)) {
    return unsupported("unclassified modality " + modality);
  }
  return track_kind;
}

// Also gives the Track kind of each active binding, in list order. `known`
// as for check_plain_eligibility: an active binding's entry there, of its
// modality, stands for the resolution, and its modality is not added to
// `admitted` (admit_active adds them).
Result<void, CheckpointError> plain_bindings(const LineageContainer& c, const ResolvedRegistry& registry,
                                             std::span<const ResolvedTrackEntry* const> known,
                                             AdmittedKinds& admitted, std::vector<TrackKind>& active_kinds) {
  // Otherwise one parse and resolution per distinct modality; a refused one
  // ends the call, so a modality met again has been admitted.
  admitted.reserve(c.lineage.size() + (known.empty() ? c.active.size() : 0));
  active_kinds.reserve(c.active.size());
  const std::string* last = nullptr;
  TrackKind last_kind = TrackKind::Event;
  for (const auto* list : {&c.active, &c.lineage}) {
    for (size_t i = 0; i < list->size(); ++i) {
      const TrackEntry& e = (*list)[i];
      if (e.role != "base") return unsupported("layer roles require a separate dependency policy");
      if (last == nullptr || *last != e.modality) {
        const ResolvedTrackEntry* entry = list == &c.active && i < known.size() ? known[i] : nullptr;
        if (entry != nullptr && entry->modality == e.modality) {
          last_kind = KV_TRY(admitted_kind(e.modality, entry->tag, entry->object_kind, entry->track_kind));
        } else {
          auto [at, fresh] = admitted.try_emplace(e.modality, TrackKind::Event);
          if (fresh) {
            const Kinds k = KV_TRY(resolve(registry, e.modality));
            at->second = KV_TRY(admitted_kind(e.modality, k.tag, k.object_kind, k.track_kind));
          }
          last_kind = at->second;
        }
        last = &e.modality;
      }
      if (list == &c.active) active_kinds.push_back(last_kind);
    }
  }
  return {};
}

// Every active binding's modality admitted, with its kind.
void admit_active(const LineageContainer& c, std::span<const TrackKind> active_kinds, AdmittedKinds& admitted) {
  for (size_t i = 0; i < c.active.size(); ++i) admitted.try_emplace(c.active[i].modality, active_kinds[i]);
}

// `admitted` holds every binding's modality.
Result<void, CheckpointError> plain_registry(const ManifestFields& registry, const AdmittedKinds& admitted) {
  for (const auto& [key, value] : registry) {
    if (is_schema_key(key)) continue;
    if (!admitted.contains(key)) return unsupported("unclassified registry key " + key);
    const CborValue::Map* map = value.as_map();
    if (map == nullptr) return unsupported("registry entry " + key + " is not a map");
    const bool known = keys_admitted(*map, [](std::string_view k, const CborValue&) {
      return k == "kind" || k == "object_kind" || k == "scalar_index_hash";
    });
    if (!known) return unsupported("unclassified registry property in " + key);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Indexed planner

// A classified modality and the Track kind it resolved to.
struct Classified {
  CheckpointClass cls;
  TrackKind kind;
};
// Looked up by hash: the modalities of a source often share long prefixes.
using ClassMap = std::unordered_map<std::string_view, Classified>;
// Every binding of the source by key, active first and then lineage, with the
// class of its modality once classified.
struct SourceBinding {
  const TrackEntry* entry = nullptr;
  CheckpointClass cls = CheckpointClass::Scalar;
};
using SourceBindings = std::map<BindingKey, SourceBinding, BindingKeyLess>;
// Child key to the parent of its edge or origin claim, with the parent's key.
struct Parent {
  const BindingRef* ref = nullptr;
  BindingKey key;
};
using Derivations = std::map<BindingKey, Parent, BindingKeyLess>;
// Retained bindings; keys borrowed from the source bindings.
using Retained = std::map<ByteView, const TrackEntry*, BindingKeyLess>;

// The class of a modality the classification has seen. The planner
// classifies every binding's modality, and the decoder guarantees that every
// endpoint of an edge or claim is a binding, so a miss is a broken container.
CheckpointClass class_of(const ClassMap& classes, std::string_view modality) {
  auto it = classes.find(modality);
  if (it == classes.end()) {
    panic("ingest checkpoint: modality `" + std::string(modality) +
          "` of an edge or origin endpoint is not the modality of any binding of the container");
  }
  return it->second.cls;
}

// The binding an edge or claim endpoint names; a miss is a broken container.
const SourceBindings::value_type& binding_of(const SourceBindings& bindings, ByteView key, const BindingRef& ref) {
  auto it = bindings.find(key);
  if (it == bindings.end()) {
    panic("ingest checkpoint: edge or origin endpoint " + lineage::identity_text(ref) +
          " names no binding of the container");
  }
  return *it;
}

Result<Classified, CheckpointError> classify(const ResolvedRegistry& registry, std::string_view modality) {
  const Kinds k = KV_TRY(resolve(registry, modality));
  if (is_builtin_scalar(k)) return Classified{CheckpointClass::Scalar, k.track_kind};
  if (is_video_item(modality, k)) return Classified{CheckpointClass::VideoItem, k.track_kind};
  if (!k.tag.is_user_defined() && k.tag.class_name() == "embedding" && k.tag.encoding() == "f32" &&
      k.object_kind == ObjectKind::SpatialBucket) {
    auto entry = RegistryEntry::decode(registry, k.tag);
    if (!entry) return unsupported(entry.error().display());
    if (product_key::matches_unprefixed(entry->algorithm, kIvfCosine) && entry->spatial_index.size() == 1 &&
        !entry->hot_shard) {
      return Classified{CheckpointClass::IvfEmbedding, k.track_kind};
    }
    return unsupported("only cold, single-index IVF-cosine buckets are admitted");
  }
  return unsupported("unclassified indexed modality " + std::string(modality));
}

bool admitted_property(CheckpointClass cls, std::string_view key, const CborValue& value) {
  if (key == "kind" || key == "object_kind") return true;
  switch (cls) {
    case CheckpointClass::Scalar: return key == "scalar_index_hash";
    case CheckpointClass::VideoItem: return false;
    case CheckpointClass::IvfEmbedding:
      if (key == "compatible_with") {
        const CborValue::Array* items = value.as_array();
        return items != nullptr && items->empty();
      }
      return key == "algorithm" || key == "embed_spec" || key == "spatial_index" || key == "vector_compressor";
  }
  return false;
}

Result<void, CheckpointError> indexed_registry(const ManifestFields& registry, const ClassMap& classes) {
  for (const auto& [key, value] : registry) {
    if (is_schema_key(key)) continue;
    auto cls = classes.find(std::string_view(key));
    if (cls == classes.end()) return unsupported("unclassified registry key " + key);
    const CborValue::Map* map = value.as_map();
    if (map == nullptr) return unsupported("registry entry is not a map");
    const CheckpointClass c = cls->second.cls;
    const bool known =
        keys_admitted(*map, [c](std::string_view k, const CborValue& v) { return admitted_property(c, k, v); });
    if (!known) return unsupported("unclassified registry property in " + key);
  }
  return {};
}

bool same_series(const BindingRef& p, const TrackEntry& e) {
  return p.timeline == e.timeline && p.field == e.field && p.modality == e.modality;
}

// Step 7: roles and derivation dependencies of every binding.
Result<void, CheckpointError> indexed_dependencies(const SourceBindings& bindings, const Derivations& derivations,
                                                   const ClassMap& classes) {
  for (const auto& [key, node] : bindings) {
    const TrackEntry& e = *node.entry;
    const CheckpointClass c = node.cls;
    if (e.role != "base" && c != CheckpointClass::IvfEmbedding) {
      return unsupported("only IVF layers have an admitted origin policy");
    }
    auto parent = derivations.find(key);
    if (parent == derivations.end()) continue;
    const BindingRef& p = *parent->second.ref;
    if (same_series(p, e)) continue;
    const bool layer_of_video = c == CheckpointClass::IvfEmbedding && e.role == lineage::layer_of(p.address) &&
                                class_of(classes, p.modality) == CheckpointClass::VideoItem &&
                                binding_of(bindings, parent->second.key, p).second.entry->role == "base";
    if (!layer_of_video) return unsupported("unclassified derivation dependency");
  }
  return {};
}

// Step 9: the origin claim of one active layer; `retained` gains its base.
Result<OriginClaim, CheckpointError> origin_of(const TrackEntry& layer, ByteView layer_key,
                                               const SourceBindings& bindings, const Derivations& derivations,
                                               Retained& retained) {
  std::string_view role = layer.role;
  if (!role.starts_with(kLayerOf)) return unsupported("invalid layer origin");
  auto origin = Multihash::parse_base32(role.substr(kLayerOf.size()));
  if (!origin) return unsupported("invalid layer origin");

  // The walk is bounded by the number of distinct bindings.
  const size_t bound = bindings.size();
  ByteView at = layer_key;
  const BindingRef* stop = nullptr;
  for (size_t steps = 0; steps < bound; ++steps) {
    auto parent = derivations.find(at);
    if (parent == derivations.end()) break;
    const BindingRef* p = parent->second.ref;
    at = parent->second.key;
    if (p->address == *origin) {
      stop = p;
      break;
    }
  }
  if (stop == nullptr) return unsupported("layer origin is not in current closure");

  const auto& [base_key, base] = binding_of(bindings, at, *stop);
  if (base.entry->role != "base" || base.cls != CheckpointClass::VideoItem) {
    return unsupported("layer origin must be a base VideoItem binding");
  }
  retained.insert_or_assign(ByteView(base_key), base.entry);
  return OriginClaim{layer.ref(), *stop};
}

// Origin claims in container order: by child key, then ancestor key.
void sort_origins(std::vector<OriginClaim>& claims) {
  std::vector<std::pair<std::pair<BindingKey, BindingKey>, size_t>> order;
  order.reserve(claims.size());
  for (size_t i = 0; i < claims.size(); ++i) {
    order.emplace_back(std::pair(BindingOrderKey::of(claims[i].child), BindingOrderKey::of(claims[i].ancestor)), i);
  }
  const BindingKeyLess less;
  std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (less(a.first.first, b.first.first)) return true;
    if (less(b.first.first, a.first.first)) return false;
    return less(a.first.second, b.first.second);
  });
  std::vector<OriginClaim> sorted;
  sorted.reserve(claims.size());
  for (const auto& [keys, i] : order) sorted.push_back(std::move(claims[i]));
  claims = std::move(sorted);
}


// ---------------------------------------------------------------------------
// Sealing without a builder
//
// Where no field or modality holds a NUL byte, the order of BindingOrderKey
// bytes is the member order of lineage::compare_identity and equal keys are
// equal identities, so bindings can be held in sorted lists instead of maps
// of keys. Sources outside that (only ever built in memory) take the builder.

bool nul_free(std::string_view s) { return s.find('\0') == std::string_view::npos; }

template <class T>
bool identities_nul_free(const std::vector<T>& list) {
  return std::all_of(list.begin(), list.end(), [](const T& e) { return nul_free(e.field) && nul_free(e.modality); });
}

int compare(const auto& a, const auto& b) {
  return lineage::compare_identity(lineage::IdentityView::of(a), lineage::IdentityView::of(b));
}

template <class T>
bool strictly_increasing(const std::vector<T>& list, const auto& identity) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (compare(identity(list[i - 1]), identity(list[i])) >= 0) return false;
  }
  return true;
}

// The plain checkpoint from its Track entries (step 8) and validated
// registry (step 9): LineageBuilder::from_seed without derivations, then
// finish. With every binding active and base and no relations, sealing
// keeps every entry; the registry's values are the source's, which the
// address check encoded. `active_kinds` are the kinds of `entries` in the
// order they come in.
Result<Manifest, LineageError> seal_plain(std::vector<TrackEntry> entries, ManifestFields registry,
                                          const Manifest& source, WriterStamp stamp,
                                          std::span<const TrackKind> active_kinds) {
  if (active_kinds.size() != entries.size()) panic("check_plain_eligibility: an active binding has no kind");
  for (TrackEntry& e : entries) e.role = "base";
  std::vector<size_t> active(entries.size());
  for (size_t i = 0; i < active.size(); ++i) active[i] = i;
  if (const TrackEntry* e = lineage::first_logical_repeat(entries, active)) {
    return std::unexpected(LineageError::active_logical_collision(e->field));
  }
  // Distinct logical bindings: distinct keys, in key order.
  auto self = [](const TrackEntry& e) -> const TrackEntry& { return e; };
  std::vector<TrackKind> kinds(active_kinds.begin(), active_kinds.end());
  if (!strictly_increasing(entries, self)) {
    // Sorted together with their kinds.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return compare(entries[a], entries[b]) < 0; });
    std::vector<TrackEntry> sorted;
    std::vector<TrackKind> sorted_kinds;
    sorted.reserve(entries.size());
    sorted_kinds.reserve(entries.size());
    for (size_t i : order) {
      sorted.push_back(std::move(entries[i]));
      sorted_kinds.push_back(kinds[i]);
    }
    entries = std::move(sorted);
    kinds = std::move(sorted_kinds);
  }
  lineage::KeptChild child{{}, stamp.ts, std::move(stamp.writer), source.timelines, std::move(registry),
                           LineageContainer{LineageForm::V1, std::move(entries), {}, {}, {}, {}}};
  return lineage::seal_kept(std::move(child), kinds);
}

constexpr size_t kNone = SIZE_MAX;

// A binding of a source held in key order, with its class and the parent of
// its edge or origin claim.
struct SortedNode {
  const TrackEntry* entry = nullptr;
  bool active = false;
  CheckpointClass cls = CheckpointClass::Scalar;
  // The Track kind its modality resolves to, once classified.
  std::optional<TrackKind> kind;
  const BindingRef* parent_ref = nullptr;
  size_t parent = kNone;
};

// The source's bindings in key order when the container is laid out as the
// decoder requires: lists strictly increasing, active and lineage disjoint,
// at most one edge or origin claim per child, every endpoint a binding. Then
// the planner's maps, whose equal keys keep the later entry, hold each
// binding and relation once, and these lists answer as they do. None for any
// other source.
std::optional<std::vector<SortedNode>> sorted_nodes(const LineageContainer& c) {
  if (!identities_nul_free(c.active) || !identities_nul_free(c.lineage)) return std::nullopt;
  auto child = [](const auto& r) -> const BindingRef& { return r.child; };
  for (const auto* edges : {&c.edges}) {
    for (const LayerEdge& e : *edges) {
      if (!nul_free(e.child.field) || !nul_free(e.child.modality) || !nul_free(e.exact_parent.field) ||
          !nul_free(e.exact_parent.modality)) {
        return std::nullopt;
      }
    }
  }
  for (const OriginClaim& o : c.origins) {
    if (!nul_free(o.child.field) || !nul_free(o.child.modality) || !nul_free(o.ancestor.field) ||
        !nul_free(o.ancestor.modality)) {
      return std::nullopt;
    }
  }
  auto self = [](const TrackEntry& e) -> const TrackEntry& { return e; };
  if (!strictly_increasing(c.active, self) || !strictly_increasing(c.lineage, self) ||
      !strictly_increasing(c.edges, child) || !strictly_increasing(c.origins, child)) {
    return std::nullopt;
  }

  auto node = [](const TrackEntry& e, bool active) {
    SortedNode n;
    n.entry = &e;
    n.active = active;
    return n;
  };
  std::vector<SortedNode> nodes;
  nodes.reserve(c.active.size() + c.lineage.size());
  size_t i = 0;
  for (const TrackEntry& l : c.lineage) {
    int order = 1;
    for (; i < c.active.size() && (order = compare(c.active[i], l)) < 0; ++i) nodes.push_back(node(c.active[i], true));
    if (i < c.active.size() && order == 0) return std::nullopt;
    nodes.push_back(node(l, false));
  }
  for (; i < c.active.size(); ++i) nodes.push_back(node(c.active[i], true));

  // Children come in key order: their search starts where the last one
  // ended.
  auto find = [&nodes](const BindingRef& r, size_t from) {
    // Galloping from `from`: the nodes before `lo` are below `r`.
    size_t lo = from, hi = from;
    for (size_t step = 1; hi < nodes.size() && compare(*nodes[hi].entry, r) < 0; step *= 2) {
      lo = hi + 1;
      hi = std::min(nodes.size(), lo + step);
    }
    auto it = std::lower_bound(nodes.begin() + static_cast<ptrdiff_t>(lo), nodes.begin() + static_cast<ptrdiff_t>(hi), r,
                               [](const SortedNode& n, const BindingRef& k) { return compare(*n.entry, k) < 0; });
    return it != nodes.end() && compare(*it->entry, r) == 0 ? static_cast<size_t>(it - nodes.begin()) : kNone;
  };
  size_t cursor = 0;
  // A parent is often the previous version of its child's field, a
  // neighbour in key order.
  auto near = [&](size_t a, const BindingRef& r) {
    if (a > 0 && compare(*nodes[a - 1].entry, r) == 0) return a - 1;
    if (a + 1 < nodes.size() && compare(*nodes[a + 1].entry, r) == 0) return a + 1;
    return find(r, 0);
  };
  auto relate = [&](const BindingRef& from, const BindingRef& to) {
    const size_t a = find(from, cursor);
    const size_t b = a == kNone ? kNone : near(a, to);
    if (a == kNone || b == kNone || nodes[a].parent != kNone) return false;
    cursor = a + 1;
    nodes[a].parent = b;
    nodes[a].parent_ref = &to;
    return true;
  };
  for (const LayerEdge& e : c.edges) {
    if (!relate(e.child, e.exact_parent)) return std::nullopt;
  }
  cursor = 0;
  for (const OriginClaim& o : c.origins) {
    if (!relate(o.child, o.ancestor)) return std::nullopt;
  }
  return nodes;
}

// Steps 3.-12. of the indexed planner over the sorted bindings, with its
// texts and in its order.
Result<LineageCheckpoint, CheckpointError> plan_indexed_sorted(std::vector<SortedNode> nodes,
                                                               const StoredSource& stored, WriterStamp stamp,
                                                               const ResolvedRegistry& registry) {
  const VerifiedParent& parent = stored.parent;
  const Manifest& m = *parent.manifest;
  const LineageContainer& c = *m.tracks.as_lineage();

  // 4. One class per distinct modality.
  ClassMap classes;
  classes.reserve(nodes.size());
  ClassMap::const_iterator known = classes.end();
  for (SortedNode& node : nodes) {
    const std::string& modality = node.entry->modality;
    if (known == classes.end() || known->first != modality) known = classes.find(std::string_view(modality));
    if (known == classes.end()) known = classes.emplace(modality, KV_TRY(classify(registry, modality))).first;
    node.cls = known->second.cls;
    node.kind = known->second.kind;
  }

  // 5. Registry.
  KV_TRY(indexed_registry(m.registry, classes));

  // 7. Roles and dependencies.
  size_t active_layers = 0;
  for (const SortedNode& node : nodes) {
    const TrackEntry& e = *node.entry;
    if (e.role != "base" && node.cls != CheckpointClass::IvfEmbedding) {
      return unsupported("only IVF layers have an admitted origin policy");
    }
    if (node.active && e.role != "base") ++active_layers;
    if (node.parent == kNone) continue;
    const BindingRef& p = *node.parent_ref;
    if (same_series(p, e)) continue;
    const bool layer_of_video = node.cls == CheckpointClass::IvfEmbedding && lineage::role_names(e.role, p.address) &&
                                class_of(classes, p.modality) == CheckpointClass::VideoItem &&
                                nodes[node.parent].entry->role == "base";
    if (!layer_of_video) return unsupported("unclassified derivation dependency");
  }

  // 8.-10. The active bindings are retained; one origin claim per active
  // layer, in active order, which is the claims' order; its base VideoItem
  // is kept.
  std::vector<char> retained(nodes.size(), 0);
  size_t retained_lineage = 0;
  std::vector<OriginClaim> origins;
  origins.reserve(active_layers);
  for (size_t at = 0; at < nodes.size(); ++at) {
    if (!nodes[at].active) continue;
    retained[at] = 1;
    const TrackEntry& layer = *nodes[at].entry;
    if (layer.role == "base") continue;
    std::string_view role = layer.role;
    if (!role.starts_with(kLayerOf)) return unsupported("invalid layer origin");
    // A layer usually names its parent, in the text that parses back to it.
    const SortedNode& first = nodes[at];
    auto origin = first.parent != kNone && lineage::role_names(role, first.parent_ref->address)
                      ? Result<Multihash, MultihashError>(first.parent_ref->address)
                      : Multihash::parse_base32(role.substr(kLayerOf.size()));
    if (!origin) return unsupported("invalid layer origin");
    size_t walk = at;
    const BindingRef* stop = nullptr;
    for (size_t steps = 0; steps < nodes.size(); ++steps) {
      const SortedNode& n = nodes[walk];
      if (n.parent == kNone) break;
      walk = n.parent;
      if (n.parent_ref->address == *origin) {
        stop = n.parent_ref;
        break;
      }
    }
    if (stop == nullptr) return unsupported("layer origin is not in current closure");
    if (nodes[walk].entry->role != "base" || nodes[walk].cls != CheckpointClass::VideoItem) {
      return unsupported("layer origin must be a base VideoItem binding");
    }
    if (!retained[walk]) retained_lineage += !nodes[walk].active;
    retained[walk] = 1;
    origins.push_back(OriginClaim{layer.ref(), *stop});
  }

  // 11. LineageBuilder::from_parent validates the registry; its inserts
  // cannot conflict here. reseed refuses two active bindings of one logical
  // binding: neighbours in key order.
  ManifestFields validated = KV_TRY(Registry::validate(m.registry));
  const TrackEntry* previous = nullptr;
  for (const SortedNode& node : nodes) {
    if (!node.active) continue;
    const TrackEntry& e = *node.entry;
    if (previous != nullptr && previous->timeline == e.timeline && previous->field == e.field) {
      return std::unexpected(CheckpointError(LineageError::active_logical_collision(e.field)));
    }
    previous = &e;
  }
  // finish keeps every retained binding: the claims' ancestors are base
  // bindings without relations of their own.
  LineageContainer kept{LineageForm::V5, {}, {}, {}, c.backfill_claims, std::move(origins)};
  kept.active.reserve(c.active.size());
  kept.lineage.reserve(retained_lineage);
  std::vector<TrackKind> kinds, lineage_kinds;
  kinds.reserve(c.active.size() + retained_lineage);
  lineage_kinds.reserve(retained_lineage);
  for (size_t at = 0; at < nodes.size(); ++at) {
    if (!retained[at]) continue;
    (nodes[at].active ? kept.active : kept.lineage).push_back(*nodes[at].entry);
    (nodes[at].active ? kinds : lineage_kinds).push_back(*nodes[at].kind);
  }
  kinds.insert(kinds.end(), lineage_kinds.begin(), lineage_kinds.end());
  const size_t after = kept.lineage.size();
  lineage::KeptChild child{{parent.address}, stamp.ts,     std::move(stamp.writer), m.timelines,
                           std::move(validated), std::move(kept)};
  Manifest sealed = KV_TRY(lineage::seal_kept(std::move(child), kinds));

  // 12.
  const size_t before = c.lineage.size();
  return finalize(std::move(sealed), stored, before > after ? before - after : 0, c.edges.size());
}
}  // namespace

Result<LineageCheckpoint, CheckpointError> check_plain_eligibility(std::shared_ptr<const Manifest> manifest,
                                                                   const Multihash& source, WriterStamp stamp,
                                                                   const ResolvedRegistry* registry,
                                                                   std::span<const ResolvedTrackEntry* const> resolved) {
  const LineageContainer* c = KV_TRY(lineage_source(manifest, "check_plain_eligibility", kPlainForm));
  const Manifest& m = *manifest;

  // 1.-4. Address, form, open fields, space_config.
  const StoredSource stored = KV_TRY(verify_source(manifest, source));
  if (c->form != LineageForm::V1 || !c->backfill_claims.empty()) return unsupported(std::string(kPlainForm));
  if (!m.extensions.empty()) return unsupported("unknown Manifest extensions");
  if (m.space_config) return unsupported("space_config is not yet supported");

  // 5.-7. Bindings, edges, registry.
  AdmittedKinds admitted;
  std::vector<TrackKind> active_kinds;
  // The registry indexed once: its lookups answer as the plain ones do.
  std::optional<ResolvedRegistry> built;
  if (registry == nullptr) registry = &built.emplace(ResolvedRegistry::build(m.registry));
  KV_TRY(plain_bindings(*c, *registry, resolved, admitted, active_kinds));
  for (const LayerEdge& edge : c->edges) {
    const BindingRef& a = edge.child;
    const BindingRef& b = edge.exact_parent;
    if (a.timeline != b.timeline || a.field != b.field || a.modality != b.modality) {
      return unsupported("cross-field or cross-modality derivation");
    }
  }
  // The registry's keys are held against every binding's modality.
  const auto keyed = [](const auto& kv) { return !is_schema_key(kv.first); };
  if (!resolved.empty() && std::any_of(m.registry.begin(), m.registry.end(), keyed)) {
    admit_active(*c, active_kinds, admitted);
  }
  KV_TRY(plain_registry(m.registry, admitted));

  // 8.-11. A new root of the active bindings.
  std::vector<TrackEntry> entries;
  entries.reserve(c->active.size());
  for (const TrackEntry& e : c->active) {
    // TrackEntry::create checks only that the modality parses, which step 5
    // established for every binding's modality.
    TrackEntry entry{e.field, e.timeline, e.modality, e.address, {}, {}, {0, 0}};
    entries.push_back(KV_TRY(std::move(entry).with_kind(e.kind, e.coverage.first, e.coverage.second)));
  }
  ManifestFields validated = KV_TRY(Registry::validate(m.registry));
  if (identities_nul_free(entries)) {
    Manifest sealed = KV_TRY(seal_plain(std::move(entries), std::move(validated), m, std::move(stamp), active_kinds));
    return finalize(std::move(sealed), stored, c->lineage.size(), c->edges.size());
  }
  std::vector<size_t> active(entries.size());
  for (size_t i = 0; i < active.size(); ++i) active[i] = i;
  LineageSeed seed = KV_TRY(LineageSeed::create(m.timelines, std::move(validated), {}, std::nullopt, std::move(entries),
                                                std::move(active), {}));
  LineageBuilder builder = KV_TRY(LineageBuilder::from_seed(std::move(seed), std::move(stamp.writer), stamp.ts));
  Manifest sealed = KV_TRY(std::move(builder).finish());

  // 12.
  return finalize(std::move(sealed), stored, c->lineage.size(), c->edges.size());
}

Result<LineageCheckpoint, CheckpointError> plan_indexed(std::shared_ptr<const Manifest> manifest,
                                                        const Multihash& source, WriterStamp stamp,
                                                        const ResolvedRegistry* registry) {
  const LineageContainer* c = KV_TRY(lineage_source(manifest, "plan_indexed", kIndexedForm));
  const Manifest& m = *manifest;

  // 1.-2. Address; plain v1 or v5 without extensions.
  const StoredSource stored = KV_TRY(verify_source(manifest, source));
  const VerifiedParent& parent = stored.parent;
  if ((c->form != LineageForm::V1 && c->form != LineageForm::V5) || !c->backfill_claims.empty() ||
      !m.extensions.empty() || m.space_config) {
    return unsupported(std::string(kIndexedForm));
  }

  std::optional<ResolvedRegistry> built;
  if (registry == nullptr) registry = &built.emplace(ResolvedRegistry::build(m.registry));
  if (auto nodes = sorted_nodes(*c)) {
    return plan_indexed_sorted(std::move(*nodes), stored, std::move(stamp), *registry);
  }

  // 3. Every binding by key; a later equal key (a lineage one) wins.
  SourceBindings bindings;
  std::vector<BindingKey> active_list_keys;
  active_list_keys.reserve(c->active.size());
  for (const TrackEntry& e : c->active) {
    active_list_keys.push_back(BindingOrderKey::of(e));
    bindings.insert_or_assign(active_list_keys.back(), SourceBinding{&e});
  }
  for (const TrackEntry& e : c->lineage) bindings.insert_or_assign(BindingOrderKey::of(e), SourceBinding{&e});

  // 4. One class per distinct modality.
  ClassMap classes;
  for (auto& [key, node] : bindings) {
    const std::string& modality = node.entry->modality;
    auto known = classes.find(std::string_view(modality));
    if (known == classes.end()) {
      known = classes.emplace(modality, KV_TRY(classify(*registry, modality))).first;
    }
    node.cls = known->second.cls;
  }

  // 5. Registry.
  KV_TRY(indexed_registry(m.registry, classes));

  // 6. Derivations: edges, then origin claims; a later equal child wins.
  Derivations derivations;
  for (const LayerEdge& e : c->edges) {
    derivations.insert_or_assign(BindingOrderKey::of(e.child),
                                 Parent{&e.exact_parent, BindingOrderKey::of(e.exact_parent)});
  }
  for (const OriginClaim& o : c->origins) {
    derivations.insert_or_assign(BindingOrderKey::of(o.child), Parent{&o.ancestor, BindingOrderKey::of(o.ancestor)});
  }

  // 7. Roles and dependencies.
  KV_TRY(indexed_dependencies(bindings, derivations, classes));

  // 8. The active bindings are retained.
  Retained retained;
  BindingKeySet active_keys;
  for (size_t i = 0; i < c->active.size(); ++i) {
    const BindingKey& key = active_list_keys[i];
    active_keys.insert(active_keys.end(), key);
    retained.insert_or_assign(ByteView(key), &c->active[i]);
  }

  // 9.-10. One origin claim per active layer; its base VideoItem is kept.
  std::vector<OriginClaim> origins;
  for (size_t i = 0; i < c->active.size(); ++i) {
    const TrackEntry& e = c->active[i];
    if (e.role == "base") continue;
    origins.push_back(KV_TRY(origin_of(e, active_list_keys[i], bindings, derivations, retained)));
  }
  sort_origins(origins);

  // 11. The lineage-v5 child of the source.
  std::vector<TrackEntry> kept;
  std::vector<BindingRef> refs;
  kept.reserve(retained.size());
  refs.reserve(retained.size());
  for (const auto& [key, e] : retained) {
    kept.push_back(*e);
    refs.push_back(e->ref());
  }
  LineageBuilder builder = KV_TRY(LineageBuilder::from_parent(parent, std::move(stamp.writer), stamp.ts));
  builder.set_seeds(std::move(refs));
  builder = KV_TRY(std::move(builder).reseed(std::move(kept), active_keys, {}));
  builder.set_origins(std::move(origins));
  builder.set_form(LineageForm::V5);
  Manifest sealed = KV_TRY(std::move(builder).finish());

  // 12.
  const LineageContainer* sealed_container = sealed.tracks.as_lineage();
  if (sealed_container == nullptr) panic("plan_indexed: the sealed checkpoint has no lineage container");
  const size_t before = c->lineage.size();
  const size_t after = sealed_container->lineage.size();
  return finalize(std::move(sealed), stored, before > after ? before - after : 0, c->edges.size());
}

}  // namespace checkpoint
}  // namespace kelvora
