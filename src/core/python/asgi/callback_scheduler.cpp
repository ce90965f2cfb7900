#include "core/python/asgi/callback_scheduler.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/asgi/batch_queue.hpp"
#include "core/asgi/switches.hpp"
#include "core/python/asgi/callables.hpp"
#include "core/python/asgi/scope.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "core/python/py_type.hpp"

namespace mervane::py::asgi {

using mervane::asgi::AsgiJob;
using mervane::asgi::BatchQueue;
using mervane::asgi::DispatchLane;
using mervane::asgi::ProfileSample;
using mervane::asgi::profile_now;
using mervane::asgi::SendState;

namespace {

PyObject* g_context_kwnames = nullptr;  // ("context",)
PyObject* s_throw = nullptr;
PyObject* s_send = nullptr;
PyObject* s_close = nullptr;
PyObject* s_add_done_callback = nullptr;
PyObject* s_result = nullptr;
PyObject* s_future_blocking = nullptr;

// ------------------------------------------------------------------ coroutine stepping

// CallbackSchedulerStep: one per coroutine. It carries the coroutine's state (the references to
// this object are the state's shares) and is the callable that steps it; after a bare yield the
// same object goes back to call_soon, so a coroutine costs one object however often it yields.
struct StepObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  std::shared_ptr<CallbackScheduler> scheduler;
  PyObject* coroutine;  // null once the coroutine has ended
  PyObject* context;
  std::shared_ptr<SendState> state;
};

// CallbackSchedulerWaker: the done callback of the one future the coroutine waits on.
struct WakerObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  StepObject* step;
};

PyTypeObject g_step_type{};
PyTypeObject g_waker_type{};

enum class Outcome { Yielded, Returned, Raised };

bool request_complete(SendState& state) {
  std::lock_guard lk(state.mutex);
  return state.done;
}

// Ends the request at once: a return completes it (a missing final body is the send state's
// 500), an exception fails it. An exception is reported even after a complete response (a
// framework that answered 500 itself re-raises), since nothing else would show it.
void end_coroutine(StepObject* s, Outcome how) {
  std::optional<ServerError> failure;
  if (how == Outcome::Raised) failure = report_application_failure(*s->state, "application failed");
  finish_asgi_request(*s->state, std::move(failure));
  Py_CLEAR(s->coroutine);
}

// A coroutine that can no longer be driven (its next step could not be arranged): the request
// fails now instead of waiting for the time-out, and the coroutine is closed.
void abandon_coroutine(StepObject* s) {
  if (request_complete(*s->state))
    PyErr_Clear();
  else
    finish_asgi_request(*s->state, report_python_failure("callback scheduler failed"));
  PyObject* coro = std::exchange(s->coroutine, nullptr);
  PyObject* r = PyObject_CallMethodNoArgs(coro, s_close);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  Py_DECREF(coro);
}

Outcome method_outcome(PyObject* result, PyObject** value) {
  *value = result;
  if (result) return Outcome::Yielded;
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    return Outcome::Returned;
  }
  return Outcome::Raised;
}

Outcome send_into(StepObject* s, PyObject** value) {
  PyObject* none = s->scheduler->send_value;
  if (s->scheduler->fast_capi) {
    switch (PyIter_Send(s->coroutine, none, value)) {
      case PYGEN_NEXT: return Outcome::Yielded;
      case PYGEN_RETURN:
        Py_CLEAR(*value);
        return Outcome::Returned;
      default: return Outcome::Raised;
    }
  }
  return method_outcome(PyObject_CallMethodOneArg(s->coroutine, s_send, none), value);
}

// Throws the pending Python exception into the coroutine at its await.
Outcome throw_into(StepObject* s, PyObject** value) {
  PyObject *type, *exc, *tb;
  PyErr_Fetch(&type, &exc, &tb);
  PyErr_NormalizeException(&type, &exc, &tb);
  if (tb && exc) PyException_SetTraceback(exc, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (!exc) exc = Py_NewRef(Py_None);
  PyObject* r = PyObject_CallMethodOneArg(s->coroutine, s_throw, exc);
  Py_DECREF(exc);
  return method_outcome(r, value);
}

WakerObject* new_waker(StepObject* s);

// Drives the coroutine from an outcome until it is suspended with its next step arranged, or has
// ended. Whatever `throw` produces is handled exactly like what `send` produces, so a coroutine
// that catches a thrown exception and awaits again goes on.
void advance(StepObject* s, Outcome outcome, PyObject* yielded) {
  for (;;) {
    if (outcome != Outcome::Yielded) return end_coroutine(s, outcome);
    if (yielded == Py_None) {
      // A bare yield (asyncio.sleep(0)): step again on the next loop iteration.
      Py_DECREF(yielded);
      PyObject* args[2] = {reinterpret_cast<PyObject*>(s), s->context};
      PyObject* h = PyObject_Vectorcall(s->scheduler->call_soon, args, 1, g_context_kwnames);
      if (!h) return abandon_coroutine(s);
      Py_DECREF(h);
      return;
    }
    PyObject* blocking = PyObject_GetAttr(yielded, s_future_blocking);
    const int is_blocking = blocking ? PyObject_IsTrue(blocking) : -1;
    Py_XDECREF(blocking);
    PyErr_Clear();
    if (is_blocking == 1) {
      if (PyObject_SetAttr(yielded, s_future_blocking, Py_False) < 0) PyErr_Clear();
      WakerObject* w = new_waker(s);
      PyObject* r = nullptr;
      if (w) {
        PyObject* args[3] = {yielded, reinterpret_cast<PyObject*>(w), s->context};
        r = PyObject_VectorcallMethod(s_add_done_callback, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      g_context_kwnames);
        Py_DECREF(w);
      }
      Py_DECREF(yielded);
      if (!r) return abandon_coroutine(s);
      Py_DECREF(r);
      return;
    }
    // Not something the loop can wait on: the coroutine gets the error an asyncio task gives it.
    if (blocking)
      PyErr_Format(PyExc_RuntimeError, "yield was used instead of yield from in coroutine %R with %R", s->coroutine,
                   yielded);
    else
      PyErr_Format(PyExc_RuntimeError, "coroutine got bad yield: %R", yielded);
    Py_DECREF(yielded);
    outcome = throw_into(s, &yielded);
  }
}

PyObject* step_call(PyObject* self, PyObject* const*, std::size_t, PyObject*) {
  auto* s = reinterpret_cast<StepObject*>(self);
  if (s->coroutine) {
    PyObject* yielded = nullptr;
    const Outcome o = send_into(s, &yielded);
    advance(s, o, yielded);
  }
  Py_RETURN_NONE;
}

void step_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<StepObject*>(self);
  Py_CLEAR(s->coroutine);
  Py_CLEAR(s->context);
  s->state.~shared_ptr();
  s->scheduler.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

PyObject* waker_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "CallbackSchedulerWaker takes one argument");
    return nullptr;
  }
  StepObject* s = reinterpret_cast<WakerObject*>(self)->step;
  if (!s->coroutine) Py_RETURN_NONE;
  Py_INCREF(s);  // the coroutine may drop the future, and with it this waker
  PyObject* result = PyObject_CallMethodNoArgs(args[0], s_result);
  PyObject* yielded = nullptr;
  Outcome o;
  if (!result) {
    o = throw_into(s, &yielded);
  } else {
    // The awaited future hands its own result to the coroutine when it resumes.
    Py_DECREF(result);
    o = send_into(s, &yielded);
  }
  advance(s, o, yielded);
  Py_DECREF(s);
  Py_RETURN_NONE;
}

void waker_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<WakerObject*>(self)->step);
  Py_TYPE(self)->tp_free(self);
}

WakerObject* new_waker(StepObject* s) {
  auto* w = PyObject_New(WakerObject, &g_waker_type);
  if (!w) return nullptr;
  w->vectorcall = waker_call;
  Py_INCREF(s);
  w->step = s;
  return w;
}

StepObject* new_step(std::shared_ptr<CallbackScheduler> scheduler, PyRef coroutine, PyRef context,
                     std::shared_ptr<SendState> state) {
  auto* s = PyObject_New(StepObject, &g_step_type);
  if (!s) return nullptr;
  s->vectorcall = step_call;
  new (&s->scheduler) std::shared_ptr<CallbackScheduler>(std::move(scheduler));
  new (&s->state) std::shared_ptr<SendState>(std::move(state));
  s->coroutine = coroutine.release();
  s->context = context.release();
  return s;
}

// ------------------------------------------------------------------ callback lane

// The lane's queue. Producers wake the loop through `wake_fd`, an eventfd the loop watches with
// add_reader, so a request entry never takes the interpreter lock. Whoever turns `scheduled` from
// false to true wakes the loop once; only the drain clears it, after finding the queue empty.
struct LaneQueue {
  std::mutex mutex;
  BatchQueue<AsgiJob> jobs;
  std::atomic<bool> scheduled{false};
  int wake_fd = -1;
};

// AsgiDirectDrain: sets up and starts queued jobs on the loop thread, `batch` per call.
struct DrainObject {
  PyObject_HEAD
  std::shared_ptr<LaneQueue> queue;
  std::shared_ptr<CallbackScheduler> scheduler;
  PyObject* app;
  PyObject* remove_reader;
  std::size_t batch;
  std::vector<AsgiJob> taken;  // reused by every call; empty between calls
};

PyTypeObject g_drain_type{};

void drain_failed(SendState& state, ServerError err) {
  const std::string line = "[ASGI] callback drain failed: " + err.to_string() + "\n";
  PySys_FormatStderr("%s", line.c_str());
  finish_asgi_request(state, std::move(err));
}

// Scope, callables and coroutine of one job, then its first step inside a fresh context.
void start_job(DrainObject* d, AsgiJob& job) {
  auto& state = job.send_handle.state;
  auto& profile = job.receive_profile;
  if (profile) {
    const std::uint64_t now = profile_now();
    profile->stamp(&ProfileSample::picked_up, now);
    profile->stamp(&ProfileSample::dispatched, now);
  }
  const std::uint64_t t0 = profile ? profile_now() : 0;
  auto scope = build_asgi_scope(job.request);
  if (!scope) return drain_failed(*state, scope.error());
  if (profile) profile->stamp(&ProfileSample::scope_ns, profile_now() - t0);
  park_scope(*state, scope->clone());
  PyObject* receive = new_asgi_receive(job.receive_state, state, job.receive_profile);
  PyObject* send = receive ? new_asgi_send(job.send_handle) : nullptr;
  if (!send) {
    Py_XDECREF(receive);
    return finish_asgi_request(*state, report_python_failure("callback drain failed"));
  }
  const std::uint64_t t1 = profile ? profile_now() : 0;
  PyRef coro = call_asgi_app(d->app, scope->release(), receive, send);
  if (!coro) return finish_asgi_request(*state, report_python_failure("callback drain failed"));
  if (profile) profile->stamp(&ProfileSample::coro_ns, profile_now() - t1);
  // A fresh context per request: nothing one request sets is visible to another.
  PyRef context = PyRef::steal(PyContext_New());
  if (!context) return finish_asgi_request(*state, report_python_failure("callback drain failed"));
  PyRef step = PyRef::steal(reinterpret_cast<PyObject*>(new_step(d->scheduler, std::move(coro), context.clone(), state)));
  if (!step) return finish_asgi_request(*state, report_python_failure("callback drain failed"));
  if (PyContext_Enter(context) < 0)
    return finish_asgi_request(*state, report_python_failure("callback drain failed"));
  PyObject* r = step_call(step, nullptr, 0, nullptr);
  Py_XDECREF(r);
  if (PyContext_Exit(context) < 0) PyErr_Clear();
}

PyObject* drain_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!refuse_arguments(args, kwargs, "AsgiDirectDrain")) return nullptr;
  auto* d = reinterpret_cast<DrainObject*>(self);
  LaneQueue& q = *d->queue;
  if (q.wake_fd >= 0) {
    std::uint64_t n;
    [[maybe_unused]] ssize_t got = ::read(q.wake_fd, &n, sizeof n);  // clears the wake-up
  }
  std::vector<AsgiJob> jobs = std::move(d->taken);
  {
    std::lock_guard lk(q.mutex);
    q.jobs.take(d->batch, jobs);
  }
  for (AsgiJob& job : jobs) start_job(d, job);
  jobs.clear();
  d->taken = std::move(jobs);
  auto empty = [&q] {
    std::lock_guard lk(q.mutex);
    return q.jobs.empty();
  };
  bool again = !empty();
  if (!again) {
    q.scheduled.store(false);
    again = !empty() && !q.scheduled.exchange(true);
  }
  if (again) {
    // More than one batch: the rest waits for the next loop iteration so other callbacks run.
    PyObject* h = PyObject_CallOneArg(d->scheduler->call_soon, self);
    if (h)
      Py_DECREF(h);
    else
      PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// Stops watching the wake-up descriptor and closes it; run on the loop thread when the lane goes.
PyObject* drain_detach(PyObject* self, PyObject*) {
  auto* d = reinterpret_cast<DrainObject*>(self);
  const int fd = std::exchange(d->queue->wake_fd, -1);
  if (fd >= 0) {
    PyObject* fd_obj = PyLong_FromLong(fd);
    PyObject* r = fd_obj ? PyObject_CallOneArg(d->remove_reader, fd_obj) : nullptr;
    Py_XDECREF(fd_obj);
    Py_XDECREF(r);
    PyErr_Clear();
    ::close(fd);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drain_methods[] = {{"_detach", drain_detach, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

void drain_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<DrainObject*>(self);
  Py_CLEAR(d->app);
  Py_CLEAR(d->remove_reader);
  if (d->queue && d->queue->wake_fd >= 0) ::close(std::exchange(d->queue->wake_fd, -1));
  d->queue.~shared_ptr();
  d->scheduler.~shared_ptr();
  d->taken.~vector();
  Py_TYPE(self)->tp_free(self);
}

bool init_types() {
  static bool ready = false;
  if (ready) return true;
  g_step_type = vectorcall_type("mervane._mervane.CallbackSchedulerStep", sizeof(StepObject), step_dealloc,
                                 offsetof(StepObject, vectorcall));
  g_waker_type = vectorcall_type("mervane._mervane.CallbackSchedulerWaker", sizeof(WakerObject), waker_dealloc,
                                 offsetof(WakerObject, vectorcall));
  g_drain_type.ob_base.ob_base.ob_refcnt = 1;
  g_drain_type.tp_name = "mervane._mervane.AsgiDirectDrain";
  g_drain_type.tp_basicsize = sizeof(DrainObject);
  g_drain_type.tp_dealloc = drain_dealloc;
  g_drain_type.tp_call = drain_call;
  g_drain_type.tp_methods = g_drain_methods;
  g_drain_type.tp_flags = Py_TPFLAGS_DEFAULT;
  if (PyType_Ready(&g_step_type) < 0 || PyType_Ready(&g_waker_type) < 0 || PyType_Ready(&g_drain_type) < 0)
    return false;
  g_context_kwnames = Py_BuildValue("(s)", "context");
  s_throw = PyUnicode_InternFromString("throw");
  s_send = PyUnicode_InternFromString("send");
  s_close = PyUnicode_InternFromString("close");
  s_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  s_result = PyUnicode_InternFromString("result");
  s_future_blocking = PyUnicode_InternFromString("_asyncio_future_blocking");
  ready = g_context_kwnames && s_throw && s_send && s_close && s_add_done_callback && s_result && s_future_blocking;
  return ready;
}

class CallbackLane final : public DispatchLane {
 public:
  CallbackLane(std::shared_ptr<LaneQueue> queue, std::shared_ptr<LoopHandles> loop, PyRef drain,
               PyRef call_soon_threadsafe)
      : queue_(std::move(queue)),
        loop_(std::move(loop)),
        drain_(std::move(drain)),
        call_soon_threadsafe_(std::move(call_soon_threadsafe)) {}

  ~CallbackLane() override {
    {
      GilGuard gil;
      // Queued ahead of the loop's stop, which the last share of the loop handles requests.
      PyRef detach = PyRef::steal(PyObject_GetAttrString(drain_, "_detach"));
      PyRef h = detach ? PyRef::steal(PyObject_CallOneArg(call_soon_threadsafe_, detach)) : PyRef();
      if (!h) {
        PyErr_Clear();
        PyRef r = PyRef::steal(drain_detach(drain_, nullptr));  // the loop is gone: nothing watches it
      }
      drain_.reset();
      call_soon_threadsafe_.reset();
    }
    loop_.reset();  // may stop and join the loop thread: without the interpreter lock
  }

  Submit try_submit(AsgiJob& job) override {
    {
      std::lock_guard lk(queue_->mutex);
      queue_->jobs.push(std::move(job));
    }
    if (!queue_->scheduled.exchange(true)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(queue_->wake_fd, &one, sizeof one);
    }
    return Submit::Accepted;
  }

 private:
  std::shared_ptr<LaneQueue> queue_;
  std::shared_ptr<LoopHandles> loop_;
  PyRef drain_;
  PyRef call_soon_threadsafe_;
};

}  // namespace

std::shared_ptr<CallbackScheduler> init_callback_scheduler(PyObject* loop) {
  if (!init_types()) return nullptr;
  auto s = std::make_shared<CallbackScheduler>();
  s->call_soon = PyRef::steal(PyObject_GetAttrString(loop, "call_soon"));
  if (!s->call_soon) return nullptr;
  s->loop = PyRef::borrow(loop);
  s->send_value = PyRef::borrow(Py_None);
  s->fast_capi = mervane::asgi::fast_capi();
  return s;
}

Result<std::shared_ptr<DispatchLane>> create_callback_lane(PyRef app, std::shared_ptr<LoopHandles> loop,
                                                           PyObject* call_soon_threadsafe,
                                                           std::shared_ptr<CallbackScheduler> scheduler) {
  if (!scheduler) return fail(ServerError::runtime_error("Callback scheduler is not initialized"));
  auto queue = std::make_shared<LaneQueue>();
  queue->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->wake_fd < 0) {
    const int e = errno;
    return fail(ServerError::runtime_error(std::string("Failed to create the lane's wake-up descriptor: ") +
                                           std::strerror(e) + " (os error " + std::to_string(e) + ")"));
  }
  GilGuard gil;
  auto* d = PyObject_New(DrainObject, &g_drain_type);
  if (!d) {
    ::close(queue->wake_fd);
    return fail(server_error_from_pyerr());
  }
  new (&d->queue) std::shared_ptr<LaneQueue>(queue);
  new (&d->scheduler) std::shared_ptr<CallbackScheduler>(scheduler);
  new (&d->taken) std::vector<AsgiJob>();
  d->app = app.release();
  d->remove_reader = nullptr;
  d->batch = static_cast<std::size_t>(mervane::asgi::drain_batch());
  PyRef drain = PyRef::steal(reinterpret_cast<PyObject*>(d));  // closes the descriptor on failure
  d->remove_reader = PyObject_GetAttrString(scheduler->loop, "remove_reader");
  if (!d->remove_reader) return fail(server_error_from_pyerr());
  PyRef add_reader = PyRef::steal(PyObject_GetAttrString(scheduler->loop, "add_reader"));
  if (!add_reader) return fail(server_error_from_pyerr());
  PyRef fd = PyRef::steal(PyLong_FromLong(queue->wake_fd));
  if (!fd) return fail(server_error_from_pyerr());
  // The loop's own thread registers the descriptor; wake-ups written before that are kept.
  PyObject* args[3] = {add_reader, fd, drain};
  PyRef h = PyRef::steal(PyObject_Vectorcall(call_soon_threadsafe, args, 3, nullptr));
  if (!h) return fail(server_error_from_pyerr());
  return std::shared_ptr<DispatchLane>(
      new CallbackLane(std::move(queue), std::move(loop), std::move(drain), PyRef::borrow(call_soon_threadsafe)));
}

}  // namespace mervane::py::asgi
