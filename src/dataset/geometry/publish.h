// Publishing geometry Items: cells of point or splat records, or the levels
// of a mesh, each at one anchor of a geometry field; a published Item is the
// next Manifest, whose geometry Track lists it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/object_key.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/geometry.h"

namespace kelvora {

class Dataset;
struct LineageHead;
struct Manifest;
struct WriteContext;

// A content-addressed object to write: its address and bytes.
using GeometryObject = std::pair<Multihash, Bytes>;

// An Item ready to publish: where it goes, its index fields, and the objects
// it needs written (payloads in build order; pages leaves first, then each
// branch level bottom-up, each level left to right).
struct PreparedGeometryItem {
  std::string field;
  uint64_t anchor = 0;
  MeshDescriptor descriptor;
  std::vector<GeometryObject> payloads;
  std::vector<GeometryObject> pages;
};

// One level of detail handed to publish_geometry_mesh.
struct MeshLevelInput {
  uint64_t error_grid = 0;
  uint32_t vertex_count = 0;
  uint32_t triangle_count = 0;
  Bytes bytes;
};

namespace geometry {

// Records per payload object at most (whole cells only).
inline constexpr uint64_t kPayloadMaxBytes = 4194304;

// The cells, payload objects and index of `records` (whole records of the
// field's family back to back) at `depth`; then publish_geometry.
Result<Multihash, DatasetError> publish_geometry_cells(Dataset& dataset, std::string_view field, uint64_t anchor,
                                                       const std::array<double, 3>& origin,
                                                       const std::array<double, 3>& step, std::string units,
                                                       uint8_t depth, ByteView records);

// The levels of a mesh, in the given order; then publish_geometry.
Result<Multihash, DatasetError> publish_geometry_mesh(Dataset& dataset, std::string_view field, uint64_t anchor,
                                                      const std::array<double, 3>& origin,
                                                      const std::array<double, 3>& step, std::string units,
                                                      std::vector<MeshLevelInput> levels);

// Checks `item` against the Schema, Track and Manifest, writes its objects,
// the grown Track and the child Manifest, and publishes; the address of the
// Item's index.
Result<Multihash, DatasetError> publish_geometry(Dataset& dataset, PreparedGeometryItem item);

// What staging writes besides the Item's payloads and pages.
struct StagedGeometryObjects {
  GeometryObject index;
  GeometryObject track;
  ObjectKey track_key;
};

// Writes every object one at a time (payloads with their outboards, then
// pages, index and Track create-only), flushes and publishes `child`.
Result<Multihash, DatasetError> stage_geometry_objects(const Dataset& dataset, WriteContext& context,
                                                       const PreparedGeometryItem& item,
                                                       const StagedGeometryObjects& objects, const LineageHead& head,
                                                       Manifest child);

}  // namespace geometry
}  // namespace kelvora
