// The master's control socket server: one accept thread and one thread per connection.
//
// A connection: the peer-user check (control_acl_mode "same_user"), the Subscribe frame with the
// token check within 5 s, then Action and Ping frames served one after the other without a
// receive time-out (each send is bounded by 0.5 s). Actions run through execute_control_action.
// A connection that breaks a rule is closed; an Error frame goes first only for
// invalid_subscription, authentication_failed and unexpected_frame. Every failure ends only its
// own connection (logged at WARN "[Control] Client closed: {}"), never the master.
//
// One socket path, one server: the server holds an exclusive lock on "{path}.lock", with its pid
// written in it, for its whole life, and binds only while it holds it. A path whose lock another
// live server holds is refused naming that server's pid, so a second server on the host never
// takes a running server's socket over; a socket file left by a server that is gone is replaced.
// A file at the path that is not a socket is never removed. The socket accepts from the moment
// its path exists (see core/unix_listener.hpp).
//
// The accept loop ends once the master's shutdown flag is set (seen within 200 ms); connections
// that are open go on serving until the ControlServer is destroyed, which lets each finish its
// exchange in progress, ends them, joins every thread and removes the socket file and the lock
// file.
//
// Thread-safety: start and destroy from one thread; the server's own threads share only
// thread-safe state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/control/control_actions.hpp"
#include "core/error.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/runtime/worker_manager.hpp"

namespace mervane::control {

// The connection limits. The defaults are the production values; tests shorten them.
struct ControlTiming {
  std::chrono::milliseconds subscribe_timeout{5000};  // receive time-out until the Subscribe frame
  std::chrono::milliseconds send_timeout{500};        // every send of a connection
  std::chrono::milliseconds accept_poll{200};         // how often the accept loop looks at the flag
  std::chrono::milliseconds drain_wait{3000};         // destruction: time to finish an exchange
  std::size_t max_connections = 64;                   // open at once; more are closed at accept
};

class ControlServer {
 public:
  // Reads control_socket, control_socket_mode, control_acl_mode and control_auth_token once (a
  // later reload changes none of them here), binds the socket, sets its mode and starts the accept
  // thread; logs "[Control] Listening on {path}" at INFO. Errors (RuntimeError):
  // "Invalid control_acl_mode '{}': expected 'off' or 'same_user'", "Control IPC bind error: {}"
  // (the lock, "{path} is in use by another running server (PID {pid})", a file that is not a
  // socket, the socket calls, a path too long), "Failed to set control socket permissions ({octal mode}) on {path}: {}".
  // `state.config` must have control_socket set.
  static Result<std::unique_ptr<ControlServer>> start(ControlState state, SharedLogHandle log, ShutdownFlag shutdown,
                                                      ControlTiming timing = {});

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  struct Connection {
    UniqueFd fd;  // closed only after the thread has been joined, so the number is never reused early
    std::thread thread;
    bool done = false;  // guarded by the server's mutex
  };

  ControlServer() = default;
  void accept_loop();
  void serve(Connection& c);
  Result<void> run_connection(int fd);
  // Joins finished connection threads; mutex_ held.
  void reap_finished(std::unique_lock<std::mutex>& lock);

  ControlState state_;
  SharedLogHandle log_;
  ShutdownFlag shutdown_;
  ControlTiming timing_;
  std::string path_;
  std::optional<std::string> auth_token_;
  bool peer_check_ = true;
  UniqueFd lock_fd_;
  std::optional<std::pair<dev_t, ino_t>> socket_id_;  // the socket file this server made
  UniqueFd listen_fd_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread accept_thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Connection> connections_;
};

}  // namespace mervane::control
