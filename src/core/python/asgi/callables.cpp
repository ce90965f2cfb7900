#include "core/python/asgi/callables.hpp"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/asgi/profiler.hpp"
#include "core/http/app_bridge.hpp"
#include "core/logging/log_client.hpp"
#include "core/python/asgi/awaitables.hpp"
#include "core/python/asgi/scope.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "core/python/py_type.hpp"

namespace mervane::py::asgi {

using mervane::asgi::BodyEvent;
using mervane::asgi::ProfileSample;
using mervane::asgi::ReceiveState;
using mervane::asgi::SendState;
using mervane::asgi::StartEvent;

namespace {

constexpr std::uint64_t kChunk = 65536;

// Python objects a SendState keeps until the request ends.
struct Parked final : mervane::asgi::PyParking {
  std::vector<PyRef> waiters;       // receives waiting for the request body or the end of the response
  std::vector<PyRef> send_waiters;  // futures of sends waiting for the connection to take the body
};

static_assert(sizeof(Parked) <= mervane::asgi::kPyParkingRoom && alignof(Parked) <= alignof(std::max_align_t));

Parked& parked(SendState& s) {  // s.mutex held
  if (!s.parked) s.parked.reset(new (s.parking_room) Parked());
  return static_cast<Parked&>(*s.parked);
}

// Shared strings, created once.
PyObject* k_type;
PyObject* k_body;
PyObject* k_more_body;
PyObject* k_status;
PyObject* k_headers;
PyObject* v_http_request;
PyObject* v_http_disconnect;
PyObject* v_response_start;
PyObject* v_response_body;
PyObject* v_empty_bytes;
PyObject* s_create_future;
PyObject* s_done;
PyObject* s_set_result;
PyObject* s_set_exception;
PyObject* s_exception;
PyObject* k_exception;
PyObject* s_default_exception_handler;
PyObject* g_send_go;    // builtin: lets one waiting send go on
PyObject* g_send_fail;  // builtin: fails one waiting send (the response was abandoned)

PyObject* g_loop = nullptr;
PyObject* g_call_soon = nullptr;
PyObject* g_call_soon_threadsafe = nullptr;
std::thread::id g_loop_thread;

constexpr const char* kAbandonedText = "ASGI response abandoned: the client disconnected or the server gave up";

bool on_loop_thread() { return std::this_thread::get_id() == g_loop_thread; }

// Calls `fn(arg)` on the event loop: at once on its thread, else through call_soon_threadsafe.
void call_on_loop(PyObject* fn, PyObject* arg) {
  PyRef r = on_loop_thread() ? PyRef::steal(PyObject_CallOneArg(fn, arg))
                             : (g_call_soon_threadsafe
                                    ? PyRef::steal(PyObject_CallFunctionObjArgs(g_call_soon_threadsafe, fn, arg, nullptr))
                                    : PyRef());
  if (!r) PyErr_Clear();
}

PyObject* disconnect_message() {
  PyObject* d = PyDict_New();
  if (d && PyDict_SetItem(d, k_type, v_http_disconnect) < 0) Py_CLEAR(d);
  return d;
}

PyObject* request_message(PyObject* body, bool more) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  if (PyDict_SetItem(d, k_type, v_http_request) < 0 || PyDict_SetItem(d, k_body, body) < 0 ||
      PyDict_SetItem(d, k_more_body, more ? Py_True : Py_False) < 0)
    Py_CLEAR(d);
  return d;
}

// go(fut) and fail(fut): a waiting send goes on, or raises because the response was abandoned.
PyObject* send_go(PyObject*, PyObject* fut) {
  PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(fut, s_done));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut, s_set_result, Py_None));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
PyObject* send_fail(PyObject*, PyObject* fut) {
  PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(fut, s_done));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;
  PyRef exc = PyRef::steal(PyObject_CallFunction(PyExc_ConnectionResetError, "s", kAbandonedText));
  if (!exc) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(fut, s_set_exception, exc));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}
// handler(loop, context): see install_loop_exception_handler.
PyObject* loop_exception_handler(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "the exception handler takes (loop, context)");
    return nullptr;
  }
  PyObject* context = args[1];
  // An exception is reported here, once, like every application failure (on standard error when
  // nothing logs): asyncio's handler, left what else it has to say, would report it again.
  PyRef exc = PyDict_Check(context) ? PyRef::borrow(PyDict_GetItemWithError(context, k_exception)) : PyRef();
  PyErr_Clear();
  if (!exc || !PyExceptionInstance_Check(exc.get()))
    return PyObject_CallMethodOneArg(args[0], s_default_exception_handler, context);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  PyRef tb = PyRef::steal(PyException_GetTraceback(exc));
  ServerError error = ServerError::python_error(exception_text(type, exc));
  error.set_traceback(traceback_text(type, exc, tb));
  (void)application_failure(std::move(error));
  PyErr_Clear();
  Py_RETURN_NONE;
}

PyMethodDef g_loop_exception_handler_def = {
    "_asgi_exception_handler", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loop_exception_handler)),
    METH_FASTCALL, nullptr};
PyMethodDef g_send_go_def = {"_asgi_send_go", send_go, METH_O, nullptr};
PyMethodDef g_send_fail_def = {"_asgi_send_fail", send_fail, METH_O, nullptr};

void settle(std::vector<PyRef>& futures, PyObject* how) {
  for (PyRef& fut : futures) call_on_loop(how, fut);
  futures.clear();
}

// Runs each parked receive on the loop, where it answers its future or parks again.
void wake_waiters(std::vector<PyRef>& waiters) {
  for (PyRef& w : waiters) {
    PyRef r = on_loop_thread() ? PyRef::steal(PyObject_CallNoArgs(w))
                               : (g_call_soon_threadsafe ? PyRef::steal(PyObject_CallOneArg(g_call_soon_threadsafe, w))
                                                         : PyRef());
    if (!r) PyErr_Clear();
  }
  waiters.clear();
}

// Takes the parked receives of a request. Requires its lock.
std::vector<PyRef> take_receive_waiters(SendState& st) {
  st.receive_waiters = 0;
  if (!st.parked) return {};
  return std::move(parked(st).waiters);
}

// ---------------------------------------------------------------- receive

struct ReceiveObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  std::shared_ptr<ReceiveState> state;
  std::shared_ptr<SendState> send_state;
  mervane::asgi::SharedProfile profile;
};

// What the next receive gives: body bytes, a disconnect, or nothing yet (the receive waits).
struct Next {
  enum Kind { Request, Disconnect, Wait } kind = Wait;
  Bytes body{};
  bool more = false;
};

// A receive whose wait the application cancels (a poll for the client leaving, such as
// Starlette's is_disconnected) leaves its waiter parked. A new receive that finds this many
// parked wakes them all first: those whose future is done drop out, the others park again.
constexpr std::size_t kPrunedWaiters = 16;

// Decides the next message; with `waiter`, parks it when there is none yet (a `fresh` one, from a
// new receive, may hand the parked waiters to `stale` to be woken). Holds the receive state's lock,
// and inside it the send state's (the one place where both are held, always in this order), so
// that nothing the engine or the application side brings between the decision and the parking can
// go unnoticed: they change these states under these locks, then wake what is parked.
Next next_message(ReceiveState& st, SendState& ss, bool& nudge, PyObject* waiter = nullptr, bool fresh = false,
                  std::vector<PyRef>* stale = nullptr) {
  // `listens`: the wait is for the client leaving; the engine watches for it from the first such.
  auto wait_unless = [&](auto over, bool listens = false) {
    std::lock_guard sk(ss.mutex);
    if (over()) return Next{Next::Disconnect};
    if (waiter) {
      std::vector<PyRef>& parked_now = parked(ss).waiters;
      if (fresh && stale && parked_now.size() >= kPrunedWaiters) *stale = take_receive_waiters(ss);
      parked_now.push_back(PyRef::borrow(waiter));
      ++ss.receive_waiters;
      if (listens && !ss.listening) {
        ss.listening = true;
        ss.wake_locked();
      }
    }
    return Next{Next::Wait};
  };
  std::lock_guard lk(st.mutex);
  if (st.streaming) {
    if (st.has_piece()) {
      Next n{Next::Request, st.take_piece()};
      st.queued -= n.body.size();
      if (st.budget) st.budget->release(n.body.size());
      n.more = !(st.ended && !st.has_piece());
      st.end_given = !n.more;
      st.started = true;
      // Half the window free before the engine takes more, so it does not wake for every piece.
      if (st.engine_waits && st.queued <= mervane::asgi::kReceiveWindow / 2) {
        st.engine_waits = false;
        nudge = true;
      }
      return n;
    }
    if (st.ended && !st.end_given) {
      st.end_given = st.started = true;
      return Next{Next::Request};
    }
    if (st.failed) return Next{Next::Disconnect};
    if (!st.ended) return wait_unless([&] { return ss.abandoned; });
  } else {
    const std::uint64_t size = st.body.size();
    if (size == 0 && !st.started) {
      st.started = true;
      return Next{Next::Request};
    }
    if (st.offset < size) {
      const std::uint64_t n = std::min(size - st.offset, kChunk);
      Next next{Next::Request, st.body.slice(static_cast<std::size_t>(st.offset), static_cast<std::size_t>(n))};
      st.offset += n;
      st.started = true;
      next.more = st.offset < size;
      // Handed out whole: the body's storage may go back once the engine lets go of it too,
      // without waiting for the end of the request.
      if (!next.more) st.body = Bytes();
      return next;
    }
  }
  // The body is consumed: report the disconnect once the response is over, or once the client
  // has left.
  return wait_unless([&] { return ss.done || ss.abandoned; }, true);
}

void nudge_engine(SendState& ss) {
  std::lock_guard lk(ss.mutex);
  ss.nudged = true;
  ss.wake_locked();
}

PyObject* message_of(const Next& n) {
  if (n.kind == Next::Disconnect) return disconnect_message();
  if (n.body.empty()) return request_message(v_empty_bytes, n.more);
  PyRef chunk = PyRef::steal(PyBytes_FromStringAndSize(n.body.data(), static_cast<Py_ssize_t>(n.body.size())));
  return chunk ? request_message(chunk, n.more) : nullptr;
}

PyObject* new_receive_waiter(PyObject* fut, PyObject* receive);

// Parks `waiter` (a parked receive) until the next message can be decided, unless it can be now:
// returns that message's decision, or Wait when parked.
Next park_or_decide(ReceiveObject* r, PyObject* waiter, bool fresh) {
  bool nudge = false;
  std::vector<PyRef> stale;
  Next n = next_message(*r->state, *r->send_state, nudge, waiter, fresh, &stale);
  if (nudge) nudge_engine(*r->send_state);
  wake_waiters(stale);
  return n;
}

PyObject* receive_call(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames) {
  if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "receive() takes no arguments");
    return nullptr;
  }
  auto* r = reinterpret_cast<ReceiveObject*>(self);
  if (r->profile) {
    std::lock_guard lk(r->profile->mutex);
    if (r->profile->first_receive == 0) r->profile->first_receive = mervane::asgi::profile_now();
  }
  bool nudge = false;
  Next n = next_message(*r->state, *r->send_state, nudge);
  if (nudge) nudge_engine(*r->send_state);
  if (n.kind == Next::Wait) {
    if (!g_loop) {
      n.kind = Next::Disconnect;
    } else {
      // Nothing yet: the receive completes when the engine brings more of the body, or the
      // response ends, or the request is abandoned. The future is made before the locks are
      // taken again (making it runs Python code); one that is not needed after all is dropped.
      PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(g_loop, s_create_future));
      if (!fut) return nullptr;
      PyRef waiter = PyRef::steal(new_receive_waiter(fut, self));
      if (!waiter) return nullptr;
      n = park_or_decide(r, waiter, true);
      if (n.kind == Next::Wait) return fut.release();
    }
  }
  PyObject* msg = message_of(n);
  return msg ? new_ready_awaitable(msg) : nullptr;
}

void receive_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReceiveObject*>(self);
  r->state.~shared_ptr();
  r->send_state.~shared_ptr();
  r->profile.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_receive_type =
    vectorcall_type("mervane._mervane.AsgiReceive", sizeof(ReceiveObject), receive_dealloc,
                    offsetof(ReceiveObject, vectorcall), "ASGI Receive callable");

// A parked receive: called on the loop when its request has news, it answers the future with the
// next message, or parks again when there is none yet.
struct ReceiveWaiterObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* fut;
  PyObject* receive;
};

PyObject* receive_waiter_call(PyObject* self, PyObject* const*, std::size_t, PyObject*) {
  auto* w = reinterpret_cast<ReceiveWaiterObject*>(self);
  PyRef done = PyRef::steal(PyObject_CallMethodNoArgs(w->fut, s_done));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;  // cancelled meanwhile
  Next n = park_or_decide(reinterpret_cast<ReceiveObject*>(w->receive), self, false);
  if (n.kind == Next::Wait) Py_RETURN_NONE;
  PyRef msg = PyRef::steal(message_of(n));
  if (!msg) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(w->fut, s_set_result, msg));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

void receive_waiter_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<ReceiveWaiterObject*>(self);
  Py_XDECREF(w->fut);
  Py_XDECREF(w->receive);
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_receive_waiter_type =
    vectorcall_type("mervane._mervane.AsgiReceiveWaiter", sizeof(ReceiveWaiterObject), receive_waiter_dealloc,
                    offsetof(ReceiveWaiterObject, vectorcall));

PyObject* new_receive_waiter(PyObject* fut, PyObject* receive) {
  auto* w = PyObject_New(ReceiveWaiterObject, &g_receive_waiter_type);
  if (!w) return nullptr;
  w->vectorcall = receive_waiter_call;
  w->fut = Py_NewRef(fut);
  w->receive = Py_NewRef(receive);
  return reinterpret_cast<PyObject*>(w);
}

// ---------------------------------------------------------------- flush check

// Scheduled on the loop when a response gets its first body part that is not the last. Its first
// call only schedules its second, which thus runs after everything the application's step
// scheduled (the done callback of a coroutine that ended in the same step included): if the
// response is still open then, the application yielded in the middle of its body, and the engine
// starts streaming what it has. A response sent whole within one step stays buffered.
struct FlushObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  std::shared_ptr<SendState> state;
  bool second;
};

PyObject* flush_call(PyObject* self, PyObject* const*, std::size_t, PyObject*) {
  auto* f = reinterpret_cast<FlushObject*>(self);
  if (!f->second) {
    f->second = true;
    PyRef r = PyRef::steal(PyObject_CallOneArg(g_call_soon, self));
    if (r) Py_RETURN_NONE;
    PyErr_Clear();  // the loop refuses work: look now rather than never
  }
  SendState& st = *f->state;
  std::lock_guard lk(st.mutex);
  st.flush_scheduled = false;
  if (!st.done && !st.streaming && !st.abandoned) {
    st.flush = true;
    st.wake_locked();
  }
  Py_RETURN_NONE;
}

void flush_dealloc(PyObject* self) {
  reinterpret_cast<FlushObject*>(self)->state.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_flush_type = vectorcall_type("mervane._mervane.AsgiFlushCheck", sizeof(FlushObject), flush_dealloc,
                                            offsetof(FlushObject, vectorcall));

void schedule_flush_check(const std::shared_ptr<SendState>& state) {
  auto* f = PyObject_New(FlushObject, &g_flush_type);
  if (!f) {
    PyErr_Clear();
    return;
  }
  f->vectorcall = flush_call;
  new (&f->state) std::shared_ptr<SendState>(state);
  f->second = false;
  PyRef obj = PyRef::steal(reinterpret_cast<PyObject*>(f));
  if (!g_call_soon) return;
  // From another thread the loop is reached thread-safely.
  PyRef r = on_loop_thread() ? PyRef::steal(PyObject_CallOneArg(g_call_soon, obj))
                             : (g_call_soon_threadsafe ? PyRef::steal(PyObject_CallOneArg(g_call_soon_threadsafe, obj))
                                                       : PyRef());
  if (!r) PyErr_Clear();  // the response then stays buffered until its end or a full window
}

// ---------------------------------------------------------------- send

struct SendObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  mervane::asgi::SendHandle handle;
};

// Copies bytes, a bytearray or a sequence of integers 0-255; a str is refused.
bool bytes_like(PyObject* o, std::string& out, const char* what) {
  if (PyBytes_Check(o)) {
    out.assign(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
  }
  if (PyByteArray_Check(o)) {
    out.assign(PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o)));
    return true;
  }
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be bytes, not %.100s", what, Py_TYPE(o)->tp_name);
    return false;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(o, what));
  if (!seq) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    const long v = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    if (v < 0 || v > 255) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "%s must be bytes or a sequence of integers 0-255", what);
      return false;
    }
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// A value of the message, held: converting a value can run the application's code (a sequence's
// __iter__), which may delete the key and with it the only other reference.
PyRef message_value(PyObject* msg, PyObject* key) { return PyRef::borrow(PyDict_GetItemWithError(msg, key)); }

// Whether the message type `type` (a str) is `known` (one of ours, ASCII). An application's literal
// with a dot in it is not interned, so it is seldom our very object: two ASCII strings are equal
// when their bytes are, which costs less than a full comparison.
bool is_type(PyObject* type, PyObject* known) {
  if (type == known) return true;
  if (PyUnicode_CheckExact(type) && PyUnicode_IS_COMPACT_ASCII(type)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(type);
    return n == PyUnicode_GET_LENGTH(known) && std::memcmp(PyUnicode_DATA(type), PyUnicode_DATA(known), n) == 0;
  }
  return PyUnicode_Compare(type, known) == 0;
}

// The body of a response. Bytes never change, so a large bytes object is shared rather than
// copied: copying it would cost the loop thread, which runs every application, a pass over the
// body. Its reference goes wherever the response ends (release_reference queues it on a thread
// without the lock). Other bodies are copied once, into storage that the response then shares.
bool body_bytes(PyObject* o, Bytes& out) {
  if (PyBytes_Check(o)) {
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(o));
    if (size < kMinCachedBlock) {
      out = Bytes::copy_of({PyBytes_AS_STRING(o), size});
      return true;
    }
    std::shared_ptr<const void> owner(Py_NewRef(o),
                                      [](const void* p) { release_reference(static_cast<PyObject*>(const_cast<void*>(p))); });
    out = Bytes(std::move(owner), PyBytes_AS_STRING(o), size);
    return true;
  }
  if (PyByteArray_Check(o)) {
    out = Bytes::copy_of({PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))});
    return true;
  }
  std::string text;
  if (!bytes_like(o, text, "body")) return false;
  out = Bytes::from_string(std::move(text));
  return true;
}

bool parse_body(PyObject* msg, BodyEvent& ev) {
  PyRef body = message_value(msg, k_body);
  if (!body && PyErr_Occurred()) return false;
  if (body && !body_bytes(body, ev.body)) return false;
  PyRef more = message_value(msg, k_more_body);
  if (!more && PyErr_Occurred()) return false;
  if (more) {
    if (!PyBool_Check(more)) {
      PyErr_Format(PyExc_TypeError, "more_body must be a bool, not %.100s", Py_TYPE(more.get())->tp_name);
      return false;
    }
    ev.more_body = more.get() == Py_True;
  }
  return true;
}

bool parse_start(PyObject* msg, StartEvent& ev) {
  PyRef status = message_value(msg, k_status);
  if (!status) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "Missing 'status'");
    return false;
  }
  if (!PyLong_Check(status)) {
    PyErr_Format(PyExc_TypeError, "status must be an int, not %.100s", Py_TYPE(status.get())->tp_name);
    return false;
  }
  const long s = PyLong_AsLong(status);
  if (s == -1 && PyErr_Occurred()) return false;
  if (s < 0 || s > 65535) {
    PyErr_SetString(PyExc_OverflowError, "status out of range 0-65535");
    return false;
  }
  ev.status = static_cast<std::uint16_t>(s);
  PyRef given = message_value(msg, k_headers);
  if (!given) return !PyErr_Occurred();
  if (!PyList_Check(given)) {
    PyErr_Format(PyExc_TypeError, "headers must be a list, not %.100s", Py_TYPE(given.get())->tp_name);
    return false;
  }
  // Converting a name or value can run the application's code, which may change the list: work on
  // a copy that holds every pair, so no item is read by an index or a pointer the list let go of.
  PyRef headers = PyRef::steal(PyList_GetSlice(given, 0, PY_SSIZE_T_MAX));
  if (!headers) return false;
  const Py_ssize_t n = PyList_GET_SIZE(headers.get());
  ev.headers.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(headers.get(), i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "header items must be tuples, not %.100s", Py_TYPE(item)->tp_name);
      return false;
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_SetString(PyExc_ValueError, "Headers must be 2-tuples");
      return false;
    }
    auto& [name, value] = ev.headers[static_cast<std::size_t>(i)];
    if (!bytes_like(PyTuple_GET_ITEM(item, 0), name, "header name") ||
        !bytes_like(PyTuple_GET_ITEM(item, 1), value, "header value"))
      return false;
  }
  return true;
}

PyObject* send_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  auto* so = reinterpret_cast<SendObject*>(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  PyObject* msg = nullptr;
  if (nargs == 1 && nkw == 0) {
    msg = args[0];
  } else if (nargs == 0 && nkw == 1 && PyUnicode_Check(PyTuple_GET_ITEM(kwnames, 0)) &&
             PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "message") == 0) {
    msg = args[0];
  } else {
    PyErr_SetString(PyExc_TypeError, "send() takes exactly one argument (message)");
    return nullptr;
  }
  if (!PyDict_Check(msg)) {
    PyErr_Format(PyExc_TypeError, "argument 'message' must be dict, not %.100s", Py_TYPE(msg)->tp_name);
    return nullptr;
  }
  const std::uint64_t stamp = so->handle.profile ? mervane::asgi::profile_now() : 0;
  // The bodies of responses that ended on other threads are let go here at the latest.
  drain_deferred_releases();
  PyRef type = message_value(msg, k_type);
  if (!type) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "Missing 'type' in message");
    return nullptr;
  }
  if (!PyUnicode_Check(type)) {
    PyErr_Format(PyExc_TypeError, "message type must be str, not %.100s", Py_TYPE(type.get())->tp_name);
    return nullptr;
  }
  mervane::asgi::SendEvent event;
  bool final_body = false;
  if (is_type(type, v_response_body)) {
    BodyEvent ev;
    if (!parse_body(msg, ev)) return nullptr;
    final_body = !ev.more_body;
    event = std::move(ev);
  } else if (is_type(type, v_response_start)) {
    StartEvent ev;
    if (!parse_start(msg, ev)) return nullptr;
    event = std::move(ev);
  } else {
    if (PyErr_Occurred()) return nullptr;
    PyErr_Format(PyExc_ValueError, "Unknown message type: %U", type.get());
    return nullptr;
  }
  SendState& st = *so->handle.state;
  const auto* body = std::get_if<BodyEvent>(&event);
  std::vector<PyRef> waiters;
  bool must_wait = false, schedule_flush = false;
  {
    std::lock_guard lk(st.mutex);
    if (st.consumed) {
      PyErr_SetString(PyExc_RuntimeError, "ASGI send buffer already consumed");
      return nullptr;
    }
    if (st.abandoned) {
      PyErr_SetString(PyExc_ConnectionResetError, kAbandonedText);
      return nullptr;
    }
    if (body) st.pending_bytes += body->body.size();
    st.events.push_back(std::move(event));
    if (final_body) {
      if (st.fire_locked()) waiters = take_receive_waiters(st);
    } else if (body) {
      // A body under way: the engine takes it now when it streams already or the window is full;
      // otherwise it is looked at again once the application yields, and streams if still open.
      if (st.streaming || st.pending_bytes > mervane::asgi::kSendWindow) st.wake_locked();
      else if (!st.flush_scheduled) st.flush_scheduled = schedule_flush = true;
      must_wait = st.pending_bytes > mervane::asgi::kSendWindow;
    }
  }
  wake_waiters(waiters);
  if (schedule_flush) schedule_flush_check(so->handle.state);
  if (so->handle.profile) so->handle.profile->stamp(&ProfileSample::last_send, stamp);
  if (must_wait && g_loop) {
    // The connection has not taken enough of the body yet: this send completes when it has.
    PyRef fut = PyRef::steal(PyObject_CallMethodNoArgs(g_loop, s_create_future));
    if (!fut) return nullptr;
    std::lock_guard lk(st.mutex);
    if (st.abandoned) {
      PyErr_SetString(PyExc_ConnectionResetError, kAbandonedText);
      return nullptr;
    }
    if (!st.consumed && st.pending_bytes > mervane::asgi::kSendWindow) {
      parked(st).send_waiters.push_back(fut.clone());
      ++st.send_waiters;
      return fut.release();
    }
  }
  if (empty_awaitable_enabled()) return shared_empty_awaitable();
  return new_ready_awaitable(Py_NewRef(Py_None));
}

void send_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<SendObject*>(self);
  s->handle.~SendHandle();
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_send_type =
    vectorcall_type("mervane._mervane.AsgiSend", sizeof(SendObject), send_dealloc,
                    offsetof(SendObject, vectorcall), "ASGI Send callable");

// ---------------------------------------------------------------- task done

struct TaskDoneObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  std::shared_ptr<SendState> state;
};

PyObject* task_done_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject*) {
  auto* t = reinterpret_cast<TaskDoneObject*>(self);
  std::optional<ServerError> failure;
  // The task's exception is taken here, also when the response is complete (a framework that
  // answered 500 raises again): taking it is what keeps asyncio from reporting it a second time,
  // as never retrieved, when the task goes.
  if (PyVectorcall_NARGS(nargsf) == 1) {
    // exception() raises CancelledError for a cancelled task.
    PyRef exc = PyRef::steal(PyObject_CallMethodNoArgs(args[0], s_exception));
    if (!exc) {
      PyErr_Clear();
      failure = ServerError::asgi_application_error("application task was cancelled");
    } else if (exc.get() != Py_None) {
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
      failure = report_application_failure(*t->state);
    }
  }
  // A request already complete keeps its response: the failure was reported, and is all.
  finish_asgi_request(*t->state, std::move(failure));
  Py_RETURN_NONE;
}

void task_done_dealloc(PyObject* self) {
  reinterpret_cast<TaskDoneObject*>(self)->state.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

PyTypeObject g_task_done_type =
    vectorcall_type("mervane._mervane.AsgiTaskDone", sizeof(TaskDoneObject), task_done_dealloc,
                    offsetof(TaskDoneObject, vectorcall));

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

}  // namespace

bool init_callable_types() {
  static bool ready = false;
  if (ready) return true;
  if (PyType_Ready(&g_receive_type) < 0 || PyType_Ready(&g_send_type) < 0 || PyType_Ready(&g_task_done_type) < 0 ||
      PyType_Ready(&g_flush_type) < 0 || PyType_Ready(&g_receive_waiter_type) < 0)
    return false;
  k_type = intern("type");
  k_body = intern("body");
  k_more_body = intern("more_body");
  k_status = intern("status");
  k_headers = intern("headers");
  v_http_request = intern("http.request");
  v_http_disconnect = intern("http.disconnect");
  v_response_start = intern("http.response.start");
  v_response_body = intern("http.response.body");
  v_empty_bytes = PyBytes_FromStringAndSize("", 0);
  s_create_future = intern("create_future");
  s_done = intern("done");
  s_set_result = intern("set_result");
  s_set_exception = intern("set_exception");
  s_exception = intern("exception");
  k_exception = intern("exception");
  s_default_exception_handler = intern("default_exception_handler");
  g_send_go = PyCFunction_New(&g_send_go_def, nullptr);
  g_send_fail = PyCFunction_New(&g_send_fail_def, nullptr);
  if (!k_type || !k_body || !k_more_body || !k_status || !k_headers || !v_http_request || !v_http_disconnect ||
      !v_response_start || !v_response_body || !v_empty_bytes || !s_create_future || !s_done || !s_set_result ||
      !s_exception || !s_set_exception || !k_exception || !s_default_exception_handler || !g_send_go ||
      !g_send_fail)
    return false;
  ready = init_awaitable_types() && init_scope_support();
  return ready;
}

void set_event_loop_objects(PyObject* loop, PyObject* call_soon_threadsafe, std::thread::id loop_thread) {
  PyObject* call_soon = loop ? PyObject_GetAttrString(loop, "call_soon") : nullptr;
  if (loop && !call_soon) PyErr_Clear();
  Py_XINCREF(loop);
  Py_XINCREF(call_soon_threadsafe);
  Py_XSETREF(g_loop, loop);
  Py_XSETREF(g_call_soon, call_soon);
  Py_XSETREF(g_call_soon_threadsafe, call_soon_threadsafe);
  g_loop_thread = loop_thread;
}

bool install_loop_exception_handler(PyObject* loop) {
  PyRef handler = PyRef::steal(PyCFunction_New(&g_loop_exception_handler_def, nullptr));
  if (!handler) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(loop, "set_exception_handler", "O", handler.get()));
  return static_cast<bool>(r);
}

PyObject* new_asgi_receive(std::shared_ptr<ReceiveState> state, std::shared_ptr<SendState> send_state,
                           mervane::asgi::SharedProfile profile) {
  auto* r = PyObject_New(ReceiveObject, &g_receive_type);
  if (!r) return nullptr;
  r->vectorcall = receive_call;
  new (&r->state) std::shared_ptr<ReceiveState>(std::move(state));
  new (&r->send_state) std::shared_ptr<SendState>(std::move(send_state));
  new (&r->profile) mervane::asgi::SharedProfile(std::move(profile));
  return reinterpret_cast<PyObject*>(r);
}

PyObject* new_asgi_send(mervane::asgi::SendHandle handle) {
  auto* s = PyObject_New(SendObject, &g_send_type);
  if (!s) return nullptr;
  s->vectorcall = send_call;
  new (&s->handle) mervane::asgi::SendHandle(std::move(handle));
  return reinterpret_cast<PyObject*>(s);
}

PyObject* new_asgi_task_done(std::shared_ptr<SendState> state) {
  auto* t = PyObject_New(TaskDoneObject, &g_task_done_type);
  if (!t) return nullptr;
  t->vectorcall = task_done_call;
  new (&t->state) std::shared_ptr<SendState>(std::move(state));
  return reinterpret_cast<PyObject*>(t);
}

PyRef call_asgi_app(PyObject* app, PyObject* scope, PyObject* receive, PyObject* send) {
  PyObject* args[3] = {scope, receive, send};
  PyRef r = PyRef::steal(PyObject_Vectorcall(app, args, 3, nullptr));
  Py_DECREF(scope);
  Py_DECREF(receive);
  Py_DECREF(send);
  return r;
}

void finish_asgi_request(SendState& state, std::optional<ServerError> failure) {
  std::vector<PyRef> waiters, senders;
  {
    std::lock_guard lk(state.mutex);
    if (!state.done) {
      state.failure = failure ? std::move(*failure)
                              : ServerError::asgi_protocol_error(
                                    "application returned without completing the response");
      state.fire_locked();
    }
    waiters = take_receive_waiters(state);
    if (state.parked) {
      Parked& p = parked(state);
      senders = std::move(p.send_waiters);
    }
    state.send_waiters = 0;
  }
  wake_waiters(waiters);
  settle(senders, g_send_fail);
}

ServerError report_application_failure(SendState& state) {
  bool abandoned;
  {
    std::lock_guard lk(state.mutex);
    abandoned = state.abandoned;
  }
  // The send or receive that told the application its client had gone raised this: expected,
  // and nobody is left to answer.
  if (abandoned && PyErr_ExceptionMatches(PyExc_ConnectionError)) {
    PyErr_Clear();
    return ServerError::python_error(kAbandonedText);
  }
  return application_failure(take_python_failure(), state.method, state.path.view());
}

void asgi_request_abandoned(SendState& state) {
  GilGuard gil;
  std::vector<PyRef> waiters, senders;
  {
    std::lock_guard lk(state.mutex);
    waiters = take_receive_waiters(state);
    if (state.parked) senders = std::move(parked(state).send_waiters);
    state.send_waiters = 0;
  }
  wake_waiters(waiters);
  settle(senders, g_send_fail);
}

void asgi_body_ready(SendState& state) {
  GilGuard gil;
  std::vector<PyRef> waiters;
  {
    std::lock_guard lk(state.mutex);
    waiters = take_receive_waiters(state);
  }
  wake_waiters(waiters);
}

void asgi_send_room(SendState& state) {
  GilGuard gil;
  std::vector<PyRef> senders;
  {
    std::lock_guard lk(state.mutex);
    if (state.parked) senders = std::move(parked(state).send_waiters);
    state.send_waiters = 0;
  }
  settle(senders, g_send_go);
}

ServerError take_python_failure() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // An exception raised again from where it was kept (a task's) carries its traceback itself.
  if (!tb && value) tb = PyException_GetTraceback(value);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
  ServerError error = ServerError::python_error(exception_text(t, v));
  error.set_traceback(traceback_text(t, v, trace));
  PyErr_Clear();
  return error;
}

void report_python_failure(const char* prefix) {
  ServerError error = take_python_failure();
  std::string message = std::string("[ASGI] ") + prefix + ": " + error.text();
  if (!error.traceback().empty()) message += "\n" + error.traceback();
  report_error(std::move(message));
}

}  // namespace mervane::py::asgi
