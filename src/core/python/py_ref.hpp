// PyRef: the owning, move-only reference to a Python object used throughout the bridge.
//
// It converts implicitly to a borrowed PyObject*, so call sites stay short. Its destructor may run
// on any thread: with the interpreter lock held the reference is dropped at once; without it the
// object is queued and released the next time a thread takes the lock through GilGuard (or calls
// drain_deferred_releases). That makes it safe to keep Python objects inside shared C++ state
// whose last holder may be an I/O thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mervane::py {

// Releases one reference to `obj` now when this thread holds the interpreter lock, else later.
// Null is ignored.
void release_reference(PyObject* obj) noexcept;

// Drops every queued reference. Requires the interpreter lock. Cheap when nothing is queued.
void drain_deferred_releases() noexcept;

// Number of references waiting for a lock holder (for tests and diagnostics).
std::size_t deferred_release_count() noexcept;

// Sets who is told, without the lock, when a reference is queued while none was: a thread that
// holds the lock often (the event loop's) then drops them soon, so that a large object let go on
// an I/O thread does not stay for as long as nothing else takes the lock. `wake(arg)` must not
// block and must not take the lock; it runs under a lock of its own (not the queue's), and so
// cannot run any more once set_release_waker(nullptr, nullptr) returns. A waker that leaves the
// references to a drain already due (rather than waking anyone) relies on that drain calling
// drain_deferred_releases once more after it stops being due.
void set_release_waker(void (*wake)(void*) noexcept, void* arg) noexcept;

// True when the calling thread holds the interpreter lock.
bool gil_held() noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes ownership of a new reference (may be null, e.g. straight from a failing API call).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference to a borrowed object. Requires the interpreter lock.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      // Detach before releasing: the release may run arbitrary Python code.
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      release_reference(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { release_reference(obj_); }

  // A second owning reference. Requires the interpreter lock.
  PyRef clone() const noexcept { return borrow(obj_); }

  PyObject* get() const noexcept { return obj_; }
  operator PyObject*() const noexcept { return obj_; }  // NOLINT: the point of the type
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept { release_reference(std::exchange(obj_, nullptr)); }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace mervane::py
