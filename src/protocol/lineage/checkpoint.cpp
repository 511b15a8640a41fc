#include "protocol/lineage/checkpoint.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/modality.h"
#include "core/panic.h"
#include "protocol/lineage/builder.h"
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

// The final steps of both planners.
Result<LineageCheckpoint, CheckpointError> finalize(Manifest checkpoint, const Manifest& source_manifest,
                                                    const Multihash& source, uint64_t released, uint64_t edges) {
  auto bytes = checkpoint.encode();
  if (!bytes) return std::unexpected(CheckpointError::encoding(bytes.error().display()));
  const Multihash address = Multihash::hash_bytes(*bytes);
  const uint64_t source_len = KV_TRY(LineageContainer::encode(source_manifest));
  const uint64_t checkpoint_len = KV_TRY(LineageContainer::encode(checkpoint));
  return LineageCheckpoint{
      std::move(checkpoint), std::move(*bytes), source_len, checkpoint_len, released, edges, source, address};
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
  auto kinds = registry.resolve(modality);
  if (!kinds) return unsupported(kinds.error().display());
  return Kinds{std::move(*tag), kinds->first, kinds->second};
}

bool is_builtin_scalar(const Kinds& k) {
  return !k.tag.is_user_defined() && k.tag.class_name() == "scalar" && k.object_kind == ObjectKind::ScalarBucket;
}

// A built-in tag never has the VideoItem shape, so only user-defined ones
// are checked.
bool is_video_item(std::string_view modality, const Kinds& k) {
  return k.tag.is_user_defined() && video_item::check_modality(modality).has_value() &&
         k.object_kind == ObjectKind::VideoItem;
}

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

Result<void, CheckpointError> plain_bindings(const LineageContainer& c, const ResolvedRegistry& registry,
                                             std::set<std::string, std::less<>>& admitted) {
  // One parse and resolution per distinct modality; a refused one ends the
  // call, so a modality met again has been admitted.
  const std::string* last = nullptr;
  for (const auto* list : {&c.active, &c.lineage}) {
    for (const TrackEntry& e : *list) {
      if (e.role != "base") return unsupported("layer roles require a separate dependency policy");
      if (last != nullptr && *last == e.modality) continue;
      if (!admitted.contains(e.modality)) {
        const Kinds k = KV_TRY(resolve(registry, e.modality));
        if (!is_builtin_scalar(k) && !is_video_item(e.modality, k)) {
          return unsupported("unclassified modality " + e.modality);
        }
        admitted.insert(e.modality);
      }
      last = &e.modality;
    }
  }
  return {};
}

Result<void, CheckpointError> plain_registry(const ManifestFields& registry,
                                             const std::set<std::string, std::less<>>& admitted) {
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

using ClassMap = std::map<std::string_view, CheckpointClass, std::less<>>;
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
  return it->second;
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

Result<CheckpointClass, CheckpointError> classify(const ResolvedRegistry& registry, std::string_view modality) {
  const Kinds k = KV_TRY(resolve(registry, modality));
  if (is_builtin_scalar(k)) return CheckpointClass::Scalar;
  if (is_video_item(modality, k)) return CheckpointClass::VideoItem;
  if (!k.tag.is_user_defined() && k.tag.class_name() == "embedding" && k.tag.encoding() == "f32" &&
      k.object_kind == ObjectKind::SpatialBucket) {
    auto entry = RegistryEntry::decode(registry, modality);
    if (!entry) return unsupported(entry.error().display());
    if (product_key::matches_unprefixed(entry->algorithm, kIvfCosine) && entry->spatial_index.size() == 1 &&
        !entry->hot_shard) {
      return CheckpointClass::IvfEmbedding;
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
    const CheckpointClass c = cls->second;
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

}  // namespace

Result<LineageCheckpoint, CheckpointError> check_plain_eligibility(std::shared_ptr<const Manifest> manifest,
                                                                   const Multihash& source, WriterStamp stamp) {
  const LineageContainer* c = KV_TRY(lineage_source(manifest, "check_plain_eligibility", kPlainForm));
  const Manifest& m = *manifest;

  // 1.-4. Address, form, open fields, space_config.
  KV_TRY(Manifest::verify_address(manifest, source));
  if (c->form != LineageForm::V1 || !c->backfill_claims.empty()) return unsupported(std::string(kPlainForm));
  if (!m.extensions.empty()) return unsupported("unknown Manifest extensions");
  if (m.space_config) return unsupported("space_config is not yet supported");

  // 5.-7. Bindings, edges, registry.
  std::set<std::string, std::less<>> admitted;
  // The registry indexed once: its lookups answer as the plain ones do.
  KV_TRY(plain_bindings(*c, ResolvedRegistry::build(m.registry), admitted));
  for (const LayerEdge& edge : c->edges) {
    const BindingRef& a = edge.child;
    const BindingRef& b = edge.exact_parent;
    if (a.timeline != b.timeline || a.field != b.field || a.modality != b.modality) {
      return unsupported("cross-field or cross-modality derivation");
    }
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
  ManifestFields registry = KV_TRY(Registry::validate(m.registry));
  std::vector<size_t> active(entries.size());
  for (size_t i = 0; i < active.size(); ++i) active[i] = i;
  LineageSeed seed = KV_TRY(LineageSeed::create(m.timelines, std::move(registry), {}, std::nullopt, std::move(entries),
                                                std::move(active), {}));
  LineageBuilder builder = KV_TRY(LineageBuilder::from_seed(std::move(seed), std::move(stamp.writer), stamp.ts));
  Manifest sealed = KV_TRY(std::move(builder).finish());

  // 12.
  return finalize(std::move(sealed), m, source, c->lineage.size(), c->edges.size());
}

Result<LineageCheckpoint, CheckpointError> plan_indexed(std::shared_ptr<const Manifest> manifest,
                                                        const Multihash& source, WriterStamp stamp) {
  const LineageContainer* c = KV_TRY(lineage_source(manifest, "plan_indexed", kIndexedForm));
  const Manifest& m = *manifest;

  // 1.-2. Address; plain v1 or v5 without extensions.
  VerifiedParent parent = KV_TRY(Manifest::verify_address(manifest, source));
  if ((c->form != LineageForm::V1 && c->form != LineageForm::V5) || !c->backfill_claims.empty() ||
      !m.extensions.empty() || m.space_config) {
    return unsupported(std::string(kIndexedForm));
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
  const ResolvedRegistry registry = ResolvedRegistry::build(m.registry);
  ClassMap classes;
  for (auto& [key, node] : bindings) {
    const std::string& modality = node.entry->modality;
    auto known = classes.find(std::string_view(modality));
    if (known == classes.end()) {
      const CheckpointClass cls = KV_TRY(classify(registry, modality));
      known = classes.emplace(modality, cls).first;
    }
    node.cls = known->second;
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
  return finalize(std::move(sealed), m, source, before > after ? before - after : 0, c->edges.size());
}

}  // namespace checkpoint
}  // namespace kelvora
