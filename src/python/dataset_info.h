// The logical-concept matching behind Dataset.logical_concept_fields: which
// bound embedding modalities are versions of a concept.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::py_dataset_info {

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
