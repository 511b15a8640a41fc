// Binding recovery over the Schema's field kinds, and the handle's members
// that recover a Manifest's bindings.
#include "dataset/field_bindings.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "dataset/kinds/handler.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/lineage/manifest.h"

namespace kelvora {
namespace {

// Error text for a Manifest whose entries are not held inline, so that no candidates can be listed
// from it.
constexpr std::string_view kPagedDetail =
    "recovering per-field Track bindings from a paged-form Manifest \u2014 the entries a Schema field binds to are "
    "behind Index Pages no reader walks yet";

// A Track entry binding recovery may bind, borrowed from the Manifest.
struct Candidate {
  std::string_view modality;
  const Multihash* timeline;
  const Multihash* address;
  // Empty when a legacy entry records no field name; a lineage entry has it set in each case.
  std::optional<std::string_view> field;
};

// Flattens either entry form into one list whose order is the binding preference: where two
// entries could serve a field, the lower position wins. A Manifest in neither form gives an empty
// list.
std::vector<Candidate> candidates_of(const Manifest& manifest) {
  std::vector<Candidate> out;
  if (const auto* legacy = manifest.tracks.as_legacy()) {
    out.reserve(legacy->size());
    auto add = [&out](const LegacyTrackEntry& e) {
      std::optional<std::string_view> field;
      // Views the entry's own string instead of copying it, so the candidate is valid only as long
      // as the Manifest.
      if (e.field) field = *e.field;
      out.push_back(Candidate{e.modality, &e.timeline, &e.address, field});
    };
    // Derived text-index and SPLADE bindings come after every other entry.
    for (const auto& e : *legacy) {
      if (!lineage::is_derived_text_modality(e.kind, e.modality, e.role)) add(e);
    }
    // A second pass, rather than a sort, keeps the stored order inside both groups: entries
    // [derived, A, B] become candidates [A, B, derived].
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

// Candidate positions by modality, taken in order through a cursor.
struct Queue {
  // Ascending, because candidates are queued in list order; the front is thus the earliest
  // unclaimed entry.
  std::vector<size_t> positions;
  size_t next = 0;
  // Looking at the front claims nothing: the caller advances `next` once it has chosen this queue.
  std::optional<size_t> front() const {
    return next < positions.size() ? std::optional<size_t>(positions[next]) : std::nullopt;
  }
};

}  // namespace

namespace schema {

std::string expected_modality(const SchemaField& field) { return kinds::handler_for(field.kind).bound_modality(field); }

// Sorts the candidates by recorded name or by modality, groups the registry once if some field can
// have an index, then lets the fields claim entries in the Schema's iteration order. An entry
// queued by modality serves at most one field, because a claim advances its queue.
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
      // try_emplace keeps the first position. If entries 2 and 5 both name field x, x gets 2, and
      // 5 is bound to nothing, since it is not queued by modality either.
      by_name.try_emplace(*c.field, i);
    } else {
      by_modality[c.modality].positions.push_back(i);
    }
  }

  // The registry entries under the modalities indexed fields may bind,
  // gathered in one pass.
  std::unordered_map<std::string_view, RegistryEntries> registry_groups;
  for (const SchemaField& field : fields) {
    if (kinds::handler_for(field.kind).index_reader(field) != nullptr) {
      // Either pass may bind it, so every candidate modality is looked up.
      for (const Candidate& c : candidates) registry_groups.try_emplace(c.modality);
      // One such field is enough, as the groups already cover every candidate's modality.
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
    const kinds::FieldKindHandler& kind = kinds::handler_for(field.kind);
    const std::string expected = expected_modality(field);
    std::optional<size_t> chosen;
    // An entry found by name is taken without comparing its modality to the expected one.
    if (auto it = by_name.find(field.name); it != by_name.end()) {
      chosen = it->second;
    } else {
      Queue* primary = nullptr;
      Queue* older = nullptr;
      if (auto q = by_modality.find(expected); q != by_modality.end()) primary = &q->second;
      // The older spelling is looked up only when it differs, so `primary` and `older` never point
      // at the same queue.
      if (const auto spelled = kind.older_modality(field); spelled && *spelled != expected) {
        if (auto q = by_modality.find(*spelled); q != by_modality.end()) older = &q->second;
      }
      const auto a = primary != nullptr ? primary->front() : std::nullopt;
      const auto b = older != nullptr ? older->front() : std::nullopt;
      // The earlier position wins, not the newer spelling: with the expected tag at position 4 and
      // the older one at 2, position 2 is taken and only the older queue advances.
      if (a && (!b || *a < *b)) {
        chosen = a;
        ++primary->next;
      } else if (b) {
        chosen = b;
        ++older->next;
      }
    }
    if (!chosen) {
      // The field is left out of the result altogether, not added with an empty binding.
      if (kind.unbound_without_track(field)) continue;
      return std::unexpected(DatasetError::protocol("manifest has no TrackEntry for field `" + field.name +
                                                    "` (modality `" + expected + "`)"));
    }
    const Candidate& c = candidates[*chosen];
    // The first bound field fixes the Timeline and each later one must match it. It stays unset if
    // no field is bound, which the callers have to handle.
    if (!out.timeline) {
      out.timeline = *c.timeline;
    } else if (*out.timeline != *c.timeline) {
      return std::unexpected(DatasetError::protocol("Dataset fields span multiple Timelines: field `" + field.name +
                                                    "` names " + c.timeline->to_base32() + ", previous fields name " +
                                                    out.timeline->to_base32()));
    }

    // Keeps its default value when the kind reads no index or the registry has no match.
    FieldIndexEntry index;
    if (const kinds::FieldKindHandler::IndexReader read_index = kind.index_reader(field)) {
      // at() relies on the gathering pass: a field with an index reader made it add a group for
      // each candidate's modality, even if no registry entry fell into it.
      const RegistryEntries& group = registry_groups.at(c.modality);
      const RegistryMatch match = Registry::find(group, c.modality);
      if (match.is_ambiguous()) {
        index = FieldIndexEntry::Ambiguous{match.distinct(), std::string(c.modality)};
      } else if (match.is_one()) {
        index = read_index(match.value());
      }
    }
    // Stores the entry's own modality, which can be the older spelling or, for an entry found by
    // name, differ from the expected tag.
    out.bindings.emplace(field.name, FieldTrack{*c.address, std::string(c.modality), std::move(index)});
  }
  return out;
}

}  // namespace schema

// Settles the Timeline along with the bindings: that of the bound fields if there is one,
// otherwise the only one the Manifest declares. With none or several declared there is no single
// choice, so both are errors.
Result<RecoveredBindings, DatasetError> Dataset::recover_bindings(const Schema& schema, const Manifest& manifest) {
  FieldBindings recovered = KV_TRY(schema::recover_field_bindings(schema, manifest));
  if (recovered.timeline) return RecoveredBindings{std::move(recovered.bindings), *recovered.timeline};
  if (manifest.timelines.empty()) return std::unexpected(DatasetError::protocol("manifest has no timelines"));
  if (manifest.timelines.size() > 1) {
    return std::unexpected(DatasetError::protocol(text::cat("Dataset has no recoverable field binding to select among ",
                                                            manifest.timelines.size(), " declared Timelines")));
  }
  return RecoveredBindings{std::move(recovered.bindings), manifest.timelines.front()};
}

// Takes the Schema from the view and drops the Timeline, so a Manifest in which no field is bound
// succeeds here.
Result<HeadBindings, DatasetError> Dataset::bindings_for_manifest(const Manifest& manifest) const {
  FieldBindings recovered = KV_TRY(schema::recover_field_bindings(view()->schema, manifest));
  // Must run before the bindings are moved into the result.
  CompatibilityLists lists = schema::compatibility_lists(manifest.registry, recovered.bindings);
  return HeadBindings{std::move(recovered.bindings), std::move(lists)};
}

}  // namespace kelvora
