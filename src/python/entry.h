// The one way into the module from Python: every method, module function,
// getter and type slot enters through guarded(), which keeps the thread's
// interpreter-lock count, turns a PyErr into a raised exception and a C++
// exception (a panic) into the panic exception. Methods declare themselves as
// MethodDef records (text signature, calling kind, body); argument binding by
// the text signature, borrow flags and blocking on a runtime are here too.
#pragma once

#include "python/error.h"
#include "python/pyref.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "core/result.h"
#include "core/runtime.h"

namespace kelvora {

// ---------------------------------------------------------------------------
// The interpreter-lock count of the calling thread: above zero while it runs
// inside an entry with the lock held.

namespace py_gil {
int& held_count();
}

// What an entry does with the interpreter lock while it blocks on a runtime
// or on other long work: declared by the entry's table record, never chosen
// by its body.
enum class LockWhileBlocking : uint8_t { NotBlocking, Held, Released };

namespace py_gil {
// The declaration of the innermost entry running on the calling thread.
LockWhileBlocking& declared();
}  // namespace py_gil

// The text a panic without one of its own carries.
inline constexpr std::string_view kPanicFallbackText = "an internal panic occurred in kelvora._native";

[[noreturn]] void abort_uncaught_panic();
void raise_panic_exception(const char* what);

// Runs body (returning PyResult<PyRef>) as an entry declaring `lock`: the
// object on success, null with the exception set on failure or panic.
template <class F>
PyObject* guarded(LockWhileBlocking lock, F&& body) noexcept {
  ++py_gil::held_count();
  const LockWhileBlocking outer = std::exchange(py_gil::declared(), lock);
  PyObject* out = nullptr;
  try {
    try {
      PyResult<PyRef> r = body();
      if (r.has_value()) {
        out = r->release();
        if (out == nullptr && !PyErr_Occurred()) {
          PyErr_SetString(PyExc_SystemError, "kelvora._native: an entry returned no object");
        }
      } else {
        std::move(r.error()).restore();
      }
    } catch (const std::exception& e) {
      raise_panic_exception(e.what());
    } catch (...) {
      raise_panic_exception(nullptr);
    }
  } catch (...) {
    abort_uncaught_panic();
  }
  py_gil::declared() = outer;
  --py_gil::held_count();
  return out;
}

// An entry that never blocks: getters, slots and the like.
template <class F>
PyObject* guarded(F&& body) noexcept {
  return guarded(LockWhileBlocking::NotBlocking, std::forward<F>(body));
}

// ---------------------------------------------------------------------------
// Borrow flags: 0 free, n > 0 shared borrows, -1 one exclusive borrow.

struct BorrowFlag {
  std::atomic<int64_t> state{0};
};

class Borrow {
 public:
  // "Already mutably borrowed" while an exclusive borrow is held.
  static PyResult<Borrow> shared(BorrowFlag& flag);
  // "Already borrowed" while any borrow is held.
  static PyResult<Borrow> exclusive(BorrowFlag& flag);

  Borrow(Borrow&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)), exclusive_(o.exclusive_) {}
  Borrow& operator=(Borrow&&) = delete;
  Borrow(const Borrow&) = delete;
  ~Borrow();

 private:
  Borrow(BorrowFlag* flag, bool exclusive) : flag_(flag), exclusive_(exclusive) {}
  BorrowFlag* flag_;
  bool exclusive_;
};

// A module class's object: the header, the borrow flag and the value.
template <class V>
struct PyObj {
  PyObject_HEAD BorrowFlag borrow;
  V value;
};

// Allocates an object of `type` (a class holding V) through its allocation
// slot and moves `value` in.
template <class V>
PyResult<PyRef> alloc_object(PyObject* type, V value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc != nullptr ? alloc(reinterpret_cast<PyTypeObject*>(type), 0) : nullptr;
  if (self == nullptr) return std::unexpected(PyErr::fetch());
  auto* obj = reinterpret_cast<PyObj<V>*>(self);
  new (&obj->borrow) BorrowFlag();
  new (&obj->value) V(std::move(value));
  return PyRef::steal(self);
}

// The deallocation slot of a class holding V.
template <class V>
void dealloc_object(PyObject* self) {
  auto* obj = reinterpret_cast<PyObj<V>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  obj->value.~V();
  obj->borrow.~BorrowFlag();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

template <class V>
V& object_value(PyObject* self) {
  return reinterpret_cast<PyObj<V>*>(self)->value;
}
template <class V>
BorrowFlag& object_borrow(PyObject* self) {
  return reinterpret_cast<PyObj<V>*>(self)->borrow;
}

// ---------------------------------------------------------------------------
// Argument binding

// The parameters of a callee, read from its text signature
// "name($self, a, b=1, *, c, d=None)": positional-or-keyword parameters,
// keyword-only ones after "*", positional-only ones before "/".
struct ArgSpec {
  struct Param {
    std::string name;
    bool has_default = false;
    bool default_none = false;
  };
  std::string func_name;
  std::string cls_name;  // empty for a module function
  std::vector<Param> positional;
  std::vector<Param> keyword_only;
  size_t positional_only = 0;
  size_t required_positional = 0;

  // "Class.name()" or "name()".
  std::string full_name() const;
  size_t size() const { return positional.size() + keyword_only.size(); }
  const Param& param(size_t i) const {
    return i < positional.size() ? positional[i] : keyword_only[i - positional.size()];
  }
  // Parses the first line of a docstring; a malformed one is a panic.
  static ArgSpec from_text_signature(std::string_view doc, std::string_view cls_name);
};

inline constexpr size_t kMaxParams = 24;

// The bound arguments of one call, by parameter index; null for absent.
class BoundArgs {
 public:
  explicit BoundArgs(const ArgSpec& spec) : spec_(&spec) {}
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
  BoundArgs(BoundArgs&& o) noexcept : spec_(o.spec_), values_(std::exchange(o.values_, {})) {}
  ~BoundArgs();

  const ArgSpec& spec() const { return *spec_; }
  PyObject* raw(size_t i) const { return values_[i]; }
  bool absent(size_t i) const { return values_[i] == nullptr; }
  // Holds a new reference to `value` as parameter i.
  void set(size_t i, PyObject* value);

  // A required argument (or one with a default that is present), converted;
  // `None` fails with "'None' is not an instance of '{type_name}'". Failures
  // carry the note naming the parameter.
  template <class T>
  PyResult<T> get(size_t i, PyResult<T> (*convert)(PyObject*), std::string_view type_name) const {
    PyObject* obj = values_[i];
    if (obj == nullptr) return std::unexpected(missing(i));
    if (obj == Py_None) return std::unexpected(none_refused(i, type_name));
    PyResult<T> r = convert(obj);
    if (!r) return std::unexpected(std::move(r.error()).with_argument_note(spec_->param(i).name));
    return r;
  }
  // An argument with a default other than None.
  template <class T>
  PyResult<T> get_or(size_t i, PyResult<T> (*convert)(PyObject*), std::string_view type_name, T fallback) const {
    if (values_[i] == nullptr) return fallback;
    return get(i, convert, type_name);
  }
  // An argument whose default is None: absent or None give nullopt.
  template <class T>
  PyResult<std::optional<T>> get_opt(size_t i, PyResult<T> (*convert)(PyObject*)) const {
    PyObject* obj = values_[i];
    if (obj == nullptr || obj == Py_None) return std::optional<T>();
    PyResult<T> r = convert(obj);
    if (!r) return std::unexpected(std::move(r.error()).with_argument_note(spec_->param(i).name));
    return std::optional<T>(std::move(*r));
  }

 private:
  PyErr none_refused(size_t i, std::string_view type_name) const;
  PyErr missing(size_t i) const;

  const ArgSpec* spec_;
  std::array<PyObject*, kMaxParams> values_{};
};

// Binds a call's positional tuple and keyword dict (may be null) to `spec`;
// the TypeError texts of a refused binding.
PyResult<BoundArgs> bind_arguments(const ArgSpec& spec, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Method records

enum class CallKind : uint8_t { Args, NoArgs, Static };

using MethodBody = PyResult<PyRef> (*)(PyObject* self, const BoundArgs& args);

struct MethodDef {
  // The docstring: text signature, "--", an empty line, the description.
  const char* doc;
  CallKind kind;
  MethodBody body;
  // Whether the body keeps or releases the interpreter lock while it blocks
  // (py_runtime::block_on and py_runtime::blocking read it).
  LockWhileBlocking lock;
};

// A type slot taking only the object (tp_iternext and the like), with the
// lock declaration of its body.
using SlotBody = PyResult<PyRef> (*)(PyObject* self);
struct SlotDef {
  SlotBody body;
  LockWhileBlocking lock;
};

template <const SlotDef& Def>
PyObject* slot_entry(PyObject* self) {
  return guarded(Def.lock, [&]() -> PyResult<PyRef> { return Def.body(self); });
}

// Entries of Table[I]; its ArgSpec is parsed when the table is built.
template <const auto& Table, size_t I>
const ArgSpec*& method_spec_slot() {
  static const ArgSpec* spec = nullptr;
  return spec;
}

template <const auto& Table, size_t I>
PyObject* args_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(Table[I].lock, [&]() -> PyResult<PyRef> {
    BoundArgs bound = KV_TRY(bind_arguments(*method_spec_slot<Table, I>(), args, kwargs));
    return Table[I].body(self, bound);
  });
}

template <const auto& Table, size_t I>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return guarded(Table[I].lock, [&]() -> PyResult<PyRef> {
    BoundArgs bound(*method_spec_slot<Table, I>());
    return Table[I].body(self, bound);
  });
}

template <class Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <const auto& Table, size_t I>
PyMethodDef make_method_def(const char* cls) {
  auto* spec = new ArgSpec(ArgSpec::from_text_signature(Table[I].doc, cls));  // kept for the process
  method_spec_slot<Table, I>() = spec;
  if constexpr (Table[I].kind == CallKind::NoArgs) {
    return {spec->func_name.c_str(), as_cfunction(&noargs_entry<Table, I>), METH_NOARGS, Table[I].doc};
  } else if constexpr (Table[I].kind == CallKind::Static) {
    return {spec->func_name.c_str(), as_cfunction(&args_entry<Table, I>), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
            Table[I].doc};
  } else {
    return {spec->func_name.c_str(), as_cfunction(&args_entry<Table, I>), METH_VARARGS | METH_KEYWORDS, Table[I].doc};
  }
}

template <const auto& Table, size_t... I>
PyMethodDef* build_method_table(const char* cls, std::index_sequence<I...>) {
  auto* defs = new PyMethodDef[sizeof...(I) + 1];  // kept for the process: descriptors point into it
  size_t k = 0;
  ((defs[k++] = make_method_def<Table, I>(cls)), ...);
  defs[k] = {nullptr, nullptr, 0, nullptr};
  return defs;
}

// The PyMethodDef array of a table of MethodDef, built once, null-terminated.
// `cls` names the class in binding errors (empty for module functions).
template <const auto& Table>
PyMethodDef* method_table(const char* cls) {
  static PyMethodDef* table = build_method_table<Table>(cls, std::make_index_sequence<std::size(Table)>());
  return table;
}

// ---------------------------------------------------------------------------
// Blocking on a runtime

namespace py_runtime {

// A runtime for a new Python object (4 workers by default); RuntimeError
// "failed to build {what}: …" when it cannot be built.
PyResult<std::shared_ptr<Runtime>> new_runtime(size_t workers = 4, std::string_view what = "the object's runtime");

// Runs fn on the calling thread with the interpreter lock released and takes
// the lock back, also when fn throws. fn must not touch Python objects.
template <class F>
decltype(auto) without_lock(F&& fn) {
  struct Released {
    int saved = std::exchange(py_gil::held_count(), 0);
    PyThreadState* state = PyEval_SaveThread();
    ~Released() {
      PyEval_RestoreThread(state);
      py_gil::held_count() = saved;
    }
  } released;
  return std::forward<F>(fn)();
}

// The panic of an entry that blocks although its record declares no blocking.
[[noreturn]] void undeclared_blocking();

// Runs fn, long work that touches no Python object, as the running entry
// declares: keeping the interpreter lock, or with it released and taken back
// (also when fn throws). A thread that holds no lock as an entry (outside
// every entry, or inside a released stretch) just runs fn.
template <class F>
decltype(auto) blocking(F&& fn) {
  if (py_gil::held_count() == 0) return std::forward<F>(fn)();
  switch (py_gil::declared()) {
    case LockWhileBlocking::Held: return std::forward<F>(fn)();
    case LockWhileBlocking::Released: return without_lock(std::forward<F>(fn));
    case LockWhileBlocking::NotBlocking: break;
  }
  undeclared_blocking();
}

// Runs fn on the calling thread inside `runtime` (whose share is held for
// the call), keeping or releasing the interpreter lock as the running entry
// declares. From inside a runtime this panics (the panic exception).
template <class F>
decltype(auto) block_on(std::shared_ptr<Runtime> runtime, F&& fn) {
  return blocking([&]() -> decltype(auto) { return runtime->block_on(std::forward<F>(fn)); });
}

}  // namespace py_runtime

}  // namespace kelvora
