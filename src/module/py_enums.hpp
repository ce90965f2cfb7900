// The classes WorkerClass and ProtocolType: immutable objects holding one variant of the core
// enumeration. They compare equal to their own kind and to the integer of their variant, are
// unhashable and unordered, and read back from text case-insensitively.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "core/config/server_config.hpp"

namespace mervane::module {

// The type objects, created on first use (new references; null with an exception on failure).
PyObject* worker_class_class();
PyObject* protocol_type_class();

// The text of a worker class as the constructor and MervaneServer.set_worker_class read it
// (lower-cased by the Unicode rules); false with ValueError "WorkerClass must be 'sync' or 'async'".
bool parse_worker_class_arg(std::string_view text, WorkerClass& out);

}  // namespace mervane::module
