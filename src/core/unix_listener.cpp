#include "core/unix_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace mervane {
namespace {

// A name beside `path` that no other caller picks: the pid and a per-process counter.
std::string temporary_name(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(::getpid()), counter.fetch_add(1));
  const std::string beside = path + suffix;
  if (beside.size() < sizeof(sockaddr_un{}.sun_path)) return beside;
  // A long path: a short name in the same directory still renames within one file system.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + suffix;
}

bool fits(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

int bind_at(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

}  // namespace

Result<int> listen_unix_socket(const std::string& path, mode_t mode, const char** stage) {
  auto failed = [&](const char* what, int err) {
    if (stage) *stage = what;
    return fail(ServerError::io_error(err));
  };
  if (!fits(path)) return failed("bind", ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("bind", errno);
  std::string name = temporary_name(path);
  if (!fits(name)) name = path;
  const bool direct = name == path;
  auto give_up = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return failed(what, err);
  };
  if (direct) ::unlink(path.c_str());  // a stale file would refuse the bind
  if (bind_at(fd, name) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("bind", err);
  }
  // Before listen(), nobody can connect: the bits are in place before anyone could use the socket.
  if (::chmod(name.c_str(), mode & 0777) != 0) return give_up("chmod");
  if (::listen(fd, SOMAXCONN) != 0) return give_up("listen");
  if (!direct && ::rename(name.c_str(), path.c_str()) != 0) return give_up("bind");
  return fd;
}

}  // namespace mervane
