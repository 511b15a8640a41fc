/*
 * Gives Python a SQL session object and turns its results into JSON text and its SqlErrors into
 * Python exceptions. Opening builds the connector, then a runtime, then the session on that
 * runtime, and moves both into one object. Running and explaining a statement share one path: a
 * shared borrow, then the size checks and conversion of the three texts, then the work inside a
 * blocking section. The tables at the end bind these functions to the class.
 */
#include "python/sql/session.h"

#include <string>
#include <utility>

#include "python/backend.h"
#include "python/classes.h"
#include "python/convert.h"
#include "sql/adapter.h"
#include "sql/compile.h"
#include "sql/options.h"
#include "sql/run.h"
#include "sql/session.h"

namespace kelvora {

// The parameters come session first, but members are initialized in declaration order, so the list
// names runtime first to match.
SqlSessionValue::SqlSessionValue(std::unique_ptr<SqlSessionCore> session_, std::shared_ptr<Runtime> runtime_)
    : runtime(std::move(runtime_)), session(std::move(session_)) {}
// Defaulted here and not in the header, where SqlSessionCore is only declared: destroying the
// unique_ptr needs the complete type.
SqlSessionValue::SqlSessionValue(SqlSessionValue&&) noexcept = default;
SqlSessionValue::~SqlSessionValue() = default;

namespace py_sql {
namespace {

PyErr sql_error(const SqlError& error) { return py_error::sql_error(error.display()); }

// The converted arguments of query and explain, params and options read and
// the limits resolved, all before anything touches storage.
struct Statement {
  std::string sql;
  SqlParams params;
  SqlLimits limits;
};

// A str argument, not yet converted.
PyResult<PyObject*> str_object(PyObject* obj) {
  // Hands back the same object without taking a new reference, so its length can be measured
  // before any UTF-8 copy is made.
  if (!PyUnicode_Check(obj)) return std::unexpected(py_convert::not_an_instance(obj, "str"));
  return obj;
}

// Whether `text` holds more than `limit` bytes for certain: its length in
// characters, known without converting it, is a lower bound of its UTF-8
// length.
bool surely_over(PyObject* text, uint64_t limit) {
  const Py_ssize_t chars = PyUnicode_GetLength(text);
  // The test for a positive length also keeps the -1 that PyUnicode_GetLength returns on error
  // from becoming a huge unsigned number. With a limit of 10, 11 characters are surely over; 10
  // two-byte characters make 20 bytes yet give false, so false does not prove that the text fits.
  return chars > 0 && static_cast<uint64_t>(chars) > limit;
}

// Each text is refused on its size before it is converted or read: the
// params and options by their own bounds, the statement by the
// max_sql_bytes its options give.
PyResult<Statement> statement_args(const BoundArgs& args) {
  PyObject* sql = KV_TRY(args.get(0, str_object, "str"));
  PyObject* params_text = KV_TRY(args.get(1, str_object, "str"));
  PyObject* options_text = KV_TRY(args.get(2, str_object, "str"));
  if (surely_over(params_text, sql::kMaxParamsBytes)) return std::unexpected(sql_error(sql::params_too_large()));
  const std::string params = KV_TRY(py_convert::text(params_text));
  if (surely_over(options_text, sql::kMaxOptionsBytes)) {
    // A refusal of the params comes first, as when both are read.
    if (auto read = sql::read_statement_inputs(params, "{}"); !read) return std::unexpected(sql_error(read.error()));
    return std::unexpected(sql_error(sql::options_too_large()));
  }
  const std::string options = KV_TRY(py_convert::text(options_text));
  auto inputs = sql::read_statement_inputs(params, options);
  if (!inputs) return std::unexpected(sql_error(inputs.error()));
  Statement st;
  // Has to follow read_statement_inputs, which yields the limit, and come before the limits are
  // moved into the statement.
  if (surely_over(sql, inputs->limits.max_sql_bytes)) {
    return std::unexpected(sql_error(SqlError::resource_limit("SQL text too large")));
  }
  st.sql = KV_TRY(py_convert::text(sql));
  st.params = std::move(inputs->params);
  st.limits = std::move(inputs->limits);
  return st;
}

// A shared borrow of the session object and its converted statement.
struct Call {
  Borrow borrow;
  // Refers into the Python object and does not own it, so a Call must not outlive the self it was
  // made from.
  SqlSessionValue& value;
  Statement statement;
};

// Takes the borrow before reading the arguments and moves it into the Call, so it lasts as long as
// the caller keeps that value.
PyResult<Call> begin_call(PyObject* self, const BoundArgs& args) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<SqlSessionValue>(self)));
  Statement statement = KV_TRY(statement_args(args));
  return Call{std::move(borrow), object_value<SqlSessionValue>(self), std::move(statement)};
}

PyResult<PyRef> json_text(Result<std::string, SqlError> result) {
  if (!result) return std::unexpected(sql_error(result.error()));
  return py_convert::text_to_py(*result);
}

}  // namespace

PyResult<PyRef> open(PyObject*, const BoundArgs& args) {
  const std::string ref_name = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string backend = KV_TRY(args.get(1, py_convert::text, "str"));
  ConnectorHandle connector = KV_TRY(py_backend::open_backend_connector(backend));
  std::shared_ptr<Runtime> runtime = KV_TRY(py_runtime::new_runtime());
  // The connector is moved into the session, while the runtime is only lent here and is handed to
  // the object once opening has succeeded.
  auto opened = py_runtime::block_on(runtime, [&] { return sql::open_session(ref_name, std::move(connector), SqlLimits()); });
  if (!opened) return std::unexpected(sql_error(opened.error()));
  PyObject* type = KV_TRY(type_object(ClassId::SqlSession));
  return alloc_object(type, SqlSessionValue(std::move(*opened), std::move(runtime)));
}

PyResult<PyRef> query(PyObject* self, const BoundArgs& args) {
  Call call = KV_TRY(begin_call(self, args));
  // A second owner of the runtime, held by this frame for the length of the blocking call.
  std::shared_ptr<Runtime> runtime = call.value.runtime;
  const SqlSessionCore& session = *call.value.session;
  // The blocking section yields a plain string or SqlError; json_text makes the Python object only
  // after that section has ended.
  return json_text(py_runtime::blocking([&] {
    return sql::run_query(session, *runtime, call.statement.sql, call.statement.params, std::move(call.statement.limits));
  }));
}

// Differs from query in passing no runtime, since compiling a plan runs nothing on it.
PyResult<PyRef> explain(PyObject* self, const BoundArgs& args) {
  Call call = KV_TRY(begin_call(self, args));
  const SqlSessionCore& session = *call.value.session;
  return json_text(py_runtime::blocking([&] {
    return sql::explain(session, call.statement.sql, call.statement.params, std::move(call.statement.limits));
  }));
}

PyResult<PyRef> manifest(PyObject* self) {
  Borrow borrow = KV_TRY(Borrow::shared(object_borrow<SqlSessionValue>(self)));
  return py_convert::text_to_py(sql::session_manifest(*object_value<SqlSessionValue>(self).session));
}

}  // namespace py_sql

namespace {

// In each string, the part up to the "--" line is the signature in CPython's docstring convention
// and the rest is the help text. As a static method, open has no $self.
constexpr MethodDef kSqlSessionMethods[] = {
    {"open(ref_name, backend)\n--\n\n"
     "Open a read-only SQL session pinned to the Manifest the Ref points at now.",
     CallKind::Static, py_sql::open, LockWhileBlocking::Released},
    {"query($self, sql, params, options)\n--\n\n"
     "Run one SELECT with JSON parameters and options; the result as JSON text.",
     CallKind::Args, py_sql::query, LockWhileBlocking::Released},
    {"explain($self, sql, params, options)\n--\n\n"
     "Compile one SELECT or EXPLAIN SELECT; the plan as JSON text.",
     CallKind::Args, py_sql::explain, LockWhileBlocking::Released},
};

PyObject* sql_manifest_getter(PyObject* self, void*) {
  return guarded([&]() -> PyResult<PyRef> { return py_sql::manifest(self); });
}

// The null setter makes the attribute read-only, and the all-null entry marks the end of the table
// for CPython.
PyGetSetDef kSqlSessionGetters[] = {
    {"manifest", sql_manifest_getter, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The object size and the dealloc function must name the same value type, or the memory reserved
// would not match what is destroyed.
ClassSpec sql_session_class_spec() {
  return ClassSpec{"builtins.SqlSession",
                   "",
                   static_cast<int>(sizeof(PyObj<SqlSessionValue>)),
                   {
                       {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_object<SqlSessionValue>)},
                       {Py_tp_methods, method_table<kSqlSessionMethods>("SqlSession")},
                       {Py_tp_getset, kSqlSessionGetters},
                   }};
}

}  // namespace kelvora
