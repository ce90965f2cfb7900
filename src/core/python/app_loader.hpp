// Loading the worker's Python application.
#pragma once

#include <memory>
#include <string_view>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

// Imports the configured application and returns the worker's shared handle onto it (the
// AppLoader of run_worker). sys.path gets ".", then the `pythonpath` entries with the last one
// first, in front of what it held. For WSGI the handle holds the application; for ASGI it starts
// the executor. Must be called on a thread that does not hold the interpreter lock.
// Errors: PythonError (sys unavailable, sys.path not editable, missing callable), PythonImportError
// (import failed), PythonTypeError (TypeError or ValueError during import), WsgiInterfaceError or
// AsgiInterfaceError (the object is not callable), or the executor's start-up error.
Result<std::shared_ptr<AppContext>> load_app_context(const ServerConfig& config);

// The loading steps alone (no executor): sys.path, import, attribute, callable check, and the
// cache of named objects. Takes the lock itself. Same errors as load_app_context.
Result<PyRef> import_application(const ServerConfig& config);

// Callable checks by protocol. Interpreter lock held.
Result<void> check_wsgi_app(PyObject* app);
Result<void> check_asgi_app(PyObject* app);

// sys.path.insert(0, entry); the Python error is left set on failure. Interpreter lock held.
bool prepend_sys_path(PyObject* sys_path, std::string_view entry);

}  // namespace mervane::py
