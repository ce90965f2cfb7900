/*
 * Presents one control-socket connection to Python as a type with a static type object. The
 * constructor turns its arguments into plain options, connects, and only then allocates the object
 * that takes over the connection. A method claims the object through its use counter, builds its
 * request from C++ values and goes through one shared template that sends it, checks the reply and
 * converts the result. A step that fails leaves a Python exception set and returns null.
 */
#include "module/py_control_client.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/client/control_client.hpp"
#include "core/config/server_config.hpp"
#include "module/py_convert.hpp"
#include "module/py_socket_client.hpp"

namespace mervane::module {
namespace {

using client::ClientResult;
using client::ControlClient;
using control::ControlAction;
using control::ControlRequestPayload;

// The header comes first because as_client() casts a PyObject pointer straight to this struct.
// tp_alloc() runs no C++ constructors, so client_new() builds the counter by hand and
// client_dealloc() destroys it by hand.
struct ControlClientObject {
  PyObject_HEAD
  UseCounter use;
  ControlClient* client;  // owned; null only while the object is being built
};

ControlClientObject* as_client(PyObject* o) { return reinterpret_cast<ControlClientObject*>(o); }

PyTypeObject g_type;

// ---- results ---------------------------------------------------------------------------------

// The dict keys, created once (the module lives as long as the process).
enum Key : std::size_t {
  // Each value is an index into kKeyNames, so both lists must keep the same order: kId is 8 and
  // names "id", the ninth entry. kKeyCount stays last, where it equals the number of keys, 11.
  kVersion, kPid, kBindAddr, kWorkerCount, kWorkerClass, kAppModule, kAppCallable, kUptimeSecs, kId, kState,
  kRestarts, kKeyCount
};
constexpr std::array<const char*, kKeyCount> kKeyNames = {"version", "pid", "bind_addr", "worker_count",
                                                          "worker_class", "app_module", "app_callable",
                                                          "uptime_secs", "id", "state", "restarts"};
DictKeys<kKeyCount> g_keys(kKeyNames);
using DictBuilder = module::DictBuilder<g_keys>;

PyObject* status_dict(const control::StatusSnapshot& s) {
  return DictBuilder()
      .text(kVersion, s.version)
      .u64(kPid, s.pid)
      .text(kBindAddr, s.bind_addr)
      .u64(kWorkerCount, s.worker_count)
      .text(kWorkerClass, s.worker_class)
      .text(kAppModule, s.app_module)
      .text(kAppCallable, s.app_callable)
      .u64(kUptimeSecs, s.uptime_secs)
      .take();
}

PyObject* workers_list(const std::vector<WorkerSnapshot>& rows) {
  // No rows give an empty list. The slots start out null and must be filled before Python code
  // sees the list.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const WorkerSnapshot& r = rows[i];
    PyObject* row = DictBuilder()
                        .u64(kId, r.id)
                        .opt(kPid, r.pid)
                        .text(kState, r.state)
                        .u64(kRestarts, r.restarts)
                        .u64(kUptimeSecs, r.uptime_secs)
                        .take();
    if (row == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // Hands the row's reference to the list, so it is not released here; dropping the list on a
    // later failure frees the stored rows too.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

// ---- the exchange ------------------------------------------------------------------------------

// Sends one action without the interpreter lock, checks the reply with `check` (still without it)
// and turns the checked value into its Python form with `to_py`. The caller holds the object.
template <class T, class Check, class ToPy>
PyObject* exchange(ControlClientObject* o, ControlAction action, std::optional<ControlRequestPayload> payload,
                   Check check, ToPy to_py) {
  // The lambda runs without the interpreter lock, so it must not touch Python objects; the payload
  // is plain C++ data by now. A failed request returns early, so check only sees a reply that
  // arrived.
  auto result = without_gil<T>([&]() -> ClientResult<T> {
    auto response = o->client->request(action, std::move(payload));
    if (!response) return client::client_fail(std::move(response.error()));
    return check(std::move(*response), control::to_string(action));
  });
  // Tested before the result: an interrupted exchange may also come back as a failure, and raising
  // that would replace the signal handler's exception.
  if (PyErr_Occurred()) return nullptr;  // a signal handler raised while the exchange waited
  if (!result) return raise_client_error(result.error());
  return to_py(*result);
}

// The actions answered with the master's message.
PyObject* command(PyObject* self, ControlAction action, ControlRequestPayload payload) {
  return exchange<std::string>(as_client(self), action, std::move(payload), client::check_action_reply,
                               [](const std::string& text) { return text_to_py(text); });
}

// Matches the method's parameters; every one must be passed (None standing for its default).
bool bind(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords, PyObject** a,
          PyObject** b = nullptr) {
  // The callers' formats have no '|', so a missing argument is a TypeError here. With a single 'O'
  // the parser stores only through a, and the null b goes unused.
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), a, b) != 0;
}

// True or False; None gives True.
bool flag_argument(PyObject* value, const char* name, bool& out) {
  // Set first so that None gives True whatever the field held before. Passing 1 for graceful ends
  // as "argument 'graceful': 'int' object cannot be cast as 'bool'".
  out = true;
  if (value == Py_None) return true;
  if (to_bool(value, out)) return true;
  prefix_type_error(name);
  return false;
}

// ---- the class -------------------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"socket", "auth_token", "client_name", "read_timeout_ms", "write_timeout_ms",
                                   nullptr};
  PyObject *socket = nullptr, *token = nullptr, *name = nullptr, *read_ms = nullptr, *write_ms = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOO:ControlClient", const_cast<char**>(keywords), &socket, &token,
                                   &name, &read_ms, &write_ms)) {
    return nullptr;
  }
  client::ControlClientOptions options;
  std::optional<std::string> path;
  // Converted in parameter order and stopped at the first failure, so with several bad arguments
  // the exception concerns the first.
  if (!optional_text_argument(socket, "socket", path) || !optional_text_argument(token, "auth_token", options.auth_token) ||
      !optional_text_argument(name, "client_name", options.client_name) ||
      !optional_u64_argument(read_ms, "read_timeout_ms", options.read_timeout_ms) ||
      !optional_u64_argument(write_ms, "write_timeout_ms", options.write_timeout_ms)) {
    return nullptr;
  }
  options.socket = path.value_or(std::string(kDefaultControlSocket));
  options.interrupt_check = python_signal_raised;

  // Connecting before tp_alloc() means a refused connection leaves no Python object to clean up.
  auto connected = without_gil<ControlClient>([&] { return ControlClient::connect(options); });
  if (PyErr_Occurred()) return nullptr;
  if (!connected) return raise_client_error(connected.error());

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc() zeroes the memory, so client is null until it is set below, and deleting null is
  // harmless. The counter must exist before a Py_DECREF can run client_dealloc(), which destroys
  // it.
  new (&as_client(self)->use) UseCounter();
  as_client(self)->client = new (std::nothrow) ControlClient(std::move(*connected));
  if (as_client(self)->client == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void client_dealloc(PyObject* self) {
  delete as_client(self)->client;  // closes the socket
  as_client(self)->use.~UseCounter();
  Py_TYPE(self)->tp_free(self);
}

PyObject* get_status(PyObject* self, PyObject*) {
  // Held until the method returns, across the stretch where exchange() gives up the interpreter
  // lock and another thread could call in.
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  return exchange<control::StatusSnapshot>(as_client(self), ControlAction::Status, std::nullopt,
                                           client::check_query_reply<control::StatusSnapshot>, status_dict);
}

PyObject* get_workers(PyObject* self, PyObject*) {
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  return exchange<std::vector<WorkerSnapshot>>(as_client(self), ControlAction::Workers, std::nullopt,
                                               client::check_query_reply<std::vector<WorkerSnapshot>>, workers_list);
}

PyObject* show_config(PyObject* self, PyObject*) {
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  return exchange<control::ConfigText>(as_client(self), ControlAction::Config, std::nullopt,
                                       client::check_query_reply<control::ConfigText>,
                                       [](const control::ConfigText& c) { return text_to_py(c.text); });
}

PyObject* reload_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "rolling", nullptr};
  PyObject *path = nullptr, *rolling = nullptr;
  if (!bind(args, kwargs, "OO:reload_config", keywords, &path, &rolling)) return nullptr;
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  control::ReloadConfigRequest r;
  if (!optional_text_argument(path, "path", r.path) || !flag_argument(rolling, "rolling", r.rolling)) return nullptr;
  return command(self, ControlAction::Reload, std::move(r));
}

PyObject* scale_to(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"workers", nullptr};
  PyObject* workers = nullptr;
  if (!bind(args, kwargs, "O:scale_to", keywords, &workers)) return nullptr;
  // Claimed before the conversion, which may run a Python __index__; if that calls back into this
  // client, the nested call is refused with RuntimeError.
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  control::ScaleToRequest r;
  // True counts as 1, being an int. A negative or too large number raises OverflowError, which
  // prefix_type_error() leaves without the argument's name.
  if (!to_u64(workers, r.workers)) {
    prefix_type_error("workers");
    return nullptr;
  }
  return command(self, ControlAction::Scale, r);
}

PyObject* restart_worker(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"id", "graceful", nullptr};
  PyObject *id = nullptr, *graceful = nullptr;
  if (!bind(args, kwargs, "OO:restart_worker", keywords, &id, &graceful)) return nullptr;
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  control::RestartWorkerRequest r;
  // None skips the conversion and leaves r.id as constructed. Otherwise emplace() makes a zero for
  // to_u32() to overwrite; if that fails, r is dropped and the zero is never sent.
  if (id != Py_None && !to_u32(id, r.id.emplace())) {
    prefix_type_error("id");
    return nullptr;
  }
  if (!flag_argument(graceful, "graceful", r.graceful)) return nullptr;
  return command(self, ControlAction::Restart, r);
}

PyObject* shutdown(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"graceful", nullptr};
  PyObject* graceful = nullptr;
  if (!bind(args, kwargs, "O:shutdown", keywords, &graceful)) return nullptr;
  ExclusiveUse use(as_client(self)->use);
  if (!use.ok()) return nullptr;
  control::ShutdownRequest r;
  if (!flag_argument(graceful, "graceful", r.graceful)) return nullptr;
  return command(self, ControlAction::Shutdown, r);
}

// The type keeps a pointer to this table, so the table must live as long as the type; the null
// entry marks its end. Python takes the text before "--" as the method's signature for inspect and
// help().
PyMethodDef kMethods[] = {
    {"get_status", get_status, METH_NOARGS, "get_status($self, /)\n--\n\n"},
    {"get_workers", get_workers, METH_NOARGS, "get_workers($self, /)\n--\n\n"},
    {"reload_config", keywords_method(reload_config), METH_VARARGS | METH_KEYWORDS,
     "reload_config($self, /, path, rolling)\n--\n\n"},
    {"show_config", show_config, METH_NOARGS, "show_config($self, /)\n--\n\n"},
    {"scale_to", keywords_method(scale_to), METH_VARARGS | METH_KEYWORDS,
     "scale_to($self, /, workers)\n--\n\n"},
    {"restart_worker", keywords_method(restart_worker), METH_VARARGS | METH_KEYWORDS,
     "restart_worker($self, /, id, graceful)\n--\n\n"},
    {"shutdown", keywords_method(shutdown), METH_VARARGS | METH_KEYWORDS,
     "shutdown($self, /, graceful)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* control_client_class() {
  // On failure the type is left as it was, and the next call tries again.
  if (!g_keys.make()) return nullptr;
  return ready_class(g_type, "mervane._mervane.ControlClient", sizeof(ControlClientObject), client_dealloc,
                     "ControlClient(socket=None, auth_token=None, client_name=None, read_timeout_ms=None, "
                     "write_timeout_ms=None)\n--\n\n",
                     [](PyTypeObject& t) {
                       // Runs before PyType_Ready(), which reads these slots. ready_class() sets
                       // no Py_TPFLAGS_BASETYPE, so Python code cannot subclass the type and
                       // client_dealloc() need not allow for subclasses.
                       t.tp_new = client_new;
                       t.tp_methods = kMethods;
                     });
}

}  // namespace mervane::module
