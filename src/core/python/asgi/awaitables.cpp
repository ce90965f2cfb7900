#include "core/python/asgi/awaitables.hpp"

#include <mutex>
#include <vector>

#include "core/asgi/switches.hpp"

namespace mervane::py::asgi {
namespace {

struct ReadyAwaitable {
  PyObject_HEAD
  PyObject* value;
  bool done;
};

void ready_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  Py_CLEAR(r->value);
  Py_TYPE(self)->tp_free(self);
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Raises StopIteration carrying `value` as its value. PyErr_SetObject alone would unpack a tuple
// into the exception's arguments and raise an exception instance as itself, so those two kinds of
// value are wrapped in a StopIteration first.
void set_stop_iteration_value(PyObject* value) {
  if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
    PyErr_SetObject(PyExc_StopIteration, value);
    return;
  }
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (stop == nullptr) return;
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
}

// Since 3.12 `await` drives non-generator awaitables through tp_iternext, not am_send. Exhaustion
// returns null with no exception set, which the iterator protocol allows and which `await` reads
// as None without creating a StopIteration.
PyObject* ready_next(PyObject* self) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  if (r->done) return nullptr;
  r->done = true;
  if (r->value == nullptr || r->value == Py_None) return nullptr;
  set_stop_iteration_value(r->value);
  return nullptr;
}

PySendResult ready_send(PyObject* self, PyObject*, PyObject** result) {
  auto* r = reinterpret_cast<ReadyAwaitable*>(self);
  if (r->done) {
    *result = Py_NewRef(Py_None);
    return PYGEN_RETURN;
  }
  r->done = true;
  *result = Py_NewRef(r->value ? r->value : Py_None);
  return PYGEN_RETURN;
}

PyAsyncMethods g_ready_async = {self_iter, nullptr, nullptr, ready_send};

PyTypeObject g_ready_type = [] {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = "mervane._mervane.ReadyAwaitable";
  t.tp_basicsize = sizeof(ReadyAwaitable);
  t.tp_dealloc = ready_dealloc;
  t.tp_as_async = &g_ready_async;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "";
  t.tp_iter = self_iter;
  t.tp_iternext = ready_next;
  return t;
}();

struct EmptyAwaitable {
  PyObject_HEAD
};

// Free list of released instances of exactly this class (never subclasses), at most 255.
std::mutex g_free_mutex;
std::vector<PyObject*>* g_free = nullptr;

void empty_dealloc(PyObject* self);

PyTypeObject g_empty_type = [] {
  PyTypeObject t{};
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = "mervane._mervane.PyEmptyAwaitable";
  t.tp_basicsize = sizeof(EmptyAwaitable);
  t.tp_dealloc = empty_dealloc;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
  t.tp_doc = "";
  t.tp_iter = self_iter;
  return t;
}();

void empty_dealloc(PyObject* self) {
  if (Py_TYPE(self) == &g_empty_type) {
    std::lock_guard lk(g_free_mutex);
    if (!g_free) g_free = new std::vector<PyObject*>();
    if (g_free->size() < 255) {
      g_free->push_back(self);
      return;
    }
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* empty_next(PyObject*) { return nullptr; }

PySendResult empty_send(PyObject*, PyObject*, PyObject** result) {
  *result = Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

PyAsyncMethods g_empty_async = {self_iter, nullptr, nullptr, empty_send};

PyObject* new_empty_awaitable() {
  {
    std::lock_guard lk(g_free_mutex);
    if (g_free && !g_free->empty()) {
      PyObject* o = g_free->back();
      g_free->pop_back();
      // Re-initialises the header (reference count 1) as a fresh allocation would.
      return PyObject_Init(o, &g_empty_type);
    }
  }
  return PyType_GenericAlloc(&g_empty_type, 0);
}

}  // namespace

bool init_awaitable_types() {
  static bool ready = false;
  if (ready) return true;
  g_empty_type.tp_iternext = empty_next;
  g_empty_type.tp_as_async = &g_empty_async;
  if (PyType_Ready(&g_ready_type) < 0 || PyType_Ready(&g_empty_type) < 0) return false;
  ready = true;
  return true;
}

PyObject* new_ready_awaitable(PyObject* value) {
  auto* r = PyObject_New(ReadyAwaitable, &g_ready_type);
  if (!r) {
    Py_XDECREF(value);
    return nullptr;
  }
  r->value = value;
  r->done = false;
  return reinterpret_cast<PyObject*>(r);
}

PyObject* shared_empty_awaitable() {
  // Created under the interpreter lock, which serialises the first use.
  static PyObject* shared = nullptr;
  if (!shared) {
    shared = new_empty_awaitable();
    if (!shared) return nullptr;
  }
  return Py_NewRef(shared);
}

bool empty_awaitable_enabled() {
  static const bool enabled = mervane::asgi::empty_awaitable_from_env();
  return enabled;
}

}  // namespace mervane::py::asgi
