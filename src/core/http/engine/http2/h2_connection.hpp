// The HTTP/2 server connection over an asio stream: the I/O driver around h2::Session, one task
// per request stream, and the sync worker's private-loop runner.
//
// A connection and all its stream tasks run on the executor the connection was started on (the
// connection entry puts each connection on a strand): nghttp2 is not thread-safe, and the stream
// tasks hand it their frames without a lock. Application calls that suspend (ASGI) let the
// connection and its other streams go on meanwhile.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <optional>
#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/engine/tls_accept.hpp"
#include "core/http/peer_address.hpp"
#include "core/http/request.hpp"
#include "core/logging/log_client.hpp"

namespace mervane {


// The request that asked for an h2c upgrade: served as stream 1 (RFC 7540 section 3.2) once the
// 101 reply has gone out. `settings` is the decoded HTTP2-Settings payload.
struct H2cUpgradeRequest {
  HttpRequest request;
  std::string settings;
};

// Takes the upgrading request off the front of `bytes`: its head of `head_length` bytes, its
// HTTP2-Settings payload and a Content-Length body that is already buffered. Nothing (and `bytes`
// untouched) when it cannot be served as stream 1 from what is buffered (a chunked body, or a body
// still in flight): the caller then serves the connection as HTTP/1.1, since a server may ignore
// an upgrade (RFC 9110 section 7.8).
std::optional<H2cUpgradeRequest> take_h2c_upgrade_request(std::string& bytes, std::size_t head_length,
                                                          const PeerAddress& peer);

// Serves one HTTP/2 connection until the peer closes it, the GOAWAY exchange ends it, or it fails.
// A peer that closes or resets it (before its preface too) ends it without an error, with a
// DEBUG line "[Worker] HTTP/2 connection with {peer} ended by the peer: {how}" unless it closed
// after its preface, as every client does. A peer that keeps its window shut (HTTP/2 or TCP) while response bytes wait for it is
// disconnected once `worker_timeout` passes without progress. `initial` holds bytes already read
// from the transport (the preface, or what followed an upgrading head); they are consumed before
// the transport is read. Owns and closes `stream`.
// Errors: RuntimeError "h2 handshake error: {}" (no valid client preface) and "h2 accept error: {}"
// (a connection error after it). Stream failures never end the connection.
template <class Stream>
asio::awaitable<Result<void>> serve_http2_over(Stream stream, SharedLogHandle log, std::string initial,
                                               PeerAddress peer, HandlerContext ctx, SharedConfig config,
                                               RequestCounter request_counter,
                                               std::optional<H2cUpgradeRequest> upgrade = std::nullopt);

extern template asio::awaitable<Result<void>> serve_http2_over<asio::ip::tcp::socket>(
    asio::ip::tcp::socket, SharedLogHandle, std::string, PeerAddress, HandlerContext, SharedConfig, RequestCounter,
    std::optional<H2cUpgradeRequest>);
extern template asio::awaitable<Result<void>> serve_http2_over<TlsStream>(TlsStream, SharedLogHandle, std::string,
                                                                          PeerAddress, HandlerContext, SharedConfig,
                                                                          RequestCounter,
                                                                          std::optional<H2cUpgradeRequest>);

// Sync worker: serves a plain connection as HTTP/2 on a private single-threaded event loop,
// blocking the calling handler thread until the connection ends; the loop (and any stream task
// still running) goes with it. The worker's stop reaches the connection once `stopped_fd` (an
// eventfd, never read; -1: none) turns readable. Owns and closes `socket_fd`.
Result<void> serve_h2_on_private_loop(int socket_fd, const PeerAddress& peer, const HandlerContext& context,
                                      const LogHandle& log, const ServerConfig& config, int stopped_fd,
                                      std::string initial,
                                      RequestCounter request_counter,
                                      std::optional<H2cUpgradeRequest> upgrade = std::nullopt);

}  // namespace mervane
