#include "core/python/gil.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/python/py_ref.hpp"

namespace mervane::py {
namespace {

// References released on threads without the lock. `g_pending` lets lock holders skip the mutex
// when nothing is queued, which is the common case on the request path.
std::mutex g_deferred_mutex;
std::vector<PyObject*>* g_deferred = new std::vector<PyObject*>();  // never freed: used at exit
std::atomic<bool> g_pending{false};
// The waker runs under this lock shared and is changed under it whole. Apart from the queue's
// mutex: a lock holder draining the queue must not wait for a wake-up's system call.
std::shared_mutex g_waker_mutex;
void (*g_waker)(void*) noexcept = nullptr;  // guarded by g_waker_mutex
void* g_waker_arg = nullptr;

// One per native thread. Thread states this thread created are cleared and deleted when the
// thread ends, while the interpreter is still running; at process exit they are left alone.
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();  // public as Py_IsFinalizing from 3.13 on
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// The state this thread made for itself and keeps for its life (its slot's, in a plain pointer: one
// thread-local look-up); none for a state it found, which may go before the thread does.
thread_local PyThreadState* t_own_state = nullptr;
#endif

struct ThreadStateSlot {
  PyThreadState* state = nullptr;
  bool owned = false;
  ~ThreadStateSlot() {
    if (!owned || state == nullptr || !Py_IsInitialized() || interpreter_finalizing()) return;
    PyEval_RestoreThread(state);
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
    state = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    t_own_state = nullptr;
#endif
  }
};
thread_local ThreadStateSlot t_slot;

// Whether this thread holds the interpreter lock, known without a look-up in thread-specific
// storage (which PyGILState_Check makes) when it does: the request path asks for every reference
// it lets go. False when unsure; gil_held then asks PyGILState_Check.
#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on the running state is a thread's own, set while the thread holds the lock.
bool own_state_runs() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;
#else
  return _PyThreadState_UncheckedGet() != nullptr;  // public as PyThreadState_GetUnchecked from 3.13 on
#endif
}
#else
// Before 3.12 the running state is the lock holder's, whichever thread that is: it is this
// thread's own state (see t_own_state).
bool own_state_runs() noexcept {
  PyThreadState* own = t_own_state;
  return own != nullptr && own == _PyThreadState_UncheckedGet();
}
#endif

}  // namespace

bool gil_held() noexcept { return own_state_runs() || (Py_IsInitialized() && PyGILState_Check()); }

void release_reference(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  if (gil_held()) {
    Py_DECREF(obj);
    return;
  }
  if (!Py_IsInitialized()) return;  // interpreter gone: nothing left to release into
  {
    std::lock_guard lock(g_deferred_mutex);
    g_deferred->push_back(obj);
  }
  // Set after the push (a drain that finds it clear finds nothing of this call's yet, and the
  // next drain, which the waker brings, takes it): the first release since a drain tells the
  // waker.
  if (g_pending.exchange(true)) return;
  std::shared_lock lock(g_waker_mutex);
  if (g_waker) g_waker(g_waker_arg);
}

void set_release_waker(void (*wake)(void*) noexcept, void* arg) noexcept {
  std::unique_lock lock(g_waker_mutex);
  g_waker = wake;
  g_waker_arg = arg;
}

void drain_deferred_releases() noexcept {
  if (!g_pending.load()) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(g_deferred_mutex);
    batch.swap(*g_deferred);
    g_pending.store(false);
  }
  // Outside the mutex: a release may run Python code that releases further references.
  for (PyObject* obj : batch) Py_DECREF(obj);
}

std::size_t deferred_release_count() noexcept {
  std::lock_guard lock(g_deferred_mutex);
  return g_deferred->size();
}

PyThreadState* this_thread_state() noexcept {
  if (t_slot.state != nullptr) return t_slot.state;
  if (PyThreadState* existing = PyGILState_GetThisThreadState()) {
    t_slot.state = existing;
  } else {
    // PyThreadState_New also registers the state as this thread's GIL state, so PyGILState_Check
    // and PyGILState_Ensure recognise it afterwards.
    t_slot.state = PyThreadState_New(PyInterpreterState_Main());
    t_slot.owned = true;
  }
#if PY_VERSION_HEX < 0x030C0000
  if (t_slot.owned) t_own_state = t_slot.state;
#endif
  return t_slot.state;
}

GilGuard::GilGuard() noexcept {
  if (gil_held()) return;
  PyEval_RestoreThread(this_thread_state());
  acquired_ = true;
  drain_deferred_releases();
}

GilGuard::~GilGuard() {
  if (acquired_) PyEval_SaveThread();
}

GilRelease::GilRelease() noexcept {
  if (gil_held()) saved_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  if (saved_ != nullptr) PyEval_RestoreThread(saved_);
}

}  // namespace mervane::py
