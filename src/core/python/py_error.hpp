// Turning Python exceptions into ServerError values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "core/error.hpp"

namespace mervane::py {

// "{qualified type name}: {str(exc)}", or "{type}: <exception str() failed>" when str() raises.
// Requires the interpreter lock; leaves no exception set.
std::string exception_text(PyObject* type, PyObject* value);

// The exception as Python prints it: "Traceback (most recent call last):", the frames of `tb`,
// then the exception's own lines (its chained exceptions before it), without the last line feed.
// Empty without a traceback, or when it cannot be rendered. Requires the interpreter lock; leaves
// no exception set.
std::string traceback_text(PyObject* type, PyObject* value, PyObject* tb);

// Consumes the current Python exception (if any) and returns it as a ServerError: ImportError
// (ModuleNotFoundError included) gives PythonImportError, TypeError or ValueError give
// PythonTypeError, anything else PythonError, each carrying exception_text and the traceback
// (traceback_text). Takes the lock itself, so it may be called with or without it. With no
// exception set it returns PythonError "unknown".
ServerError server_error_from_pyerr();

// Runs `action` with the current Python error (if any) kept aside and put back after it; an error
// the action leaves is dropped. Requires the interpreter lock.
template <class F>
void keeping_error(F action) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  action();
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

}  // namespace mervane::py
