// The Python view of the configuration keys: the constructor parameters of ServerConfig and
// MervaneServer and the properties of ServerConfig, all derived from the one key table
// (core/config/config_keys.hpp). Python callers see a few keys in other places than the core order,
// and some 64-bit fields take only 32-bit constructor arguments; those differences are the only
// things written down here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_keys.hpp"

namespace mervane::module {

struct ConfigParam {
  std::string name;  // NUL-terminated for the argument parser
  FieldRef field;
  bool required;     // app_module and app_callable: no default, None refused
  bool u32_argument;  // a 64-bit field whose constructor argument is limited to 32 bits
};

struct ConfigProperty {
  std::string name;
  FieldRef field;
};

// The 57 constructor parameters in their positional order.
const std::vector<ConfigParam>& constructor_params();

// The 58 properties (the keys and config_path) in the order the class lists them.
const std::vector<ConfigProperty>& config_properties();

// "(app_module, app_callable, host=None, ..., protocol=..., ...)": the parameters with the
// default each shows (`...` for the two enumerations, None for the others).
std::string constructor_signature();

// What the constructors start from: the core defaults, except the two that the Python classes
// have always had of their own.
ServerConfig python_default_config();

}  // namespace mervane::module
