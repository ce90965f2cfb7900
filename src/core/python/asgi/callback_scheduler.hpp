// The callback scheduler: ASGI coroutines driven by plain event-loop callbacks instead of asyncio
// tasks, and the callback dispatch lane that feeds it.
//
// A coroutine is stepped by a CallbackSchedulerStep (scheduled with call_soon after a bare yield)
// or resumed by a CallbackSchedulerWaker registered as the done callback of the future it awaits.
// Each coroutine runs in its own fresh context, entered for every step. A coroutine that returns
// or raises ends its request at once, and the outcome of throwing a failed future's exception in
// is treated exactly like the outcome of a send, so a coroutine that catches it goes on.
//
// Everything here runs on the event-loop thread under the interpreter lock; the callback lane that
// feeds it is in lanes.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "core/asgi/job.hpp"
#include "core/error.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

struct LoopHandles;

namespace asgi {

// Per worker, read-only once built: the loop's call_soon and the stepping mode.
struct CallbackScheduler {
  PyRef loop;
  PyRef call_soon;
  PyRef send_value;  // None, sent into coroutines at every step
  bool fast_capi = true;
};

// Builds the scheduler for `loop` (MERVANE_ASGI_FAST_CAPI read here). Interpreter lock held;
// null with the Python error set on failure.
std::shared_ptr<CallbackScheduler> init_callback_scheduler(PyObject* loop);

// Starts `coroutine` under the scheduler: its first step runs now, in a fresh context, and the
// scheduler drives it from there; its end ends the request of `state`. Interpreter lock held, on
// the loop thread.
void start_scheduled_coroutine(std::shared_ptr<CallbackScheduler> scheduler, PyRef coroutine,
                               std::shared_ptr<mervane::asgi::SendState> state);

}  // namespace asgi
}  // namespace mervane::py
