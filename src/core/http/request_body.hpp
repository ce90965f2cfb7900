// The body of a request that is still arriving, as the application bridge takes it.
//
// A body small enough to be read before the application is called comes whole, in
// HttpRequest::body. A larger one comes through one of these, implemented by the protocol side
// (the HTTP/1 loops, HTTP/2 streams) and consumed by the bridge (the WSGI input, the ASGI request
// entry), so that memory per request stays bounded and the client sends only as fast as the
// application reads:
// - RequestBodyReader, the blocking form of the sync worker: each read waits for bytes.
// - RequestBodySource, the asynchronous form: it never waits; the consumer takes what has arrived
//   and is woken through a BodyWaker when there is more. An HTTP/2 stream is one more source:
//   take() hands out the DATA received and gives the flow-control credit back as it does, so a
//   slow application holds the peer's window closed instead of memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace mervane {

// Blocking form. Used by one thread at a time.
class RequestBodyReader {
 public:
  virtual ~RequestBodyReader() = default;
  // Copies up to out.size() bytes of the body, waiting for at least one; 0 at the end of the body.
  // Errors end the body: ConnectionError "Client closed connection", RequestTimeout or IoError
  // (the client stopped sending), HttpParseError (bad framing).
  virtual Result<std::size_t> read(std::span<char> out) = 0;
  // True once the whole body has been read.
  virtual bool complete() const noexcept = 0;
};

// Told when a source may have news. Implemented by the consumer (a timer it waits on).
class BodyWaker {
 public:
  virtual void wake() noexcept = 0;

 protected:
  ~BodyWaker() = default;
};

// The request body bytes that one connection has taken in for its applications and that they have
// not read yet, bounded per connection (an HTTP/2 connection carries many bodies at once). The
// consumer gives back what its application reads, or will never read. Thread-safe: release may be
// called from any thread, after the connection has ended too.
class BodyBudget {
 public:
  virtual void release(std::size_t bytes) noexcept = 0;

 protected:
  ~BodyBudget() = default;
};

// Asynchronous form. Every call happens on the connection's executor (strand).
class RequestBodySource {
 public:
  struct Piece {
    Bytes bytes;       // may be empty (an end that brings no bytes)
    bool end = false;  // the last piece of the body
  };

  virtual ~RequestBodySource() = default;
  // What has arrived, without waiting: a piece of at most `max` bytes, or nothing yet. Errors as
  // for RequestBodyReader. After the end, nothing, or ConnectionError once the client has gone.
  virtual Result<std::optional<Piece>> take(std::size_t max) = 0;
  // Sets whom to wake when take() may have something new (the source then goes on receiving),
  // or nobody (nullptr: the consumer is going away). After the end the waker learns that the
  // client has gone.
  virtual void notify(BodyWaker* waker) noexcept = 0;
  // The budget that the bytes take() hands out count against, when the connection keeps one: the
  // consumer releases them as its application reads them. None: nothing to give back.
  virtual std::shared_ptr<BodyBudget> budget() const { return nullptr; }
};

}  // namespace mervane
