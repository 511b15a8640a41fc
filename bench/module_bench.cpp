// A million calls through the module's entry against interpreter methods that
// also bind keyword arguments and allocate: repr of an empty Schema against
// (1).to_bytes(length=4, byteorder="little"), and a keyword call refused at
// binding against the same call with an unknown keyword. Both sides are
// called from C++ with the interpreter lock held, in one embedded interpreter.
#include <benchmark/benchmark.h>

#include "python/classes.h"
#include "ratio_main.h"

namespace {

using kelvora::PyRef;

struct Fixture {
  PyRef schema, add_scalar_int, to_bytes, empty_args, good_kwargs, bad_kwargs, refused_kwargs;

  Fixture() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    PyObject* type = *kelvora::type_object(kelvora::ClassId::Schema);
    empty_args = PyRef::steal(PyTuple_New(0));
    schema = PyRef::steal(PyObject_Call(type, empty_args.get(), nullptr));
    add_scalar_int = PyRef::steal(PyObject_GetAttrString(schema.get(), "add_scalar_int"));
    PyRef one = PyRef::steal(PyLong_FromLong(1));
    to_bytes = PyRef::steal(PyObject_GetAttrString(one.get(), "to_bytes"));
    good_kwargs = PyRef::steal(Py_BuildValue("{s:i,s:s}", "length", 4, "byteorder", "little"));
    bad_kwargs = PyRef::steal(Py_BuildValue("{s:i,s:s,s:i}", "length", 4, "byteorder", "little", "bad", 1));
    refused_kwargs = PyRef::steal(Py_BuildValue("{s:s,s:i}", "name", "x", "bad", 1));
    if (!schema || !add_scalar_int || !to_bytes || !good_kwargs || !bad_kwargs || !refused_kwargs) {
      PyErr_Print();
      std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const int64_t kCalls = kelvora::bench::sized<int64_t>(1000000, 100000);

void BM_EmptySchemaRepr_kelvora(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_Repr(f.schema.get()));
    benchmark::DoNotOptimize(r.get());
  }
}

void BM_EmptySchemaRepr_peer(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    PyRef r = PyRef::steal(PyObject_Call(f.to_bytes.get(), f.empty_args.get(), f.good_kwargs.get()));
    benchmark::DoNotOptimize(r.get());
  }
}

void BM_KeywordRefusedAtBinding_kelvora(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    PyObject* r = PyObject_Call(f.add_scalar_int.get(), f.empty_args.get(), f.refused_kwargs.get());
    if (r != nullptr) std::abort();
    PyErr_Clear();
  }
}

void BM_KeywordRefusedAtBinding_peer(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    PyObject* r = PyObject_Call(f.to_bytes.get(), f.empty_args.get(), f.bad_kwargs.get());
    if (r != nullptr) std::abort();
    PyErr_Clear();
  }
}

}  // namespace

BENCHMARK(BM_EmptySchemaRepr_kelvora)->Name("empty_schema_repr/kelvora")->Iterations(kCalls)->Repetitions(3);
BENCHMARK(BM_EmptySchemaRepr_peer)->Name("empty_schema_repr/peer")->Iterations(kCalls)->Repetitions(3);
BENCHMARK(BM_KeywordRefusedAtBinding_kelvora)
    ->Name("keyword_refused_at_binding/kelvora")
    ->Iterations(kCalls)
    ->Repetitions(3);
BENCHMARK(BM_KeywordRefusedAtBinding_peer)->Name("keyword_refused_at_binding/peer")->Iterations(kCalls)->Repetitions(3);
