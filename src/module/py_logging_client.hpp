// The class LoggingClient: one subscription to a running server's event bus.
//
// Thread-safety: the constructor and next_event give up the interpreter lock while they wait on
// the socket; the use counter refuses a second next_event on the same object meanwhile.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::module {

// The type object, created on first use (new reference; null with an exception on failure).
PyObject* logging_client_class();

}  // namespace mervane::module
