/*
 * Opens a published geometry item as a Python reader object and answers queries on it.
 * open_geometry_item finds the item through the dataset and wraps it together with the dataset's
 * runtime. metadata and select_cells answer from the index already held in memory, under a shared
 * borrow. extend_cell_prefix and read_mesh_lod run on the runtime with the interpreter lock
 * released, so they take the exclusive borrow to keep other threads off the reader's state.
 */
#include "python/geometry/reader.h"

#include <span>
#include <string>
#include <utility>

#include "dataset/geometry/index.h"
#include "dataset/text_cat.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_bodies.h"

namespace kelvora {
namespace py_geometry {

// Returns, in index order, the keys of the cells that touch the box from min to max, both ends
// included. A key interleaves the bits of the three axes, so each cell is decoded back to a
// coordinate range per axis and compared with the box.
Result<std::vector<uint64_t>, DatasetError> select_cells(const std::vector<GeometryCell>& cells, uint8_t depth,
                                                         const GridPoint& min, const GridPoint& max) {
  // Tested before any cell, so an inverted box fails even on an empty index. Equal bounds are
  // valid and ask for a single grid coordinate on that axis.
  for (size_t axis = 0; axis < 3; ++axis) {
    if (min[axis] > max[axis]) return std::unexpected(DatasetError::config("geometry: inverted query bounds"));
  }
  std::vector<uint64_t> out;
  for (const GeometryCell& cell : cells) {
    // The depth bounds every shift below: test it before forming any.
    if (depth > kGeometryMaxDepth) return std::unexpected(geometry::protocol_error("cell key/depth"));
    // Each level of depth takes three key bits, one per axis. At depth 2 that makes 6 bits, so key
    // 63 passes and key 64 is refused as a protocol error.
    const unsigned key_bits = 3u * depth;
    if ((cell.key >> key_bits) != 0) return std::unexpected(geometry::protocol_error("cell key/depth"));
    // Moves the key to the top of the full-width code and leaves zeros below it, so every axis
    // decodes to the smallest coordinate the cell covers.
    const uint64_t code = cell.key << (kGeometryKeyBits - key_bits);
    // The coordinate bits a cell at this depth leaves open. Two levels above the maximum depth the
    // mask is 3, so a cell spans 4 steps per axis; at the maximum depth it is 0 and the cell is
    // one step wide.
    const uint32_t span_mask = (uint32_t{1} << (kGeometryMaxDepth - depth)) - 1;
    bool meets = true;
    for (unsigned axis = 0; axis < 3 && meets; ++axis) {
      uint32_t lowest = 0;
      // Gathers every third bit, starting at the axis number: for axis 0 the code bits 0, 3, 6 and
      // so on become bits 0, 1, 2 of the coordinate. A code of binary 001001 thus gives 3 on axis
      // 0 and 0 on the others.
      for (unsigned bit = 0; bit < 16; ++bit) lowest |= static_cast<uint32_t>((code >> (3 * bit + axis)) & 1) << bit;
      // Closed ranges overlap when each starts no later than the other ends. With lowest 8 and
      // mask 3 the cell covers 8 to 11, so a query from 11 to 20 meets it and one from 12 to 20
      // does not. One axis that misses ends the loop.
      meets = lowest <= max[axis] && (lowest | span_mask) >= min[axis];
    }
    if (meets) out.push_back(cell.key);
  }
  return out;
}

namespace {

using py_convert::checked;
using py_convert::set_item;
using py_convert::text_to_py;
using py_convert::u64_to_py;

GeometryReaderValue& value_of(PyObject* self) { return object_value<GeometryReaderValue>(self); }
PyResult<Borrow> borrow_shared(PyObject* self) { return Borrow::shared(object_borrow<GeometryReaderValue>(self)); }
PyResult<Borrow> borrow_exclusive(PyObject* self) {
  return Borrow::exclusive(object_borrow<GeometryReaderValue>(self));
}

PyResult<PyRef> floats_to_py(const std::array<double, 3>& values) {
  PyRef list = KV_TRY(checked(PyList_New(0)));
  for (double v : values) {
    PyRef item = KV_TRY(checked(PyFloat_FromDouble(v)));
    // PyList_Append takes a reference of its own, so item can release its reference at the end of
    // each pass.
    if (PyList_Append(list.get(), item.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  return list;
}

PyResult<GridPoint> grid_point(PyObject* obj) {
  const std::vector<PyRef> items = KV_TRY(py_convert::sequence_of_length(obj, 3));
  GridPoint out{};
  // Coordinates are read as 16-bit unsigned integers, matching the 16 bits per axis that
  // select_cells decodes.
  for (size_t i = 0; i < 3; ++i) out[i] = KV_TRY(py_convert::u16(items[i].get()));
  return out;
}

// Runs `op` on the reader's state on its runtime; the caller holds the
// exclusive borrow. The bytes it returns as `bytes`.
template <class Op>
PyResult<PyRef> read_bytes(PyObject* self, Op&& op) {
  GeometryReaderValue& value = value_of(self);
  // op must not touch Python objects, because the interpreter lock is released while it runs; the
  // bytes object is built only after block_on returns.
  auto result = py_runtime::block_on(value.runtime, [&] { return op(value.reader); });
  if (!result) return std::unexpected(py_error::runtime_error_with_hint(result.error()));
  return py_convert::bytes_to_py(result->view());
}

PyResult<PyRef> metadata(PyObject* self, const BoundArgs&) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  // The index is used by reference throughout, so the shared borrow has to last until the
  // dictionary is complete.
  const GeometryIndex& index = *value_of(self).reader.index;
  const MeshDescriptor& d = index.descriptor;
  PyRef dict = KV_TRY(checked(PyDict_New()));
  // set_item accepts the conversion's result as it is, so a failed conversion and a failed
  // insertion both leave through the same KV_TRY.
  KV_TRY(set_item(dict, "family", text_to_py(d.family.as_wire_str())));
  KV_TRY(set_item(dict, "origin", floats_to_py(d.origin)));
  KV_TRY(set_item(dict, "step", floats_to_py(d.step)));
  KV_TRY(set_item(dict, "units", text_to_py(d.units)));
  KV_TRY(set_item(dict, "depth", u64_to_py(d.depth)));
  PyRef cells = KV_TRY(checked(PyList_New(0)));
  for (const GeometryCell& c : index.cells) {
    PyRef cell = KV_TRY(checked(PyDict_New()));
    KV_TRY(set_item(cell, "key", u64_to_py(c.key)));
    KV_TRY(set_item(cell, "count", u64_to_py(c.count)));
    KV_TRY(set_item(cell, "size", u64_to_py(c.length)));
    if (PyList_Append(cells.get(), cell.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  KV_TRY(set_item(dict, "cells", PyResult<PyRef>(std::move(cells))));
  PyRef levels = KV_TRY(checked(PyList_New(0)));
  // Only an index that holds mesh levels fills this list; for another form "levels" is still
  // present, but empty.
  if (const auto* mesh = std::get_if<std::vector<MeshLevel>>(&d.index)) {
    for (const MeshLevel& l : *mesh) {
      PyRef level = KV_TRY(checked(PyDict_New()));
      KV_TRY(set_item(level, "error_grid", u64_to_py(l.error_grid)));
      KV_TRY(set_item(level, "vertices", u64_to_py(l.vertex_count)));
      KV_TRY(set_item(level, "triangles", u64_to_py(l.triangle_count)));
      KV_TRY(set_item(level, "size", u64_to_py(l.byte_length)));
      if (PyList_Append(levels.get(), level.get()) != 0) return std::unexpected(PyErr::fetch());
    }
  }
  KV_TRY(set_item(dict, "levels", PyResult<PyRef>(std::move(levels))));
  return dict;
}

PyResult<PyRef> select_cells_body(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_shared(self));
  const GridPoint min = KV_TRY(args.get(0, grid_point, "Sequence"));
  const GridPoint max = KV_TRY(args.get(1, grid_point, "Sequence"));
  const GeometryIndex& index = *value_of(self).reader.index;
  // The bounds are converted first, so a malformed box fails in grid_point, while an inverted one
  // is found here and raised as RuntimeError.
  auto keys = select_cells(index.cells, index.descriptor.depth, min, max);
  if (!keys) return std::unexpected(py_error::runtime_error_with_hint(keys.error()));
  PyRef list = KV_TRY(checked(PyList_New(0)));
  for (uint64_t key : *keys) {
    PyRef item = KV_TRY(u64_to_py(key));
    if (PyList_Append(list.get(), item.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  return list;
}

// The new records are read and verified straight into the `bytes` object
// returned; on failure it is released unseen.
PyResult<PyRef> extend_cell_prefix(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_exclusive(self));
  const uint64_t key = KV_TRY(args.get(0, py_convert::u64, "int"));
  const uint64_t budget = KV_TRY(args.get(1, py_convert::u64, "int"));
  GeometryReaderValue& value = value_of(self);
  // The size is worked out first so that the bytes object can be allocated while the interpreter
  // lock is held. The exclusive borrow keeps the reader unchanged between this call and the fill
  // below.
  auto size = geometry::cell_prefix_size(value.reader, key, budget);
  if (!size) return std::unexpected(py_error::runtime_error_with_hint(size.error()));
  // At most a cell's length, which the decoded index holds to 1 MiB.
  PyRef out = KV_TRY(checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*size))));
  // With nothing to add, the empty object is returned at once and the runtime is not entered.
  if (*size == 0) return out;
  char* buffer = PyBytes_AsString(out.get());
  if (buffer == nullptr) return std::unexpected(PyErr::fetch());
  // The object was allocated with uninitialised contents, and no other code has seen it yet, so
  // writing into it without the interpreter lock is allowed. It must be filled completely before
  // it is returned.
  const std::span<uint8_t> dst(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(*size));
  auto result = py_runtime::block_on(
      value.runtime, [&] { return geometry::extend_cell_prefix_into(value.reader, key, budget, dst); });
  if (!result) return std::unexpected(py_error::runtime_error_with_hint(result.error()));
  return out;
}

PyResult<PyRef> read_mesh_lod(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(borrow_exclusive(self));
  const uint64_t level = KV_TRY(args.get(0, py_convert::u64, "int"));
  // The level number is passed on without a range test here; an error from the read is turned into
  // RuntimeError by read_bytes.
  return read_bytes(self, [&](GeometryItemReader& r) { return geometry::read_mesh_lod(r, level); });
}

// The lock setting has to agree with the body: the two methods that enter block_on are marked
// Released, the two that only read the index NotBlocking. Change both together.
constexpr MethodDef kGeometryReaderMethods[] = {
    {"metadata($self)\n--\n\nThe item's declaration: family, units, origin, step and index form.", CallKind::NoArgs,
     metadata, LockWhileBlocking::NotBlocking},
    {"select_cells($self, min, max)\n--\n\nCell keys whose cells meet the box [min, max] (x, y, z).", CallKind::Args,
     select_cells_body, LockWhileBlocking::NotBlocking},
    {"extend_cell_prefix($self, key, budget)\n--\n\nRecords under a cell key prefix, up to `budget` bytes.",
     CallKind::Args, extend_cell_prefix, LockWhileBlocking::Released},
    {"read_mesh_lod($self, level)\n--\n\nThe mesh bytes of one level of detail.", CallKind::Args, read_mesh_lod,
     LockWhileBlocking::Released},
};

}  // namespace

PyResult<PyRef> wrap_reader(GeometryReaderValue value) {
  // The type is looked up before the value is moved, so a failed lookup leaves no half-built
  // object.
  PyObject* type = KV_TRY(type_object(ClassId::GeometryReader));
  return alloc_object<GeometryReaderValue>(type, std::move(value));
}

PyResult<PyRef> open_geometry_item(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const uint64_t anchor = KV_TRY(args.get(1, py_convert::u64, "int"));
  const Dataset& handle = py_dataset::handle_of(self);
  std::optional<GeometryItemReader> reader =
      KV_TRY(py_dataset::run_blocking(self, [&] { return geometry::open_geometry_item(handle, field, anchor); }));
  // An empty optional is not an error: it means there is no item to open, and Python gets None.
  if (!reader) return py_dataset::none();
  // The reader keeps the dataset's runtime beside its own state, because its later reads run
  // without going back to the dataset object.
  return wrap_reader(GeometryReaderValue{std::move(*reader), object_value<PyDatasetValue>(self).runtime});
}

}  // namespace py_geometry

ClassSpec geometry_reader_class_spec() {
  // The object size and the dealloc function are both tied to GeometryReaderValue and must match
  // the type wrap_reader allocates, or objects would be sized or destroyed as the wrong type.
  return ClassSpec{"builtins.GeometryReader",
                   "",
                   static_cast<int>(sizeof(PyObj<GeometryReaderValue>)),
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<GeometryReaderValue>)},
                       {Py_tp_methods, method_table<py_geometry::kGeometryReaderMethods>("GeometryReader")},
                   }};
}

}  // namespace kelvora
