// The audit of a typed-array field: every stored item read and checked.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "dataset/error.h"

namespace kelvora {
class Dataset;
}  // namespace kelvora

namespace kelvora::iter {

// Reads and checks every item of typed-array field `name`, tombstoned or
// not, and returns how many there were; a constant array is its one value.
Result<uint64_t, DatasetError> audit_array_field(const Dataset& dataset, std::string_view name);

}  // namespace kelvora::iter
