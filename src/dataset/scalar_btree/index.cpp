/*
 * Chooses, loads and checks the index objects of scalar fields. A field's index is found through
 * its binding in a view, or through a modality's registry entry when merging; both paths end in
 * the same cached load by address. The binding path then checks the loaded index against the field
 * name and the Schema, so a caller gets either an index that matches its field or an error.
 */
#include "dataset/scalar_btree/index.h"

#include <memory>
#include <string>

#include "core/echo.h"
#include "core/object_key.h"
#include "dataset/fetch/verified.h"
#include "dataset/resolve_field.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora::scalar_btree {
namespace {

constexpr std::string_view kScalarIndexLabel = "scalar index";
constexpr std::string_view kScalarIndexHashKey = "scalar_index_hash";

// A B-tree index with the default fanouts; refuses anything but the three
// B-tree algorithms.
Result<ScalarIndex, ScalarIndexError> btree_index(std::string_view field_name, std::string_view algorithm) {
  if (!is_btree_algorithm(algorithm))
    return std::unexpected(ScalarIndexError::unsupported_algorithm(std::string(algorithm)));
  return ScalarIndex::default_btree(algorithm, std::string(field_name));
}

}  // namespace

// Dereferences the view's cache and connector, so the view must hold both.
IndexContext IndexContext::of(const DatasetView& view) {
  return IndexContext{view.field_tracks, view.schema, *view.cache, *view.connector};
}

// Int and Timestamp share one B-tree algorithm, while Bool and Categorical get a bitmap and return
// straight from the switch. The same choice serves as the expected value when a loaded index is
// checked, so changing it here also changes which stored B-trees are accepted.
Result<ScalarIndex, DatasetError> default_index(std::string_view field_name, ScalarValueType value_type) {
  std::string_view algorithm;
  switch (static_cast<ScalarType::Value>(value_type)) {
    case ScalarType::Int:
    case ScalarType::Timestamp: algorithm = kBTreeInt64Algorithm; break;
    case ScalarType::Float: algorithm = kBTreeFloat64Algorithm; break;
    case ScalarType::String: algorithm = kBTreeStringAlgorithm; break;
    case ScalarType::Bool:
    case ScalarType::Categorical: return ScalarIndex::default_bitmap(std::string(field_name));
  }
  auto index = btree_index(field_name, algorithm);
  if (!index) return std::unexpected(DatasetError::protocol("build scalar index: ", index.error()));
  return std::move(*index);
}

// Success has two meanings: a pointer for a B-tree, and null for a bitmap, which is supported but
// has no B-tree parameters. Only the raw form is an error. The pointer refers into the given
// index, which must outlive it.
Result<const BTreeParams*, DatasetError> unsupported_algorithm(const ScalarIndex& index) {
  switch (index.params.form()) {
    case ScalarIndexParams::Form::BitmapCategorical: return nullptr;
    case ScalarIndexParams::Form::BTree: return index.params.btree();
    case ScalarIndexParams::Form::Raw: break;
  }
  return std::unexpected(
      DatasetError::protocol(text::cat("unsupported scalar index algorithm `", index.algorithm, "`")));
}

Result<ScalarIndex, DatasetError> load_index(ObjectCache& cache, Connector& connector, const Multihash& address) {
  // A disabled cache always misses and keeps nothing.
  if (auto hit = cache.get<ScalarIndex>(address)) return *hit;
  const std::string key = ObjectKey::scalar_index(address).to_path();
  // The bytes are verified against the address before decoding, and only an index that also
  // decodes reaches the cache. A failed load therefore leaves no entry behind.
  const Bytes bytes = KV_TRY(fetch::get_verified_object(connector, key, address, kScalarIndexLabel));
  auto decoded = ScalarIndex::decode(bytes.view());
  if (!decoded) return std::unexpected(DatasetError::protocol("decode scalar index: ", decoded.error()));
  auto shared = std::make_shared<const ScalarIndex>(std::move(*decoded));
  // The size given to the cache is that of the encoded bytes, not of the decoded index in memory.
  cache.insert<ScalarIndex>(address, shared, bytes.size());
  // The caller gets its own copy, so changing it does not affect the cached one.
  return *shared;
}

Result<ScalarIndex, DatasetError> load_index(const IndexContext& context, const Multihash& address) {
  return load_index(context.cache, context.connector, address);
}

Result<ScalarIndex, DatasetError> resolve_index(const IndexContext& context, std::string_view field) {
  const FieldTrack* track = KV_TRY(find_field_track(context.field_tracks, field, UnboundField::Scalar));
  const FieldIndexEntry& binding = track->index;
  // A missing or ambiguous index is refused before any load, as neither gives a single address to
  // read.
  if (binding.get<FieldIndexEntry::None>() != nullptr) {
    return std::unexpected(DatasetError::schema(text::cat("field ", echo_quoted(field), " has no index")));
  }
  if (const auto* ambiguous = binding.get<FieldIndexEntry::Ambiguous>()) {
    return std::unexpected(
        DatasetError::ambiguous_index_binding(std::string(field), ambiguous->modality, ambiguous->distinct));
  }
  // The dereference relies on One being the form left once None and Ambiguous have returned.
  const Multihash& address = binding.get<FieldIndexEntry::One>()->index;
  ScalarIndex index = KV_TRY(load_index(context, address));
  // A verified hash proves only that the bytes are the ones addressed, not that the binding points
  // at the right field's index, so the name stored inside is compared too.
  if (index.field_name != field) {
    return std::unexpected(DatasetError::protocol(
        text::cat("scalar index field `", index.field_name, "` does not match binding ", echo_quoted(field), "")));
  }
  const SchemaField* schema_field = context.schema.field(field);
  if (schema_field == nullptr) {
    return std::unexpected(DatasetError::protocol(text::cat("scalar binding ", echo_quoted(field), " has no Schema field")));
  }
  const auto* scalar = schema_field->kind.get<FieldKind::Scalar>();
  if (scalar == nullptr) {
    return std::unexpected(DatasetError::protocol(
        text::cat("scalar binding ", echo_quoted(field), " points at Schema kind ", schema_field->kind.word())));
  }
  // Only a B-tree is compared with the value type: a float64 tree bound to an Int field is
  // refused, for example. Int and Timestamp cannot be told apart here, as they share an algorithm.
  if (index.params.btree() != nullptr) {
    const ScalarIndex expected = KV_TRY(default_index(field, scalar->value_type));
    if (expected.algorithm != index.algorithm) {
      return std::unexpected(DatasetError::protocol(
          text::cat("scalar index algorithm `", index.algorithm, "` does not match ", echo_quoted(field), " value type")));
    }
  }
  return index;
}

// Works from the registry alone, without a view or Schema, so it does not repeat the field name
// and value type checks of the binding path.
Result<ScalarIndex, DatasetError> load_index_for_merge(RegistryView registry, std::string_view modality,
                                                       ObjectCache& cache, Connector& connector) {
  const RegistryMatch match = Registry::find(registry, modality);
  if (match.is_absent()) {
    return std::unexpected(
        DatasetError::protocol(text::cat("scalar modality `", modality, "` has no registry binding")));
  }
  if (match.is_ambiguous()) {
    return std::unexpected(DatasetError::protocol(
        text::cat("scalar modality `", modality, "` has ", match.distinct(), " distinct registry bindings")));
  }
  // One error covers a value that is not a map, a missing key and a malformed hash alike.
  const DatasetError no_hash =
      DatasetError::protocol(text::cat("scalar modality `", modality, "` has no scalar_index_hash"));
  const CborValue::Map* map = match.value().as_map();
  if (map == nullptr) return std::unexpected(no_hash);
  for (const CborValue::Pair& pair : *map) {
    const std::string* name = pair.first.as_text();
    const std::vector<uint8_t>* bytes = pair.second.as_bytes();
    // An entry with the right key but a value that is not bytes is passed over. The first one
    // holding bytes decides the result, so later duplicates are not read.
    if (name == nullptr || *name != kScalarIndexHashKey || bytes == nullptr) continue;
    // The length test comes first, so that reading the tag byte is valid even for an empty value.
    if (bytes->size() != Multihash::kLength || (*bytes)[0] != Multihash::kBlake3Tag) return std::unexpected(no_hash);
    auto address = Multihash::from_bytes(ByteView(*bytes));
    if (!address) return std::unexpected(no_hash);
    return load_index(cache, connector, *address);
  }
  return std::unexpected(no_hash);
}

}  // namespace kelvora::scalar_btree
