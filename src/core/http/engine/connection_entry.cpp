#include "core/http/engine/connection_entry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detail/scheduler.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/http/engine/async_connection.hpp"
#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/engine/detail/async_stream_ops.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/detail/cut_at_stop.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/h2c.hpp"
#include "core/http/engine/idle_connections.hpp"
#include "core/http/engine/http2_handoff.hpp"
#include "core/http/engine/recoverable.hpp"
#include "core/http/engine/tls_accept.hpp"
#include "core/http/exchange.hpp"

namespace mervane {
namespace {

using asio::ip::tcp;

// One read appended to `bytes` (at most `max` bytes), bounded by `timeout` seconds, or by `until`
// when given (its expiry reported as `timeout`). 0: end of input.
asio::awaitable<Result<std::size_t>> read_append(tcp::socket& s, engine::IoDeadline& deadline, std::string& bytes,
                                                 std::size_t max, std::uint64_t timeout,
                                                 std::optional<std::chrono::steady_clock::time_point> until = {}) {
  const std::size_t old = bytes.size();
  bytes.resize(old + max);
  asio::error_code ec;
  if (until) {
    deadline.begin_until(*until);
  } else {
    deadline.begin(timeout);
  }
  std::size_t n = co_await s.async_read_some(asio::buffer(bytes.data() + old, max),
                                             asio::redirect_error(asio::use_awaitable, ec));
  const bool expired = deadline.end();
  bytes.resize(old + (ec ? 0 : n));
  if (ec) {
    if (expired) co_return fail(ServerError::request_timeout(timeout));
    if (ec == asio::error::eof) co_return std::size_t{0};
    co_return fail(engine::io_error_from(ec));
  }
  co_return n;
}

asio::awaitable<Result<void>> write_reply(tcp::socket& s, engine::IoDeadline& deadline, std::string_view reply,
                                          std::uint64_t timeout) {
  asio::error_code ec;
  deadline.begin(timeout);
  co_await asio::async_write(s, asio::buffer(reply.data(), reply.size()), asio::redirect_error(asio::use_awaitable, ec));
  const bool expired = deadline.end();
  if (ec) {
    if (expired) co_return fail(ServerError::request_timeout(timeout));
    co_return fail(engine::io_error_from(ec));
  }
  co_return Result<void>{};
}

// A connection's frames live as long as it does, and what an idle connection costs is mostly
// them: so each handler is made in a statement of its own and then awaited (the arguments of a
// call inside the co_await would stay in the awaiting frame), and what only the start of a
// connection needs lives in frames that end before its handler begins.

asio::awaitable<Result<void>> run_tls_connection(tcp::socket stream, PeerAddress peer, HandlerContext context,
                                                 SharedLogHandle log, BufferPool pool, SharedConfig config,
                                                 RequestCounter request_counter) {
  // Over TLS, ALPN decides: "h2" is HTTP/2, anything else (or nothing) HTTP/1.x. No preface sniff
  // and no h2c check.
  auto accepted = co_await accept_tls(std::move(stream), *config, log, peer);
  if (!accepted) co_return fail(std::move(accepted.error()));
  if (!*accepted) co_return Result<void>{};  // the worker stopped during the handshake
  std::unique_ptr<TlsStream> tls = std::move(*accepted);
  auto handler = alpn_of(*tls) == "h2"
                     ? serve_http2_over(std::move(*tls), log, std::string(), peer, context, config, request_counter)
                     : serve_http1(std::move(*tls), log, std::string(), peer, context, std::move(pool),
                                   std::move(config), std::move(request_counter));
  tls.reset();
  co_return co_await std::move(handler);
}

// How a plain connection goes on after its first bytes.
struct PlainStart {
  enum class Then { End, Http2, Http1 } then = Then::End;
  std::string bytes;  // read so far, for the handler
  std::optional<H2cUpgradeRequest> upgrade;  // an upgrade accepted (the 101 reply sent)
  std::optional<std::chrono::steady_clock::time_point> head_until;  // of the HTTP/1 head begun
};

// The preface sniff, the head read before the h2c check and the upgrade's replies. Errors: those
// that end the connection.
asio::awaitable<Result<PlainStart>> start_plain_connection(tcp::socket& stream, engine::IoDeadline& deadline,
                                                           const SharedLogHandle& log, const PeerAddress& peer,
                                                           const ServerConfig& config) {
  using Then = PlainStart::Then;
  PlainStart start;
  const std::uint64_t worker_timeout = config.worker_timeout;
  // The wait for a connection's first bytes is the wait for a request: keepalive_timeout bounds
  // it, or worker_timeout when keep-alive waits are off (0 would end every connection at once).
  const std::uint64_t first_bytes_timeout = config.keepalive_timeout != 0 ? config.keepalive_timeout : worker_timeout;

  // The preface sniff: one read of up to kFirstReadSize bytes, then, while fewer than 24 bytes
  // have come and they match the start of the HTTP/2 preface, one byte at a time. A silent client
  // is bounded by keepalive_timeout.
  std::string& bytes = start.bytes;
  bytes.reserve(kFirstReadSize);
  // A stopping worker ends a connection whose first bytes have not come (as it ends the idle ones),
  // or whose head has come in part (below). Bytes a read took already are served.
  engine::CutAtStop cut(stream);
  if (!cut.begin()) co_return start;
  auto first = co_await read_append(stream, deadline, bytes, kFirstReadSize, first_bytes_timeout);
  cut.end();
  if (cut.cut() && (!first || *first == 0)) co_return start;
  if (!first) {
    // A client that resets the connection before its first byte (a health check, a port probe)
    // has not failed a request: nothing above DEBUG.
    if (first.error().kind() == ServerError::Kind::IoError && is_recoverable(first.error())) {
      emit_log(log, LogLevel::Debug, [&] { return "[Worker] Connection ended before a request: " + first.error().to_string(); });
      co_return start;
    }
    co_return fail(std::move(first.error()));
  }
  // Closed before its first byte: end now. Reading again would wait out keepalive_timeout, since
  // asio reports no further readiness for a socket already at its end.
  if (*first == 0) co_return start;
  bool at_end = false;
  // From the first byte on, what is read here belongs to a request head, which has one deadline.
  const auto head_until = arrival_deadline(std::chrono::steady_clock::now(), worker_timeout);
  // The rest of a head that came in part: `max` bytes more, or none once the stop has cut the
  // wait (the connection then ends quietly).
  auto read_more = [&](std::size_t max) -> asio::awaitable<Result<std::optional<std::size_t>>> {
    if (!cut.begin()) co_return std::optional<std::size_t>();
    auto n = co_await read_append(stream, deadline, bytes, max, worker_timeout, head_until);
    cut.end();
    if (cut.cut() && (!n || *n == 0)) co_return std::optional<std::size_t>();
    if (!n) co_return fail(std::move(n.error()));
    co_return std::optional<std::size_t>(*n);
  };
  SniffState state;
  while ((state = classify_sniff(bytes, at_end)) == SniffState::ReadMore) {
    auto n = co_await read_more(1);
    if (!n) co_return fail(std::move(n.error()));
    if (!*n) co_return PlainStart{};
    at_end = **n == 0;
  }
  if (state == SniffState::Preface) {
    if (!config.h2c_enabled) co_return fail(ServerError::runtime_error("H2C preface detected but H2C is disabled"));
    start.then = Then::Http2;
    co_return start;
  }
  if (state == SniffState::Malformed)
    co_return fail(ServerError::http_parse_error("Malformed HTTP/2 connection preface"));
  // Ended in the middle of the sniff: a few bytes and no request to answer.
  if (at_end) co_return start;

  if (config.h2c_enabled) {
    for (;;) {
      // A head that the HTTP/1 loop will refuse (too large, bare LF) stops the reading as well:
      // that loop answers it.
      if (at_end || classify_upgrade_head(bytes) == UpgradeHeadState::Complete) break;
      auto n = co_await read_more(kUpgradeHeadReadStep);
      if (!n) co_return fail(std::move(n.error()));
      if (!*n) co_return PlainStart{};
      at_end = **n == 0;
    }
  }

  H2cUpgradeCheck check = check_sniffed_upgrade(bytes, config.h2c_enabled);
  switch (check.kind) {
    case H2cUpgradeCheck::Kind::Upgrade: {
      // The upgrading request is answered on stream 1 (RFC 7540 section 3.2); one whose body is not
      // all here is served as HTTP/1.1 instead.
      start.upgrade = take_h2c_upgrade_request(bytes, check.head_length, peer);
      if (!start.upgrade) break;
      emit_log(log, LogLevel::Info, [&] {
        return "h2c upgrade requested; peer=" + peer.to_string() + " header_bytes=" + std::to_string(check.head_length);
      });
      if (auto w = co_await write_reply(stream, deadline, kH2cUpgradeReply, worker_timeout); !w)
        co_return fail(std::move(w.error()));
      start.then = Then::Http2;
      co_return start;
    }
    case H2cUpgradeCheck::Kind::Invalid: {
      const std::string reply = h2c_refusal_reply(check.reason);
      if (auto w = co_await write_reply(stream, deadline, reply, worker_timeout); !w) co_return fail(std::move(w.error()));
      asio::error_code ignored;
      stream.shutdown(tcp::socket::shutdown_send, ignored);
      stream.close(ignored);
      co_return start;
    }
    case H2cUpgradeCheck::Kind::NotAnUpgrade:
      break;
  }
  start.then = Then::Http1;
  start.head_until = head_until;
  co_return start;
}

asio::awaitable<Result<void>> run_plain_connection(tcp::socket stream, PeerAddress peer, HandlerContext context,
                                                   SharedLogHandle log, BufferPool pool, SharedConfig config,
                                                   RequestCounter request_counter) {
  auto deadline = engine::make_io_deadline(co_await asio::this_coro::executor, stream.lowest_layer());
  struct CloseDeadline {
    engine::IoDeadline& d;
    ~CloseDeadline() { d.close(); }
  } close_deadline{*deadline};
  auto starting = start_plain_connection(stream, *deadline, log, peer, *config);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(std::move(started.error()));
  using Then = PlainStart::Then;
  if (started->then == Then::End) {
    // Whatever came after the end was decided is read and dropped: a close with unread bytes
    // would be a reset.
    co_await engine::graceful_close(stream);
    co_return Result<void>{};
  }
  if (started->then == Then::Http2) {
    deadline->close();
    auto handler = serve_http2(std::move(stream), log, std::move(started->bytes), peer, context, config,
                               request_counter, std::move(started->upgrade));
    started = PlainStart{};
    co_return co_await std::move(handler);
  }
  auto handler = serve_http1_with_deadline(std::move(stream), deadline, log, std::move(started->bytes), peer, context,
                                           std::move(pool), std::move(config), std::move(request_counter),
                                           started->head_until);
  started = PlainStart{};
  co_return co_await std::move(handler);
}

// Not a coroutine: the connection's frame is the one of the branch it takes.
asio::awaitable<Result<void>> run_connection(tcp::socket stream, PeerAddress peer, HandlerContext context,
                                             SharedLogHandle log, BufferPool pool, SharedConfig config,
                                             RequestCounter request_counter) {
  const bool tls = config->ssl_enabled;
  return tls ? run_tls_connection(std::move(stream), std::move(peer), std::move(context), std::move(log),
                                  std::move(pool), std::move(config), std::move(request_counter))
             : run_plain_connection(std::move(stream), std::move(peer), std::move(context), std::move(log),
                                    std::move(pool), std::move(config), std::move(request_counter));
}

// Whether completions on `ex` are already serialised: a strand, or an io_context created for one
// thread (concurrency hint 1), where a strand would only add a queue hop per completion.
bool serialised(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return true;
  if (const auto* io = ex.target<asio::io_context::executor_type>())
    return asio::use_service<asio::detail::scheduler>(io->context()).concurrency_hint() == 1;
  return false;
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket stream, PeerAddress peer, HandlerContext context,
                                       SharedLogHandle log, ConnectionPermit permit, BufferPool pool,
                                       SharedConfig config, RequestCounter request_counter) {
  engine::ignore_sigpipe();
  SharedLogHandle body_log = log;
  Result<void> result;
  {
    auto ex = co_await asio::this_coro::executor;
    // (Made, then awaited: see run_connection.)
    auto body = run_connection(std::move(stream), std::move(peer), std::move(context), std::move(body_log), pool,
                               config, std::move(request_counter));
    if (serialised(ex)) {
      result = co_await std::move(body);
    } else {
      auto on_strand = asio::co_spawn(asio::make_strand(ex), std::move(body), asio::use_awaitable);
      result = co_await std::move(on_strand);
    }
  }
  // An application failure (a response body that broke off) was reported where it arose.
  if (!result && log && !result.error().reported()) {
    const ServerError& e = result.error();
    if (is_recoverable(e)) {
      emit_log(*log, LogLevel::Warn, [&] { return "[Worker] Recoverable connection error: " + e.to_string(); });
    } else {
      emit_log(*log, LogLevel::Error, [&] { return "[Worker] Connection error: " + e.to_string(); });
    }
  }
  permit.reset();
  co_return;
}

}  // namespace mervane
