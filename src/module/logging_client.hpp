// The Python class LoggingClient: one subscription to a running server's event bus.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::module {

// The class's type object (created on first use, kept for the process); nullptr with a Python
// error set when it cannot be created.
PyObject* logging_client_type();

}  // namespace mervane::module
