/*
 * Checks one active binding of a source manifest against the Schema field it names, with one
 * routine per field kind. The scalar and video routines first compare the binding's modality or
 * codec with the declaration and then, unless the plan is indexed, load the Track, so one that
 * fails to load is refused too. The embedding routine loads no Track and compares the source's
 * registry entry with the declaration instead. The field's kind is dereferenced without a null
 * test, so the caller must pick the routine by that kind.
 */
#include "dataset/kinds/checkpoint_binding.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/modality.h"
#include "dataset/bindings.h"
#include "dataset/dataset.h"
#include "dataset/cached_track.h"
#include "dataset/kinds/item/video_item.h"
#include "dataset/scalar_tag.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/lineage/checkpoint.h"
#include "protocol/lineage/manifest.h"
#include "protocol/registry/registry_entry.h"

namespace kelvora {
namespace {

// Returned as an unexpected value, the Config error converts to whatever Result type the calling
// check declares.
template <class... A>
std::unexpected<DatasetError> config(A&&... args) {
  return std::unexpected(DatasetError::config(std::forward<A>(args)...));
}

// An unsigned 32-bit decimal: an optional leading "+", then digits only.
std::optional<uint32_t> read_u32(std::string_view text) {
  // At most one sign is dropped: "+12" reads as 12, while "++12", "-1" and a lone "+" give
  // nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit accumulator from wrapping, since ten times a
    // 32-bit value plus 9 still fits. 4294967295 is accepted and 4294967296 is not.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The Schema field's embedding parameters against the modality's registry
// entry in the source.
Result<void, DatasetError> check_embedding(const Dataset& dataset, const Manifest& source, const SchemaField& field,
                                           const FieldKind::Embedding& kind, const ModalityTag& tag) {
  auto entry = RegistryEntry::decode(RegistryView(source.registry), tag.text());
  if (!entry) return config(entry.error());
  const bool algorithm = product_key::matches_unprefixed(entry->algorithm, kind.algorithm);
  // The entry must list exactly one spatial index and the declaration must name that same one; a
  // declaration without one fails even when the entry lists none.
  const bool spatial =
      entry->spatial_index.size() == 1 && kind.spatial_index && entry->spatial_index.front() == *kind.spatial_index;
  const bool compressor = entry->vector_compressor == kind.compressor;
  const std::optional<std::string_view> dim_text = tag.param("dim");
  // A missing dim parameter and an unreadable one both become nullopt, which compares unequal to a
  // declared dimension and so counts as a mismatch.
  const std::optional<uint32_t> dim = dim_text ? read_u32(*dim_text) : std::nullopt;
  // The pin keeps the view alive while spec points into its schema.
  const std::shared_ptr<const DatasetView> spec_pin = dataset.view();
  const EmbeddingSpec* spec = spec_pin->schema.embed_spec(field.name);
  // Either both sides lack a spec or both hold equal ones; a spec on one side only is a mismatch.
  const bool same_spec =
      spec == nullptr ? !entry->embed_spec.has_value() : entry->embed_spec.has_value() && spec->eq(*entry->embed_spec);
  if (!algorithm || !spatial || !compressor || dim != kind.dim || !same_spec) {
    return config(text::cat("embedding Schema/registry mismatch for ", field.name));
  }
  return {};
}

}  // namespace

namespace ingest_checkpoint {

DatasetError unsupported_field(std::string_view field) {
  return DatasetError::config(text::cat("checkpoint does not support field ", field));
}

Result<void, DatasetError> check_scalar_binding(const BindingCheck& check, const SchemaField& field) {
  const auto* scalar = field.kind.get<FieldKind::Scalar>();
  if (check.binding.modality != scalar::field_modality(scalar->value_type, field.name)) {
    return config("scalar Schema/Track mismatch");
  }
  if (check.indexed) return {};
  const std::shared_ptr<const DatasetView> pinned = check.dataset.view();
  // A resolved entry given by the caller is used directly, otherwise the dataset looks the Track
  // up by address. Only the success of the load counts, as the Track itself is dropped.
  if (check.entry != nullptr) {
    KV_TRY(track_cache::cached_track(*pinned, *check.entry, check.binding.address, check.tag));
  } else {
    KV_TRY(check.dataset.cached_track(*pinned, check.binding.address, check.tag));
  }
  return {};
}

Result<void, DatasetError> check_video_item_binding(const BindingCheck& check, const SchemaField& field) {
  const auto* video = field.kind.get<FieldKind::VideoItem>();
  if (check.tag.encoding() != video->codec) return config("VideoItem Schema/Track codec mismatch");
  if (!check.indexed) KV_TRY(fetch::video_item_track(check.dataset, check.binding.address, check.tag));
  return {};
}

Result<void, DatasetError> check_embedding_binding(const BindingCheck& check, const SchemaField& field) {
  return check_embedding(check.dataset, check.source, field, *field.kind.get<FieldKind::Embedding>(), check.tag);
}

}  // namespace ingest_checkpoint
}  // namespace kelvora
