// Geometry records: the record layouts of point and splat Items and their
// keys, the cell, mesh level and cell page records, the GeometryIndex and
// cell page encoders with the checks every writer applies, the field readers
// that decoders share, and the geometry Track with its codec.
//
// Every check fails with a GeometryError carrying one fixed message ("cell
// extent/count/key", "splat covariance", ...), shown as "invalid geometry:
// {message}"; writers that add their own context take message().
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "connector/connector.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/debug.h"
#include "core/error_fields.h"
#include "core/modality.h"
#include "core/multihash.h"
#include "core/result.h"
#include "protocol/cbor_util.h"
#include "protocol/registry/registry.h"
#include "protocol/track/track.h"

namespace kelvora {

class DatasetError;

class GeometryError {
 public:
  explicit GeometryError(std::string_view message) : message_(message) {}

  const std::string& message() const { return message_; }

  std::string display() const { return "invalid geometry: " + message_; }
  std::string debug() const { return debug_string(*this); }
  void fmt_debug(Formatter& f) const { f.debug_struct("GeometryError").field("message", message_).finish(); }
  friend bool operator==(const GeometryError&, const GeometryError&) = default;

 private:
  std::string message_;
};

// Limits on stored geometry objects.
inline constexpr uint64_t kGeometryObjectMaxBytes = 1048576;  // index, page and Track encodings
inline constexpr uint64_t kGeometryCellMaxBytes = 1048576;    // records of one cell
inline constexpr uint64_t kMeshLevelMaxBytes = 1073741824;    // data of one mesh level
inline constexpr size_t kGeometryMaxFanout = 256;             // cells, levels or children of one list
inline constexpr uint32_t kGeometryMaxDepth = 16;
inline constexpr uint64_t kGeometryKeyBits = 48;
inline constexpr std::string_view kGeometryModalityPrefix = "ai.morvane.spatial.geometry.";

// What a geometry Item holds: point records, splat records or a mesh.
class GeometryFamily {
 public:
  enum class Value : uint8_t { Point, Splat, Mesh };
  using enum Value;
  static constexpr size_t kCount = 3;

  constexpr GeometryFamily(Value v) : value_(v) {}     // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }

  // "point", "splat" or "mesh"; any other text is "family".
  static Result<GeometryFamily, GeometryError> from_text(std::string_view text);
  std::string_view as_wire_str() const;
  // Bytes per record: 10 for a point, 46 for a splat, 0 for a mesh (no records).
  uint64_t record_width() const { return value_ == Point ? 10 : value_ == Splat ? 46 : 0; }

  // Point, Splat, Mesh.
  void fmt_debug(Formatter& f) const;

 private:
  Value value_;
};

// One cell of a point or splat Item: `count` records, `length` bytes at
// `offset` in the payload object `hash`.
struct GeometryCell {
  uint64_t key = 0;
  uint64_t count = 0;
  Multihash hash;
  uint64_t offset = 0;
  uint64_t length = 0;

  KELVORA_DEBUG_STRUCT(GeometryCell, key, count, hash, offset, length);
};

// One level of detail of a mesh Item, its data in the object `hash`.
struct MeshLevel {
  uint64_t error_grid = 0;
  uint32_t vertex_count = 0;
  uint32_t triangle_count = 0;
  Multihash hash;
  uint64_t byte_length = 0;

  KELVORA_DEBUG_STRUCT(MeshLevel, error_grid, vertex_count, triangle_count, hash, byte_length);
};

// A child of a branch cell page: the page `hash` covers cell keys [lo, hi].
struct CellChild {
  uint64_t lo = 0;
  uint64_t hi = 0;
  Multihash hash;

  KELVORA_DEBUG_STRUCT(CellChild, lo, hi, hash);
};

// The three forms of a GeometryIndex's "index" map.
enum class GeometryIndexForm { Cells, PagedCells, MeshLevels };

// The fields of one Item's GeometryIndex, as a writer hands them over.
struct MeshDescriptor {
  // Cells inline ("cells-v1"), the root page of a cell tree
  // ("paged-cells-v1"), or the mesh levels ("mesh-lods-v1").
  using Index = std::variant<std::vector<GeometryCell>, Multihash, std::vector<MeshLevel>>;

  GeometryFamily family = GeometryFamily::Point;
  std::string units;
  Index index;
  std::array<double, 3> origin{};
  std::array<double, 3> step{};
  uint8_t depth = 0;

  GeometryIndexForm form() const { return static_cast<GeometryIndexForm>(index.index()); }
  // Checks the declaration and the index form, then writes the canonical
  // GeometryIndex map (at most 1 MiB).
  Result<std::vector<uint8_t>, GeometryError> to_canonical_cbor() const;
};

// A decoded GeometryIndex: the declaration and index form, every cell in
// key order (collected from the leaves of a paged index; none for a mesh),
// and the addresses the decode reached: the index, its pages, and every
// payload or level data object. Also the field readers of the index map,
// each of which checks shape only.
struct GeometryIndex {
  MeshDescriptor descriptor;
  std::vector<GeometryCell> cells;
  std::unordered_set<Multihash> visited;

  // Loads the Item whose index is at `address` and `length` bytes long (as
  // its Track records): the index, then every page of a paged index (depth
  // first, at most eight levels, none twice), then the cell rules over the
  // whole list. `collector`, when given, receives the store key of every
  // object reached. Refusals are Protocol "geometry: {rule}". Defined in
  // dataset/geometry/index.cpp.
  static Result<GeometryIndex, DatasetError> decode(const ConnectorHandle& connector, const Multihash& address,
                                                    uint64_t length, std::set<std::string>* collector = nullptr);
  // The stored index bytes (at most 1 MiB) to their fields: canonical CBOR,
  // the seven keys, each field's shape, and a byte-exact re-encoding.
  static Result<MeshDescriptor, GeometryError> decode_descriptor(ByteView bytes);
  // The rules over the complete cell list of an Item: keys strictly
  // increasing ("cell order"), each cell valid at the depth ("cell
  // extent/count/key", "mesh has no cell prefix"), and no two extents of one
  // payload overlapping ("overlapping packed cells").
  static Result<void, GeometryError> check_cell_list(const MeshDescriptor& descriptor,
                                                     std::span<const GeometryCell> cells);

  // A 33-byte multihash ("hash").
  static Result<Multihash, GeometryError> read_hash_field(const CborValue& value);
  // A level tuple [error_grid, vertex_count, triangle_count, hash, byte_length]
  // ("array", "mesh tuple", "uint", "vertices", "triangles", "hash").
  static Result<MeshLevel, GeometryError> read_mesh_level(const CborValue& value);
  // An array of level tuples; the first failing tuple's text.
  static Result<std::vector<MeshLevel>, GeometryError> read_mesh_levels(const CborValue& value);
};

// One page of a paged cell tree: a branch of children or a leaf of cells.
struct CellBranchPage {
  using Content = std::variant<std::vector<CellChild>, std::vector<GeometryCell>>;
  Content content;

  bool is_leaf() const { return content.index() == 1; }
  // The stored page bytes (at most 1 MiB) to a page: canonical CBOR, its
  // form and key set, its tuples, and a byte-exact re-encoding.
  static Result<CellBranchPage, GeometryError> decode(ByteView bytes);
  // The first and last key the page covers: its first and last cell key,
  // or its first child's lo and last child's hi. The page is not empty.
  std::pair<uint64_t, uint64_t> bounds() const;
  // Checks order and fan-out only (the per-cell rules are the index
  // encoder's), then writes the canonical page map (at most 1 MiB).
  Result<std::vector<uint8_t>, GeometryError> to_canonical_cbor() const;

  // An array of child tuples [lo, hi, hash] ("array", "child tuple", "uint", "hash").
  static Result<std::vector<CellChild>, GeometryError> read_child(const CborValue& value);
  // A cell tuple [key, count, hash, offset, length] ("array", "cell tuple", "uint", "hash").
  static Result<GeometryCell, GeometryError> read_cell(const CborValue& value);
  // An array of cell tuples; the first failing tuple's text.
  static Result<std::vector<GeometryCell>, GeometryError> read_cells(const CborValue& value);
};

// One Item of a geometry Track: its anchor, the address of its GeometryIndex
// and that object's byte length.
struct GeometryTrackItem {
  uint64_t anchor = 0;
  Multihash index;
  uint64_t index_length = 0;

  KELVORA_DEBUG_STRUCT(GeometryTrackItem, anchor, index, index_length);
};

// A decoded geometry Track: items in ascending anchor order over the
// half-open coverage [t_min, t_max).
struct GeometryTrack {
  Multihash timeline;
  std::string modality;
  uint64_t t_min = 0;
  uint64_t t_max = 0;
  std::vector<GeometryTrackItem> items;

  void fmt_debug(Formatter& f) const;
  friend bool operator==(const GeometryTrack&, const GeometryTrack&) = default;
};

namespace geometry {

// The 48-bit Morton interleave: bit 3i is bit i of x, 3i+1 of y, 3i+2 of z.
uint64_t morton_code(uint16_t x, uint16_t y, uint16_t z);
// The record key: the Morton code with its 48 bits reversed, so the lowest
// coordinate bits lead.
uint64_t record_key(uint16_t x, uint16_t y, uint16_t z);
// The reversal of the low 48 bits (maps record keys and Morton codes onto
// each other).
uint64_t reverse_key_bits(uint64_t key48);
// The key of the cell at `depth` (0 to 16) holding a record of Morton code
// `morton`: its top 3 × depth bits.
inline uint64_t cell_key(uint64_t morton, uint32_t depth) { return morton >> (kGeometryKeyBits - 3 * depth); }
// Whether `key` names a cell at `depth`: below 8^depth (2^48 at depth 16).
inline bool valid_cell_key(uint64_t key, uint32_t depth) {
  return depth <= kGeometryMaxDepth && (key >> (3 * depth)) == 0;
}

// A checked record: its key and its bytes.
struct CheckedRecord {
  uint64_t key = 0;
  std::vector<uint8_t> bytes;
  friend bool operator==(const CheckedRecord&, const CheckedRecord&) = default;
};

// Checks one record of `family`: its width ("record width"); for a splat,
// finite values with colour in [0, 1] ("splat finite/RGBA") and a positive
// definite covariance ("splat covariance"). A mesh has no records ("mesh has
// no cell prefix").
Result<CheckedRecord, GeometryError> check_record(ByteView record, GeometryFamily family);

// Many records at once: `records` is whole records back to back ("record
// width" otherwise), each checked as check_record does.
struct CheckedRecords {
  std::vector<uint64_t> keys;
  std::vector<uint8_t> bytes;
};
Result<CheckedRecords, GeometryError> check_records(ByteView records, GeometryFamily family);
// The same into `out`, whose buffers are reused; on failure `out` holds no
// records.
Result<void, GeometryError> check_records_into(ByteView records, GeometryFamily family, CheckedRecords& out);
// The same checks with only the keys, one per record into `keys` (which has
// room for them all); the records are not copied. On failure `keys` holds
// nothing of use.
Result<void, GeometryError> check_record_keys(ByteView records, GeometryFamily family, std::span<uint64_t> keys);

// 24 bytes holding three finite little-endian f64 ("f64le triple",
// "finite coordinates").
Result<std::array<double, 3>, GeometryError> read_f64le_triple(const CborValue& value);

// Holds a geometry Track against the kinds its binding resolved to, then
// writes its canonical map (at most 1 MiB).
Result<std::vector<uint8_t>, GeometryError> check_track_type(const Multihash& timeline, std::string_view modality,
                                                             std::pair<uint64_t, uint64_t> coverage,
                                                             const std::vector<GeometryTrackItem>& items,
                                                             TrackKind track_kind, ObjectKind object_kind);

}  // namespace geometry

namespace geometry::detail {

// The ways record keys are computed: shifts and masks on u64 lanes, byte
// table look-ups, BMI2 bit deposit. The checks pick one for the machine.
enum class KeyMethod { Shifts, Table, Pdep };
// Keys of `m` records of `width` (at least 8) bytes by `method`; false when
// the machine cannot run it.
bool record_keys_by(KeyMethod method, const uint8_t* records, size_t m, size_t width, uint64_t* keys);

}  // namespace geometry::detail

namespace cbor {

// A map with text keys, none repeated ("CLOSED map"), whose keys are exactly
// `names` ("CLOSED keys"); the entries in the order of `names`.
Result<std::vector<TextMapEntry>, GeometryError> expect_closed_keys(const CborValue& value,
                                                                    std::initializer_list<std::string_view> names);

}  // namespace cbor

namespace track {

// Decodes the geometry Track fetched for `entry`: the bytes must hash to the
// entry's address (in every entry form), be at most 1 MiB, canonical, and
// exactly what check_track_type writes for their fields, and the Track must
// agree with the entry. A refusal of the format is Track with the
// GeometryError's display text.
Result<GeometryTrack, TrackResolutionError> decode_geometry(const ResolvedTrackEntry& entry, ByteView bytes);
// decode_geometry for bytes the caller has itself just hashed against
// entry.address: the same checks without the hash.
Result<GeometryTrack, TrackResolutionError> decode_geometry_prehashed(const ResolvedTrackEntry& entry, ByteView bytes);

}  // namespace track
}  // namespace kelvora
