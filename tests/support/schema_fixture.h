// Schemas as tests declare them: one builder per common field kind and a
// Schema of a list of fields.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/schema.h"

namespace kelvora::test {

inline SchemaField scalar_field(std::string name, ScalarValueType type = ScalarType::Int, bool required = true) {
  return SchemaField{std::move(name), required, FieldKind::Scalar{type}};
}
inline SchemaField image_field(std::string name, std::string mime = "jpeg", bool required = true) {
  return SchemaField{std::move(name), required, FieldKind::Image{std::move(mime), {}, {}}};
}
inline SchemaField text_field(std::string name, bool required = true) {
  return SchemaField{std::move(name), required, FieldKind::Text{}};
}
// An embedding field without index bindings or rerank.
inline SchemaField embedding_field(std::string name, uint32_t dim, std::string algorithm = "kelvora.lsh-cosine",
                                   bool required = true) {
  return SchemaField{std::move(name), required, FieldKind::Embedding{dim, std::move(algorithm), {}, {}, {}, false, {}}};
}

// A Schema declaring `fields`, each of which must be accepted.
inline Schema schema_of(std::vector<SchemaField> fields) {
  Schema s;
  for (SchemaField& f : fields) EXPECT_TRUE(s.add_field(std::move(f)).has_value());
  return s;
}

}  // namespace kelvora::test
