#include "core/python/wsgi/wsgi_adapter.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/http/app_bridge.hpp"
#include "core/python/gil.hpp"
#include "core/python/py_context.hpp"
#include "core/python/py_error.hpp"
#include "core/python/wsgi/wsgi_objects.hpp"
#include "core/text.hpp"

namespace mervane::py {
namespace {

// --- caches (all touched only with the interpreter lock held) ---------------------------------

std::mutex g_pool_mutex;
std::vector<PyObject*>* g_pool = new std::vector<PyObject*>();  // owned references, never freed

std::shared_mutex g_base_mutex;
PyObject* g_base = nullptr;  // owned, lives until exit

template <class Key>
struct KeyCache {
  std::shared_mutex mutex;
  std::map<std::string, PyObject*, std::less<>> map;  // owned references, never freed
};
KeyCache<std::string>& environ_keys() {
  static auto* c = new KeyCache<std::string>();
  return *c;
}
KeyCache<std::string>& http_keys() {
  static auto* c = new KeyCache<std::string>();
  return *c;
}

PyRef latin1(std::string_view bytes) {
  return PyRef::steal(PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr));
}

// Percent-decodes a path (CGI and PEP 3333 give PATH_INFO decoded); an escape that is not two hex
// digits is kept as it is.
std::string_view percent_decode(std::string_view in, std::string& scratch) {
  if (in.find('%') == std::string_view::npos) return in;
  scratch.clear();
  scratch.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_digit_value(in[i + 1]);
      const int lo = hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        scratch.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    scratch.push_back(in[i]);
  }
  return scratch;
}

bool set_item(PyObject* dict, std::string_view key, PyObject* value) {
  PyRef k = environ_key(key);
  return k && value != nullptr && PyDict_SetItem(dict, k, value) == 0;
}

bool set_key(PyObject* dict, PyObject* key, PyObject* value) {
  return key != nullptr && value != nullptr && PyDict_SetItem(dict, key, value) == 0;
}

// Parses the three-digit code at the start of a status text (first digit 1-9).
std::optional<std::uint16_t> status_code(std::string_view status) {
  if (status.size() < 3) return std::nullopt;
  for (int i = 0; i < 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return std::nullopt;
  }
  if (status[0] == '0') return std::nullopt;
  return static_cast<std::uint16_t>((status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0'));
}

// Splits a Host value into name and port: "[::1]:8080" gives "[::1]" and "8080"; "h:80" gives
// "h" and "80"; a value without a port gives no port.
void split_host(std::string_view host, std::string_view& name, std::optional<std::string_view>& port) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close != std::string_view::npos) {
      name = host.substr(0, close + 1);
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      return;
    }
  }
  const auto colon = host.find(':');
  if (colon == std::string_view::npos) {
    name = host;
    return;
  }
  name = host.substr(0, colon);
  port = host.substr(colon + 1);
}

// Takes a dictionary from the pool, or copies the base environ.
Result<PyRef> take_environ() {
  {
    std::lock_guard lock(g_pool_mutex);
    if (!g_pool->empty()) {
      PyObject* d = g_pool->back();
      g_pool->pop_back();
      return PyRef::steal(d);
    }
  }
  auto base = base_wsgi_environ();
  if (!base) return fail(base.error());
  PyRef copy = PyRef::steal(PyDict_Copy(*base));
  if (!copy) return fail(server_error_from_pyerr());
  return copy;
}

// Returns the environ to the pool when nothing but the adapter references it (an application or
// a framework may keep the environ, e.g. on a request object it stores); otherwise it is dropped.
void recycle_environ(PyRef environ) {
  if (!environ || Py_REFCNT(environ.get()) != 1) return;
  auto base = base_wsgi_environ();
  if (!base) return;
  PyDict_Clear(environ);
  if (PyDict_Update(environ, *base) != 0) {
    PyErr_Clear();
    return;
  }
  std::lock_guard lock(g_pool_mutex);
  if (g_pool->size() < kEnvironPoolCapacity) g_pool->push_back(environ.release());
}

struct Keys {
  PyRef method_names[9];
  PyRef protocols[4];
  PyRef http, https, empty;
  // The request keys, interned once (the environ_key cache, without its lookup per request).
  PyRef k_request_method;
  PyRef k_path_info;
  PyRef k_raw_uri;
  PyRef k_query_string;
  PyRef k_content_type;
  PyRef k_content_length;
  PyRef k_remote_addr;
  PyRef k_server_protocol;
  PyRef k_wsgi_url_scheme;
  PyRef k_server_name;
  PyRef k_server_port;
  PyRef k_wsgi_input;
};
Keys& keys() {
  static Keys* k = [] {
    auto* k = new Keys();
    const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "TRACE", "CONNECT"};
    for (int i = 0; i < 9; ++i) k->method_names[i] = PyRef::steal(PyUnicode_InternFromString(methods[i]));
    const char* protocols[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0"};
    for (int i = 0; i < 4; ++i) k->protocols[i] = PyRef::steal(PyUnicode_InternFromString(protocols[i]));
    k->http = PyRef::steal(PyUnicode_InternFromString("http"));
    k->https = PyRef::steal(PyUnicode_InternFromString("https"));
    k->empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    k->k_request_method = environ_key("REQUEST_METHOD");
    k->k_path_info = environ_key("PATH_INFO");
    k->k_raw_uri = environ_key("RAW_URI");
    k->k_query_string = environ_key("QUERY_STRING");
    k->k_content_type = environ_key("CONTENT_TYPE");
    k->k_content_length = environ_key("CONTENT_LENGTH");
    k->k_remote_addr = environ_key("REMOTE_ADDR");
    k->k_server_protocol = environ_key("SERVER_PROTOCOL");
    k->k_wsgi_url_scheme = environ_key("wsgi.url_scheme");
    k->k_server_name = environ_key("SERVER_NAME");
    k->k_server_port = environ_key("SERVER_PORT");
    k->k_wsgi_input = environ_key("wsgi.input");

    return k;
  }();
  return *k;
}

// Fills the request keys. Request header values that repeat are joined with ", " (RFC 9110
// section 5.3), cookies with "; " (HTTP/2 may split one cookie header into several).
Result<void> fill_environ(PyObject* env, const WsgiServerInfo& server, const HttpRequest& request,
                          std::shared_ptr<StreamedBody>& streamed) {
  Keys& k = keys();
  auto failed = [](std::string_view key) { return fail(ServerError::config_error("Failed to set " + std::string(key))); };
  const auto method = static_cast<std::size_t>(request.method);
  if (!set_key(env, k.k_request_method, method < 9 ? k.method_names[method].get() : k.method_names[0].get()))
    return failed("REQUEST_METHOD");
  std::string scratch;
  if (!set_key(env, k.k_path_info, latin1(percent_decode(request.path, scratch)))) return failed("PATH_INFO");
  {
    std::string raw(request.path);
    if (request.query) {
      raw += '?';
      raw += *request.query;
    }
    if (!set_key(env, k.k_raw_uri, latin1(raw))) return failed("RAW_URI");
  }
  if (request.query && !request.query->empty()) {
    if (!set_key(env, k.k_query_string, latin1(*request.query))) return failed("QUERY_STRING");
  }
  if (auto ct = request.get_header("content-type")) {
    if (!set_key(env, k.k_content_type, latin1(*ct))) return failed("CONTENT_TYPE");
  }
  // A body read before the call has its length known even when it arrived chunked or over
  // HTTP/2 without a Content-Length; one still arriving has the length its head declared, if any.
  std::optional<std::uint64_t> length;
  if (request.body) {
    length = request.body->size();
  } else if (auto cl = request.content_length()) {
    length = *cl;
  }
  if (length) {
    const std::string digits = std::to_string(*length);
    if (!set_key(env, k.k_content_length, latin1(digits))) return failed("CONTENT_LENGTH");
  }
  if (!set_key(env, k.k_remote_addr, latin1(request.peer.ip_text()))) return failed("REMOTE_ADDR");
  const auto version = static_cast<std::size_t>(request.version);
  if (!set_key(env, k.k_server_protocol, (version >= 1 && version <= 4) ? k.protocols[version - 1].get() : k.protocols[1].get()))
    return failed("SERVER_PROTOCOL");
  if (!set_key(env, k.k_wsgi_url_scheme, server.tls ? k.https.get() : k.http.get())) return failed("wsgi.url_scheme");
  std::string_view name = server.server_name;
  std::optional<std::string_view> port;
  if (auto host = request.get_header("host")) {
    split_host(*host, name, port);
    if (!port) port = server.tls ? "443" : "80";
  } else {
    port = server.server_port;
  }
  if (!set_key(env, k.k_server_name, latin1(name))) return failed("SERVER_NAME");
  if (!set_key(env, k.k_server_port, latin1(*port))) return failed("SERVER_PORT");

  for (const HeaderEntry& h : request.headers) {
    // A name with "_" would alias the dash form ("X_User" and "X-User" both give HTTP_X_USER) and
    // let a client spoof a header a proxy in front of us vouches for: such headers are dropped.
    if (h.name.find('_') != std::string_view::npos) continue;
    // Content type and length have their own keys (CGI); the HTTP_ forms must not appear.
    if (h.name == "content-type" || h.name == "content-length") continue;
    PyRef key = http_environ_key(h.name);
    if (!key) return fail(server_error_from_pyerr());
    PyObject* existing = PyDict_GetItemWithError(env, key);
    PyRef value;
    if (existing != nullptr && PyUnicode_Check(existing)) {
      PyRef sep = latin1(h.name == "cookie" ? "; " : ", ");
      PyRef tail = latin1(h.value);
      if (!sep || !tail) return fail(server_error_from_pyerr());
      PyRef head = PyRef::steal(PyUnicode_Concat(existing, sep));
      if (!head) return fail(server_error_from_pyerr());
      value = PyRef::steal(PyUnicode_Concat(head, tail));
    } else {
      value = latin1(h.value);
    }
    if (!value || PyDict_SetItem(env, key, value) != 0) return fail(ServerError::config_error("Failed to set header"));
  }

  PyRef input;
  if (request.body_reader) {
    streamed = std::make_shared<StreamedBody>(request.body_reader);
    input = new_wsgi_input(streamed);
  } else {
    input = new_wsgi_input(request.body ? *request.body : Bytes{});
  }
  if (!input) return fail(server_error_from_pyerr());
  if (!set_key(env, k.k_wsgi_input, input)) return failed("wsgi.input");
  return {};
}

// Turns the recorded status and headers into the response head.
Result<void> build_head(const StartResponseState& state, HttpResponse& response) {
  auto code = status_code(state.status);
  // The application's fault, not the client's: answered 500.
  if (!code) return fail(ServerError::runtime_error("Invalid status code"));
  response.status = *code;
  if (state.headers.size() > kMaxResponseHeaders) return fail(ServerError::runtime_error("Too many response headers"));
  response.headers.reserve(state.headers.size() + 1);
  for (const auto& [name, value] : state.headers) {
    // Repeated names (Set-Cookie) are all kept. A CR, LF or NUL would let the application inject
    // a header or split the response: the request is answered 500 instead. Other invalid pairs
    // are dropped, never sent.
    if (auto added = response.append_header(name, value); !added) return fail(std::move(added.error()));
  }
  return {};
}

// A body item as bytes for the engine. A large bytes object is shared rather than copied: it is
// immutable, and the reference it holds may be let go of on a thread without the interpreter
// lock (the release is deferred). A small one is copied, which costs less than that hand-back.
Bytes item_bytes(PyObject* item, const char* data, std::size_t n) {
  if (n < kShareItemBytes || !PyBytes_Check(item)) return Bytes::copy_of({data, n});
  auto holder = std::make_shared<const PyRef>(PyRef::borrow(item));
  return Bytes(std::move(holder), data, n);
}

// Appends one body item; PythonTypeError "Invalid body chunk type" for anything but bytes.
Result<void> add_chunk(PyObject* item, bool allow_bytearray, std::vector<Bytes>& chunks, std::size_t& total) {
  const char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_Check(item)) {
    data = PyBytes_AS_STRING(item);
    n = PyBytes_GET_SIZE(item);
  } else if (allow_bytearray && PyByteArray_Check(item)) {
    data = PyByteArray_AS_STRING(item);
    n = PyByteArray_GET_SIZE(item);
  } else {
    return fail(ServerError::python_type_error("Invalid body chunk type"));
  }
  if (n > 0) {
    chunks.push_back(item_bytes(item, data, static_cast<std::size_t>(n)));
    total += static_cast<std::size_t>(n);
  }
  return {};
}

// What collect_body leaves to stream: the iterator to go on with, when the body did not end
// within what is buffered.
struct Collected {
  PyRef rest;
};

// Collects the start of the body, leaving the iterator, when the body goes on, for the writer, who
// advances it only as fast as the client reads. Items that are there already (those of a list or
// a tuple) are collected while they fit within kBufferedResponseBytes and kBufferedResponseItems,
// so a small body leaves with its head in one write. Any other iterator (a generator) is advanced
// only to its first non-empty block: the server must not delay a block while the application
// produces the next (PEP 3333), so the head and that block go out at once. start_response may be
// called lazily from a generator, but before the first body bytes (PEP 3333).
Result<Collected> collect_body(PyObject* result, PyObject* start_response, std::vector<Bytes>& chunks) {
  const StartResponseState& state = start_response_state(start_response);
  auto need_start = [&]() -> Result<void> {
    if (!state.called) return fail(ServerError::runtime_error("start_response not called"));
    return {};
  };
  std::size_t total = 0;
  for (const Bytes& c : chunks) total += c.size();
  if (PyBytes_Check(result) || PyByteArray_Check(result)) {
    if (auto r = need_start(); !r) return fail(std::move(r.error()));
    if (auto r = add_chunk(result, true, chunks, total); !r) return fail(std::move(r.error()));
    return Collected{};
  }
  if (PyList_Check(result) || PyTuple_Check(result)) {
    if (auto r = need_start(); !r) return fail(std::move(r.error()));
    // Nothing below runs Python code, so the items may be read by index: the sequence cannot
    // change meanwhile. A long one is streamed through its iterator like any other.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(result);
    std::size_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(result, i);
      if (!PyBytes_Check(item)) return fail(ServerError::python_type_error("Invalid body chunk type"));
      bytes += static_cast<std::size_t>(PyBytes_GET_SIZE(item));
    }
    if (total + bytes <= kBufferedResponseBytes && static_cast<std::size_t>(n) <= kBufferedResponseItems) {
      for (Py_ssize_t i = 0; i < n; ++i)
        if (auto r = add_chunk(PySequence_Fast_GET_ITEM(result, i), false, chunks, total); !r) return fail(r.error());
      return Collected{};
    }
  }
  PyRef it = PyRef::steal(PyObject_GetIter(result));
  if (!it) return fail(server_error_from_pyerr());
  // A list's or tuple's iterator (Django's response iterates its list) hands out items at once.
  const bool items_there = Py_IS_TYPE(it.get(), &PyListIter_Type) || Py_IS_TYPE(it.get(), &PyTupleIter_Type);
  for (;;) {
    if (total >= kBufferedResponseBytes || chunks.size() >= kBufferedResponseItems || (!items_there && !chunks.empty())) {
      if (auto r = need_start(); !r) return fail(std::move(r.error()));
      return Collected{std::move(it)};
    }
    PyRef item = PyRef::steal(PyIter_Next(it));
    if (!item) break;
    if (auto r = add_chunk(item, false, chunks, total); !r) return fail(std::move(r.error()));
    if (!chunks.empty()) {
      if (auto r = need_start(); !r) return fail(std::move(r.error()));
    }
  }
  if (PyErr_Occurred()) return fail(server_error_from_pyerr());
  if (auto r = need_start(); !r) return fail(std::move(r.error()));
  return Collected{};
}

// Calls the result's close() (PEP 3333: once the body is over, also when it failed). Interpreter
// lock held. Returns the error of a failing close().
Result<void> close_result(PyObject* result) {
  // Most applications answer with a list: no close(), and no AttributeError made and thrown
  // away per request to find that out.
  if (PyList_CheckExact(result) || PyTuple_CheckExact(result)) return {};
  static PyObject* const name = PyUnicode_InternFromString("close");
  if (!name) return fail(server_error_from_pyerr());
  PyObject* close = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttr(result, name, &close);
#else
  const int found = _PyObject_LookupAttr(result, name, &close);
#endif
  if (found < 0) PyErr_Clear();  // as hasattr(): a failing lookup means no close()
  if (found <= 0) return {};
  PyRef closed = PyRef::steal(PyObject_CallNoArgs(close));
  Py_DECREF(close);
  if (!closed) return fail(server_error_from_pyerr());
  return {};
}

// A body of several pieces: the pieces collected before the head, then, when the body goes on,
// the application's iterator, advanced one item per piece the writer asks for (with the
// interpreter lock taken for that step only). The end of the body, a failure, or the reader's
// release (the client left and the writer gave up) closes the result and recycles the environ
// at once.
class WsgiBodyReader final : public BodyReader {
 public:
  // `method` and `path` name the request in the report of a failure of the rest of the body.
  WsgiBodyReader(std::vector<Bytes> first, PyRef result, PyRef rest, PyRef environ,
                 std::shared_ptr<StreamedBody> input, HttpMethod method = HttpMethod::GET, Bytes path = {})
      : first_(std::move(first)),
        result_(std::move(result)),
        rest_(std::move(rest)),
        environ_(std::move(environ)),
        input_(std::move(input)),
        method_(method),
        path_(std::move(path)) {}
  ~WsgiBodyReader() override {
    if (!rest_ && !result_ && !environ_ && !input_) return;
    GilGuard gil;
    finish();
  }

  Result<std::string_view> next_piece(std::span<char>) override {
    if (next_ < first_.size()) return first_[next_++].view();
    if (!rest_) return std::string_view();
    GilGuard gil;
    current_.reset();
    for (;;) {
      PyRef item = PyRef::steal(PyIter_Next(rest_));
      if (!item) {
        std::optional<ServerError> error;
        if (PyErr_Occurred()) error = server_error_from_pyerr();
        finish();
        // The head is out: the engine can only end the connection. The failure is reported here.
        if (error) return fail(application_failure(std::move(*error), method_, path_.view()));
        return std::string_view();
      }
      if (!PyBytes_Check(item)) {
        finish();
        return fail(application_failure(ServerError::python_type_error("Invalid body chunk type"), method_, path_.view()));
      }
      if (PyBytes_GET_SIZE(item.get()) == 0) continue;
      current_ = std::move(item);
      return std::string_view(PyBytes_AS_STRING(current_.get()),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(current_.get())));
    }
  }

  // Copies out of the current piece; one read never spans two pieces.
  Result<std::size_t> read(std::span<char> out) override {
    if (out.empty()) return std::size_t{0};
    if (pending_.empty()) {
      auto piece = next_piece(out);
      if (!piece) return fail(std::move(piece.error()));
      pending_ = *piece;
      if (pending_.empty()) return std::size_t{0};
    }
    const std::size_t n = std::min(out.size(), pending_.size());
    std::memcpy(out.data(), pending_.data(), n);
    pending_.remove_prefix(n);
    return n;
  }

 private:
  // Interpreter lock held.
  void finish() {
    current_.reset();
    rest_.reset();
    if (result_) {
      if (auto closed = close_result(result_); !closed) PyErr_Clear();
      result_.reset();
    }
    if (environ_) recycle_environ(std::move(environ_));
    // The request body may be read until the response ends; not after.
    if (input_) std::exchange(input_, nullptr)->detach();
  }

  std::vector<Bytes> first_;
  std::size_t next_ = 0;
  PyRef result_;
  PyRef rest_;
  PyRef environ_;
  std::shared_ptr<StreamedBody> input_;
  HttpMethod method_;
  Bytes path_;
  PyRef current_;             // the item whose bytes the last piece views
  std::string_view pending_;  // what read() has not copied out of the last piece yet
};

}  // namespace

Result<PyRef> base_wsgi_environ() {
  {
    std::shared_lock lock(g_base_mutex);
    if (g_base != nullptr) return PyRef::borrow(g_base);
  }
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return fail(ServerError::runtime_error("Failed to set wsgi.version"));
  auto put = [&](const char* key, PyObject* value) -> Result<void> {
    PyRef owned = PyRef::steal(value);
    if (!owned || !set_item(d, key, owned)) {
      PyErr_Clear();
      return fail(ServerError::runtime_error(std::string("Failed to set ") + key));
    }
    return {};
  };
  Result<void> r;
  if (r = put("wsgi.version", Py_BuildValue("(ii)", 1, 0)); !r) return fail(r.error());
  if (r = put("wsgi.url_scheme", PyUnicode_FromString("http")); !r) return fail(r.error());
  if (r = put("wsgi.multithread", PyBool_FromLong(1)); !r) return fail(r.error());
  if (r = put("wsgi.multiprocess", PyBool_FromLong(1)); !r) return fail(r.error());
  if (r = put("wsgi.run_once", PyBool_FromLong(0)); !r) return fail(r.error());
  // wsgi.input ends where the request body ends: reading it to its end is always safe.
  if (r = put("wsgi.input_terminated", PyBool_FromLong(1)); !r) return fail(r.error());
  if (r = put("SCRIPT_NAME", PyUnicode_FromString("")); !r) return fail(r.error());
  if (r = put("QUERY_STRING", PyUnicode_FromString("")); !r) return fail(r.error());
  PyRef errors = py_context_get("sys.stderr");
  if (!errors) errors = PyRef::borrow(PySys_GetObject("stderr"));
  if (errors && errors.get() != Py_None) {
    if (r = put("wsgi.errors", errors.release()); !r) return fail(r.error());
  }
  std::unique_lock lock(g_base_mutex);
  PyObject* old = std::exchange(g_base, d.clone().release());
  lock.unlock();
  Py_XDECREF(old);
  return d;
}

PyRef environ_key(std::string_view text) {
  auto& cache = environ_keys();
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.map.find(text); it != cache.map.end()) return PyRef::borrow(it->second);
  }
  PyObject* raw = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (raw == nullptr) return {};
  PyUnicode_InternInPlace(&raw);
  PyRef s = PyRef::steal(raw);
  std::unique_lock lock(cache.mutex);
  auto [it, inserted] = cache.map.try_emplace(std::string(text), nullptr);
  Py_XDECREF(it->second);
  it->second = s.clone().release();
  return s;
}

PyRef http_environ_key(std::string_view lower_name) {
  auto& cache = http_keys();
  {
    std::shared_lock lock(cache.mutex);
    if (auto it = cache.map.find(lower_name); it != cache.map.end()) return PyRef::borrow(it->second);
  }
  std::string key = "HTTP_";
  key.reserve(5 + lower_name.size());
  for (char c : lower_name) {
    if (c == '-') c = '_';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    key.push_back(c);
  }
  PyRef s = latin1(key);
  if (!s) return s;
  // Header names are chosen by clients: the cache is bounded so odd names cannot grow it forever.
  std::unique_lock lock(cache.mutex);
  if (cache.map.size() < kHttpKeyCacheCapacity) {
    auto [it, inserted] = cache.map.try_emplace(std::string(lower_name), nullptr);
    Py_XDECREF(it->second);
    it->second = s.clone().release();
  }
  return s;
}

std::size_t environ_pool_size() {
  std::lock_guard lock(g_pool_mutex);
  return g_pool->size();
}

std::size_t http_key_cache_size() {
  std::shared_lock lock(http_keys().mutex);
  return http_keys().map.size();
}

Result<HttpResponse> call_wsgi_app(PyObject* app, const WsgiServerInfo& server, const HttpRequest& request) {
  GilGuard gil;
  auto environ = take_environ();
  if (!environ) return fail(environ.error());
  // A body still arriving is readable for the length of the call, or of the response's body when
  // that streams.
  std::shared_ptr<StreamedBody> streamed;
  struct DetachInput {
    std::shared_ptr<StreamedBody>& input;
    ~DetachInput() {
      if (input) input->detach();
    }
  } detach_input{streamed};
  if (auto filled = fill_environ(*environ, server, request, streamed); !filled) {
    PyErr_Clear();
    return fail(filled.error());
  }
  PyRef start_response = new_start_response();
  if (!start_response) return fail(server_error_from_pyerr());
  if (app == nullptr) return fail(ServerError::runtime_error("WSGI app is not initialized"));

  PyObject* args[] = {environ->get(), start_response.get()};
  PyRef result = PyRef::steal(PyObject_Vectorcall(app, args, 2, nullptr));
  if (!result) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), trace = PyRef::steal(tb);
    ServerError error = ServerError::python_error(exception_text(t, v));
    error.set_traceback(traceback_text(t, v, trace));
    // The traceback holds the frames, and they hold the environ: let them go before recycling.
    trace.reset();
    v.reset();
    recycle_environ(std::move(*environ));
    return fail(std::move(error));
  }

  std::vector<Bytes> chunks = std::move(start_response_written(start_response));
  Result<Collected> collected = collect_body(result, start_response, chunks);
  if (collected && collected->rest) {
    // The body goes on: the head goes out now and the writer pulls the rest; the reader closes
    // the result and recycles the environ when the body ends or the client leaves.
    HttpResponse response;
    Result<void> head = build_head(start_response_state(start_response), response);
    start_response.reset();
    if (head) {
      response.body = StreamBody{std::make_unique<WsgiBodyReader>(
          std::move(chunks), std::move(result), std::move(collected->rest), std::move(*environ), std::move(streamed),
          request.method, request.share(request.path))};
      return response;
    }
    collected->rest.reset();
    collected = fail(std::move(head.error()));
  }
  // PEP 3333: close() is called whenever the result has one, after the body was collected and
  // also when collecting it failed.
  if (auto closed = close_result(result); !closed && collected) collected = fail(std::move(closed.error()));
  result.reset();
  Result<HttpResponse> out = [&]() -> Result<HttpResponse> {
    if (!collected) return fail(collected.error());
    HttpResponse response;
    if (auto head = build_head(start_response_state(start_response), response); !head) return fail(head.error());
    // The application's own content-length stays: the engine frames the body by it (a HEAD
    // answered with an empty body keeps the length its GET would have) or adds the body's.
    if (chunks.size() == 1) {
      response.body = FullBody{std::move(chunks.front())};
    } else if (!chunks.empty()) {
      response.body = StreamBody{std::make_unique<WsgiBodyReader>(std::move(chunks), PyRef(), PyRef(), PyRef(), nullptr)};
    }
    return response;
  }();
  start_response.reset();
  recycle_environ(std::move(*environ));
  return out;
}

}  // namespace mervane::py
