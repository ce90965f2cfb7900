// The registration of request tasks in asyncio's set of live tasks, without its Python code.
//
// Every asyncio task adds itself, as it is made, to the WeakSet asyncio lists its tasks from
// (`asyncio.all_tasks()`), and a weak reference's callback takes it out again when it dies: two
// calls of WeakSet's Python methods, about a tenth of what a small request costs the loop thread.
// While a request's task is made, `add` of that WeakSet (found in its instance dictionary before its
// class's method) is stood in for by a function that does what WeakSet.add does, with a callback
// that does what the WeakSet's own does: the set holds the same weak references, and every reader
// of it (all_tasks, iteration, len) sees what it would have seen.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::py::asgi {

// Makes the stand-in ready, once per process (the interpreter lock held). False, and nothing stood
// in for, when asyncio's registry is not the plain WeakSet this knows (a subclass, another
// version's layout, an `add` on the instance already): tasks then register as asyncio has them.
bool ready_task_registry() noexcept;

// While it lives (on the stack, the interpreter lock held), tasks register through the stand-in.
// Does nothing when the registry was not made ready.
class FastTaskRegistration {
 public:
  FastTaskRegistration() noexcept;
  ~FastTaskRegistration();
  FastTaskRegistration(const FastTaskRegistration&) = delete;
  FastTaskRegistration& operator=(const FastTaskRegistration&) = delete;

 private:
  bool active_ = false;
};

}  // namespace mervane::py::asgi
