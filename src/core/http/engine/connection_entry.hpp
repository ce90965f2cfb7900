// The async worker's connection entry: the task spawned for every accepted TCP connection. It
// decides what the connection speaks (HTTP/2 by prior knowledge, an h2c upgrade, or HTTP/1.x),
// hands it to that handler, logs the connection's ending error and returns its permit.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "core/config/server_config.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane {

// One slot of the worker's `max_connections` limit, whatever the accept loop's semaphore is: the
// slot is returned when the last copy is destroyed (give the shared_ptr a deleter that returns it).
using ConnectionPermit = std::shared_ptr<void>;

// Serves one accepted connection to its end (TCP_NODELAY already set by the accept loop). Never
// fails: the ending error is logged as "[Worker] Recoverable connection error: {}" (WARN) or
// "[Worker] Connection error: {}" (ERROR) by is_recoverable, unless it was reported where it arose
// (a TLS handshake that did not complete: see tls_accept.hpp); then the permit is returned.
//
// The connection's completions must be serialised: spawn this on a strand executor
// (asio::make_strand), or on an io_context run by one thread (concurrency hint 1); on any other
// executor the connection is moved onto a new strand of it.
//
// Waits for the client are bounded: the preface sniff and the first bytes of a head by
// `keepalive_timeout`, the rest of a head before the h2c check by `worker_timeout`, then the
// HTTP/1.x loop's own limits.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream, PeerAddress peer, HandlerContext context,
                                       SharedLogHandle log, ConnectionPermit permit, BufferPool pool,
                                       SharedConfig config, RequestCounter request_counter);

}  // namespace mervane
