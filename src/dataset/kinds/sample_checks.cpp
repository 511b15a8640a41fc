// The Schema's check of a Sample: every required field present, every value
// of its field's declared kind and admitted by that kind's handler.
#include <string>
#include <string_view>

#include "dataset/kinds/handler.h"
#include "dataset/sample.h"
#include "dataset/schema.h"

namespace kelvora {

Result<void, DatasetError> Schema::check_sample(const Sample& s) const {
  for (const SchemaField& field : fields_) {
    if (field.required && !s.fields.contains(field.name)) {
      return std::unexpected(DatasetError::missing_field(field.name));
    }
  }
  return check_sample_field(s);
}

Result<void, DatasetError> Schema::check_sample_field(const Sample& s) const {
  for (const auto& [name, value] : s.fields) {
    const SchemaField* declared = field(name);
    if (declared == nullptr) {
      return std::unexpected(DatasetError::undeclared_field(name));
    }
    std::string_view expected = declared->kind.word();
    std::string_view given = value.kind_word();
    if (expected != given) {
      return std::unexpected(DatasetError::field_kind_mismatch(name, std::string(expected), std::string(given)));
    }
    KV_TRY(kinds::handler_for(declared->kind).check_value(*declared, value));
  }
  return {};
}

}  // namespace kelvora
