// Conversions between Python values and ServerConfig fields for the module's classes, with the
// error texts those classes promise, and the use counter that keeps one object from being changed
// while another call uses it.
//
// Every function here requires the interpreter lock. A converter returns false with a Python
// exception set; on success it has filled `out`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/config/server_config.hpp"

namespace mervane::module {

// Sets TypeError "'{qualified type name of value}' object cannot be cast as '{expected}'".
void set_cast_error(PyObject* value, const char* expected);

// Sets TypeError "argument '{name}': '{type}' object cannot be cast as '{expected}'".
void set_argument_cast_error(const char* name, PyObject* value, const char* expected);

// When the pending exception is exactly a TypeError (not a subclass), replaces it with
// TypeError "argument '{name}': {its text}" carrying its cause; any other exception stays.
void prefix_type_error(std::string_view name);

// Kinds of value. The unsigned converters accept int, bool and objects with __index__; a float is a
// TypeError. The 16- and 32-bit ones go through a signed 64-bit value (OverflowError "out of range
// integral type conversion attempted" below 0 or above their maximum); the 64-bit one takes the
// whole unsigned range.
bool to_text(PyObject* value, std::string& out);
bool to_u16(PyObject* value, std::uint16_t& out);
bool to_u32(PyObject* value, std::uint32_t& out);
bool to_u64(PyObject* value, std::uint64_t& out);
// Exactly True or False, or a NumPy boolean scalar; 0 and 1 are refused.
bool to_bool(PyObject* value, bool& out);
// Any sequence of str except a str itself.
bool to_text_list(PyObject* value, std::vector<std::string>& out);
// The two enumerations: an instance of the class, else the conversion error naming the fixed
// parameter (`worker_class`, `protocol`). Defined with the classes.
bool to_worker_class(PyObject* value, WorkerClass& out);
bool to_protocol(PyObject* value, ProtocolType& out);

// The Python value of a field. New reference, or null with an exception set.
PyObject* text_to_py(std::string_view text);
PyObject* worker_class_to_py(WorkerClass value);
PyObject* protocol_to_py(ProtocolType value);

// Width of an unsigned argument: the field's own, or the unsigned 32-bit range that the
// constructors accept for some 64-bit fields.
enum class Width : std::uint8_t { Field, U32 };

// Converts `value` into a field of type M. For an optional field None means absent.
template <class M>
bool field_from_py(PyObject* value, M& out, Width width = Width::Field) {
  if constexpr (std::is_same_v<M, std::string>) {
    return to_text(value, out);
  } else if constexpr (std::is_same_v<M, std::uint16_t>) {
    return to_u16(value, out);
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return to_u32(value, out);
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    if (width == Width::Field) return to_u64(value, out);
    std::uint32_t narrow = 0;
    if (!to_u32(value, narrow)) return false;
    out = narrow;
    return true;
  } else if constexpr (std::is_same_v<M, bool>) {
    return to_bool(value, out);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return to_text_list(value, out);
  } else if constexpr (std::is_same_v<M, WorkerClass>) {
    return to_worker_class(value, out);
  } else if constexpr (std::is_same_v<M, ProtocolType>) {
    return to_protocol(value, out);
  } else {
    static_assert(requires { typename M::value_type; }, "an optional field");
    if (value == Py_None) {
      out.reset();
      return true;
    }
    typename M::value_type inner{};
    if (!field_from_py(value, inner, width)) return false;
    out = std::move(inner);
    return true;
  }
}

// True for the kinds whose conversion writes its own "argument '{}': " prefix.
template <class M>
inline constexpr bool kSelfPrefixed = std::is_same_v<M, WorkerClass> || std::is_same_v<M, ProtocolType>;

template <class M>
PyObject* field_to_py(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return text_to_py(value);
  } else if constexpr (std::is_same_v<M, bool>) {
    return PyBool_FromLong(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<M>) {
    return PyLong_FromUnsignedLongLong(value);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(value.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < value.size(); ++i) {
      PyObject* item = text_to_py(value[i]);
      if (item == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
  } else if constexpr (std::is_same_v<M, WorkerClass>) {
    return worker_class_to_py(value);
  } else if constexpr (std::is_same_v<M, ProtocolType>) {
    return protocol_to_py(value);
  } else {
    if (!value) Py_RETURN_NONE;
    return field_to_py(*value);
  }
}

// The use counter of an object: 0 unused, n > 0 readers, -1 one exclusive user. Changed only by
// atomic operations, so a method that releases the interpreter lock keeps its hold.
class UseCounter {
 public:
  bool try_exclusive() noexcept {
    std::intptr_t idle = 0;
    return count_.compare_exchange_strong(idle, -1);
  }
  void end_exclusive() noexcept { count_.store(0); }
  bool try_read() noexcept {
    std::intptr_t seen = count_.load();
    while (seen != -1) {
      if (count_.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
  }
  void end_read() noexcept { count_.fetch_sub(1); }

 private:
  std::atomic<std::intptr_t> count_{0};
};

// Holds an object for the scope, exclusively or for reading; when the hold is refused, ok() is
// false and RuntimeError "Already borrowed" (exclusive) or "Already mutably borrowed" (reading) is
// set.
template <bool kExclusive>
class Use {
 public:
  explicit Use(UseCounter& c) noexcept : counter_(c), held_(kExclusive ? c.try_exclusive() : c.try_read()) {
    if (!held_) PyErr_SetString(PyExc_RuntimeError, kExclusive ? "Already borrowed" : "Already mutably borrowed");
  }
  ~Use() {
    if (!held_) return;
    if constexpr (kExclusive) {
      counter_.end_exclusive();
    } else {
      counter_.end_read();
    }
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const noexcept { return held_; }

 private:
  UseCounter& counter_;
  bool held_;
};
using ExclusiveUse = Use<true>;
using ReadUse = Use<false>;

// A METH_VARARGS | METH_KEYWORDS method as the method table stores it.
inline PyCFunction keywords_method(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Raises `type` with `text` and returns null, for one-line error returns.
PyObject* raise(PyObject* type, const std::string& text);

// A class of the module: a static type object (created once per process; the module lives in one
// interpreter only) with the given instance size, deallocator and documentation, whose other slots
// `fill` sets. Returns a new reference to the ready type, or null with an exception (and the type
// is tried again next time).
template <class Fill>
PyObject* ready_class(PyTypeObject& type, const char* name, std::size_t basic_size, destructor dealloc,
                      const char* doc, Fill fill) {
  if (type.tp_name == nullptr) {
    type = PyTypeObject{};
    type.ob_base.ob_base.ob_refcnt = 1;
    type.tp_name = name;
    type.tp_basicsize = static_cast<Py_ssize_t>(basic_size);
    type.tp_dealloc = dealloc;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_doc = doc;
    fill(type);
    if (PyType_Ready(&type) < 0) {
      type.tp_name = nullptr;
      return nullptr;
    }
  }
  return Py_NewRef(reinterpret_cast<PyObject*>(&type));
}

}  // namespace mervane::module
