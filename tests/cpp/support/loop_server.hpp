// What the C++ test server and the HTTP/1 benchmark servers share: a listening socket on a
// loopback port of the kernel's choosing, and the start of the real sync worker on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/server/sync_worker.hpp"

namespace mervane::testing {

// A listening socket on 127.0.0.1 and its port; -1 when it cannot be had.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return l;
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    ::close(l.fd);
    l.fd = -1;
    return l;
  }
  l.port = ntohs(sa.sin_port);
  return l;
}

// The sync worker with `threads` handler threads on `listen_fd`, which it takes over; per-worker
// metrics are off, as no master collects them.
inline SyncWorkerStart sync_worker_start(ServerConfig config, int threads, const HandlerContext& context,
                                         SharedLogHandle log, BufferPool pool, int listen_fd) {
  config.sync_handler_threads = static_cast<std::uint64_t>(threads);
  config.metrics_workers_enabled = false;
  SyncWorkerStart start;
  start.handler = context;
  start.app = context.app;
  start.config = std::make_shared<const ServerConfig>(std::move(config));
  start.log = std::move(log);
  start.buffers = std::move(pool);
  start.listener = UniqueFd(listen_fd);
  return start;
}

}  // namespace mervane::testing
