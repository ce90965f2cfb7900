#include "core/http/engine/sync_connection.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "core/http/access_record.hpp"
#include "core/http/engine/body_reading.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/h2c.hpp"
#include "core/http/engine/http2_handoff.hpp"
#include "core/http/engine/response_plan.hpp"
#include "core/http/engine/tls_accept.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request_body.hpp"
#include "core/http/request_checks.hpp"
#include "core/runtime/requests_in_flight.hpp"

namespace mervane {
namespace {

using engine::send_all;
using engine::send_all_v;
using engine::UniqueFd;

ServerError client_closed() { return ServerError::connection_error("Client closed connection"); }

iovec iov_of(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// One receive into a plain byte string (the entry's sniff and upgrade-head reads).
Result<std::size_t> recv_append(int fd, std::string& out, std::size_t max, int flags = 0) {
  const std::size_t old = out.size();
  out.resize(old + max);
  ssize_t n;
  do {
    n = ::recv(fd, out.data() + old, max, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    out.resize(old);
    return fail(ServerError::io_error(err));
  }
  out.resize(old + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

ServerError wait_expired() { return ServerError::io_error(EAGAIN); }

// What of a response's body went out. Its loop alone writes it; a stop's deadline may read it from
// another thread, for the access line of a response it cuts.
class SentCount {
 public:
  SentCount& operator=(std::uint64_t n) noexcept {
    n_.store(n, std::memory_order_relaxed);
    return *this;
  }
  SentCount& operator+=(std::uint64_t n) noexcept { return *this = *this + n; }
  operator std::uint64_t() const noexcept { return n_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

}  // namespace

// The blocking HTTP/1.x keep-alive loop over one socket, plain or TLS, which it owns. A request
// body too large to read first is read as the application asks for it: the loop is then its
// RequestBodyReader. A turn stops where the loop would wait for the client with no request bytes
// to work on (see SyncConnection).
class SyncConnection::Http1 final : private RequestBodyReader {
 public:
  // `head_until`: the deadline of a head whose first bytes the entry has read already.
  Http1(const SyncServing& serving, UniqueFd socket, std::unique_ptr<BlockingTls> tls, const PeerAddress& peer,
        std::string_view initial, Clock::time_point head_until = Clock::time_point::max())
      : plain_(std::move(socket)),
        tls_(std::move(tls)),
        fd_(tls_ ? tls_->fd() : plain_.get()),
        buffer_(acquire_buffer(serving.pool, initial)),
        serving_(serving),
        peer_(peer),
        context_(serving.context),
        log_(*serving.log),
        worker_timeout_(serving.config->worker_timeout),
        keepalive_timeout_(serving.config->keepalive_timeout),
        head_read_(head_read_size(serving.config->buffer_size)),
        rcv_timeout_ms_(static_cast<std::int64_t>(std::min<std::uint64_t>(worker_timeout_, 1ull << 40)) * 1000),
        send_ms_(engine::poll_timeout_ms(worker_timeout_)),
        body_read_(std::max<std::size_t>(head_read_, 64 * 1024)) {
    if (!initial.empty() && head_until != Clock::time_point::max()) {
      head_started_ = true;
      head_deadline_ = head_until;
    }
  }

  int fd() const noexcept { return fd_; }
  Clock::time_point deadline() const noexcept { return deadline_; }
  bool idle() const noexcept { return idle_; }
  bool between_requests() const noexcept { return between_requests_; }

  // Serves requests until the connection ends or waits. `ready`: input has arrived since the
  // last turn.
  Result<Turn> run(bool ready) {
    ready_ = ready;
    idle_ = false;
    between_requests_ = false;
    for (;;) {
      auto r = serve_one();
      if (!r) return fail(std::move(r.error()));
      if (*r != Step::Next) return *r == Step::Ended ? Turn::Ended : Turn::Waiting;
    }
  }

 private:
  enum class Step { Next, Ended, Waiting };

  // The socket keeps its receive time-out; only a change costs a system call. 0 changes nothing.
  void want_recv_timeout(std::uint64_t seconds) {
    if (seconds == 0) return;
    const auto ms = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 1ull << 40)) * 1000;
    if (ms == rcv_timeout_ms_) return;
    engine::set_recv_timeout(fd_, seconds);
    rcv_timeout_ms_ = ms;
  }

  // The next receive waits no longer than `worker_timeout`, nor past `until`; EAGAIN (an
  // expired wait) once `until` has passed.
  Result<void> want_recv_until(Clock::time_point until) {
    if (until == Clock::time_point::max()) {
      want_recv_timeout(worker_timeout_);
      return {};
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return fail(wait_expired());
    if (worker_timeout_ != 0 && static_cast<std::uint64_t>(left) >= worker_timeout_ * 1000) {
      want_recv_timeout(worker_timeout_);
      return {};
    }
    if (left != rcv_timeout_ms_) {
      engine::set_recv_timeout_ms(fd_, left);
      rcv_timeout_ms_ = left;
    }
    return {};
  }

  Result<std::size_t> receive(std::size_t read_size) {
    if (!tls_) return recv_into_buffer(fd_, buffer_, read_size);
    return recv_into_buffer(buffer_, read_size, [this](std::span<char> spare) { return tls_->read(spare.data(), spare.size()); });
  }

  // One read of head bytes, only of what has arrived: nothing when the read would wait. Right after
  // a response nothing is tried: the client has hardly read it yet, so the connection waits at
  // once (unless the TLS layer holds bytes already).
  Result<std::optional<std::size_t>> receive_head() {
    const bool idle = !ready_ && buffer_.buffer().empty();
    if (tls_) {
      // Decrypted bytes, or a record read ahead, may wait inside the TLS layer.
      if (!ready_ && !SSL_has_pending(tls_->ssl()) && (idle || !engine::readable_now(fd_)))
        return std::optional<std::size_t>();
      ready_ = false;
      // A record that came in part is waited for, within the head's deadline.
      if (auto w = want_recv_until(head_deadline_); !w) return fail(std::move(w.error()));
      auto n = receive(head_read_);
      if (!n) return fail(std::move(n.error()));
      return std::optional<std::size_t>(*n);
    }
    if (idle) return std::optional<std::size_t>();
    ready_ = false;
    bool blocked = false;
    auto n = recv_into_buffer(buffer_, head_read_, [&](std::span<char> spare) -> Result<std::size_t> {
      ssize_t got;
      do {
        got = ::recv(fd_, spare.data(), spare.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (!would_block(errno)) return fail(ServerError::io_error(errno));
      blocked = true;
      return std::size_t{0};
    });
    if (!n) return fail(std::move(n.error()));
    if (blocked) return std::optional<std::size_t>();
    return std::optional<std::size_t>(*n);
  }

  // The head cannot go on before the client sends more: the turn ends here. An empty buffer goes
  // back to the pool while the connection idles.
  Result<Step> wait_for_head() {
    const auto now = Clock::now();
    if (buffer_.buffer().empty()) {
      buffer_.release();
      deadline_ = arrival_deadline(now, keepalive_timeout_ != 0 ? keepalive_timeout_ : worker_timeout_);
      idle_ = answered_;
      between_requests_ = true;
      return Step::Waiting;
    }
    if (now >= head_deadline_) return fail(wait_expired());
    deadline_ = head_deadline_;
    return Step::Waiting;
  }

  // Every write of the loop: to the socket, or as plaintext through TLS (whose records go straight
  // to the socket, so nothing waits for a flush).
  Result<void> send(std::string_view bytes) { return tls_ ? tls_->write_all(bytes) : send_all(fd_, bytes, send_ms_); }
  Result<void> sendv(std::span<iovec> iov) {
    if (!tls_) return send_all_v(fd_, iov, send_ms_);
    for (const iovec& v : iov)
      if (auto w = tls_->write_all({static_cast<const char*>(v.iov_base), v.iov_len}); !w) return w;
    return {};
  }

  // Reads until at least `want` bytes are buffered (a body's bytes); 0 bytes is a client close.
  Result<void> fill_to(std::size_t want) {
    ReadBuffer& buf = buffer_.buffer();
    if (auto r = engine::make_room_for_body(buf, want); !r) return r;
    while (buf.size() < want) {
      const std::size_t missing = want - buf.size();
      if (auto w = want_recv_until(body_deadline_); !w) return w;
      auto n = receive(missing < engine::kBodyReadStep ? missing : engine::kBodyReadStep);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return fail(client_closed());
    }
    return {};
  }

  // One request cycle: Next when the connection carries on, Ended, or Waiting for the client.
  Result<Step> serve_one() {
    if (!buffer_.held()) buffer_ = acquire_buffer(serving_.pool);
    ReadBuffer& buf = buffer_.buffer();
    std::size_t head_end;
    for (;;) {
      // From a head's first byte on, the whole head has one deadline.
      if (!head_started_ && !buf.empty()) {
        head_started_ = true;
        head_deadline_ = arrival_deadline(Clock::now(), worker_timeout_);
      }
      auto located = locate_head(buf.view(), searched_);
      if (!located) return fail(refuse(std::move(located.error()), nullptr));
      if (*located) {
        head_end = **located;
        break;
      }
      auto n = receive_head();
      if (!n) return fail(std::move(n.error()));
      if (!*n) return wait_for_head();
      if (**n == 0) return Step::Ended;  // the client closed, also in the middle of a head
    }
    searched_ = 0;
    head_started_ = false;
    head_deadline_ = Clock::time_point::max();

    Bytes head = buf.split_front(head_end + 4);
    auto parsed = parse_request_head(std::move(head), head_end, peer_);
    if (!parsed) return fail(refuse(std::move(parsed.error()), nullptr));
    HttpRequest& request = parsed->request;
    if (auto refused = parsed->refusal()) return fail(refuse(std::move(*refused), &request));
    const BodyFraming& framing = parsed->framing;

    if (wants_continue(request, framing)) {
      if (auto w = send(continue_line(request.version)); !w) return fail(std::move(w.error()));
    }
    if (auto r = read_body(request, framing); !r) return fail(refuse(std::move(r.error()), &request));
    // A worker that retires, is replaced or stops answers this request and lets the connection
    // go, unless the client's next request is here already (see next_request_here).
    const bool winding_down = count_request(context_, serving_.counter);
    const auto start = std::chrono::steady_clock::now();
    CutAccess cut{*this, request};
    RequestInFlight in_flight(method_name(request.method), request.path, start, &CutAccess::log, &cut);

    bool close_after = false;
    HttpResponse response = call_app(request, close_after);
    // A body that broke off while the application read it is answered as if it had broken off
    // before the call (a client that left or went silent gets nothing).
    if (body_error_) return fail(refuse(std::move(*body_error_), &request));
    // A body the application left unread (or that broke off) ends the connection: its rest cannot
    // be told from a next request without reading it all.
    const bool unread = !decoder_.done();
    if (winding_down && !close_after && !unread) close_after = !next_request_here();
    const engine::ResponsePlan plan =
        engine::plan_http1_response(request, framing, response, close_after || unread, head_out_);
    if (plan.app_error) emit_log(log_, LogLevel::Error, [&] { return *plan.app_error; });
    length_guard_ = LengthGuard(plan.write_limit);
    body_sent_ = 0;
    cut.status.store(response.status, std::memory_order_release);
    const Result<void> w = write_response(response, plan);
    response.body = EmptyBody{};  // the application's body is over: its close() runs now
    // A body that did not match its content-length is the application's fault; the client has
    // a message it cannot complete, so the connection ends with it. A response that could not be
    // written whole (the client left, or its body broke off) is recorded all the same, with what
    // of its body went out: both were cut short.
    const std::optional<LengthFault> fault = plan.cut(length_guard_);
    const bool whole = w || plan.delivered(body_sent_);
    // A request that the stop's deadline cut meanwhile had its line from the cut.
    if (in_flight.end())
      log_access(log_, request, response.status, body_sent_, engine::elapsed_since(start), fault || !whole);
    if (!w) return fail(std::move(w.error()));
    if (fault) emit_log(log_, LogLevel::Error, [&] { return length_fault_text(*fault, &request); });
    if (unread) {
      engine::linger_before_close(fd_, engine::kLingerMs);
      return Step::Ended;
    }
    if (fault || !plan.framing.keep_alive) {
      close_gracefully();
      return Step::Ended;
    }
    answered_ = true;
    return Step::Next;
  }

  // What a stop's deadline logs of a request it cuts (see RequestInFlight), from the watchdog's
  // thread while this loop may still run: once the response has started, its access line, cut,
  // with what of its body went out.
  struct CutAccess {
    static void log(void* self, std::chrono::nanoseconds ran) {
      const CutAccess& c = *static_cast<const CutAccess*>(self);
      if (const std::uint16_t status = c.status.load(std::memory_order_acquire); status != 0)
        log_access(c.loop.log_, c.request, status, c.loop.body_sent_, ran, true);
    }
    const Http1& loop;
    const HttpRequest& request;
    std::atomic<std::uint16_t> status{0};  // the response's, once it starts
  };

  // Whether the head of a next request has come (pipelined behind the one being answered), taking
  // what has arrived without waiting. A worker that winds down keeps a connection only for such a
  // request: requests already sent are answered, and the connection closes after the last of
  // them with "connection: close". A head that came in part is not waited for. A head the loop
  // will refuse counts as come: it is answered too.
  bool next_request_here() {
    ReadBuffer& buf = buffer_.buffer();
    std::size_t searched = 0;
    for (;;) {
      auto located = locate_head(buf.view(), searched);
      if (!located || *located) return true;
      auto n = receive_now();
      if (!n || *n == 0) return false;
    }
  }

  // One read of what has arrived, without waiting: 0 when nothing has (or the client closed).
  Result<std::size_t> receive_now() {
    if (tls_) {
      if (SSL_has_pending(tls_->ssl()) != 1 && !engine::readable_now(fd_)) return std::size_t{0};
      // The rest of a record that came in part is not waited for either.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return std::size_t{0};
      auto n = receive(head_read_);
      (void)::fcntl(fd_, F_SETFL, flags);
      return n ? n : Result<std::size_t>(std::size_t{0});
    }
    return recv_into_buffer(buffer_, head_read_, [&](std::span<char> spare) -> Result<std::size_t> {
      ssize_t got;
      do {
        got = ::recv(fd_, spare.data(), spare.size(), MSG_DONTWAIT);
      } while (got < 0 && errno == EINTR);
      return got > 0 ? static_cast<std::size_t>(got) : std::size_t{0};
    });
  }

  // The end after a last response: the sending side goes down, so the client sees the response
  // end, and what the client sent meanwhile (a pipelined request, say) is dropped, without
  // waiting. Closing with unread bytes would reset the connection, and a reset can destroy the
  // response before the client has read it.
  void close_gracefully() noexcept {
    ::shutdown(fd_, SHUT_WR);
    engine::discard_unread_input(fd_);
  }

  // Reads a body up to kBufferedRequestBytes before the call, into `request.body`; a larger one
  // is left for the application, read through this loop as it asks (`request.body_reader`).
  // Errors: the connection's and the framing's; the caller answers them.
  Result<void> read_body(HttpRequest& request, const BodyFraming& framing) {
    decoder_ = BodyDecoder(framing);
    prefix_ = {};
    body_error_.reset();
    if (decoder_.done()) return {};
    ReadBuffer& buf = buffer_.buffer();
    body_deadline_ = arrival_deadline(Clock::now(), worker_timeout_);
    if (framing.kind == BodyKind::ContentLength) {
      if (framing.length > engine::kBufferedRequestBytes) {
        request.body_reader = this;
        return {};
      }
      const auto length = static_cast<std::size_t>(framing.length);
      if (auto r = fill_to(length); !r) return r;
      request.body = engine::split_read_body(buf, length, head_read_);
      decoder_ = BodyDecoder();
      return {};
    }
    // Chunked: gathered while it stays small; what came before a larger one is read first.
    std::string gathered;
    for (;;) {
      auto g = engine::gather_body(decoder_, buf, gathered);
      if (!g) return fail(std::move(g.error()));
      if (*g == engine::Gathered::Done) {
        if (!gathered.empty()) request.body = Bytes::from_string(std::move(gathered));
        return {};
      }
      if (*g == engine::Gathered::Large) {
        prefix_ = Bytes::from_string(std::move(gathered));
        request.body_reader = this;
        return {};
      }
      if (auto r = receive_body(); !r) return r;
    }
  }

  // One read of body bytes into the buffer; the client closing is an error here.
  Result<void> receive_body() {
    if (auto w = want_recv_until(body_deadline_); !w) return w;
    auto n = receive(body_read_);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(client_closed());
    return {};
  }

  // RequestBodyReader: the application's reads of a body too large to read first. A read that
  // fails breaks the body for good.
  Result<std::size_t> read(std::span<char> out) override {
    if (body_error_) return fail(*body_error_);
    if (!prefix_.empty()) {
      const std::size_t n = std::min(out.size(), prefix_.size());
      std::memcpy(out.data(), prefix_.data(), n);
      prefix_ = prefix_.slice(n, prefix_.size() - n);
      return n;
    }
    body_deadline_ = arrival_deadline(Clock::now(), worker_timeout_);
    for (;;) {
      auto n = engine::copy_body(decoder_, buffer_.buffer(), out);
      if (!n) return fail(*(body_error_ = std::move(n.error())));
      if (*n > 0 || decoder_.done()) return *n;
      if (auto r = receive_body(); !r) return fail(*(body_error_ = std::move(r.error())));
    }
  }
  bool complete() const noexcept override { return decoder_.done(); }

  // A request refused while it was read: answered when the error calls for it (is_answered_refusal),
  // and the connection then ends with the error, which the caller logs. `request` is null when its
  // head could not be parsed.
  ServerError refuse(ServerError error, const HttpRequest* request) {
    if (!is_answered_refusal(error)) return error;
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    engine::ResponsePlan plan;
    const std::string_view body = engine::plan_refusal(error, request, response, plan, head_out_);
    body_sent_ = 0;
    const Result<void> w = write_full(body, false);
    if (request) log_access(log_, *request, response.status, body_sent_, engine::elapsed_since(start), !w);
    if (!w) return error;
    close_gracefully();
    return error;
  }

  HttpResponse call_app(const HttpRequest& request, bool& close_after) {
    Result<HttpResponse> result = [&]() -> Result<HttpResponse> {
      if (auto checked = check_request(request, context_); !checked) return fail(std::move(checked.error()));
      if (!context_.app) return fail(ServerError::runtime_error("No application is loaded"));
      return context_.app->call_wsgi_app(request);
    }();
    if (result) return std::move(*result);
    // A failure that the body's breaking off caused is reported as that (by the caller), and an
    // application failure was reported where it arose.
    if (!body_error_ && !result.error().reported())
      emit_log(log_, LogLevel::Error, [&] { return "Request error: " + result.error().to_string(); });
    close_after = true;
    return error_response(result.error(), &request);
  }

  Result<void> write_response(HttpResponse& response, const engine::ResponsePlan& plan) {
    if (!plan.send_body) return send(head_out_);
    const bool chunked = plan.framing.chunked;
    return std::visit(
        [&](auto& body) -> Result<void> {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, EmptyBody>) {
            if (!chunked) return send(head_out_);
            std::array<iovec, 2> iov{iov_of(head_out_), iov_of(kLastChunk)};
            return sendv(iov);
          } else if constexpr (std::is_same_v<B, FullBody>) {
            return write_full(length_guard_.admit(body.bytes.view()), chunked);
          } else if constexpr (std::is_same_v<B, StreamBody>) {
            return write_stream(*body.reader, chunked);
          } else if constexpr (std::is_same_v<B, AsyncStreamBody>) {
            if (auto w = send(head_out_); !w) return w;
            return fail(ServerError::runtime_error("Async body stream cannot be sent from sync writer"));
          } else {
            return write_file(body, plan.known_length, chunked);
          }
        },
        response.body);
  }

  // Head and body leave in one sendmsg. Each body write adds its body bytes (not their chunk
  // framing) to body_sent_ once it has gone out.
  Result<void> write_full(std::string_view bytes, bool chunked) {
    Result<void> w;
    if (!chunked) {
      std::array<iovec, 2> iov{iov_of(head_out_), iov_of(bytes)};
      w = sendv(iov);
    } else if (bytes.empty()) {
      std::array<iovec, 2> iov{iov_of(head_out_), iov_of(kLastChunk)};
      w = sendv(iov);
    } else {
      char line[20];
      std::size_t line_len = format_chunk_size_line(bytes.size(), line);
      std::array<iovec, 4> iov{iov_of(head_out_), iov_of({line, line_len}), iov_of(bytes), iov_of(kChunkEndAndLast)};
      w = sendv(iov);
    }
    if (w) body_sent_ += bytes.size();
    return w;
  }

  Result<void> write_chunk(std::string_view block, bool chunked) {
    Result<void> w;
    if (!chunked) {
      w = send(block);
    } else {
      char line[20];
      std::size_t line_len = format_chunk_size_line(block.size(), line);
      std::array<iovec, 3> iov{iov_of({line, line_len}), iov_of(block), iov_of("\r\n")};
      w = sendv(iov);
    }
    if (w) body_sent_ += block.size();
    return w;
  }

  // Each piece is written before the next is asked for, so the producer behind the reader runs
  // only as fast as the client reads, and a piece is never held back while the next is produced.
  // The head leaves with the first piece. A body framed by a length stops at it.
  Result<void> write_stream(BodyReader& reader, bool chunked) {
    std::array<char, kBodyBlockSize> block;
    bool head_sent = false;
    while (!length_guard_.exhausted()) {
      auto piece = reader.next_piece(block);
      if (!piece) return fail(std::move(piece.error()));
      if (piece->empty()) break;
      const std::string_view admitted = length_guard_.admit(*piece);
      if (admitted.empty()) break;
      if (!head_sent) {
        head_sent = true;
        if (auto w = write_full_chunk(head_out_, admitted, chunked); !w) return w;
        continue;
      }
      if (auto w = write_chunk(admitted, chunked); !w) return w;
    }
    if (!head_sent) return write_full({}, chunked);
    return chunked ? send(kLastChunk) : Result<void>{};
  }

  // A head and the body's first piece in one write.
  Result<void> write_full_chunk(std::string_view head, std::string_view piece, bool chunked) {
    Result<void> w;
    if (!chunked) {
      std::array<iovec, 2> iov{iov_of(head), iov_of(piece)};
      w = sendv(iov);
    } else {
      char line[20];
      std::size_t line_len = format_chunk_size_line(piece.size(), line);
      std::array<iovec, 4> iov{iov_of(head), iov_of({line, line_len}), iov_of(piece), iov_of("\r\n")};
      w = sendv(iov);
    }
    if (w) body_sent_ += piece.size();
    return w;
  }

  Result<void> write_file(const FileBody& file, std::optional<std::uint64_t> known, bool chunked) {
    auto reader = engine::FileBodyReader::open(file, known);
    if (!reader) return fail(std::move(reader.error()));
    // The head goes out first (MSG_MORE is not needed: TCP_NODELAY is set and the file follows at
    // once, usually in the same segment train).
    if (auto w = send(head_out_); !w) return w;
    if (!chunked && known && !tls_) return sendfile_body(reader->fd(), file.offset, *known);
    for (;;) {
      auto block = reader->next();
      if (!block) return fail(std::move(block.error()));
      if (block->empty()) break;
      if (auto w = write_chunk({block->data(), block->size()}, chunked); !w) return w;
    }
    return chunked ? send(kLastChunk) : Result<void>{};
  }

  // Sends `count` bytes from `offset` with sendfile, no copy through user space. A blocking
  // sendfile does not reliably give up after the send time-out, so the socket is made
  // non-blocking for the body and each wait for room is bounded by `worker_timeout`: a client that
  // stops reading ends the connection (EAGAIN) instead of holding the handler thread.
  Result<void> sendfile_body(int in, std::uint64_t offset, std::uint64_t count) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) return fail(ServerError::io_error(errno));
    struct RestoreBlocking {
      int fd, flags;
      ~RestoreBlocking() { (void)::fcntl(fd, F_SETFL, flags); }
    } restore{fd_, flags};
    off_t pos = static_cast<off_t>(offset);
    while (count > 0) {
      const std::size_t step = count > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(count);
      ssize_t n = ::sendfile(fd_, in, &pos, step);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail(ServerError::io_error(errno));
        if (auto w = engine::wait_writable(fd_, send_ms_); !w) return w;
        continue;
      }
      if (n == 0) return fail(engine::short_file_error());
      count -= static_cast<std::uint64_t>(n);
      body_sent_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }

  UniqueFd plain_;                    // the socket, unless TLS owns it
  std::unique_ptr<BlockingTls> tls_;  // set when the connection runs over TLS
  int fd_;
  PooledBuffer buffer_;  // given back to the pool while the connection idles
  const SyncServing& serving_;
  const PeerAddress& peer_;
  const HandlerContext& context_;
  const LogHandle& log_;
  std::uint64_t worker_timeout_;
  std::uint64_t keepalive_timeout_;
  std::size_t head_read_;
  std::int64_t rcv_timeout_ms_;  // what SO_RCVTIMEO currently holds, as far as we know
  int send_ms_;                  // bound of each wait for room in the socket
  std::string head_out_;         // reused for every response head of the connection
  std::size_t body_read_;        // what a read of body bytes asks for at least
  // The head being read: how far the search for its end went, and its deadline once a byte of
  // it has come (both survive a wait between turns).
  std::size_t searched_ = 0;
  bool head_started_ = false;
  Clock::time_point head_deadline_ = Clock::time_point::max();
  Clock::time_point body_deadline_ = Clock::time_point::max();
  Clock::time_point deadline_ = Clock::time_point::max();  // of the wait that ended the last turn
  bool ready_ = false;  // input has arrived since the last turn
  bool answered_ = false;  // a request was answered: a wait with nothing buffered is a keep-alive wait
  bool idle_ = false;      // the last turn ended in such a wait
  bool between_requests_ = false;  // the last turn ended waiting with nothing of a request read
  // The current request's body, when it is read as the application asks: the decoder, what was
  // gathered before the call, and the failure that broke it off.
  BodyDecoder decoder_;
  Bytes prefix_;
  std::optional<ServerError> body_error_;
  LengthGuard length_guard_;  // the current response's body against the length that frames it
  SentCount body_sent_;  // of the current response's body, what went out (its access size)
};

SyncConnection::SyncConnection(std::shared_ptr<const SyncServing> serving, UniqueFd socket, const PeerAddress& peer)
    : serving_(std::move(serving)), socket_(std::move(socket)), peer_(peer) {}

SyncConnection::~SyncConnection() = default;

int SyncConnection::fd() const noexcept { return http1_ ? http1_->fd() : socket_.get(); }

SyncConnection::Clock::time_point SyncConnection::deadline() const noexcept {
  return http1_ ? http1_->deadline() : deadline_;
}

bool SyncConnection::idle() const noexcept { return http1_ && http1_->idle(); }

bool SyncConnection::between_requests() const noexcept { return !http1_ || http1_->between_requests(); }

ServerError SyncConnection::expire() {
  const bool handshake = !http1_ && serving_->config->ssl_enabled;
  close();
  if (handshake)
    return report_handshake_end(serving_->log, peer_, HandshakeEnd::TimedOut, handshake_timeout_text(*serving_->config));
  return wait_expired();
}

void SyncConnection::close() noexcept {
  if (const int fd = this->fd(); fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    engine::discard_unread_input(fd);
  }
  drop();
}

void SyncConnection::drop() noexcept {
  http1_.reset();
  socket_.reset();
}

Result<SyncConnection::Turn> SyncConnection::serve() {
  Result<Turn> turn = [&]() -> Result<Turn> {
    try {
      if (http1_) return http1_->run(true);
      return enter();
    } catch (const std::bad_alloc&) {
      // A request that cannot be held ends its own connection, never the worker.
      return fail(ServerError::runtime_error("out of memory while serving the connection"));
    }
  }();
  // (The loop has ended the connection as its ending called for: closing is all that is left.)
  if (!turn || *turn == Turn::Ended) drop();
  return turn;
}

// The first turn: nothing of the connection has been read. Its first bytes are waited for
// between turns, within `worker_timeout` (the TLS handshake's bound over TLS).
Result<SyncConnection::Turn> SyncConnection::enter() {
  engine::ignore_sigpipe();
  const SyncServing& serving = *serving_;
  const ServerConfig& config = *serving.config;
  const int fd = socket_.get();
  auto wait_first_bytes = [&](std::uint64_t seconds) {
    if (deadline_ == Clock::time_point::max()) deadline_ = arrival_deadline(Clock::now(), seconds);
    return Turn::Waiting;
  };

  if (config.ssl_enabled) {
    char probe;
    ssize_t n;
    do {
      n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && would_block(errno)) return wait_first_bytes(tls_handshake_seconds(config));
    // Owns the socket from here on.
    auto tls = accept_tls_blocking(socket_.release(), config, serving.log, peer_, serving.stopped_fd);
    if (!tls) return fail(std::move(tls.error()));
    if (!*tls) return Turn::Ended;  // the worker stopped during the handshake
    // A sync handler thread speaks HTTP/1.x only over TLS.
    if ((*tls)->alpn() == "h2")
      return fail(ServerError::runtime_error("HTTP/2 requires async worker (asio). Use worker_class=async"));
    http1_ = std::make_unique<Http1>(serving, UniqueFd(), std::move(*tls), peer_, std::string_view());
    return http1_->run(false);
  }

  // The preface sniff: one read of up to kFirstReadSize bytes, then, while fewer than 24 bytes
  // have come and they match the start of the HTTP/2 preface, one byte at a time. From the first
  // byte on, what is read here belongs to a request head (or to the HTTP/2 session), which has
  // one deadline: each receive after the first waits at most until then.
  std::string bytes;
  bytes.reserve(kFirstReadSize);
  auto first = recv_append(fd, bytes, kFirstReadSize, MSG_DONTWAIT);
  if (!first && would_block(first.error().os_errno())) return wait_first_bytes(config.worker_timeout);
  if (!first) return fail(std::move(first.error()));
  const auto head_until = arrival_deadline(Clock::now(), config.worker_timeout);
  bool shortened = false;  // the socket's receive time-out is below the caller's
  auto recv_more = [&](std::size_t max) -> Result<std::size_t> {
    if (head_until != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(head_until - Clock::now()).count();
      if (left <= 0) return fail(wait_expired());
      engine::set_recv_timeout_ms(fd, left);
      shortened = true;
    }
    return recv_append(fd, bytes, max);
  };
  // What comes next (HTTP/2, the HTTP/1 loop) starts from the caller's receive time-out.
  auto restore_timeout = [&] {
    if (shortened) engine::set_recv_timeout(fd, config.worker_timeout);
    shortened = false;
  };
  bool at_end = *first == 0;
  SniffState state;
  while ((state = classify_sniff(bytes, at_end)) == SniffState::ReadMore) {
    auto n = recv_more(1);
    if (!n) return fail(std::move(n.error()));
    at_end = *n == 0;
  }
  restore_timeout();
  if (state == SniffState::Preface) {
    if (!config.h2c_enabled) return fail(ServerError::runtime_error("H2C preface detected but H2C is disabled"));
    auto served = serve_h2_in_sync_worker(socket_.release(), peer_, serving.context, *serving.log, config,
                                          serving.stopped_fd, std::move(bytes), serving.counter);
    if (!served) return fail(std::move(served.error()));
    return Turn::Ended;
  }
  if (state == SniffState::Malformed)
    return fail(ServerError::http_parse_error("Malformed HTTP/2 connection preface"));

  if (config.h2c_enabled) {
    for (;;) {
      // A head that the HTTP/1 loop will refuse (too large, bare LF) stops the reading as well:
      // that loop answers it.
      if (at_end || classify_upgrade_head(bytes) == UpgradeHeadState::Complete) break;
      auto n = recv_more(kUpgradeHeadReadStep);
      if (!n) return fail(std::move(n.error()));
      at_end = *n == 0;
    }
    restore_timeout();
  }

  H2cUpgradeCheck check = check_sniffed_upgrade(bytes, config.h2c_enabled);
  switch (check.kind) {
    case H2cUpgradeCheck::Kind::Upgrade: {
      // The upgrading request is answered on stream 1 (RFC 7540 section 3.2); one whose body is not
      // all here is served as HTTP/1.1 instead.
      auto upgrade = take_h2c_upgrade_request(bytes, check.head_length, peer_);
      if (!upgrade) break;
      emit_log(*serving.log, LogLevel::Info, [&] {
        return "h2c upgrade requested; peer=" + peer_.to_string() +
               " header_bytes=" + std::to_string(check.head_length);
      });
      if (auto w = send_all(fd, kH2cUpgradeReply, engine::poll_timeout_ms(config.worker_timeout)); !w)
        return fail(std::move(w.error()));
      auto served = serve_h2_in_sync_worker(socket_.release(), peer_, serving.context, *serving.log, config,
                                            serving.stopped_fd, std::move(bytes), serving.counter, std::move(upgrade));
      if (!served) return fail(std::move(served.error()));
      return Turn::Ended;
    }
    case H2cUpgradeCheck::Kind::Invalid: {
      auto w = send_all(fd, h2c_refusal_reply(check.reason), engine::poll_timeout_ms(config.worker_timeout));
      if (!w) return fail(std::move(w.error()));
      return Turn::Ended;
    }
    case H2cUpgradeCheck::Kind::NotAnUpgrade:
      break;
  }
  http1_ = std::make_unique<Http1>(serving, std::move(socket_), nullptr, peer_, bytes, head_until);
  return http1_->run(false);
}

}  // namespace mervane
