// The class ServerConfig (bound a second time as PyServerConfig): a configuration record that
// Python code builds, edits property by property, validates and reads from or writes to a flat
// TOML file. MervaneServer shares its constructor arguments.
//
// Thread-safety: every operation runs under the interpreter lock; the object's use counter refuses
// a property write while a reader holds the object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "core/config/server_config.hpp"
#include "module/py_convert.hpp"

namespace mervane::module {

// The type object, created on first use (new reference; null with an exception on failure).
PyObject* server_config_class();

// A new ServerConfig object owning `record`; null with an exception on failure.
PyObject* new_server_config(ServerConfig record);

// Whether `o` is a ServerConfig, and its record and use counter (only for a ServerConfig).
bool is_server_config(PyObject* o);
ServerConfig& config_record(PyObject* o);
UseCounter& config_use(PyObject* o);

// Matches the 57 constructor arguments and converts them, in parameter order, into `out`
// (python_default_config() where an argument is left out or None). `function` names the
// constructor in argument-matching errors. False with the first error set.
bool config_from_arguments(PyObject* args, PyObject* kwargs, std::string_view function, ServerConfig& out);

}  // namespace mervane::module
