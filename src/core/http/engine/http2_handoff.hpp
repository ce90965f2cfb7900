// Where a connection that speaks HTTP/2 leaves the HTTP/1 entry: after a prior-knowledge preface
// or an accepted h2c upgrade (whose request is then served as stream 1).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/engine/http2/h2_connection.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"

namespace mervane {

// Async worker: serves the connection as HTTP/2 over plain TCP; `initial` holds the bytes already
// read (the preface, or what followed an upgrading head). Owns and closes the stream.
asio::awaitable<Result<void>> serve_http2(asio::ip::tcp::socket stream, SharedLogHandle log, std::string initial,
                                          PeerAddress peer, HandlerContext context, SharedConfig config,
                                          RequestCounter request_counter,
                                          std::optional<H2cUpgradeRequest> upgrade = std::nullopt);

// Sync worker: serves the connection as HTTP/2 on a private event loop, blocking the handler
// thread until it ends; it hears of the worker's stop through `stopped_fd` (see
// serve_h2_on_private_loop). Owns and closes `socket_fd`.
Result<void> serve_h2_in_sync_worker(int socket_fd, const PeerAddress& peer, const HandlerContext& context,
                                     const LogHandle& log, const ServerConfig& config, int stopped_fd,
                                     std::string initial,
                                     RequestCounter request_counter,
                                     std::optional<H2cUpgradeRequest> upgrade = std::nullopt);

}  // namespace mervane
