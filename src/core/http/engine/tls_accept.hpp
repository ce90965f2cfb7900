// The server side of the TLS handshake, for both worker classes. Each builds the TLS configuration
// for the connection (build_tls_config), runs the handshake within a time bound so a silent or
// trickling client cannot hold a connection slot, and reports the ALPN protocol chosen.
//
// A handshake that does not complete is logged here, as loud as it deserves: a peer that leaves
// before the end (a load balancer's health check connects and closes, a port probe resets, a
// client stops half-way through its hello) is routine, so DEBUG; a peer that sends something
// other than TLS, shares no protocol version or cipher, or lets the bound pass has a fault worth
// one WARN line. What is not the peer's doing (a certificate that cannot be read) is returned
// unreported, for the caller's ERROR line.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/engine/tls_stream.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"

struct ssl_st;

namespace mervane {

using TlsStream = TlsSocket;

// How long a handshake may take in all: `worker_timeout` seconds (30 when it is 0).
std::uint64_t tls_handshake_seconds(const ServerConfig& config) noexcept;
// What a handshake that took too long says: "timed out after {seconds} s".
std::string handshake_timeout_text(const ServerConfig& config);

// How a handshake that did not complete ended.
enum class HandshakeEnd {
  PeerLeft,  // the peer closed or reset the connection first
  TimedOut,  // the bound passed
  Refused,   // the TLS library refused what the peer sent (not TLS, nothing in common, an alert)
};

// Logs the end of a handshake with `peer`: "[Worker] TLS handshake with {peer} not completed:
// {what}" at DEBUG for PeerLeft, "[Worker] TLS handshake with {peer} failed: {what}" at WARN
// otherwise. Returns RuntimeError "TLS handshake failed: {what}", marked reported.
ServerError report_handshake_end(const SharedLogHandle& log, const PeerAddress& peer, HandshakeEnd end,
                                 std::string what);

// Checks the TLS settings of `config`. Errors: ConfigError "ssl_certfile is required",
// "ssl_keyfile is required".
Result<void> check_tls_settings(const ServerConfig& config);

// Async worker: completes the handshake on `socket` with `peer`. Null, the socket closed, when the
// worker stops before it is complete. Errors, the socket closed: the TLS settings and
// configuration errors; a handshake that ended as a HandshakeEnd, reported on `log`
// (report_handshake_end); RuntimeError "TLS accept failed: {}" for any other failure.
asio::awaitable<Result<std::unique_ptr<TlsStream>>> accept_tls(asio::ip::tcp::socket socket,
                                                               const ServerConfig& config, const SharedLogHandle& log,
                                                               const PeerAddress& peer);

// The ALPN protocol a finished handshake selected, empty for none.
std::string_view alpn_of(TlsStream& stream) noexcept;

// A blocking TLS connection of the sync worker: owns the SSL object and the socket.
class BlockingTls {
 public:
  BlockingTls(ssl_st* ssl, int fd) noexcept : ssl_(ssl), fd_(fd) {}
  ~BlockingTls();
  BlockingTls(const BlockingTls&) = delete;
  BlockingTls& operator=(const BlockingTls&) = delete;

  ssl_st* ssl() const noexcept { return ssl_; }
  int fd() const noexcept { return fd_; }
  std::string_view alpn() const noexcept;

  // Plaintext I/O. read: bytes read, 0 once the peer sent close_notify; errors are IoError
  // (an unannounced TCP close is "unexpected end of file", an expired SO_RCVTIMEO is EAGAIN).
  Result<std::size_t> read(char* out, std::size_t max);
  // Writes every byte. Errors are IoError.
  Result<void> write_all(std::string_view bytes);

 private:
  ssl_st* ssl_;
  int fd_;
};

// Sync worker: completes the handshake on the blocking socket `fd` (owned: closed on failure),
// offering ALPN "http/1.1" and "http/1.0" only.
// The handshake runs non-blocking under one deadline, then the socket is blocking again (its
// time-outs as the caller set them). Null, the socket closed, once `stopped_fd` (an eventfd that
// the worker's stop sets; -1 for none) is readable before it is complete. Errors: the TLS
// settings and configuration errors; RuntimeError "TLS error: {}" when the connection state
// cannot be made; a handshake that ended as a HandshakeEnd, reported on `log`
// (report_handshake_end); RuntimeError "TLS handshake failed: {}" for any other failure.
Result<std::unique_ptr<BlockingTls>> accept_tls_blocking(int fd, const ServerConfig& config, const SharedLogHandle& log,
                                                         const PeerAddress& peer, int stopped_fd = -1);

}  // namespace mervane
