/*
 * Turns the configured module and callable names into a handle that can serve requests.
 * import_application() does the Python work under the interpreter lock: it extends sys.path,
 * imports the module, fetches and checks the callable, then fills the cache of named objects.
 * load_app_context() runs it first and, with the lock released again, wraps the result for WSGI or
 * passes it to the ASGI start-up.
 */
#include "core/python/app_loader.hpp"

#include <cstdio>
#include <string>

#include "core/python/app.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_context.hpp"
#include "core/python/py_error.hpp"

namespace mervane::py {
namespace {

// The text of the pending exception, for the loader's own "Failed to ...: {}" messages.
std::string take_error_text() {
  return server_error_from_pyerr().text();
}

// Best effort: a module or attribute that cannot be had is left out of the cache and loading goes
// on. Each failure clears the Python error, as a pending exception would disturb the Python calls
// that follow.
void fill_py_context() {
  for (const char* name : {"io", "sys", "inspect"}) {
    PyRef module = PyRef::steal(PyImport_ImportModule(name));
    if (!module) {
      PyErr_Clear();
      std::printf("failed to load module %s\n", name);
      std::fflush(stdout);
      continue;
    }
    py_context_put(name, std::move(module));
  }
  auto put_attr = [](const char* module_name, const char* attr, const char* key) {
    PyRef module = py_context_get(module_name);
    if (!module) return;
    PyRef value = PyRef::steal(PyObject_GetAttrString(module, attr));
    if (!value) {
      PyErr_Clear();
      return;
    }
    py_context_put(key, std::move(value));
  };
  put_attr("io", "BytesIO", "io.BytesIO");
  put_attr("sys", "stderr", "sys.stderr");
}

}  // namespace

bool prepend_sys_path(PyObject* sys_path, std::string_view entry) {
  // With "replace", bytes that are not valid UTF-8 become replacement characters instead of
  // failing the call.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(entry.data(), static_cast<Py_ssize_t>(entry.size()), "replace"));
  if (!text) return false;
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!zero) return false;
  PyRef name = PyRef::steal(PyUnicode_FromString("insert"));
  if (!name) return false;
  PyObject* args[] = {sys_path, zero, text};
  // The count of 3 includes sys_path itself, the object whose method is called. insert() returns
  // None, so only a null result means failure.
  PyRef result = PyRef::steal(
      PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  return static_cast<bool>(result);
}

Result<void> check_wsgi_app(PyObject* app) {
  if (app == nullptr || !PyCallable_Check(app)) return fail(ServerError::wsgi_interface_error());
  return {};
}

Result<void> check_asgi_app(PyObject* app) {
  if (app == nullptr || !PyCallable_Check(app)) return fail(ServerError::asgi_interface_error());
  return {};
}

Result<PyRef> import_application(const ServerConfig& config) {
  // Declared before every PyRef here, so those still held on return are released before the lock
  // is.
  GilGuard gil;
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  if (!sys) return fail(ServerError::python_error("Failed to import sys: " + take_error_text()));
  PyRef sys_path = PyRef::steal(PyObject_GetAttrString(sys, "path"));
  if (!sys_path) return fail(ServerError::python_error("Failed to get sys.path: " + take_error_text()));
  for (const std::string& entry : config.pythonpath) {
    if (!prepend_sys_path(sys_path, entry))
      return fail(ServerError::python_error("Failed to add to sys.path: " + take_error_text()));
  }
  // Each insert goes to index 0, so "." must come last to be searched first: entries "a" and "b"
  // give ".", "b", "a", then the old path.
  if (!prepend_sys_path(sys_path, "."))
    return fail(ServerError::python_error("Failed to add to sys.path: " + take_error_text()));

  // This runs the application's top-level code, so sys.path has to be complete by now.
  PyRef module = PyRef::steal(PyImport_ImportModule(config.app_module.c_str()));
  if (!module) return fail(server_error_from_pyerr());
  PyRef app = PyRef::steal(PyObject_GetAttrString(module, config.app_callable.c_str()));
  if (!app) return fail(server_error_from_pyerr());
  // The configured protocol alone decides; the object is never inspected to guess it.
  auto checked = config.protocol == ProtocolType::Asgi ? check_asgi_app(app) : check_wsgi_app(app);
  if (!checked) return fail(checked.error());
  fill_py_context();
  return app;
}

Result<std::shared_ptr<AppContext>> load_app_context(const ServerConfig& config) {
  auto app = import_application(config);
  if (!app) return fail(app.error());
  // The reference is moved on because this thread no longer holds the interpreter lock.
  if (config.protocol == ProtocolType::Asgi) return start_asgi_app_context(config, std::move(*app));
  // WSGI: nothing is started and no ASGI setting is read.
  WsgiServerInfo server;
  server.tls = config.ssl_enabled;
  server.server_name = config.host;
  server.server_port = std::to_string(config.port);
  return std::shared_ptr<AppContext>(PythonAppContext::for_wsgi(std::move(*app), std::move(server)));
}

}  // namespace mervane::py
