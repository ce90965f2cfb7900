/*
 * Turns Python values into C++ text, numbers, booleans and lists, and turns text and error
 * messages back into Python objects. A converter writes its output only after its checks have
 * passed, so a refused value leaves the caller's data alone. The two narrow integer converters
 * share one bounded conversion, and list items go through the plain text one. Cast errors are
 * first set without the argument's name, which a second step adds.
 */
#include "module/py_convert.hpp"

#include <limits>

namespace mervane::module {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// An integer through a signed 64-bit value, then checked against [0, max].
bool to_bounded(PyObject* value, std::uint64_t max, std::uint64_t& out) {
  // -1 is both a legal result and the error mark, so only a pending exception tells them apart.
  // Passing -1 goes on to the range test and gets kOutOfRange; 70000 for a 16-bit target fails
  // there too, being above 65535. A number outside 64 bits already raises Python's own
  // OverflowError here.
  const long n = PyLong_AsLong(value);  // 64 bits on every platform the server runs on
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0 || static_cast<std::uint64_t>(n) > max) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<std::uint64_t>(n);
  return true;
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be imported.
bool is_numpy_bool(PyTypeObject* type) {
  // A failed lookup only means the type is not recognised, so its exception is cleared and
  // to_bool() reports the cast error instead.
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool in_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!in_numpy) return false;
  PyObject* name = PyType_GetName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return false;
  }
  // NumPy releases differ in the type's name, so both spellings are taken.
  const bool named = PyUnicode_CompareWithASCIIString(name, "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name, "bool") == 0;
  Py_DECREF(name);
  return named;
}

}  // namespace

void set_cast_error(PyObject* value, const char* expected) {
  PyObject* name = PyType_GetQualName(Py_TYPE(value));
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '%s'", name, expected);
  Py_DECREF(name);
}

void set_argument_cast_error(const char* name, PyObject* value, const char* expected) {
  set_cast_error(value, expected);
  prefix_type_error(name);
}

void prefix_type_error(std::string_view name) {
  if (!PyErr_Occurred()) return;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Moves the three references out of the error state, leaving it empty. They must then go back
  // through PyErr_Restore() or be released at the end.
  PyErr_Fetch(&type, &value, &tb);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, tb);
    return;
  }
  // The value may not be an exception object yet, and reading its cause needs one.
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  if (text == nullptr) {  // the original is better than nothing
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return;
  }
  const std::string label(name);
  PyObject* replacement = PyObject_CallFunction(PyExc_TypeError, "N",
                                                PyUnicode_FromFormat("argument '%s': %U", label.c_str(), text));
  Py_DECREF(text);
  if (replacement != nullptr) {
    // PyException_GetCause() returns a new reference and PyException_SetCause() takes it over, so
    // no release is needed.
    if (PyObject* cause = PyException_GetCause(value)) PyException_SetCause(replacement, cause);
    PyErr_SetObject(PyExc_TypeError, replacement);
    Py_DECREF(replacement);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

bool to_text(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    set_cast_error(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // The bytes belong to the str, so they are copied; using the size keeps embedded zero bytes.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);  // a lone surrogate raises here
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_u16(PyObject* value, std::uint16_t& out) {
  std::uint64_t n = 0;
  if (!to_bounded(value, std::numeric_limits<std::uint16_t>::max(), n)) return false;
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool to_u32(PyObject* value, std::uint32_t& out) {
  std::uint64_t n = 0;
  if (!to_bounded(value, std::numeric_limits<std::uint32_t>::max(), n)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool to_u64(PyObject* value, std::uint64_t& out) {
  unsigned long long n = 0;
  // PyLong_AsUnsignedLongLong() takes only ints, so other objects go through __index__ first; a
  // float has none and gets its TypeError there.
  if (PyLong_Check(value)) {
    n = PyLong_AsUnsignedLongLong(value);
  } else {
    PyObject* index = PyNumber_Index(value);
    if (index == nullptr) return false;
    n = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
  }
  // 2^64-1 is a value like any other unless an error is pending.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = n;
  return true;
}

bool to_bool(PyObject* value, bool& out) {
  // Python has just one True and one False, so comparing pointers is enough.
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  PyTypeObject* type = Py_TYPE(value);
  if (!is_numpy_bool(type)) {
    set_cast_error(value, "bool");
    return false;
  }
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                 reinterpret_cast<PyObject*>(type));
    return false;
  }
  const int truth = type->tp_as_number->nb_bool(value);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool to_text_list(PyObject* value, std::vector<std::string>& out) {
  // A str is itself a sequence of str, so "app" would otherwise become "a", "p", "p".
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a str is not taken as a list of texts");
    return false;
  }
  if (!PySequence_Check(value)) {
    set_cast_error(value, "Sequence");
    return false;
  }
  std::vector<std::string> items;
  if (const Py_ssize_t n = PySequence_Size(value); n >= 0) {
    items.reserve(static_cast<std::size_t>(n));
  } else {
    // Left pending, this exception would make the test after the loop reject a good list.
    PyErr_Clear();  // only a size hint
  }
  PyObject* it = PyObject_GetIter(value);
  if (it == nullptr) return false;
  bool ok = true;
  while (PyObject* item = PyIter_Next(it)) {
    std::string text;
    ok = to_text(item, text);
    Py_DECREF(item);
    if (!ok) break;
    items.push_back(std::move(text));
  }
  Py_DECREF(it);
  // PyIter_Next() returns null both at the end and on an error; a pending exception tells which.
  if (!ok || PyErr_Occurred()) return false;
  out = std::move(items);
  return true;
}

PyObject* text_to_py(std::string_view text) {
  // A byte that is not UTF-8 becomes a lone surrogate, 0xFF for example U+DCFF, instead of
  // raising; to_text() refuses such a string if it is passed back.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
}

PyObject* raise(PyObject* type, const std::string& text) {
  // Messages may quote what a file or a setting held: bytes that are not UTF-8 must not turn
  // the error into a UnicodeDecodeError.
  PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  // If decoding fails, its own exception stays pending, so the null return still comes with an
  // error.
  if (message != nullptr) {
    PyErr_SetObject(type, message);
    Py_DECREF(message);
  }
  return nullptr;
}

}  // namespace mervane::module
