// Immediately complete awaitables: what the ASGI receive and send callables return, so that an
// application's `await` finishes at once without a trip through the event loop.
//
// ReadyAwaitable carries one result; PyEmptyAwaitable carries none and one shared instance serves
// every send when MERVANE_ASGI_EMPTY_AWAITABLE is on. Both implement am_send, which `await` uses
// directly on CPython 3.11, so completing one raises no StopIteration; 3.12 and later call
// tp_iternext instead, where only a result other than None needs one. Interpreter lock held for all.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::py::asgi {

// Readies both classes; false with a Python error set on failure.
bool init_awaitable_types();

// New ReadyAwaitable owning `value` (stolen, also on failure). Null with an error on failure.
PyObject* new_ready_awaitable(PyObject* value);

// New reference to the shared PyEmptyAwaitable, created on first use.
PyObject* shared_empty_awaitable();

// MERVANE_ASGI_EMPTY_AWAITABLE, read once per process.
bool empty_awaitable_enabled();

}  // namespace mervane::py::asgi
