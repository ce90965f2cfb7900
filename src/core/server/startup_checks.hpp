// What a master checks before it starts anything: the settings that validation accepts but that
// cannot work on this machine right now. Each would otherwise start a server that looks healthy
// and silently does less than it was asked to (no log lines, a reset for every TLS connection, or
// half the traffic of a port served by another program).
//
// Thread-safety: a pure function of the configuration and the system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

// Checks, in this order, and returns the first failure:
//   - each access or error log that is set opens for appending (it is created when missing):
//     ConfigError "Cannot open the access log '{path}' for writing: {system error}" (or "error log");
//   - with TLS enabled, the certificate and key load and belong together:
//     ConfigError "TLS certificate '{cert}' and key '{key}' cannot be used: {reason}";
//   - no other socket listens on host:port (see check_address_free).
Result<void> check_startup(const ServerConfig& config);

// Binds host:port once without SO_REUSEPORT (with SO_REUSEADDR, so a connection of an earlier
// run in TIME_WAIT does not count) and closes it again. Workers bind with SO_REUSEPORT, which
// would let them share the port with another server silently. Errors: BindError with the
// address and "address already in use (another process listens there)"; any other bind failure
// is left for the workers to report, and so is an address that parse_listen_address refuses.
Result<void> check_address_free(const std::string& host, std::uint16_t port);

}  // namespace mervane
