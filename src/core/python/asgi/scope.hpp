// The ASGI "http" scope: a new dict per request, copied from one holding every key, interned.
//
// Interpreter lock held for everything here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/asgi/job.hpp"
#include "core/error.hpp"
#include "core/python/py_ref.hpp"

namespace mervane::py::asgi {

// Creates the base scope and the interned keys. False with a Python error set on failure.
bool init_scope_support();

// Whether this worker serves TLS (ssl_enabled): every scope then reports the scheme "https",
// as does a request the engine marked as arriving over TLS.
void set_scope_tls(bool tls) noexcept;

// A complete scope for the request. Errors: AsgiProtocolError "Invalid path encoding" (the path
// is not UTF-8 once percent-decoded), or the Python error of a failed call.
Result<PyRef> build_asgi_scope(const mervane::asgi::AsgiRequest& request);

// %XX escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view raw);

// ("localhost", 8000) without Host; ("", 80) for an empty one; a bracketed IPv6 literal keeps
// its brackets; a missing, empty, invalid or too large port gives the scheme's default: 80, or
// 443 for a request that came over TLS (`tls`).
std::pair<std::string, std::uint16_t> scope_server(const mervane::asgi::AsgiRequest& request, bool tls);

}  // namespace mervane::py::asgi
