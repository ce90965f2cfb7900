// The class MervaneServer: runs a server master from the calling Python process, either on the
// calling thread (`run`, until the master shuts down) or in the background (`start`, until `stop`,
// the end of a `with` block or the object's release asks it to shut down).
//
// Thread-safety: methods run under the interpreter lock; `run` and the waits of `stop`, `__exit__`
// and the release give it up. The use counter refuses a second use of an object while a method
// holds it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::module {

// The type object, created on first use (new reference; null with an exception on failure).
PyObject* mervane_server_class();

}  // namespace mervane::module
