#include "core/python/asgi/callback_scheduler.hpp"

#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/asgi/switches.hpp"
#include "core/python/asgi/callables.hpp"
#include "core/python/py_error.hpp"
#include "core/python/py_type.hpp"

namespace mervane::py::asgi {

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
  if (how == Outcome::Raised) failure = report_application_failure(*s->state);
  finish_asgi_request(*s->state, std::move(failure));
  Py_CLEAR(s->coroutine);
}

// A coroutine that can no longer be driven (its next step could not be arranged): the request
// fails now instead of waiting for the time-out, and the coroutine is closed.
void abandon_coroutine(StepObject* s) {
  if (request_complete(*s->state))
    PyErr_Clear();
  else
    finish_asgi_request(*s->state, take_python_failure());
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

bool init_types() {
  static bool ready = false;
  if (ready) return true;
  g_step_type = vectorcall_type("mervane._mervane.CallbackSchedulerStep", sizeof(StepObject), step_dealloc,
                                 offsetof(StepObject, vectorcall));
  g_waker_type = vectorcall_type("mervane._mervane.CallbackSchedulerWaker", sizeof(WakerObject), waker_dealloc,
                                 offsetof(WakerObject, vectorcall));
  if (PyType_Ready(&g_step_type) < 0 || PyType_Ready(&g_waker_type) < 0) return false;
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

void start_scheduled_coroutine(std::shared_ptr<CallbackScheduler> scheduler, PyRef coroutine,
                               std::shared_ptr<SendState> state) {
  // A fresh context per request: nothing one request sets is visible to another.
  PyRef context = PyRef::steal(PyContext_New());
  if (!context) return finish_asgi_request(*state, take_python_failure());
  PyRef step = PyRef::steal(
      reinterpret_cast<PyObject*>(new_step(std::move(scheduler), std::move(coroutine), context.clone(), state)));
  if (!step) return finish_asgi_request(*state, take_python_failure());
  if (PyContext_Enter(context) < 0) return finish_asgi_request(*state, take_python_failure());
  PyObject* r = step_call(step, nullptr, 0, nullptr);
  Py_XDECREF(r);
  if (PyContext_Exit(context) < 0) PyErr_Clear();
}

}  // namespace mervane::py::asgi
