// The request body source of the async HTTP/1 loop (see AsyncBody).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "core/http/engine/body_reading.hpp"
#include "core/http/engine/detail/asio_error.hpp"
#include "core/http/exchange.hpp"
#include "core/http/request_body.hpp"
#include "core/runtime/buffer_pool.hpp"

namespace mervane::engine {

inline ServerError client_closed() { return ServerError::connection_error("Client closed connection"); }

// The body of the current request when it is too large to read before the call: the request
// entry takes it (RequestBodySource) while the application runs, and the loop settles it after
// the response. For a body read whole (or none), the same source only watches for the client
// leaving while a response streams. One read at a time is kept in flight through a slot shared with that read's
// handler: the slot owns the bytes the read fills and the read's timer, so a read still in flight
// when the loop ends or moves on touches nothing of the loop's (the connection's buffer may go
// back to the pool meanwhile). Everything runs on the connection's executor.
template <class Stream>
class AsyncBody final : public RequestBodySource {
 public:
  AsyncBody(Stream& stream, PooledBuffer& buffer, asio::any_io_executor executor)
      : executor_(std::move(executor)), stream_(stream), buffer_(buffer) {}
  ~AsyncBody() override {
    if (!slot_) return;
    slot_->waker = nullptr;
    slot_->gone = true;
    slot_->timer.cancel();
  }
  AsyncBody(const AsyncBody&) = delete;
  AsyncBody& operator=(const AsyncBody&) = delete;

  // A new request's body: what its decoder still has to read, and what was gathered before
  // (handed out first). While the consumer wants its bytes, each kPieceBytes of them (or the rest
  // of the body) must arrive within `timeout` seconds of the wait's start: a bound on each read
  // alone would let a client that sends a byte now and then hold the connection for ever.
  void start(BodyDecoder decoder, Bytes gathered, std::uint64_t timeout) {
    decoder_ = decoder;
    gathered_ = std::move(gathered);
    timeout_ = timeout;
    error_.reset();
    eof_ = false;
    restart_piece();
  }

  bool complete() const noexcept { return decoder_.done() && gathered_.empty(); }
  // A read is in flight (settle ends it).
  bool reading() const noexcept { return slot_ && slot_->in_flight; }
  bool client_closed() const noexcept { return eof_; }
  // Why the body broke off, if it did (the client leaving included).
  std::optional<ServerError> failure() const {
    if (error_) return error_;
    if (eof_ && !decoder_.done()) return ServerError::connection_error("Client closed connection");
    return std::nullopt;
  }

  Result<std::optional<Piece>> take(std::size_t max) override {
    apply();
    if (error_) return fail(*error_);
    if (max == 0) max = 1;
    if (!gathered_.empty()) {
      const std::size_t n = std::min(max, gathered_.size());
      Piece p{gathered_.slice(0, n), false};
      gathered_ = gathered_.slice(n, gathered_.size() - n);
      return std::optional<Piece>(std::move(p));
    }
    if (decoder_.done()) {
      // Only the client leaving is news now.
      if (eof_) return fail(ServerError::connection_error("Client closed connection"));
      return std::optional<Piece>();
    }
    auto piece = split_body(decoder_, buffer_.buffer(), max);
    if (!piece) return fail(*(error_ = std::move(piece.error())));
    if (!piece->empty() || decoder_.done()) return std::optional<Piece>(Piece{std::move(*piece), decoder_.done()});
    if (eof_) return fail(*(error_ = ServerError::connection_error("Client closed connection")));
    return std::optional<Piece>();
  }

  void notify(BodyWaker* waker) noexcept override {
    if (slot_) slot_->waker = waker;
    // The consumer pausing (its application has enough queued) is not the client's delay.
    if (!waker) restart_piece();
    if (!waker || error_ || eof_ || (slot_ && (slot_->in_flight || slot_->done))) return;
    // A read of the body, or once it is complete one that only tells when the client leaves
    // (bytes of a next request already buffered say that it has not).
    const bool body = !decoder_.done();
    if (!body && !buffer_.buffer().empty()) return;
    if (!prepare_slot(body ? kSlotBytes : kWatchBytes)) return waker->wake();
    slot_->waker = waker;
    start_read(body ? timeout_ : 0);
  }

  // Ends the read in flight, if any, taking what it brought: waits for it at most `timeout`
  // seconds (nothing: stops it at once) and then stops it. Fails with RequestTimeout when the wait
  // was cut by `timeout` (the client sent nothing).
  asio::awaitable<Result<void>> settle(std::optional<std::uint64_t> timeout) {
    if (!slot_ || !slot_->in_flight) {
      apply();
      co_return Result<void>{};
    }
    asio::steady_timer wait(slot_->timer.get_executor());
    struct Unhook {
      Slot& s;
      ~Unhook() { s.settle = nullptr; }
    } unhook{*slot_};
    slot_->settle = &wait;
    bool cut = !timeout;
    if (timeout) {
      wait.expires_after(std::chrono::seconds(*timeout));
      asio::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      cut = slot_->in_flight;
    }
    if (slot_->in_flight) {
      asio::error_code ignored;
      stream_.lowest_layer().cancel(ignored);
      wait.expires_at(asio::steady_timer::time_point::max());
      asio::error_code ec;
      co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    apply();
    if (cut && timeout) co_return fail(ServerError::request_timeout(*timeout));
    co_return Result<void>{};
  }

 private:
  // What one read of the body takes at most; a read that only watches for the client leaving
  // needs little room (what it brings of a next request is kept all the same).
  static constexpr std::size_t kSlotBytes = 64 * 1024;
  static constexpr std::size_t kWatchBytes = 2048;
  // How many body bytes (framing included) one deadline waits for.
  static constexpr std::size_t kPieceBytes = kSlotBytes;

  struct Slot {
    explicit Slot(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::shared_ptr<char[]> data;  // from the block cache when it is large
    std::size_t size = 0;
    asio::error_code ec;
    std::size_t n = 0;
    bool in_flight = false;
    bool done = false;     // a read ended and apply() has not taken its result yet
    bool expired = false;  // the read's time-out cut it
    bool gone = false;     // the body's owner is gone: the timer must not touch the socket
    BodyWaker* waker = nullptr;
    asio::steady_timer* settle = nullptr;
  };

  // Takes the result of a read that ended into the buffer or the body's state.
  void apply() {
    if (!slot_ || !slot_->done) return;
    slot_->done = false;
    if (!slot_->ec) {
      if (auto r = buffer_.buffer().append({slot_->data.get(), slot_->n}); !r) error_ = std::move(r.error());
      piece_bytes_ += slot_->n;
      if (piece_bytes_ >= kPieceBytes) restart_piece();
    } else if (slot_->expired) {
      error_ = ServerError::request_timeout(timeout_);
    } else if (slot_->ec == asio::error::eof || slot_->ec == asio::ssl::error::stream_truncated) {
      eof_ = true;
    } else if (slot_->ec != asio::error::operation_aborted) {
      error_ = io_error_from(slot_->ec);
    }
  }

  // Makes the slot, made for the first request that reads through it, hold room for `bytes`.
  // False, with the body broken off, when memory is short.
  bool prepare_slot(std::size_t bytes) noexcept {
    try {
      if (!slot_) slot_ = std::make_shared<Slot>(executor_);
      if (slot_->size < bytes) {
        ByteBlock block = make_byte_block(bytes);
        slot_->data = std::move(block.data);
        slot_->size = block.size;
      }
      return true;
    } catch (const std::bad_alloc&) {
      if (slot_) slot_->size = 0, slot_->data.reset();
      error_ = ServerError::runtime_error("out of memory while reading the request body");
      return false;
    }
  }

  void restart_piece() noexcept {
    piece_until_.reset();
    piece_bytes_ = 0;
  }

  // A read of the body (`timeout` non-zero) ends by the current piece's deadline, set when the
  // piece's wait starts; one that only watches for the client leaving has no deadline.
  void start_read(std::uint64_t timeout) {
    auto slot = slot_;
    slot->in_flight = true;
    slot->expired = false;
    if (timeout != 0 && !piece_until_) piece_until_ = arrival_deadline(std::chrono::steady_clock::now(), timeout);
    if (timeout != 0 && *piece_until_ != std::chrono::steady_clock::time_point::max()) {
      slot->timer.expires_at(*piece_until_);
      slot->timer.async_wait([slot, socket = &stream_.lowest_layer()](const asio::error_code& ec) {
        if (ec || slot->gone || !slot->in_flight) return;
        slot->expired = true;
        asio::error_code ignored;
        socket->cancel(ignored);
      });
    }
    stream_.async_read_some(asio::buffer(slot->data.get(), slot->size),
                            asio::bind_executor(executor_, [slot](const asio::error_code& ec, std::size_t n) {
                              slot->in_flight = false;
                              slot->done = true;
                              slot->ec = ec;
                              slot->n = n;
                              slot->timer.cancel();
                              if (slot->waker) slot->waker->wake();
                              if (slot->settle) slot->settle->cancel();
                            }));
  }

  asio::any_io_executor executor_;  // the connection's: every handler of the body runs on it
  Stream& stream_;
  PooledBuffer& buffer_;
  std::shared_ptr<Slot> slot_;
  BodyDecoder decoder_;
  Bytes gathered_;
  std::uint64_t timeout_ = 0;
  std::optional<std::chrono::steady_clock::time_point> piece_until_;  // set while a piece is awaited
  std::size_t piece_bytes_ = 0;                   // of the piece awaited
  std::optional<ServerError> error_;
  bool eof_ = false;
};

}  // namespace mervane::engine
