// A server TLS connection of the async engine: OpenSSL reading and writing the socket itself, with
// asio waiting for the socket's readiness in between.
//
// asio's own TLS stream keeps four record-sized buffers per connection (its two and those of the
// BIO pair it feeds OpenSSL through), about 68 KiB that an idle connection holds for nothing. Here
// OpenSSL works on the socket directly and, with SSL_MODE_RELEASE_BUFFERS, frees its record
// buffers while nothing is in flight, so an idle connection holds its session state alone.
//
// The operations have the forms asio's TLS stream has (async_handshake, async_read_some,
// async_write_some, async_shutdown) and report the same errors: asio::error::eof for a
// close_notify, asio::ssl::error::stream_truncated for a TCP close without one. A read and a write
// may be in flight at once (each waits for its own readiness); no two of one kind. Waiting uses
// the socket's readiness (asio re-arms it when a wait begins, so none is lost), on the socket's
// executor. Owns the SSL object; moving is allowed while no operation is in flight.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace mervane {

class TlsSocket {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;
  using next_layer_type = asio::ip::tcp::socket;
  enum handshake_type { server };

  // Takes `ssl` (a fresh server SSL object, freed with this) and the socket, which it switches to
  // non-blocking mode for OpenSSL's reads and writes.
  TlsSocket(asio::ip::tcp::socket socket, SSL* ssl) noexcept : socket_(std::move(socket)), ssl_(ssl) {
    asio::error_code ignored;
    socket_.native_non_blocking(true, ignored);
    SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
    // A write may take part of its bytes (and be retried from a moved buffer), as a stream's
    // write_some does; record buffers are freed whenever nothing is in flight.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // One read from the socket takes what has arrived, records and all, instead of a record's
    // header and then its body: every read is always tried before its wait, so bytes held in
    // OpenSSL's buffer are never waited for.
    SSL_set_read_ahead(ssl_, 1);
  }
  TlsSocket(TlsSocket&& other) noexcept : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsSocket& operator=(TlsSocket&& other) noexcept {
    if (this != &other) {
      if (ssl_) SSL_free(ssl_);
      socket_ = std::move(other.socket_);
      ssl_ = std::exchange(other.ssl_, nullptr);
    }
    return *this;
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket() {
    if (ssl_) SSL_free(ssl_);
  }

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_; }
  next_layer_type& next_layer() noexcept { return socket_; }
  SSL* native_handle() const noexcept { return ssl_; }

  template <class Token>
  auto async_handshake(handshake_type, Token&& token) {
    return run(Step{this, [](SSL* ssl, std::size_t& n) {
                      n = 0;
                      return SSL_accept(ssl);
                    }},
               std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer of `buffers`: a record's bytes, and those of the records
  // already read from the socket with it, as far as the buffer holds them.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    asio::mutable_buffer b = first_of<asio::mutable_buffer>(buffers);
    return run(Step{this, [b](SSL* ssl, std::size_t& n) { return read_records(ssl, b, n); }, b.size() == 0},
               std::forward<Token>(token));
  }

  // Writes from the first non-empty buffer of `buffers` (partly, as the socket takes it).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    asio::const_buffer b = first_of<asio::const_buffer>(buffers);
    return run(Step{this, [b](SSL* ssl, std::size_t& n) { return SSL_write_ex(ssl, b.data(), b.size(), &n); },
                    b.size() == 0},
               std::forward<Token>(token));
  }

  // Sends close_notify (without waiting for the peer's).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run(Step{this, [](SSL* ssl, std::size_t& n) {
                      n = 0;
                      const int r = SSL_shutdown(ssl);
                      return r < 0 ? r : 1;
                    }},
               std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() != 0) return b;
    return Buffer();
  }

  static int read_records(SSL* ssl, asio::mutable_buffer b, std::size_t& n) {
    const int r = SSL_read_ex(ssl, b.data(), b.size(), &n);
    if (r <= 0) return r;
    // A client sends a batch of requests in several records: those OpenSSL holds already go to
    // the caller in the same read. A record it holds only in part ends the batch (its failure to
    // read the rest now is not this read's: the next read meets it again, or its bytes).
    while (n < b.size() && SSL_has_pending(ssl) == 1) {
      std::size_t more = 0;
      if (SSL_read_ex(ssl, static_cast<char*>(b.data()) + n, b.size() - n, &more) <= 0) {
        ERR_clear_error();
        break;
      }
      n += more;
    }
    return r;
  }

  // The error of a failed OpenSSL call, as asio's TLS stream words it; none for a retry (`wait`
  // set to the readiness to wait for).
  asio::error_code failure(int result, asio::socket_base::wait_type& wait, bool& retry) {
    const int err = SSL_get_error(ssl_, result);
    retry = false;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        wait = asio::socket_base::wait_read;
        retry = true;
        return {};
      case SSL_ERROR_WANT_WRITE:
        wait = asio::socket_base::wait_write;
        retry = true;
        return {};
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SYSCALL: {
        const int e = errno;
        if (ERR_peek_error() == 0) {
          if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) {
            wait = asio::socket_base::wait_read;
            retry = true;
            return {};
          }
          if (e == 0) return asio::ssl::error::stream_truncated;
          return asio::error_code(e, asio::error::get_system_category());
        }
        break;
      }
      case SSL_ERROR_SSL:
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return asio::ssl::error::stream_truncated;
        }
        break;
      default:
        break;
    }
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    return asio::error_code(static_cast<int>(code != 0 ? code : SSL_R_UNEXPECTED_MESSAGE), asio::error::get_ssl_category());
  }

  // One OpenSSL call, retried after each readiness it waits for. `empty`: a read or write of no
  // bytes, which completes at once.
  template <class Call>
  struct Step {
    TlsSocket* s;
    Call call;
    bool empty = false;
    bool started = false;
    bool done = false;
    asio::error_code result_ec{};
    std::size_t result_n = 0;

    template <class Self>
    void operator()(Self& self, asio::error_code ec = {}, std::size_t = 0) {
      if (done) return self.complete(result_ec, result_n);
      const bool first = !started;
      started = true;
      if (ec) return self.complete(ec, 0);
      if (!empty) {
        // SSL_get_error needs an empty error queue before the call; clearing an empty one walks
        // all of its slots, so it is cleared only when something is in it.
        if (ERR_peek_error() != 0) ERR_clear_error();
        errno = 0;
        std::size_t n = 0;
        const int r = call(s->ssl_, n);
        if (r <= 0) {
          asio::socket_base::wait_type wait = asio::socket_base::wait_read;
          bool retry = false;
          ec = s->failure(r, wait, retry);
          if (retry) return s->socket_.async_wait(wait, std::move(self));
        } else {
          result_n = n;
        }
      }
      result_ec = ec;
      if (!first) return self.complete(result_ec, result_n);
      // Never complete inside the initiating call: a zero-byte receive posts the completion.
      done = true;
      s->socket_.async_receive(asio::mutable_buffer(), std::move(self));
    }
  };
  template <class Call>
  Step(TlsSocket*, Call, bool = false) -> Step<Call>;

  // No work is counted for the operation itself: each of its steps is a socket operation, which
  // the io_context counts already, and counting it too touches the io_context's work count twice
  // more per read and per write, which other threads' posts touch as well.
  template <class Call, class Token>
  auto run(Step<Call> step, Token&& token) {
    return asio::async_compose<Token, void(asio::error_code, std::size_t)>(std::move(step), token);
  }

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace mervane
