// The Python objects handed to a WSGI application with every request: the `start_response`
// callable (class StartResponse) and the `wsgi.input` stream (class WsgiInput). Neither class can
// be instantiated from Python; their type objects are created on first use. Interpreter lock held
// for every function here.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/request_body.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

// What start_response recorded for the adapter.
struct StartResponseState {
  bool called = false;
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;  // latin-1 bytes, in call order
};

// A new start_response callable. Accepts (status, headers, exc_info=None): status a str, headers
// a list of (str, str) tuples, each str holding latin-1 characters only (else TypeError naming the
// argument). A second call without exc_info raises RuntimeError "start_response called twice"; with
// exc_info it replaces the status and headers (nothing is sent before the application returns).
// Returns a write(data) callable whose bytes precede the iterable's.
PyRef new_start_response();
// The state recorded so far; `obj` must come from new_start_response.
StartResponseState& start_response_state(PyObject* obj);
// Bytes passed to write(), in order.
std::vector<Bytes>& start_response_written(PyObject* obj);

// A request body that the sync worker reads while the application runs, for its wsgi.input.
// Thread-safe. The adapter detaches it when the request ends: the engine's reader is then gone,
// and an input the application kept reads nothing more.
class StreamedBody {
 public:
  explicit StreamedBody(RequestBodyReader* reader) : reader_(reader) {}
  // Reads from the engine (blocking; call without the interpreter lock): 0 at the end or once
  // detached; the reader's errors.
  Result<std::size_t> read(std::span<char> out);
  // Lets go of the engine's reader, after a read under way. May be called with the interpreter
  // lock held (it is released meanwhile).
  void detach();

 private:
  std::mutex mutex_;
  RequestBodyReader* reader_;
};

// A new wsgi.input over `body` (shared, not copied): read(size=None), readline(size=None),
// readlines(hint=None) and iteration by lines.
PyRef new_wsgi_input(Bytes body);
// The same over a body still arriving: reads pull from the connection with the interpreter lock
// released, read(n) waiting for n bytes or the end; a body that breaks off raises OSError with
// the reason, on that read and every later one.
PyRef new_wsgi_input(std::shared_ptr<StreamedBody> stream);

}  // namespace mervane::py
