// The sync worker's connection handler: serves one accepted TCP connection with blocking I/O on
// the calling handler thread, from its first byte to its close.
//
// The caller (a handler thread) has put the socket in blocking mode, set SO_RCVTIMEO and
// SO_SNDTIMEO to `worker_timeout` (when not 0) and TCP_NODELAY. It logs an error result with
// is_recoverable (core/http/engine/recoverable.hpp) choosing WARN or ERROR.
#pragma once

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane {

// Serves the connection: the HTTP/2 preface sniff and the h2c upgrade check (plain TCP), then the
// HTTP/1.x keep-alive loop, calling `context.app->call_wsgi_app` for every request. Owns
// `socket_fd`: it is closed on every path before this returns. Returns the error that ended the
// connection (an expired socket time-out is an IoError with EAGAIN), or nothing for an ordinary
// end (client closed, or a response after which the connection is not kept).
Result<void> handle_connection(const BufferPool& pool, int socket_fd, const PeerAddress& peer,
                               const HandlerContext& context, const LogHandle& log, const ServerConfig& config,
                               RequestCounter request_counter);

}  // namespace mervane
