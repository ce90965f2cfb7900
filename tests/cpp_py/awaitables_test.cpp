#include <gtest/gtest.h>

#include "core/python/asgi/awaitables.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_ref.hpp"
#include "py_support.hpp"

namespace mervane::py::asgi {
namespace {

// Completes an awaitable twice over: by `await` (am_send on 3.11, the iterator on 3.12 and later)
// and by next() on a second one, which is the iterator path on every version. Each returns
// [awaited, first next, second next]; the second next shows the awaitable stays exhausted.
constexpr const char* kDrivers = R"(
def _awaited(aw):
    async def wait():
        return await aw
    coro = wait()
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("await did not complete at once")

def _next(aw):
    try:
        next(aw)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("next() did not stop")

def complete(by_await, by_next):
    return [_awaited(by_await), _next(by_next), _next(by_next)]
)";

PyRef complete(PyObject* by_await, PyObject* by_next) {
  PyRef fn = test::eval_python("complete");
  if (!fn) return {};
  PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(fn, by_await, by_next, nullptr));
  if (!r) PyErr_Print();
  return r;
}

struct ReadyRow {
  const char* name;
  const char* value;  // a Python expression
};

class ReadyAwaitableResult : public testing::TestWithParam<ReadyRow> {};

// A tuple would be unpacked into StopIteration's arguments and an exception instance raised as
// itself if the value were passed to StopIteration naively.
TEST_P(ReadyAwaitableResult, ArrivesWholeOnceByAwaitAndByIteration) {
  ASSERT_TRUE(test::run_python(kDrivers));
  GilGuard gil;
  ASSERT_TRUE(init_awaitable_types());
  PyRef value = test::eval_python(GetParam().value);
  ASSERT_TRUE(value);
  PyRef a = PyRef::steal(new_ready_awaitable(value.clone().release()));
  PyRef b = PyRef::steal(new_ready_awaitable(value.clone().release()));
  ASSERT_TRUE(a && b);
  PyRef got = complete(a, b);
  ASSERT_TRUE(got);
  EXPECT_EQ(PyList_GET_ITEM(got.get(), 0), value.get());
  EXPECT_EQ(PyList_GET_ITEM(got.get(), 1), value.get());
  EXPECT_EQ(PyList_GET_ITEM(got.get(), 2), Py_None);
}

INSTANTIATE_TEST_SUITE_P(Values, ReadyAwaitableResult,
                         testing::Values(ReadyRow{"message", "{'type': 'http.request', 'body': b'x'}"},
                                         ReadyRow{"none", "None"}, ReadyRow{"tuple", "(1, 2)"},
                                         ReadyRow{"empty_tuple", "()"},
                                         ReadyRow{"exception", "ValueError('x')"},
                                         ReadyRow{"stop_iteration", "StopIteration(5)"}),
                         [](const testing::TestParamInfo<ReadyRow>& info) { return info.param.name; });

TEST(EmptyAwaitable, CompletesWithNoneEveryTime) {
  ASSERT_TRUE(test::run_python(kDrivers));
  GilGuard gil;
  ASSERT_TRUE(init_awaitable_types());
  PyRef shared = PyRef::steal(shared_empty_awaitable());
  ASSERT_TRUE(shared);
  PyRef got = complete(shared, shared);
  ASSERT_TRUE(got);
  for (Py_ssize_t i = 0; i < 3; ++i) EXPECT_EQ(PyList_GET_ITEM(got.get(), i), Py_None) << i;
}

}  // namespace
}  // namespace mervane::py::asgi
