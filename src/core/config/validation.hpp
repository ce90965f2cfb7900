// Validation of a whole ServerConfig: every rule always runs, so one pass reports every problem.
// Errors refuse the configuration; warnings only inform (only the `check` command prints them).
//
// Pure function of the configuration and the file system (it reads file status, opens nothing,
// writes no log); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// Above this many workers validation warns of resource exhaustion; a master scales up to no
// more than this (or the configured count, when that is higher).
inline constexpr std::uint64_t kHighWorkerCount = 256;

struct ValidationReport {
  std::vector<std::string> errors;    // in rule order
  std::vector<std::string> warnings;  // in rule order
};

// The report (with no errors) or InvalidConfig whose reason is every error joined by "; ", in
// rule order; with an error the warnings are dropped.
Result<ValidationReport> validate_config(const ServerConfig& config);
// The outcome of validate_config without the report.
Result<void> ensure_valid_config(const ServerConfig& config);

// Path rule for log files and sockets: warns about a missing parent directory, refuses an
// existing path whose mode grants no write bit. `label` names the setting in the messages.
void check_writable_path(std::string_view path, std::string_view label, ValidationReport& report);
// The TLS and the worker-class/protocol rule groups; each adds to `report`.
void validate_ssl(const ServerConfig& config, ValidationReport& report);
void validate_compatibility(const ServerConfig& config, ValidationReport& report);

}  // namespace mervane
