// The WSGI adapter: runs a WSGI application for one request and turns what it produced into an
// HttpResponse.
//
// Environ strings are "bytes-as-unicode" (PEP 3333): every byte of the request becomes the
// latin-1 character of the same value, so no request is refused for its encoding. PATH_INFO is
// percent-decoded; the raw target stays available as RAW_URI. The environ dictionary is pooled and
// reused only when the application kept no reference to it.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py {

// What the environ says about the server itself, fixed per worker.
struct WsgiServerInfo {
  bool tls = false;          // wsgi.url_scheme "https" instead of "http"
  std::string server_name;   // SERVER_NAME when the request has no Host header
  std::string server_port;   // SERVER_PORT when the request has no Host header
};

// Calls `app` (may be null: RuntimeError "WSGI app is not initialized") for `request`, whose body
// is read completely. Takes the interpreter lock itself. Errors: PythonError "{Type}: {message}"
// when the application raises (carrying its traceback); RuntimeError "start_response not called",
// "Invalid status code", "Too many response headers"; PythonTypeError "Invalid body chunk type";
// the converted exception of a failing iteration or close(). A body that goes on after its head
// fails its reads the same way, as application failures (application_failure), reported there.
Result<HttpResponse> call_wsgi_app(PyObject* app, const WsgiServerInfo& server, const HttpRequest& request);

// A new reference to the process's base environ (built on first use). Lock held.
Result<PyRef> base_wsgi_environ();

// The cached string of an environ key and of a request header's HTTP_ key. Lock held.
PyRef environ_key(std::string_view text);
PyRef http_environ_key(std::string_view lower_name);

// Counts for tests: dictionaries in the environ pool, entries of the HTTP_ key cache.
std::size_t environ_pool_size();
std::size_t http_key_cache_size();

// The pool and cache bounds.
inline constexpr std::size_t kEnvironPoolCapacity = 1024;
inline constexpr std::size_t kHttpKeyCacheCapacity = 1024;
inline constexpr std::size_t kMaxResponseHeaders = 32768;
// Items that are there already (a list's, a tuple's) are gathered before the head goes out while
// they stay within kBufferedResponseBytes and this many pieces; beyond either, and for any other
// iterable from its second item on, the rest is pulled from the application as the client reads.
inline constexpr std::size_t kBufferedResponseItems = 1024;
// Body items at least this large are handed to the engine without a copy.
inline constexpr std::size_t kShareItemBytes = 64 * 1024;

}  // namespace mervane::py
