// Which ScalarIndex a scalar field gets, and bringing a stored one back:
// the default index per value type, the fanouts of a B-tree index, loads
// through the object cache, and the checked index bound to a field.
#pragma once

#include <string_view>

#include "connector/connector.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/schema.h"
#include "protocol/registry/registry.h"
#include "protocol/scalar/scalar_index.h"
#include "protocol/session/cache.h"

namespace kelvora {

struct DatasetView;

namespace scalar_btree {

// What an index is resolved against: a view's field bindings and Schema,
// its object cache and its store, borrowed from the caller's pin.
struct IndexContext {
  const FieldTrackMap& field_tracks;
  const Schema& schema;
  ObjectCache& cache;
  Connector& connector;

  static IndexContext of(const DatasetView& view);
};

// The index a new scalar field of `value_type` gets: a B-tree (leaf 4096,
// internal 256) for int, timestamp, float and string; the categorical bitmap
// (cardinality limit 65536) for bool and categorical.
Result<ScalarIndex, DatasetError> default_index(std::string_view field_name, ScalarValueType value_type);

// The B-tree parameters of `index` (borrowed from it); null for a bitmap
// index; Protocol for parameters of an algorithm this build cannot serve.
Result<const BTreeParams*, DatasetError> unsupported_algorithm(const ScalarIndex& index);

// The ScalarIndex at `address`, from the cache or read verified, decoded
// and cached with the stored length as its weight.
Result<ScalarIndex, DatasetError> load_index(ObjectCache& cache, Connector& connector, const Multihash& address);
Result<ScalarIndex, DatasetError> load_index(const IndexContext& context, const Multihash& address);

// The index bound to scalar field `field`, checked against the binding and
// the Schema.
Result<ScalarIndex, DatasetError> resolve_index(const IndexContext& context, std::string_view field);

// The index a registry binds to scalar modality `modality` (its
// scalar_index_hash), loaded.
Result<ScalarIndex, DatasetError> load_index_for_merge(RegistryView registry, std::string_view modality,
                                                       ObjectCache& cache, Connector& connector);

}  // namespace scalar_btree
}  // namespace kelvora
