/*
 * Wraps the basic conversions so that failures name the argument, and bridges client errors and
 * pending signals to Python exceptions.
 */
#include "module/py_socket_client.hpp"

#include "module/py_convert.hpp"

namespace mervane::module {

bool text_argument(PyObject* value, const char* name, std::string& out) {
  if (to_text(value, out)) return true;
  prefix_type_error(name);
  return false;
}

bool optional_text_argument(PyObject* value, const char* name, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  // The optional is filled before conversion, so it is engaged even when false is returned.
  return text_argument(value, name, out.emplace());
}

bool optional_u64_argument(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!to_u64(value, out.emplace())) {
    prefix_type_error(name);
    return false;
  }
  return true;
}

PyObject* raise_client_error(const client::ClientError& e) { return raise(PyExc_RuntimeError, e.display()); }

bool python_signal_raised() {
  // The socket wait runs without the interpreter lock, so it is taken here before handlers can
  // run.
  PyGILState_STATE gil = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(gil);
  return raised;
}

}  // namespace mervane::module
