/*
 * Makes TCP listeners from a numeric host and port: the text is parsed, a socket is created and
 * bound, and listening starts as a separate step, so a caller can hold a bound port before
 * connections are taken. Host names are not looked up, since inet_pton accepts literal addresses
 * only. Request options go on the listener itself, from which Linux hands them down to accepted
 * sockets.
 */
#include "core/runtime/listen_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace mervane {

Result<ListenAddress> parse_listen_address(std::string_view text) {
  const auto invalid = [] { return fail(ServerError::config_error("Invalid bind address: invalid socket address syntax")); };
  std::string_view host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The size test comes before the index, so text ending in "]" is refused without reading past
    // its end. "[::1]:80" splits into "::1" and "80".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told
    // apart.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits make at most 99999, so the sum below cannot overflow before the range check. Port
  // 0 passes, and bind then lets the kernel choose one.
  if (port_text.empty() || port_text.size() > 5) return invalid();
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return invalid();
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return invalid();
  // inet_pton needs a terminating null, which a view into the middle of the text does not have.
  const std::string host_text(host);
  ListenAddress a;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (::inet_pton(AF_INET6, host_text.c_str(), &sa->sin6_addr) != 1) return invalid();
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (::inet_pton(AF_INET, host_text.c_str(), &sa->sin_addr) != 1) return invalid();
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof(sockaddr_in);
  }
  return a;
}

Result<UniqueFd> bind_tcp_socket(const std::string& host, std::uint16_t port, bool reuse_port) {
  // A bracketed IPv6 host is written as configured; the text is the one the errors quote.
  const std::string text = host + ":" + std::to_string(port);
  auto address = parse_listen_address(text);
  if (!address) return fail(address.error());
  // Setting close-on-exec at creation leaves no gap in which another thread's exec could inherit
  // the socket. Being non-blocking, accept returns EAGAIN when no connection is waiting.
  UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(ServerError::io_error(errno));
  const int one = 1;
  // Both reuse options must be set before bind, which is where the kernel checks the address for
  // conflicts.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(ServerError::runtime_error("Failed to set SO_REUSEADDR: " + os_error_text(errno)));
  if (reuse_port && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return fail(ServerError::runtime_error("Failed to set SO_REUSEPORT: " + os_error_text(errno)));
  if (::bind(fd.get(), address->get(), address->length) != 0)
    return fail(ServerError::runtime_error("Failed to bind to " + text + ": " + os_error_text(errno)));
  return fd;
}

Result<void> start_listening(int fd, std::uint32_t backlog) {
  // listen takes an int; without the cap, a backlog above INT_MAX would turn negative in the cast.
  if (::listen(fd, static_cast<int>(backlog > INT_MAX ? INT_MAX : backlog)) != 0) return fail(ServerError::io_error(errno));
  return {};
}

Result<UniqueFd> bind_listen_socket(const std::string& host, std::uint16_t port, std::uint32_t backlog,
                                    bool reuse_port) {
  auto fd = bind_tcp_socket(host, port, reuse_port);
  if (!fd) return fd;
  if (auto r = start_listening(fd->get(), backlog); !r) return fail(r.error());
  return fd;
}

bool prepare_listener_for_requests(int fd, std::uint64_t blocking_timeout_secs) noexcept {
  // Deferring accept until data arrives is only an optimisation, so its failure does not affect
  // the returned result.
  const int defer_secs = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_secs, sizeof defer_secs);
  const int one = 1;
  bool all = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  if (blocking_timeout_secs > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(blocking_timeout_secs, INT_MAX));
    // The call stands before "&& all", so each timeout is attempted even when an earlier option
    // failed.
    all = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 && all;
    all = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 && all;
  }
  return all;
}

// Asks the kernel, so a socket bound to port 0 reports the port it was really given; 0 means the
// query failed or the socket is not an IP one.
std::uint16_t bound_port(int fd) noexcept {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace mervane
