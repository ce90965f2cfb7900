// The operations of the async HTTP/1 loop that differ between a plain and a TLS stream: the
// socket beneath, the TLS connection (none for a plain one) and the three ways a connection ends.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <span>

#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/tls_accept.hpp"

struct ssl_st;

namespace mervane::engine {

// Stream-specific operations, overloaded per stream type (the TLS stream adds its own).
inline IoDeadline::Socket& lowest_socket(asio::ip::tcp::socket& s) { return s.lowest_layer(); }
inline ssl_st* tls_of(asio::ip::tcp::socket&) { return nullptr; }
// Ordinary end: shut the sending side down so the client sees the response end, then close.
inline asio::awaitable<void> graceful_close(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  discard_unread_input(s.native_handle());
  s.close(ignored);
  co_return;
}
inline void abortive_close(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

// End of a connection whose client may still be sending a body nobody will read: the sending
// side goes down so the client sees the response end, then what arrives is dropped until the client
// closes, kLingerMs pass or kLingerBytes were dropped. Closing at once would
// reset the connection under a client still sending, and a reset can lose the response unread.
inline asio::awaitable<void> linger_close(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  auto live = std::make_shared<bool>(true);
  asio::steady_timer timer(s.get_executor());
  timer.expires_after(std::chrono::milliseconds(kLingerMs));
  timer.async_wait([live, &s](const asio::error_code& ec) {
    if (ec || !*live) return;
    asio::error_code e;
    s.cancel(e);
  });
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    asio::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    dropped += n;
  }
  *live = false;
  timer.cancel();
  s.close(ignored);
}

// What has arrived, read into `out` without waiting: 0 when nothing has (or the client closed,
// which the next read reports). No other read of the stream may be in flight.
inline std::size_t read_now(asio::ip::tcp::socket& s, std::span<char> out) {
  asio::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  const std::size_t n = s.read_some(asio::buffer(out.data(), out.size()), ec);
  return ec ? 0 : n;
}
inline std::size_t read_now(TlsStream& s, std::span<char> out) {
  // The socket beneath is non-blocking: a record that came in part is not waited for.
  std::size_t n = 0;
  if (ERR_peek_error() != 0) ERR_clear_error();
  if (SSL_read_ex(s.native_handle(), out.data(), out.size(), &n) == 1) return n;
  ERR_clear_error();
  return 0;
}

inline IoDeadline::Socket& lowest_socket(TlsStream& s) { return s.lowest_layer(); }
inline ssl_st* tls_of(TlsStream& s) { return s.native_handle(); }
// Ordinary end over TLS: close_notify, then the sending side down, then close. The alert goes out
// at once; the wait for the peer's own alert is a courtesy bounded to a second, so a client that
// has gone does not hold the connection.
inline asio::awaitable<void> graceful_close(TlsStream& s) {
  // A deadline whose late handler cannot reach the stream once this frame has moved on.
  auto deadline = make_io_deadline(co_await asio::this_coro::executor, s.lowest_layer());
  deadline->begin(1);
  asio::error_code ignored;
  co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  deadline->end();
  deadline->close();
  s.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  discard_unread_input(s.lowest_layer().native_handle());
  s.lowest_layer().close(ignored);
}
inline void abortive_close(TlsStream& s) {
  asio::error_code ignored;
  s.lowest_layer().close(ignored);
}
// Over TLS the graceful close already waits a while for the client and drops what it sent.
inline asio::awaitable<void> linger_close(TlsStream& s) { co_await graceful_close(s); }

}  // namespace mervane::engine
