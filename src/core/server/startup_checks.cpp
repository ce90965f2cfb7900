#include "core/server/startup_checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/http/engine/tls_config.hpp"
#include "core/text.hpp"

namespace mervane {
namespace {

Result<void> check_log_file(const std::optional<std::string>& path, std::string_view label) {
  if (!path || trim_unicode(*path).empty()) return {};
  int fd;
  do {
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
  std::string_view h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string numeric(h);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 && errno == EADDRINUSE;
  ::close(fd);
  if (taken) {
    return fail(ServerError::bind_error(host + ":" + std::to_string(port),
                                        "address already in use (another process listens there)"));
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
