// Answers the connections a worker cannot take (its max_connections reached, or no handler free
// to queue them for) with "503 Service Unavailable" instead of closing them unanswered: a client
// told that the server is full can back off or go elsewhere, where a bare close looks like a
// crash.
//
// The answer is written at once (a new socket's send buffer always has room for it), without
// reading the request: its body is JSON ({"error": "Max connections reached: N"}) and it closes
// the connection. The socket then lingers: its sending side is shut, and what the client still
// sends is read and dropped until the client closes, kLingerMs pass or 64 KiB were dropped.
// Closing at once with the request unread would reset the connection, and a reset can make the
// client drop the answer before reading it.
//
// Bounded, whatever the number of clients: one thread (started with the first lingering socket)
// watches every lingering socket in one epoll set, and at most `max_lingering` refusals of the last
// linger period linger; a refusal beyond that drops what has arrived and closes at once. A TLS connection cannot be
// answered without its handshake, the work the limit exists to spare: it is closed unanswered.
//
// Thread-safe.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/runtime/unique_fd.hpp"

namespace mervane::detail {

class ConnectionRefuser {
 public:
  // `answer`: the bytes each refused connection gets; a date field in it is set to the time of
  // each sending. `tls`: connections speak TLS (none is answered). `max_lingering`: lingering
  // sockets at most (0: none lingers).
  ConnectionRefuser(std::string answer, bool tls, std::size_t max_lingering,
                    std::chrono::milliseconds linger = std::chrono::milliseconds(2000));
  // Stops the thread and closes the sockets still lingering.
  ~ConnectionRefuser();
  ConnectionRefuser(const ConnectionRefuser&) = delete;
  ConnectionRefuser& operator=(const ConnectionRefuser&) = delete;

  // Answers `socket` (accepted, in any mode) and lets it go. Never waits.
  void refuse(UniqueFd socket) noexcept;

  // Sockets lingering now.
  std::size_t lingering() const;

  // The answer of a worker limited to `max_connections`: 503 with the MaxConnectionsReached body,
  // as the HTTP/1 loops answer a refused request with no head ("connection: close").
  static std::string overload_answer(std::uint64_t max_connections);
  // How many refused sockets may linger in a worker that serves up to `max_connections` and may
  // hold `fd_limit` descriptors (RLIMIT_NOFILE): what the connections and a reserve leave, at
  // most 4096, so that lingering never starves accept of descriptors.
  static std::size_t lingering_budget(std::uint64_t max_connections, rlim_t fd_limit) noexcept;
  // The same for this process's limit.
  static std::size_t lingering_budget(std::uint64_t max_connections) noexcept;

 private:
  struct Lingering {
    UniqueFd socket;
    std::size_t dropped = 0;
  };
  void run();
  // Reads and drops what the client sent; true when the socket is done with.
  bool drain(Lingering& l) noexcept;
  bool start_thread();  // with the mutex held

  const std::string answer_;
  std::size_t date_at_ = 0;  // where the answer's date value starts (0: it has none)
  const bool tls_;
  const std::size_t max_lingering_;
  const std::chrono::milliseconds linger_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: stop

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Lingering> sockets_;  // by id, the epoll data of each
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines_;  // oldest first
  std::uint64_t next_id_ = 1;  // 0 stands for the wake eventfd
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace mervane::detail
