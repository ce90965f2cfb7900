#include "module/py_mervane_server.hpp"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/config/validation.hpp"
#include "core/runtime/thread_name.hpp"
#include "core/server/server.hpp"
#include "core/server/startup_checks.hpp"
#include "core/stop_timing.hpp"
#include "core/text.hpp"
#include "module/config_params.hpp"
#include "module/py_convert.hpp"
#include "module/py_enums.hpp"
#include "module/py_server_config.hpp"

namespace mervane::module {
namespace {

// A master's own shutdown lets its workers finish their requests for up to worker_timeout and
// then kills them; waiting this much longer than that means something is wrong, and the
// interpreter must not hang.
constexpr std::chrono::seconds kStopSlack{30};

// A master running in the background, shared by the object and the thread that runs it (the
// thread keeps it alive when the object goes first).
struct BackgroundMaster {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool stop_requested = false;
  bool ended = false;
  ShutdownFlag shutdown;  // the master's own flag, once the master is built
  std::optional<ServerError> failure;
  std::chrono::seconds stop_wait = kStopSlack;  // how long a stop waits for the end

  void request_stop() {
    std::lock_guard lock(mutex);
    stop_requested = true;
    if (shutdown) shutdown->store(true);
  }
  bool has_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  // Waits for the end without the interpreter lock; false when `stop_wait` passed first.
  bool wait_ended() {
    bool done = false;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock lock(mutex);
    done = ended_cv.wait_for(lock, stop_wait, [&] { return ended; });
    Py_END_ALLOW_THREADS
    return done;
  }
};

struct ServerObject {
  PyObject_HEAD
  ServerConfig record;
  UseCounter use;
  std::shared_ptr<BackgroundMaster> background;
};

ServerObject* as_server(PyObject* o) { return reinterpret_cast<ServerObject*>(o); }

PyTypeObject g_type;

void print_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The master's two phases, with no C++ exception left to reach the interpreter.
// The same refusals as `mervane run`: a log that cannot be written, TLS files that cannot serve,
// a port another program listens on. Each would start a server that only looks healthy.
Result<Server> build_master(ServerConfig config) noexcept {
  try {
    if (auto ready = check_startup(config); !ready) return fail(ready.error());
    return new_master_server(std::move(config));
  } catch (const std::exception& e) {
    return fail(ServerError::internal_error(e.what()));
  }
}

Result<void> run_master_until_shutdown(Server& server) noexcept {
  try {
    return run_server(server);
  } catch (const std::exception& e) {
    return fail(ServerError::internal_error(e.what()));
  }
}

void run_in_background(const std::shared_ptr<BackgroundMaster>& background, ServerConfig config) {
  set_current_thread_name("mervane-master");
  std::optional<ServerError> failure;
  {
    auto server = build_master(std::move(config));
    if (!server) {
      print_line("Failed to create server: " + server.error().to_string());
      failure = server.error();
    } else {
      bool stopped_before_start = false;
      {
        std::lock_guard lock(background->mutex);
        background->shutdown = server->shutdown;
        stopped_before_start = background->stop_requested;
      }
      // Stopped before it began: no worker is started at all.
      Result<void> outcome = stopped_before_start ? Result<void>{} : run_master_until_shutdown(*server);
      if (!outcome) {
        print_line("Server error: " + outcome.error().to_string());
        failure = outcome.error();
      }
    }
  }  // the Server (its log client included) is released before anyone hears of the end
  {
    std::lock_guard lock(background->mutex);
    background->failure = std::move(failure);
    background->ended = true;
  }
  background->ended_cv.notify_all();
}

bool running(const ServerObject* o) { return o->background && !o->background->has_ended(); }

// Asks the background master to shut down and waits for it. Returns false with an exception set
// when it did not end in time (it stays in the slot) or, with `report`, when it had failed.
bool stop_background(ServerObject* o, bool report) {
  std::shared_ptr<BackgroundMaster> background = o->background;
  if (!background) return true;
  background->request_stop();
  if (!background->wait_ended()) {
    PyErr_Format(PyExc_RuntimeError, "The server did not stop within %d seconds",
                 static_cast<int>(background->stop_wait.count()));
    return false;
  }
  o->background.reset();
  if (report && background->failure) {
    raise(PyExc_RuntimeError, background->failure->to_string());
    return false;
  }
  return true;
}

// The checks `run` and `start` share: a valid configuration and no master of this object running.
std::optional<ServerConfig> startable_copy(ServerObject* o) {
  ServerConfig copy = o->record;
  if (auto valid = ensure_valid_config(copy); !valid) {
    raise(PyExc_ValueError, valid.error().to_string());
    return std::nullopt;
  }
  if (running(o)) {
    raise(PyExc_RuntimeError, "The server is already running: stop() it first");
    return std::nullopt;
  }
  return copy;
}

// ---- construction and release -------------------------------------------------------------------

PyObject* adopt(PyTypeObject* type, ServerConfig record) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  new (&as_server(o)->record) ServerConfig(std::move(record));
  new (&as_server(o)->use) UseCounter();
  new (&as_server(o)->background) std::shared_ptr<BackgroundMaster>();
  return o;
}

PyObject* server_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  ServerConfig record = python_default_config();
  if (!config_from_arguments(args, kwargs, "MervaneServer.__new__", record)) return nullptr;
  return adopt(type, std::move(record));
}

// A background master does not outlive its object: it is asked to shut down, and the release
// waits for it (bounded, without the interpreter lock) so that its workers are gone too.
void server_dealloc(PyObject* self) {
  ServerObject* o = as_server(self);
  if (std::shared_ptr<BackgroundMaster> background = std::move(o->background); background && !background->has_ended()) {
    background->request_stop();
    (void)background->wait_ended();
  }
  o->background.~shared_ptr();
  o->use.~UseCounter();
  o->record.~ServerConfig();
  Py_TYPE(self)->tp_free(self);
}

// ---- running --------------------------------------------------------------------------------

PyObject* server_run(PyObject* self, PyObject*) {
  ServerObject* o = as_server(self);
  ExclusiveUse use(o->use);
  if (!use.ok()) return nullptr;
  std::optional<ServerConfig> copy = startable_copy(o);
  if (!copy) return nullptr;
  Result<void> outcome;
  Py_BEGIN_ALLOW_THREADS
  auto server = build_master(std::move(*copy));
  outcome = server ? run_master_until_shutdown(*server) : fail(server.error());
  Py_END_ALLOW_THREADS
  if (!outcome) return raise(PyExc_RuntimeError, outcome.error().to_string());
  Py_RETURN_NONE;
}

PyObject* server_start(PyObject* self, PyObject*) {
  ServerObject* o = as_server(self);
  ExclusiveUse use(o->use);
  if (!use.ok()) return nullptr;
  std::optional<ServerConfig> copy = startable_copy(o);
  if (!copy) return nullptr;
  auto background = std::make_shared<BackgroundMaster>();
  background->stop_wait = clamped_worker_timeout(copy->worker_timeout) + kStopSlack;
  try {
    std::thread([background, config = std::move(*copy)]() mutable {
      run_in_background(background, std::move(config));
    }).detach();
  } catch (const std::system_error& e) {
    return raise(PyExc_RuntimeError, std::string("Failed to start the server thread: ") + e.what());
  }
  o->background = std::move(background);
  Py_RETURN_NONE;
}

PyObject* server_stop(PyObject* self, PyObject*) {
  ServerObject* o = as_server(self);
  ExclusiveUse use(o->use);
  if (!use.ok()) return nullptr;
  if (!stop_background(o, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* server_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* server_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"_exc_type", "_exc_value", "_traceback", nullptr};
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords), &type, &value,
                                   &traceback))
    return nullptr;
  ServerObject* o = as_server(self);
  ExclusiveUse use(o->use);
  if (!use.ok()) return nullptr;
  // A failure of the master is raised only when the block itself ended normally: an exception
  // already leaving the block is the one the program is handling.
  if (!stop_background(o, type == Py_None)) return nullptr;
  Py_RETURN_FALSE;
}

// ---- reporting ------------------------------------------------------------------------------

PyObject* server_repr(PyObject* self) {
  ServerObject* o = as_server(self);
  ReadUse use(o->use);
  if (!use.ok()) return nullptr;
  const ServerConfig& c = o->record;
  return text_to_py("MervaneServer(app='" + c.app_module + ":" + c.app_callable + "', host='" + c.host +
                    "', port=" + std::to_string(c.port) + ")");
}

PyObject* server_status(PyObject* self, PyObject*) {
  ServerObject* o = as_server(self);
  ReadUse use(o->use);
  if (!use.ok()) return nullptr;
  const ServerConfig& c = o->record;
  return text_to_py("Mervane Server\n  Address: " + c.host + ":" + std::to_string(c.port) +
                    "\n  Workers: " + std::to_string(resolved_worker_count(c)) + " (" +
                    std::string(to_string(c.worker_class)) + ")\n  App: " + c.app_module + ":" + c.app_callable);
}

PyObject* server_get_config(PyObject* self, PyObject*) {
  ServerObject* o = as_server(self);
  ReadUse use(o->use);
  if (!use.ok()) return nullptr;
  return new_server_config(o->record);
}

PyObject* server_from_config(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_config", const_cast<char**>(keywords), &config)) return nullptr;
  if (!is_server_config(config)) {
    set_argument_cast_error("config", config, "ServerConfig");
    return nullptr;
  }
  ServerConfig copy;
  {
    ReadUse use(config_use(config));
    if (!use.ok()) return nullptr;
    copy = config_record(config);
  }
  return adopt(&g_type, std::move(copy));
}

// ---- editing --------------------------------------------------------------------------------

// The steps every editing method shares: match the one argument, hold the object, convert the
// argument to V, then let `apply` check and store it (false with an exception set).
template <class V, class Apply>
PyObject* edit(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, const char* name, Apply apply) {
  const char* keywords[] = {name, nullptr};
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &value)) return nullptr;
  ServerObject* o = as_server(self);
  ExclusiveUse use(o->use);
  if (!use.ok()) return nullptr;
  V converted{};
  if (!field_from_py(value, converted)) {
    prefix_type_error(name);
    return nullptr;
  }
  if (!apply(o->record, std::move(converted))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* server_add_pythonpath(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edit<std::string>(self, args, kwargs, "O:add_pythonpath", "path", [](ServerConfig& c, std::string path) {
    c.pythonpath.push_back(std::move(path));
    return true;
  });
}

PyObject* server_set_worker_class(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edit<std::string>(self, args, kwargs, "O:set_worker_class", "class", [](ServerConfig& c, std::string text) {
    return parse_worker_class_arg(text, c.worker_class);
  });
}

PyObject* server_set_keepalive(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edit<std::uint64_t>(self, args, kwargs, "O:set_keepalive", "seconds", [](ServerConfig& c, std::uint64_t s) {
    c.keepalive_timeout = s;
    return true;
  });
}

PyObject* server_set_log_level(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edit<std::string>(self, args, kwargs, "O:set_log_level", "level", [](ServerConfig& c, std::string text) {
    std::string upper = unicode_upper(text);
    if (upper != "TRACE" && upper != "DEBUG" && upper != "INFO" && upper != "WARN" && upper != "ERROR") {
      PyErr_SetString(PyExc_ValueError, "Invalid log level. Must be TRACE, DEBUG, INFO, WARN, or ERROR");
      return false;
    }
    c.log_level = std::move(upper);
    return true;
  });
}

PyObject* server_set_timeout(PyObject* self, PyObject* args, PyObject* kwargs) {
  return edit<std::uint64_t>(self, args, kwargs, "O:set_timeout", "seconds", [](ServerConfig& c, std::uint64_t s) {
    if (s == 0) {
      PyErr_SetString(PyExc_ValueError, "timeout must be greater than 0");
      return false;
    }
    c.worker_timeout = s;
    return true;
  });
}

PyMethodDef kMethods[] = {
    {"from_config", keywords_method(server_from_config), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_config(config)\n--\n\n"},
    {"run", server_run, METH_NOARGS, nullptr},
    {"start", server_start, METH_NOARGS, nullptr},
    {"stop", server_stop, METH_NOARGS, nullptr},
    {"__enter__", server_enter, METH_NOARGS, nullptr},
    {"__exit__", keywords_method(server_exit), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, /, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"status", server_status, METH_NOARGS, nullptr},
    {"get_config", server_get_config, METH_NOARGS, nullptr},
    {"add_pythonpath", keywords_method(server_add_pythonpath), METH_VARARGS | METH_KEYWORDS,
     "add_pythonpath($self, /, path)\n--\n\n"},
    {"set_worker_class", keywords_method(server_set_worker_class), METH_VARARGS | METH_KEYWORDS,
     "set_worker_class($self, /, class)\n--\n\n"},
    {"set_keepalive", keywords_method(server_set_keepalive), METH_VARARGS | METH_KEYWORDS,
     "set_keepalive($self, /, seconds)\n--\n\n"},
    {"set_log_level", keywords_method(server_set_log_level), METH_VARARGS | METH_KEYWORDS,
     "set_log_level($self, /, level)\n--\n\n"},
    {"set_timeout", keywords_method(server_set_timeout), METH_VARARGS | METH_KEYWORDS,
     "set_timeout($self, /, seconds)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* mervane_server_class() {
  static const std::string doc = "MervaneServer" + constructor_signature() + "\n--\n\nMervane WSGI application server";
  return ready_class(g_type, "mervane._mervane.MervaneServer", sizeof(ServerObject), server_dealloc, doc.c_str(),
                     [](PyTypeObject& t) {
                       t.tp_flags |= Py_TPFLAGS_BASETYPE;
                       t.tp_new = server_new;
                       t.tp_repr = server_repr;
                       t.tp_methods = kMethods;
                     });
}

}  // namespace mervane::module
