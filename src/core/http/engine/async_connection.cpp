#include "core/http/engine/async_connection.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <new>
#include <span>
#include <type_traits>

#include "core/http/access_record.hpp"
#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/engine/detail/blocking_io.hpp"
#include "core/http/engine/detail/io_deadline.hpp"
#include "core/http/engine/response_plan.hpp"
#include "core/http/engine/tls_accept.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request_checks.hpp"

namespace mervane {
namespace {

using asio::const_buffer;
using engine::IoDeadline;

ServerError client_closed() { return ServerError::connection_error("Client closed connection"); }

const_buffer buf_of(std::string_view s) { return {s.data(), s.size()}; }

// Stream-specific operations, overloaded per stream type (the TLS stream adds its own).
inline IoDeadline::Socket& lowest_socket(asio::ip::tcp::socket& s) { return s.lowest_layer(); }
// Ordinary end: shut the sending side down so the client sees the response end, then close.
inline asio::awaitable<void> graceful_close(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  engine::discard_unread_input(s.native_handle());
  s.close(ignored);
  co_return;
}
inline void abortive_close(asio::ip::tcp::socket& s) {
  asio::error_code ignored;
  s.close(ignored);
}

inline IoDeadline::Socket& lowest_socket(TlsStream& s) { return s.lowest_layer(); }
// Ordinary end over TLS: close_notify, then the sending side down, then close. The alert goes out
// at once; the wait for the peer's own alert is a courtesy bounded to a second, so a client that
// has gone does not hold the connection.
inline asio::awaitable<void> graceful_close(TlsStream& s) {
  // A deadline whose late handler cannot reach the stream once this frame has moved on.
  auto deadline = engine::make_io_deadline(co_await asio::this_coro::executor, s.lowest_layer());
  deadline->begin(1);
  asio::error_code ignored;
  co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  deadline->end();
  deadline->close();
  s.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  engine::discard_unread_input(s.lowest_layer().native_handle());
  s.lowest_layer().close(ignored);
}
inline void abortive_close(TlsStream& s) {
  asio::error_code ignored;
  s.lowest_layer().close(ignored);
}

template <class Stream>
class AsyncHttp1 {
 public:
  AsyncHttp1(Stream& stream, std::shared_ptr<IoDeadline> deadline, const SharedLogHandle& log, std::string& initial,
             const PeerAddress& peer, const HandlerContext& context, const BufferPool& pool,
             const SharedConfig& config, const RequestCounter& counter)
      : stream_(stream),
        deadline_(std::move(deadline)),
        buffer_(acquire_buffer(pool, initial)),
        log_(log),
        peer_(peer),
        context_(context),
        config_(config),
        counter_(counter) {}

  // Serves request after request until the connection ends: nothing (false) for an ordinary end,
  // else the error. One coroutine for the whole connection: no frame per request.
  asio::awaitable<Result<bool>> serve() {
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      // Writes are first tried in place (see write_all); reads still wait through the reactor.
      asio::error_code ec;
      stream_.non_blocking(true, ec);
    }
    for (;;) {
      const std::uint64_t keepalive_timeout = config_->keepalive_timeout;
      worker_timeout_ = config_->worker_timeout;
      const std::size_t head_read = head_read_size(config_->buffer_size);
      ReadBuffer& buf = buffer_.buffer();

      std::size_t searched = 0;
      std::size_t head_end;
      for (;;) {
        auto located = locate_head(buf.view(), searched);
        if (!located) co_return co_await refuse(std::move(located.error()), nullptr);
        if (*located) {
          head_end = **located;
          break;
        }
        auto n = co_await read_some(head_read, keepalive_timeout);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) co_return false;  // the client closed, also in the middle of a head
      }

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
      if (framing.kind == BodyKind::ContentLength) {
        if (auto r = co_await fill_to(static_cast<std::size_t>(framing.length)); !r)
          co_return co_await refuse(std::move(r.error()), &request);
        request.body = buf.split_front(static_cast<std::size_t>(framing.length));
      } else if (framing.kind == BodyKind::Chunked) {
        ChunkedDecoder decoder;
        for (;;) {
          auto progress = decoder.feed(buf.view());
          if (!progress) co_return co_await refuse(std::move(progress.error()), &request);
          if (progress->done) {
            buf.discard_front(progress->consumed);
            break;
          }
          if (auto r = co_await fill_to(progress->want); !r) co_return co_await refuse(std::move(r.error()), &request);
        }
        if (!decoder.body().empty()) request.body = Bytes::from_vector(std::move(decoder.body()));
      }
      // A retiring or stopping worker answers this request and lets the connection go.
      bool close_after = count_request(context_, counter_);
      const auto start = std::chrono::steady_clock::now();

      Result<HttpResponse> result = co_await handle_asgi_request(context_, request);
      HttpResponse response;
      if (result) {
        response = std::move(*result);
      } else {
        close_after = true;
        response = error_response(result.error(), &request);
      }
      const engine::ResponsePlan plan = engine::plan_http1_response(request, framing, response, close_after, head_out_);
      if (auto w = co_await write_response(response, plan); !w) co_return fail(std::move(w.error()));
      if (log_) log_access(*log_, request, response.status, plan.access_size, engine::elapsed_since(start));
      if (!plan.framing.keep_alive) co_return false;
    }
  }

 // The refusal was answered: the connection ends with its error but closes gracefully, so that
  // the client reads the answer.
  bool answered() const noexcept { return answered_; }

 private:
  // A request refused while it was read: answered when the error calls for it (is_answered_refusal),
  // and the connection then ends with the error, which the entry logs. `request` is null when its
  // head could not be parsed.
  asio::awaitable<Result<bool>> refuse(ServerError error, const HttpRequest* request) {
    if (!is_answered_refusal(error)) co_return fail(std::move(error));
    const auto start = std::chrono::steady_clock::now();
    HttpResponse response;
    engine::ResponsePlan plan;
    const std::string_view body = engine::plan_refusal(error, request, response, plan, head_out_);
    if (auto w = co_await write_full(body, false); !w) co_return fail(std::move(error));
    if (request && log_) log_access(*log_, *request, response.status, plan.access_size, engine::elapsed_since(start));
    answered_ = true;
    co_return fail(std::move(error));
  }

  // One read into the buffer's spare capacity (at least `reserve` bytes of it), bounded by
  // `timeout` seconds. 0 means the client closed its side.
  asio::awaitable<Result<std::size_t>> read_some(std::size_t reserve, std::uint64_t timeout) {
    ReadBuffer& buf = buffer_.buffer();
    if (auto r = buf.reserve(reserve); !r) co_return fail(std::move(r.error()));
    std::span<char> spare = buf.spare_span();
    asio::error_code ec;
    deadline_->begin(timeout);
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

  // Reads body bytes until `want` are buffered; each read waits at most `worker_timeout` and
  // reserves no more than one read step, so memory follows the bytes that arrive.
  asio::awaitable<Result<void>> fill_to(std::size_t want) {
    ReadBuffer& buf = buffer_.buffer();
    while (buf.size() < want) {
      const std::size_t missing = want - buf.size();
      auto n = co_await read_some(missing < engine::kBodyReadStep ? missing : engine::kBodyReadStep, worker_timeout_);
      if (!n) co_return fail(std::move(n.error()));
      if (*n == 0) co_return fail(client_closed());
    }
    co_return Result<void>{};
  }

  // Writes every byte of the slices, in one gathered write where the socket takes it. Each write
  // waits at most `worker_timeout` for progress, so a client that stops reading cannot hold the
  // connection forever.
  template <std::size_t N>
  asio::awaitable<Result<void>> write_all(std::array<const_buffer, N>& slices) {
    std::size_t first = 0;
    auto advance = [&](std::size_t n) {
      while (first < N && n >= slices[first].size()) {
        n -= slices[first].size();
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

  asio::awaitable<Result<void>> write_full(std::string_view bytes, bool chunked) {
    if (!chunked) {
      std::array<const_buffer, 2> s{buf_of(head_out_), buf_of(bytes)};
      co_return co_await write_all(s);
    }
    if (bytes.empty()) {
      std::array<const_buffer, 2> s{buf_of(head_out_), buf_of(kLastChunk)};
      co_return co_await write_all(s);
    }
    char line[20];
    const std::size_t len = format_chunk_size_line(bytes.size(), line);
    std::array<const_buffer, 4> s{buf_of(head_out_), const_buffer(line, len), buf_of(bytes), buf_of(kChunkEndAndLast)};
    co_return co_await write_all(s);
  }

  asio::awaitable<Result<void>> write_chunk(std::string_view block, bool chunked) {
    if (!chunked) co_return co_await write_one(block);
    char line[20];
    const std::size_t len = format_chunk_size_line(block.size(), line);
    std::array<const_buffer, 3> s{const_buffer(line, len), buf_of(block), buf_of("\r\n")};
    co_return co_await write_all(s);
  }

  asio::awaitable<Result<void>> write_response(HttpResponse& response, const engine::ResponsePlan& plan) {
    if (!plan.send_body) co_return co_await write_one(head_out_);
    const bool chunked = plan.framing.chunked;
    if (std::holds_alternative<EmptyBody>(response.body)) {
      co_return co_await write_full({}, chunked);
    }
    if (auto* full = std::get_if<FullBody>(&response.body)) {
      co_return co_await write_full(full->bytes.view(), chunked);
    }
    if (auto* stream = std::get_if<StreamBody>(&response.body)) {
      // A blocking reader is drained on this thread into memory, then sent like a full body.
      std::string bytes;
      std::array<char, kBodyBlockSize> block;
      for (;;) {
        auto n = stream->reader->read(block);
        if (!n) co_return fail(std::move(n.error()));
        if (*n == 0) break;
        bytes.append(block.data(), *n);
      }
      co_return co_await write_full(bytes, chunked);
    }
    if (auto* async = std::get_if<AsyncStreamBody>(&response.body)) {
      if (auto w = co_await write_one(head_out_); !w) co_return w;
      for (;;) {
        auto item = co_await async->stream->next();
        if (!item) co_return fail(std::move(item.error()));
        if (!*item) break;
        if ((*item)->empty()) continue;
        if (auto w = co_await write_chunk((*item)->view(), chunked); !w) co_return w;
      }
      if (!chunked) co_return Result<void>{};
      co_return co_await write_one(kLastChunk);
    }
    co_return co_await write_file(std::get<FileBody>(response.body), plan.known_length, chunked);
  }

  asio::awaitable<Result<void>> write_file(const FileBody& file, std::optional<std::uint64_t> known, bool chunked) {
    auto reader = engine::FileBodyReader::open(file, known);
    if (!reader) co_return fail(std::move(reader.error()));
    if (auto w = co_await write_one(head_out_); !w) co_return w;
    if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
      if (!chunked && known) co_return co_await sendfile_body(reader->fd(), file.offset, *known);
    }
    for (;;) {
      auto block = reader->next();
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
    while (count > 0) {
      const std::size_t step = count > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : static_cast<std::size_t>(count);
      ssize_t n = ::sendfile(stream_.native_handle(), in, &pos, step);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return fail(ServerError::io_error(errno));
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
    }
    co_return Result<void>{};
  }

  Stream& stream_;
  std::shared_ptr<IoDeadline> deadline_;
  PooledBuffer buffer_;
  const SharedLogHandle& log_;
  const PeerAddress& peer_;
  const HandlerContext& context_;
  const SharedConfig& config_;
  const RequestCounter& counter_;
  std::uint64_t worker_timeout_ = 0;
  std::string head_out_;  // reused for every response head of the connection
  bool answered_ = false;
};

}  // namespace

template <class Stream>
asio::awaitable<Result<void>> serve_http1_with_deadline(Stream stream, std::shared_ptr<engine::IoDeadline> deadline,
                                                        SharedLogHandle log, std::string initial, PeerAddress peer,
                                                        HandlerContext context, BufferPool pool, SharedConfig config,
                                                        RequestCounter request_counter) {
  deadline->rebind(lowest_socket(stream));
  Result<void> result;
  bool graceful_end = false;
  try {
    AsyncHttp1<Stream> loop(stream, deadline, log, initial, peer, context, pool, config, request_counter);
    Result<bool> r = co_await loop.serve();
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
  if (graceful_end) {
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
                                               std::move(pool), std::move(config), std::move(request_counter));
}

template asio::awaitable<Result<void>> serve_http1<asio::ip::tcp::socket>(asio::ip::tcp::socket, SharedLogHandle,
                                                                          std::string, PeerAddress, HandlerContext,
                                                                          BufferPool, SharedConfig, RequestCounter);
template asio::awaitable<Result<void>> serve_http1_with_deadline<asio::ip::tcp::socket>(
    asio::ip::tcp::socket, std::shared_ptr<engine::IoDeadline>, SharedLogHandle, std::string, PeerAddress, HandlerContext,
    BufferPool, SharedConfig, RequestCounter);

template asio::awaitable<Result<void>> serve_http1<TlsStream>(TlsStream, SharedLogHandle, std::string, PeerAddress,
                                                             HandlerContext, BufferPool, SharedConfig, RequestCounter);
template asio::awaitable<Result<void>> serve_http1_with_deadline<TlsStream>(TlsStream, std::shared_ptr<engine::IoDeadline>,
                                                                            SharedLogHandle, std::string, PeerAddress,
                                                                            HandlerContext, BufferPool, SharedConfig,
                                                                            RequestCounter);

}  // namespace mervane
