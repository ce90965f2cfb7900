// The extension module mervane._mervane: module creation, the registration of its classes, its
// constants and the cli_main entry.
//
// The module is created once per process and only ever in the first interpreter that imports it:
// the server core keeps process-wide state (the launch prefix, thread states) tied to that
// interpreter, so a sub-interpreter import is refused and a repeated import returns the same
// module object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/run_cli.hpp"
#include "core/python/app_loader.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/memory_return.hpp"
#include "core/runtime/self_launch.hpp"
#include "module/py_control_client.hpp"
#include "module/py_enums.hpp"
#include "module/py_logging_client.hpp"
#include "module/py_mervane_server.hpp"
#include "module/py_server_config.hpp"

namespace {

constexpr const char* kModuleVersion = "0.1.0";
constexpr const char* kModuleDoc = "mervane: a high-performance WSGI/ASGI server for Python.";

// Children of this process (workers, the logger daemon) must reach cli_main again. The running
// executable is the interpreter, so register "<sys.executable> -m mervane": sys.executable is the
// path the interpreter was started as, so a virtual environment's interpreter keeps its
// environment. Without a usable sys.executable nothing is registered and the core falls back to
// MERVANE_BIN_PATH or the running executable.
void register_self_launch() {
  PyObject* exe = PySys_GetObject("executable");  // borrowed
  if (exe == nullptr || !PyUnicode_Check(exe)) return;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(exe, &len);
  if (s == nullptr) {
    PyErr_Clear();
    return;
  }
  if (len == 0) return;
  mervane::set_self_launch_prefix({std::string(s, static_cast<std::size_t>(len)), "-m", "mervane"});
}

// A worker's allocator setting is for the worker's own start: before anything else, the process
// environment goes back to the one the operator gave (restore_operator_tunables), and os.environ,
// which the interpreter copied from it as it started, with it. The application then sees the
// operator's variables, and so do the processes it starts. False with the Python error set.
bool restore_operator_environment() {
  if (!mervane::restore_operator_tunables()) return true;
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return false;
  PyObject* environ = PyObject_GetAttrString(os, "environ");
  Py_DECREF(os);
  if (environ == nullptr) return false;
  bool ok = true;
  for (const char* name : {mervane::kMallocTunablesEnv, mervane::kOperatorTunablesEnv}) {
    PyObject* key = PyUnicode_DecodeFSDefault(name);
    if (key == nullptr) {
      ok = false;
      break;
    }
    // Through the mapping, which sets or removes the process's variable too (to what it is now).
    if (const char* value = std::getenv(name)) {
      PyObject* text = PyUnicode_DecodeFSDefault(value);
      ok = text != nullptr && PyObject_SetItem(environ, key, text) == 0;
      Py_XDECREF(text);
    } else {
      PyObject* gone = PyObject_CallMethod(environ, "pop", "OO", key, Py_None);
      ok = gone != nullptr;
      Py_XDECREF(gone);
    }
    Py_DECREF(key);
    if (!ok) break;
  }
  Py_DECREF(environ);
  return ok;
}

PyObject* type_error_for_args(const char* reason) {
  PyErr_Format(PyExc_TypeError, "argument 'args': %s", reason);
  return nullptr;
}

PyObject* cast_error(PyObject* value, const char* expected) {
  PyObject* name = PyType_GetQualName(Py_TYPE(value));
  if (name == nullptr) return nullptr;
  PyErr_Format(PyExc_TypeError, "argument 'args': '%U' object cannot be cast as '%s'", name, expected);
  Py_DECREF(name);
  return nullptr;
}

// Converts `args` into the argument list; false with a TypeError set on failure. Each str is
// encoded the way the interpreter decoded the process arguments (surrogateescape), so a
// command-line byte that is not UTF-8 reaches the parser unchanged.
bool convert_args(PyObject* args, std::vector<std::string>& out) {
  if (PyUnicode_Check(args)) {
    type_error_for_args("a str is not accepted as the list of arguments");
    return false;
  }
  if (!PySequence_Check(args)) {
    cast_error(args, "Sequence");
    return false;
  }
  PyObject* it = PyObject_GetIter(args);
  if (it == nullptr) return false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(it)) {
    if (!PyUnicode_Check(item)) {
      cast_error(item, "str");
      Py_DECREF(item);
      ok = false;
      break;
    }
    PyObject* bytes = PyUnicode_EncodeFSDefault(item);
    Py_DECREF(item);
    if (bytes == nullptr) {
      ok = false;
      break;
    }
    out.emplace_back(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
  }
  Py_DECREF(it);
  return ok && !PyErr_Occurred();
}

// cli_main(args) -> int: runs the command line with the interpreter lock released. Returns 0 on
// success; prints "Error: {}" on standard error (unless the error was reported where it arose) and
// returns 1 on failure. Help, version and usage errors end the process inside the call.
PyObject* cli_main(PyObject*, PyObject* posargs, PyObject* kwargs) {
  static const char* kKeywords[] = {"args", nullptr};
  PyObject* args_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(posargs, kwargs, "O:cli_main", const_cast<char**>(kKeywords), &args_obj)) {
    return nullptr;
  }
  std::vector<std::string> args{"mervane"};
  if (!convert_args(args_obj, args)) return nullptr;
  if (!restore_operator_environment()) return nullptr;

  bool failed = false;
  PyThreadState* saved = PyEval_SaveThread();
  try {
    mervane::cli::CliHooks hooks{.load_app = mervane::py::load_app_context};
    auto result = mervane::cli::run_cli(args, hooks);
    if (!result) {
      failed = true;
      if (!result.error().reported()) {
        const std::string line = "Error: " + result.error().to_string() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    std::fprintf(stderr, "Error: internal error: %s\n", e.what());
  } catch (...) {
    failed = true;
    std::fputs("Error: internal error\n", stderr);
  }
  std::fflush(stderr);
  PyEval_RestoreThread(saved);
  return PyLong_FromLong(failed ? 1 : 0);
}

PyMethodDef kCliMain = {"cli_main", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cli_main)),
                        METH_VARARGS | METH_KEYWORDS, "cli_main(args)\n--\n\n"};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_mervane",
                       "The native Python module of the mervane server.",
                       0,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

// Sets the attribute and appends its name to __all__ (created by the first addition).
int add_public(PyObject* m, const char* name, PyObject* value /* stolen */) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(m, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyModule_AddObjectRef(m, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = -1;
  if (key != nullptr && PyList_Append(all, key) == 0 && PyModule_AddObjectRef(m, name, value) == 0) rc = 0;
  Py_XDECREF(key);
  Py_DECREF(all);
  Py_DECREF(value);
  return rc;
}

// The module's classes in the order of __all__; each entry creates its type object.
struct ClassEntry {
  const char* name;
  PyObject* (*make)();
};
constexpr ClassEntry kClasses[] = {
    {"MervaneServer", mervane::module::mervane_server_class},
    {"ServerConfig", mervane::module::server_config_class},
    {"WorkerClass", mervane::module::worker_class_class},
    {"ProtocolType", mervane::module::protocol_type_class},
    {"LoggingClient", mervane::module::logging_client_class},
    {"ControlClient", mervane::module::control_client_class},
};

int init_module(PyObject* m) {
  for (const ClassEntry& c : kClasses)
    if (add_public(m, c.name, c.make()) < 0) return -1;
  PyObject* fn = PyCFunction_NewEx(&kCliMain, nullptr, nullptr);
  if (add_public(m, "cli_main", fn) < 0) return -1;
  if (add_public(m, "DEFAULT_LOG_SOCKET", PyUnicode_FromString("/tmp/mervane-logger.sock")) < 0) return -1;
  if (add_public(m, "DEFAULT_CONTROL_SOCKET", PyUnicode_FromString("/tmp/mervane-control.sock")) < 0) return -1;
  if (add_public(m, "PLUGIN_FILTER_LOG_MESSAGE", PyLong_FromLong(1)) < 0) return -1;
  if (add_public(m, "PLUGIN_FILTER_ACCESS_LOG", PyLong_FromLong(2)) < 0) return -1;
  if (add_public(m, "PLUGIN_FILTER_METRICS", PyLong_FromLong(4)) < 0) return -1;
  if (add_public(m, "PLUGIN_FILTER_ALL", PyLong_FromLong(7)) < 0) return -1;
  // A second name for the very same class object, not a subclass.
  if (add_public(m, "PyServerConfig", PyObject_GetAttrString(m, "ServerConfig")) < 0) return -1;
  if (add_public(m, "__version__", PyUnicode_FromString(kModuleVersion)) < 0) return -1;
  if (add_public(m, "__doc__", PyUnicode_FromString(kModuleDoc)) < 0) return -1;
  register_self_launch();
  return 0;
}

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // created under the interpreter lock, kept for the process

}  // namespace

PyMODINIT_FUNC PyInit__mervane() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "cannot read the current interpreter's id");
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "mervane._mervane does not support sub-interpreters");
    return nullptr;
  }
  if (g_module != nullptr) return Py_NewRef(g_module);
  PyObject* m = PyModule_Create(&kModule);
  if (m == nullptr) return nullptr;
  if (init_module(m) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  g_module = Py_NewRef(m);
  return m;
}
