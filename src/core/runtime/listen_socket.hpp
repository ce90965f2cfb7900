// The HTTP listening socket: parsing the configured "host:port" and binding it.
//
// The one place that binds the server's address, for whoever does it: the master for each worker
// slot, or a worker started without a socket from a master. Every socket of one server sets
// SO_REUSEADDR and SO_REUSEPORT, so that several sockets share the address and the kernel spreads
// incoming connections over them.
//
// Thread-safety: the functions keep no state.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane {

struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const noexcept { return storage.ss_family; }
  const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Parses "{host}:{port}": an IPv4 host, or an IPv6 host in square brackets; host names are not
// resolved. Errors: ConfigError "Invalid bind address: invalid socket address syntax".
Result<ListenAddress> parse_listen_address(std::string_view text);

// A listening TCP socket on `host`:`port` with a backlog of `backlog` (capped at the largest value
// listen() takes; the kernel caps it further), close-on-exec and non-blocking, SO_REUSEADDR set
// and, with `reuse_port`, SO_REUSEPORT. Errors: the ConfigError of parse_listen_address; IoError
// (socket, listen); RuntimeError "Failed to set SO_REUSEADDR: {}", "Failed to set SO_REUSEPORT:
// {}", "Failed to bind to {host}:{port}: {}".
Result<UniqueFd> bind_listen_socket(const std::string& host, std::uint16_t port, std::uint32_t backlog,
                                    bool reuse_port = true);

// Readies a listening socket for the HTTP connections it hands out. TCP_DEFER_ACCEPT: a connection
// is handed out once its first bytes have come, so the thread that accepts it finds its request
// there instead of waiting for another wake-up (a client that sends nothing is handed out after
// about a second all the same). TCP_NODELAY and, when `blocking_timeout_secs` is above 0 (the
// sync class's connections are blocking sockets), SO_RCVTIMEO and SO_SNDTIMEO of that many
// seconds: Linux copies these into each connection as its handshake completes, so a connection
// queued before the call has none of them. Call it before listen(), and again (the values may
// have changed) by each process that takes the socket over. True when every option was set: the
// connections then need no option call of their own.
bool prepare_listener_for_requests(int fd, std::uint64_t blocking_timeout_secs) noexcept;

// bind_listen_socket without the listen(): the port is taken but refuses connections until
// start_listening. Errors: those of bind_listen_socket but listen's.
Result<UniqueFd> bind_tcp_socket(const std::string& host, std::uint16_t port, bool reuse_port = true);

// listen() on a socket of bind_tcp_socket, with the backlog capped as there. Errors: IoError.
Result<void> start_listening(int fd, std::uint32_t backlog);

// The local port `fd` is bound to; 0 when it cannot be read.
std::uint16_t bound_port(int fd) noexcept;

}  // namespace mervane
