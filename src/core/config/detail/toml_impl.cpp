// toml++ is compiled once for the whole library (TOML_HEADER_ONLY=0): this is its one
// implementation unit.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
