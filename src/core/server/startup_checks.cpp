/*
 * Probes the machine by briefly doing what the server will need: opening the log files, building
 * the TLS configuration and binding the port. The probes run one after another and the first error
 * ends the run. No descriptor outlives its probe, but a log file created on the way stays, even
 * when a later check fails.
 */
#include "core/server/startup_checks.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/http/engine/tls_config.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/text.hpp"

namespace mervane {
namespace {

Result<void> check_log_file(const std::optional<std::string>& path, std::string_view label) {
  // An unset or blank path, such as "  ", means no log file; the trimming serves this test only,
  // and the open below takes the path as written.
  if (!path || trim_unicode(*path).empty()) return {};
  int fd;
  do {
    // Without O_TRUNC, the lines of an existing log survive the check.
    fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(ServerError::config_error("Cannot open the " + std::string(label) + " '" + *path +
                                          "' for writing: " + os_error_text(errno)));
  }
  ::close(fd);
  return {};
}

Result<void> check_tls(const ServerConfig& c) {
  // With either path unset there is no pair to try, so this passes.
  if (!c.ssl_enabled || !c.ssl_certfile || !c.ssl_keyfile) return {};
  auto tls = build_tls_config(*c.ssl_certfile, *c.ssl_keyfile);
  if (tls) return {};
  const ServerError& e = tls.error();
  const std::string reason = e.kind() == ServerError::Kind::RuntimeError ? e.text() : e.to_string();
  return fail(ServerError::config_error("TLS certificate '" + *c.ssl_certfile + "' and key '" + *c.ssl_keyfile +
                                        "' cannot be used: " + reason));
}

}  // namespace

Result<void> check_address_free(const std::string& host, std::uint16_t port) {
  const std::string text = host + ":" + std::to_string(port);
  auto address = parse_listen_address(text);
  if (!address) return {};  // the workers report an address they cannot parse themselves
  UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Having no socket to test with proves nothing about the port, so it counts as free.
  if (!fd) return {};
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Bound, never listening: no connection can arrive at this socket in the meantime.
  if (::bind(fd.get(), address->get(), address->length) != 0 && errno == EADDRINUSE) {
    return fail(ServerError::bind_error(text, "address already in use (another process listens there)"));
  }
  return {};
}

Result<void> check_startup(const ServerConfig& c) {
  if (auto r = check_log_file(c.access_log, "access log"); !r) return r;
  if (auto r = check_log_file(c.error_log, "error log"); !r) return r;
  if (auto r = check_tls(c); !r) return r;
  return check_address_free(c.host, c.port);
}

}  // namespace mervane
