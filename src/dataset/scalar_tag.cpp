/*
 * Builds the tag text for a scalar field, parses it back, and returns the parsed tag only when its
 * `field` parameter equals the name passed in. Each failure becomes a Schema error that quotes
 * both the name and the tag.
 */
#include "dataset/scalar_tag.h"

#include <string>
#include <utility>

#include "core/echo.h"
#include "dataset/text_cat.h"

namespace kelvora::scalar {

Result<ModalityTag, DatasetError> checked_field_tag(ScalarValueType type, std::string_view name) {
  const std::string tag = field_modality(type, name);
  const std::string quoted_name = echo_quoted(name);
  auto parsed = ModalityTag::parse(tag);
  if (!parsed) {
    return std::unexpected(DatasetError::schema(
        text::cat("scalar field name ", quoted_name, " cannot be encoded as a modality tag (", echo_quoted(tag), "): "),
        parsed.error()));
  }
  const auto value = parsed->param("field");
  if (!value) {
    return std::unexpected(DatasetError::schema(text::cat(
        "scalar field name ", quoted_name, " produced a modality tag with no field param (", echo_quoted(tag), ")")));
  }
  // Parsing alone does not prove the name came through: a `.` in it is also the tag's separator,
  // so the two texts are compared.
  if (*value != name) {
    return std::unexpected(DatasetError::schema(
        text::cat("scalar field name ", quoted_name, " does not survive its modality tag: ", echo_quoted(tag),
                  " reads back as field ", echo_quoted(*value),
                  ". A scalar field name is embedded in a dot-separated tag, so it must not contain `.`")));
  }
  return std::move(*parsed);
}

}  // namespace kelvora::scalar
