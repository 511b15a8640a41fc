#include "dataset/scalar_tag.h"

#include <string>
#include <utility>

namespace kelvora::scalar {

Result<ModalityTag, DatasetError> checked_field_tag(ScalarValueType type, std::string_view name) {
  const std::string tag = field_modality(type, name);
  const std::string quoted_name(name);
  auto parsed = ModalityTag::parse(tag);
  if (!parsed) {
    return std::unexpected(DatasetError::schema(
        "scalar field name `" + quoted_name + "` cannot be encoded as a modality tag (`" + tag + "`): ",
        parsed.error()));
  }
  const auto value = parsed->param("field");
  if (!value) {
    return std::unexpected(DatasetError::schema("scalar field name `" + quoted_name +
                                                "` produced a modality tag with no field param (`" + tag + "`)"));
  }
  if (*value != name) {
    return std::unexpected(
        DatasetError::schema("scalar field name `" + quoted_name + "` does not survive its modality tag: `" + tag +
                             "` reads back as field `" + std::string(*value) +
                             "`. A scalar field name is embedded in a dot-separated tag, so it must not contain `.`"));
  }
  return std::move(*parsed);
}

}  // namespace kelvora::scalar
