#include "core/python/asgi/executor.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/asgi/send_state.hpp"
#include "core/asgi/switches.hpp"
#include "core/python/asgi/callables.hpp"
#include "core/python/asgi/callback_scheduler.hpp"
#include "core/python/asgi/lanes.hpp"
#include "core/python/asgi/scope.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "core/runtime/thread_name.hpp"
#include "core/runtime/stop_deadline.hpp"
#include "core/text.hpp"

namespace mervane::py {

using mervane::asgi::DispatchLane;

// The event loop's handles; the last share stops the loop and joins its thread.
struct LoopHandles {
  PyRef loop;
  PyRef call_soon_threadsafe;
  PyRef create_task;
  PyRef resume;  // wraps a coroutine whose first step ran in a lane's drain
  PyRef task_type;  // asyncio.Task when tasks start eagerly; else none
  std::shared_ptr<asgi::CallbackScheduler> callback_scheduler;  // with the callback scheduler only
  std::mutex thread_mutex;
  std::thread thread;

  ~LoopHandles() {
    {
      GilGuard gil;
      PyRef stop = PyRef::steal(PyObject_GetAttrString(loop, "stop"));
      PyRef r = stop ? PyRef::steal(PyObject_CallOneArg(call_soon_threadsafe, stop)) : PyRef();
      if (!r) PyErr_Clear();
    }
    std::thread t;
    {
      std::lock_guard lk(thread_mutex);
      t = std::move(thread);
    }
    if (t.joinable()) t.join();
  }
};

namespace {

// The loop thread's report: the handles, or an error text.
struct StartupMessage {
  PyRef loop, call_soon_threadsafe, create_task, resume, task_type;
  std::shared_ptr<asgi::CallbackScheduler> callback_scheduler;
  std::string error;
};

constexpr const char* kResumeSource = R"(
import sys
import types

@types.coroutine
def _resume(coro, pending):
    value = pending
    while True:
        try:
            sent = yield value
        except GeneratorExit:
            coro.close()
            raise
        except BaseException as exc:
            try:
                value = coro.throw(exc)
            except StopIteration as stop:
                return stop.value
        else:
            try:
                value = coro.send(sent)
            except StopIteration as stop:
                return stop.value

if sys.version_info >= (3, 12):
    # asyncio's tasks take only native coroutines from 3.12 on.
    async def resume(coro, pending):
        return await _resume(coro, pending)
else:
    resume = _resume
)";

// asyncio's eager task factory, where the loop can call it: uvloop's create_task on 3.13 passes
// an `eager_start` keyword that the factory of 3.12 and 3.13 rejects, which would fail every task.
// The factory itself is installed (not an equivalent) because anyio recognises it and starts its
// task-group tasks lazily under it. The probe task does nothing and runs on the first iteration.
constexpr const char* kEagerTasksSource = R"(
import asyncio

def use_eager_task_factory(loop):
    factory = getattr(asyncio, "eager_task_factory", None)
    if factory is None:
        return
    loop.set_task_factory(factory)

    async def probe():
        pass

    coro = probe()
    try:
        loop.create_task(coro)
    except TypeError:
        coro.close()
        loop.set_task_factory(None)
)";

// The selector of an asyncio loop, made to release the engine wake-ups held during a pass of the
// loop just before the loop looks for events again (uvloop has no selector: its wake-ups go out
// one by one). The selector's class is swapped for a subclass, so the object stays the loop's own.
constexpr const char* kPassEndSource = R"(
def hook_pass_end(loop, release):
    selector = getattr(loop, "_selector", None)
    if selector is None or not callable(getattr(selector, "select", None)):
        return False
    base = type(selector)

    class Selector(base):
        __slots__ = ()

        def select(self, timeout=None, _release=release, _select=base.select):
            _release()
            return _select(self, timeout)

    Selector.__name__ = Selector.__qualname__ = base.__name__
    Selector.__module__ = base.__module__
    selector.__class__ = Selector
    return True
)";

PyObject* release_held_wakeups(PyObject*, PyObject*) {
  mervane::asgi::WakeInbox::release_held();
  Py_RETURN_NONE;
}

PyMethodDef g_release_def = {"release_held_wakeups", release_held_wakeups, METH_NOARGS, nullptr};

// Run once the loop has been stopped, before it is closed: the worker is ending, and whatever the
// application still runs (work after its response, such as a framework's background tasks, or a
// request whose client is gone) gets a few seconds to end, then is cancelled and given a moment
// for its clean-up. Dropping a pending task instead would lose that work without a word but
// asyncio's "Task was destroyed but it is pending!". Both times end by the worker's stop deadline
// (StopDeadline), so the worker is gone at worker_timeout after its stop signal.
constexpr double kTaskGrace = 3.0;    // seconds
constexpr double kTaskCleanup = 1.0;  // seconds
constexpr const char* kFinishTasksSource = R"(
import asyncio

def finish_tasks(loop, grace=3.0, cleanup=1.0):
    async def settle():
        me = asyncio.current_task()
        deadline = loop.time() + grace
        while True:
            pending = {t for t in asyncio.all_tasks() if t is not me}
            left = deadline - loop.time()
            if not pending or left <= 0:
                break
            await asyncio.wait(pending, timeout=left)
        for t in pending:
            t.cancel()
        if pending:
            await asyncio.wait(pending, timeout=cleanup)
        await loop.shutdown_asyncgens()

    loop.run_until_complete(settle())
)";

std::string pyerr_text() { return server_error_from_pyerr().text(); }

// Runs `source` in globals of its own and returns its global `name`; null with an error set.
PyRef define_python(const char* source, const char* name) {
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) return {};
  PyRef done = PyRef::steal(PyRun_String(source, Py_file_input, globals, globals));
  if (!done) return {};
  PyRef found = PyRef::borrow(PyDict_GetItemString(globals, name));
  if (!found) PyErr_Format(PyExc_RuntimeError, "%s is not defined", name);
  return found;
}

constexpr double kSwitchInterval = 0.0005;  // seconds

void run_asgi_loop(std::shared_ptr<std::promise<StartupMessage>> promise, std::string loop_name, bool fallback,
                   bool callback) {
  set_current_thread_name("mervane-asgi-loop");
  GilGuard gil;
  StartupMessage msg;
  auto fail_with = [&](std::string text) {
    msg.error = std::move(text);
    promise->set_value(std::move(msg));
  };
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return fail_with("Failed to import asyncio: " + pyerr_text());
  if (loop_name == "uvloop") {
    PyRef uvloop = PyRef::steal(PyImport_ImportModule("uvloop"));
    if (!uvloop) {
      const std::string why = pyerr_text();
      if (!fallback) return fail_with("Failed to import uvloop and fallback disabled: " + why);
      const std::string line = "[ASGI] uvloop unavailable, falling back to asyncio: " + why + "\n";
      PySys_FormatStderr("%s", line.c_str());
    } else {
      PyRef r = PyRef::steal(PyObject_CallMethod(uvloop, "install", nullptr));
      if (!r) return fail_with("Failed to install uvloop: " + pyerr_text());
    }
  }
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio, "new_event_loop", nullptr));
  if (!loop) return fail_with("Failed to create event loop: " + pyerr_text());
  PyRef set = PyRef::steal(PyObject_CallMethod(asyncio, "set_event_loop", "O", loop.get()));
  if (!set) return fail_with("Failed to set event loop: " + pyerr_text());
  if (mervane::asgi::eager_tasks()) {
    PyRef use = define_python(kEagerTasksSource, "use_eager_task_factory");
    PyRef r = use ? PyRef::steal(PyObject_CallOneArg(use, loop)) : PyRef();
    if (!r) PyErr_Clear();  // the loop keeps its default factory
    // The lanes build the tasks themselves, started eagerly, while the loop has this factory or
    // none (there is none before 3.12).
    msg.task_type = PyRef::steal(PyObject_GetAttrString(asyncio, "Task"));
    if (!msg.task_type) PyErr_Clear();
  }
  {
    PyRef hook = define_python(kPassEndSource, "hook_pass_end");
    PyRef release = hook ? PyRef::steal(PyCFunction_New(&g_release_def, nullptr)) : PyRef();
    PyRef hooked = release ? PyRef::steal(PyObject_CallFunctionObjArgs(hook, loop.get(), release.get(), nullptr))
                           : PyRef();
    if (!hooked) PyErr_Clear();  // wake-ups then go out one by one
    mervane::asgi::WakeInbox::hold_drains_on_this_thread(hooked.get() == Py_True);
  }
  msg.call_soon_threadsafe = PyRef::steal(PyObject_GetAttrString(loop, "call_soon_threadsafe"));
  if (!msg.call_soon_threadsafe) return fail_with("Failed to get loop.call_soon_threadsafe: " + pyerr_text());
  msg.create_task = PyRef::steal(PyObject_GetAttrString(loop, "create_task"));
  if (!msg.create_task) return fail_with("Failed to get loop.create_task: " + pyerr_text());
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return fail_with("Failed to import contextvars: " + pyerr_text());
  msg.resume = define_python(kResumeSource, "resume");
  if (!msg.resume) return fail_with("Failed to build the resume helper: " + pyerr_text());
  if (!asgi::init_callable_types()) return fail_with("Failed to init ASGI types: " + pyerr_text());
  if (!asgi::install_loop_exception_handler(loop)) PyErr_Clear();  // asyncio's alone then
  if (callback) {
    msg.callback_scheduler = asgi::init_callback_scheduler(loop);
    if (!msg.callback_scheduler) return fail_with("Failed to init callback scheduler: " + pyerr_text());
  }
  asgi::set_event_loop_objects(loop, msg.call_soon_threadsafe, std::this_thread::get_id());
  msg.loop = loop.clone();
  promise->set_value(std::move(msg));

  PyRef r = PyRef::steal(PyObject_CallMethod(loop, "run_forever", nullptr));
  if (!r) asgi::report_python_failure("event loop stopped");
  PyRef finish = define_python(kFinishTasksSource, "finish_tasks");
  // Within the worker's stop deadline, if it stops: its tail is for the clean-up.
  const double left = StopDeadline::seconds_left(kTaskGrace + kTaskCleanup);
  const double grace = std::clamp(left - kTaskCleanup, 0.0, kTaskGrace);
  const double cleanup = std::clamp(left - grace, 0.05, kTaskCleanup);
  r = finish ? PyRef::steal(PyObject_CallFunction(finish, "Odd", loop.get(), grace, cleanup)) : PyRef();
  if (!r) asgi::report_python_failure("finishing the application's tasks failed");
  mervane::asgi::WakeInbox::hold_drains_on_this_thread(false);
  mervane::asgi::WakeInbox::release_held();
  asgi::set_event_loop_objects(nullptr, nullptr, std::thread::id());
  r = PyRef::steal(PyObject_CallMethod(loop, "close", nullptr));
  if (!r) PyErr_Clear();
}

}  // namespace

Result<std::shared_ptr<AsgiExecutor>> AsgiExecutor::start(const ServerConfig& config, PyRef app) {
  const std::string scheduler = unicode_lower(config.asgi_scheduler);
  if (scheduler != "task" && scheduler != "callback")
    return fail(ServerError::config_error("Invalid asgi_scheduler '" + scheduler + "': expected 'task' or 'callback'"));
  const std::string loop_name = unicode_lower(config.asgi_event_loop);
  if (loop_name != "asyncio" && loop_name != "uvloop")
    return fail(ServerError::config_error("Invalid asgi_event_loop '" + config.asgi_event_loop +
                                          "': expected 'asyncio' or 'uvloop'"));

  {
    // threading must be imported here first: it takes the importing thread for the main thread,
    // and uvloop installs signal wake-ups on a loop it believes runs on the main thread, which
    // fails on the event-loop thread.
    GilGuard gil;
    PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
    if (!threading) PyErr_Clear();
    // A runtime thread takes the interpreter lock for a moment when a client leaves or a streamed
    // body moves on; with the default 5 ms switch interval it waits up to that long behind a busy
    // loop. A shorter interval is kept only when the application has not chosen its own.
    PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
    PyRef current = sys ? PyRef::steal(PyObject_CallMethod(sys, "getswitchinterval", nullptr)) : PyRef();
    if (current && PyFloat_Check(current.get()) && PyFloat_AS_DOUBLE(current.get()) == 0.005) {
      PyRef r = PyRef::steal(PyObject_CallMethod(sys, "setswitchinterval", "d", kSwitchInterval));
    }
    PyErr_Clear();
  }
  asgi::set_scope_tls(config.ssl_enabled);
  auto promise = std::make_shared<std::promise<StartupMessage>>();
  auto future = promise->get_future();
  std::thread loop_thread;
  try {
    loop_thread = std::thread(run_asgi_loop, promise, loop_name, config.asgi_event_loop_fallback,
                              scheduler == "callback");
  } catch (const std::system_error& e) {
    return fail(ServerError::runtime_error(std::string("Failed to spawn ASGI loop thread: ") + e.what()));
  }
  const auto timeout = ServerError::runtime_error("Timed out waiting for ASGI event loop initialization");
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    loop_thread.detach();
    return fail(timeout);
  }
  StartupMessage msg = future.get();
  if (!msg.error.empty()) {
    loop_thread.detach();
    return fail(ServerError::runtime_error(msg.error));
  }
  auto handles = std::make_shared<LoopHandles>();
  handles->loop = std::move(msg.loop);
  handles->call_soon_threadsafe = std::move(msg.call_soon_threadsafe);
  handles->create_task = std::move(msg.create_task);
  handles->resume = std::move(msg.resume);
  handles->task_type = std::move(msg.task_type);
  handles->callback_scheduler = std::move(msg.callback_scheduler);
  handles->thread = std::move(loop_thread);

  std::shared_ptr<AsgiExecutor> ex(new AsgiExecutor());
  ex->loop_ = handles;
  const std::uint64_t lanes = mervane::asgi::dispatcher_count();
  const bool callback = scheduler == "callback";
  if (callback && !handles->callback_scheduler) {
    handles.reset();
    ex.reset();
    return fail(ServerError::runtime_error("Callback scheduler is not initialized"));
  }
  const asgi::LaneLoop objects{handles->loop, handles->call_soon_threadsafe, handles->create_task, handles->resume,
                               handles->task_type, callback ? handles->callback_scheduler : nullptr};
  // Submissions beyond it wait (the in-flight limit keeps them below it in practice).
  const std::uint64_t capacity = std::max<std::uint64_t>(
      8192, config.asgi_max_inflight > UINT64_MAX / 4 ? UINT64_MAX : 4 * config.asgi_max_inflight);
  for (std::uint64_t i = 0; i < lanes; ++i) {
    PyRef lane_app;
    {
      GilGuard gil;
      lane_app = app.clone();
    }
    Result<std::shared_ptr<DispatchLane>> lane =
        asgi::create_lane(std::move(lane_app), handles, objects,
                          static_cast<std::size_t>(std::min<std::uint64_t>(capacity, SIZE_MAX)));
    if (!lane) {
      handles.reset();
      ex.reset();  // releases the lanes built so far and, with the last share, stops the loop
      return fail(lane.error());
    }
    ex->core_.lanes.push_back(std::move(*lane));
  }
  handles.reset();
  ex->core_.submit_timeout = std::chrono::milliseconds(std::max<std::uint64_t>(1, config.asgi_submit_timeout_ms));
  const std::uint64_t permits = std::min<std::uint64_t>(std::max<std::uint64_t>(1, config.asgi_max_inflight),
                                                        (std::uint64_t{1} << 61) - 1);
  ex->core_.inflight = std::make_shared<mervane::asgi::AsyncSemaphore>(permits);
  ex->core_.send_pool = std::make_shared<mervane::asgi::SendBufferPool>(
      static_cast<std::size_t>(std::max<std::uint64_t>(1, config.asgi_send_pool_size)));
  ex->core_.hooks = {&asgi::asgi_request_abandoned, &asgi::asgi_send_room, &asgi::asgi_body_ready};
  {
    GilGuard gil;
    app.reset();
  }
  return ex;
}

AsgiExecutor::~AsgiExecutor() {
  loop_.reset();
  core_.lanes.clear();
  core_.inflight.reset();
  core_.send_pool.reset();
}

}  // namespace mervane::py
