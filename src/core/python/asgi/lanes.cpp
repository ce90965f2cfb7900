#include "core/python/asgi/lanes.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/asgi/batch_queue.hpp"
#include "core/asgi/switches.hpp"
#include "core/python/asgi/callables.hpp"
#include "core/runtime/loop_follower.hpp"
#include "core/python/asgi/callback_scheduler.hpp"
#include "core/python/asgi/scope.hpp"
#include "core/python/asgi/task_registry.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_error.hpp"
#include "core/python/py_type.hpp"

namespace mervane::py::asgi {

using namespace mervane::asgi;

namespace {

PyObject* g_context_kwnames = nullptr;       // ("context",)
PyObject* g_eager_start_kwnames = nullptr;   // ("loop", "context", "eager_start")
PyObject* s_add_done_callback = nullptr;
PyObject* s_call_soon = nullptr;
PyObject* s_done = nullptr;
PyObject* s_context = nullptr;
PyObject* s_name = nullptr;

// The lane's queue. Whoever turns `scheduled` from false to true wakes the loop once, through
// `wake_fd` (the lane's wake()); only the drain clears it, after finding the queue empty.
struct LaneQueue {
  std::mutex mutex;
  BatchQueue<AsgiJob> jobs;
  bool closed = false;
  std::atomic<bool> scheduled{false};
  int wake_fd = -1;
};

// References let go on threads without the lock wake the loop through the wake-up descriptor of
// the lane that watches for them (the first lane made; one is enough), whose drain drops them.
std::mutex g_release_lane_mutex;
LaneQueue* g_release_lane = nullptr;

// A drain already due (the lane has requests, or a release asked for one) drops the references
// too, at its start or at its end: only a release that makes one due wakes the loop. So a
// response body let go on a runtime thread costs the loop thread no wake-up of its own while
// requests keep it busy.
void wake_for_releases(void* arg) noexcept {
  auto* q = static_cast<LaneQueue*>(arg);
  if (q->scheduled.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(q->wake_fd, &one, sizeof one);
}

void watch_releases(LaneQueue& q) {
  std::lock_guard lk(g_release_lane_mutex);
  if (g_release_lane) return;
  g_release_lane = &q;
  set_release_waker(wake_for_releases, &q);
}

// Before the lane's descriptor closes.
void unwatch_releases(LaneQueue& q) {
  std::lock_guard lk(g_release_lane_mutex);
  if (g_release_lane != &q) return;
  g_release_lane = nullptr;
  set_release_waker(nullptr, nullptr);
}

// AsgiDrainCallback (task kind) and AsgiDirectDrain (callback kind): one layout, one call.
struct DrainObject {
  PyObject_HEAD
  std::shared_ptr<LaneQueue> queue;
  std::shared_ptr<CallbackScheduler> scheduler;  // the callback kind
  PyObject* app;
  PyObject* call_soon;
  PyObject* create_task;  // the task kind
  PyObject* resume;       // the task kind
  PyObject* remove_reader;
  // The task kind's eager start (all null when tasks are not started eagerly here): asyncio.Task,
  // the loop, its get_task_factory, asyncio's eager task factory (none before 3.12), and the
  // loop's instance dictionary with the stand-in for its call_soon (none for a loop without one).
  PyObject* task_type;
  PyObject* loop;
  PyObject* get_task_factory;
  PyObject* eager_factory;
  PyObject* loop_dict;
  PyObject* capture;
  PyObject* task_kwargs;  // {"loop": the loop, "name": the last task's name}, before 3.12
  bool inline_first_step;
  std::size_t batch;
  std::vector<AsgiJob> taken;  // reused by every call; empty between calls
};

PyTypeObject g_task_drain_type{};
PyTypeObject g_direct_drain_type{};

bool is_callback(const DrainObject* d) { return d->scheduler != nullptr; }

// Scope, callables and coroutine of one job; nothing when the job already ended (its request
// completed with its failure, which the request entry reports).
PyRef set_up_job(DrainObject* d, AsgiJob& job) {
  auto& state = job.send_handle.state;
  auto& profile = job.receive_profile;
  if (profile) profile->stamp(&ProfileSample::picked_up, profile_now());
  const std::uint64_t t0 = profile ? profile_now() : 0;
  auto scope = build_asgi_scope(job.request);
  if (!scope) {
    finish_asgi_request(*state, scope.error());
    return {};
  }
  if (profile) profile->stamp(&ProfileSample::scope_ns, profile_now() - t0);
  PyObject* receive = new_asgi_receive(job.receive_state, state, job.receive_profile);
  PyObject* send = receive ? new_asgi_send(job.send_handle) : nullptr;
  if (!send) {
    Py_XDECREF(receive);
    finish_asgi_request(*state, take_python_failure());
    return {};
  }
  const std::uint64_t t1 = profile ? profile_now() : 0;
  PyRef coro = call_asgi_app(d->app, scope->release(), receive, send);
  if (!coro) {
    finish_asgi_request(*state, report_application_failure(*state));
    return {};
  }
  if (profile) profile->stamp(&ProfileSample::coro_ns, profile_now() - t1);
  return coro;
}

// The first step of the task under construction, taken by the stand-in for the loop's call_soon
// (the loop thread's; the interpreter lock guards it) with the context the task made for itself.
// Only the first call_soon(step, context=...) of the construction is taken. Should a finalizer make
// a task of its own first, in the middle of it, that task's step is the one taken and run at once,
// in its own context, while the new task's step goes to the loop: each still runs once, in its own
// context.
struct StepCapture {
  bool armed = false;
  PyObject* step = nullptr;
  PyObject* context = nullptr;
};
StepCapture g_capture;

// The stand-in: takes the call_soon(step, context=...) with which a new task schedules its first
// step; any other call goes to the loop's own call_soon (bound in `self`).
PyObject* capture_call_soon(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  if (g_capture.armed && !g_capture.step && PyVectorcall_NARGS(nargsf) == 1 && kwnames &&
      PyTuple_GET_SIZE(kwnames) == 1 &&
      (PyTuple_GET_ITEM(kwnames, 0) == s_context || PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), s_context) == 0)) {
    g_capture.step = Py_NewRef(args[0]);
    g_capture.context = Py_NewRef(args[1]);
    Py_RETURN_NONE;
  }
  return PyObject_Vectorcall(self, args, nargsf, kwnames);
}

PyMethodDef g_capture_def = {"call_soon", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(capture_call_soon)),
                             METH_FASTCALL | METH_KEYWORDS, nullptr};

// How this drain call makes its tasks, by the loop's task factory: with asyncio's eager one, as it
// would (without calling it and the loop's create_task in Python); with none, eagerly through the
// stand-in; with another (the application's), through create_task, which calls it.
enum class TaskStart { create_task, eager_start, capture };

TaskStart task_start(const DrainObject* d) {
  if (!d->get_task_factory || d->inline_first_step) return TaskStart::create_task;
  PyRef factory = PyRef::steal(PyObject_CallNoArgs(d->get_task_factory));
  if (!factory) PyErr_Clear();
  // A call_soon of the loop's own instance (an application's or a tracer's wrapper) is left alone:
  // the stand-in would take its place for a moment and then remove it.
  if (factory.get() == Py_None && d->capture) {
    PyObject* own = PyDict_GetItemWithError(d->loop_dict, s_call_soon);
    if (!own && !PyErr_Occurred()) return TaskStart::capture;
    PyErr_Clear();
    return TaskStart::create_task;
  }
  if (factory && factory.get() == d->eager_factory) return TaskStart::eager_start;
  return TaskStart::create_task;
}

// The name of a request's task before 3.12, "request-" and a count: asyncio would format its
// default name ("Task-" and its own count) with PyUnicode_FromFormat for every task, over a
// thousand instructions a request, where the digits written here cost a tenth of that. From 3.12
// asyncio formats the default name only when it is asked for, and the task is left to do so.
// Called with the GIL held, which guards the count.
PyRef request_task_name() {
  static std::uint64_t count = 0;
  char text[32] = "request-";
  const char* end = std::to_chars(text + std::strlen(text), std::end(text), ++count).ptr;
  const auto length = static_cast<std::size_t>(end - text);
  PyRef name = PyRef::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
  if (name) std::memcpy(PyUnicode_1BYTE_DATA(name.get()), text, length);
  return name;
}

// A new asyncio task of the coroutine whose first step has already run, as under asyncio's eager
// task factory: a request that needs no wait is answered in this drain call, without a task
// creation in Python, a handle for the step and a pass of the loop before it. The task is built as
// the loop's create_task would build it, with a stand-in for call_soon in the loop's instance
// dictionary (found before the class's method) to take the step it schedules; the step then runs
// here in the task's context, as the loop would run it (it makes the task the current one itself).
// The task is made inside `fresh` (a new, empty context), of which it takes its copy, and with the
// coroutine alone, on the running loop, which is the lane's: passing the context by keyword costs
// the construction a dictionary and its parsing. Before 3.12 the loop is passed (by keyword, in a
// dictionary kept for it): asyncio asks the system for the process id each time it looks for the
// running loop there. The task joins asyncio's registry of tasks through FastTaskRegistration.
// When the stand-in took nothing (a task type that schedules otherwise) the task has scheduled
// itself. Null with an error set on failure.
PyRef new_started_task(DrainObject* d, PyObject* coro, PyObject* fresh) {
  if (PyContext_Enter(fresh) < 0) return {};
  if (PyDict_SetItem(d->loop_dict, s_call_soon, d->capture) < 0) {
    keeping_error([fresh] { PyContext_Exit(fresh); });
    return {};
  }
  g_capture.armed = true;
  PyRef task;
  {
    FastTaskRegistration registration;
    if (d->task_kwargs) {
      PyRef args = PyRef::steal(PyTuple_Pack(1, coro));
      PyRef name = request_task_name();
      if (args && name && PyDict_SetItem(d->task_kwargs, s_name, name) == 0)
        task = PyRef::steal(PyObject_Call(d->task_type, args, d->task_kwargs));
    } else {
      task = PyRef::steal(PyObject_CallOneArg(d->task_type, coro));
    }
  }
  g_capture.armed = false;
  PyRef step = PyRef::steal(std::exchange(g_capture.step, nullptr));
  PyRef context = PyRef::steal(std::exchange(g_capture.context, nullptr));
  keeping_error([d, fresh] {
    PyDict_DelItem(d->loop_dict, s_call_soon);
    PyContext_Exit(fresh);
  });
  if (!task || !step) return task;
  if (PyContext_Enter(context) < 0) {  // entered elsewhere already: the loop runs the step then
    PyErr_Clear();
    PyObject* args[2] = {step, context};
    PyRef h = PyRef::steal(PyObject_Vectorcall(d->call_soon, args, 1, g_context_kwnames));
    if (!h) report_python_failure("scheduling a task failed");
    return task;
  }
  PyRef r = PyRef::steal(PyObject_CallNoArgs(step));
  keeping_error([&context] { PyContext_Exit(context); });
  // The task holds what the application raised (passing on only SystemExit and KeyboardInterrupt):
  // what escapes the step otherwise is asyncio's own failure.
  if (!r) report_python_failure("task step failed");
  return task;
}

// The task kind: the coroutine becomes an asyncio task in a fresh context (nothing one request
// sets is visible to another); with the inline first step, only when that step suspends.
void start_task(DrainObject* d, AsgiJob& job, PyRef coro, TaskStart how) {
  auto& state = *job.send_handle.state;
  PyRef context = PyRef::steal(PyContext_New());
  PyRef done = context ? PyRef::steal(new_asgi_task_done(job.send_handle.state)) : PyRef();
  if (!done) return finish_asgi_request(state, take_python_failure());
  if (d->inline_first_step) {
    PyObject* yielded = nullptr;
    if (PyContext_Enter(context) < 0) return finish_asgi_request(state, take_python_failure());
    const PySendResult r = PyIter_Send(coro, Py_None, &yielded);
    if (PyContext_Exit(context) < 0) PyErr_Clear();
    if (r == PYGEN_RETURN) {
      Py_XDECREF(yielded);
      return finish_asgi_request(state, std::nullopt);
    }
    if (r == PYGEN_ERROR) return finish_asgi_request(state, report_application_failure(state));
    // Suspended: the task resumes the coroutine where it stopped, waiting first for whatever it
    // yielded (a pending future is awaited, not lost).
    PyObject* argv[2] = {coro.get(), yielded};
    PyRef wrapped = PyRef::steal(PyObject_Vectorcall(d->resume, argv, 2, nullptr));
    Py_DECREF(yielded);
    if (!wrapped) return finish_asgi_request(state, take_python_failure());
    coro = std::move(wrapped);
  }
  if (job.receive_profile) job.receive_profile->stamp(&ProfileSample::dispatched, profile_now());
  PyRef task;
  if (how == TaskStart::capture) {
    task = new_started_task(d, coro, context);
  } else if (how == TaskStart::eager_start) {
    PyObject* argv[4] = {coro.get(), d->loop, context.get(), Py_True};
    task = PyRef::steal(PyObject_Vectorcall(d->task_type, argv, 1, g_eager_start_kwnames));
  } else {
    PyObject* argv[2] = {coro.get(), context.get()};
    task = PyRef::steal(PyObject_Vectorcall(d->create_task, argv, 1, g_context_kwnames));
  }
  // Only this request fails; the lane goes on.
  if (!task) return finish_asgi_request(state, take_python_failure());
  // A task that ended in its first step is handed to the end of its request now: a done callback
  // added to it would wait for another pass of the loop.
  PyRef finished = PyRef::steal(PyObject_CallMethodNoArgs(task, s_done));
  if (!finished) PyErr_Clear();
  PyRef r = finished.get() == Py_True ? PyRef::steal(PyObject_CallOneArg(done, task))
                                      : PyRef::steal(PyObject_CallMethodOneArg(task, s_add_done_callback, done));
  if (!r) finish_asgi_request(state, take_python_failure());
}

PyObject* drain_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!refuse_arguments(args, kwargs, Py_TYPE(self)->tp_name)) return nullptr;
  auto* d = reinterpret_cast<DrainObject*>(self);
  LaneQueue& q = *d->queue;
  LoopFollower::note_loop_cpu();
  if (q.wake_fd >= 0) {
    std::uint64_t n;
    [[maybe_unused]] ssize_t got = ::read(q.wake_fd, &n, sizeof n);  // clears the wake-up
  }
  // Objects that finished requests let go on runtime threads (a response body, say) go now.
  drain_deferred_releases();
  std::vector<AsgiJob> jobs = std::move(d->taken);
  {
    std::lock_guard lk(q.mutex);
    q.jobs.take(d->batch, jobs);
  }
  // An application may set a task factory at any time; it holds from the next drain call on.
  const TaskStart how = !is_callback(d) && !jobs.empty() ? task_start(d) : TaskStart::create_task;
  for (AsgiJob& job : jobs) {
    if (job.receive_profile && is_callback(d)) job.receive_profile->stamp(&ProfileSample::dispatched, profile_now());
    PyRef coro = set_up_job(d, job);
    if (!coro) continue;
    if (is_callback(d)) start_scheduled_coroutine(d->scheduler, std::move(coro), job.send_handle.state);
    else start_task(d, job, std::move(coro), how);
  }
  jobs.clear();
  d->taken = std::move(jobs);
  auto empty = [&q] {
    std::lock_guard lk(q.mutex);
    return q.jobs.empty();
  };
  bool again = !empty();
  if (!again) {
    q.scheduled.store(false);
    // A release whose wake-up found this drain due (see wake_for_releases).
    drain_deferred_releases();
    again = !empty() && !q.scheduled.exchange(true);
  }
  if (again) {
    // More than one batch: the rest waits for the next loop iteration so other callbacks run.
    PyObject* h = PyObject_CallOneArg(d->call_soon, self);
    if (h)
      Py_DECREF(h);
    else
      PyErr_Clear();
  }
  Py_RETURN_NONE;
}

// Stops watching the wake-up descriptor and closes it; run on the loop thread when the lane goes.
PyObject* drain_detach(PyObject* self, PyObject*) {
  auto* d = reinterpret_cast<DrainObject*>(self);
  unwatch_releases(*d->queue);
  const int fd = std::exchange(d->queue->wake_fd, -1);
  if (fd >= 0) {
    PyObject* fd_obj = PyLong_FromLong(fd);
    PyObject* r = fd_obj ? PyObject_CallOneArg(d->remove_reader, fd_obj) : nullptr;
    Py_XDECREF(fd_obj);
    Py_XDECREF(r);
    PyErr_Clear();
    ::close(fd);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drain_methods[] = {{"_detach", drain_detach, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

void drain_dealloc(PyObject* self) {
  auto* d = reinterpret_cast<DrainObject*>(self);
  Py_CLEAR(d->app);
  Py_CLEAR(d->call_soon);
  Py_CLEAR(d->create_task);
  Py_CLEAR(d->resume);
  Py_CLEAR(d->remove_reader);
  Py_CLEAR(d->task_type);
  Py_CLEAR(d->loop);
  Py_CLEAR(d->get_task_factory);
  Py_CLEAR(d->eager_factory);
  Py_CLEAR(d->loop_dict);
  Py_CLEAR(d->capture);
  Py_CLEAR(d->task_kwargs);
  if (d->queue) unwatch_releases(*d->queue);
  if (d->queue && d->queue->wake_fd >= 0) ::close(std::exchange(d->queue->wake_fd, -1));
  d->queue.~shared_ptr();
  d->scheduler.~shared_ptr();
  d->taken.~vector();
  Py_TYPE(self)->tp_free(self);
}

void init_drain_type(PyTypeObject& t, const char* name) {
  t.ob_base.ob_base.ob_refcnt = 1;
  t.tp_name = name;
  t.tp_basicsize = sizeof(DrainObject);
  t.tp_dealloc = drain_dealloc;
  t.tp_call = drain_call;
  t.tp_methods = g_drain_methods;
  t.tp_flags = Py_TPFLAGS_DEFAULT;
}

bool init_types() {
  static bool ready = false;
  if (ready) return true;
  init_drain_type(g_task_drain_type, "mervane._mervane.AsgiDrainCallback");
  init_drain_type(g_direct_drain_type, "mervane._mervane.AsgiDirectDrain");
  if (PyType_Ready(&g_task_drain_type) < 0 || PyType_Ready(&g_direct_drain_type) < 0) return false;
  g_context_kwnames = Py_BuildValue("(s)", "context");
  g_eager_start_kwnames = Py_BuildValue("(sss)", "loop", "context", "eager_start");
  s_add_done_callback = PyUnicode_InternFromString("add_done_callback");
  s_call_soon = PyUnicode_InternFromString("call_soon");
  s_done = PyUnicode_InternFromString("done");
  s_context = PyUnicode_InternFromString("context");
  s_name = PyUnicode_InternFromString("name");
  ready = g_context_kwnames && g_eager_start_kwnames && s_add_done_callback && s_call_soon && s_done && s_context && s_name;
  return ready;
}

// Readies the eager start of tasks. False with a Python error set on failure.
bool set_up_eager_start(DrainObject* d, const LaneLoop& objects) {
  d->loop = Py_NewRef(objects.loop);
  d->task_type = Py_NewRef(objects.task_type);
  d->get_task_factory = PyObject_GetAttrString(objects.loop, "get_task_factory");
  if (!d->get_task_factory) return false;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  d->eager_factory = PyObject_GetAttrString(asyncio, "eager_task_factory");
  if (!d->eager_factory) PyErr_Clear();
  d->loop_dict = PyObject_GenericGetDict(objects.loop, nullptr);
  if (!d->loop_dict) {
    PyErr_Clear();
    return true;
  }
  d->capture = PyCFunction_New(&g_capture_def, d->call_soon);
  if (!d->capture) return false;
  ready_task_registry();
#if PY_VERSION_HEX < 0x030C0000
  d->task_kwargs = Py_BuildValue("{sO}", "loop", objects.loop);
  return d->task_kwargs != nullptr;
#else
  return true;
#endif
}

class LoopLane final : public DispatchLane {
 public:
  LoopLane(std::shared_ptr<LaneQueue> queue, std::shared_ptr<LoopHandles> loop, PyRef drain,
           PyRef call_soon_threadsafe, std::size_t capacity)
      : queue_(std::move(queue)),
        loop_(std::move(loop)),
        drain_(std::move(drain)),
        call_soon_threadsafe_(std::move(call_soon_threadsafe)),
        capacity_(capacity) {}

  ~LoopLane() override {
    {
      std::lock_guard lk(queue_->mutex);
      queue_->closed = true;
    }
    {
      GilGuard gil;
      // Queued ahead of the loop's stop, which the last share of the loop handles requests.
      PyRef detach = PyRef::steal(PyObject_GetAttrString(drain_, "_detach"));
      PyRef h = detach ? PyRef::steal(PyObject_CallOneArg(call_soon_threadsafe_, detach)) : PyRef();
      if (!h) {
        PyErr_Clear();
        PyRef r = PyRef::steal(drain_detach(drain_, nullptr));  // the loop is gone: nothing watches it
      }
      drain_.reset();
      call_soon_threadsafe_.reset();
    }
    loop_.reset();  // may stop and join the loop thread: without the interpreter lock
  }

  Submit try_submit(AsgiJob& job) override {
    {
      std::lock_guard lk(queue_->mutex);
      if (queue_->closed) return Submit::Closed;
      if (queue_->jobs.size() >= capacity_) return Submit::Full;
      queue_->jobs.push(std::move(job));
    }
    // Whoever turns the flag on wakes the loop, once it has handed over what it has at hand.
    return queue_->scheduled.exchange(true) ? Submit::Accepted : Submit::AcceptedWake;
  }

  void wake() noexcept override {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(queue_->wake_fd, &one, sizeof one);
  }

 private:
  std::shared_ptr<LaneQueue> queue_;
  std::shared_ptr<LoopHandles> loop_;
  PyRef drain_;
  PyRef call_soon_threadsafe_;
  std::size_t capacity_;
};

}  // namespace

Result<std::shared_ptr<DispatchLane>> create_lane(PyRef app, std::shared_ptr<LoopHandles> loop,
                                                  const LaneLoop& objects, std::size_t capacity) {
  const bool callback = objects.scheduler != nullptr;
  auto queue = std::make_shared<LaneQueue>();
  queue->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (queue->wake_fd < 0) {
    const int e = errno;
    GilGuard gil;
    app.reset();
    return fail(ServerError::runtime_error(std::string("Failed to create the lane's wake-up descriptor: ") +
                                           std::strerror(e) + " (os error " + std::to_string(e) + ")"));
  }
  GilGuard gil;
  if (!init_types()) {
    ::close(queue->wake_fd);
    app.reset();
    return fail(server_error_from_pyerr());
  }
  auto* d = PyObject_New(DrainObject, callback ? &g_direct_drain_type : &g_task_drain_type);
  if (!d) {
    ::close(queue->wake_fd);
    app.reset();
    return fail(server_error_from_pyerr());
  }
  new (&d->queue) std::shared_ptr<LaneQueue>(queue);
  new (&d->scheduler) std::shared_ptr<CallbackScheduler>(objects.scheduler);
  new (&d->taken) std::vector<AsgiJob>();
  d->app = app.release();
  d->call_soon = nullptr;
  d->create_task = Py_XNewRef(objects.create_task);
  d->resume = Py_XNewRef(objects.resume);
  d->remove_reader = nullptr;
  d->task_type = d->loop = d->get_task_factory = d->eager_factory = d->loop_dict = d->capture = d->task_kwargs = nullptr;
  d->inline_first_step = !callback && mervane::asgi::inline_fastpath();
  d->batch = static_cast<std::size_t>(mervane::asgi::drain_batch());
  PyRef drain = PyRef::steal(reinterpret_cast<PyObject*>(d));  // closes the descriptor on failure
  d->call_soon = PyObject_GetAttrString(objects.loop, "call_soon");
  if (!d->call_soon) return fail(server_error_from_pyerr());
  if (!callback && objects.task_type && !set_up_eager_start(d, objects)) return fail(server_error_from_pyerr());
  d->remove_reader = PyObject_GetAttrString(objects.loop, "remove_reader");
  if (!d->remove_reader) return fail(server_error_from_pyerr());
  PyRef add_reader = PyRef::steal(PyObject_GetAttrString(objects.loop, "add_reader"));
  if (!add_reader) return fail(server_error_from_pyerr());
  PyRef fd = PyRef::steal(PyLong_FromLong(queue->wake_fd));
  if (!fd) return fail(server_error_from_pyerr());
  // The loop's own thread registers the descriptor; wake-ups written before that are kept.
  PyObject* args[3] = {add_reader, fd, drain};
  PyRef h = PyRef::steal(PyObject_Vectorcall(objects.call_soon_threadsafe, args, 3, nullptr));
  if (!h) return fail(server_error_from_pyerr());
  watch_releases(*queue);
  return std::shared_ptr<DispatchLane>(new LoopLane(std::move(queue), std::move(loop), std::move(drain),
                                                    PyRef::borrow(objects.call_soon_threadsafe), capacity));
}

}  // namespace mervane::py::asgi
