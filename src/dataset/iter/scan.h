// The scan road of a filtered read: a filter with a time window, Where
// clauses or both and no vector query. Reads every served field's values in
// the window, keeps the anchors carrying at least one of them, narrows them
// by the predicates and the tombstones, and cuts them in ascending anchor
// order into batches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/iter/filter.h"
#include "dataset/iter/filter_plan.h"
#include "dataset/schema.h"

namespace kelvora {

class Dataset;

namespace iter {

// `predicates` in plan order, all of which must hold; `batch_size` >= 1.
// `fields` absent serves every field, an empty set none.
Result<std::vector<Batch>, DatasetError> scan_batches(const std::optional<TimeWindow>& time_range,
                                                      const std::vector<const Filter::Where*>& predicates,
                                                      const Dataset& dataset, uint64_t batch_size,
                                                      const std::optional<std::set<std::string, std::less<>>>& fields);

// A field the scan serves, as the Schema declares it.
struct ColumnSpec {
  std::string name;
  // The modality its objects are stored under.
  ModalityTag modality;
  // Media fields: Image, Audio or Video.
  CellValue::Kind media_kind = CellValue::Kind::Image;
  // Scalar fields.
  ScalarValueType value_type = ScalarType::Int;
  // Embedding fields.
  uint32_t dim = 0;
  std::string algorithm;
};

// The served fields of one kind that `fields` admits (absent: all), in field
// name order. A field whose modality text does not parse is left out.
// Media: "image.{mime}", "audio.{mime}", "video.{mime}".
std::vector<ColumnSpec> media_column_specs(const Dataset& dataset,
                                           const std::optional<std::set<std::string, std::less<>>>& fields);
// "scalar.{type word}.field={name}".
std::vector<ColumnSpec> scalar_column_specs(const Dataset& dataset,
                                            const std::optional<std::set<std::string, std::less<>>>& fields);
// The bound Track's stored modality, else "embedding.f32.dim={dim}.bucketed".
std::vector<ColumnSpec> embedding_column_specs(const Dataset& dataset,
                                               const std::optional<std::set<std::string, std::less<>>>& fields);

}  // namespace iter
}  // namespace kelvora
