// Running Python code in the embedded interpreter of the C++ tests of the
// extension module, and reading what it raised.
#pragma once

#include <string>

#include "python/pyref.h"

namespace kelvora::test {

// "TypeName: text" of the pending Python exception, which is cleared.
inline std::string pending_python_error() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyRef type = PyRef::steal(t), value = PyRef::steal(v), trace = PyRef::steal(tb);
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
  PyRef text = PyRef::steal(PyObject_Str(value.get()));
  return std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " +
         PyUnicode_AsUTF8AndSize(text.get(), nullptr);
}

// Runs `code` with `globals`: "" when it succeeds, else what it raised.
inline std::string run_python(PyObject* globals, const char* code) {
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyRef exec = PyRef::steal(PyObject_GetAttrString(builtins.get(), "exec"));
  PyRef r = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", code, globals));
  return r ? "" : pending_python_error();
}

}  // namespace kelvora::test
