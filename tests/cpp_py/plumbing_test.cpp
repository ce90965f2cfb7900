/*
 * Checks how the interpreter lock is taken, nested and given up, what becomes of references
 * dropped without it, and how a pending Python exception turns into a ServerError. The reference
 * tests clone one list and read its refcount at the end, so a lost or doubled release shows as a
 * number other than 1. The deferred queue and its waker outlive a single test, so the tests that
 * fill the queue take the lock again before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "core/python/py_ref.hpp"
#include "py_support.hpp"

namespace mervane::py {
namespace {

TEST(GilGuard, NativeThreadsReuseOneThreadStateAndNest) {
  std::thread t([] {
    PyThreadState* first = nullptr;
    for (int i = 0; i < 3; ++i) {
      GilGuard gil;
      EXPECT_TRUE(gil_held());
      // The first pass records the state; a later pass that got another pointer would mean a new
      // state per guard.
      if (first == nullptr) first = PyThreadState_Get();
      EXPECT_EQ(PyThreadState_Get(), first);
      GilGuard nested;  // no-op: already held
      {
        // Gives the lock up although two guards are open, and takes it back at the end of this
        // block, before either guard unwinds.
        GilRelease release;
        EXPECT_FALSE(gil_held());
      }
      EXPECT_TRUE(gil_held());
    }
    EXPECT_FALSE(gil_held());
  });
  t.join();
}

TEST(PyRef, ReleaseWithoutLockIsDeferredUntilNextAcquire) {
  PyRef keep, a, b;
  {
    GilGuard gil;
    keep = PyRef::steal(PyList_New(0));
    a = keep.clone();
    b = keep.clone();
    ASSERT_EQ(Py_REFCNT(keep.get()), 3);
  }
  // Two references dropped on a thread that never takes the lock.
  std::thread([a = std::move(a), b = std::move(b)]() mutable {
    a.reset();
    // Covers the destructor path, as the line above covers reset(); the moved-from capture must
    // not release a second time.
    PyRef moved = std::move(b);
  }).join();
  EXPECT_GE(deferred_release_count(), 2u);
  GilGuard gil;  // taking the lock drains the queue
  EXPECT_EQ(deferred_release_count(), 0u);
  EXPECT_EQ(Py_REFCNT(keep.get()), 1);
}

TEST(PyRef, WakerIsToldOncePerBatchOutsideTheQueueLock) {
  // The waker may look at the queue itself (a drain's lock is free while it runs), and hears of
  // the first release after each drain only.
  static std::atomic<int> calls{0};
  static std::atomic<std::size_t> seen{0};
  set_release_waker(
      [](void*) noexcept {
        seen = deferred_release_count();
        ++calls;
      },
      nullptr);
  PyRef keep;
  std::vector<PyRef> refs;
  {
    GilGuard gil;
    keep = PyRef::steal(PyList_New(0));
    for (int i = 0; i < 6; ++i) refs.push_back(keep.clone());
  }
  auto release_three = [&refs] {
    std::thread([&refs] {
      for (int i = 0; i < 3; ++i) refs.pop_back();
    }).join();
  };
  release_three();
  // The three drops queue 1, 2, then 3 entries, and the waker runs only at the first, hence one
  // call that saw 1.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 1u);
  {
    GilGuard gil;  // drains
  }
  release_three();
  EXPECT_EQ(calls, 2);
  set_release_waker(nullptr, nullptr);
  GilGuard gil;
  EXPECT_EQ(Py_REFCNT(keep.get()), 1);
}

struct PyErrCase {
  const char* name;
  const char* raise;
  ServerError::Kind kind;
  const char* text;
};

class ServerErrorFromPyErr : public testing::TestWithParam<PyErrCase> {};

TEST_P(ServerErrorFromPyErr, MapsByTypeAndRendersText) {
  const PyErrCase& c = GetParam();
  {
    GilGuard gil;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    PyRef r = PyRef::steal(PyRun_String(c.raise, Py_file_input, globals, globals));
    // The exception stays pending in this thread's state after the guard ends, so the conversion
    // below must run on the same thread.
    ASSERT_FALSE(r);
  }
  // Called without the lock: it takes it itself.
  ServerError e = server_error_from_pyerr();
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.text(), c.text);
  GilGuard gil;
  EXPECT_FALSE(PyErr_Occurred());
}

// Subclasses follow their base: ModuleNotFoundError counts as an import error and
// UnicodeDecodeError as a ValueError, while KeyError is neither and falls to PythonError.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerErrorFromPyErr,
    testing::Values(
        PyErrCase{"import", "import no_such_module_xyz", ServerError::Kind::PythonImportError,
                  "ModuleNotFoundError: No module named 'no_such_module_xyz'"},
        PyErrCase{"type", "raise TypeError('t')", ServerError::Kind::PythonTypeError, "TypeError: t"},
        PyErrCase{"value", "raise ValueError('v')", ServerError::Kind::PythonTypeError, "ValueError: v"},
        PyErrCase{"unicode_is_value", "raise UnicodeDecodeError('utf-8', b'', 0, 1, 'x')",
                  ServerError::Kind::PythonTypeError,
                  "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 0-0: x"},
        PyErrCase{"other", "raise KeyError('k')", ServerError::Kind::PythonError, "KeyError: 'k'"},
        PyErrCase{"nested_qualname",
                  "class Outer:\n  class Boom(Exception):\n    pass\nraise Outer.Boom('x')",
                  ServerError::Kind::PythonError, "Outer.Boom: x"},
        PyErrCase{"str_fails",
                  "class Bad(Exception):\n  def __str__(self): raise RuntimeError()\nraise Bad()",
                  ServerError::Kind::PythonError, "Bad: <exception str() failed>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mervane::py
