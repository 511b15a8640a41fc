// Reading one geometry Item: opened at an anchor of a geometry field, a
// reader serves growing prefixes of a cell, mesh levels of detail and the
// Item's metadata, verifying every payload byte against its Bao outboard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/multihash.h"
#include "core/result.h"
#include "dataset/error.h"
#include "protocol/track/geometry.h"

namespace kelvora {

class Dataset;

// An open Item. Its caches only grow and live as long as it; one operation
// runs on a reader at a time.
struct GeometryItemReader {
  // A payload's outboard and the content length its header gives.
  struct Outboard {
    Bytes bytes;
    uint64_t length = 0;
  };
  // What a cell's prefix has delivered: the record count and the last
  // record's bytes.
  struct Prefix {
    uint64_t count = 0;
    std::vector<uint8_t> last;
  };

  ConnectorHandle connector;
  std::shared_ptr<const GeometryIndex> index;
  std::unordered_map<Multihash, Outboard> outboards;
  // Verified runs of whole chunks by payload, then by run start.
  std::unordered_map<Multihash, std::map<uint64_t, Bytes>> chunks;
  std::unordered_map<uint64_t, Prefix> prefixes;
};

namespace geometry {

// The reader on the Item of `field` at `anchor`; none when there is no Item
// there or the anchor is tombstoned.
Result<std::optional<GeometryItemReader>, DatasetError> open_geometry_item(const Dataset& dataset,
                                                                           std::string_view field, uint64_t anchor);

// Exactly the verified bytes [start, end) of the payload object `payload`.
Result<Bytes, DatasetError> read_payload_extent(GeometryItemReader& reader, const Multihash& payload, uint64_t start,
                                                uint64_t end);

// The records that extend the delivered prefix of cell `key` to at most
// `budget` bytes in all (possibly none).
Result<Bytes, DatasetError> extend_cell_prefix(GeometryItemReader& reader, uint64_t key, uint64_t budget);

// How many bytes extend_cell_prefix would return, without reading anything:
// the size of the destination extend_cell_prefix_into takes. Fails as
// extend_cell_prefix does on an unknown cell or a mesh Item.
Result<uint64_t, DatasetError> cell_prefix_size(const GeometryItemReader& reader, uint64_t key, uint64_t budget);

// extend_cell_prefix with the records read straight into `dst`, which must be
// exactly cell_prefix_size bytes. Its contents are of no use unless this
// succeeds: on failure they may be unverified.
Result<void, DatasetError> extend_cell_prefix_into(GeometryItemReader& reader, uint64_t key, uint64_t budget,
                                                   std::span<uint8_t> dst);

// The data of mesh level `level` (0-based, in stored order).
Result<Bytes, DatasetError> read_mesh_lod(GeometryItemReader& reader, uint64_t level);

}  // namespace geometry
}  // namespace kelvora
