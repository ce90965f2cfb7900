#include "core/http/engine/tls_accept.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/detail/cut_at_stop.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/tls_config.hpp"

namespace mervane {
namespace {

// How far the peer got before it left, for the line that says so: the bytes it sent (none for a
// bare connect, a few for a hello cut short).
std::string peer_left_text(SSL* ssl, bool reset) {
  BIO* in = SSL_get_rbio(ssl);
  const std::uint64_t got = in != nullptr ? BIO_number_read(in) : 0;
  std::string text = reset ? "the peer reset the connection " : "the peer closed the connection ";
  text += got == 0 ? "before sending anything" : "after " + std::to_string(got) + " bytes";
  return text;
}

bool is_peer_reset(int e) noexcept { return e == ECONNRESET || e == ECONNABORTED || e == EPIPE; }

}  // namespace

ServerError report_handshake_end(const SharedLogHandle& log, const PeerAddress& peer, HandshakeEnd end,
                                 std::string what) {
  const bool left = end == HandshakeEnd::PeerLeft;
  emit_log(log, left ? LogLevel::Debug : LogLevel::Warn, [&] {
    return "[Worker] TLS handshake with " + peer.to_string() + (left ? " not completed: " : " failed: ") + what;
  });
  ServerError error = ServerError::runtime_error("TLS handshake failed: " + what);
  error.set_reported();
  return error;
}

std::uint64_t tls_handshake_seconds(const ServerConfig& config) noexcept {
  return config.worker_timeout != 0 ? config.worker_timeout : 30;
}

std::string handshake_timeout_text(const ServerConfig& config) {
  return "timed out after " + std::to_string(tls_handshake_seconds(config)) + " s";
}

Result<void> check_tls_settings(const ServerConfig& config) {
  if (!config.ssl_certfile) return fail(ServerError::config_error("ssl_certfile is required"));
  if (!config.ssl_keyfile) return fail(ServerError::config_error("ssl_keyfile is required"));
  return {};
}

asio::awaitable<Result<std::unique_ptr<TlsStream>>> accept_tls(asio::ip::tcp::socket socket,
                                                               const ServerConfig& config, const SharedLogHandle& log,
                                                               const PeerAddress& peer) {
  auto close = [&socket] {
    asio::error_code ignored;
    socket.close(ignored);
  };
  if (auto checked = check_tls_settings(config); !checked) {
    close();
    co_return fail(std::move(checked.error()));
  }
  auto tls = build_tls_config(*config.ssl_certfile, *config.ssl_keyfile);
  if (!tls) {
    close();
    co_return fail(std::move(tls.error()));
  }
  // The SSL object holds its own reference to the shared SSL_CTX.
  ERR_clear_error();
  SSL* ssl = SSL_new((*tls)->native());
  if (ssl == nullptr) {
    close();
    co_return fail(ServerError::runtime_error("TLS accept failed: " + tls_error_text("cannot create the TLS state")));
  }
  auto stream = std::make_unique<TlsStream>(std::move(socket), ssl);

  // The deadline's handler holds nothing of this frame: one that fires as the handshake ends
  // cannot touch the connection after it has moved on.
  auto deadline = engine::make_io_deadline(co_await asio::this_coro::executor, stream->lowest_layer());
  // A handshake under way when the worker stops ends at once: it carries no request yet.
  engine::CutAtStop cut(stream->lowest_layer(), nullptr, true);
  if (!cut.begin()) {
    deadline->close();
    asio::error_code ignored;
    stream->next_layer().close(ignored);
    co_return std::unique_ptr<TlsStream>();
  }
  deadline->begin(tls_handshake_seconds(config));
  asio::error_code ec;
  co_await stream->async_handshake(TlsStream::server, asio::redirect_error(asio::use_awaitable, ec));
  cut.end();
  const bool timed_out = deadline->end();
  deadline->close();
  if (ec && cut.cut()) {
    asio::error_code ignored;
    engine::discard_unread_input(stream->lowest_layer().native_handle());
    stream->next_layer().close(ignored);
    co_return std::unique_ptr<TlsStream>();
  }
  if (ec) {
    Result<std::unique_ptr<TlsStream>> failed;
    if (timed_out) {
      failed = fail(report_handshake_end(log, peer, HandshakeEnd::TimedOut, handshake_timeout_text(config)));
    } else if (engine::peer_ended(ec)) {
      const bool reset = ec != asio::error::eof && ec != asio::ssl::error::stream_truncated;
      failed = fail(report_handshake_end(log, peer, HandshakeEnd::PeerLeft,
                                         peer_left_text(stream->native_handle(), reset)));
    } else if (ec.category() == asio::error::get_ssl_category()) {
      failed = fail(report_handshake_end(log, peer, HandshakeEnd::Refused, ec.message()));
    } else {
      // Not the peer's doing: the caller logs it as the error it is.
      failed = fail(ServerError::runtime_error("TLS accept failed: " + ec.message()));
    }
    asio::error_code ignored;
    stream->next_layer().close(ignored);
    co_return failed;
  }
  co_return stream;
}

std::string_view alpn_of(TlsStream& stream) noexcept { return negotiated_alpn(stream.native_handle()); }

BlockingTls::~BlockingTls() {
  // No close_notify: the connection ends by closing the socket.
  SSL_free(ssl_);
  ::close(fd_);
}

std::string_view BlockingTls::alpn() const noexcept { return negotiated_alpn(ssl_); }

Result<std::size_t> BlockingTls::read(char* out, std::size_t max) {
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_, out, max, &n) == 1) return n;
    const int err = SSL_get_error(ssl_, 0);
    switch (err) {
      case SSL_ERROR_ZERO_RETURN: return std::size_t{0};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // On a blocking socket this is an expired SO_RCVTIMEO (OpenSSL retries everything else).
        return fail(ServerError::io_error(EAGAIN));
      case SSL_ERROR_SYSCALL: {
        const int e = errno;
        if (ERR_peek_error() == 0 && e == 0) return fail(ServerError::io_error_message("unexpected end of file"));
        if (e == EINTR) continue;
        if (e != 0) return fail(ServerError::io_error(e));
        return fail(ServerError::io_error_message(tls_error_text("TLS read failed")));
      }
      case SSL_ERROR_SSL:
        // OpenSSL 3 reports a TCP close without close_notify as an SSL error.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return fail(ServerError::io_error_message("unexpected end of file"));
        }
        return fail(ServerError::io_error_message(tls_error_text("TLS read failed")));
      default: return fail(ServerError::io_error_message(tls_error_text("TLS read failed")));
    }
  }
}

Result<void> BlockingTls::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    const int err = SSL_get_error(ssl_, 0);
    // On a blocking socket: an expired SO_SNDTIMEO.
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return fail(ServerError::io_error(EAGAIN));
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (err == SSL_ERROR_SYSCALL && errno != 0) return fail(ServerError::io_error(errno));
    return fail(ServerError::io_error_message(tls_error_text("TLS write failed")));
  }
  return {};
}

Result<std::unique_ptr<BlockingTls>> accept_tls_blocking(int fd, const ServerConfig& config, const SharedLogHandle& log,
                                                         const PeerAddress& peer, int stopped_fd) {
  auto refuse = [fd](ServerError e) -> Result<std::unique_ptr<BlockingTls>> {
    ::close(fd);
    return fail(std::move(e));
  };
  if (auto checked = check_tls_settings(config); !checked) return refuse(std::move(checked.error()));
  auto tls = build_tls_config(*config.ssl_certfile, *config.ssl_keyfile);
  if (!tls) return refuse(std::move(tls.error()));
  ERR_clear_error();
  SSL* ssl = SSL_new((*tls)->native());
  if (ssl == nullptr) return refuse(ServerError::runtime_error("TLS error: " + tls_error_text("cannot create")));
  auto conn = std::make_unique<BlockingTls>(ssl, fd);  // owns the socket from here on
  // A sync handler thread serves HTTP/1.x only: offering "h2" would have h2-capable clients
  // (every browser) negotiate a protocol that is then refused.
  offer_http1_only(ssl);
  if (SSL_set_fd(ssl, fd) != 1)
    return fail(ServerError::runtime_error("TLS error: " + tls_error_text("cannot attach the socket")));

  // One deadline for the whole handshake: the socket's receive time-out would bound each read,
  // but not a client that trickles bytes.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tls_handshake_seconds(config));
  // Not the peer's doing: the caller logs it as the error it is.
  auto failed = [&](std::string why) -> Result<std::unique_ptr<BlockingTls>> {
    return fail(ServerError::runtime_error("TLS handshake failed: " + why));
  };
  auto ended = [&](HandshakeEnd end, std::string what) -> Result<std::unique_ptr<BlockingTls>> {
    return fail(report_handshake_end(log, peer, end, std::move(what)));
  };
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rv = SSL_accept(ssl);
    const int sys = errno;
    if (rv == 1) break;
    const int err = SSL_get_error(ssl, rv);
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (sys == 0 || is_peer_reset(sys)) return ended(HandshakeEnd::PeerLeft, peer_left_text(ssl, sys != 0));
      return failed(ServerError::io_error(sys).to_string());
    } else if (err == SSL_ERROR_ZERO_RETURN ||
               (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      // OpenSSL 3 reports a TCP close without close_notify as an SSL error.
      ERR_clear_error();
      return ended(HandshakeEnd::PeerLeft, peer_left_text(ssl, false));
    } else {
      return ended(HandshakeEnd::Refused, tls_error_text("TLS protocol error"));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ended(HandshakeEnd::TimedOut, handshake_timeout_text(config));
    // The worker's stop ends a handshake at once: it carries no request yet.
    pollfd p[2] = {{fd, events, 0}, {stopped_fd, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(p, stopped_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ended(HandshakeEnd::TimedOut, handshake_timeout_text(config));
    if (ready < 0) return failed(ServerError::io_error(errno).to_string());
    if (stopped_fd >= 0 && p[1].revents != 0) {
      // Read and dropped first: a close with unread bytes would be a reset.
      ::shutdown(fd, SHUT_WR);
      engine::discard_unread_input(fd);
      return std::unique_ptr<BlockingTls>();  // `conn` closes the socket
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

}  // namespace mervane
