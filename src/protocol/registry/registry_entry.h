// Registry entries keyed by a modality tag: how the modality's data is
// indexed (spatial indexes, vector compressor, graph or text index, hot
// shard), which embedding identity names its space and which modalities it is
// compatible with; plus the builders of the entry values writers put into the
// next Manifest (embedding and graph registrations, item type declarations,
// typed-array registrations) and the edits of single fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/registry/embedding_identity.h"
#include "protocol/registry/registry.h"
#include "protocol/registry/typed_array/declaration.h"

namespace kelvora {

struct RegistryLookupErrorSpec {
  KELVORA_ERROR_KINDS(AmbiguousBindings, Absent, NotAMap, MissingField, WrongShape, SpatialIndexElement,
                      EmptySpatialIndex, InvalidEmbeddingIdentity);

  // One struct per kind, in Kind order, each led by the modality looked up;
  // each renders its debug form (MissingField { modality: "…", field: "…" }).
  // `count` is the number of distinct values under the modality.
  KELVORA_ERROR_KIND_STRUCT(AmbiguousBindings, (std::string, modality), (uint64_t, count, 0));
  KELVORA_ERROR_KIND_STRUCT(Absent, (std::string, modality));
  KELVORA_ERROR_KIND_STRUCT(NotAMap, (std::string, modality));
  // `field`: the key name.
  KELVORA_ERROR_KIND_STRUCT(MissingField, (std::string, modality), (std::string, field));
  KELVORA_ERROR_KIND_STRUCT(WrongShape, (std::string, modality), (std::string, field), (std::string, detail));
  // `index`: the 0-based element index.
  KELVORA_ERROR_KIND_STRUCT(SpatialIndexElement, (std::string, modality), (uint64_t, index, 0), (std::string, detail));
  KELVORA_ERROR_KIND_STRUCT(EmptySpatialIndex, (std::string, modality));
  KELVORA_ERROR_KIND_STRUCT(InvalidEmbeddingIdentity, (std::string, modality), (std::string, detail));
  using Fields = std::variant<std::monostate, AmbiguousBindings, Absent, NotAMap, MissingField, WrongShape,
                              SpatialIndexElement, EmptySpatialIndex, InvalidEmbeddingIdentity>;
};

// The error of RegistryEntry::decode.
class RegistryLookupError : public ErrorFamily<RegistryLookupError, RegistryLookupErrorSpec> {
 public:
  using ErrorFamily::ErrorFamily;
  static RegistryLookupError ambiguous_bindings(std::string modality, uint64_t count);
  static RegistryLookupError absent(std::string modality);
  static RegistryLookupError not_a_map(std::string modality);
  static RegistryLookupError missing_field(std::string modality, std::string field);
  static RegistryLookupError wrong_shape(std::string modality, std::string field, std::string detail);
  static RegistryLookupError spatial_index_element(std::string modality, uint64_t index, std::string detail);
  static RegistryLookupError empty_spatial_index(std::string modality);
  static RegistryLookupError invalid_embedding_identity(std::string modality, std::string detail);

  // Every kind's modality.
  const std::string& modality() const;

  std::string display() const;
  KELVORA_ERROR_FAMILY(RegistryLookupError);
};

// One element of an entry's `compatible_with` list.
struct CompatibleWithEntry {
  // The other modality's tag.
  std::string modality;
  // Readers take "supersedes" when absent.
  std::string relationship;
  // Readers take "partial" when absent.
  std::string coverage;
  // The transform that produced this modality from the other one.
  std::optional<Multihash> transform_ref;

  KELVORA_DEBUG_STRUCT(CompatibleWithEntry, modality, relationship, coverage, transform_ref);
};

// The decoded registration of one modality.
struct RegistryEntry {
  std::string algorithm;
  // In array order; empty when the entry carries a graph or text index.
  std::vector<Multihash> spatial_index;
  std::optional<Multihash> graph_index;
  std::optional<Multihash> text_index;
  std::optional<Multihash> vector_compressor;
  std::optional<Multihash> hot_shard;
  // Present when the modality names an embedding identity with `spec=` and
  // the entry carries it.
  std::optional<EmbeddingSpec> embed_spec;

  // Reads the entry registered under `modality` (keys compared byte for
  // byte); the first failure is the error.
  static Result<RegistryEntry, RegistryLookupError> decode(RegistryView entries, std::string_view modality);
  static Result<RegistryEntry, RegistryLookupError> decode(const ResolvedRegistry& registry, std::string_view modality);
  // decode of a modality already parsed as `tag`.
  static Result<RegistryEntry, RegistryLookupError> decode(const ResolvedRegistry& registry, const ModalityTag& tag);

  // {algorithm, spatial_index, vector_compressor when given, compatible_with
  // when non-empty}.
  static CborValue embedding_value(std::string algorithm, std::span<const Multihash> spatial_index,
                                   const std::optional<Multihash>& vector_compressor,
                                   std::span<const CompatibleWithEntry> compatible_with);
  static CborValue embedding_value_with_spec(std::string algorithm, std::span<const Multihash> spatial_index,
                                             const std::optional<Multihash>& vector_compressor,
                                             std::span<const CompatibleWithEntry> compatible_with,
                                             const CborValue& embed_spec);
  // {kind "continuous", object_kind "graph-page", algorithm, graph_index,
  // vector_compressor when given}.
  static CborValue graph_value(std::string algorithm, const Multihash& graph_index,
                               const std::optional<Multihash>& vector_compressor);
  static CborValue graph_value_with_spec(std::string algorithm, const Multihash& graph_index,
                                         const std::optional<Multihash>& vector_compressor,
                                         const CborValue& embed_spec);
  // Replaces every `hot_shard` entry of a map by the given address (appended
  // last), or removes them all when none is given. A non-map is returned as
  // it is.
  static CborValue insert_hot_shard(CborValue entry, const std::optional<Multihash>& hot_shard);
  // Replaces every `embed_spec` entry of a map by a copy of the given value.
  static CborValue insert_embed_spec(CborValue entry, const CborValue& embed_spec);
  // The existing map (if it is one) without its `kind`/`object_kind`
  // entries, followed by the given pair. The system declares VideoItem
  // fields as continuous/video-item and geometry fields as event/geometry-item.
  static CborValue type_declaration(const CborValue* existing, TrackKind kind, ObjectKind item_kind);
  // {item_type: the declaration's map form}.
  static Result<CborValue, TypedArrayError> typed_array_value(const TypedArrayDeclaration& declaration);
  // A copy of the map without its index-binding fields; none for a non-map.
  static std::optional<CborValue> without_index_bindings(const CborValue& entry);
  // The readable elements of a `compatible_with` array; unreadable ones (not
  // a map, no text `modality`) are passed over.
  static std::vector<CompatibleWithEntry> decode_supersedes(std::span<const CborValue> elements);

  KELVORA_DEBUG_STRUCT(RegistryEntry, algorithm, spatial_index, graph_index, text_index, vector_compressor, hot_shard,
                       embed_spec);
};

namespace registry {

// A copy of a registry entry's map without its index-binding keys
// (`algorithm`, `hot_shard`, `text_index`, `graph_index`, `source_track`,
// `spatial_index`, `scalar_index_hash`); every other key stays, in order. A
// value that is not a map is refused with what `refusal()` returns.
template <class Refusal>
auto strip_index_binding(const CborValue& entry, Refusal&& refusal)
    -> Result<CborValue, std::invoke_result_t<Refusal&>> {
  std::optional<CborValue> stripped = RegistryEntry::without_index_bindings(entry);
  if (!stripped) return std::unexpected(refusal());
  return std::move(*stripped);
}

// Whether a registry entry is a map holding both text keys `kind` and
// `object_kind`.
bool has_type_declaration(const CborValue& entry);

}  // namespace registry

}  // namespace kelvora
