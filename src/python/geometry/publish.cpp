/*
 * Publishes geometry items, as mesh levels or as cell records, from Python arguments. Both entry
 * points take the dataset's exclusive borrow, read the shared leading arguments through placement,
 * convert their own remaining ones and pass a lambda to publish. The lambda works on C++ values
 * only, so every Python object must be converted before it runs. The hash of the published item
 * comes back as a Python address.
 */
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/geometry/publish.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora {
class Dataset;
}  // namespace kelvora

namespace kelvora::py_geometry {
namespace {

using Triple = std::array<double, 3>;

// Three numbers read by index, each as a Python float.
PyResult<Triple> triple(PyObject* obj) {
  // The length is checked before any number is read, so the loop below can index three items
  // without further tests.
  const std::vector<PyRef> items = KV_TRY(py_convert::sequence_of_length(obj, 3));
  Triple out{};
  for (size_t i = 0; i < 3; ++i) out[i] = KV_TRY(py_convert::f64(items[i].get()));
  return out;
}

// (error_grid, vertex_count, triangle_count, encoded_bytes) tuples, in
// order; the bytes become shared buffers.
PyResult<std::vector<MeshLevelInput>> mesh_levels(PyObject* obj) {
  // Each level must have exactly four parts, converted in order; the first one that fails ends the
  // whole list, so no partial set of levels reaches the publisher.
  return py_convert::tuples_of<MeshLevelInput>(obj, 4, [](const std::vector<PyRef>& t) -> PyResult<MeshLevelInput> {
    MeshLevelInput level;
    level.error_grid = KV_TRY(py_convert::u64(t[0].get()));
    level.vertex_count = KV_TRY(py_convert::u32(t[1].get()));
    level.triangle_count = KV_TRY(py_convert::u32(t[2].get()));
    level.bytes = Bytes(KV_TRY(py_convert::byte_sequence(t[3].get())));
    return level;
  });
}

// The arguments both publishers open with.
struct Placement {
  std::string field;
  uint64_t anchor = 0;
  Triple origin{};
  Triple step{};
  std::string units;
};

// Uses argument positions 0 to 4, which is why both publishers read their own arguments from
// position 5 on. Conversion follows that order, so the leftmost bad argument is the one reported.
PyResult<Placement> placement(const BoundArgs& args) {
  Placement p;
  p.field = KV_TRY(args.get(0, py_convert::text, "str"));
  p.anchor = KV_TRY(args.get(1, py_convert::u64, "int"));
  p.origin = KV_TRY(args.get(2, triple, "Sequence"));
  p.step = KV_TRY(args.get(3, triple, "Sequence"));
  p.units = KV_TRY(args.get(4, py_convert::text, "str"));
  return p;
}

// The caller must already hold the exclusive borrow; this only fetches the handle, runs op and
// converts the hash.
template <class Op>
PyResult<PyRef> publish(PyObject* self, Op&& op) {
  Dataset& handle = py_dataset::handle_of(self);
  const Multihash item = KV_TRY(py_dataset::run_blocking(self, [&] { return op(handle); }));
  return py_convert::address_to_py(item);
}

}  // namespace

PyResult<PyRef> publish_geometry_mesh(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  Placement p = KV_TRY(placement(args));
  std::vector<MeshLevelInput> levels = KV_TRY(args.get(5, mesh_levels, "Sequence"));
  return publish(self, [&](Dataset& ds) {
    // units and levels are moved out here, so this lambda can do its work only once.
    return geometry::publish_geometry_mesh(ds, p.field, p.anchor, p.origin, p.step, std::move(p.units),
                                           std::move(levels));
  });
}

PyResult<PyRef> publish_geometry_cells(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  Placement p = KV_TRY(placement(args));
  const uint8_t depth = KV_TRY(args.get(5, py_convert::u8, "int"));
  // The lambda passes just a view of these bytes, so the vector has to live in this frame until
  // publish returns.
  const std::vector<uint8_t> records = KV_TRY(args.get(6, py_convert::byte_sequence, "Sequence"));
  return publish(self, [&](Dataset& ds) {
    return geometry::publish_geometry_cells(ds, p.field, p.anchor, p.origin, p.step, std::move(p.units), depth,
                                            ByteView(records));
  });
}

}  // namespace kelvora::py_geometry
