#include "core/python/asgi/scope.hpp"

#include <atomic>
#include <string>

#include "core/python/py_error.hpp"
#include "core/text.hpp"

namespace mervane::py::asgi {
namespace {

enum Key { kType, kAsgi, kRootPath, kScheme, kHttpVersion, kMethod, kPath, kRawPath, kQueryString,
           kHeaders, kServer, kClient, kExtensions, kKeyCount };
constexpr const char* kKeyNames[kKeyCount] = {"type", "asgi", "root_path", "scheme", "http_version", "method",
                                              "path", "raw_path", "query_string", "headers", "server",
                                              "client", "extensions"};

// Process-wide, created once under the interpreter lock and never released. Each of g_bases holds
// every key of a scope, in scope order, the fixed ones with their values (the HTTP version and the
// scheme included: one base for each of the three versions over each scheme) and the others with
// None: a copy of it is a dict of the right size at once (CPython copies its key table whole),
// whose values are then replaced without a single insertion or resize.
PyObject* g_keys[kKeyCount] = {};
PyObject* g_bases[3][2] = {};  // [HTTP/1.0, HTTP/1.1, HTTP/2][http, https]
PyObject* g_empty_bytes = nullptr;

std::atomic<bool> g_worker_tls{false};

PyObject* bytes_of(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); }

// Sets key to a new reference (stolen); false on failure.
bool set_steal(PyObject* dict, Key k, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItem(dict, g_keys[k], value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* g_methods[9] = {};

PyObject* method_string(HttpMethod m) {
  // Created once: the nine methods come back to the same objects.
  const auto i = static_cast<std::size_t>(m);
  if (i >= 9) return PyUnicode_FromString("GET");
  if (!g_methods[i]) g_methods[i] = PyUnicode_InternFromString(std::string(method_name(m)).c_str());
  return Py_XNewRef(g_methods[i]);
}

std::optional<std::uint16_t> parse_port(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// Consecutive requests mostly come over one connection (a keep-alive client, an HTTP/2 client's
// batch of streams): the thread that builds scopes keeps the last client and server tuples
// (immutable) for the next request with the same ones, instead of formatting them again. Each is
// one tuple per thread, kept for the thread's life.
struct LastClient {
  mervane::PeerAddress peer;
  PyObject* tuple = nullptr;
};
struct LastServer {
  std::string host;
  std::uint16_t port = 0;
  PyObject* tuple = nullptr;
};
thread_local LastClient t_client;
thread_local LastServer t_server;

// A new reference to ("ip", port), or null with the error set.
PyObject* client_tuple(const mervane::PeerAddress& peer) {
  if (!t_client.tuple || !(t_client.peer == peer)) {
    const std::string ip = peer.ip_text();
    PyObject* t = Py_BuildValue("(s#H)", ip.data(), static_cast<Py_ssize_t>(ip.size()), peer.port);
    if (!t) return nullptr;
    Py_XSETREF(t_client.tuple, t);
    t_client.peer = peer;
  }
  return Py_NewRef(t_client.tuple);
}

PyObject* server_tuple(const mervane::asgi::AsgiRequest& request, bool tls) {
  auto [host, port] = scope_server(request, tls);
  if (!t_server.tuple || t_server.port != port || t_server.host != host) {
    PyObject* t = Py_BuildValue("(s#H)", host.data(), static_cast<Py_ssize_t>(host.size()), port);
    if (!t) return nullptr;
    Py_XSETREF(t_server.tuple, t);
    t_server.host = std::move(host);
    t_server.port = port;
  }
  return Py_NewRef(t_server.tuple);
}

// Fields a client sends alike on every request (its host, its user agent, what it accepts): the
// thread that builds scopes keeps the last pair of each such name, an immutable (name, value)
// tuple, and hands the same tuple to the next request that has the same value, in place of a new
// tuple and two new bytes objects. Values over kRepeatedValueMax bytes are not kept. Each tuple is
// the thread's for its life, like the client and server tuples above.
constexpr std::size_t kRepeatedValueMax = 512;
struct RepeatedField {
  std::string_view name;
  std::string value{};
  PyObject* pair = nullptr;
};
thread_local RepeatedField t_repeated[] = {{"host"},   {"user-agent"},      {"accept"},      {"accept-encoding"},
                                           {"accept-language"}, {"connection"}, {"content-type"}};

// A new reference to (name, value) as bytes, or null with the error set.
PyObject* header_pair(std::string_view name, std::string_view value) {
  RepeatedField* kept = nullptr;
  if (value.size() <= kRepeatedValueMax)
    for (RepeatedField& f : t_repeated)
      if (f.name == name) {
        if (f.pair && f.value == value) return Py_NewRef(f.pair);
        kept = &f;
        break;
      }
  PyObject* pair = PyTuple_New(2);
  PyObject* n = bytes_of(name);
  PyObject* v = bytes_of(value);
  if (!pair || !n || !v) {
    Py_XDECREF(pair);
    Py_XDECREF(n);
    Py_XDECREF(v);
    return nullptr;
  }
  PyTuple_SET_ITEM(pair, 0, n);
  PyTuple_SET_ITEM(pair, 1, v);
  if (kept) {
    Py_XSETREF(kept->pair, Py_NewRef(pair));
    kept->value.assign(value);
  }
  return pair;
}

}  // namespace

bool init_scope_support() {
  if (g_bases[0][0]) return true;
  for (int i = 0; i < kKeyCount; ++i) {
    if (g_keys[i]) continue;
    g_keys[i] = PyUnicode_InternFromString(kKeyNames[i]);
    if (!g_keys[i]) return false;
  }
  g_empty_bytes = PyBytes_FromStringAndSize("", 0);
  if (!g_empty_bytes) return false;
  PyRef base = PyRef::steal(PyDict_New());
  if (!base) return false;
  PyObject* inner = Py_BuildValue("{s:s,s:s}", "version", "3.0", "spec_version", "2.3");
  bool ok = set_steal(base, kType, PyUnicode_InternFromString("http")) && set_steal(base, kAsgi, inner) &&
            set_steal(base, kRootPath, PyUnicode_FromString("")) && PyDict_SetItem(base, g_keys[kScheme], Py_None) == 0;
  for (int k = kHttpVersion; ok && k < kKeyCount; ++k) ok = PyDict_SetItem(base, g_keys[k], Py_None) == 0;
  // All six are made before any is kept: a failure leaves none behind.
  PyRef bases[3][2];
  constexpr const char* kVersions[3] = {"1.0", "1.1", "2"};
  constexpr const char* kSchemes[2] = {"http", "https"};
  for (int v = 0; ok && v < 3; ++v)
    for (int tls = 0; ok && tls < 2; ++tls) {
      bases[v][tls] = PyRef::steal(PyDict_Copy(base));
      ok = bases[v][tls] && set_steal(bases[v][tls], kHttpVersion, PyUnicode_InternFromString(kVersions[v])) &&
           set_steal(bases[v][tls], kScheme, PyUnicode_InternFromString(kSchemes[tls]));
    }
  if (!ok) return false;
  for (int v = 0; v < 3; ++v)
    for (int tls = 0; tls < 2; ++tls) g_bases[v][tls] = bases[v][tls].release();
  return true;
}

void set_scope_tls(bool tls) noexcept { g_worker_tls.store(tls); }

std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_digit_value(raw[i + 1]), lo = hex_digit_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::pair<std::string, std::uint16_t> scope_server(const mervane::asgi::AsgiRequest& request, bool tls) {
  std::optional<std::string_view> host;
  for (const auto& h : request.headers)
    if (h.name == "host") {
      host = h.value;
      break;
    }
  if (!host) return {"localhost", 8000};
  // A host without a port names the scheme's default one.
  const std::uint16_t default_port = tls ? 443 : 80;
  std::string_view v = *host;
  if (v.empty()) return {"", default_port};
  std::string_view name = v, port;
  bool has_port = false;
  if (v.front() == '[') {
    // An IPv6 literal: the colons inside the brackets are part of the host.
    const auto close = v.find(']');
    if (close != std::string_view::npos) {
      name = v.substr(0, close + 1);
      if (close + 1 < v.size() && v[close + 1] == ':') {
        port = v.substr(close + 2);
        has_port = true;
      }
    }
  } else if (const auto colon = v.find(':'); colon != std::string_view::npos) {
    name = v.substr(0, colon);
    port = v.substr(colon + 1);
    has_port = true;
  }
  std::string host_text = is_valid_utf8(name) ? std::string(name) : std::string("localhost");
  std::uint16_t p = default_port;
  if (has_port) p = parse_port(port).value_or(default_port);
  return {std::move(host_text), p};
}

Result<PyRef> build_asgi_scope(const mervane::asgi::AsgiRequest& request) {
  const int version = request.version == HttpVersion::Http10 ? 0 : request.version == HttpVersion::Http20 ? 2 : 1;
  const bool tls = request.tls || g_worker_tls.load(std::memory_order_relaxed);
  PyRef scope = PyRef::steal(PyDict_Copy(g_bases[version][tls ? 1 : 0]));
  if (!scope) return fail(server_error_from_pyerr());
  PyObject* d = scope.get();
  // A path whose escapes do not decode to UTF-8 (/%ff) is still a path the application may answer:
  // it gets replacement characters, and raw_path keeps the bytes as sent.
  const std::string decoded = percent_decode(request.path);

  bool ok = set_steal(d, kMethod, method_string(request.method)) &&
            set_steal(d, kPath, PyUnicode_DecodeUTF8(decoded.data(), static_cast<Py_ssize_t>(decoded.size()), "replace")) &&
            set_steal(d, kRawPath, bytes_of(request.path)) &&
            (request.query ? set_steal(d, kQueryString, bytes_of(*request.query))
                           : PyDict_SetItem(d, g_keys[kQueryString], g_empty_bytes) == 0);
  if (ok) {
    PyObject* headers = PyList_New(static_cast<Py_ssize_t>(request.headers.size()));
    if (headers) {
      Py_ssize_t i = 0;
      for (const auto& [name, value] : request.headers) {
        PyObject* pair = header_pair(name, value);
        if (!pair) {
          Py_CLEAR(headers);
          break;
        }
        PyList_SET_ITEM(headers, i++, pair);
      }
    }
    ok = set_steal(d, kHeaders, headers);
  }
  if (ok) {
    ok = set_steal(d, kServer, server_tuple(request, tls)) && set_steal(d, kClient, client_tuple(request.peer)) &&
         set_steal(d, kExtensions, PyDict_New());
  }
  if (!ok) return fail(server_error_from_pyerr());
  return scope;
}

}  // namespace mervane::py::asgi
