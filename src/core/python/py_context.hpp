// The process-wide cache of named Python objects ("io", "sys", "inspect", "io.BytesIO",
// "sys.stderr"), filled when the application is loaded. Thread-safe; lives until process exit.
#pragma once

#include <optional>
#include <string_view>

#include "core/python/py_ref.hpp"

namespace mervane::py {

// Stores `obj` under a copy of `name`, replacing (and releasing) any earlier object.
void py_context_put(std::string_view name, PyRef obj);

// A new reference to the object stored under `name`, or an empty PyRef. Requires the lock.
PyRef py_context_get(std::string_view name);

}  // namespace mervane::py
