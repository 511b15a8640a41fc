// The parsed modality tag of a declared scalar field.
#pragma once

#include <string_view>

#include "core/modality.h"
#include "core/result.h"
#include "dataset/error.h"
#include "dataset/writer_util.h"

namespace kelvora::scalar {

// The tag of `field_modality(type, name)`, refused (Schema) when the text does
// not parse or its `field` parameter does not read back as `name`. Binding
// checks and writers of a scalar field take the tag from here.
Result<ModalityTag, DatasetError> checked_field_tag(ScalarValueType type, std::string_view name);

}  // namespace kelvora::scalar
