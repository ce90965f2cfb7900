#include "core/server/detail/shared_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

namespace mervane::detail {

SharedListener::SharedListener(UniqueFd socket, std::shared_ptr<UniqueFd> wake)
    : socket_(std::move(socket)), wake_(std::move(wake)) {
  // Several threads are told of one client and all but one find none left: an accept must never
  // wait, whatever mode the socket was handed over in.
  const int flags = ::fcntl(socket_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) (void)::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
}

SharedListener::Outcome SharedListener::accept(Accepted& out, int& error) {
  // Announced before closed_ is read, and close() sets closed_ before it reads accepting_: one of
  // the two sees the other (both sequentially consistent).
  accepting_.fetch_add(1);
  if (closed_.load()) {
    accepting_.fetch_sub(1, std::memory_order_release);
    return Outcome::Closed;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int fd;
  do {
    fd = ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  const int err = errno;
  accepting_.fetch_sub(1, std::memory_order_release);
  if (fd < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK) return Outcome::None;
    error = err;
    return Outcome::Failed;
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) {
    ::close(fd);
    error = EINVAL;
    return Outcome::Failed;
  }
  out.socket.reset(fd);
  out.peer = PeerAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  return Outcome::Accepted;
}

void SharedListener::report_failure(int error) noexcept {
  failure_.store(error, std::memory_order_release);
  const std::uint64_t one = 1;
  (void)!::write(wake_->get(), &one, sizeof one);
}

void SharedListener::close() noexcept {
  if (closed_.exchange(true)) return;
  // An accept in progress ends within a system call: accept4 on a non-blocking socket.
  while (accepting_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  socket_.reset();
}

}  // namespace mervane::detail
