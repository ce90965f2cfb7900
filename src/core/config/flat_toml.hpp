// The flat TOML layout: one top-level key per ServerConfig field, no tables. The stored and
// exchanged form of a complete configuration (ServerConfig.from_toml/to_toml, `check`, `config`,
// the master's reload and the control `config` action).
//
// 37 keys are required, nine take a default when absent, and absent optional keys stay unset
// (control_socket has no default here). Unknown keys are ignored whatever their value. The reader
// accepts the whole unsigned 64-bit range although TOML integers are signed. What the writer
// produces reads back to the same configuration.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// A reader or writer error: the message text, not yet a ServerError (callers wrap it).
template <class T>
using TextResult = std::expected<T, std::string>;

// Parses `text` as one TOML document and reads it in the flat layout. Errors: syntax errors
// (positioned: "TOML parse error at line {}, column {}", the source line, a marker, then the
// message), wrong value kinds, out-of-range integers, "unknown variant `{}`, expected {}" for the
// two enumerations and "missing field `{}`". The result never has config_path set.
TextResult<ServerConfig> parse_flat_config(std::string_view text);

// The flat text of `config`, byte for byte in key order. Fails only for a 64-bit value above
// 9223372036854775807, which a TOML integer cannot hold.
TextResult<std::string> write_flat_config(const ServerConfig& config);

// Reads and parses a flat file: ConfigError "Failed to read config: {}" or "Invalid TOML: {}";
// on success config_path is `path`.
Result<ServerConfig> load_flat_config_file(const std::filesystem::path& path);

// Writes `config` to `path` in the flat layout. The text goes to a new file beside the target,
// which then replaces the target in one rename: a failed write leaves the previous file whole.
// A symbolic link is followed (the file it names is replaced); an existing file keeps its
// permission bits, except that a configuration holding a secret (an auth token) is written to a
// file that only its owner may read or write (mode 0600, or the kept bits less the group's and
// others'). Missing parent directories are not created. Errors (ConfigError):
// "Failed to serialize: {}" (a value above 9223372036854775807; nothing is written) and
// "Failed to write config: {}" with the operating system's text.
Result<void> save_flat_config_file(const ServerConfig& config, const std::filesystem::path& path);

}  // namespace mervane
