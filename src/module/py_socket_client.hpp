// What the module's socket clients (ControlClient, LoggingClient) share: their argument
// conversions, the socket exchange without the interpreter lock, and the RuntimeError of a
// ClientError ("io error: {}", "serialize error: {}", "protocol error: {}",
// "remote error: {code} - {message}").
//
// Every function requires the interpreter lock except the `call` run by without_gil.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/client/client_error.hpp"
#include "module/py_convert.hpp"

namespace mervane::module {

// The conversions of py_convert with "argument '{name}': " in front of a TypeError. A null or
// None value leaves an optional absent.
bool text_argument(PyObject* value, const char* name, std::string& out);
bool optional_text_argument(PyObject* value, const char* name, std::optional<std::string>& out);
bool optional_u64_argument(PyObject* value, const char* name, std::optional<std::uint64_t>& out);

// Raises RuntimeError with the error's display text; returns null.
PyObject* raise_client_error(const client::ClientError& e);

// The interrupt check of a socket client: runs the Python signal handlers when a receive was
// interrupted by a signal; true (with the handler's exception, KeyboardInterrupt say, pending)
// ends the wait.
bool python_signal_raised();

// Runs `call` (returning ClientResult<T>) with the interpreter lock released, so that no other
// Python thread waits on the socket. A C++ exception becomes a failed result. After it, check
// PyErr_Occurred(): a signal handler may have raised while the call waited.
template <class T, class Call>
client::ClientResult<T> without_gil(Call&& call) {
  std::optional<client::ClientResult<T>> result;
  Py_BEGIN_ALLOW_THREADS
  try {
    result.emplace(call());
  } catch (const std::exception& e) {
    result.emplace(client::client_fail(client::ClientError::io(std::string("internal error: ") + e.what())));
  } catch (...) {
    result.emplace(client::client_fail(client::ClientError::io("internal error")));
  }
  Py_END_ALLOW_THREADS
  return std::move(*result);
}

// The interned keys of one class's result dicts, created once (the module lives as long as the
// process). Declare one with static storage and pass it to DictBuilder.
template <std::size_t N>
class DictKeys {
 public:
  explicit constexpr DictKeys(std::array<const char*, N> names) : names_(names) {}
  bool make() {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys_[i] == nullptr && (keys_[i] = PyUnicode_InternFromString(names_[i])) == nullptr) return false;
    }
    return true;
  }
  PyObject* operator[](std::size_t i) const { return keys_[i]; }

 private:
  std::array<const char*, N> names_;
  std::array<PyObject*, N> keys_{};
};

// Fills a new dict key by key, in the order of the calls; the first failure drops the dict and
// every later set is skipped, so take() gives the dict or null with the exception set.
template <auto& Keys>
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  DictBuilder& set(std::size_t key, PyObject* value /* stolen */) {
    if (dict_ != nullptr && (value == nullptr || PyDict_SetItem(dict_, Keys[key], value) < 0)) Py_CLEAR(dict_);
    Py_XDECREF(value);
    return *this;
  }
  DictBuilder& u64(std::size_t key, std::uint64_t v) { return set(key, PyLong_FromUnsignedLongLong(v)); }
  DictBuilder& f64(std::size_t key, double v) { return set(key, PyFloat_FromDouble(v)); }
  DictBuilder& text(std::size_t key, const std::string& v) { return set(key, text_to_py(v)); }
  // None when absent.
  template <class T>
  DictBuilder& opt(std::size_t key, const std::optional<T>& v) {
    if (!v) return set(key, Py_NewRef(Py_None));
    if constexpr (std::is_floating_point_v<T>) return f64(key, *v);
    else if constexpr (std::is_signed_v<T>) return set(key, PyLong_FromLongLong(*v));
    else return u64(key, *v);
  }
  PyObject* take() { return std::exchange(dict_, nullptr); }

 private:
  PyObject* dict_;
};

}  // namespace mervane::module
