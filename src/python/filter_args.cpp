/*
 * Turns the Python filter arguments into a flat list of Filter clauses, dict entries first and
 * predicate items after them. Both paths end in typed_clause, which lets the Schema decide how a
 * Python value is read. Converting a value can run Python code that changes the caller's
 * containers, so the loops work on a snapshot or hold their own references. An error discards the
 * clauses built so far, so the caller gets the full list or none.
 */
#include "python/filter_args.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/convert.h"

namespace kelvora::py_convert {
namespace {

// A Where clause on `field` with `value` typed by the field's declaration.
PyResult<Filter> typed_clause(const Schema& schema, const std::string& field, ScalarOp op, PyObject* value) {
  // The declared type is looked up first because it decides how the value is read; a field the
  // lookup refuses fails before its value is touched.
  const ScalarValueType type = KV_TRY(scalar_field_type(schema, field));
  return Filter::where(field, op, KV_TRY(scalar_value_from_py(value, type)));
}

// item[i] with the Python int i, as any indexable object answers it.
PyResult<PyRef> item_at(PyObject* item, long i) {
  PyRef index = PyRef::steal(PyLong_FromLong(i));
  if (!index) return std::unexpected(PyErr::fetch());
  PyRef out = PyRef::steal(PyObject_GetItem(item, index.get()));
  if (!out) return std::unexpected(PyErr::fetch());
  return out;
}

PyResult<void> where_eq_clauses(const Schema& schema, PyObject* where_eq, std::vector<Filter>& out) {
  // A snapshot of the entries: a value's conversion may run code that
  // changes the dict.
  PyRef items = PyRef::steal(PyDict_Items(where_eq));
  if (!items) return std::unexpected(PyErr::fetch());
  const Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The references taken from the list and the tuple are borrowed; the snapshot keeps each pair,
    // and with it the key and value, alive during the conversions.
    PyObject* pair = PyList_GetItem(items.get(), i);
    const std::string field = KV_TRY(text(PyTuple_GetItem(pair, 0)));
    out.push_back(KV_TRY(typed_clause(schema, field, ScalarOp::Eq, PyTuple_GetItem(pair, 1))));
  }
  return {};
}

PyResult<Filter> predicate_clause(const Schema& schema, PyObject* item) {
  // All three parts are fetched before any is interpreted, so a two-element tuple fails at index 2
  // whatever its op. Elements past index 2 are not looked at.
  PyRef field_obj = KV_TRY(item_at(item, 0));
  PyRef op_obj = KV_TRY(item_at(item, 1));
  PyRef value = KV_TRY(item_at(item, 2));
  const std::string field = KV_TRY(text(field_obj.get()));
  const std::string op = KV_TRY(text(op_obj.get()));
  // Handled apart because comparison_of has no entry for it. For example, ("age", "in", [1, 2])
  // becomes an Or of age == 1 and age == 2, while a tuple of values is refused.
  if (op == "in") {
    if (!PyList_Check(value.get())) return std::unexpected(in_predicate_not_list_error());
    std::vector<Filter> alternatives;
    // The length is read on every step: a conversion may shrink the list.
    for (Py_ssize_t i = 0; i < PyList_Size(value.get()); ++i) {
      // An owned reference, since the conversion may drop the element from the list while it is
      // still being read.
      PyRef element = PyRef::borrow(PyList_GetItem(value.get(), i));
      alternatives.push_back(KV_TRY(typed_clause(schema, field, ScalarOp::Eq, element.get())));
    }
    return Filter::any_of(std::move(alternatives));
  }
  const std::optional<ScalarOp> comparison = comparison_of(op);
  if (!comparison) {
    return std::unexpected(PyErr::value_error("unknown where op `" + op + "` (use ==, !=, <, <=, >, >=, in)"));
  }
  return typed_clause(schema, field, *comparison, value.get());
}

}  // namespace

std::optional<ScalarOp> comparison_of(std::string_view word) {
  static constexpr std::pair<std::string_view, ScalarOp> kWords[] = {
      {"==", ScalarOp::Eq}, {"eq", ScalarOp::Eq}, {"!=", ScalarOp::Ne}, {"ne", ScalarOp::Ne},
      {"<", ScalarOp::Lt},  {"lt", ScalarOp::Lt}, {"<=", ScalarOp::Le}, {"le", ScalarOp::Le},
      {">", ScalarOp::Gt},  {"gt", ScalarOp::Gt}, {">=", ScalarOp::Ge}, {"ge", ScalarOp::Ge},
  };
  // The match is exact: "<" and "lt" both give Lt, while "LT" and "=" give none.
  for (const auto& [w, op] : kWords) {
    if (w == word) return op;
  }
  return std::nullopt;
}

PyErr in_predicate_not_list_error() { return PyErr::value_error("`in` predicate value must be a list"); }

PyResult<std::vector<Filter>> filter_clauses_from_py(const Schema& schema, PyObject* where_eq, PyObject* predicates) {
  std::vector<Filter> out;
  if (where_eq != nullptr && where_eq != Py_None) KV_TRY(where_eq_clauses(schema, where_eq, out));
  if (predicates != nullptr && predicates != Py_None) {
    for (Py_ssize_t i = 0; i < PyList_Size(predicates); ++i) {
      // Holds the item for the whole conversion, which may run code that removes it from the list.
      PyRef item = PyRef::borrow(PyList_GetItem(predicates, i));
      out.push_back(KV_TRY(predicate_clause(schema, item.get())));
    }
  }
  return out;
}

}  // namespace kelvora::py_convert
