// Building a graph field in one publish: a Vamana graph over caller-supplied
// samples, cut into GraphPages under a GraphIndex, listed by a Track that is
// a layer of an existing field, declared in the Schema and registered under
// the field's graph binding key. Also the binding key itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/graph/storage.h"

namespace kelvora {

class Dataset;

namespace graph {

// Builds graph field `name` as a layer of `parent_field` and publishes it
// ("graph-index"). Every sample is checked before the lineage head is read:
// its length, then in sample order a vector that is zero or not finite, an
// anchor repeated from an earlier sample and the anchor u64::MAX. Vectors
// are stored normalised (f64 norm). The handle changes only after the
// publish.
Result<void, DatasetError> build_graph_index(Dataset& dataset, GraphBuildRequest request);


}  // namespace graph

namespace index_binding {
// "embedding.f32.dim={dim}[.spec={base32}].graph.r={r}.field={field}",
// refused (Protocol) when it does not parse as a modality tag or its first
// `field` parameter does not read back as `field`.
Result<ModalityTag, DatasetError> graph_binding_key(uint32_t dim, uint32_t r, std::string_view field,
                                                    const std::optional<Multihash>& spec_id);
}  // namespace index_binding

}  // namespace kelvora
