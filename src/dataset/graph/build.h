// Building a graph field in one publish: a Vamana graph over caller-supplied
// samples, cut into GraphPages under a GraphIndex, listed by a Track that is
// a layer of an existing field, declared in the Schema and registered under
// the field's graph binding key. Also the binding key itself and the texts
// with which graph build and graph storage failures are reported.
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
#include "dataset/kinds/embedding/layer.h"
#include "protocol/registry/embedding_identity.h"

namespace kelvora {

class Dataset;
class GraphIndexError;
class GraphPageError;
class VamanaParamsError;

namespace graph {

// The arguments of a graph build. Node i of the graph is samples[i].
struct GraphBuildRequest {
  std::string name;
  std::string parent_field;
  uint32_t dim = 0;
  std::vector<EmbeddingSample> samples;
  uint32_t r = 64;
  float alpha = 1.2f;
  uint32_t l_build = 100;
  uint32_t passes = 2;
  std::array<uint8_t, 32> seed{};
  std::optional<EmbeddingSpec> embed_spec;
};

// Builds graph field `name` as a layer of `parent_field` and publishes it
// ("graph-index"). Every sample is checked before the lineage head is read:
// its length, then in sample order a vector that is zero or not finite, an
// anchor repeated from an earlier sample and the anchor u64::MAX. Vectors
// are stored normalised (f64 norm). The handle changes only after the
// publish.
Result<void, DatasetError> build_graph_index(Dataset& dataset, GraphBuildRequest request);

// The Protocol errors of the graph components: "vamana build: {}",
// "vamana to_storage_objects: {}", "GraphIndex encode: {}", "GraphPage
// encode: {}", the GraphPageError text alone, and the Vamana parameter
// refusals of incremental insertion.
DatasetError vamana_build_context(const VamanaParamsError& error);
DatasetError to_storage_objects_context(const VamanaParamsError& error);
DatasetError graph_index_encode_context(const GraphIndexError& error);
DatasetError graph_page_encode_context(const GraphPageError& error);
DatasetError fresh_graph_page_error(const GraphPageError& error);
DatasetError vamana_params_error(const VamanaParamsError& error);

}  // namespace graph

namespace index_binding {
// "embedding.f32.dim={dim}[.spec={base32}].graph.r={r}.field={field}",
// refused (Protocol) when it does not parse as a modality tag or its first
// `field` parameter does not read back as `field`.
Result<ModalityTag, DatasetError> graph_binding_key(uint32_t dim, uint32_t r, std::string_view field,
                                                    const std::optional<Multihash>& spec_id);
}  // namespace index_binding

}  // namespace kelvora
