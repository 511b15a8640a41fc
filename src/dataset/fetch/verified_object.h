// The dataset's side of verified whole-object reads: the DatasetError of a
// failed read, and the read itself with that error.
#pragma once

#include <string_view>

#include "connector/connector.h"
#include "connector/object_read.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"

namespace kelvora::fetch {

// A store failure is Connector "{failed_get}: {cause}"; other bytes are
// content_mismatch under the read's label and key.
DatasetError read_error(const ObjectReadError& e, std::string_view failed_get);

// object_read::get with read_error's texts.
Result<Bytes, DatasetError> read_object(Connector& connector, std::string_view key, const Multihash& expected,
                                        std::string_view label, std::string_view failed_get);

}  // namespace kelvora::fetch
