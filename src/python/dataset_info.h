// Dataset entries that report what a handle holds (current Manifest, HTTP
// counters, description, facts about one field, the fields of a logical
// concept) and the semantic cache controls. None touches the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/entry.h"

namespace kelvora::py_dataset_info {

PyResult<PyRef> current_manifest(PyObject* self, const BoundArgs& args);
PyResult<PyRef> http_stats(PyObject* self, const BoundArgs& args);
PyResult<PyRef> description(PyObject* self, const BoundArgs& args);
PyResult<PyRef> embedding_dim(PyObject* self, const BoundArgs& args);
PyResult<PyRef> field_track_hash(PyObject* self, const BoundArgs& args);
PyResult<PyRef> constant_modality(PyObject* self, const BoundArgs& args);
PyResult<PyRef> compatible_with_of(PyObject* self, const BoundArgs& args);
PyResult<PyRef> logical_concept_fields(PyObject* self, const BoundArgs& args);

PyResult<PyRef> semantic_cache_stats(PyObject* self, const BoundArgs& args);
PyResult<PyRef> semantic_cache_capacity(PyObject* self, const BoundArgs& args);
PyResult<PyRef> set_semantic_cache_capacity(PyObject* self, const BoundArgs& args);

// How a binding's modality `modality` stands to the concept `base`.
struct ConceptMatch {
  bool member = false;
  // The `.version=` number; none for the base itself.
  std::optional<uint32_t> version;
};
// Equal: a member without version. `base` followed by ".version=" and an
// unsigned 32-bit decimal (optional "+", digits only, to the end): a member
// with that version. Anything else: no member.
ConceptMatch concept_match(std::string_view modality, std::string_view base);

// (field, binding modality) pairs in field-name order.
using BoundEmbedding = std::pair<std::string_view, std::string_view>;
using ConceptField = std::pair<std::string, std::optional<uint32_t>>;
// The members of `base` among `bound`, stably sorted by version (none counts
// as 0), so the newest version comes last.
std::vector<ConceptField> concept_fields(std::span<const BoundEmbedding> bound, std::string_view base);

}  // namespace kelvora::py_dataset_info
