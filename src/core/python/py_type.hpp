// Static type objects for the small callable objects handed to applications (receive, send,
// scheduler steps...): a fixed-size object whose calls go through vectorcall, no attributes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace mervane::py {

// Call PyType_Ready on the result before creating an instance.
inline PyTypeObject vectorcall_type(const char* name, std::size_t basic_size, destructor dealloc,
                                    std::size_t vectorcall_offset, const char* doc = nullptr) {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = name;
  t.tp_basicsize = static_cast<Py_ssize_t>(basic_size);
  t.tp_dealloc = dealloc;
  t.tp_vectorcall_offset = static_cast<Py_ssize_t>(vectorcall_offset);
  t.tp_call = PyVectorcall_Call;
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
  t.tp_doc = doc;
  return t;
}

// For a __call__ that takes no arguments: false, with a TypeError naming the type, when the call
// brought any.
inline bool refuse_arguments(PyObject* args, PyObject* kwargs, const char* type_name) {
  if ((args && PyTuple_GET_SIZE(args) != 0) || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_Format(PyExc_TypeError, "%s takes no arguments", type_name);
    return false;
  }
  return true;
}

}  // namespace mervane::py
