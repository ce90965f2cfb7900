#include "core/http/engine/detail/blocking_io.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <limits>

namespace mervane::engine {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

ServerError io_error_from_errno(int err) { return ServerError::io_error(err); }

ServerError write_zero_error() { return ServerError::io_error_message("failed to write whole buffer"); }

Result<void> send_all(int fd, std::string_view bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return send_all_v(fd, std::span<iovec>(&iov, 1));
}

Result<void> send_all_v(int fd, std::span<iovec> iov) {
  std::size_t first = 0;
  while (first < iov.size() && iov[first].iov_len == 0) ++first;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno(errno));
    }
    if (n == 0) return fail(write_zero_error());
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
    while (first < iov.size() && iov[first].iov_len == 0) ++first;
  }
  return {};
}

void set_recv_timeout(int fd, std::uint64_t seconds) noexcept {
  if (seconds == 0) return;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds > kMax ? kMax : seconds);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace mervane::engine
