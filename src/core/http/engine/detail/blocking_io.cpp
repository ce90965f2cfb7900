/*
 * Writes to sockets with poll-bounded waits, probes them for input, and drains what a client sent
 * before a close. Both send functions end in send_all_v, which tries a non-blocking sendmsg first
 * and turns to wait_writable only when the socket is full. The two drains differ in patience:
 * discard_unread_input takes what has already arrived, while linger_before_close keeps polling
 * until a deadline. No function here closes the descriptor it is given.
 */
#include "core/http/engine/detail/blocking_io.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <limits>

namespace mervane::engine {

ServerError io_error_from_errno(int err) { return ServerError::io_error(err); }

ServerError write_zero_error() { return ServerError::io_error_message("failed to write whole buffer"); }

Result<void> send_all(int fd, std::string_view bytes, int timeout_ms) {
  // The cast is sound because sendmsg only reads the bytes; send_all_v changes the iovec, not what
  // it points to.
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  return send_all_v(fd, std::span<iovec>(&iov, 1), timeout_ms);
}

int poll_timeout_ms(std::uint64_t seconds) noexcept {
  if (seconds == 0) return -1;
  // 2000000 seconds make 2000000000 ms, which still fits an int; comparing before multiplying
  // keeps a huge value from wrapping.
  return seconds > 2000000 ? 2000000000 : static_cast<int>(seconds * 1000);
}

bool readable_now(int fd) noexcept {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

bool bytes_waiting(int fd) noexcept {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

Result<void> wait_writable(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail(io_error_from_errno(errno));
  if (ready == 0) return fail(io_error_from_errno(EAGAIN));
  // An error or hang-up on the socket also ends the wait here as success; the sendmsg that follows
  // reports the actual failure.
  return {};
}

Result<void> send_all_v(int fd, std::span<iovec> iov, int timeout_ms) {
  std::size_t first = 0;
  while (first < iov.size() && iov[first].iov_len == 0) ++first;
  // At the top of each round `first` names a slice with bytes left, so a result of 0 cannot come
  // from an empty message.
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // sendmsg rejects more than IOV_MAX slices, so a longer list goes out over several rounds.
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    // MSG_DONTWAIT: the usual case (room in the socket) costs one system call; a full socket
    // is waited on with poll under our own time-out.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto w = wait_writable(fd, timeout_ms); !w) return w;
        continue;
      }
      return fail(io_error_from_errno(errno));
    }
    if (n == 0) return fail(write_zero_error());
    auto left = static_cast<std::size_t>(n);
    // With slices of 100 and 50 bytes and n = 120, the first is passed, left becomes 20, and the
    // second resumes 20 bytes in with 30 to go.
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

void ignore_sigpipe() noexcept {
  static const bool done = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      (void)::sigaction(SIGPIPE, &ignore, nullptr);
    }
    return true;
  }();
  (void)done;
}

void discard_unread_input(int fd) noexcept {
  char sink[16384];
  // The fixed 16 rounds, 256 KiB at most, keep a client that never stops sending from holding the
  // caller here.
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void linger_before_close(int fd, int timeout_ms) noexcept {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char sink[16384];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Returning here also keeps a negative time from reaching poll, which would take it as no
    // limit.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

void set_recv_timeout(int fd, std::uint64_t seconds) noexcept {
  if (seconds == 0) return;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds > kMax ? kMax : seconds);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void set_recv_timeout_ms(int fd, std::int64_t ms) noexcept {
  // A zero timeval would switch the time-out off.
  if (ms < 1) ms = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace mervane::engine
