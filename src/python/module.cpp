// The module's execution step and the type objects of its classes.
#include "python/module.h"

#include <array>

#include "python/classes.h"
#include "python/convert.h"

namespace kelvora {

namespace {

// Never fails: a missing attribute, a value that is not a str, or text that has no UTF-8 form
// clears the pending Python error and gives "<unknown>".
std::string attribute_text(PyObject* obj, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(obj, name));
  Py_ssize_t len = 0;
  const char* s = v && PyUnicode_Check(v.get()) ? PyUnicode_AsUTF8AndSize(v.get(), &len) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "<unknown>";
  }
  // The buffer belongs to the str held by `v`, so it is copied before `v` gives up its reference.
  // Passing the length keeps any embedded null characters.
  return std::string(s, static_cast<size_t>(len));
}

// The tp_new of a class without a Python constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyResult<PyRef> {
    auto* t = reinterpret_cast<PyObject*>(type);
    return std::unexpected(PyErr::type_error("cannot create '" + attribute_text(t, "__module__") + "." +
                                             attribute_text(t, "__name__") + "' instances"));
  });
}

// The switch has no default, so an id outside these six ends in the panic below. A new class needs
// a case here and a larger `types` array in type_object.
ClassSpec class_spec(ClassId id) {
  switch (id) {
    case ClassId::SqlSession: return sql_session_class_spec();
    case ClassId::Schema: return schema_class_spec();
    case ClassId::GeometryReader: return geometry_reader_class_spec();
    case ClassId::Dataset: return dataset_class_spec();
    case ClassId::ConvertResult: return convert_result_class_spec();
    case ClassId::StreamBatchIter: return stream_batch_iter_class_spec();
  }
  panic("unknown class");
}

PyResult<PyObject*> create_type(ClassId id) {
  ClassSpec c = class_spec(id);
  bool has_new = false;
  for (const PyType_Slot& s : c.slots) has_new = has_new || s.slot == Py_tp_new;
  // Without this slot the type would inherit object's tp_new, and Python code could make an
  // instance that the class's own code never set up.
  if (!has_new) c.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  c.slots.push_back({Py_tp_doc, const_cast<char*>(c.doc)});
  // The zero slot ends the list and must come last. No push_back may follow the data() call below,
  // since growing the list can move its storage.
  c.slots.push_back({0, nullptr});
  PyType_Spec spec{c.name, c.basicsize, 0, Py_TPFLAGS_DEFAULT, c.slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return std::unexpected(PyErr::fetch());
  return type;
}

}  // namespace

PyResult<PyObject*> type_object(ClassId id) {
  // Made under the interpreter lock, which creation does not release, so
  // each type is made once; kept for the process.
  static std::array<PyObject*, 6> types{};
  PyObject*& slot = types[static_cast<size_t>(id)];
  // A failed creation returns before the assignment, so the slot stays null and a later call tries
  // again.
  if (slot == nullptr) slot = KV_TRY(create_type(id));
  return slot;
}

namespace {

PyResult<void> add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyErr::fetch());
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return std::unexpected(PyErr::fetch());
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return std::unexpected(PyErr::fetch());
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) return std::unexpected(PyErr::fetch());
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) != 0) {
    PyErr_Clear();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttrString(module, name, value) != 0) return std::unexpected(PyErr::fetch());
  return {};
}

PyResult<PyRef> exec_module(PyObject* module) {
  if (module == nullptr) return std::unexpected(PyErr::fetch());
  if (!PyModule_Check(module)) return std::unexpected(py_convert::not_an_instance(module, "module"));
  // StreamBatchIter has a ClassId but is not in this table, so the import does not put it on the
  // module.
  constexpr std::pair<ClassId, const char*> kClasses[] = {
      {ClassId::SqlSession, "SqlSession"},         {ClassId::Schema, "Schema"},
      {ClassId::GeometryReader, "GeometryReader"}, {ClassId::Dataset, "Dataset"},
      {ClassId::ConvertResult, "ConvertResult"},
  };
  for (auto [id, name] : kClasses) {
    PyObject* type = KV_TRY(type_object(id));
    KV_TRY(add_to_module(module, name, type));
  }
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return std::unexpected(PyErr::fetch());
  for (PyMethodDef* def = module_function_table(); def->ml_name != nullptr; ++def) {
    // The function object keeps the `def` pointer and does not copy it, so the table must outlive
    // the module.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return std::unexpected(PyErr::fetch());
    std::string fn_name = attribute_text(fn.get(), "__name__");
    KV_TRY(add_to_module(module, fn_name.c_str(), fn.get()));
  }
  return PyRef::borrow(Py_None);
}

// Turns guarded's convention, a new reference or null, into the slot's 0 or -1. The None from
// exec_module only signals success and is dropped.
int exec_slot(PyObject* module) {
  PyObject* r = guarded([&] { return exec_module(module); });
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
    {0, nullptr},
};

// The method table is null because exec_module adds the functions itself, which also lists them in
// `__all__`.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* native_module_def() { return PyModuleDef_Init(&kModuleDef); }

}  // namespace kelvora
