// What the module's socket clients (ControlClient, LoggingClient) share: their argument
// conversions, the socket exchange without the interpreter lock, and the RuntimeError of a
// ClientError ("io error: {}", "serialize error: {}", "protocol error: {}",
// "remote error: {code} - {message}").
//
// Every function requires the interpreter lock except the `call` run by without_gil.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/client/client_error.hpp"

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

}  // namespace mervane::module
