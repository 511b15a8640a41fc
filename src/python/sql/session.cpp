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

SqlSessionValue::SqlSessionValue(std::unique_ptr<SqlSessionCore> session_, std::shared_ptr<Runtime> runtime_)
    : runtime(std::move(runtime_)), session(std::move(session_)) {}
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

PyResult<Statement> statement_args(const BoundArgs& args) {
  Statement st;
  st.sql = KV_TRY(args.get(0, py_convert::text, "str"));
  const std::string params = KV_TRY(args.get(1, py_convert::text, "str"));
  const std::string options = KV_TRY(args.get(2, py_convert::text, "str"));
  auto inputs = sql::read_statement_inputs(params, options);
  if (!inputs) return std::unexpected(sql_error(inputs.error()));
  st.params = std::move(inputs->params);
  st.limits = std::move(inputs->limits);
  return st;
}

// A shared borrow of the session object and its converted statement.
struct Call {
  Borrow borrow;
  SqlSessionValue& value;
  Statement statement;
};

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
  auto opened = py_runtime::block_on(runtime, [&] { return sql::open_session(ref_name, std::move(connector), SqlLimits()); });
  if (!opened) return std::unexpected(sql_error(opened.error()));
  PyObject* type = KV_TRY(type_object(ClassId::SqlSession));
  return alloc_object(type, SqlSessionValue(std::move(*opened), std::move(runtime)));
}

PyResult<PyRef> query(PyObject* self, const BoundArgs& args) {
  Call call = KV_TRY(begin_call(self, args));
  std::shared_ptr<Runtime> runtime = call.value.runtime;
  const SqlSessionCore& session = *call.value.session;
  return json_text(py_runtime::blocking([&] {
    return sql::run_query(session, *runtime, call.statement.sql, call.statement.params, std::move(call.statement.limits));
  }));
}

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
}  // namespace kelvora
