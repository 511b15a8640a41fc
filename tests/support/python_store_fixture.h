// A fixture for tests that drive the Dataset entries from Python code in the
// embedded interpreter: a local-directory store in a fresh temporary folder
// and a globals dict holding `Dataset`, `Schema` and `backend` (the store's
// file:// address).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/panic.h"
#include "python/classes.h"
#include "support/python_embedded.h"

namespace kelvora::test {

class PythonStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  void SetUp() override {
    char tmpl[] = "/tmp/kv-python-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    globals_ = PyRef::steal(PyDict_New());
    auto dataset = type_object(ClassId::Dataset);
    auto schema = type_object(ClassId::Schema);
    ASSERT_TRUE(dataset.has_value() && schema.has_value());
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "Dataset", *dataset), 0);
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "Schema", *schema), 0);
    PyRef b = PyRef::steal(PyUnicode_FromString(("file://" + dir_).c_str()));
    ASSERT_EQ(PyDict_SetItemString(globals_.get(), "backend", b.get()), 0);
  }
  void TearDown() override {
    globals_ = PyRef();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Runs `code`; "" when it succeeds, else "TypeName: text" of what it raised.
  std::string run(const std::string& code) { return run_python(globals_.get(), code.c_str()); }
  // The global `global`, borrowed.
  PyObject* object(const char* global) {
    PyObject* obj = PyDict_GetItemString(globals_.get(), global);
    if (obj == nullptr) panic("no such global");
    return obj;
  }

  // Whether a call keeps the interpreter lock: a Python thread counts as fast
  // as it can (start_spinner returns once it has counted), and ticks() tells
  // whether it ran while this thread was inside call().
  long ticks() { return PyLong_AsLong(PyList_GetItem(object("ticks"), 0)); }
  void start_spinner() {
    ASSERT_EQ(run("import threading\nticks = [0]\nstop = [False]\n"
                  "def spin():\n    while not stop[0]:\n        ticks[0] += 1\n"
                  "spinner = threading.Thread(target=spin)\nspinner.start()\n"
                  "while ticks[0] == 0:\n    pass\n"),
              "");
  }
  void stop_spinner() { ASSERT_EQ(run("stop[0] = True\nspinner.join()\n"), ""); }
  // d.<method>(*args, **kwargs) called from here, so that no Python code of
  // this thread runs between the call and the reads around it; kwargs_global
  // names a dict, or is null for none.
  void call(const char* method, const char* args_global, const char* kwargs_global = nullptr) {
    PyRef fn = PyRef::steal(PyObject_GetAttrString(object("d"), method));
    ASSERT_TRUE(fn);
    call_object(fn.get(), args_global, kwargs_global);
  }
  // The same for any callable.
  void call_object(PyObject* fn, const char* args_global, const char* kwargs_global = nullptr) {
    PyObject* kwargs = kwargs_global == nullptr ? nullptr : object(kwargs_global);
    PyRef r = PyRef::steal(PyObject_Call(fn, object(args_global), kwargs));
    ASSERT_TRUE(r) << pending_python_error();
  }

  std::string dir_;
  PyRef globals_;
};

}  // namespace kelvora::test
