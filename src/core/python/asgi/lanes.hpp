// The dispatch lanes: how a request goes from its request entry (a runtime thread, never holding
// the interpreter lock) to the event-loop thread, where it becomes a running application coroutine.
//
// Both kinds of lane are a queue of jobs and an eventfd the loop watches. A submission queues the
// job and, when no drain is pending, has the eventfd written once the submitting runtime thread has
// handed over the other requests it has ready: one wake-up of the loop thread for all the jobs
// queued until the drain runs, and no thread in between. The drain (on the loop thread) sets
// each job up (scope, callables, coroutine) and starts it: the task kind as an asyncio task (after
// running its first step itself under MERVANE_ASGI_INLINE_FASTPATH), whose first step runs at once
// under MERVANE_ASGI_EAGER_TASKS unless the application set a task factory of its own, and which is
// handed to the end of its request at once when that step ended it; the callback kind under the
// callback scheduler. A drain handles `MERVANE_ASGI_DRAIN_BATCH` jobs and leaves the rest to its
// next call, so that other callbacks of the loop are not held up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>

#include "core/asgi/job.hpp"
#include "core/error.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

struct LoopHandles;

namespace asgi {

struct CallbackScheduler;

// What a lane needs of the loop. The references are borrowed for the call.
struct LaneLoop {
  PyObject* loop = nullptr;
  PyObject* call_soon_threadsafe = nullptr;
  PyObject* create_task = nullptr;  // the task kind
  PyObject* resume = nullptr;       // the task kind: resumes a coroutine whose first step ran in the drain
  PyObject* task_type = nullptr;    // the task kind: asyncio.Task when tasks start eagerly
  std::shared_ptr<CallbackScheduler> scheduler;  // the callback kind; none for the task kind
};

// A lane of the task kind (no scheduler in `objects`) or the callback kind. `app` is the lane's own
// reference; `loop` is the share the lane holds until it goes. A submission beyond `capacity`
// queued jobs is refused as Full. Runs without the interpreter lock. Errors: RuntimeError
// "Callback scheduler is not initialized" (callback kind asked for without a scheduler), or when
// the eventfd cannot be made; the Python error of a failed set-up.
Result<std::shared_ptr<mervane::asgi::DispatchLane>> create_lane(PyRef app, std::shared_ptr<LoopHandles> loop,
                                                                 const LaneLoop& objects, std::size_t capacity);

}  // namespace asgi
}  // namespace mervane::py
