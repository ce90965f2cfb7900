#include "core/control/control_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/codec/payload.hpp"
#include "core/control/control_frame.hpp"
#include "core/unix_listener.hpp"

namespace mervane::control {
namespace {

ServerError bind_error(const std::string& text) { return ServerError::runtime_error("Control IPC bind error: " + text); }

std::string octal(std::uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", mode);
  return buf;
}

Result<void> set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(ServerError::io_error(errno));
  return {};
}

// Compares in time that depends on the lengths only, not on where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<void> check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return fail(ServerError::runtime_error("Failed to query SO_PEERCRED: " + os_error_text(errno)));
  }
  const uid_t own = ::geteuid();
  if (cred.uid != own) {
    return fail(ServerError::runtime_error("ACL denied: peer uid " + std::to_string(cred.uid) +
                                           " does not match server uid " + std::to_string(own)));
  }
  return {};
}

using FileId = std::optional<std::pair<dev_t, ino_t>>;

FileId file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// The pid a running server wrote into the lock file it holds; 0 when there is none to read.
long holder_pid(int lock_fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 ? pid : 0;
}

bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the path's lock, with this process's pid in it, for a server that means to bind there. A
// socket file at the path belongs to a server that no longer holds the lock: it is stale and the
// bind replaces it. Anything else stays and is refused.
Result<UniqueFd> claim_path(const std::string& path) {
  const std::string lock_path = path + ".lock";
  // A server that stops removes the lock file while it holds the lock: a lock taken on a file
  // that is no longer at its path is taken again on the file that is.
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(bind_error("cannot open " + lock_path + ": " + os_error_text(errno)));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(bind_error("cannot lock " + lock_path + ": " + os_error_text(errno)));
      const long other = holder_pid(lock.get());
      return fail(bind_error(path + " is in use by another running server" +
                             (other > 0 ? " (PID " + std::to_string(other) + ")" : std::string())));
    }
    if (!same_file(lock.get(), lock_path)) continue;
    const std::string pid = std::to_string(::getpid());
    if (::ftruncate(lock.get(), 0) != 0 || ::pwrite(lock.get(), pid.data(), pid.size(), 0) < 0) {
      return fail(bind_error("cannot write " + lock_path + ": " + os_error_text(errno)));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return fail(bind_error(path + " exists and is not a socket"));
    }
    return lock;
  }
  return fail(bind_error("cannot lock " + lock_path + ": it keeps being replaced"));
}

// accept(2) failures that say nothing about the listening socket: the loop goes on.
bool transient_accept_error(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO || e == EMFILE ||
         e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

Result<std::unique_ptr<ControlServer>> ControlServer::start(ControlState state, SharedLogHandle log,
                                                            ShutdownFlag shutdown, ControlTiming timing) {
  std::unique_ptr<ControlServer> s(new ControlServer());
  struct Settings {
    std::string path;
    std::uint32_t mode;
    std::string acl;
    std::optional<std::string> token;
  };
  const Settings settings = state.config->read([](const ServerConfig& c) {
    return Settings{c.control_socket.value_or(std::string()), c.control_socket_mode, c.control_acl_mode,
                    c.control_auth_token};
  });
  if (settings.acl != "same_user" && settings.acl != "off") {
    return fail(ServerError::runtime_error("Invalid control_acl_mode '" + settings.acl +
                                           "': expected 'off' or 'same_user'"));
  }
  s->state_ = std::move(state);
  s->log_ = std::move(log);
  s->shutdown_ = std::move(shutdown);
  s->timing_ = timing;
  s->path_ = settings.path;
  s->auth_token_ = settings.token;
  s->peer_check_ = settings.acl == "same_user";

  auto lock = claim_path(s->path_);
  if (!lock) return fail(lock.error());
  s->lock_fd_ = std::move(*lock);
  const char* stage = "";
  auto listener = listen_unix_socket(s->path_, settings.mode & 0777, &stage);
  if (!listener) {
    const std::string why = os_error_text(listener.error().os_errno());
    if (std::string_view(stage) == "chmod") {
      return fail(ServerError::runtime_error("Failed to set control socket permissions (" + octal(settings.mode) +
                                             ") on " + s->path_ + ": " + why));
    }
    return fail(bind_error(why));
  }
  s->listen_fd_.reset(*listener);
  s->socket_id_ = file_id(s->path_);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(bind_error(os_error_text(errno)));
  s->wake_read_.reset(wake[0]);
  s->wake_write_.reset(wake[1]);
  try {
    s->accept_thread_ = std::thread([server = s.get()] { server->accept_loop(); });
  } catch (const std::system_error&) {
    return fail(ServerError::runtime_error("failed to spawn thread"));
  }
  emit_log(s->log_, LogLevel::Info, [&] { return "[Control] Listening on " + s->path_; });
  return s;
}

ControlServer::~ControlServer() {
  if (wake_write_) (void)!::write(wake_write_.get(), "x", 1);
  if (accept_thread_.joinable()) accept_thread_.join();

  std::list<Connection> ending;
  {
    std::unique_lock lock(mutex_);
    // Reading ends first: an exchange in progress (a shutdown command's reply, say) still goes
    // out; then whatever has not finished in time is cut off both ways.
    for (Connection& c : connections_) {
      if (!c.done) ::shutdown(c.fd.get(), SHUT_RD);
    }
    changed_.wait_for(lock, timing_.drain_wait, [&] {
      for (const Connection& c : connections_) {
        if (!c.done) return false;
      }
      return true;
    });
    for (Connection& c : connections_) {
      if (!c.done) ::shutdown(c.fd.get(), SHUT_RDWR);
    }
    ending.splice(ending.end(), connections_);
  }
  for (Connection& c : ending) {
    if (c.thread.joinable()) c.thread.join();
  }
  // The path is free for the next server: a client finds nothing there rather than a socket
  // nobody serves. A path another server has taken over since is left to it; the lock file goes
  // while its lock is still held (claim_path takes a lock on a removed file again).
  if (socket_id_ && file_id(path_) == socket_id_) ::unlink(path_.c_str());
  if (lock_fd_ && same_file(lock_fd_.get(), path_ + ".lock")) ::unlink((path_ + ".lock").c_str());
}

void ControlServer::reap_finished(std::unique_lock<std::mutex>& lock) {
  std::list<Connection> finished;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), connections_, it);
    it = next;
  }
  lock.unlock();
  for (Connection& c : finished) c.thread.join();
  lock.lock();
}

void ControlServer::accept_loop() {
  while (!shutdown_->load()) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(timing_.accept_poll.count()));
    if (ready < 0 && errno != EINTR) {
      emit_log(log_, LogLevel::Error, [&] {
        return "[Control] Control IPC failed: " +
               ServerError::runtime_error("Control IPC accept error: " + os_error_text(errno)).to_string();
      });
      break;
    }
    if (ready > 0 && fds[1].revents != 0) break;  // the server is being destroyed
    {
      std::unique_lock lock(mutex_);
      reap_finished(lock);
    }
    if (ready <= 0 || (fds[0].revents & POLLIN) == 0) continue;

    UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      const int e = errno;
      if (transient_accept_error(e)) {
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          emit_log(log_, LogLevel::Warn, [&] { return "[Control] Cannot accept a client now: " + os_error_text(e); });
          std::this_thread::sleep_for(timing_.accept_poll);
        }
        continue;
      }
      emit_log(log_, LogLevel::Error, [&] {
        return "[Control] Control IPC failed: " +
               ServerError::runtime_error("Control IPC accept error: " + os_error_text(e)).to_string();
      });
      break;
    }

    std::unique_lock lock(mutex_);
    if (connections_.size() >= timing_.max_connections) {
      lock.unlock();
      emit_log(log_, LogLevel::Warn, [&] {
        return "[Control] Refusing a client: " + std::to_string(timing_.max_connections) + " connections are open";
      });
      continue;  // `fd` closes here
    }
    Connection& c = connections_.emplace_back();
    c.fd = std::move(fd);
    try {
      c.thread = std::thread([this, &c] { serve(c); });
    } catch (const std::system_error&) {
      connections_.pop_back();
      lock.unlock();
      emit_log(log_, LogLevel::Warn, "[Control] Refusing a client: failed to spawn thread");
    }
  }
  listen_fd_.reset();  // the socket file stays until the server is destroyed
}

void ControlServer::serve(Connection& c) {
  auto outcome = run_connection(c.fd.get());
  // The peer learns of the end now; the descriptor itself is closed when the thread is joined.
  ::shutdown(c.fd.get(), SHUT_RDWR);
  if (!outcome) {
    emit_log(log_, LogLevel::Warn, [&] { return "[Control] Client closed: " + outcome.error().to_string(); });
  }
  std::lock_guard lock(mutex_);
  c.done = true;
  changed_.notify_all();
}

Result<void> ControlServer::run_connection(int fd) {
  if (auto r = set_timeout(fd, SO_RCVTIMEO, timing_.subscribe_timeout); !r) return r;
  if (auto r = set_timeout(fd, SO_SNDTIMEO, timing_.send_timeout); !r) return r;
  if (peer_check_) {
    if (auto r = check_peer(fd); !r) return r;
  }

  auto first = read_control_frame(fd);
  if (!first) return fail(first.error());
  if (first->type != static_cast<std::uint8_t>(ControlFrameType::Subscribe)) {
    (void)write_error_frame(fd, ControlError{std::string(kInvalidSubscription), std::string(kInvalidSubscriptionMessage)});
    return fail(ServerError::runtime_error("Invalid control subscribe frame"));
  }
  auto hello = decode_subscribe_request(first->payload);
  if (!hello) return fail(ServerError::runtime_error("Invalid control subscribe payload: " + hello.error().text()));
  if (auth_token_) {
    if (!hello->auth_token) return fail(ServerError::runtime_error("Missing auth token in control subscribe request"));
    if (!same_token(*hello->auth_token, *auth_token_)) {
      (void)write_error_frame(fd, ControlError{std::string(kAuthenticationFailed), std::string(kAuthenticationFailedMessage)});
      return fail(ServerError::runtime_error(std::string(kAuthenticationFailedMessage)));
    }
  }
  if (auto r = write_subscribed(fd); !r) return r;
  // A subscribed client may stay idle as long as it likes.
  if (auto r = set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(0)); !r) return r;

  while (true) {
    auto frame = read_control_frame(fd);
    if (!frame) {
      if (is_end_of_stream(frame.error())) return {};
      return fail(frame.error());
    }
    switch (static_cast<ControlFrameType>(frame->type)) {
      case ControlFrameType::Action: {
        auto request = decode_request(frame->payload);
        if (!request) {
          return fail(ServerError::runtime_error("Invalid control action request payload: " + request.error().text()));
        }
        if (auto r = write_action_response(fd, execute_control_action(std::move(*request), state_)); !r) return r;
        break;
      }
      case ControlFrameType::Ping:
        if (frame->payload.size() < kPingBytes) {
          return fail(ServerError::runtime_error("Invalid control ping payload: " + std::string(codec::kUnexpectedEnd)));
        }
        if (auto r = write_pong(fd, frame->payload); !r) return r;
        break;
      case ControlFrameType::Pong:
        break;
      default:
        (void)write_error_frame(fd, ControlError{std::string(kUnexpectedFrame), std::string(kUnexpectedFrameMessage)});
        return {};
    }
  }
}

}  // namespace mervane::control
