#include "core/http/engine/async_connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>

#include "core/http/access_record.hpp"
#include "core/http/engine/body_reading.hpp"
#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/engine/detail/async_body.hpp"
#include "core/http/engine/detail/async_stream_ops.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/detail/cut_at_stop.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/idle_connections.hpp"
#include "core/http/engine/response_plan.hpp"
#include "core/http/engine/tls_accept.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request_body.hpp"
#include "core/http/request_checks.hpp"
#include "core/runtime/requests_in_flight.hpp"

namespace mervane {
namespace {

using asio::const_buffer;
using engine::abortive_close;
using engine::AsyncBody;
using engine::graceful_close;
using engine::IdleConnections;
using engine::linger_close;
using engine::lowest_socket;
using engine::tls_of;
using engine::IoDeadline;
using Clock = std::chrono::steady_clock;

using engine::client_closed;

const_buffer buf_of(std::string_view s) { return {s.data(), s.size()}; }

template <class Stream>
class AsyncHttp1 {
 public:
  AsyncHttp1(Stream& stream, std::shared_ptr<IoDeadline> deadline, const SharedLogHandle& log, std::string& initial,
             const PeerAddress& peer, const HandlerContext& context, const BufferPool& pool,
             const SharedConfig& config, const RequestCounter& counter, asio::any_io_executor executor,
             std::optional<Clock::time_point> first_head_until)
      : first_head_until_(first_head_until),
        stream_(stream),
        deadline_(std::move(deadline)),
        pool_(pool),
        buffer_(acquire_buffer(pool, initial)),
        body_(stream, buffer_, std::move(executor)),
        log_(log),
        peer_(peer),
        context_(context),
        config_(config),
        counter_(counter) {}

  // Serves request after request until the connection ends: nothing (false) for an ordinary end,
  // else the error. Between two requests the connection holds only this loop's frame.
  asio::awaitable<Result<bool>> serve() {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      // Writes are first tried in place (see write_all); reads still wait through the reactor.
      asio::error_code ec;
      if (!stream_.non_blocking()) stream_.non_blocking(true, ec);
    }
    for (;;) {
      // The wait for a next request's first bytes: the connection's buffer goes back to the pool
      // meanwhile (as the sync worker's parked connections do) and the read lands in a small one
      // of the connection's own, so an idle connection holds no pooled buffer. The bytes that
      // came then start a buffer taken from the pool again. (In this frame: a frame of its own
      // would be one more allocation per request.)
      if (!first_head_until_ && buffer_->empty()) {
        buffer_.release();
        if (ends_at_stop()) co_return false;
        const std::uint64_t timeout = config_->keepalive_timeout;
        asio::error_code ec;
        deadline_->begin(timeout);
        // The keep-alive wait: a full worker may end it for a new client, a stopping one at once.
        idle_.enter(stream_.lowest_layer(), tls_of(stream_));
        std::size_t n = co_await stream_.async_read_some(asio::buffer(idle_bytes_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
        idle_.leave();
        const bool expired = deadline_->end();
        if (idle_.evicted() && (ec || n == 0)) {
          // Bytes that came as the stop reached the connection are a request sent before its
          // client could know: looked at before the close.
          n = IdleConnections::stopped() ? engine::read_now(stream_, std::span<char>(idle_bytes_)) : 0;
          if (n == 0) co_return false;
          ec.clear();
        }
        if (ec) {
          if (expired) co_return fail(ServerError::request_timeout(timeout));
          if (ec == asio::error::eof) co_return false;  // the client closed
          co_return fail(engine::io_error_from(ec));
        }
        if (n == 0) co_return false;
        buffer_ = acquire_buffer(pool_, std::string_view(idle_bytes_.data(), n));
      }
      // One request in a frame of its own, which ends with it: while the client is idle, the
      // connection holds only this loop's small frame.
      auto exchange = serve_one();
      Result<bool> next = co_await std::move(exchange);
      if (!next) co_return fail(std::move(next.error()));
      if (!*next) co_return false;
    }
  }

  // Reads, has served and answers the next request (its first bytes are buffered, or come within
  // keepalive_timeout): true when the connection goes on, false for its ordinary end, else the
  // ending error. The steps a usual request takes run in this frame: a frame of their own would
  // be one more allocation per request.
  asio::awaitable<Result<bool>> serve_one() {
    worker_timeout_ = config_->worker_timeout;
    ReadBuffer& buf = buffer_.buffer();

    // The head, usually whole in the buffer already. From its first byte on it has one deadline
    // (the first one's may have begun in the entry).
    std::size_t searched = 0;
    std::size_t head_end;
    std::optional<Clock::time_point> head_until = std::exchange(first_head_until_, std::nullopt);
    for (;;) {
      auto located = locate_head(buf.view(), searched);
      if (!located) co_return co_await refuse(std::move(located.error()), nullptr);
      if (*located) {
        head_end = **located;
        break;
      }
      if (!head_until && !buf.empty()) head_until = arrival_deadline(Clock::now(), worker_timeout_);
      Result<std::size_t> n = co_await read_more_head(head_until);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return false;  // the client closed (also in the middle of a head), or the worker stops
    }

    // The request: its head checked, its body read unless the application takes it as it comes.
    Bytes head = buf.split_front(head_end + 4);
    auto parsed = parse_request_head(std::move(head), head_end, peer_);
    if (!parsed) co_return co_await refuse(std::move(parsed.error()), nullptr);
    HttpRequest& request = parsed->request;
    if (auto refused = parsed->refusal()) co_return co_await refuse(std::move(*refused), &request);
    const BodyFraming& framing = parsed->framing;
    if (wants_continue(request, framing)) {
      std::array<const_buffer, 1> line{buf_of(continue_line(request.version))};
      if (auto w = co_await write_all(line); !w) co_return fail(std::move(w.error()));
    }
    if (framing.kind != BodyKind::None) {
      if (auto r = co_await read_body(request, framing); !r) co_return co_await refuse(std::move(r.error()), &request);
    }
    if (!request.body_source && context_.is_asgi) {
      body_.start(BodyDecoder(), Bytes(), worker_timeout_);
      request.client_watch = &body_;
    }

    // The call. A worker that retires, is replaced or stops answers this request and lets the
    // connection go, unless the client's next request is here already (see next_request_here).
    const bool winding_down = count_request(context_, counter_);
    bool close_after = false;
    const auto start = std::chrono::steady_clock::now();
    CutAccess cut{*this, request};
    RequestInFlight in_flight(method_name(request.method), request.path, start, &CutAccess::log, &cut);
    Result<HttpResponse> result = co_await handle_asgi_request(context_, request);
    HttpResponse response;
    if (result) {
      response = std::move(*result);
    } else {
      close_after = true;
      response = error_response(result.error(), &request);
    }
    // A body that broke off while the application took it is answered as if it had broken
    // off before the call (a client that left or went silent gets nothing).
    const bool streamed = request.body_source != nullptr;
    if (streamed && body_.failure()) co_return co_await refuse(*body_.failure(), &request);
    // A request given up because its client left while the application listened gets nothing
    // either: nobody is there to read it.
    if (!result && request.client_watch && (body_.client_closed() || body_.failure()))
      co_return fail(body_.failure().value_or(client_closed()));
    // A body the application left unread ends the connection: its rest cannot be told from a
    // next request without reading it all. Known now unless the response streams (the
    // application may read on meanwhile).
    if (streamed && !body_.complete() && !std::holds_alternative<AsyncStreamBody>(response.body)) close_after = true;
    if (winding_down && !close_after && (!streamed || body_.complete())) close_after = !next_request_here();

    // The response. A file's size is read from the disk: on a blocking thread, like its bytes.
    const auto* file = std::get_if<FileBody>(&response.body);
    std::optional<std::uint64_t> known;
    if (file && !file->len)
      known = co_await run_blocking(context_.blocking.get(), [&] { return known_body_length(response.body); });
    else
      known = known_body_length(response.body);
    const engine::ResponsePlan plan =
        engine::plan_http1_response(request, framing, response, close_after, head_out_, known);
    if (plan.app_error && log_) emit_log(*log_, LogLevel::Error, [&] { return *plan.app_error; });
    length_guard_ = LengthGuard(plan.write_limit);
    body_sent_ = 0;
    cut.status = response.status;
    // The usual response, a head and a body in memory, is written in place when the socket takes
    // it all: no coroutine frames for writing it. What the socket does not take goes out by
    // write_all; other bodies by write_response.
    std::array<const_buffer, 4> slices{};
    char chunk_line[20];
    Result<void> w;
    if (const std::size_t body_slice = memory_slices(response, plan, slices, chunk_line); body_slice != kNotInMemory) {
      const std::size_t body_size = slices[body_slice].size();
      w = write_in_place(slices);
      if (w && !written(slices)) w = co_await write_all(slices);
      body_sent_ = body_size - slices[body_slice].size();
    } else {
      w = co_await write_response(response, plan);
    }
    // A body that did not match its content-length is the application's fault; the client has
    // a message it cannot complete, so the connection ends with it. A response that could not be
    // written whole (the client left, or its body broke off) is recorded all the same, with what
    // of its body went out: both were cut short.
    const std::optional<LengthFault> fault = plan.cut(length_guard_);
    const bool whole = w || plan.delivered(body_sent_);
    // A request that the stop's deadline cut meanwhile had its line from the cut.
    if (in_flight.end() && log_)
      log_access(*log_, request, response.status, body_sent_, engine::elapsed_since(start), fault || !whole);
    if (!w) co_return fail(std::move(w.error()));
    if (fault && log_) emit_log(*log_, LogLevel::Error, [&] { return length_fault_text(*fault, &request); });
    const bool goes_on = !fault && plan.framing.keep_alive;
    // A read may be in flight for a streamed body, or one that watched for the client leaving
    // while the response streamed: a next request may come on it (see settled).
    if (streamed || body_.reading()) {
      response.body = EmptyBody{};  // a streaming response lets go of the body here
      const bool complete = body_.complete();
      auto settling = body_.settle(complete && goes_on ? std::optional(config_->keepalive_timeout) : std::nullopt);
      co_return settled(co_await std::move(settling), complete, goes_on);
    }
    co_return goes_on;
  }

  // The connection ended with a body its client may still be sending.
  bool lingering() const noexcept { return lingering_; }

 // The refusal was answered: the connection ends with its error but closes gracefully, so that
  // the client reads the answer.
  bool answered() const noexcept { return answered_; }

 private:
  // The worker stops and nothing of a next request has come: the connection ends rather than
  // wait (see IdleConnections::stop).
  bool ends_at_stop() {
    return IdleConnections::stopped() &&
           !IdleConnections::input_waiting(stream_.lowest_layer().native_handle(), tls_of(stream_));
  }

  // One more read of a head that is not whole yet, into the buffer: the bytes read, 0 when the
  // connection ends here (the client closed, or the worker stops). `head_until`: the head's
  // deadline, once a byte of it has come; before, the read is the keep-alive wait, which a full
  // worker may end for a new client and a stopping one at once.
  asio::awaitable<Result<std::size_t>> read_more_head(std::optional<Clock::time_point> head_until) {
    const std::size_t head_read = head_read_size(config_->buffer_size);
    // (Two statements: a co_await inside a conditional expression is miscompiled by GCC 12.)
    Result<std::size_t> n = 0;
    if (head_until) {
      // A stopping worker does not wait for the rest of a head (see CutAtStop).
      engine::CutAtStop cut(stream_.lowest_layer(), tls_of(stream_));
      if (!cut.begin()) co_return std::size_t{0};
      n = co_await read_some(head_read, worker_timeout_, *head_until);
      cut.end();
      if (cut.cut() && (!n || *n == 0)) co_return std::size_t{0};
      co_return n;
    }
    if (ends_at_stop()) co_return std::size_t{0};
    idle_.enter(stream_.lowest_layer(), tls_of(stream_));
    n = co_await read_some(head_read, config_->keepalive_timeout);
    idle_.leave();
    if (idle_.evicted() && (!n || *n == 0)) co_return std::size_t{0};
    co_return n;
  }

  // The end of a request whose body read was still in flight after its response (`complete`: the
  // body was whole). The read settles with a next request's bytes when the connection goes on
  // (`goes_on`); a connection that ends here (a response cut short among them) stops it at once,
  // since its client must not wait for the keep-alive time-out. Returns as serve_one.
  Result<bool> settled(Result<void> settling, bool complete, bool goes_on) {
    if (!complete) {
      lingering_ = true;
      return false;
    }
    if (!settling) return fail(std::move(settling.error()));
    if (body_.client_closed()) return false;
    return goes_on;
  }

  // What a stop's deadline logs of a request it cuts (see RequestInFlight), once the runtime's
  // threads have stopped: once the response has started, its access line, cut, with what of its
  // body went out.
  struct CutAccess {
    static void log(void* self, std::chrono::nanoseconds ran) {
      const CutAccess& c = *static_cast<const CutAccess*>(self);
      if (c.status != 0 && c.loop.log_) log_access(*c.loop.log_, c.request, c.status, c.loop.body_sent_, ran, true);
    }
    const AsyncHttp1& loop;
    const HttpRequest& request;
    std::uint16_t status = 0;  // the response's, once it starts
  };

  // Whether the head of a next request has come (pipelined behind the one being answered), taking
  // what has arrived without waiting. A worker that winds down keeps a connection only for such a
  // request: requests already sent are answered, and the connection closes after the last of
  // them with "connection: close". A head that came in part is not waited for. A head the loop
  // will refuse counts as come: it is answered too.
  bool next_request_here() {
    ReadBuffer& buf = buffer_.buffer();
    const std::size_t head_read = head_read_size(config_->buffer_size);
    std::size_t searched = 0;
    for (;;) {
      auto located = locate_head(buf.view(), searched);
      if (!located || *located) return true;
      // A read in flight (watching for the client leaving) has what came: nothing is read here.
      if (body_.reading() || !buf.reserve(head_read)) return false;
      const std::size_t n = engine::read_now(stream_, buf.spare_span());
      if (n == 0) return false;
      buf.advance(n);
    }
  }

  // A request refused while it was read: answered when the error calls for it (is_answered_refusal),
  // and the connection then ends with the error, which the entry logs. `request` is null when its
  // head could not be parsed.
  asio::awaitable<Result<bool>> refuse(ServerError error, const HttpRequest* request) {
    if (!is_answered_refusal(error)) co_return fail(std::move(error));
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    engine::ResponsePlan plan;
    const std::string_view body = engine::plan_refusal(error, request, response, plan, head_out_);
    body_sent_ = 0;
    const auto w = co_await write_full(body);
    if (request && log_) log_access(*log_, *request, response.status, body_sent_, engine::elapsed_since(start), !w);
    if (!w) co_return fail(std::move(error));
    answered_ = true;
    co_return fail(std::move(error));
  }

  // One read into the buffer's spare capacity (at least `reserve` bytes of it), bounded by
  // `timeout` seconds, or by `until` when given (its expiry is reported as `timeout`). 0 means the
  // client closed its side.
  asio::awaitable<Result<std::size_t>> read_some(std::size_t reserve, std::uint64_t timeout,
                                                 std::optional<Clock::time_point> until = std::nullopt) {
    ReadBuffer& buf = buffer_.buffer();
    if (auto r = buf.reserve(reserve); !r) co_return fail(std::move(r.error()));
    std::span<char> spare = buf.spare_span();
    asio::error_code ec;
    if (until) {
      deadline_->begin_until(*until);
    } else {
      deadline_->begin(timeout);
    }
    std::size_t n = co_await stream_.async_read_some(asio::buffer(spare.data(), spare.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    const bool expired = deadline_->end();
    if (ec) {
      if (expired) co_return fail(ServerError::request_timeout(timeout));
      if (ec == asio::error::eof) co_return std::size_t{0};
      co_return fail(engine::io_error_from(ec));
    }
    buf.advance(n);
    co_return n;
  }

  // Reads a body up to engine::kBufferedRequestBytes before the call, into `request.body`; a
  // larger one is left to the application, taken from this connection as it asks
  // (`request.body_source`). Errors: the connection's and the framing's; the caller answers them.
  asio::awaitable<Result<void>> read_body(HttpRequest& request, const BodyFraming& framing) {
    BodyDecoder decoder(framing);
    if (decoder.done()) co_return Result<void>{};
    ReadBuffer& buf = buffer_.buffer();
    // What is read before the call arrives within one deadline.
    body_until_ = arrival_deadline(Clock::now(), worker_timeout_);
    // A WSGI application (a configuration that bypassed validation) reads its body whole: it runs
    // on this thread and could not wait for the rest.
    const bool may_stream = context_.is_asgi;
    if (framing.kind == BodyKind::ContentLength) {
      if (may_stream && framing.length > engine::kBufferedRequestBytes) {
        body_.start(decoder, Bytes(), worker_timeout_);
        request.body_source = &body_;
        co_return Result<void>{};
      }
      const auto length = static_cast<std::size_t>(framing.length);
      if (auto r = co_await fill_to(length); !r) co_return r;
      request.body = engine::split_read_body(buf, length, head_read_size(config_->buffer_size));
      co_return Result<void>{};
    }
    // Chunked: gathered while it stays small; what came before a larger one is handed out first.
    std::string gathered;
    for (;;) {
      auto g = engine::gather_body(decoder, buf, gathered, may_stream ? engine::kBufferedRequestBytes : SIZE_MAX);
      if (!g) co_return fail(std::move(g.error()));
      if (*g == engine::Gathered::Done) {
        if (!gathered.empty()) request.body = Bytes::from_string(std::move(gathered));
        co_return Result<void>{};
      }
      if (*g == engine::Gathered::Large) {
        body_.start(decoder, Bytes::from_string(std::move(gathered)), worker_timeout_);
        request.body_source = &body_;
        co_return Result<void>{};
      }
      auto n = co_await read_some(engine::kBodyReadStep, worker_timeout_, body_until_);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(client_closed());
    }
  }

  // Reads body bytes until `want` are buffered, all before the body's deadline.
  asio::awaitable<Result<void>> fill_to(std::size_t want) {
    ReadBuffer& buf = buffer_.buffer();
    if (auto r = engine::make_room_for_body(buf, want); !r) co_return r;
    while (buf.size() < want) {
      const std::size_t missing = want - buf.size();
      auto n = co_await read_some(missing < engine::kBodyReadStep ? missing : engine::kBodyReadStep, worker_timeout_,
                                  body_until_);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(client_closed());
    }
    co_return Result<void>{};
  }

  static constexpr std::size_t kNotInMemory = 4;

  // The slices of a response whose body is in memory (HEAD, Empty, Full): the head, then the body
  // as framed and held to its length (length_guard_); `line` receives a chunk-size line when one
  // is needed. Returns the index of the slice that holds the body bytes (an empty one when there
  // are none), or kNotInMemory for other bodies.
  std::size_t memory_slices(const HttpResponse& response, const engine::ResponsePlan& plan,
                            std::array<const_buffer, 4>& s, char (&line)[20]) {
    s = {};
    s[0] = buf_of(head_out_);
    if (!plan.send_body) return 1;
    std::string_view bytes;
    if (auto* full = std::get_if<FullBody>(&response.body)) bytes = length_guard_.admit(full->bytes.view());
    else if (!std::holds_alternative<EmptyBody>(response.body)) return kNotInMemory;
    if (!plan.framing.chunked) {
      s[1] = buf_of(bytes);
      return 1;
    }
    if (bytes.empty()) {
      s[1] = buf_of(kLastChunk);
      return 2;
    }
    s[1] = const_buffer(line, format_chunk_size_line(bytes.size(), line));
    s[2] = buf_of(bytes);
    s[3] = buf_of(kChunkEndAndLast);
    return 2;
  }

  static bool written(const std::array<const_buffer, 4>& s) noexcept {
    for (const auto& b : s)
      if (b.size() != 0) return false;
    return true;
  }

  // Removes the first `n` bytes from the slices.
  template <std::size_t N>
  static void consume(std::array<const_buffer, N>& s, std::size_t n) noexcept {
    for (auto& b : s) {
      const std::size_t k = std::min(n, b.size());
      b += k;
      n -= k;
    }
  }

  // One gathered write in place of what the socket takes now (plain TCP; nothing over TLS, whose
  // writes go through the TLS layer), consumed from the slices. Errors: the socket's, but for a
  // full socket.
  Result<void> write_in_place(std::array<const_buffer, 4>& s) {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      asio::error_code ec;
      const std::size_t n = stream_.write_some(std::span<const const_buffer>(s.data(), s.size()), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return fail(engine::io_error_from(ec));
      if (!ec) consume(s, n);
    }
    return {};
  }

  // Writes every byte of the slices, in one gathered write where the socket takes it. Each write
  // waits at most `worker_timeout` for progress, so a client that stops reading cannot hold the
  // connection forever. The slices are consumed as they go out.
  template <std::size_t N>
  asio::awaitable<Result<void>> write_all(std::array<const_buffer, N>& slices) {
    std::size_t first = 0;
    // Slices written whole are emptied, so that what is left of them tells the caller, also after
    // a failure, how much went out.
    auto advance = [&](std::size_t n) {
      while (first < N && n >= slices[first].size()) {
        n -= slices[first].size();
        slices[first] = const_buffer();
        ++first;
      }
      if (n > 0) slices[first] += n;
      while (first < N && slices[first].size() == 0) ++first;
    };
    advance(0);
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      // A response usually fits the socket's send buffer: one sendmsg in place, without a trip
      // through the reactor. What does not fit is written asynchronously below.
      if (first < N) {
        asio::error_code ec;
        std::size_t n = stream_.write_some(std::span<const const_buffer>(slices.data() + first, N - first), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
          co_return fail(engine::io_error_from(ec));
        if (!ec) advance(n);
      }
    }
    while (first < N) {
      asio::error_code ec;
      deadline_->begin(worker_timeout_);
      std::size_t n = co_await stream_.async_write_some(std::span<const const_buffer>(slices.data() + first, N - first),
                                                        asio::redirect_error(asio::use_awaitable, ec));
      const bool expired = deadline_->end();
      if (ec) {
        if (expired) co_return fail(ServerError::request_timeout(worker_timeout_));
        co_return fail(engine::io_error_from(ec));
      }
      if (n == 0) co_return fail(engine::write_zero_error());
      advance(n);
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> write_one(std::string_view bytes) {
    std::array<const_buffer, 1> s{buf_of(bytes)};
    co_return co_await write_all(s);
  }

  // The head and a whole body (raw); what of the body went out is added to body_sent_.
  asio::awaitable<Result<void>> write_full(std::string_view bytes) {
    std::array<const_buffer, 2> s{buf_of(head_out_), buf_of(bytes)};
    auto w = co_await write_all(s);
    body_sent_ += bytes.size() - s[1].size();
    co_return w;
  }

  // One piece of a body, as a chunk when the body is chunked; what of it went out is added to
  // body_sent_ (its framing is not body).
  asio::awaitable<Result<void>> write_chunk(std::string_view block, bool chunked) {
    if (!chunked) {
      std::array<const_buffer, 1> s{buf_of(block)};
      auto w = co_await write_all(s);
      body_sent_ += block.size() - s[0].size();
      co_return w;
    }
    char line[20];
    const std::size_t len = format_chunk_size_line(block.size(), line);
    std::array<const_buffer, 3> s{const_buffer(line, len), buf_of(block), buf_of("\r\n")};
    auto w = co_await write_all(s);
    body_sent_ += block.size() - s[1].size();
    co_return w;
  }

  // A response whose body is not in memory (memory_slices takes the others).
  asio::awaitable<Result<void>> write_response(HttpResponse& response, const engine::ResponsePlan& plan) {
    const bool chunked = plan.framing.chunked;
    if (auto* stream = std::get_if<StreamBody>(&response.body)) {
      // A blocking reader is read on this thread one piece at a time, each written before the
      // next is asked for.
      if (auto w = co_await write_one(head_out_); !w) co_return w;
      std::array<char, kBodyBlockSize> block;
      while (!length_guard_.exhausted()) {
        auto piece = stream->reader->next_piece(block);
        if (!piece) co_return fail(std::move(piece.error()));
        if (piece->empty()) break;
        const std::string_view admitted = length_guard_.admit(*piece);
        if (admitted.empty()) break;
        if (auto w = co_await write_chunk(admitted, chunked); !w) co_return w;
      }
      if (!chunked) co_return Result<void>{};
      co_return co_await write_one(kLastChunk);
    }
    if (auto* async = std::get_if<AsyncStreamBody>(&response.body)) {
      if (auto w = co_await write_one(head_out_); !w) co_return w;
      while (!length_guard_.exhausted()) {
        auto item = co_await async->stream->next();
        if (!item) co_return fail(std::move(item.error()));
        if (!*item) break;
        if ((*item)->empty()) continue;
        const std::string_view admitted = length_guard_.admit((*item)->view());
        if (admitted.empty()) break;
        if (auto w = co_await write_chunk(admitted, chunked); !w) co_return w;
      }
      if (!chunked) co_return Result<void>{};
      co_return co_await write_one(kLastChunk);
    }
    co_return co_await write_file(std::get<FileBody>(response.body), plan.known_length, chunked);
  }

  // The file is opened and read on the runtime's blocking threads: a slow disk holds up this
  // response only, not the other connections of this runtime thread.
  asio::awaitable<Result<void>> write_file(const FileBody& file, std::optional<std::uint64_t> known, bool chunked) {
    BlockingPool* const pool = context_.blocking.get();
    auto reader = co_await run_blocking(pool, [&] { return engine::FileBodyReader::open(file, known); });
    if (!reader) co_return fail(std::move(reader.error()));
    if (auto w = co_await write_one(head_out_); !w) co_return w;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      if (!chunked && known) co_return co_await sendfile_body(reader->fd(), file.offset, *known);
    }
    for (;;) {
      auto block = co_await run_blocking(pool, [&] { return reader->next(); });
      if (!block) co_return fail(std::move(block.error()));
      if (block->empty()) break;
      if (auto w = co_await write_chunk({block->data(), block->size()}, chunked); !w) co_return w;
    }
    if (!chunked) co_return Result<void>{};
    co_return co_await write_one(kLastChunk);
  }

  // Zero-copy file body on a plain socket: sendfile while the socket takes bytes, waiting for
  // writability (bounded like every write) when it is full.
  asio::awaitable<Result<void>> sendfile_body(int in, std::uint64_t offset, std::uint64_t count)
    requires std::is_same_v<Stream, asio::ip::tcp::socket>
  {
    asio::error_code ec;
    stream_.native_non_blocking(true, ec);
    if (ec) co_return fail(engine::io_error_from(ec));
    off_t pos = static_cast<off_t>(offset);
    const int out = stream_.native_handle();
    while (count > 0) {
      const std::size_t step = count > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(count);
      // The socket does not block; reading the file may, so the call runs on a blocking thread.
      // Returns the count sent or minus the errno.
      const ssize_t n = co_await run_blocking(context_.blocking.get(), [&]() -> ssize_t {
        const ssize_t sent = ::sendfile(out, in, &pos, step);
        return sent < 0 ? -errno : sent;
      });
      if (n < 0) {
        if (n == -EINTR) continue;
        if (n != -EAGAIN) co_return fail(ServerError::io_error(static_cast<int>(-n)));
        deadline_->begin(worker_timeout_);
        co_await stream_.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        const bool expired = deadline_->end();
        if (ec) {
          if (expired) co_return fail(ServerError::request_timeout(worker_timeout_));
          co_return fail(engine::io_error_from(ec));
        }
        continue;
      }
      if (n == 0) co_return fail(engine::short_file_error());
      count -= static_cast<std::uint64_t>(n);
      body_sent_ += static_cast<std::uint64_t>(n);
    }
    co_return Result<void>{};
  }

  std::optional<Clock::time_point> first_head_until_;
  Stream& stream_;
  std::shared_ptr<IoDeadline> deadline_;
  BufferPool pool_;
  PooledBuffer buffer_;  // given back to the pool while the client is idle (serve)
  std::array<char, 512> idle_bytes_;  // what the idle wait reads
  AsyncBody<Stream> body_;  // the current request's body when it streams
  const SharedLogHandle& log_;
  const PeerAddress& peer_;
  const HandlerContext& context_;
  const SharedConfig& config_;
  const RequestCounter& counter_;
  std::uint64_t worker_timeout_ = 0;
  Clock::time_point body_until_ = Clock::time_point::max();  // of the body read before the call
  std::string head_out_;  // reused for every response head of the connection
  IdleConnections::Entry idle_;  // linked while the connection waits between requests
  LengthGuard length_guard_;     // the current response's body against the length that frames it
  std::uint64_t body_sent_ = 0;  // of the current response's body, what went out (its access size)
  bool answered_ = false;
  bool lingering_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<Result<void>> serve_http1_with_deadline(Stream stream, std::shared_ptr<engine::IoDeadline> deadline,
                                                        SharedLogHandle log, std::string initial, PeerAddress peer,
                                                        HandlerContext context, BufferPool pool, SharedConfig config,
                                                        RequestCounter request_counter,
                                                        std::optional<Clock::time_point> head_until) {
  deadline->rebind(lowest_socket(stream));
  Result<void> result;
  bool graceful_end = false;
  bool linger = false;
  try {
    AsyncHttp1<Stream> loop(stream, deadline, log, initial, peer, context, pool, config, request_counter,
                            co_await asio::this_coro::executor, head_until);
    Result<bool> r = co_await loop.serve();
    linger = loop.lingering();
    if (r) {
      graceful_end = true;
    } else {
      graceful_end = loop.answered();
      result = fail(std::move(r.error()));
    }
  } catch (const std::bad_alloc&) {
    // A request that cannot be held ends its own connection, never the worker.
    result = fail(ServerError::runtime_error("out of memory while serving the connection"));
  }
  deadline->close();
  if (linger) {
    co_await linger_close(stream);
  } else if (graceful_end) {
    co_await graceful_close(stream);
  } else {
    abortive_close(stream);
  }
  co_return result;
}

template <class Stream>
asio::awaitable<Result<void>> serve_http1(Stream stream, SharedLogHandle log, std::string initial, PeerAddress peer,
                                          HandlerContext context, BufferPool pool, SharedConfig config,
                                          RequestCounter request_counter) {
  auto deadline = engine::make_io_deadline(co_await asio::this_coro::executor, lowest_socket(stream));
  co_return co_await serve_http1_with_deadline(std::move(stream), std::move(deadline), std::move(log),
                                               std::move(initial), std::move(peer), std::move(context),
                                               std::move(pool), std::move(config), std::move(request_counter),
                                               std::nullopt);
}

template asio::awaitable<Result<void>> serve_http1<asio::ip::tcp::socket>(asio::ip::tcp::socket, SharedLogHandle,
                                                                          std::string, PeerAddress, HandlerContext,
                                                                          BufferPool, SharedConfig, RequestCounter);
template asio::awaitable<Result<void>> serve_http1_with_deadline<asio::ip::tcp::socket>(
    asio::ip::tcp::socket, std::shared_ptr<engine::IoDeadline>, SharedLogHandle, std::string, PeerAddress, HandlerContext,
    BufferPool, SharedConfig, RequestCounter, std::optional<Clock::time_point>);

template asio::awaitable<Result<void>> serve_http1<TlsStream>(TlsStream, SharedLogHandle, std::string, PeerAddress,
                                                             HandlerContext, BufferPool, SharedConfig, RequestCounter);
template asio::awaitable<Result<void>> serve_http1_with_deadline<TlsStream>(TlsStream, std::shared_ptr<engine::IoDeadline>,
                                                                            SharedLogHandle, std::string, PeerAddress,
                                                                            HandlerContext, BufferPool, SharedConfig,
                                                                            RequestCounter, std::optional<Clock::time_point>);

}  // namespace mervane
