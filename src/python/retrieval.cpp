// The retrieval methods of the Dataset class: text and SPLADE index builds
// from caller-supplied documents, and the ranked text, phrase, sparse and
// hybrid queries. Every Python value is converted before the interpreter
// lock is released and the result is built after it is taken back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/multihash.h"
#include "core/echo.h"
#include "dataset/dataset.h"
#include "dataset/iter/query_hybrid.h"
#include "dataset/text/build.h"
#include "dataset/text/hybrid.h"
#include "dataset/text/query.h"
#include "dataset/view.h"
#include "protocol/registry/index_binding.h"
#include "protocol/registry/registry.h"
#include "protocol/text/splade_index.h"
#include "protocol/text/text_index.h"
#include "python/classes.h"
#include "python/convert.h"
#include "python/filter_args.h"
#include "python/method_bodies.h"

namespace kelvora::py_retrieval {
namespace {

using py_convert::checked;
using py_dataset::block_on_handle;
using py_dataset::handle_of;

constexpr uint64_t kDefaultTopK = 10;
constexpr uint64_t kDefaultDepth = 100;
constexpr uint32_t kDefaultMaxActiveDims = 256;

// Builds Python objects, so it must run with the interpreter lock held, after the blocking call
// has returned. The lambda fixes what Python sees of a hit: the anchor first, then the score. The
// plain queries and the "hits" entry of the planned query share it, so their shapes stay the same.
PyResult<PyRef> ranked_list(std::span<const RankedAnchor> hits) {
  return py_convert::ranked_to_py(hits, [](const RankedAnchor& h) { return std::pair{h.anchor, h.score}; });
}

// The hits of a ranked query, or its error as RuntimeError.
PyResult<PyRef> ranked_result(const Result<std::vector<RankedAnchor>, DatasetError>& hits) {
  // Dereferencing `hits` below is valid only once this check has passed.
  if (!hits) return std::unexpected(py_error::runtime_error_with_hint(hits.error()));
  return ranked_list(*hits);
}

// A 33-byte address whose length and tag byte are checked here; `error`
// words the refusal.
template <class Error>
PyResult<Multihash> address_from_bytes(const std::vector<uint8_t>& bytes, Error error) {
  // `error` is a callable from MultihashError to PyErr, so one parse serves both spec_id and
  // encoder while each keeps its own wording and exception.
  auto address = Multihash::from_bytes(ByteView(bytes));
  if (!address) return std::unexpected(error(address.error()));
  return *address;
}

// The two callables handed to address_from_bytes: the first for the spec_id of hybrid queries, the
// second for the encoder of add_splade_index.
PyErr spec_id_refused(const MultihashError& e) { return py_error::spec_id_error(e); }
PyErr encoder_refused(const MultihashError& e) { return PyErr::value_error("encoder multihash: " + e.display()); }

// --- Index builds ----------------------------------------------------------------

// The algorithm a tag names, in either namespace spelling; the unknown-tag
// ValueError otherwise.
PyResult<IndexBindingAlgorithm> index_algorithm(std::string_view tag) {
  // The tag is tried as given first, and the other spelling is looked up only when that fails. If
  // there is no other spelling, or it is unknown too, control falls through to the error, which
  // carries the caller's own tag and not the alternative.
  if (auto found = IndexBindingAlgorithm::from_tag(tag)) return *found;
  if (const std::optional<std::string> other = registry::other_spelling(tag)) {
    if (auto found = IndexBindingAlgorithm::from_tag(*other)) return *found;
  }
  return std::unexpected(PyErr::value_error(IndexBindingError::unknown_algorithm(std::string(tag)).display()));
}

// The items of one document: a tuple of two, else `not_tuple` as ValueError.
PyResult<std::pair<PyObject*, PyObject*>> doc_pair(PyObject* item, const char* not_tuple) {
  // The type check has to come first: on a non-tuple PyTuple_Size returns -1 and sets a Python
  // error of its own. Tuple subclasses such as named tuples pass.
  if (!PyTuple_Check(item)) return std::unexpected(PyErr::value_error(not_tuple));
  if (PyTuple_Size(item) != 2) return std::unexpected(PyErr::value_error("each doc tuple must have len 2"));
  // Both pointers are borrowed from the tuple and own nothing, so they must be used while the
  // tuple is alive. docs_from_py converts them within the same step of its walk.
  return std::pair{PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1)};
}

// Copies entry by entry in the given order; it neither sorts nor merges repeated terms.
std::vector<SpladeEntry> splade_entries(const std::vector<py_convert::SparseEntry>& sparse) {
  std::vector<SpladeEntry> out;
  out.reserve(sparse.size());
  for (const auto& [term, weight] : sparse) out.push_back(SpladeEntry{term, weight});
  return out;
}

// Converts both the document bodies of add_splade_index and the query of query_splade, so a change
// in the accepted Python forms reaches both.
PyResult<std::vector<SpladeEntry>> splade_vector_from_py(PyObject* obj) {
  return splade_entries(KV_TRY(py_convert::sparse_vector_from_py(obj)));
}

// Documents in list order: their anchors and owned bodies, and the build's
// views of them, made once every body is stored.
template <class Body, class Doc>
struct OwnedDocs {
  // anchors[i] belongs to bodies[i], so the two vectors must have equal length whenever views() is
  // called; it loops over anchors.size() and indexes both.
  std::vector<uint64_t> anchors;
  std::vector<Body> bodies;
  // Treat the returned items as pointing into `bodies`: keep this object alive and unchanged for
  // as long as they are used. Adding a body later could reallocate the vector and move the earlier
  // ones.
  std::vector<Doc> views() const {
    std::vector<Doc> out;
    out.reserve(anchors.size());
    for (size_t i = 0; i < anchors.size(); ++i) out.push_back(Doc{anchors[i], bodies[i]});
    return out;
  }
};

// Each item a 2-tuple (else `not_tuple`) of an unsigned 64-bit anchor and
// a body converted by `body_of`; the first failing item ends the walk.
template <class Doc, class Convert>
auto docs_from_py(PyObject* list, const char* not_tuple, Convert body_of)
    -> PyResult<OwnedDocs<typename std::invoke_result_t<Convert, PyObject*>::value_type, Doc>> {
  // The body type is deduced from what the converter yields on success. With
  // splade_vector_from_py, which returns PyResult<std::vector<SpladeEntry>>, each body is a
  // std::vector<SpladeEntry>.
  OwnedDocs<typename std::invoke_result_t<Convert, PyObject*>::value_type, Doc> docs;
  // PyList_Size gives -1 on failure, and casting that to size_t would ask for 18446744073709551615
  // elements, so it is raised to 0 first. The number only sizes the reservations; walk_list
  // decides which items are visited.
  const auto n = static_cast<size_t>(std::max<Py_ssize_t>(PyList_Size(list), 0));
  docs.anchors.reserve(n);
  docs.bodies.reserve(n);
  KV_TRY(py_convert::walk_list(list, [&](PyObject* item) -> PyResult<void> {
    const auto [anchor, body] = KV_TRY(doc_pair(item, not_tuple));
    // The anchor is converted before the body, so an item with both wrong reports the anchor. If
    // the body then fails, `anchors` is one longer than `bodies`, which does no harm because the
    // error return discards `docs` whole.
    docs.anchors.push_back(KV_TRY(py_convert::u64(anchor)));
    docs.bodies.push_back(KV_TRY(body_of(body)));
    return {};
  }));
  return docs;
}

// The converted arguments of add_text_index. `docs` is still a Python list, held by reference so
// that it stays alive until add_text_index_impl has walked it.
struct TextIndexArgs {
  std::string field;
  PyRef docs;
  float k1 = 0, b = 0, delta = 0;
  std::string algorithm;
  bool positions = false;
};

// Resolves the algorithm before any document is looked at, converts the
// documents in list order, then builds and publishes with the lock released.
PyResult<void> add_text_index_impl(PyObject* self, const TextIndexArgs& a) {
  const IndexBindingAlgorithm algorithm = KV_TRY(index_algorithm(a.algorithm));
  const auto docs =
      KV_TRY(docs_from_py<TextDocument>(a.docs.get(), "each doc must be an (anchor, text) tuple", py_convert::text));
  // `docs` is a named local declared before `views`, so the strings outlive the views that the
  // build reads.
  const std::vector<TextDocument> views = docs.views();
  // The lambda runs without the interpreter lock, so it uses only the C++ values of `a`, never
  // a.docs. Capturing by reference works because the call hands back the build's result before
  // these locals go out of scope.
  auto built = block_on_handle(self, [&](Dataset& ds) {
    return text::add_text_index(ds, a.field, views, a.k1, a.b, a.delta, algorithm, a.positions);
  });
  if (!built) return std::unexpected(py_error::runtime_error_with_hint(built.error()));
  return {};
}

// --- Hybrid queries --------------------------------------------------------------

// The filter triple as the frame converts it: field and op as text, the
// value held for the Schema-typed conversion.
struct FilterArg {
  std::string field;
  std::string op;
  PyRef value;
};

PyResult<FilterArg> filter_arg(PyObject* obj) {
  // A tuple of 3 is asked for, which is what makes the indexes 0 to 2 below valid.
  std::vector<PyRef> items = KV_TRY(py_convert::tuple_items(obj, 3));
  FilterArg out;
  out.field = KV_TRY(py_convert::text(items[0].get()));
  out.op = KV_TRY(py_convert::text(items[1].get()));
  // Moving the reference out keeps the value alive after `items` is destroyed. It cannot be
  // converted yet, because its target type depends on the field, which scalar_filter_of looks up
  // in the schema.
  out.value = std::move(items[2]);
  return out;
}

// The fifteen arguments shared by query_hybrid and query_hybrid_planned.
struct HybridArgs {
  // hybrid_args assigns every one of these fields, so the defaults that callers get are the ones
  // written there. The initialisers here repeat them, except that `fusion` starts empty and gets
  // "rrf" only in hybrid_args. Change both places together.
  std::string text_field, text_query, vector_field;
  PyRef vector_query;
  uint64_t top_k = kDefaultTopK;
  float rrf_k = 60.0f;
  uint64_t text_k = kDefaultDepth, vector_k = kDefaultDepth;
  std::optional<FilterArg> scalar_filter;
  bool text_required = false, vector_required = false;
  std::string fusion;
  float text_weight = 1.0f, vector_weight = 1.0f;
  std::optional<std::vector<uint8_t>> spec_id;
};

// The numbers are argument positions: 0 to 3 have no default, 4 to 14 may be left out.
// query_hybrid_planned reads its two extra arguments at 15 and 16, so an argument inserted here
// shifts those as well. The order of the lines decides which of several bad arguments is reported.
PyResult<HybridArgs> hybrid_args(const BoundArgs& a) {
  HybridArgs h;
  h.text_field = KV_TRY(a.get(0, py_convert::text, "str"));
  h.text_query = KV_TRY(a.get(1, py_convert::text, "str"));
  h.vector_field = KV_TRY(a.get(2, py_convert::text, "str"));
  // Only the list itself is taken here; its elements become floats later, in hybrid_request, so a
  // bad element is reported after every argument error from this function.
  h.vector_query = KV_TRY(a.get(3, py_convert::list, "list"));
  h.top_k = KV_TRY(a.get_or(4, py_convert::u64, "int", kDefaultTopK));
  h.rrf_k = KV_TRY(a.get_or(5, py_convert::f32, "float", 60.0f));
  h.text_k = KV_TRY(a.get_or(6, py_convert::u64, "int", kDefaultDepth));
  h.vector_k = KV_TRY(a.get_or(7, py_convert::u64, "int", kDefaultDepth));
  h.scalar_filter = KV_TRY(a.get_opt(8, filter_arg));
  h.text_required = KV_TRY(a.get_or(9, py_convert::boolean, "bool", false));
  h.vector_required = KV_TRY(a.get_or(10, py_convert::boolean, "bool", false));
  h.fusion = KV_TRY(a.get_or(11, py_convert::text, "str", std::string("rrf")));
  h.text_weight = KV_TRY(a.get_or(12, py_convert::f32, "float", 1.0f));
  h.vector_weight = KV_TRY(a.get_or(13, py_convert::f32, "float", 1.0f));
  h.spec_id = KV_TRY(a.get_opt(14, py_convert::bytes));
  return h;
}

// Maps the fusion word to its kind. The match is exact, so "RRF" is refused where "rrf" is
// accepted. rrf_k and both weights are copied whatever the word, so a caller may pass weights with
// any kind.
PyResult<Fusion> fusion_of(const HybridArgs& h) {
  Fusion f;
  f.rrf_k = h.rrf_k;
  f.text_weight = h.text_weight;
  f.vector_weight = h.vector_weight;
  if (h.fusion == "rrf") {
    f.kind = Fusion::Kind::Rrf;
  } else if (h.fusion == "linear") {
    f.kind = Fusion::Kind::Linear;
  } else if (h.fusion == "max") {
    f.kind = Fusion::Kind::Max;
  } else if (h.fusion == "pareto") {
    f.kind = Fusion::Kind::Pareto;
  } else {
    return std::unexpected(PyErr::value_error("unknown fusion `" + h.fusion + "` (use rrf, linear, max, pareto)"));
  }
  return f;
}

PyResult<HybridScalarFilter> scalar_filter_of(const Schema& schema, const FilterArg& arg) {
  // The operator is resolved before the field, so a filter with both an unknown operator and an
  // unknown field reports the operator.
  const std::optional<ScalarOp> op = py_convert::comparison_of(arg.op);
  if (!op) {
    return std::unexpected(PyErr::value_error("unknown filter op `" + arg.op + "` (use ==, !=, <, <=, >, >=)"));
  }
  // The field's declared type steers the conversion of the Python value, so the type lookup must
  // succeed before the value is looked at.
  const ScalarValueType type = KV_TRY(py_convert::scalar_field_type(schema, arg.field));
  return HybridScalarFilter{arg.field, *op, KV_TRY(py_convert::scalar_value_from_py(arg.value.get(), type))};
}

// The four cost keys, in the order they are read.
constexpr std::array<std::pair<const char*, uint64_t query_hybrid::HybridCostModel::*>, 4> kCostKeys = {{
    {"fixed_us", &query_hybrid::HybridCostModel::fixed_us},
    {"scalar_match_us", &query_hybrid::HybridCostModel::scalar_match_us},
    {"text_candidate_us", &query_hybrid::HybridCostModel::text_candidate_us},
    {"vector_candidate_us", &query_hybrid::HybridCostModel::vector_candidate_us},
}};

// Every key checked first (a str, one of the four), then the four values
// read in table order over the defaults.
PyResult<void> read_cost_model(PyObject* dict, query_hybrid::HybridCostModel& cost) {
  // A separate first pass makes a misspelt key win over a bad value: {"fixed_us": "x", "foo": 1}
  // is refused for "foo", and nothing in `cost` has been written by then.
  KV_TRY(py_convert::walk_dict(dict, [](PyObject* key, PyObject*) -> PyResult<void> {
    const std::string name = KV_TRY(py_convert::text(key));
    for (const auto& [known, member] : kCostKeys) {
      if (name == known) return {};
    }
    return std::unexpected(PyErr::value_error("unknown cost_model key " + echo_quoted(name) + ""));
  }));
  // A key missing from the dict leaves its member as the caller set it, so {"fixed_us": 5} changes
  // one cost and keeps the other three. If a value fails to convert, members written earlier in
  // the loop stay changed; the callers here return the error and drop `cost`.
  for (const auto& [key, member] : kCostKeys) {
    PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
    if (value != nullptr) cost.*member = KV_TRY(py_convert::u64(value));
  }
  return {};
}

// The hybrid request from the converted arguments: the vector, the fusion
// word, the scalar filter, the cost model (when a dict is given) and the
// spec identity, in that order.
PyResult<HybridQuery> hybrid_request(const Dataset& dataset, HybridArgs&& h, PyObject* cost_model,
                                     query_hybrid::HybridCostModel& cost) {
  // Needs the interpreter lock throughout, since it still reads Python objects: the vector list,
  // the filter value and the cost dict. The returned query is what the blocking call works from.
  HybridQuery q;
  q.vector_query = KV_TRY(py_convert::f32_vector_from_py(h.vector_query.get()));
  q.fusion = KV_TRY(fusion_of(h));
  if (h.scalar_filter) q.scalar_filter = KV_TRY(scalar_filter_of(dataset.view()->schema, *h.scalar_filter));
  // A null pointer means no dict was given, and `cost` is left exactly as it came in.
  if (cost_model != nullptr) KV_TRY(read_cost_model(cost_model, cost));
  if (h.spec_id) q.spec_id = KV_TRY(address_from_bytes(*h.spec_id, spec_id_refused));
  // No step from here on returns an error, so the strings are moved out of `h` only once the
  // request is certain to be returned.
  q.text_field = std::move(h.text_field);
  q.text_query = std::move(h.text_query);
  q.vector_field = std::move(h.vector_field);
  q.top_k = h.top_k;
  q.text_k = h.text_k;
  q.vector_k = h.vector_k;
  q.text_required = h.text_required;
  q.vector_required = h.vector_required;
  return q;
}

// Returns C++ hits and leaves the Python list to its caller. `cost` is here only because
// hybrid_request takes one by reference; with a null dict it stays untouched, and the query itself
// is run without it.
PyResult<std::vector<RankedAnchor>> query_hybrid_impl(PyObject* self, HybridArgs&& h) {
  query_hybrid::HybridCostModel cost = text::default_cost_model();
  const HybridQuery query = KV_TRY(hybrid_request(handle_of(self), std::move(h), nullptr, cost));
  auto hits = block_on_handle(self, [&](const Dataset& ds) { return ds.query_hybrid(query); });
  if (!hits) return std::unexpected(py_error::runtime_error_with_hint(hits.error()));
  return std::move(*hits);
}

// Takes a PyResult so that a converter call can be nested as the argument; its failure is passed
// on before the dict is touched. PyDict_SetItemString adds its own reference, so the one held by
// `value` is still released on return.
PyResult<void> set_item(const PyRef& dict, const char* key, PyResult<PyRef> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (PyDict_SetItemString(dict.get(), key, value->get()) != 0) return std::unexpected(PyErr::fetch());
  return {};
}

// Builds the dict one key at a time. The first failure returns early, and the partly filled dict
// is released with its PyRef. The keys are what Python callers read, so renaming one breaks them.
PyResult<PyRef> trace_to_py(const HybridTrace& t) {
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict, "plan", py_convert::text_to_py(hybrid_plan_word(t.plan))));
  KV_TRY(set_item(dict, "scalar_match_count", py_convert::u64_to_py(t.scalar_match_count)));
  KV_TRY(set_item(dict, "requested_text_k", py_convert::u64_to_py(t.requested_text_k)));
  KV_TRY(set_item(dict, "requested_vector_k", py_convert::u64_to_py(t.requested_vector_k)));
  KV_TRY(set_item(dict, "executed_text_k", py_convert::u64_to_py(t.executed_text_k)));
  KV_TRY(set_item(dict, "executed_vector_k", py_convert::u64_to_py(t.executed_vector_k)));
  KV_TRY(set_item(dict, "projected_cost_us", py_convert::u64_to_py(t.projected_cost_us)));
  // Py_True and Py_False are shared objects not owned here, so a reference of our own is taken to
  // balance the later release.
  KV_TRY(set_item(dict, "degraded", PyRef::borrow(t.degraded ? Py_True : Py_False)));
  return dict;
}

PyResult<PyRef> query_hybrid_planned_impl(PyObject* self, HybridArgs&& h, std::optional<uint64_t> max_latency_ms,
                                          const std::optional<PyRef>& cost_model) {
  // Starts from the defaults, over which hybrid_request lays the dict's keys.
  query_hybrid::HybridCostModel cost = text::default_cost_model();
  const HybridQuery query =
      KV_TRY(hybrid_request(handle_of(self), std::move(h), cost_model ? cost_model->get() : nullptr, cost));
  // The latency bound comes from its own argument. It is not one of the four cost keys, so a
  // cost_model dict that names max_latency_ms is refused. An omitted argument is passed on as an
  // empty optional.
  cost.max_latency_ms = max_latency_ms;
  auto result = block_on_handle(self, [&](const Dataset& ds) { return ds.query_hybrid_planned(query, cost); });
  if (!result) return std::unexpected(py_error::runtime_error_with_hint(result.error()));
  PyRef dict = KV_TRY(checked(PyDict_New()));
  KV_TRY(set_item(dict, "hits", ranked_list(result->hits)));
  KV_TRY(set_item(dict, "trace", trace_to_py(result->trace)));
  return dict;
}

// query_text and query_phrase: field, words, top_k, then `run` on the
// object's runtime.
using LexicalQuery = Result<std::vector<RankedAnchor>, DatasetError> (*)(const Dataset&, std::string_view,
                                                                         std::string_view, uint64_t);
PyResult<PyRef> lexical_query(PyObject* self, const BoundArgs& args, LexicalQuery run) {
  // Taken before any argument is read and held until return, so it also covers the time when the
  // interpreter lock is released and other Python threads may reach this object. `field` and
  // `words` live as long, which the string_view parameters of `run` depend on.
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string words = KV_TRY(args.get(1, py_convert::text, "str"));
  const uint64_t top_k = KV_TRY(args.get_or(2, py_convert::u64, "int", kDefaultTopK));
  return ranked_result(block_on_handle(self, [&](const Dataset& ds) { return run(ds, field, words, top_k); }));
}

}  // namespace

PyResult<PyRef> add_text_index(PyObject* self, const BoundArgs& args) {
  // Exclusive, unlike the queries, because the build receives a non-const Dataset. It is held
  // through both the conversion and the build.
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  TextIndexArgs a;
  a.field = KV_TRY(args.get(0, py_convert::text, "str"));
  a.docs = KV_TRY(args.get(1, py_convert::list, "list"));
  a.k1 = KV_TRY(args.get(2, py_convert::f32, "float"));
  a.b = KV_TRY(args.get(3, py_convert::f32, "float"));
  a.delta = KV_TRY(args.get(4, py_convert::f32, "float"));
  a.algorithm = KV_TRY(args.get(5, py_convert::text, "str"));
  a.positions = KV_TRY(args.get(6, py_convert::boolean, "bool"));
  KV_TRY(add_text_index_impl(self, a));
  return py_dataset::none();
}

PyResult<PyRef> add_splade_index(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::exclusive(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  const PyRef docs_list = KV_TRY(args.get(1, py_convert::list, "list"));
  const uint32_t max_active_dims = KV_TRY(args.get_or(2, py_convert::u32, "int", kDefaultMaxActiveDims));
  const std::optional<std::vector<uint8_t>> encoder_bytes = KV_TRY(args.get_opt(3, py_convert::bytes));
  std::optional<Multihash> encoder;
  // Checked before the documents are converted, so a malformed address fails without walking a
  // long list. When the argument is omitted, `encoder` stays empty and is handed to the build that
  // way.
  if (encoder_bytes) encoder = KV_TRY(address_from_bytes(*encoder_bytes, encoder_refused));
  const auto docs = KV_TRY(docs_from_py<SpladeDocument>(docs_list.get(), "each doc must be a (anchor, sparse) tuple",
                                                        splade_vector_from_py));
  const std::vector<SpladeDocument> views = docs.views();
  auto built = block_on_handle(
      self, [&](Dataset& ds) { return splade::add_splade_index(ds, field, views, max_active_dims, encoder); });
  if (!built) return std::unexpected(py_error::runtime_error_with_hint(built.error()));
  return py_dataset::none();
}

PyResult<PyRef> query_text(PyObject* self, const BoundArgs& args) {
  // The function is passed as a plain pointer, so it and text::query_phrase must both keep the
  // exact signature of LexicalQuery.
  return lexical_query(self, args, text::query_text);
}

PyResult<PyRef> query_phrase(PyObject* self, const BoundArgs& args) {
  return lexical_query(self, args, text::query_phrase);
}

PyResult<PyRef> query_splade(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  const std::string field = KV_TRY(args.get(0, py_convert::text, "str"));
  // The query's form is checked after top_k, and its failure carries no
  // parameter note.
  PyObject* query_obj = args.raw(1);
  const uint64_t top_k = KV_TRY(args.get_or(2, py_convert::u64, "int", kDefaultTopK));
  // Converted while the interpreter lock is held, so the lambda below touches only C++ entries.
  const std::vector<SpladeEntry> query = KV_TRY(splade_vector_from_py(query_obj));
  return ranked_result(
      block_on_handle(self, [&](const Dataset& ds) { return splade::query_splade(ds, field, query, top_k); }));
}

PyResult<PyRef> query_hybrid(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  HybridArgs h = KV_TRY(hybrid_args(args));
  // The hits are owned C++ values, and the Python list is made from them after the blocking call
  // is over, still under the shared borrow.
  const std::vector<RankedAnchor> hits = KV_TRY(query_hybrid_impl(self, std::move(h)));
  return ranked_list(hits);
}

PyResult<PyRef> query_hybrid_planned(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<PyDatasetValue>(self)));
  HybridArgs h = KV_TRY(hybrid_args(args));
  const std::optional<uint64_t> max_latency_ms = KV_TRY(args.get_opt(15, py_convert::u64));
  // Only the dict as such is taken here. Its keys and values are read in hybrid_request, after the
  // vector, the fusion word and the filter, so an unknown fusion word is reported before an
  // unknown cost key.
  const std::optional<PyRef> cost_model = KV_TRY(args.get_opt(16, py_convert::dict));
  return query_hybrid_planned_impl(self, std::move(h), max_latency_ms, cost_model);
}

}  // namespace kelvora::py_retrieval
