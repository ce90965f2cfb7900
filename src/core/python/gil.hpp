// The interpreter lock and per-thread Python thread states.
//
// Every long-lived native thread that runs Python gets one thread state, created the first time it
// takes the lock and kept until the thread ends, so taking the lock costs one restore (about 80 ns)
// instead of PyGILState_Ensure's create-and-destroy on threads it does not know. A thread that
// already has a thread state (the interpreter's main thread) uses that one.
//
// Neither guard may be nested the wrong way round: a GilRelease inside a GilGuard is fine; a
// GilGuard on a thread that already holds the lock is a no-op.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::py {

// Takes the interpreter lock on the calling thread for its lifetime (no-op when already held),
// then drops references queued by threads that released them without the lock.
class GilGuard {
 public:
  GilGuard() noexcept;
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  bool acquired_ = false;
};

// Gives up the interpreter lock for its lifetime when the calling thread holds it (no-op
// otherwise), e.g. around a blocking wait.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_ = nullptr;
};

// The calling thread's persistent thread state, created on first use. Does not take the lock.
PyThreadState* this_thread_state() noexcept;

}  // namespace mervane::py
