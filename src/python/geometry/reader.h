// GeometryReader, the Python object over one open geometry Item: the core
// reader state with a share of the opening Dataset's runtime, so it stays
// usable after the Dataset object is gone.
#pragma once

#include "python/entry.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "dataset/error.h"
#include "dataset/geometry/reader.h"
#include "protocol/track/geometry.h"

namespace kelvora {

struct GeometryReaderValue {
  GeometryItemReader reader;
  std::shared_ptr<Runtime> runtime;
};

namespace py_geometry {

using GridPoint = std::array<uint16_t, 3>;

// The keys of `cells` (at hierarchy depth `depth`) whose extent meets the
// inclusive box [min, max] of quantized coordinates, in cell order. Config
// "geometry: inverted query bounds" before any cell is examined; Protocol
// "geometry: cell key/depth" for an examined cell whose key is wider than
// 3 * depth bits or a depth above 16.
Result<std::vector<uint64_t>, DatasetError> select_cells(const std::vector<GeometryCell>& cells, uint8_t depth,
                                                         const GridPoint& min, const GridPoint& max);

// A new GeometryReader holding `value`.
PyResult<PyRef> wrap_reader(GeometryReaderValue value);

}  // namespace py_geometry
}  // namespace kelvora
