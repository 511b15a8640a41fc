// The last steps shared by the writers that move a graph field to a new
// form (compression, Fresh updates): the Schema entry, the registry entry
// under the new key, the binding that replaces the field's active one with
// the old one as its exact parent, the flush, the publish and the handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/bindings.h"
#include "dataset/error.h"
#include "dataset/graph/load.h"
#include "dataset/schema.h"
#include "protocol/lineage/container.h"

namespace kelvora {

class Dataset;
class WriteQueue;
struct LineageHead;
struct Track;

namespace graph {

// A graph field's new form, its objects already queued.
struct GraphReplacement {
  std::string_view field;
  // The label of the binding lookup and the publish.
  std::string_view label;
  // The operation word of the writer text.
  std::string_view writer_operation;
  ModalityTag key;
  std::string algorithm;
  Multihash index;
  std::optional<Multihash> compressor;
  Multihash track;
  std::pair<uint64_t, uint64_t> coverage;
  // The field's binding when the writer started, and the parent Manifest's
  // active binding of the field.
  BindingRef current;
  BindingRef parent_active;
  // Sets the Schema entry's new values.
  std::function<void(FieldKind::Embedding&)> edit;
  // Protocol texts for a field the Schema lacks or declares as another kind.
  std::string_view schema_absent;
  std::string_view not_embedding;
};

// Publishes the child of `head` binding `next` in place of the field's
// active binding (`queue` flushed first); then the handle takes the Schema,
// the field's binding and the Manifest. Nothing changes on a refusal.
Result<void, DatasetError> publish_replacement(Dataset& dataset, const LineageHead& head, WriteQueue& queue,
                                               const GraphReplacement& next);

// A Protocol error of `text`.
std::unexpected<DatasetError> protocol_error(std::string text);

// `text` parsed as a modality tag; Protocol with the tag error otherwise.
Result<ModalityTag, DatasetError> parse_tag(std::string_view text);
// The tag a binding's modality was parsed to when bound; Protocol with the
// tag error when its text does not parse.
Result<ModalityTag, DatasetError> binding_tag(const BindingModality& modality);

// A graph field as the handle binds it: its binding and its GraphIndex,
// loaded and held against the Schema.
struct BoundGraph {
  FieldTrack binding;
  Multihash address;
  std::shared_ptr<const GraphIndex> index;
};

// `field`'s binding (`unbound` when the handle has none), the address its
// index binding names, and that GraphIndex loaded and validated.
Result<BoundGraph, DatasetError> bound_graph(const Dataset& dataset, std::string_view field, DatasetError unbound);

// The one active binding of `field` in the head's Manifest.
Result<const TrackEntry*, DatasetError> active_binding(const LineageHead& head, std::string_view field,
                                                       std::string_view label);

// Page `ordinal` of `source`, read through `pages` as the node load of its
// first node reads it; Protocol "graph page ordinal overflow" when that
// node's id does not fit 32 bits.
Result<std::shared_ptr<const GraphPage>, DatasetError> read_page(const Dataset& dataset, GraphPageMap& pages,
                                                                 const NodeSource& source, uint64_t ordinal);

// The inline page list of a graph Track; Protocol `message` otherwise.
Result<std::vector<Multihash>, DatasetError> track_pages(const Track& track, std::string_view message);

}  // namespace graph
}  // namespace kelvora
