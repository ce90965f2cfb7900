/*
 * Loads the file first and validates it second, so a caller receives either a configuration that
 * passed validation or the first error.
 */
#include "core/runtime/config_reload.hpp"

#include "core/config/flat_toml.hpp"
#include "core/config/validation.hpp"

namespace mervane {

Result<ServerConfig> read_reload_config(const std::string& path) {
  auto config = load_flat_config_file(path);
  if (!config) return fail(config.error());
  if (auto valid = ensure_valid_config(*config); !valid) return fail(valid.error());
  return config;
}

}  // namespace mervane
