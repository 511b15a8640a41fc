#include "dataset/bindings.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "core/echo.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/panic.h"
#include "dataset/scalar_tag.h"
#include "dataset/text_cat.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// Debug texts

void FieldIndexEntry::fmt_debug(Formatter& f) const {
  if (get<None>() != nullptr) {
    f.write("None");
  } else if (const One* one = get<One>()) {
    f.debug_tuple("One").field(one->index).finish();
  } else {
    const Ambiguous& a = std::get<Ambiguous>(v_);
    f.debug_struct("Ambiguous").field("distinct", a.distinct).field("modality", a.modality).finish();
  }
}

BindingModality::BindingModality(std::string text) : text_(std::move(text)), parsed_(ModalityTag::parse(text_)) {}
BindingModality::BindingModality(std::string_view text) : BindingModality(std::string(text)) {}
BindingModality::BindingModality(const char* text) : BindingModality(std::string(text)) {}
BindingModality::BindingModality(ModalityTag tag) : text_(tag.to_string()), parsed_(std::move(tag)) {}

void FieldTrack::fmt_debug(Formatter& f) const {
  f.debug_struct("FieldTrack").field("track", track).field("modality", modality.text()).field("index", index).finish();
}

void ProductKeyMatch::fmt_debug(Formatter& f) const {
  switch (kind_) {
    case Kind::Absent: f.write("Absent"); break;
    case Kind::Canonical: f.write("Canonical"); break;
    case Kind::Legacy: f.debug_tuple("Legacy").field(key_).finish(); break;
  }
}

// ---------------------------------------------------------------------------
// Modality tags

namespace {

// Why a parameter's text is not an unsigned 32-bit decimal.
struct IntegerTextErrorSpec {
  KELVORA_ERROR_KINDS(Empty, InvalidDigit, TooLarge);
  using Fields = std::variant<std::monostate>;
};

class IntegerTextError : public ErrorFamily<IntegerTextError, IntegerTextErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  std::string display() const {
    switch (kind()) {
      case Kind::Empty: return "cannot parse integer from empty string";
      case Kind::InvalidDigit: return "invalid digit found in string";
      case Kind::TooLarge: return "number too large to fit in target type";
    }
    return {};
  }
};

// An unsigned 32-bit decimal with an optional leading '+', or why not.
Result<uint32_t, IntegerTextError> parse_u32(std::string_view text) {
  using Kind = IntegerTextError::Kind;
  if (text.empty()) return std::unexpected(IntegerTextError(Kind::Empty));
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(IntegerTextError(Kind::InvalidDigit));
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(IntegerTextError(Kind::InvalidDigit));
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 32);
    overflow = overflow || value > std::numeric_limits<uint32_t>::max();
  }
  if (overflow) return std::unexpected(IntegerTextError(Kind::TooLarge));
  return static_cast<uint32_t>(value);
}

}  // namespace

namespace modality {

std::string embedding_tag(uint32_t dim, std::optional<uint32_t> version, std::optional<uint64_t> bucket_max_bytes,
                          std::string_view algorithm, const std::optional<Multihash>& spec) {
  std::string out = "embedding.f32.dim=" + std::to_string(dim);
  if (algorithm == "kelvora.lsh-l2") out += ".metric=l2";
  if (spec) {
    out += ".spec=";
    out += spec->to_base32();
  }
  out += ".bucketed";
  if (bucket_max_bytes) out += ".bucket_max_bytes=" + std::to_string(*bucket_max_bytes);
  if (version) out += ".version=" + std::to_string(*version);
  return out;
}

Result<uint32_t, DatasetError> table_count(const ModalityTag& modality) {
  for (const ModalityParam& p : modality.parameters()) {
    const bool named = p.is_bare() ? p.value() == "tables" : *p.key() == "tables";
    if (!named) continue;
    if (p.is_bare() || p.value().empty()) return uint32_t{1};
    auto parsed = parse_u32(p.value());
    if (!parsed) {
      return std::unexpected(
          DatasetError::protocol(text::cat("modality parameter tables=", p.value(), ": "), std::move(parsed.error())));
    }
    if (*parsed == 0) {
      return std::unexpected(DatasetError::protocol("modality parameter tables=0 declares no tables; L is at least 1"));
    }
    return *parsed;
  }
  return uint32_t{1};
}

Result<std::optional<uint32_t>, DatasetError> entry_table_index(std::optional<uint32_t> table_id,
                                                                uint32_t table_count) {
  if (table_count < 2) {
    if (!table_id || *table_id == 0) return std::optional<uint32_t>();
    return std::unexpected(
        DatasetError::protocol(text::cat("entry declares table_id=", *table_id, " in a single-table modality")));
  }
  if (!table_id) {
    return std::unexpected(DatasetError::protocol(
        text::cat("entry has no table_id in a multi-table modality (tables=", table_count, ")")));
  }
  if (*table_id >= table_count) {
    return std::unexpected(DatasetError::protocol(
        text::cat("entry declares table_id=", *table_id, " outside the declared tables=", table_count)));
  }
  return std::optional<uint32_t>(*table_id);
}

}  // namespace modality

namespace {

constexpr std::string_view kPagedDetail =
    "recovering per-field Track bindings from a paged-form Manifest \u2014 the entries a Schema field binds to are "
    "behind Index Pages no reader walks yet";

// A Track entry binding recovery may bind, borrowed from the Manifest.
struct Candidate {
  std::string_view modality;
  const Multihash* timeline;
  const Multihash* address;
  std::optional<std::string_view> field;
};

std::vector<Candidate> candidates_of(const Manifest& manifest) {
  std::vector<Candidate> out;
  if (const auto* legacy = manifest.tracks.as_legacy()) {
    out.reserve(legacy->size());
    auto add = [&out](const LegacyTrackEntry& e) {
      std::optional<std::string_view> field;
      if (e.field) field = *e.field;
      out.push_back(Candidate{e.modality, &e.timeline, &e.address, field});
    };
    // Derived text-index and SPLADE bindings come after every other entry.
    for (const auto& e : *legacy) {
      if (!lineage::is_derived_text_modality(e.kind, e.modality, e.role)) add(e);
    }
    for (const auto& e : *legacy) {
      if (lineage::is_derived_text_modality(e.kind, e.modality, e.role)) add(e);
    }
  } else if (const auto* container = manifest.tracks.as_lineage()) {
    out.reserve(container->active.size());
    for (const auto& e : container->active) {
      out.push_back(Candidate{e.modality, &e.timeline, &e.address, std::string_view(e.field)});
    }
  }
  return out;
}

bool is_index_address(const CborValue& value) {
  const auto* bytes = value.as_bytes();
  return bytes != nullptr && bytes->size() == Multihash::kLength && (*bytes)[0] == Multihash::kBlake3Tag;
}

Multihash to_address(const CborValue& value) { return *Multihash::from_bytes(*value.as_bytes()); }

const CborValue* first_value(const CborValue::Map& map, std::string_view key) {
  for (const auto& [k, v] : map) {
    if (const auto* text = k.as_text(); text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

FieldIndexEntry index_from_value(const CborValue& value, FieldKindId kind) {
  const auto* map = value.as_map();
  if (map == nullptr) return FieldIndexEntry::None{};
  if (kind == FieldKindId::Scalar) {
    const CborValue* v = first_value(*map, "scalar_index_hash");
    if (v != nullptr && is_index_address(*v)) return FieldIndexEntry::One{to_address(*v)};
    return FieldIndexEntry::None{};
  }
  // Text and embedding fields: the spatial list, then graph_index, then
  // text_index; a malformed choice falls through to the next.
  for (const auto& [k, v] : *map) {
    const auto* key = k.as_text();
    if (key == nullptr || (*key != "spatial_index" && *key != "spatial_index_hashes")) continue;
    const auto* list = v.as_array();
    if (list == nullptr || list->empty() || !(*list)[0].is_bytes()) continue;
    if (is_index_address((*list)[0])) return FieldIndexEntry::One{to_address((*list)[0])};
    break;
  }
  for (std::string_view key : {"graph_index", "text_index"}) {
    const CborValue* v = first_value(*map, key);
    if (v != nullptr && is_index_address(*v)) return FieldIndexEntry::One{to_address(*v)};
  }
  return FieldIndexEntry::None{};
}

bool has_index(FieldKindId kind) {
  return kind == FieldKindId::Text || kind == FieldKindId::Embedding || kind == FieldKindId::Scalar;
}

// Candidate positions by modality, taken in order through a cursor.
struct Queue {
  std::vector<size_t> positions;
  size_t next = 0;
  std::optional<size_t> front() const {
    return next < positions.size() ? std::optional<size_t>(positions[next]) : std::nullopt;
  }
};

}  // namespace

namespace schema {

std::string expected_modality(const SchemaField& field) {
  return std::visit(
      [&](const auto& kind) -> std::string {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, FieldKind::Scalar>) {
          return scalar::field_modality(kind.value_type, field.name);
        } else if constexpr (std::is_same_v<K, FieldKind::Image>) {
          return "image." + kind.mime_subtype;
        } else if constexpr (std::is_same_v<K, FieldKind::Audio>) {
          return "audio." + kind.mime_subtype;
        } else if constexpr (std::is_same_v<K, FieldKind::Video>) {
          return "video." + kind.mime_subtype;
        } else if constexpr (std::is_same_v<K, FieldKind::VideoItem>) {
          return "ai.morvane.media.video_item." + kind.codec + ".version=1";
        } else if constexpr (std::is_same_v<K, FieldKind::Text>) {
          return "text.utf8.bm25";
        } else if constexpr (std::is_same_v<K, FieldKind::Constant>) {
          return kind.modality;
        } else if constexpr (std::is_same_v<K, FieldKind::Embedding>) {
          return modality::embedding_tag(kind.dim, std::nullopt, kind.bucket_max_bytes, kind.algorithm, std::nullopt);
        } else if constexpr (std::is_same_v<K, FieldKind::Array>) {
          auto tag = kind.kind.item_type().modality_tag(kind.kind.track_kind(), kind.kind.object_kind());
          // The Schema accepted this kind only after the same call succeeded.
          if (!tag) panic("typed-array field `" + field.name + "` has no modality tag: " + tag.error().display());
          return tag->to_string();
        } else {
          static_assert(std::is_same_v<K, FieldKind::Geometry>);
          return "ai.morvane.spatial.geometry." + std::string(kind.family.as_wire_str());
        }
      },
      field.kind.variant());
}

Result<FieldBindings, DatasetError> recover_field_bindings(const Schema& schema, const Manifest& manifest) {
  if (manifest.tracks.kind() == ManifestTracks::Kind::Paged) {
    return std::unexpected(DatasetError::not_yet_implemented("Phase 1.2", std::string(kPagedDetail)));
  }
  const std::vector<Candidate> candidates = candidates_of(manifest);
  const auto& fields = schema.fields();

  // The first entry recording each Schema field's name: only that field's
  // name pass takes it. Entries recording no name, or a name the Schema does
  // not declare, are the only ones the modality pass may take, in order.
  std::unordered_map<std::string_view, size_t> by_name;
  std::unordered_map<std::string_view, Queue> by_modality;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (c.field && fields.contains(*c.field)) {
      by_name.try_emplace(*c.field, i);
    } else {
      by_modality[c.modality].positions.push_back(i);
    }
  }

  // The registry entries under the modalities indexed fields may bind,
  // gathered in one pass.
  std::unordered_map<std::string_view, RegistryEntries> registry_groups;
  for (const SchemaField& field : fields) {
    if (has_index(field.kind.id())) {
      // Either pass may bind it, so every candidate modality is looked up.
      for (const Candidate& c : candidates) registry_groups.try_emplace(c.modality);
      break;
    }
  }
  if (!registry_groups.empty()) {
    for (const auto& item : manifest.registry) {
      auto it = registry_groups.find(item.first);
      if (it != registry_groups.end()) it->second.push_back(item);
    }
  }

  FieldBindings out;
  out.bindings.reserve(fields.size());
  for (const SchemaField& field : fields) {
    const std::string expected = expected_modality(field);
    std::optional<size_t> chosen;
    if (auto it = by_name.find(field.name); it != by_name.end()) {
      chosen = it->second;
    } else {
      Queue* primary = nullptr;
      Queue* older = nullptr;
      if (auto q = by_modality.find(expected); q != by_modality.end()) primary = &q->second;
      if (const auto* scalar_kind = field.kind.get<FieldKind::Scalar>()) {
        const std::string spelled =
            "scalar." + std::string(scalar_kind->value_type.as_wire_str()) + ".field=" + field.name;
        if (spelled != expected) {
          if (auto q = by_modality.find(spelled); q != by_modality.end()) older = &q->second;
        }
      }
      const auto a = primary != nullptr ? primary->front() : std::nullopt;
      const auto b = older != nullptr ? older->front() : std::nullopt;
      if (a && (!b || *a < *b)) {
        chosen = a;
        ++primary->next;
      } else if (b) {
        chosen = b;
        ++older->next;
      }
    }
    if (!chosen) {
      // A text field gets no Track until it is indexed: it stays unbound.
      if (field.kind.get<FieldKind::Text>() != nullptr) continue;
      return std::unexpected(DatasetError::protocol("manifest has no TrackEntry for field `" + field.name +
                                                    "` (modality `" + expected + "`)"));
    }
    const Candidate& c = candidates[*chosen];
    if (!out.timeline) {
      out.timeline = *c.timeline;
    } else if (*out.timeline != *c.timeline) {
      return std::unexpected(DatasetError::protocol("Dataset fields span multiple Timelines: field `" + field.name +
                                                    "` names " + c.timeline->to_base32() + ", previous fields name " +
                                                    out.timeline->to_base32()));
    }

    FieldIndexEntry index;
    if (has_index(field.kind.id())) {
      const RegistryEntries& group = registry_groups.at(c.modality);
      const RegistryMatch match = Registry::find(group, c.modality);
      if (match.is_ambiguous()) {
        index = FieldIndexEntry::Ambiguous{match.distinct(), std::string(c.modality)};
      } else if (match.is_one()) {
        index = index_from_value(match.value(), field.kind.id());
      }
    }
    out.bindings.emplace(field.name, FieldTrack{*c.address, std::string(c.modality), std::move(index)});
  }
  return out;
}

CompatibilityLists compatibility_lists(RegistryView entries, const FieldTrackMap& bindings) {
  // Indexed by key: a later entry under a key replaces an earlier one.
  std::unordered_map<std::string_view, const CborValue*> by_key;
  by_key.reserve(entries.size());
  for (const auto& [key, value] : entries) by_key[key] = &value;

  CompatibilityLists out;
  for (const auto& [field, binding] : bindings) {
    auto it = by_key.find(binding.modality);
    if (it == by_key.end()) continue;
    const auto* map = it->second->as_map();
    if (map == nullptr) continue;
    const CborValue* list = first_value(*map, "compatible_with");
    if (list == nullptr || !list->is_array()) continue;
    auto records = RegistryEntry::decode_supersedes(*list->as_array());
    if (!records.empty()) out.emplace(field, std::move(records));
  }
  return out;
}

Result<Multihash, DatasetError> field_index_entry(const FieldIndexEntry& entry, std::string_view field) {
  if (const auto* one = entry.get<FieldIndexEntry::One>()) return one->index;
  if (const auto* a = entry.get<FieldIndexEntry::Ambiguous>()) {
    return std::unexpected(DatasetError::ambiguous_index_binding(std::string(field), a->modality, a->distinct));
  }
  return std::unexpected(DatasetError::schema("field " + echo_quoted(field) + " has no index"));
}

Result<const TrackEntry*, DatasetError> find_active_binding(std::span<const TrackEntry> active, std::string_view field,
                                                            std::string_view operation) {
  const TrackEntry* first = nullptr;
  uint64_t count = 0;
  for (const TrackEntry& e : active) {
    if (e.field != field) continue;
    if (count++ == 0) first = &e;
  }
  if (count == 0) {
    return std::unexpected(DatasetError::source_field_has_no_active_track(std::string(operation), std::string(field)));
  }
  if (count > 1) {
    return std::unexpected(DatasetError::parent_binding_not_unique(std::string(operation), std::string(field), count));
  }
  return first;
}

}  // namespace schema

namespace scalar {

Result<void, DatasetError> check_field_modality(ScalarValueType type, std::string_view name) {
  KV_TRY(checked_field_tag(type, name));
  return {};
}

}  // namespace scalar

namespace registry {

Result<void, DatasetError> match_bound_hash(const EmbedSpecMap& specs, std::string_view field,
                                            const std::optional<Multihash>& supplied, std::string_view operation) {
  auto it = specs.find(field);
  if (it != specs.end()) {
    const Multihash& bound = it->second.spec_id();
    if (!supplied) {
      return std::unexpected(
          DatasetError::embedding_identity_required(std::string(operation), std::string(field), bound));
    }
    if (*supplied != bound) {
      return std::unexpected(
          DatasetError::embedding_identity_mismatch(std::string(operation), std::string(field), bound, *supplied));
    }
    return {};
  }
  if (supplied) {
    return std::unexpected(
        DatasetError::unexpected_embedding_identity(std::string(operation), std::string(field), *supplied));
  }
  return {};
}

}  // namespace registry

namespace product_key {

namespace {

// Whether `key` is `canonical` under either product spelling (the relation
// registry::other_spelling describes), without building the other text.
bool spells(std::string_view key, std::string_view canonical) {
  if (key == canonical) return true;
  auto rest = [](std::string_view k, std::string_view prefix) -> std::optional<std::string_view> {
    if (!k.starts_with(prefix)) return std::nullopt;
    return k.substr(prefix.size());
  };
  if (auto a = rest(key, registry::kLegacyPrefix)) {
    auto b = rest(canonical, registry::kCanonicalPrefix);
    return b && *a == *b;
  }
  if (auto a = rest(key, registry::kCanonicalPrefix)) {
    auto b = rest(canonical, registry::kLegacyPrefix);
    return b && *a == *b;
  }
  return false;
}

}  // namespace

Result<ProductKeyMatch, DatasetError> find_entry(RegistryView entries, std::string_view canonical) {
  std::vector<std::string_view> matches;
  for (const auto& [key, value] : entries) {
    if (spells(key, canonical)) matches.push_back(key);
  }
  if (matches.empty()) return ProductKeyMatch::absent();
  if (matches.size() == 1) {
    if (matches[0] == canonical) return ProductKeyMatch::canonical();
    return ProductKeyMatch::legacy(std::string(matches[0]));
  }
  std::string joined;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += matches[i];
  }
  return std::unexpected(
      DatasetError::ambiguous_product_key(std::string(canonical), std::move(joined), matches.size()));
}

}  // namespace product_key

namespace append {

Result<std::vector<ContinuityRecord>, DatasetError> check_track_continuity(const ContinuityState& state,
                                                                           std::span<const TrackEntry> active,
                                                                           const Multihash& lineage_head,
                                                                           const BatchFields& batch) {
  std::vector<ContinuityRecord> out;
  // BatchFields is ordered by the bytes of the names.
  for (const std::string& name : batch) {
    auto cached = state.field_tracks.find(name);
    if (cached == state.field_tracks.end()) {
      return std::unexpected(DatasetError::protocol(
          "append: field `" + name +
          "` has no bound Track in this handle, so there is nothing to append to. Add the field first \u2014 an "
          "append does not create a binding"));
    }
    const Multihash& cached_track = cached->second.track;
    if (auto staged = state.staged.find(name); staged != state.staged.end()) {
      if (staged->second.lineage_head != lineage_head) {
        return std::unexpected(DatasetError::publish_conflict(std::string(state.ref_name)));
      }
      if (staged->second.track == cached_track) continue;
      return std::unexpected(DatasetError::protocol(
          "append: field " + echo_quoted(name) + " has staged work at Track " + staged->second.track.to_base32() +
          " but this handle's cache names " + cached_track.to_base32() +
          "; something moved the field between stages, and the chain no longer grows what it started from"));
    }
    const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, name, "append"));
    if (bound->address != cached_track) {
      return std::unexpected(DatasetError::protocol(
          "append: field " + echo_quoted(name) + " is bound to Track " + bound->address.to_base32() +
          " but this handle's cache names " + cached_track.to_base32() +
          "; appending would grow the cached version and then replace the bound one with it, discarding whatever "
          "the bound version holds (stale handle? reopen and retry)"));
    }
    auto entry = TrackEntry::create(bound->timeline, bound->field, bound->modality, bound->address);
    if (!entry) return std::unexpected(DatasetError::build(std::move(entry.error())));
    out.push_back(ContinuityRecord{name, std::move(*entry), lineage_head, cached_track});
  }
  return out;
}

}  // namespace append

}  // namespace kelvora
