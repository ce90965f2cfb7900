#include "core/http/engine/http2/h2_connection.hpp"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/engine/detail/async_stream_ops.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/h2c.hpp"
#include "core/http/engine/idle_connections.hpp"
#include "core/http/engine/http2/h2_idle_watch.hpp"
#include "core/http/engine/http2/h2_session.hpp"
#include "core/http/http_date.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request_body.hpp"
#include "core/http/request_checks.hpp"
#include "core/http/response.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/requests_in_flight.hpp"

namespace mervane {
namespace {

using asio::ip::tcp;

// Frames written per socket write at most (a write gathers what the session has ready).
constexpr std::size_t kWriteBatch = 256 * 1024;
// An idle connection waits for its client with a small read buffer of its own; a read that fills
// it brings on a large one, kept only while the client sends more than the small one holds.
constexpr std::size_t kIdleReadSize = 2048;
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kFileReadSize = 16384;

// Buffers that only a connection at work holds (the writer's batch, the reader's large buffer),
// kept per thread between uses so that busy connections do not call the allocator for them and
// idle ones hold none. At most kSpareBuffers wait on a thread; more go back to the allocator.
constexpr std::size_t kSpareBuffers = 16;

std::vector<std::string>& spare_buffers() {
  thread_local std::vector<std::string> spare;
  return spare;
}

// An empty string with room for `capacity` bytes.
std::string take_buffer(std::size_t capacity) {
  auto& spare = spare_buffers();
  std::string b;
  if (!spare.empty()) {
    b = std::move(spare.back());
    spare.pop_back();
  }
  b.clear();
  b.reserve(capacity);
  return b;
}

void give_back(std::string& b) noexcept {
  if (b.capacity() <= std::string().capacity()) return;
  auto& spare = spare_buffers();
  if (spare.size() < kSpareBuffers) {
    try {
      spare.push_back(std::move(b));
    } catch (...) {
    }
  }
  std::string().swap(b);
}

auto time_max() { return asio::steady_timer::time_point::max(); }

// What the connection task and its stream tasks share. Lives as long as any of them.
struct H2Shared {
  H2Shared(const asio::any_io_executor& ex, std::unique_ptr<h2::Session> s, SharedLogHandle log_, PeerAddress peer_,
           HandlerContext ctx_)
      : session(std::move(s)),
        write_signal(ex),
        writer_done_signal(ex),
        log(std::move(log_)),
        peer(peer_),
        ctx(std::move(ctx_)) {}
  // Applications may still give bytes back to the budget: they must find nothing to wake. Streams
  // still open end first, while the log handle that their access records borrow is held.
  ~H2Shared() {
    session->close_all();
    session->body_budget().on_room(nullptr);
  }
  H2Shared(const H2Shared&) = delete;
  H2Shared& operator=(const H2Shared&) = delete;

  // A stream task queued frames: get the writer going (it may be waiting for work).
  void kick() noexcept {
    if (writer_waiting) write_signal.cancel();
  }

  std::unique_ptr<h2::Session> session;
  // Set while the connection runs: ends it when it stays at rest (no stream open) too long, or
  // when it is evicted at rest. Declared after the session, so that it goes first.
  std::optional<engine::H2IdleWatch> idle;
  asio::steady_timer write_signal;
  asio::steady_timer writer_done_signal;
  bool writer_waiting = false;
  bool closing = false;  // the reader is done: the writer flushes what is left, then ends
  bool writer_done = false;
  std::optional<ServerError> write_error;
  // The peer closed or reset the connection (as a client that is done may, without a GOAWAY):
  // how, for the DEBUG line that ends it. No error of the connection's.
  std::optional<std::string> peer_ended;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // a response head's, reused
  BlockingPool* blocking = nullptr;  // the runtime's, for file bodies; null: they are read in place
  // The connection's own, which its stream tasks borrow rather than copy (a copy per stream costs
  // a reference count change on each of their shared parts, twice).
  const SharedLogHandle log;
  const PeerAddress peer;
  const HandlerContext ctx;
};

// Registered as the stream's observer while a stream task waits for queue room.
class StreamWaiter final : public h2::StreamObserver {
 public:
  StreamWaiter(const asio::any_io_executor& ex, h2::Session& session, std::shared_ptr<h2::Stream> stream)
      : timer_(ex), session_(session), stream_(std::move(stream)) {
    stream_->observer = this;
  }
  ~StreamWaiter() { stream_->observer = nullptr; }
  StreamWaiter(const StreamWaiter&) = delete;
  StreamWaiter& operator=(const StreamWaiter&) = delete;

  void wake() noexcept override { timer_.cancel(); }

  // Waits until the stream may queue more (Session::has_room); false when the stream closed.
  asio::awaitable<bool> wait_for_room() {
    while (!stream_->closed && !session_.has_room(stream_)) {
      timer_.expires_at(time_max());
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !stream_->closed;
  }

 private:
  asio::steady_timer timer_;
  h2::Session& session_;
  std::shared_ptr<h2::Stream> stream_;
};

// The request body of a stream served while it arrives, as the application bridge takes it: the
// credit of what it takes goes back to the client, and the writer is told to send it.
class H2RequestBody final : public RequestBodySource {
 public:
  H2RequestBody(H2Shared& shared, std::shared_ptr<h2::Stream> stream) : shared_(shared), stream_(std::move(stream)) {}
  ~H2RequestBody() override { stream_->body_waker = nullptr; }
  H2RequestBody(const H2RequestBody&) = delete;
  H2RequestBody& operator=(const H2RequestBody&) = delete;

  Result<std::optional<Piece>> take(std::size_t max) override {
    auto piece = shared_.session->take_body(*stream_, max);
    if (piece && *piece && !(*piece)->bytes.empty()) shared_.kick();
    return piece;
  }
  void notify(BodyWaker* waker) noexcept override { stream_->body_waker = waker; }
  std::shared_ptr<BodyBudget> budget() const override { return shared_.session->shared_body_budget(); }

 private:
  H2Shared& shared_;
  std::shared_ptr<h2::Stream> stream_;
};

ServerError stream_closed() { return ServerError::runtime_error("h2 stream closed"); }

// Queues one piece of body and waits for room; false when the stream can no longer send.
asio::awaitable<bool> send_piece(H2Shared& shared, h2::Stream& stream, StreamWaiter& waiter, Bytes bytes) {
  if (stream.closed) co_return false;
  shared.session->push_data(stream, std::move(bytes), false);
  shared.kick();
  co_return co_await waiter.wait_for_room();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Queues the body, all of it but its end (the caller ends the stream), held to the length that
// frames it: what goes beyond is not sent.
asio::awaitable<Result<void>> send_h2_body(H2Shared& shared, h2::Stream& stream, StreamWaiter& waiter,
                                           ResponseBody& body, LengthGuard& guard) {
  using R = Result<void>;
  if (auto* full = std::get_if<FullBody>(&body)) {
    const std::size_t n = guard.admit(full->bytes.view()).size();
    if (n > 0) shared.session->push_data(stream, n == full->bytes.size() ? full->bytes : full->bytes.slice(0, n), false);
    co_return R{};
  }
  if (std::holds_alternative<EmptyBody>(body)) co_return R{};
  if (auto* reader = std::get_if<StreamBody>(&body)) {
    // A blocking reader is read on this thread one piece at a time, each queued before the next
    // is asked for, so its producer runs only as fast as the client takes the body.
    std::array<char, kBodyBlockSize> block;
    while (!guard.exhausted()) {
      auto piece = reader->reader->next_piece(block);
      if (!piece) co_return fail(std::move(piece.error()));
      if (piece->empty()) break;
      const std::string_view admitted = guard.admit(*piece);
      if (admitted.empty()) break;
      if (!co_await send_piece(shared, stream, waiter, Bytes::copy_of(admitted))) co_return fail(stream_closed());
    }
    co_return R{};
  }
  if (auto* chunks = std::get_if<AsyncStreamBody>(&body)) {
    while (!guard.exhausted()) {
      auto item = co_await chunks->stream->next();
      if (!item) co_return fail(ServerError::runtime_error("h2 body stream error: " + item.error().to_string()));
      if (!*item) break;
      if ((*item)->empty()) continue;
      const std::size_t n = guard.admit((*item)->view()).size();
      if (n == 0) break;
      Bytes piece = n == (*item)->size() ? std::move(**item) : (*item)->slice(0, n);
      if (!co_await send_piece(shared, stream, waiter, std::move(piece))) co_return fail(stream_closed());
    }
    co_return R{};
  }
  // Opened and read on the runtime's blocking threads, when it has them (the sync worker's private
  // loop has not): a slow disk holds up this stream only. Each call returns minus the errno.
  auto& file = std::get<FileBody>(body);
  FdCloser fd{co_await run_blocking(shared.blocking, [&file]() -> int {
    const int opened = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return -errno;
    if (file.offset != 0 && ::lseek(opened, static_cast<off_t>(file.offset), SEEK_SET) < 0) {
      const int e = errno;
      ::close(opened);
      return -e;
    }
    return opened;
  })};
  if (fd.fd < 0) co_return fail(ServerError::io_error(-std::exchange(fd.fd, -1)));
  // A body with a length stops there, as on HTTP/1: the file may be longer than what was announced.
  std::optional<std::uint64_t> left = file.len;
  while (!guard.exhausted()) {
    std::size_t want = kFileReadSize;
    if (left) {
      if (*left == 0) break;
      if (*left < want) want = static_cast<std::size_t>(*left);
    }
    std::string block(want, '\0');
    const ssize_t n = co_await run_blocking(shared.blocking, [&]() -> ssize_t {
      ssize_t got;
      do {
        got = ::read(fd.fd, block.data(), want);
      } while (got < 0 && errno == EINTR);
      return got < 0 ? -errno : got;
    });
    if (n < 0) co_return fail(ServerError::io_error(static_cast<int>(-n)));
    if (n == 0) break;
    if (left) *left -= static_cast<std::uint64_t>(n);
    block.resize(guard.admit({block.data(), static_cast<std::size_t>(n)}).size());
    if (block.empty()) break;
    if (!co_await send_piece(shared, stream, waiter, Bytes::from_string(std::move(block))))
      co_return fail(stream_closed());
  }
  co_return R{};
}

void log_stream_error(const SharedLogHandle& log, std::string_view what, const ServerError& e) {
  if (!log) return;
  std::string message(what);
  message += e.to_string();
  offer_event(*log, LogEvent{LogEvent::Log{LogLevel::Error, now_ms(), process_id(),
                                           log->worker_id, std::move(message)}});
}

// The size of ":status" with its three digits, as a header list counts it.
constexpr std::size_t kStatusFieldSize = 7 + 3 + 32;

// Ends a stream after its body: reset when the body broke off (`sent` failed, or the stream closed
// meanwhile) or did not match its content-length (the application's fault, logged at ERROR with
// the `request` it answered), so that it does not look complete; else END_STREAM.
Result<void> end_h2_response(H2Shared& shared, h2::Stream& stream, Result<void> sent, LengthGuard& guard,
                             const SharedLogHandle& log, const HttpRequest* request) {
  if (sent && stream.closed) sent = fail(stream_closed());
  if (sent) {
    if (auto fault = guard.fault()) {
      stream.access.note_fault();
      if (log) emit_log(*log, LogLevel::Error, [&] { return length_fault_text(*fault, request, CutResponse::StreamReset); });
      sent = fail(ServerError::runtime_error("h2 response body does not match its content-length"));
    }
  }
  if (!sent) {
    shared.session->reset(stream, NGHTTP2_INTERNAL_ERROR);
    shared.kick();
    return sent;
  }
  shared.session->push_data(stream, Bytes(), true);
  shared.kick();
  return sent;
}

// Whether the response has a body to send: none follows the head of a response to HEAD, of a 1xx,
// a 204 or a 304.
bool h2_response_has_body(const HttpResponse& response, const HttpRequest* request) noexcept {
  const bool head_request = request && request->method == HttpMethod::HEAD;
  const bool no_content = response.status < 200 || response.status == 204;
  return !head_request && !no_content && response.status != 304;
}

// Sends the response head on its stream and, when the body is in memory (or there is none), the
// body and the stream's end with it, without a suspension: true when the response is then
// complete, false when its body is still to send (send_h2_rest). A 1xx or a 204 carries no
// content-length (RFC 9110 section 8.6); a valid content-length of the application's is kept (a
// repeated one as one value) and holds the body to its length (a body shorter or longer resets
// the stream, end_h2_response); an invalid one is the application's error, answered 500 in its
// place. Every response gets a date. Errors: "h2 send_response error: {}" (the stream is gone), a
// head over what the connection sends (its stream answered 500 in its place, or reset), and those
// of end_h2_response. The stream's access record, when one is made, learns the length that frames
// the body of the response as settled, whatever the outcome.
Result<bool> send_h2_response(H2Shared& shared, h2::Stream& stream, HttpResponse& response, const SharedLogHandle& log,
                              const HttpRequest* request) {
  // The connection's scratch list: nothing suspends between filling it and handing it over.
  auto& fields = shared.fields;
  bool no_content = false;
  DeclaredLength declared;
  char length_text[24];
  auto fill = [&] {
    no_content = response.status < 200 || response.status == 204;
    declared = read_declared_length(response.headers);
    if (declared.invalid && !no_content) [[unlikely]] {
      if (log) emit_log(*log, LogLevel::Error, [&] { return invalid_length_text(response.headers, request); });
      response = invalid_length_response(request);
      declared = read_declared_length(response.headers);
    }
    fields.clear();
    bool codings = false;
    for (const auto& e : response.headers.entries()) {
      if (e.name == "content-length" && (no_content || !declared.value || !declared.plain)) continue;
      if (h2::filter_h2_headers(e.name, e.value)) fields.emplace_back(e.name, e.value);
      else codings = codings || e.name == "transfer-encoding";
    }
    // Chunked is HTTP/1's alone and goes unsaid here; coded bytes whose coding cannot be named
    // would reach the client as if they were the content.
    if (codings && !no_content && names_coding_beyond_chunked(response.headers)) [[unlikely]] {
      if (log) emit_log(*log, LogLevel::Error, [&] { return uncarried_coding_text(response.headers, request, "HTTP/2"); });
      response = uncarried_coding_response(request);
      fields.clear();
      for (const auto& e : response.headers.entries())
        if (h2::filter_h2_headers(e.name, e.value)) fields.emplace_back(e.name, e.value);
      declared = read_declared_length(response.headers);
    }
    if (declared.value && !declared.plain && !no_content) {
      auto [end, ec] = std::to_chars(length_text, length_text + sizeof length_text, *declared.value);
      fields.emplace_back("content-length", std::string_view(length_text, static_cast<std::size_t>(end - length_text)));
    }
    if (!response.headers.contains("date")) fields.emplace_back("date", http_date_now());
    if (request && log && log->output)
      stream.access.declare(h2_response_has_body(response, request) ? declared.value : std::nullopt);
    return h2::header_list_size(fields) + kStatusFieldSize;
  };
  // A head over what this connection sends fails its stream alone, at once: a 500 goes out in its
  // place, and when even that is too large for the client, the stream is reset.
  if (const std::size_t size = fill(), limit = shared.session->response_head_limit(); size > limit) {
    const ServerError e = ServerError::runtime_error("response header list of " + std::to_string(size) +
                                                     " bytes is over the limit of " + std::to_string(limit));
    log_stream_error(log, "HTTP/2 response error: ", e);
    response = error_response(e, request);
    if (fill() > limit) {
      shared.session->reset(stream, NGHTTP2_INTERNAL_ERROR);
      shared.kick();
      return fail(e);
    }
  }
  if (auto r = shared.session->submit_response(stream, response.status, fields); !r)
    return fail(ServerError::runtime_error("h2 send_response error: " + r.error().text()));
  shared.kick();
  const bool send_body = h2_response_has_body(response, request);
  LengthGuard guard(send_body ? declared.value : std::nullopt);
  if (send_body) {
    if (auto* full = std::get_if<FullBody>(&response.body)) {
      const std::size_t n = guard.admit(full->bytes.view()).size();
      if (n > 0) shared.session->push_data(stream, n == full->bytes.size() ? full->bytes : full->bytes.slice(0, n), false);
    } else if (!std::holds_alternative<EmptyBody>(response.body)) {
      return false;
    }
  }
  if (auto ended = end_h2_response(shared, stream, Result<void>{}, guard, log, request); !ended)
    return fail(std::move(ended.error()));
  return true;
}

// The body that send_h2_response left to send (a stream, an async stream or a file), then the
// stream's end.
// The stream waits for queue room only here, so only such a response pays for the waiter.
asio::awaitable<Result<void>> send_h2_rest(H2Shared& shared, const std::shared_ptr<h2::Stream>& shared_stream,
                                           HttpResponse& response, const SharedLogHandle& log,
                                           const HttpRequest* request) {
  h2::Stream& stream = *shared_stream;
  StreamWaiter waiter(co_await asio::this_coro::executor, *shared.session, shared_stream);
  LengthGuard guard(declared_content_length(response.headers));
  auto sent = co_await send_h2_body(shared, stream, waiter, response.body, guard);
  co_return end_h2_response(shared, stream, std::move(sent), guard, log, request);
}

// A stream's task is the bottom frame of a coroutine thread of its own, started in place by
// start_stream_task, as co_spawn(..., detached) would start it after a dispatch to the thread it
// is already on: without that dispatch, its frame, the two work guards and the post of the
// detached completion, for every request stream. Nothing waits for it, so what it throws is
// dropped, as a detached task's is.
using StreamTask = asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;

void start_stream_task(const asio::any_io_executor& ex, StreamTask task) {
  asio::detail::awaitable_handler<asio::any_io_executor>(std::move(task), ex, asio::cancellation_slot(),
                                                         asio::cancellation_state())
      .launch();
}

// The task of one request stream: build the request, have it served, answer, release.
// `prebuilt`: the request of an h2c upgrade (stream 1), else built from the stream's head.
StreamTask serve_h2_stream(std::shared_ptr<H2Shared> shared, std::shared_ptr<h2::Stream> stream,
                           std::unique_ptr<HttpRequest> prebuilt) {
  try {
    // A stream the client reset before its task ran (rapid reset) never reaches the application.
    if (stream->closed) co_return;
    const auto start = std::chrono::steady_clock::now();
    // Until the task ends, the stream holds its place in the connection's share.
    struct Place {
      H2Shared& shared;
      h2::Stream& stream;
      ~Place() {
        shared.session->task_ended(stream);
        // The last one out may leave the connection at rest: the writer looks (run_writer).
        if (shared.session->busy_streams() == 0) shared.kick();
      }
    } place{*shared, *stream};
    shared->session->task_started(*stream);
    const SharedLogHandle& log = shared->log;
    const HandlerContext& ctx = shared->ctx;
    // Outlives the response, whose body stream may go on taking the request body.
    std::optional<H2RequestBody> body_source;
    HttpResponse response;
    if (stream->header_list_too_large) {
      // Refused before it became a request: nothing of it reaches the application or the log.
      response = error_response(ServerError::http_parse_error("Request headers too large", 431), nullptr);
      (void)send_h2_response(*shared, *stream, response, log, nullptr);  // a whole body
      co_return;
    }
    // A body served whole holds its bytes of the connection's budget until this task lets it go.
    struct HeldBody {
      h2::ConnectionBodyBudget& budget;
      std::size_t bytes = 0;
      ~HeldBody() { budget.release(bytes); }
    } held{shared->session->body_budget()};
    Result<HttpRequest> request = prebuilt ? Result<HttpRequest>(std::move(*prebuilt))
                                           : h2::build_request_record(stream->head, shared->peer);
    // In flight until the whole response is with the session: a stop's deadline names it if it
    // comes first (its access line is the stream's own, which goes out when the session ends).
    std::optional<RequestInFlight> in_flight;
    if (!request) {
      log_stream_error(log, "HTTP/2 request error: ", request.error());
      response = error_response(request.error(), nullptr);
    } else {
      if (stream->body_streams) {
        request->body_source = &body_source.emplace(*shared, stream);
      } else if (!prebuilt && !stream->body.empty()) {
        held.bytes = stream->body.size();
        request->body = Bytes::from_string(std::move(stream->body));
        stream->body.clear();
      }
      in_flight.emplace(method_name(request->method), request->path, start);
      auto answered = co_await handle_asgi_request(ctx, *request);
      response = answered ? std::move(*answered) : error_response(answered.error(), &*request);
    }
    // A failed send is neither logged nor retried: the stream has been reset or the connection is
    // gone. Only a body that broke its own content-length is the application's fault, logged. A body
    // in memory goes with the head, without a frame of its own for sending it.
    auto whole = send_h2_response(*shared, *stream, response, log, request ? &*request : nullptr);
    // Settled now (a 500 may have taken its place): its record goes out once the stream is over.
    if (request && log && log->output) stream->access.prepare(log.get(), *request, response.status, start);
    if (whole && !*whole) {
      auto rest = send_h2_rest(*shared, stream, response, log, request ? &*request : nullptr);
      (void)co_await std::move(rest);
    }
  } catch (...) {
    // Dropped, as a detached task's would be.
  }
}

template <class S>
auto& lowest(S& s) {
  return s.lowest_layer();
}

template <class S>
void close_transport(S& s) {
  asio::error_code ignored;
  lowest(s).shutdown(tcp::socket::shutdown_both, ignored);
  lowest(s).close(ignored);
}

bool is_end_of_input(const asio::error_code& ec) {
  // A TLS peer that closes without close_notify has still ended the connection.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// How the peer ended the connection (engine::peer_ended), for the DEBUG line that says so.
std::string how_peer_ended(const asio::error_code& ec, const h2::Session& session) {
  return (is_end_of_input(ec) ? std::string("closed the connection") : ec.message()) +
         (session.handshake_done() ? "" : " before the client preface");
}

// Writes what the session produces until the connection closes. A peer that keeps a window shut
// for `stall_secs` (0: no bound) ends the connection: its HTTP/2 windows, while response bytes
// stay queued and no DATA goes out (GOAWAY ENHANCE_YOUR_CALM), or its TCP window, while a write
// makes no progress. Such a client must not hold the queued bytes, or the applications behind them.
template <class S>
asio::awaitable<void> run_writer(std::shared_ptr<H2Shared> shared, std::shared_ptr<S> transport,
                                 std::shared_ptr<engine::IoDeadline> deadline, std::uint64_t stall_secs) {
  std::string out;  // held only while there is something to write
  h2::Session& session = *shared->session;
  // Since when the writer has found response bytes queued, and how much DATA had gone out then.
  std::optional<std::chrono::steady_clock::time_point> stalled_since;
  std::uint64_t framed = 0;
  struct GiveBack {
    std::string& b;
    ~GiveBack() { give_back(b); }
  } give_back_out{out};
  for (;;) {
    out.clear();
    if (out.capacity() < kWriteBatch && session.want_write()) out = take_buffer(kWriteBatch);
    auto taken = session.take_output(out, kWriteBatch);
    if (!taken) {
      shared->write_error = ServerError::runtime_error("h2 accept error: " + taken.error().text());
      close_transport(*transport);
      break;
    }
    if (out.empty()) {
      if (shared->closing) break;
      // Everything is written: with no stream at work, the connection is at rest.
      if (shared->idle) shared->idle->rest(session.busy_streams() == 0);
      give_back(out);
      shared->writer_waiting = true;
      shared->write_signal.expires_at(time_max());
      if (stall_secs != 0 && session.queued_output() > 0 && session.want_read()) {
        // Nothing can be written although bytes are queued: the peer's windows hold them.
        const auto now = std::chrono::steady_clock::now();
        if (!stalled_since || session.data_framed() != framed) {
          stalled_since = now;
          framed = session.data_framed();
        }
        const auto limit = *stalled_since + std::chrono::seconds(stall_secs);
        if (now >= limit) {
          shared->writer_waiting = false;
          session.end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "the peer kept its flow-control window shut");
          continue;
        }
        shared->write_signal.expires_at(limit);
      } else {
        stalled_since.reset();
      }
      asio::error_code ec;
      co_await shared->write_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      shared->writer_waiting = false;
      continue;
    }
    asio::error_code ec;
    if (stall_secs != 0) deadline->begin(stall_secs);
    co_await asio::async_write(*transport, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    const bool expired = stall_secs != 0 && deadline->end();
    if (ec) {
      if (!expired && engine::peer_ended(ec)) {
        shared->peer_ended = how_peer_ended(ec, session);
      } else {
        shared->write_error = ServerError::runtime_error(
            "h2 accept error: " + (expired ? std::string("the peer stopped reading") : ec.message()));
      }
      close_transport(*transport);
      break;
    }
    // The session is over (a GOAWAY for a connection error went out): stop the reader's wait.
    if (!session.want_read() && !shared->closing) {
      asio::error_code ignored;
      lowest(*transport).cancel(ignored);
    }
  }
  shared->writer_done = true;
  shared->writer_done_signal.cancel();
}

// The worker stops or is replaced (IdleConnections::Watcher): see Session::shut_down_gracefully.
// A header block still arriving is dropped at a stop, which waits for no request head, as it cuts
// the rest of an HTTP/1 head short (CutAtStop); a replacement takes it if it comes, as it answers
// an HTTP/1 head that comes. `shared` is the connection's H2Shared.
void on_worker_stop(void* shared) {
  auto& s = *static_cast<H2Shared*>(shared);
  s.session->shut_down_gracefully(engine::IdleConnections::stopped());
  s.kick();
}

// The connection waited for its client too long (at rest, or for the rest of a head), or was
// chosen at rest for an eviction or at the stop (H2IdleWatch): a head still arriving is dropped.
void end_waiting(void* shared) {
  auto& s = *static_cast<H2Shared*>(shared);
  s.session->shut_down_gracefully(true);
  s.kick();
}

std::string_view trim_ws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::optional<H2cUpgradeRequest> take_h2c_upgrade_request(std::string& bytes, std::size_t head_length,
                                                          const PeerAddress& peer) {
  if (head_length < 4 || head_length > bytes.size()) return std::nullopt;
  auto parsed = parse_request_head(Bytes::copy_of(std::string_view(bytes).substr(0, head_length)), head_length - 4, peer);
  if (!parsed || parsed->fault != FramingFault::None) return std::nullopt;
  std::size_t body_length = 0;
  if (parsed->framing.kind == BodyKind::Chunked) return std::nullopt;
  if (parsed->framing.kind == BodyKind::ContentLength) {
    if (parsed->framing.length > bytes.size() - head_length) return std::nullopt;
    body_length = static_cast<std::size_t>(parsed->framing.length);
  }
  H2cUpgradeRequest up{std::move(parsed->request), {}};
  std::string_view settings;
  for (const auto& h : up.request.headers)  // the last HTTP2-Settings field counts
    if (h.name == "http2-settings") settings = h.value;
  if (!decode_base64url_unpadded(trim_ws(settings), up.settings)) return std::nullopt;
  if (body_length > 0) up.request.body = Bytes::copy_of(std::string_view(bytes).substr(head_length, body_length));
  bytes.erase(0, head_length + body_length);
  return up;
}

template <class Stream>
asio::awaitable<Result<void>> serve_http2_over(Stream stream, SharedLogHandle log, std::string initial,
                                               PeerAddress peer, HandlerContext ctx, SharedConfig config,
                                               RequestCounter request_counter,
                                               std::optional<H2cUpgradeRequest> upgrade) {
  auto ex = co_await asio::this_coro::executor;
  auto transport = std::make_shared<Stream>(std::move(stream));
  const h2::Settings settings = h2::settings_from(*config);
  auto created = h2::Session::create(settings, request_counter);
  if (!created) {
    close_transport(*transport);
    co_return fail(std::move(created.error()));
  }
  auto shared = std::make_shared<H2Shared>(ex, std::move(*created), log, peer, ctx);
  shared->blocking = ctx.blocking.get();
  h2::Session& session = *shared->session;
  // An ASGI application takes a large body as it arrives; a WSGI one, called in place on this
  // thread, could not wait for the rest and has it whole.
  session.stream_bodies(ctx.is_asgi);
  // Applications give body bytes back from their own threads: the streams waiting for that room
  // are woken on the connection's executor.
  session.body_budget().on_room([ex, weak = std::weak_ptr<H2Shared>(shared)] {
    asio::post(ex, [weak] {
      if (auto s = weak.lock()) s->session->wake_body_waiters();
    });
  });

  auto spawn_ready = [&] {
    for (auto& s : session.ready())
      if (!s->closed) start_stream_task(ex, serve_h2_stream(shared, s, nullptr));
    session.ready().clear();
  };

  if (upgrade) {
    const bool head = upgrade->request.method == HttpMethod::HEAD;
    auto one = session.upgrade(upgrade->settings, head);
    if (!one) {
      close_transport(*transport);
      co_return fail(ServerError::runtime_error("h2 handshake error: " + one.error().text()));
    }
    start_stream_task(ex, serve_h2_stream(shared, *one, std::make_unique<HttpRequest>(std::move(upgrade->request))));
  }

  auto deadline = engine::make_io_deadline(ex, lowest(*transport));
  // A connection at rest waits keepalive_timeout for its next stream (worker_timeout when that is
  // 0, as for a connection's first request: 0 would end every connection between two requests);
  // a request head still arriving gets worker_timeout, as an HTTP/1 head does.
  shared->idle.emplace(ex, lowest(*transport), engine::tls_of(*transport),
                       config->keepalive_timeout != 0 ? config->keepalive_timeout : config->worker_timeout,
                       config->worker_timeout, &end_waiting, shared.get());
  asio::co_spawn(ex, run_writer(shared, transport, deadline, config->worker_timeout), asio::detached);

  std::optional<ServerError> failure;
  // `start`: start the tasks of the streams complete so far. When more bytes wait to be read, they
  // may reset some of them: those start after them (or once kReadSize bytes have come without a
  // pause, so that streams do not wait for a client that keeps sending).
  std::size_t unstarted = 0;
  auto feed = [&](std::string_view bytes, bool start) -> bool {
    const bool in_handshake = !session.handshake_done();
    if (auto r = session.receive(bytes); !r) {
      failure = ServerError::runtime_error((in_handshake ? "h2 handshake error: " : "h2 accept error: ") +
                                           r.error().text());
      return false;
    }
    // A read that ends inside a header block leaves a request head arriving.
    shared->idle->head(session.head_arriving());
    // A stream is at work: the connection is no longer at rest (and can no longer be evicted).
    if (shared->idle->at_rest() && session.busy_streams() != 0) shared->idle->rest(false);
    unstarted += bytes.size();
    if (start || unstarted >= kReadSize) {
      spawn_ready();
      unstarted = 0;
    }
    shared->kick();
    return true;
  };

  if (!initial.empty()) feed(initial, true);
  // The worker's stop or replacement reaches the connection on its own thread (IdleConnections),
  // or has come before it started: GOAWAY, then the streams taken so far finish. A replaced
  // worker's stop reaches it too, for a head still arriving.
  engine::IdleConnections::Watcher stop_watch(&on_worker_stop, shared.get());
  if (!stop_watch.enter()) on_worker_stop(shared.get());
  std::array<char, kIdleReadSize> small;
  std::string large;
  struct GiveBack {
    std::string& b;
    ~GiveBack() { give_back(b); }
  } give_back_large{large};
  while (!failure && session.want_read()) {
    asio::error_code ec;
    const auto into = large.empty() ? asio::buffer(small) : asio::buffer(large);
    std::size_t n = co_await transport->async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Cancelled: the writer ended the connection (after a GOAWAY, a failed or timed-out write).
      if (shared->write_error || shared->peer_ended || !session.want_read() || ec == asio::error::operation_aborted)
        break;
      if (is_end_of_input(ec) && session.handshake_done()) break;  // the ordinary end
      if (engine::peer_ended(ec)) {
        shared->peer_ended = how_peer_ended(ec, session);
      } else {
        failure = ServerError::runtime_error(
            std::string(session.handshake_done() ? "h2 accept error: " : "h2 handshake error: ") + ec.message());
      }
      break;
    }
    // A read that filled its buffer leaves more to read only when the socket holds more now: a
    // client whose requests exactly fill the buffer and then waits must still be served.
    asio::error_code avail_ec;
    const bool more = n == into.size() && lowest(*transport).available(avail_ec) > 0 && !avail_ec;
    if (!feed(std::string_view(static_cast<const char*>(into.data()), n), !more)) break;
    if (n == into.size() && large.empty()) {
      large = take_buffer(kReadSize);
      large.resize(kReadSize);
    } else if (n < kIdleReadSize && !large.empty()) {
      give_back(large);  // caught up with the client: wait with the small buffer again
    }
  }

  spawn_ready();  // streams complete before the connection ended are served all the same
  // Let the writer flush what is queued (a GOAWAY, the last responses), then end the connection.
  shared->closing = true;
  shared->kick();
  // A peer that stopped reading must not hold the connection: the flush gets worker_timeout.
  const std::uint64_t flush_secs = config->worker_timeout != 0 ? config->worker_timeout : 30;
  bool forced = false;
  while (!shared->writer_done) {
    if (forced) shared->writer_done_signal.expires_at(time_max());
    else shared->writer_done_signal.expires_after(std::chrono::seconds(flush_secs));
    asio::error_code ec;
    co_await shared->writer_done_signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !shared->writer_done && !forced) {
      close_transport(*transport);
      forced = true;
    }
  }
  const bool head_timed_out = shared->idle->head_timed_out();
  shared->idle.reset();
  session.close_all();
  session.body_budget().on_room(nullptr);
  deadline->close();
  close_transport(*transport);

  if (failure) co_return fail(std::move(*failure));
  // Reported as the rest of an HTTP/1 head that did not come in time is.
  if (head_timed_out) co_return fail(ServerError::request_timeout(config->worker_timeout));
  if (!session.connection_error().empty())
    co_return fail(ServerError::runtime_error("h2 accept error: " + session.connection_error()));
  if (shared->write_error) co_return fail(std::move(*shared->write_error));
  if (shared->peer_ended)
    emit_log(shared->log, LogLevel::Debug, [&] {
      return "[Worker] HTTP/2 connection with " + shared->peer.to_string() + " ended by the peer: " + *shared->peer_ended;
    });
  co_return Result<void>{};
}

template asio::awaitable<Result<void>> serve_http2_over<tcp::socket>(tcp::socket, SharedLogHandle, std::string,
                                                                     PeerAddress, HandlerContext, SharedConfig,
                                                                     RequestCounter, std::optional<H2cUpgradeRequest>);
template asio::awaitable<Result<void>> serve_http2_over<TlsStream>(TlsStream, SharedLogHandle, std::string,
                                                                   PeerAddress, HandlerContext, SharedConfig,
                                                                   RequestCounter, std::optional<H2cUpgradeRequest>);

Result<void> serve_h2_on_private_loop(int socket_fd, const PeerAddress& peer, const HandlerContext& context,
                                      const LogHandle& log, const ServerConfig& config, int stopped_fd,
                                      std::string initial, RequestCounter request_counter,
                                      std::optional<H2cUpgradeRequest> upgrade) {
  const int flags = ::fcntl(socket_fd, F_GETFL);
  if (flags < 0 || ::fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(socket_fd);
    return fail(ServerError::io_error(err));
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
    const int err = errno;
    ::close(socket_fd);
    return fail(ServerError::io_error(err));
  }
  Result<void> result = fail(ServerError::runtime_error("h2 accept error: connection did not run"));
  {
    // The worker's stop reaches the connection as it reaches those of the async worker: through a
    // list of the loop's own, stopped on the loop once the worker's stop flag turns readable.
    // Declared before the loop, which may still hold what links to it, so that it goes last.
    engine::IdleConnections stops;
    engine::IdleConnections::Scope own_stops(stops);
    asio::io_context loop(1);
    std::optional<asio::posix::stream_descriptor> stop_flag;
    if (const int flag = stopped_fd < 0 ? -1 : ::fcntl(stopped_fd, F_DUPFD_CLOEXEC, 0); flag >= 0) {
      asio::error_code ec;
      stop_flag.emplace(loop);
      stop_flag->assign(flag, ec);
      if (ec) ::close(flag);
      else stop_flag->async_wait(asio::posix::stream_descriptor::wait_read, [&stops](const asio::error_code& e) {
        if (!e) stops.stop();
      });
    }
    tcp::socket socket(loop);
    asio::error_code ec;
    socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket_fd, ec);
    if (ec) {
      ::close(socket_fd);
      return fail(ServerError::io_error(ec));
    }
    auto shared_log = std::make_shared<LogHandle>(log);
    auto shared_config = std::make_shared<const ServerConfig>(config);
    asio::co_spawn(loop,
                   serve_http2_over(std::move(socket), std::move(shared_log), std::move(initial), peer, context,
                                    std::move(shared_config), std::move(request_counter), std::move(upgrade)),
                   [&](std::exception_ptr, Result<void> r) {
                     result = std::move(r);
                     loop.stop();
                   });
    loop.run();
  }  // the loop goes here, with any stream task still pending
  return result;
}

}  // namespace mervane
