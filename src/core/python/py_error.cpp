/*
 * Renders a raised Python exception as C++ text and packs it into a ServerError.
 * server_error_from_pyerr takes the pending exception off the thread, normalizes it and passes its
 * parts to the two text builders, which read Python strings through utf8_of. A Python error raised
 * during rendering is cleared and a fallback text used, so reporting one error does not leave
 * another set.
 */
#include "core/python/py_error.hpp"

#include "core/python/gil.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {
namespace {

std::string utf8_of(PyObject* str) {
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &len);
  if (s == nullptr) {
    PyErr_Clear();
    // Lone surrogates cannot be UTF-8 encoded: fall back to an escaped form.
    PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    if (!bytes) {
      PyErr_Clear();
      return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return std::string(s, static_cast<std::size_t>(len));
}

}  // namespace

std::string exception_text(PyObject* type, PyObject* value) {
  std::string text;
  if (type != nullptr && PyType_Check(type)) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (qualname && PyUnicode_Check(qualname.get())) {
      text = utf8_of(qualname);
    } else {
      // Also reached with no error set, when __qualname__ is not a str; clearing is then harmless.
      PyErr_Clear();
      text = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    }
  } else {
    text = "Exception";
  }
  text += ": ";
  if (value == nullptr) return text;
  PyRef str = PyRef::steal(PyObject_Str(value));
  if (!str) {
    PyErr_Clear();
    text += "<exception str() failed>";
  } else {
    text += utf8_of(str);
  }
  return text;
}

std::string traceback_text(PyObject* type, PyObject* value, PyObject* tb) {
  if (tb == nullptr || type == nullptr) return {};
  // Each step runs only if the one before succeeded, so the single check of `joined` covers them
  // all.
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module, "format_exception", "OOO", type,
                                                          value ? value : Py_None, tb))
                       : PyRef();
  PyRef empty = lines ? PyRef::steal(PyUnicode_FromString("")) : PyRef();
  PyRef joined = empty ? PyRef::steal(PyUnicode_Join(empty, lines)) : PyRef();
  if (!joined) {
    PyErr_Clear();
    return {};
  }
  std::string text = utf8_of(joined);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

ServerError server_error_from_pyerr() {
  // Declared first, so destroyed last: the references below are dropped while the lock is still
  // held.
  GilGuard gil;
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  if (raw_type == nullptr) return ServerError::python_error("unknown Python error");
  // May replace all three pointers, so they get their owners only afterwards.
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef tb = PyRef::steal(raw_tb);
  std::string text = exception_text(type, value);
  // Subclasses match too: a UnicodeDecodeError is a ValueError and so takes the python_type_error
  // branch.
  ServerError error = PyErr_GivenExceptionMatches(type, PyExc_ImportError) ? ServerError::python_import_error(std::move(text))
                      : PyErr_GivenExceptionMatches(type, PyExc_TypeError) || PyErr_GivenExceptionMatches(type, PyExc_ValueError)
                          ? ServerError::python_type_error(std::move(text))
                          : ServerError::python_error(std::move(text));
  error.set_traceback(traceback_text(type, value, tb));
  return error;
}

}  // namespace mervane::py
