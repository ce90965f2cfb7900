// The ASGI receive and send callables and the end of a request on the application side.
//
// `receive` hands out the request body in chunks of at most 64 KiB: a body read before the call
// from the request, one still arriving as the engine brings it (a receive waits for the next
// piece, and taking pieces makes room for more); once it is exhausted
// it waits until the response is complete (or the server gave up on the request) and then reports
// `http.disconnect`, so frameworks that listen for a disconnect while they stream keep streaming.
// `send` validates each message and appends it to the request's SendState; the first final body
// completes the request. A `more_body` send completes at once while the body the connection has
// not taken stays within the send window, and otherwise when the connection has taken enough; a
// send after the client left raises ConnectionResetError. Interpreter lock held for everything
// here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <thread>

#include "core/asgi/job.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py::asgi {

// Readies the classes and the shared message keys. False with a Python error set on failure.
bool init_callable_types();

// The event loop that receive's waits are created on, and its thread. Set by the event-loop thread
// before it reports ready; the references stay valid until the loop is closed.
void set_event_loop_objects(PyObject* loop, PyObject* call_soon_threadsafe, std::thread::id loop_thread);

PyObject* new_asgi_receive(std::shared_ptr<mervane::asgi::ReceiveState> state,
                           std::shared_ptr<mervane::asgi::SendState> send_state, mervane::asgi::SharedProfile profile);
PyObject* new_asgi_send(mervane::asgi::SendHandle handle);
// A callable for Task.add_done_callback: ends the request when the coroutine ended without a
// final body (500 at once instead of a time-out) and pools the scope when nobody holds it.
PyObject* new_asgi_task_done(std::shared_ptr<mervane::asgi::SendState> state);

// Calls app(scope, receive, send) in one vector call; steals the three arguments.
PyRef call_asgi_app(PyObject* app, PyObject* scope, PyObject* receive, PyObject* send);

// Ends the request from the application side: when it is not complete yet, records `failure`
// (or, without one, that the application returned without a final body) and fires the
// completion; wakes waiting receives.
void finish_asgi_request(mervane::asgi::SendState& state, std::optional<ServerError> failure);

// The engine gave up on an incomplete request (the client left, or the server's time-out):
// waiting receives report a disconnect, waiting and later sends raise ConnectionResetError.
// Called without the interpreter lock.
void asgi_request_abandoned(mervane::asgi::SendState& state);

// The connection took enough of a streamed body: sends waiting for it go on. Called without the
// interpreter lock.
void asgi_send_room(mervane::asgi::SendState& state);

// More of a streamed request body arrived (or its end): waiting receives take it. Called without
// the interpreter lock.
void asgi_body_ready(mervane::asgi::SendState& state);

// Sets the loop's exception handler: an exception that asyncio reports (a task the application
// started and never awaited, a callback that raised) is reported as an application failure
// (report_error) in place of asyncio's report; anything else goes to asyncio's own handler.
// False with a Python error set when the loop refuses it.
bool install_loop_exception_handler(PyObject* loop);

// The current exception, cleared, as a PythonError carrying its text and traceback.
ServerError take_python_failure();

// The current exception, which the application raised (its coroutine ended with it, or calling it
// failed), taken as an application failure and reported at once (application_failure), also when
// nobody waits for the request any more. The ConnectionError with which a send or receive told the
// application that its request was abandoned is expected: cleared without a report.
ServerError report_application_failure(mervane::asgi::SendState& state);

// A failure of the bridge itself that ends no request: reports "[ASGI] {prefix}: {exception text}"
// and the traceback of the current exception (report_error) and clears it.
void report_python_failure(const char* prefix);

}  // namespace mervane::py::asgi
