/*
 * Extends a published dataset's schema by one field, leaving everything specific to the field's
 * kind to the handler chosen from `field.kind`. The provisioning step only fills the caller's
 * WriteQueue. The publishing step pins a view, takes the lineage head, provisions into a queue of
 * its own, and works out which registry entries to upsert or remove. Queue, head and registry
 * changes then go together to the layer publisher, so an error on the way returns before
 * publishing starts.
 */
#include "dataset/evolve.h"

#include <string>
#include <utility>
#include <vector>

#include "core/cbor.h"
#include "core/echo.h"
#include "core/modality.h"
#include "dataset/dataset.h"
#include "dataset/layer/publish.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "dataset/writer_util.h"
#include "protocol/lineage/builder.h"
#include "protocol/lineage/registry_patch.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/track/track.h"

namespace kelvora::evolve {

namespace {

constexpr std::string_view kPhase = "add_field";

}  // namespace

Result<std::optional<ProvisionedField>, DatasetError> add_field(const Multihash& timeline, const SchemaField& field,
                                                                WriteQueue& queue) {
  const kinds::ProvisionContext context{kinds::ProvisionVerb::AddField, timeline, queue, {}, nullptr, nullptr, nullptr};
  return kinds::handler_for(field.kind).provision(context, field);
}

Result<void, DatasetError> add_field_and_publish(Dataset& dataset, const SchemaField& field) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const kinds::FieldKindHandler& handler = kinds::handler_for(field.kind);
  KV_TRY(handler.check_declaration(field));
  if (pinned->schema.field(field.name) != nullptr) {
    return std::unexpected(
        DatasetError::schema(text::cat("add_field: field ", echo_quoted(field.name), " already exists")));
  }

  LineageHead head = KV_TRY(dataset.lineage_head(kPhase));
  WriteQueue queue{std::string(kPhase)};
  std::optional<ProvisionedField> provisioned = KV_TRY(add_field(pinned->timeline, field, queue));
  // An empty optional is a success from the handler meaning it planted no Track; here it becomes
  // an error, since there is no entry to publish.
  if (!provisioned) {
    return std::unexpected(
        DatasetError::not_yet_implemented("schema-evolution", "add_field for Audio/Text (no Track planted yet)"));
  }

  // Reconcile the field's registry entry with the parent's registry.
  const RegistryView parent_registry = head.manifest->registry;
  RegistryEntries upserts;
  if (provisioned->registry_entry) {
    const RegistryItem& item = *provisioned->registry_entry;
    // The handler decides against the parent's registry whether the item needs writing; on false
    // the upserts carry only the schema.
    const bool write = KV_TRY(handler.reconcile_registry(parent_registry, field, item));
    if (write) upserts.push_back(item);
  }

  std::vector<std::string> removals;
  const ProductKeyMatch schema_key = KV_TRY(product_key::find_entry(parent_registry, registry::kSchemaKey));
  // The updated schema is written under kSchemaKey below, so an entry found under a legacy key is
  // removed in the same publish, or two schema entries would remain.
  if (schema_key.kind() == ProductKeyMatch::Kind::Legacy) removals.push_back(schema_key.legacy_key());

  // Works on a copy, because the pinned view is const and must keep describing the dataset as it
  // was before the publish.
  Schema next = pinned->schema;
  if (auto added = next.add_field(field); !added) return std::unexpected(DatasetError::schema(added.error()));
  upserts.emplace_back(std::string(registry::kSchemaKey), next.to_cbor());

  return layer::publish_field_addition(
      dataset, head, queue, kPhase,
      layer::FieldAddition{std::move(provisioned->entry), std::move(upserts), std::move(removals), std::move(next),
                           field.name, std::move(provisioned->field_track)});
}

}  // namespace kelvora::evolve
