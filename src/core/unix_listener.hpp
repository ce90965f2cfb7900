// A listening Unix stream socket that accepts from the moment its path exists.
//
// bind(2) creates the socket file before listen(2) runs, and a client that finds the file in
// between is refused (ECONNREFUSED). So the socket is bound under a temporary name beside the
// path, given its permission bits, made to listen, and only then renamed into place: whoever sees
// the path can connect. The rename replaces whatever was at the path (a stale socket file of an
// earlier run, typically); callers that must not replace something check first.
//
// Thread-safety: the function keeps no state.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace mervane {

// Returns the listening socket's descriptor (close-on-exec, non-blocking; the caller owns it),
// listening with the system's largest backlog, its file at `path` with mode `mode` & 0777. When
// the temporary name would not fit a socket address the socket is bound at `path` directly (and
// made to listen right after). Errors: IoError of socket, bind, chmod, listen or rename, or
// ENAMETOOLONG for a path that does not fit a socket address; nothing is left at either name.
// `stage` (optional) receives what failed: "bind", "chmod" or "listen".
Result<int> listen_unix_socket(const std::string& path, mode_t mode, const char** stage = nullptr);

}  // namespace mervane
