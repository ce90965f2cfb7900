// The async worker's HTTP/1.x connection loop: one connection, one coroutine, requests served
// strictly one after another (pipelined requests are answered in order).
//
// Every wait for the client is bounded: a head read by `keepalive_timeout` seconds, a body read
// and a response write by `worker_timeout` seconds, each by the connection's one reusable timer.
// The coroutine and that timer must run on one strand: spawn the connection on a strand executor
// (serve_connection does this when its caller did not).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <chrono>
#include <optional>
#include <string>

#include "core/config/server_config.hpp"
#include "core/error.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/peer_address.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane {

// Serves HTTP/1.0 and HTTP/1.1 over `stream` until the client closes, a response ends the
// connection, or an error does; the stream is closed in every case. `initial` holds bytes the
// connection entry already read (consumed before the stream is read again). Requests go to
// handle_asgi_request. Completes with nothing for an ordinary end, else the ending error
// (RequestTimeout, ConnectionError, HttpParseError, PayloadTooLarge, IoError, RuntimeError).
//
// `Stream` is asio::ip::tcp::socket; the TLS stream instantiation is added with the TLS engine.
template <class Stream>
asio::awaitable<Result<void>> serve_http1(Stream stream, SharedLogHandle log, std::string initial,
                                          PeerAddress peer, HandlerContext context, BufferPool pool,
                                          SharedConfig config, RequestCounter request_counter);

extern template asio::awaitable<Result<void>> serve_http1<asio::ip::tcp::socket>(
    asio::ip::tcp::socket, SharedLogHandle, std::string, PeerAddress, HandlerContext, BufferPool, SharedConfig,
    RequestCounter);

// The same loop driven by a deadline the caller already made for this stream (the connection
// entry's), so a connection keeps one timer from its first byte to its close. `head_until`: when
// the first request's head must be complete, if the caller has already begun reading it (the
// head keeps the one deadline it got at its first byte).
template <class Stream>
asio::awaitable<Result<void>> serve_http1_with_deadline(Stream stream, std::shared_ptr<engine::IoDeadline> deadline,
                                                        SharedLogHandle log, std::string initial, PeerAddress peer,
                                                        HandlerContext context, BufferPool pool, SharedConfig config,
                                                        RequestCounter request_counter,
                                                        std::optional<std::chrono::steady_clock::time_point> head_until);

extern template asio::awaitable<Result<void>> serve_http1_with_deadline<asio::ip::tcp::socket>(
    asio::ip::tcp::socket, std::shared_ptr<engine::IoDeadline>, SharedLogHandle, std::string, PeerAddress,
    HandlerContext, BufferPool, SharedConfig, RequestCounter, std::optional<std::chrono::steady_clock::time_point>);

}  // namespace mervane
