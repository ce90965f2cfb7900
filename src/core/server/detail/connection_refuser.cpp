#include "core/server/detail/connection_refuser.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/error.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/response_plan.hpp"
#include "core/http/http_date.hpp"

namespace mervane::detail {
namespace {

using Clock = std::chrono::steady_clock;

// What a lingering client may still send before its socket is closed anyway.
constexpr std::size_t kMaxDropped = 64 * 1024;
// Descriptors kept for everything else a worker opens (logs, files, pipes, imports).
constexpr rlim_t kDescriptorReserve = 256;
constexpr std::size_t kMostLingering = 4096;

}  // namespace

std::string ConnectionRefuser::overload_answer(std::uint64_t max_connections) {
  HttpResponse response;
  engine::ResponsePlan plan;
  std::string head;
  const std::string_view body =
      engine::plan_refusal(ServerError::max_connections_reached(max_connections), nullptr, response, plan, head);
  return head.append(body);
}

std::size_t ConnectionRefuser::lingering_budget(std::uint64_t max_connections, rlim_t fd_limit) noexcept {
  if (fd_limit == RLIM_INFINITY) return kMostLingering;
  const rlim_t used = static_cast<rlim_t>(std::min<std::uint64_t>(max_connections, RLIM_INFINITY - 1)) + kDescriptorReserve;
  if (fd_limit <= used) return 0;
  return static_cast<std::size_t>(std::min<rlim_t>(fd_limit - used, kMostLingering));
}

std::size_t ConnectionRefuser::lingering_budget(std::uint64_t max_connections) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return lingering_budget(max_connections, limit.rlim_cur);
}

ConnectionRefuser::ConnectionRefuser(std::string answer, bool tls, std::size_t max_lingering,
                                     std::chrono::milliseconds linger)
    : answer_(std::move(answer)), tls_(tls), max_lingering_(max_lingering), linger_(linger) {
  constexpr std::string_view kDate = "\r\ndate: ";
  if (const std::size_t at = answer_.find(kDate); at != std::string::npos && at + kDate.size() + kHttpDateSize <= answer_.size())
    date_at_ = at + kDate.size();
}

ConnectionRefuser::~ConnectionRefuser() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

std::size_t ConnectionRefuser::lingering() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

void ConnectionRefuser::refuse(UniqueFd socket) noexcept {
  if (!socket) return;
  const int fd = socket.get();
  // What the client sent already goes first: with nothing unread, even an immediate close is an
  // orderly one.
  engine::discard_unread_input(fd);
  if (tls_) return;  // closed unanswered
  // The answer is made once; its date is the moment it is sent.
  iovec iov[3] = {{const_cast<char*>(answer_.data()), answer_.size()}, {}, {}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  if (date_at_ != 0) {
    const std::string_view date = http_date_now();
    iov[0].iov_len = date_at_;
    iov[1] = {const_cast<char*>(date.data()), date.size()};
    iov[2] = {const_cast<char*>(answer_.data()) + date_at_ + kHttpDateSize, answer_.size() - date_at_ - kHttpDateSize};
    msg.msg_iovlen = 3;
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return;  // the client has gone already
  ::shutdown(fd, SHUT_WR);

  std::lock_guard lock(mutex_);
  // The deadlines bound both lists: a socket let go early keeps its entry until its deadline.
  if (stopping_ || deadlines_.size() >= max_lingering_ || !start_thread()) return;
  const std::uint64_t id = next_id_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return;
  deadlines_.emplace_back(Clock::now() + linger_, id);
  sockets_.emplace(id, Lingering{std::move(socket)});
}

bool ConnectionRefuser::start_thread() {
  if (thread_.joinable()) return true;
  if (!epoll_) epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!wake_) wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0 && errno != EEXIST) return false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool ConnectionRefuser::drain(Lingering& l) noexcept {
  char sink[16384];
  for (;;) {
    const ssize_t n = ::recv(l.socket.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    if (n == 0) return true;  // the client closed: it has read the answer
    l.dropped += static_cast<std::size_t>(n);
    if (l.dropped > kMaxDropped) return true;
  }
}

void ConnectionRefuser::run() {
  epoll_event events[64];
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      const auto now = Clock::now();
      // A socket whose client never closes is let go at its deadline.
      while (!deadlines_.empty() && deadlines_.front().first <= now) {
        sockets_.erase(deadlines_.front().second);
        deadlines_.pop_front();
      }
      if (!deadlines_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - now);
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
      }
    }
    const int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    std::lock_guard lock(mutex_);
    for (int i = 0; i < n; ++i) {
      auto it = sockets_.find(events[i].data.u64);
      if (it == sockets_.end()) continue;  // the wake-up, or a socket already let go
      if (drain(it->second)) sockets_.erase(it);  // its deadline entry finds nothing later
    }
  }
  std::lock_guard lock(mutex_);
  sockets_.clear();
  deadlines_.clear();
}

}  // namespace mervane::detail
