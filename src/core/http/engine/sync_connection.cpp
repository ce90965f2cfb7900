#include "core/http/engine/sync_connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

namespace mervane {
namespace {

using engine::send_all;
using engine::send_all_v;
using engine::UniqueFd;

ServerError client_closed() { return ServerError::connection_error("Client closed connection"); }

iovec iov_of(std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; }

// One receive into a plain byte string (the entry's sniff and upgrade-head reads).
Result<std::size_t> recv_append(int fd, std::string& out, std::size_t max) {
  const std::size_t old = out.size();
  out.resize(old + max);
  ssize_t n;
  do {
    n = ::recv(fd, out.data() + old, max, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    out.resize(old);
    return fail(ServerError::io_error(err));
  }
  out.resize(old + static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

// The blocking HTTP/1.x keep-alive loop over one plain socket. A request body too large to read
// first is read as the application asks for it: the loop is then its RequestBodyReader.
class SyncHttp1 final : private RequestBodyReader {
 public:
  SyncHttp1(const BufferPool& pool, int fd, const PeerAddress& peer, const HandlerContext& context,
            const LogHandle& log, const ServerConfig& config, RequestCounter& counter, std::string_view initial,
            BlockingTls* tls = nullptr)
      : fd_(fd),
        tls_(tls),
        buffer_(acquire_buffer(pool, initial)),
        peer_(peer),
        context_(context),
        log_(log),
        counter_(counter),
        worker_timeout_(config.worker_timeout),
        keepalive_timeout_(config.keepalive_timeout),
        head_read_(head_read_size(config.buffer_size)),
        rcv_timeout_(config.worker_timeout),
        send_ms_(engine::poll_timeout_ms(config.worker_timeout)),
        body_read_(std::max<std::size_t>(head_read_, 64 * 1024)) {}

  Result<void> run() {
    for (;;) {
      auto r = serve_one();
      if (!r) return fail(std::move(r.error()));
      if (!*r) return {};
    }
  }

 private:
  // The socket keeps its receive time-out; only a change costs a system call. 0 changes nothing.
  void want_recv_timeout(std::uint64_t seconds) {
    if (seconds == 0 || seconds == rcv_timeout_) return;
    engine::set_recv_timeout(fd_, seconds);
    rcv_timeout_ = seconds;
  }

  Result<std::size_t> receive(std::size_t read_size) {
    if (!tls_) return recv_into_buffer(fd_, buffer_, read_size);
    return recv_into_buffer(buffer_, read_size, [this](std::span<char> spare) { return tls_->read(spare.data(), spare.size()); });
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
      auto n = receive(missing < engine::kBodyReadStep ? missing : engine::kBodyReadStep);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return fail(client_closed());
    }
    return {};
  }

  // One request cycle. Returns whether the connection carries on.
  Result<bool> serve_one() {
    ReadBuffer& buf = buffer_.buffer();
    std::size_t searched = 0;
    std::size_t head_end;
    for (;;) {
      want_recv_timeout(buf.empty() ? keepalive_timeout_ : worker_timeout_);
      auto located = locate_head(buf.view(), searched);
      if (!located) return refuse(std::move(located.error()), nullptr);
      if (*located) {
        head_end = **located;
        break;
      }
      auto n = receive(head_read_);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return false;  // the client closed, also in the middle of a head
    }

    Bytes head = buf.split_front(head_end + 4);
    auto parsed = parse_request_head(std::move(head), head_end, peer_);
    if (!parsed) return refuse(std::move(parsed.error()), nullptr);
    HttpRequest& request = parsed->request;
    if (auto refused = parsed->refusal()) return refuse(std::move(*refused), &request);
    const BodyFraming& framing = parsed->framing;

    if (wants_continue(request, framing)) {
      if (auto w = send(continue_line(request.version)); !w) return fail(std::move(w.error()));
    }
    if (auto r = read_body(request, framing); !r) return refuse(std::move(r.error()), &request);
    // A retiring or stopping worker answers this request and lets the connection go.
    bool close_after = count_request(context_, counter_);
    const auto start = std::chrono::steady_clock::now();

    HttpResponse response = call_app(request, close_after);
    // A body that broke off while the application read it is answered as if it had broken off
    // before the call (a client that left or went silent gets nothing).
    if (body_error_) return refuse(std::move(*body_error_), &request);
    // A body the application left unread (or that broke off) ends the connection: its rest cannot
    // be told from a next request without reading it all.
    const bool unread = !decoder_.done();
    const engine::ResponsePlan plan =
        engine::plan_http1_response(request, framing, response, close_after || unread, head_out_);
    if (auto w = write_response(response, plan); !w) return fail(std::move(w.error()));
    response.body = EmptyBody{};  // the application's body is over: its close() runs now
    log_access(log_, request, response.status, plan.access_size, engine::elapsed_since(start));
    if (unread) {
      engine::linger_before_close(fd_, engine::kLingerMs);
      return false;
    }
    if (close_after) engine::discard_unread_input(fd_);
    return plan.framing.keep_alive;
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
    want_recv_timeout(worker_timeout_);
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
    want_recv_timeout(worker_timeout_);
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
  Result<bool> refuse(ServerError error, const HttpRequest* request) {
    if (!is_answered_refusal(error)) return fail(std::move(error));
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    engine::ResponsePlan plan;
    const std::string_view body = engine::plan_refusal(error, request, response, plan, head_out_);
    if (auto w = write_full(body, false); !w) return fail(std::move(error));
    if (request) log_access(log_, *request, response.status, plan.access_size, engine::elapsed_since(start));
    ::shutdown(fd_, SHUT_WR);
    engine::discard_unread_input(fd_);
    return fail(std::move(error));
  }

  HttpResponse call_app(const HttpRequest& request, bool& close_after) {
    Result<HttpResponse> result = [&]() -> Result<HttpResponse> {
      if (auto checked = check_request(request, context_); !checked) return fail(std::move(checked.error()));
      if (!context_.app) return fail(ServerError::runtime_error("No application is loaded"));
      return context_.app->call_wsgi_app(request);
    }();
    if (result) return std::move(*result);
    // A failure that the body's breaking off caused is reported as that (by the caller).
    if (!body_error_) emit_log(log_, LogLevel::Error, [&] { return "Request error: " + result.error().to_string(); });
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
            return write_full(body.bytes.view(), chunked);
          } else if constexpr (std::is_same_v<B, StreamBody>) {
            if (auto w = send(head_out_); !w) return w;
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

  // Head and body leave in one sendmsg.
  Result<void> write_full(std::string_view bytes, bool chunked) {
    if (!chunked) {
      std::array<iovec, 2> iov{iov_of(head_out_), iov_of(bytes)};
      return sendv(iov);
    }
    if (bytes.empty()) {
      std::array<iovec, 2> iov{iov_of(head_out_), iov_of(kLastChunk)};
      return sendv(iov);
    }
    char line[20];
    std::size_t line_len = format_chunk_size_line(bytes.size(), line);
    std::array<iovec, 4> iov{iov_of(head_out_), iov_of({line, line_len}), iov_of(bytes), iov_of(kChunkEndAndLast)};
    return sendv(iov);
  }

  Result<void> write_chunk(std::string_view block, bool chunked) {
    if (!chunked) return send(block);
    char line[20];
    std::size_t line_len = format_chunk_size_line(block.size(), line);
    std::array<iovec, 3> iov{iov_of({line, line_len}), iov_of(block), iov_of("\r\n")};
    return sendv(iov);
  }

  // Each piece is written before the next is asked for, so the producer behind the reader runs
  // only as fast as the client reads.
  Result<void> write_stream(BodyReader& reader, bool chunked) {
    std::array<char, kBodyBlockSize> block;
    for (;;) {
      auto piece = reader.next_piece(block);
      if (!piece) return fail(std::move(piece.error()));
      if (piece->empty()) break;
      if (auto w = write_chunk(*piece, chunked); !w) return w;
    }
    return chunked ? send(kLastChunk) : Result<void>{};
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
    }
    return {};
  }

  int fd_;
  BlockingTls* tls_;  // set when the connection runs over TLS
  PooledBuffer buffer_;
  const PeerAddress& peer_;
  const HandlerContext& context_;
  const LogHandle& log_;
  RequestCounter& counter_;
  std::uint64_t worker_timeout_;
  std::uint64_t keepalive_timeout_;
  std::size_t head_read_;
  std::uint64_t rcv_timeout_;  // what SO_RCVTIMEO currently holds, as far as we know
  int send_ms_;                // bound of each wait for room in the socket
  std::string head_out_;       // reused for every response head of the connection
  std::size_t body_read_;      // what a read of body bytes asks for at least
  // The current request's body, when it is read as the application asks: the decoder, what was
  // gathered before the call, and the failure that broke it off.
  BodyDecoder decoder_;
  Bytes prefix_;
  std::optional<ServerError> body_error_;
};

Result<void> serve_plain(const BufferPool& pool, UniqueFd& socket, const PeerAddress& peer,
                         const HandlerContext& context, const LogHandle& log, const ServerConfig& config,
                         RequestCounter& counter) {
  const int fd = socket.get();
  // The preface sniff: one read of up to 24 bytes, then one byte at a time while the bytes still
  // match the HTTP/2 preface. Each receive is bounded by the caller's SO_RCVTIMEO.
  std::string bytes;
  bytes.reserve(kH2Preface.size());
  auto first = recv_append(fd, bytes, kH2Preface.size());
  if (!first) return fail(std::move(first.error()));
  bool at_end = *first == 0;
  SniffState state;
  while ((state = classify_sniff(bytes, at_end)) == SniffState::ReadMore) {
    auto n = recv_append(fd, bytes, 1);
    if (!n) return fail(std::move(n.error()));
    at_end = *n == 0;
  }
  if (state == SniffState::Preface) {
    if (!config.h2c_enabled) return fail(ServerError::runtime_error("H2C preface detected but H2C is disabled"));
    return serve_h2_in_sync_worker(socket.release(), peer, context, log, config, std::move(bytes), counter);
  }
  if (state == SniffState::Malformed)
    return fail(ServerError::http_parse_error("Malformed HTTP/2 connection preface"));

  if (config.h2c_enabled) {
    for (;;) {
      // A head that the HTTP/1 loop will refuse (too large, bare LF) stops the reading as well:
      // that loop answers it.
      if (at_end || classify_upgrade_head(bytes) == UpgradeHeadState::Complete) break;
      auto n = recv_append(fd, bytes, kUpgradeHeadReadStep);
      if (!n) return fail(std::move(n.error()));
      at_end = *n == 0;
    }
  }

  H2cUpgradeCheck check = detect_h2c_upgrade(bytes);
  switch (check.kind) {
    case H2cUpgradeCheck::Kind::Upgrade: {
      // The upgrading request is answered on stream 1 (RFC 7540 section 3.2); one whose body is not
      // all here is served as HTTP/1.1 instead.
      auto upgrade = take_h2c_upgrade_request(bytes, check.head_length, peer);
      if (!upgrade) break;
      emit_log(log, LogLevel::Info, [&] {
        return "h2c upgrade requested; peer=" + peer.to_string() + " header_bytes=" + std::to_string(check.head_length);
      });
      if (auto w = send_all(fd, kH2cUpgradeReply, engine::poll_timeout_ms(config.worker_timeout)); !w) return w;
      return serve_h2_in_sync_worker(socket.release(), peer, context, log, config, std::move(bytes), counter,
                                     std::move(upgrade));
    }
    case H2cUpgradeCheck::Kind::Invalid:
      return send_all(fd, h2c_refusal_reply(check.reason), engine::poll_timeout_ms(config.worker_timeout));
    case H2cUpgradeCheck::Kind::NotAnUpgrade:
      break;
  }
  SyncHttp1 loop(pool, fd, peer, context, log, config, counter, bytes);
  return loop.run();
}

Result<void> serve_tls(const BufferPool& pool, int fd, const PeerAddress& peer, const HandlerContext& context,
                       const LogHandle& log, const ServerConfig& config, RequestCounter& counter) {
  auto tls = accept_tls_blocking(fd, config);  // owns the socket from here on
  if (!tls) return fail(std::move(tls.error()));
  // A sync handler thread speaks HTTP/1.x only over TLS.
  if ((*tls)->alpn() == "h2")
    return fail(ServerError::runtime_error("HTTP/2 requires async worker (asio). Use worker_class=async"));
  SyncHttp1 loop(pool, fd, peer, context, log, config, counter, {}, tls->get());
  return loop.run();
}

}  // namespace

Result<void> handle_connection(const BufferPool& pool, int socket_fd, const PeerAddress& peer,
                               const HandlerContext& context, const LogHandle& log, const ServerConfig& config,
                               RequestCounter request_counter) {
  engine::ignore_sigpipe();
  if (config.ssl_enabled) {
    try {
      return serve_tls(pool, socket_fd, peer, context, log, config, request_counter);
    } catch (const std::bad_alloc&) {
      return fail(ServerError::runtime_error("out of memory while serving the connection"));
    }
  }
  UniqueFd socket(socket_fd);
  try {
    return serve_plain(pool, socket, peer, context, log, config, request_counter);
  } catch (const std::bad_alloc&) {
    // A request that cannot be held ends its own connection, never the worker.
    return fail(ServerError::runtime_error("out of memory while serving the connection"));
  }
}

}  // namespace mervane
