/*
 * Runs batch queries for the Python Dataset and returns a finished list, not a lazy iterator. An
 * entry takes a shared borrow, converts its arguments, blocks on the object's runtime until the
 * core has produced the batches, and passes the result to batches_to_py. The vector and scalar
 * queries first merge their clauses into one Filter, built against the schema of the handle's
 * view; the two time-range scans share ScanArgs instead.
 */
#include "python/iterate.h"
#include "python/method_bodies.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "dataset/dataset.h"
#include "dataset/view.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/method_blocks.h"

namespace kelvora {

namespace py_iterate {
namespace {

using py_blocks::BlockFieldSet;
using py_dataset::handle_of;

// Default rows per batch: iter_vector and iter_scalar, then iter_all_batches.
constexpr uint64_t kFilteredBatchSize = 64;
constexpr uint64_t kScanBatchSize = 256;
constexpr int64_t kWholeTimelineEnd = INT64_MAX;

// Compares with the text rerank_mode_word gives for each listed mode, so the spellings are not
// repeated here. The match is exact, with no trimming or case folding. A new RerankMode has to be
// added to this list, or its word is refused.
std::optional<RerankMode> rerank_mode_of(std::string_view word) {
  for (RerankMode mode : {RerankMode::Inherit, RerankMode::Approximate, RerankMode::Exact}) {
    if (rerank_mode_word(mode) == word) return mode;
  }
  return std::nullopt;
}

// One clause as it is, several under one And in order.
Filter joined(std::vector<Filter> clauses) {
  // Neither caller passes an empty vector: iter_vector starts with its vector clause and
  // iter_scalar refuses zero clauses. An empty one would fall through to an And over nothing.
  if (clauses.size() == 1) return std::move(clauses.front());
  return Filter::all_of(std::move(clauses));
}

// The batches as a list of batch dicts; a core error as RuntimeError.
PyResult<PyRef> batches_to_py(const Result<std::vector<Batch>, DatasetError>& batches) {
  if (!batches) return std::unexpected(py_error::runtime_error_with_hint(batches.error()));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return std::unexpected(PyErr::fetch());
  for (const Batch& batch : *batches) {
    PyRef dict = KV_TRY(py_convert::batch_to_py(batch));
    // PyList_Append takes its own reference, so the one held by `dict` can be dropped at the end
    // of each pass. A failure here or in the conversion discards the partly filled list.
    if (PyList_Append(list.get(), dict.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  return list;
}

// The arguments of iter_vector as the body converts them.
struct VectorArgs {
  std::string field;
  // Kept as a Python list here and converted to floats in iter_vector_impl, after the rerank mode
  // has been checked.
  PyRef query;
  uint64_t top_k = 0;
  uint64_t batch_size = kFilteredBatchSize;
  // This and `predicates` stay Python objects because turning them into clauses needs the
  // dataset's schema, which vector_args does not have.
  std::optional<PyRef> where_eq;
  std::optional<PyRef> predicates;
  std::optional<uint64_t> nprobe;
  std::optional<BlockFieldSet> fields;
  std::optional<std::vector<uint8_t>> spec_id;
  std::optional<uint64_t> rerank_pool_size;
  std::string rerank_mode;
};

// The numbers are argument positions and have to agree with the method's declared signature.
// Conversion runs from 0 to 10, so when several arguments are wrong the lowest position decides
// the exception.
PyResult<VectorArgs> vector_args(const BoundArgs& a) {
  VectorArgs v;
  v.field = KV_TRY(a.get(0, py_convert::text, "str"));
  v.query = KV_TRY(a.get(1, py_convert::list, "list"));
  v.top_k = KV_TRY(a.get(2, py_convert::u64, "int"));
  v.batch_size = KV_TRY(a.get_or(3, py_convert::u64, "int", kFilteredBatchSize));
  v.where_eq = KV_TRY(a.get_opt(4, py_convert::dict));
  v.predicates = KV_TRY(a.get_opt(5, py_convert::list));
  v.nprobe = KV_TRY(a.get_opt(6, py_convert::u64));
  v.fields = KV_TRY(a.get_opt(7, py_convert::field_name_set));
  v.spec_id = KV_TRY(a.get_opt(8, py_convert::bytes));
  v.rerank_pool_size = KV_TRY(a.get_opt(9, py_convert::u64));
  v.rerank_mode = KV_TRY(a.get_or(10, py_convert::text, "str", std::string("inherit")));
  return v;
}

// Gives a borrowed pointer, with null standing for an argument that was not given. The optional
// has to outlive every use of the pointer.
PyObject* raw_or_null(const std::optional<PyRef>& obj) { return obj ? obj->get() : nullptr; }

PyResult<PyRef> iter_vector_impl(PyObject* self, VectorArgs v) {
  const std::optional<RerankMode> mode = rerank_mode_of(v.rerank_mode);
  // A bad mode leaves as RuntimeError through the DatasetError path, not as ValueError, and does
  // so before the query list is read.
  if (!mode) {
    return std::unexpected(
        py_error::runtime_error_with_hint(DatasetError::config("rerank_mode must be inherit, approximate or exact")));
  }
  std::vector<float> query = KV_TRY(py_convert::f32_vector_from_py(v.query.get()));
  std::optional<Multihash> spec;
  if (v.spec_id) {
    auto parsed = Multihash::from_bytes(ByteView(v.spec_id->data(), v.spec_id->size()));
    if (!parsed) return std::unexpected(py_error::spec_id_error(parsed.error()));
    spec = *parsed;
  }
  const Dataset& handle = handle_of(self);
  std::vector<Filter> clauses;
  // The vector clause goes in first and the scalar ones follow, so the And keeps it at the front.
  // With two scalar clauses the filter is an And of three; with none it is the bare Vector filter.
  clauses.emplace_back(Filter::Vector{std::move(v.field), std::move(query), v.top_k, spec});
  std::vector<Filter> scalar = KV_TRY(
      py_convert::filter_clauses_from_py(handle.view()->schema, raw_or_null(v.where_eq), raw_or_null(v.predicates)));
  std::move(scalar.begin(), scalar.end(), std::back_inserter(clauses));
  Filter filter = joined(std::move(clauses));

  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto batches = py_runtime::block_on(std::move(runtime), [&] {
    // The filter and the field set are moved out of the captured locals, so this callable can run
    // only once.
    return py_blocks::iter_vector_py(handle, std::move(filter), std::move(v.fields), v.batch_size, v.nprobe,
                                     v.rerank_pool_size, *mode);
  });
  return batches_to_py(batches);
}

}  // namespace

// The borrow is taken before any argument is converted and stays a local until the list is built,
// so it covers the Dataset reference used in iter_vector_impl.
PyResult<PyRef> iter_vector(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  return iter_vector_impl(self, KV_TRY(vector_args(args)));
}

PyResult<PyRef> iter_scalar(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  std::optional<PyRef> where_eq = KV_TRY(args.get_opt(0, py_convert::dict));
  std::optional<PyRef> predicates = KV_TRY(args.get_opt(1, py_convert::list));
  const uint64_t batch_size = KV_TRY(args.get_or(2, py_convert::u64, "int", kFilteredBatchSize));

  const Dataset& handle = handle_of(self);
  std::vector<Filter> clauses =
      KV_TRY(py_convert::filter_clauses_from_py(handle.view()->schema, raw_or_null(where_eq), raw_or_null(predicates)));
  // Counts converted clauses, not given arguments, so a dict or list that yields no clause is
  // refused just like a call with neither. iter_vector needs no such test, as its vector clause is
  // always present.
  if (clauses.empty()) {
    return std::unexpected(PyErr::value_error("iter_scalar needs at least one where_eq / predicate clause"));
  }
  Filter filter = joined(std::move(clauses));
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto batches =
      py_runtime::block_on(runtime, [&] { return py_blocks::iter_scalar_py(handle, std::move(filter), batch_size); });
  return batches_to_py(batches);
}

namespace {

// The arguments of the time-range scans (batch_size, fields, start_ns,
// end_ns), in that order.
struct ScanArgs {
  uint64_t batch_size = kScanBatchSize;
  std::optional<BlockFieldSet> fields;
  int64_t start_ns = 0;
  int64_t end_ns = kWholeTimelineEnd;
};

// Shared by both scans, so their Python signatures must keep the same four positions. The defaults
// passed here are the ones that take effect, since every member is assigned; the initializers in
// ScanArgs repeat them.
PyResult<ScanArgs> scan_args(const BoundArgs& args) {
  ScanArgs a;
  a.batch_size = KV_TRY(args.get_or(0, py_convert::u64, "int", kScanBatchSize));
  a.fields = KV_TRY(args.get_opt(1, py_convert::field_name_set));
  a.start_ns = KV_TRY(args.get_or(2, py_convert::i64, "int", int64_t{0}));
  a.end_ns = KV_TRY(args.get_or(3, py_convert::i64, "int", kWholeTimelineEnd));
  return a;
}

}  // namespace

PyResult<PyRef> iter_all_batches(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  ScanArgs a = KV_TRY(scan_args(args));

  const Dataset& handle = handle_of(self);
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto batches = py_runtime::block_on(runtime, [&] {
    return py_blocks::iter_all_batches_py(handle, a.start_ns, a.end_ns, std::move(a.fields), a.batch_size);
  });
  return batches_to_py(batches);
}

PyResult<PyRef> iter_stream_batches(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  ScanArgs a = KV_TRY(scan_args(args));

  // Unlike iter_all_batches, this scan runs on a working copy, and the share is moved into the
  // helper, which then owns it. Only making the copy uses the object's own handle.
  std::shared_ptr<const Dataset> clone = handle_of(self).working_copy();
  std::shared_ptr<Runtime> runtime = object_value<PyDatasetValue>(self).runtime;
  auto batches = py_runtime::block_on(runtime, [&] {
    // The order differs from iter_all_batches_py: batch size and fields come before the time
    // bounds here and after them there.
    return py_blocks::iter_stream_batches_py(std::move(clone), a.batch_size, std::move(a.fields), a.start_ns, a.end_ns);
  });
  return batches_to_py(batches);
}

}  // namespace py_iterate
}  // namespace kelvora
