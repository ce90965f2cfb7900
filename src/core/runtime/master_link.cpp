/*
 * Connects a worker process to the master that spawned it. The worker takes its listening socket,
 * notice socket and master pid from environment variables in adopt_inherited_link(), which must
 * run before notify_master() can send anything. Notices travel as one text datagram each, built by
 * encode_worker_notice() and read back by parse_worker_notice() when the master drains its end
 * with take(). stop_when_master_exits() turns the master's death into a SIGTERM to the worker
 * itself.
 */
#include "core/runtime/master_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/runtime/listen_socket.hpp"

namespace mervane {
namespace {

// Room for an error and its Python traceback.
constexpr std::size_t kMaxNoticeText = 16384;
// The trailing space is part of each prefix: the parser strips it together with the word, and
// from_chars would not skip it before the pid.
constexpr std::string_view kReady = "ready ";
constexpr std::string_view kRetiring = "retiring ";
constexpr std::string_view kFailed = "failed ";
constexpr std::string_view kCut = "cut ";

// Stays -1 until a notice socket is adopted; notify_master() returns false until then.
std::atomic<int> g_notify_fd{-1};

// The whole of environment variable `name` as a number of at least `least`.
template <class T>
std::optional<T> env_number(const char* name, T least) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  T n{};
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, n);
  // The number must fill the whole text, so "7x" and an empty value are refused, as is one that
  // overflows T.
  if (ec != std::errc{} || at != end || n < least) return std::nullopt;
  return n;
}

std::optional<int> env_fd(const char* name) { return env_number<int>(name, 0); }

// False as well when fd is closed or is no socket, which lets the caller test a descriptor number
// it only knows from the environment.
bool socket_option(int fd, int option, int want) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &len) == 0 && value == want;
}

// An inherited descriptor had to survive exec to get here; with the flag back on, programs the
// worker executes do not receive it.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// Pid 4242 gives "ready 4242", "cut 4242 3" for a count of 3, or "failed 4242 " followed by the
// error text. A change of format has to be matched in parse_worker_notice().
std::string encode_worker_notice(const WorkerNotice& notice) {
  if (notice.kind == WorkerNotice::Kind::Ready) return std::string(kReady) + std::to_string(notice.pid);
  if (notice.kind == WorkerNotice::Kind::Retiring) return std::string(kRetiring) + std::to_string(notice.pid);
  if (notice.kind == WorkerNotice::Kind::Cut)
    return std::string(kCut) + std::to_string(notice.pid) + " " + std::to_string(notice.count);
  std::string out = std::string(kFailed) + std::to_string(notice.pid) + " ";
  // Longer text is cut at kMaxNoticeText bytes, so that the datagram fits the buffer in take(),
  // whose 64 spare bytes hold the prefix and pid.
  out.append(notice.text, 0, kMaxNoticeText);
  return out;
}

std::optional<WorkerNotice> parse_worker_notice(std::string_view datagram) {
  WorkerNotice n;
  if (datagram.starts_with(kReady)) {
    n.kind = WorkerNotice::Kind::Ready;
    datagram.remove_prefix(kReady.size());
  } else if (datagram.starts_with(kRetiring)) {
    datagram.remove_prefix(kRetiring.size());
  } else if (datagram.starts_with(kFailed)) {
    n.kind = WorkerNotice::Kind::Failed;
    datagram.remove_prefix(kFailed.size());
  } else if (datagram.starts_with(kCut)) {
    n.kind = WorkerNotice::Kind::Cut;
    datagram.remove_prefix(kCut.size());
  } else {
    return std::nullopt;
  }
  auto [at, ec] = std::from_chars(datagram.data(), datagram.data() + datagram.size(), n.pid);
  if (ec != std::errc{} || n.pid <= 0) return std::nullopt;
  // What follows the pid decides validity: "ready 42" leaves nothing and passes, while "ready 42x"
  // leaves "x" and is refused.
  datagram.remove_prefix(static_cast<std::size_t>(at - datagram.data()));
  switch (n.kind) {
    case WorkerNotice::Kind::Ready:
    case WorkerNotice::Kind::Retiring:
      if (!datagram.empty()) return std::nullopt;
      return n;
    case WorkerNotice::Kind::Failed:
      if (!datagram.starts_with(' ')) return std::nullopt;
      n.text = std::string(datagram.substr(1));
      return n;
    case WorkerNotice::Kind::Cut: {
      if (!datagram.starts_with(' ')) return std::nullopt;
      datagram.remove_prefix(1);
      const char* end = datagram.data() + datagram.size();
      auto [last, error] = std::from_chars(datagram.data(), end, n.count);
      // For "cut 42 3" the rest is "3" and count becomes 3; a missing count or trailing characters
      // void the notice.
      if (error != std::errc{} || last != end || datagram.empty()) return std::nullopt;
      return n;
    }
  }
  return std::nullopt;
}

Result<NoticeChannel> NoticeChannel::open() {
  int fds[2];
  // Datagrams keep their boundaries, so one recv() yields one whole notice. Non-blocking mode is
  // what lets take() stop once the socket is drained.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    return fail(ServerError::io_error(errno));
  NoticeChannel c;
  c.master_.reset(fds[0]);
  c.worker_.reset(fds[1]);
  return c;
}

bool NoticeChannel::wait(std::chrono::milliseconds timeout) const {
  pollfd p{master_.get(), POLLIN, 0};
  // An interrupted or failed poll also counts as nothing waiting.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::vector<WorkerNotice> NoticeChannel::take() const {
  std::vector<WorkerNotice> notices;
  char buf[kMaxNoticeText + 64];
  for (;;) {
    const ssize_t n = ::recv(master_.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return notices;
    }
    // A datagram that does not parse is skipped, and the ones behind it are still read.
    if (auto notice = parse_worker_notice(std::string_view(buf, static_cast<std::size_t>(n)))) {
      notices.push_back(std::move(*notice));
    }
  }
}

namespace {

// Waits until the master's socket `fd` listens. The master opens its slots only once every
// worker of its start has been spawned, which takes it milliseconds while this process has its
// interpreter to start; should the master still not have done so after a while, the worker
// opens the socket itself rather than never serving.
void await_listening(int fd, std::uint32_t backlog) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The socket is shared with the master, so the master's listen() shows up here without any
  // message.
  while (!socket_option(fd, SO_ACCEPTCONN, 1)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)start_listening(fd, backlog);
      return;
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace

InheritedLink adopt_inherited_link(std::uint32_t backlog) {
  InheritedLink link;
  // A number in the environment may name some other descriptor, so it is adopted only if it is a
  // bound IPv4 or IPv6 stream socket. Otherwise link.listener is left unset.
  if (auto fd = env_fd(kListenFdEnv); fd && socket_option(*fd, SO_TYPE, SOCK_STREAM) &&
                                      (socket_option(*fd, SO_DOMAIN, AF_INET) || socket_option(*fd, SO_DOMAIN, AF_INET6)) &&
                                      bound_port(*fd) != 0) {
    set_cloexec(*fd);
    await_listening(*fd, backlog);
    link.listener.reset(*fd);
  }
  if (auto fd = env_fd(kNotifyFdEnv); fd && socket_option(*fd, SO_TYPE, SOCK_DGRAM)) {
    set_cloexec(*fd);
    g_notify_fd.store(*fd);
  }
  // A pid below 2 is ignored, leaving master_pid at its initial value.
  if (auto pid = env_number<pid_t>(kMasterPidEnv, 2)) link.master_pid = *pid;
  return link;
}

std::optional<std::uint64_t> inherited_worker_count() { return env_number<std::uint64_t>(kWorkerCountEnv, 1); }

void stop_when_master_exits(pid_t master) {
  // A pidfd names that very process: a pid reused after the master's exit is never taken for it.
  const int fd = ::pidfd_open(master, 0);
  if (fd < 0) {
    // The master has already exited, so the stop is requested right away.
    if (errno == ESRCH) {
      ::kill(::getpid(), SIGTERM);
      return;
    }
    // No pidfd (an old kernel, no descriptor left): the kernel's parent-death signal, which is
    // as good when the master spawned this process itself, as it does.
    if (::getppid() == master) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != master) ::kill(::getpid(), SIGTERM);  // it died meanwhile
    }
    return;
  }
  // A pidfd becomes readable when its process exits, so this thread sleeps without a timeout until
  // then. It is detached and owns fd.
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

bool notify_master(WorkerNotice::Kind kind, std::string_view text, std::uint64_t count) {
  const int fd = g_notify_fd.load();
  if (fd < 0) return false;
  const std::string datagram = encode_worker_notice(WorkerNotice{kind, ::getpid(), std::string(text), count});
  ssize_t n;
  do {
    // MSG_DONTWAIT makes a full socket drop the notice instead of stalling the worker, and
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. The caller sees either as false.
    n = ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(datagram.size());
}

}  // namespace mervane
