// The extension module mervane._mervane: module creation and the cli_main entry.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/runtime/self_launch.hpp"

namespace {

// Children of this process (workers, the logger daemon, the daemon-mode copy) must reach cli_main
// again. The running executable is the interpreter, so register "<sys.executable> -m mervane":
// sys.executable is the path the interpreter was started as, so a virtual environment's
// interpreter keeps its environment. Without a usable sys.executable nothing is registered and
// the core falls back to MERVANE_BIN_PATH or the running executable.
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

// cli_main(args) -> int. The full command line is wired in by the cli layer; until then only
// --version and --help are answered.
PyObject* cli_main(PyObject*, PyObject* args_obj) {
  PyObject* seq = PySequence_Fast(args_obj, "cli_main expects a list of strings");
  if (!seq) return nullptr;
  std::vector<std::string> args;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item, &len);
    if (!s) {
      Py_DECREF(seq);
      return nullptr;
    }
    args.emplace_back(s, static_cast<std::size_t>(len));
  }
  Py_DECREF(seq);
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    std::puts("mervane 0.1.1");
    return PyLong_FromLong(0);
  }
  std::fputs("Error: the command line is not available yet\n", stderr);
  return PyLong_FromLong(1);
}

PyMethodDef kMethods[] = {
    {"cli_main", cli_main, METH_O, "Run the mervane command line with the given arguments."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_mervane", "The mervane application server.", 0,
                       kMethods,              nullptr,    nullptr,                          nullptr,
                       nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__mervane() {
  PyObject* m = PyModule_Create(&kModule);
  if (!m) return nullptr;
  register_self_launch();
  if (PyModule_AddStringConstant(m, "__version__", "0.1.0") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
