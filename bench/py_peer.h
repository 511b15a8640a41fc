// Shared pieces of the benchmarks that time Python calls in an embedded
// interpreter: a script run once in globals that hold the Dataset, Schema
// and SqlSession classes, and a loop that calls one of its functions per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "python/classes.h"

namespace kelvora::bench {

// Makes the extension module's functions builtins, so scripts see them
// (the IVF trainer among them) without importing the module.
inline void install_module_functions() {
  if (!Py_IsInitialized()) Py_InitializeEx(0);
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  for (PyMethodDef* def = module_function_table(); def->ml_name != nullptr; ++def) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, nullptr, nullptr));
    PyObject_SetAttrString(builtins.get(), def->ml_name, fn.get());
  }
}

// Runs `setup` in fresh globals holding `Dataset`, `Schema`, `SqlSession`
// and, when `dir` is not empty, `DIR`. `error` is set when the interpreter or
// the script fails (the Python traceback goes to stderr).
class PyScript {
 public:
  explicit PyScript(const std::string& setup, const std::string& dir = "") {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    globals_ = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    PyDict_SetItemString(globals_.get(), "Dataset", *type_object(ClassId::Dataset));
    PyDict_SetItemString(globals_.get(), "Schema", *type_object(ClassId::Schema));
    PyDict_SetItemString(globals_.get(), "SqlSession", *type_object(ClassId::SqlSession));
    if (!dir.empty()) {
      PyRef d = PyRef::steal(PyUnicode_FromString(dir.c_str()));
      PyDict_SetItemString(globals_.get(), "DIR", d.get());
    }
    PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
    PyRef exec = PyRef::steal(PyObject_GetAttrString(builtins.get(), "exec"));
    PyRef r = PyRef::steal(PyObject_CallFunction(exec.get(), "sO", setup.c_str(), globals_.get()));
    if (!r) {
      PyErr_Print();
      error = "setup failed";
    }
  }

  // A global the script defined (borrowed), or null.
  PyObject* get(const char* name) const { return PyDict_GetItemString(globals_.get(), name); }

  std::string error;

 private:
  PyRef globals_;
};

// Calls the script's function `name` once per iteration; a Python error
// ends the run with `what`.
inline void run_python_calls(benchmark::State& state, const PyScript& script, const char* name,
                             const char* what = "call failed") {
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  PyObject* fn = script.get(name);
  if (fn == nullptr) {
    state.SkipWithError("no such function");
    return;
  }
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(fn));
    if (!r) {
      PyErr_Print();
      state.SkipWithError(what);
      return;
    }
  }
}

// One call of `fn` per iteration, `reset` run untimed after each.
inline void run_python_calls_with_reset(benchmark::State& state, const PyScript& script, const char* fn,
                                        const char* reset) {
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  PyObject* call = script.get(fn);
  PyObject* undo = script.get(reset);
  if (call == nullptr || undo == nullptr) {
    state.SkipWithError("no such function");
    return;
  }
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_CallNoArgs(call));
    state.PauseTiming();
    PyRef u = PyRef::steal(PyObject_CallNoArgs(undo));
    state.ResumeTiming();
    if (!r || !u) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
}

// The median time of fn(arg) over the items of the script's list `args`,
// each call timed alone, after one warming pass; negative on a Python error.
inline double median_call_seconds(const PyScript& script, const char* fn, const char* args) {
  PyObject* call = script.get(fn);
  PyObject* items = script.get(args);
  if (call == nullptr || items == nullptr) return -1;
  const Py_ssize_t n = PyList_Size(items);
  if (n <= 0) return -1;
  std::vector<double> seconds;
  seconds.reserve(static_cast<size_t>(n));
  for (int pass = 0; pass < 2; ++pass) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* arg = PyList_GetItem(items, i);
      const auto start = std::chrono::steady_clock::now();
      PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(call, arg, nullptr));
      const auto end = std::chrono::steady_clock::now();
      if (!r) {
        PyErr_Print();
        return -1;
      }
      if (pass == 1) seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
  }
  std::ranges::nth_element(seconds, seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2));
  return seconds[seconds.size() / 2];
}

// Runs the script's `name` once (the state a pair of cases shares), before
// the first case of the pair; false when it fails.
inline bool run_once(const PyScript& script, bool& done, const char* name) {
  if (done) return true;
  PyObject* fn = script.get(name);
  PyRef r = fn != nullptr ? PyRef::steal(PyObject_CallNoArgs(fn)) : PyRef();
  if (!r) PyErr_Print();
  done = static_cast<bool>(r);
  return done;
}

// Calls the script's `<name>_prepare` untimed, then `<name>` timed, once per
// iteration.
inline void run_prepared_calls(benchmark::State& state, const PyScript& script, const char* name) {
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  PyObject* prepare = script.get((std::string(name) + "_prepare").c_str());
  PyObject* fn = script.get(name);
  if (prepare == nullptr || fn == nullptr) {
    state.SkipWithError("no such function");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    PyRef prepared = PyRef::steal(PyObject_CallNoArgs(prepare));
    state.ResumeTiming();
    PyRef r = prepared ? PyRef::steal(PyObject_CallNoArgs(fn)) : PyRef();
    if (!r) {
      PyErr_Print();
      state.SkipWithError("call failed");
      return;
    }
  }
}

// One case of a pair: the pair's shared state made by `setup_name` first,
// then `run`.
template <class Run>
void with_shared_state(benchmark::State& state, const PyScript& script, bool& done, const char* setup_name,
                       Run&& run) {
  if (!script.error.empty()) {
    state.SkipWithError(script.error.c_str());
    return;
  }
  if (!run_once(script, done, setup_name)) {
    state.SkipWithError("setup failed");
    return;
  }
  run();
}

}  // namespace kelvora::bench
