// ControlClient(socket=None, auth_token=None, client_name=None, read_timeout_ms=None,
//               write_timeout_ms=None)
//
// One connection to a running master's control socket ("/tmp/mervane-control.sock" when `socket`
// is None). The constructor connects and greets the master; each method sends one action and
// returns the master's answer: get_status() a dict, get_workers() a list of dicts, show_config()
// the flat TOML text, reload_config(path, rolling), scale_to(workers), restart_worker(id,
// graceful) and shutdown(graceful) the master's message. Every parameter of a method must be
// passed; None stands for its default (path: the file the server was configured from; rolling and
// graceful: True; id: every worker). Failures raise RuntimeError ("io error: ..", "serialize
// error: ..", "protocol error: ..", "remote error: {code} - {message}"); after a failure inside an
// exchange the connection is broken and later calls raise at once: create a new client.
//
// Neither the constructor nor a method holds the interpreter lock while it waits on the socket;
// without a read time-out the greeting still gives up after 5 s. A method holds the object
// exclusively: a call from another thread meanwhile raises RuntimeError "Already borrowed".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mervane::module {

// The type object, created on first use (new reference; null with an exception on failure).
PyObject* control_client_class();

}  // namespace mervane::module
