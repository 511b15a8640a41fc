// The cell and order check of a run of point records in one pass, their keys
// kept in registers where the machine allows.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace kelvora::geometry {

// Whether every record of `points` (whole 10-byte point records) has a key
// with `bits` under `mask` and the keys rise strictly, the first above
// `before` when given. nullopt when the machine has no fast way to tell; the
// caller then checks the records its own way.
std::optional<bool> points_in_cell_rising(ByteView points, uint64_t mask, uint64_t bits,
                                          std::optional<uint64_t> before);

}  // namespace kelvora::geometry
