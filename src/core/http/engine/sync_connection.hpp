// The sync worker's connections: blocking I/O on the handler thread that serves them, and no
// thread at all while they wait for their client.
//
// A SyncConnection is served in turns. A turn runs on one handler thread until the connection ends
// or has to wait for its client with nothing buffered to work on: a kept-alive connection between
// requests, a new connection whose first bytes have not come, a head that arrived in part. The
// caller then parks it (watches fd() for input) and hands it to any free handler thread for its
// next turn once input arrives, or calls expire() at deadline(). So a few handler threads serve
// any number of kept-alive clients, and a slow client holds no thread while it is silent.
//
// The caller (a handler thread) puts a new socket in blocking mode, sets SO_RCVTIMEO and
// SO_SNDTIMEO to `worker_timeout` (when not 0) and TCP_NODELAY. It logs an error result with
// is_recoverable (core/http/engine/recoverable.hpp) choosing WARN or ERROR, unless the error was
// reported where it arose (a TLS handshake that did not complete: see tls_accept.hpp).
#pragma once

#include <chrono>
#include <memory>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/buffer_pool.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane {

// What every connection of a sync worker shares; each connection holds a reference.
struct SyncServing {
  BufferPool pool;
  HandlerContext context;
  SharedLogHandle log;
  SharedConfig config;
  RequestCounter counter;
  // Readable once the worker stops (an eventfd that stays set), -1 for never: a TLS handshake
  // under way then ends at once.
  int stopped_fd = -1;
};

class SyncConnection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Turn { Ended, Waiting };

  SyncConnection(std::shared_ptr<const SyncServing> serving, UniqueFd socket, const PeerAddress& peer);
  ~SyncConnection();
  SyncConnection(const SyncConnection&) = delete;
  SyncConnection& operator=(const SyncConnection&) = delete;

  // One turn: the TLS handshake or the HTTP/2 preface sniff and h2c check first, then the HTTP/1.x
  // keep-alive loop, calling `context.app->call_wsgi_app` for every request. Ended: the connection
  // is over and closed (client closed, or a response after which it is not kept). Waiting: it
  // waits for input, nothing of it buffered that could be served now (decrypted TLS bytes
  // included). An error ended and closed the connection (an expired socket time-out is an IoError
  // with EAGAIN). HTTP/2 is served to its end within the turn.
  Result<Turn> serve();

  // The socket to watch while Waiting.
  int fd() const noexcept;
  // When the wait ends unanswered: the idle time-out of a kept-alive connection
  // (`keepalive_timeout`, or `worker_timeout` when that is 0), the time-out of the first bytes of a
  // new connection, or the deadline of a head that arrived in part. Clock::time_point::max() for
  // none.
  Clock::time_point deadline() const noexcept;
  // Whether the turn ended in a keep-alive wait: a request was answered and nothing of the next
  // has come. Such a connection may be closed without an answer (RFC 9112 section 9.5).
  bool idle() const noexcept;
  // Whether the turn ended waiting with nothing of a request read: a new connection whose first
  // bytes have not come, or a kept-alive one between requests. A stopping worker closes it.
  bool between_requests() const noexcept;
  // The wait reached deadline(): closes the connection and returns the error that ended it, the
  // one a blocking wait would have met (over TLS before the first byte, the handshake's time-out,
  // reported already).
  ServerError expire();
  // Closes a waiting connection without an answer (the worker is stopping, or needs its place).
  // What its client sent meanwhile is read and dropped first, so the close is a FIN, never a
  // reset that could destroy a response the client has not read yet.
  void close() noexcept;

 private:
  class Http1;
  Result<Turn> enter();
  void drop() noexcept;

  std::shared_ptr<const SyncServing> serving_;
  UniqueFd socket_;  // until the TLS layer or the HTTP/1 loop takes it over
  PeerAddress peer_;
  std::unique_ptr<Http1> http1_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace mervane
