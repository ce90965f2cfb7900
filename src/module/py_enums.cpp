/*
 * Builds the two Python classes WorkerClass and ProtocolType from one set of slot functions. Each
 * object stores only a variant number, 0 or 1, and the EnumKind table of its class turns that
 * number into text, representation and error messages. `ready` installs the slots and puts one
 * member per variant on the class; it must run before any object is made, because allocation goes
 * through the type object. The remaining functions convert between these objects, text and the
 * core enumerations by casting the number, so table order and enumeration values must agree.
 */
#include "module/py_enums.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "module/py_convert.hpp"

namespace mervane::module {
namespace {

// `variant` indexes the two-element arrays of EnumKind without a bounds check, so it has to stay 0
// or 1.
struct EnumObject {
  PyObject_HEAD
  std::uint8_t variant;
};

// What tells the two classes apart.
struct EnumKind {
  const char* name;
  // Kept in lower case, because `parse` compares them with lowered input. For variant 1 of
  // WorkerClass, str() gives "async", repr() gives "WorkerClass.ASYNC" and the class attribute is
  // `Async`.
  const char* words[2];   // text forms
  const char* shouted[2];  // in the representation
  const char* attributes[2];
  const char* error;
  const char* parameter;  // the parameter that other methods take one of these as
  const char* new_format;
  const char* doc;
};

constexpr EnumKind kWorkerKind{"WorkerClass", {"sync", "async"}, {"SYNC", "ASYNC"}, {"Sync", "Async"},
                               "WorkerClass must be 'sync' or 'async'", "worker_class",
                               "O:WorkerClass.__new__", "WorkerClass(class)\n--\n\n"};
constexpr EnumKind kProtocolKind{"ProtocolType", {"wsgi", "asgi"}, {"WSGI", "ASGI"}, {"Wsgi", "Asgi"},
                                 "ProtocolType must be 'wsgi' or 'asgi'", "protocol",
                                 "O:ProtocolType.__new__", "ProtocolType(class)\n--\n\n"};

PyTypeObject g_worker_type;
PyTypeObject g_protocol_type;

// Any type other than g_worker_type is taken as ProtocolType, so a third class would need its own
// branch here.
const EnumKind& kind_of(PyTypeObject* type) { return type == &g_worker_type ? kWorkerKind : kProtocolKind; }
std::uint8_t variant_of(PyObject* o) { return reinterpret_cast<EnumObject*>(o)->variant; }

PyObject* make(PyTypeObject* type, std::uint8_t variant) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o != nullptr) reinterpret_cast<EnumObject*>(o)->variant = variant;
  return o;
}

// The whole lowered text must match a word: "ASYNC" becomes "async" and gives 1, while "asyn"
// gives nullopt. No exception is set here; the callers raise kind.error.
std::optional<std::uint8_t> parse(const EnumKind& kind, std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::uint8_t v = 0; v < 2; ++v)
    if (lower == kind.words[v]) return v;
  return std::nullopt;
}

// Allocates a fresh object per call, so WorkerClass("sync") equals WorkerClass.Sync but is not the
// same object.
PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const EnumKind& kind = kind_of(type);
  static const char* keywords[] = {"class", nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, kind.new_format, const_cast<char**>(keywords), &arg)) return nullptr;
  std::string text;
  if (!to_text(arg, text)) {
    prefix_type_error("class");
    return nullptr;
  }
  const auto v = parse(kind, text);
  if (!v) return raise(PyExc_ValueError, kind.error);
  return make(type, *v);
}

void enum_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyObject* enum_repr(PyObject* self) {
  const EnumKind& kind = kind_of(Py_TYPE(self));
  return PyUnicode_FromFormat("%s.%s", kind.name, kind.shouted[variant_of(self)]);
}

PyObject* enum_str(PyObject* self) { return PyUnicode_FromString(kind_of(Py_TYPE(self)).words[variant_of(self)]); }

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(variant_of(self)); }

// Equal to the same variant of the same class and to the variant's integer (so Async == 1 ==
// True); anything else is left to Python's default. No ordering.
PyObject* enum_compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long theirs = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    theirs = variant_of(other);
  } else {
    // Takes int, bool and whatever defines __index__. A float or a string fails, and so does an
    // object of the other class, which has nb_int but no nb_index; WorkerClass.Async ==
    // ProtocolType.Asgi is therefore False.
    PyObject* index = PyNumber_Index(other);
    if (index == nullptr) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is also a legitimate value, so only a pending exception marks a failure. An integer too
    // large for long long ends here and compares as unequal instead of raising.
    if (theirs == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = theirs == variant_of(self);
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyNumberMethods g_number_methods{};

PyObject* ready(PyTypeObject& type, const EnumKind& kind) {
  PyObject* cls = ready_class(type, kind.name, sizeof(EnumObject), enum_dealloc, kind.doc, [](PyTypeObject& t) {
    g_number_methods.nb_int = enum_int;
    t.tp_new = enum_new;
    t.tp_repr = enum_repr;
    t.tp_str = enum_str;
    t.tp_richcompare = enum_compare;
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_as_number = &g_number_methods;
  });
  // The first attribute already being in the dict means the members were made by an earlier call,
  // so they keep their identity.
  if (cls == nullptr || PyDict_GetItemString(type.tp_dict, kind.attributes[0]) != nullptr) return cls;
  // One object per variant, stored on the class: every read of WorkerClass.Sync is that object.
  for (std::uint8_t v = 0; v < 2; ++v) {
    PyObject* member = make(&type, v);
    if (member == nullptr || PyDict_SetItemString(type.tp_dict, kind.attributes[v], member) < 0) {
      // The dict holds its own reference, so ours is dropped on both paths; here `member` may also
      // be null.
      Py_XDECREF(member);
      Py_DECREF(cls);
      return nullptr;
    }
    Py_DECREF(member);
  }
  // The members were written straight into tp_dict, which bypasses the type's attribute cache;
  // without this call a lookup could return a stale result.
  PyType_Modified(&type);
  return cls;
}

template <class E>
bool from_py(PyTypeObject& type, const EnumKind& kind, PyObject* value, E& out) {
  // A null tp_name means the type object is still zeroed, so no object of the class can exist yet.
  // `out` is left untouched on failure.
  if (type.tp_name == nullptr || !PyObject_TypeCheck(value, &type)) {
    set_argument_cast_error(kind.parameter, value, kind.name);
    return false;
  }
  out = static_cast<E>(variant_of(value));
  return true;
}

}  // namespace

PyObject* worker_class_class() { return ready(g_worker_type, kWorkerKind); }
PyObject* protocol_type_class() { return ready(g_protocol_type, kProtocolKind); }

bool parse_worker_class_arg(std::string_view text, WorkerClass& out) {
  const auto v = parse(kWorkerKind, text);
  if (!v) {
    PyErr_SetString(PyExc_ValueError, kWorkerKind.error);
    return false;
  }
  out = static_cast<WorkerClass>(*v);
  return true;
}

bool to_worker_class(PyObject* value, WorkerClass& out) { return from_py(g_worker_type, kWorkerKind, value, out); }
bool to_protocol(PyObject* value, ProtocolType& out) { return from_py(g_protocol_type, kProtocolKind, value, out); }

// The class must be ready first, as tp_alloc is null until then. The result is a new object, not
// the member stored on the class.
PyObject* worker_class_to_py(WorkerClass value) { return make(&g_worker_type, static_cast<std::uint8_t>(value)); }
PyObject* protocol_to_py(ProtocolType value) { return make(&g_protocol_type, static_cast<std::uint8_t>(value)); }

}  // namespace mervane::module
