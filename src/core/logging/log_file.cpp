#include "core/logging/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mervane {

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

LogFile open_log_file(const std::optional<std::string>& path) {
  if (!path || path->empty()) return LogFile();
  int fd;
  do {
    fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? LogFile() : LogFile(fd);
}

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void flush_log_buffer(const LogFile& file, std::string& buffer) {
  if (buffer.empty()) return;
  if (file.is_open()) write_all(file.fd(), buffer.data(), buffer.size());
  // clear() keeps the capacity, so steady traffic reuses the same storage.
  buffer.clear();
}

}  // namespace mervane
