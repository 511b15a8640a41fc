/*
 * Retires one field: its active Track binding, its Schema declaration and the index binding in its
 * modality's registry entry all go in one child Manifest. The field is first looked up in the
 * pinned view, the changes are computed against the lineage head, and the installed view is edited
 * only after the publish succeeds. retire_index_binding only decides what becomes of the registry
 * entry; the caller turns that decision into the patch.
 */
#include "dataset/layer/decommission.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/echo.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "dataset/view_install.h"

namespace kelvora {

namespace {

using layer::built;
constexpr std::string_view kOperation = "decommission_modality";

}  // namespace

DatasetError layer::remove_binding_context(std::string_view operation, std::string_view modality) {
  return DatasetError::protocol(text::cat(operation, ": the registry entry for `", modality,
                                          "` is not a map, so its index binding cannot be removed without discarding "
                                          "whatever it is"));
}

// There are three successful results: a default one leaves the registry as it is, an upsert
// rewrites the entry without its index binding, and a removal drops a key whose entry held nothing
// else.
Result<layer::RetiredIndexBinding, DatasetError> layer::retire_index_binding(RegistryView registry,
                                                                             std::string_view field,
                                                                             const ModalityTag& modality,
                                                                             std::string_view operation) {
  const std::string_view key = modality.text();
  const RegistryMatch match = Registry::find(registry, key);
  if (match.is_ambiguous()) {
    return std::unexpected(
        DatasetError::ambiguous_index_binding(std::string(field), std::string(key), match.distinct()));
  }
  if (match.is_absent()) {
    // A built-in modality can do without a registry entry, so there is nothing to strip; a
    // user-defined one needs its entry to be resolved.
    if (!modality.is_user_defined()) return RetiredIndexBinding{};
    return std::unexpected(DatasetError::protocol(
        text::cat(operation, ": `", key,
                  "` is user-defined but the parent registry has no entry for it, so the Manifest that decoded "
                  "against this registry and the registry itself disagree")));
  }
  // Copies that do not count as ambiguous still end here: a key present twice gives count 2 and is
  // refused, so the code below works from a single entry.
  if (match.count() > 1) {
    return std::unexpected(
        DatasetError::repeated_registry_key(std::string(operation), std::string(key), match.count()));
  }
  CborValue rest =
      KV_TRY(registry::strip_index_binding(match.value(), [&] { return remove_binding_context(operation, key); }));
  // Tested on what is left after stripping, since that is what the child registry would hold.
  if (modality.is_user_defined() && !registry::has_type_declaration(rest)) {
    return std::unexpected(DatasetError::protocol(
        text::cat(operation, ": `", key,
                  "` is user-defined and its registry entry carries no complete `kind`/`object_kind` declaration, "
                  "so removing the index binding would leave a modality nothing can resolve")));
  }
  if (rest.as_map()->empty()) return RetiredIndexBinding{std::nullopt, true};
  return RetiredIndexBinding{std::move(rest), false};
}

Result<void, DatasetError> Dataset::decommission_modality(std::string_view field) {
  // The shared pointer keeps this view alive for the whole call, even if another one is installed
  // meanwhile.
  const std::shared_ptr<const DatasetView> pinned = view();
  if (!pinned->field_tracks.contains(field)) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " not found; cannot decommission")));
  }

  const LineageHead head = KV_TRY(lineage_head(kOperation));
  const LineageContainer* container = head.manifest->tracks.as_lineage();
  // A container that is not a lineage yields an empty span, leaving the lookup below no binding to
  // find.
  const std::span<const TrackEntry> active =
      container != nullptr ? std::span<const TrackEntry>(container->active) : std::span<const TrackEntry>();
  const TrackEntry* bound = KV_TRY(schema::find_active_binding(active, field, kOperation));
  const TrackEntry retired =
      KV_TRY(built(TrackEntry::create(bound->timeline, bound->field, bound->modality, bound->address)));

  const RegistryView registry = head.manifest->registry;
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(registry, registry::kSchemaKey));

  // A field the Schema does not declare is still unbound; the Schema is
  // rewritten all the same, under its canonical key.
  Schema next = pinned->schema;
  next.remove_field(field);
  RegistryEntries upserts;
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());
  std::vector<std::string> removals;
  // The Schema was just added under its canonical key, so an entry under the legacy key is removed
  // in the same patch; otherwise the child would hold both.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  auto tag = ModalityTag::parse(retired.modality);
  if (!tag) {
    return std::unexpected(DatasetError::protocol(text::cat("modality `", retired.modality, "`: "), tag.error()));
  }
  // A pending HotShard of the field is part of its index binding and is
  // dropped with it.
  layer::RetiredIndexBinding entry = KV_TRY(layer::retire_index_binding(registry, field, *tag, kOperation));
  if (entry.upsert) upserts.emplace_back(retired.modality, std::move(*entry.upsert));
  if (entry.remove) removals.push_back(retired.modality);
  RegistryPatch patch = KV_TRY(built(RegistryPatch::create(std::move(upserts), std::move(removals))));

  const VerifiedParent parent = KV_TRY(built(head.parent()));
  const uint64_t ts = util::now_unix_nanos();
  LineageBuilder builder =
      KV_TRY(built(LineageBuilder::from_parent(parent, publisher().writer_string(kOperation), ts)));
  builder = KV_TRY(built(std::move(builder).remove_active_binding(retired.ref())));
  builder = KV_TRY(built(std::move(builder).apply_registry_patch(std::move(patch))));
  Manifest child = KV_TRY(built(std::move(builder).finish()));

  // Only the Manifest is written: there is no queue to flush.
  const Multihash published =
      KV_TRY(publish_manifest(*head.session, text::cat(kOperation, ": publish"), std::move(child)));

  // Reached only once the Manifest is published, so a failure above leaves the installed view
  // unedited. `next` can be moved now because its CBOR form was taken earlier. Both erasures
  // tolerate an absent key.
  ViewInstaller::edit(*this, [&](DatasetView& v) {
    v.schema = std::move(next);
    if (const auto it = v.field_tracks.find(field); it != v.field_tracks.end()) v.field_tracks.erase(it);
    if (const auto it = v.compatible_with.find(field); it != v.compatible_with.end()) v.compatible_with.erase(it);
    v.current_manifest = published;
  });
  return {};
}

}  // namespace kelvora
