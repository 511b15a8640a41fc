/*
 * Audits one typed-array field by reading what it stores and counting it. A constant array is read
 * once and counts as one; otherwise the items listed for the field are fetched in turn, and the
 * first failed fetch ends the audit with its error instead of a count.
 */
#include "dataset/iter/array_audit.h"

#include <memory>
#include <vector>

#include "core/echo.h"
#include "dataset/constant.h"
#include "dataset/dataset.h"
#include "dataset/kinds/typed_array/array_items.h"
#include "dataset/text_cat.h"
#include "dataset/view.h"

namespace kelvora::iter {

Result<uint64_t, DatasetError> audit_array_field(const Dataset& dataset, std::string_view name) {
  const std::shared_ptr<const DatasetView> pinned = dataset.view();
  const SchemaField* declared = pinned->schema.field(name);
  const auto* array = declared == nullptr ? nullptr : declared->kind.get<FieldKind::Array>();
  if (array == nullptr) return std::unexpected(DatasetError::config(text::cat("", echo_quoted(name), " is not an array field")));
  if (array->kind.object_kind() == ObjectKind::Constant) {
    KV_TRY(constant::get_array_constant(dataset, name));
    return uint64_t{1};
  }
  const std::vector<ArrayFieldItems> maps =
      KV_TRY(array_item_maps(std::nullopt, dataset, *pinned, FieldNameSet{std::string(name)}));
  // No map for the field means it has no items: the count is 0, and front() below needs a
  // non-empty vector.
  if (maps.empty()) return uint64_t{0};
  const ArrayFieldItems& field = maps.front();
  // One item at a time: an audit never holds more than one payload.
  for (const auto& [anchor, item] : field.items) KV_TRY(fetch_array_item(*pinned, field.field, item));
  return static_cast<uint64_t>(field.items.size());
}

}  // namespace kelvora::iter
