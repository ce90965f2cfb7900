#include "core/runtime/config_reload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mervane {
namespace {

Result<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ServerError::io_error(errno));
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(ServerError::io_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<ServerConfig> read_reload_config(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(ServerError::config_error("Failed to read config: " + os_error_text(text.error().os_errno())));
  return fail(ServerError::config_error("Invalid TOML: the flat layout reader is not available"));
}

}  // namespace mervane
