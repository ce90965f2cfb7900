// The sectioned TOML layout: the hand-written configuration file read by `run --config`, with the
// tables server, workers, performance, app, logging, control and ssl. Every table and key the
// file leaves out takes this layout's default: the core defaults except backlog 8192.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/flat_toml.hpp"
#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// The file's settings, every one present: read or defaulted. The two enumerations are kept as
// written and the trimmed optional texts untrimmed until server_config_from_file.
struct ConfigFile {
  ServerConfig values;              // enumerations at their defaults, config_path unset
  std::string worker_class = "sync";  // workers.class
  std::string protocol = "wsgi";      // server.protocol
  // Entries read into a setting (config_path included).
  std::size_t known_keys = 0;
  // What was skipped, in reading order: "key 'portt' in table [server]", "table [metrics]",
  // "key 'port' outside any table".
  std::vector<std::string> unknown_keys;
};

// Parses the text as TOML and reads the seven tables; unknown tables and keys are skipped and
// listed in `unknown_keys`. Errors carry the TOML reader's message: a
// syntax error, a value of the wrong kind ("struct ServerSection" and the like for a table name
// holding a non-table), an integer out of its kind's range. Nothing is partly returned.
TextResult<ConfigFile> parse_config_file(std::string_view text);

// Maps the file onto a ServerConfig: the worker class (InvalidWorkerClass), then the protocol
// (ConfigError "Unknown protocol type: {}"); the six trimmed texts become unset when blank;
// config_path is `path`.
Result<ServerConfig> server_config_from_file(ConfigFile file, std::string_view path);

// Steps of `run --config` after its banner: read the file ("Failed to read config file '{}': {}"),
// parse it ("Failed to parse TOML: {}"), refuse a file with keys none of which is known
// ("Config file '{}' sets nothing: ..."), all ConfigError, then server_config_from_file. An
// empty file gives every default. The skipped tables and keys go to `unknown_keys` when given.
Result<ServerConfig> load_sectioned_config_file(const std::filesystem::path& path,
                                                std::vector<std::string>* unknown_keys = nullptr);

// Whether the file at `path` is written in this layout: it parses as TOML and one of the seven
// table names stands at its top level as a table (a flat file has plain keys there, `workers`
// among them as a number). False when the file cannot be read or parsed.
bool is_sectioned_config_file(const std::filesystem::path& path);

}  // namespace mervane
