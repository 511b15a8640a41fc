/*
 * Loads vector index objects by address and decides which text index a field may use. Decoder
 * errors come back wrapped as protocol errors. The two Manifest lookups each pin one view and load
 * the Manifest from it, so everything compared within a call comes from the same snapshot. The
 * identity check needs no Dataset: it compares an already loaded TextIndex with an optional
 * registry algorithm, the form registry_text_index_algorithm returns.
 */
#include "dataset/fetch/index_loads.h"

#include <algorithm>
#include <vector>

#include "core/echo.h"
#include "core/object_key.h"
#include "dataset/dataset.h"
#include "dataset/fetch/verified.h"
#include "dataset/object_reads.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"
#include "protocol/object_reader.h"
#include "protocol/registry/registry_entry.h"
#include "protocol/text/text_index.h"
#include "protocol/vector/spatial_index.h"
#include "protocol/vector/vector_compressor.h"

namespace kelvora {

namespace fetch {

Result<SpatialIndex, DatasetError> load_spatial_index(const DatasetView& view, const Multihash& address) {
  // The address serves twice: it names the object's path and is the hash the verified read holds
  // the bytes to, so the decoder sees only matching bytes.
  const Bytes bytes = KV_TRY(
      get_verified_object(*view.connector, ObjectKey::spatial_index(address).to_path(), address, "SpatialIndex"));
  auto decoded = SpatialIndex::decode(bytes.view());
  if (!decoded) return std::unexpected(DatasetError::protocol("decode SI: ", decoded.error()));
  return std::move(*decoded);
}

Result<std::shared_ptr<const VectorCompressor>, DatasetError> load_vector_compressor(const DatasetView& view,
                                                                                     const Multihash& address) {
  // The reader joins the view's connector and cache; the lambdas below give it the path, the error
  // wording and the decode for an object the cache does not hold.
  const ObjectReader reader(*view.connector, *view.cache);
  return reader.load<VectorCompressor, DatasetError>(
      address, [&] { return ObjectKey::vector_compressor(address).to_path(); }, address, "VectorCompressor",
      [](const ObjectReadError& e) { return read_error(e, text::cat("GET VectorCompressor ", e.key())); },
      [](const Bytes& bytes) -> Result<VectorCompressor, DatasetError> {
        auto decoded = VectorCompressor::decode(bytes.view());
        if (!decoded) {
          return std::unexpected(DatasetError::protocol("VectorCompressor decode: ", decoded.error()));
        }
        return std::move(*decoded);
      });
}

Result<std::optional<ResolvedTextBinding>, DatasetError> resolve_text_index_binding(const Dataset& dataset,
                                                                                    std::string_view field,
                                                                                    TextIndexFamily family) {
  // Holding the shared_ptr keeps the view alive for the whole call, including the Manifest load
  // that reads through it.
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!pinned->current_manifest) return std::nullopt;
  const CurrentManifest current = KV_TRY(Dataset::load_current_manifest(*pinned));
  const LineageContainer* container = current.manifest->tracks.as_lineage();
  if (container == nullptr) return std::nullopt;

  // Two layers of failure: an unexpected is a binding error from the registry, while an empty
  // optional means no binding of this family and becomes a Config error.
  auto found = index_binding::resolve_text_binding(current.manifest->registry, field, family);
  if (!found) return std::unexpected(DatasetError::index_binding(std::string(field), std::move(found.error())));
  if (!found->has_value()) {
    return std::unexpected(DatasetError::config(text::cat("field ", echo_quoted(field), " has no ", text_index_family_name(family),
                                                          " index binding in this Lineage-v1 Manifest")));
  }
  IndexBinding binding = std::move(**found);

  // Tracks are matched on the binding's own field, and kept as pointers into container->active,
  // which is not modified here.
  std::vector<const TrackEntry*> tracks;
  for (const TrackEntry& e : container->active) {
    if (e.field == binding.field) tracks.push_back(&e);
  }
  if (tracks.empty()) {
    return std::unexpected(DatasetError::index_binding(
        std::string(field),
        IndexBindingError::source_track_not_in_manifest(binding.key, binding.field, binding.source_track.to_base32())));
  }
  // Any of the field's active Tracks may be the source. With active Tracks A and B, a binding
  // built from B passes, while one built from C is refused as stale and the error lists "A, B".
  const bool current_source = std::any_of(tracks.begin(), tracks.end(),
                                          [&](const TrackEntry* e) { return e->address == binding.source_track; });
  if (!current_source) {
    std::string actual;
    for (const TrackEntry* e : tracks) {
      if (!actual.empty()) actual += ", ";
      actual += e->address.to_base32();
    }
    return std::unexpected(DatasetError::index_binding(
        std::string(field), IndexBindingError::source_track_stale(
                                binding.key, binding.field, binding.source_track.to_base32(), std::move(actual))));
  }

  // Parsed before the move in the return, since the error text still reads binding.key.
  auto key = ModalityTag::parse(binding.key);
  if (!key) {
    return std::unexpected(DatasetError::protocol(text::cat("index binding `", binding.key, "`: "), key.error()));
  }
  return ResolvedTextBinding{std::move(binding), std::move(*key)};
}

Result<std::optional<std::string>, DatasetError> registry_text_index_algorithm(const Dataset& dataset,
                                                                               std::string_view field,
                                                                               std::string_view registry_key,
                                                                               const Multihash& resolved) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  if (!pinned->current_manifest) return std::nullopt;
  const CurrentManifest current = KV_TRY(Dataset::load_current_manifest(*pinned));
  // An entry that does not decode counts as no entry.
  auto entry = RegistryEntry::decode(current.manifest->registry, registry_key);
  // A failed decode and a missing text_index both give none, which check_text_index_identity takes
  // as no algorithm to compare.
  if (!entry || !entry->text_index) return std::nullopt;
  if (*entry->text_index == resolved) return std::move(entry->algorithm);
  return std::unexpected(DatasetError::protocol(
      text::cat("field ", echo_quoted(field), ": registry `", registry_key, "` binds text index ", entry->text_index->to_base32(),
                ", but the field resolved ", resolved.to_base32(), " (spec/0015 §3.7)")));
}

}  // namespace fetch

namespace text {

namespace {

// The identifier without its namespace: the text after the first ".".
std::string_view unqualified(std::string_view id) {
  // Only the first dot counts: "a.b.c" gives "b.c", while an id without a dot comes back whole.
  // The result points into the characters of id, which must outlive it.
  const size_t dot = id.find('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

}  // namespace

Result<void, DatasetError> check_text_index_identity(std::string_view field, const TextIndex& index,
                                                     const std::optional<std::string>& registry_algorithm) {
  // Without a registry algorithm this comparison is skipped and the tokenizer alone decides.
  // "x.flat" and "y.flat" agree, since just "flat" is compared.
  if (registry_algorithm && unqualified(*registry_algorithm) != unqualified(index.algorithm)) {
    return std::unexpected(DatasetError::protocol(cat("field ", echo_quoted(field), ": TextIndex algorithm `", index.algorithm,
                                                      "` != registry `", *registry_algorithm, "` (spec/0015 §3.7)")));
  }
  // Tested before the comparison below so that an empty id gets its own message instead of being
  // reported as unsupported.
  if (index.tokenizer_id.empty()) {
    return std::unexpected(
        DatasetError::protocol(cat("field ", echo_quoted(field), ": TextIndex has no tokenizer id (spec/0015 §3.7)")));
  }
  if (unqualified(index.tokenizer_id) != unqualified(TextIndex::kTokenizerId)) {
    return std::unexpected(DatasetError::protocol(cat("field ", echo_quoted(field), ": TextIndex has unsupported tokenizer id `",
                                                      index.tokenizer_id, "` (spec/0015 §3.7)")));
  }
  return {};
}

}  // namespace text

}  // namespace kelvora
