// A wait for the client that a stopping worker cuts short: a new connection's first bytes, the
// rest of a request head, a TLS handshake. None of them has a request the worker could still
// answer, and a client that sent part of one and went silent must not hold the stop for
// worker_timeout. A replacement does not cut them: the worker still answers what comes.
//
// Unless `always`, a wait whose bytes have come by the stop is left to complete: they are read
// and looked at, and the next wait ends at once unless more has come (begin()). A TLS handshake
// is cut whatever has come: it is not a request yet.
//
// Lives in the connection's frame; on the thread of the connection's IdleConnections list.
#pragma once

#include <asio/error.hpp>

#include "core/http/engine/idle_connections.hpp"

namespace mervane::engine {

class CutAtStop {
 public:
  explicit CutAtStop(IdleConnections::Socket& socket, ssl_st* tls = nullptr, bool always = false) noexcept
      : socket_(socket), tls_(tls), always_(always), watcher_(&on_stop, this, true) {}
  CutAtStop(const CutAtStop&) = delete;
  CutAtStop& operator=(const CutAtStop&) = delete;

  // A wait begins. False when the worker has stopped already and there is nothing to read: the
  // connection ends instead of waiting.
  bool begin() noexcept {
    cut_ = false;
    if (watcher_.enter()) return true;
    return !always_ && IdleConnections::input_waiting(socket_.native_handle(), tls_);
  }
  void end() noexcept { watcher_.leave(); }
  // The stop cancelled the wait's operation: unless it completed with bytes, the connection ends
  // quietly.
  bool cut() const noexcept { return cut_; }

 private:
  static void on_stop(void* self) {
    auto& c = *static_cast<CutAtStop*>(self);
    if (!c.always_ && IdleConnections::input_waiting(c.socket_.native_handle(), c.tls_)) return;
    c.cut_ = true;
    asio::error_code ignored;
    c.socket_.cancel(ignored);
  }

  IdleConnections::Socket& socket_;
  ssl_st* tls_;
  bool always_;
  bool cut_ = false;
  IdleConnections::Watcher watcher_;
};

}  // namespace mervane::engine
