// Python exceptions as values (PyErr), the module's panic exception, and the
// mapping of core errors to exceptions with operator hints.
#pragma once

#include "python/pyref.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

class DatasetError;
class MultihashError;

// An exception to raise: a type and a text, or one the interpreter raised
// (taken with fetch()). Becomes a Python object only when raised, or when a
// note is added to it; needs the interpreter lock for everything but
// creation from a type and a text.
class PyErr {
 public:
  static PyErr type_error(std::string text) { return PyErr(PyExc_TypeError, std::move(text)); }
  static PyErr value_error(std::string text) { return PyErr(PyExc_ValueError, std::move(text)); }
  static PyErr runtime_error(std::string text) { return PyErr(PyExc_RuntimeError, std::move(text)); }
  static PyErr overflow_error(std::string text) { return PyErr(PyExc_OverflowError, std::move(text)); }
  // StopIteration with an empty argument tuple.
  static PyErr stop_iteration();
  // The module's panic exception (derived from BaseException).
  static PyErr panic(std::string text);
  // Takes the interpreter's current exception; a SystemError when none is set.
  static PyErr fetch();

  PyErr(PyErr&&) noexcept = default;
  PyErr& operator=(PyErr&&) noexcept = default;

  // Sets it as the interpreter's current exception.
  void restore() &&;
  // Adds "while processing '{}'" with the parameter name through add_note.
  PyErr with_argument_note(std::string_view parameter) &&;

  // The exception type (borrowed).
  PyObject* type() const { return type_; }
  // The text given at creation; empty for a fetched exception.
  const std::string& text() const { return text_; }

 private:
  PyErr(PyObject* type, std::string text) : type_(type), text_(std::move(text)) {}
  PyErr() = default;
  // Builds the exception object (value_) when it is still a type and a text.
  void normalize();

  PyObject* type_ = nullptr;  // borrowed: a built-in or the panic type
  std::string text_;
  bool no_args_ = false;
  PyRef fetched_type_, value_, traceback_;
};

template <class T>
using PyResult = std::expected<T, PyErr>;

// The panic exception type, created on first use, never a module attribute.
PyObject* panic_exception_type();

namespace py_error {

// The operator hint of the first of the six hint rows that has a match text
// inside `display` (exact, case-sensitive substring); none when no row does.
std::optional<std::string_view> hint_for(std::string_view display);
// `display`, or "{display}\n\nhint: {hint}" when a row matches.
std::string text_with_hint(std::string display);
// The operator hint for a core error, told by the kinds of the error and of
// the lower error it keeps: the server's status (403, 404, 412), an
// unreachable backend, a publish that lost its ref race, a field the Schema
// does not declare. A lower failure kept as text alone is matched by the rows'
// texts.
std::optional<std::string_view> hint_for(const DatasetError& error);
// A core error as RuntimeError, its display text with the hint of its row.
PyErr runtime_error_with_hint(const DatasetError& error);
// The text of a JSON reader error: "{} at line {} column {}", or the message
// alone when the line is 0.
std::string json_error_text(std::string_view message, uint64_t line, uint64_t column);
// ValueError "spec_id: {}" with the Multihash error's display text.
PyErr spec_id_error(const MultihashError& error);
// A JSON reader error as ValueError.
PyErr json_error(std::string_view message, uint64_t line, uint64_t column);
// An SQL layer error (its display text) as ValueError.
PyErr sql_error(std::string display);

}  // namespace py_error
}  // namespace kelvora
