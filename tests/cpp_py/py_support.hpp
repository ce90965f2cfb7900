// Helpers for the embedded-interpreter tests.
#pragma once

#include <string>

#include "core/python/gil.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::test {

// Runs Python source in __main__ under the lock; returns false (printing the error) on failure.
inline bool run_python(const std::string& code) {
  py::GilGuard gil;
  if (PyRun_SimpleString(code.c_str()) != 0) return false;
  return true;
}

// Evaluates an expression in __main__ and returns it (empty on error). Lock must be held.
inline py::PyRef eval_python(const char* expr) {
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = PyModule_GetDict(main);
  py::PyRef r = py::PyRef::steal(PyRun_String(expr, Py_eval_input, globals, globals));
  if (!r) PyErr_Print();
  return r;
}

}  // namespace mervane::test
