// One request stream of an HTTP/2 connection as the session and its stream task see it: the
// request collected so far, the body pieces waiting on either side, and the state both sides
// follow. Not thread-safe: used from the connection's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/http/engine/http2/h2_access_record.hpp"
#include "core/http/engine/http2/h2_request.hpp"
#include "core/http/request_body.hpp"

namespace mervane::h2 {

// Body pieces of one stream waiting for nghttp2 (response) or for the application (request),
// oldest first. A stream usually holds one piece at a time (a whole response body, a request's
// next piece): that one lives in place, and only a queue of several spills into a vector (with a
// read index rather than a deque, which would allocate twice for every stream before its first
// piece).
class PieceQueue {
 public:
  bool empty() const noexcept { return !has_one_ && first_ == items_.size(); }
  const Bytes& front() const noexcept { return has_one_ ? one_ : items_[first_]; }
  Bytes& front() noexcept { return has_one_ ? one_ : items_[first_]; }
  void pop_front() {
    if (has_one_) {
      one_ = Bytes();
      has_one_ = false;
      return;
    }
    items_[first_] = Bytes();
    if (++first_ == items_.size()) {
      items_.clear();
      first_ = 0;
    }
  }
  void push_back(Bytes bytes) {
    if (empty()) {
      one_ = std::move(bytes);
      has_one_ = true;
    } else {
      items_.push_back(std::move(bytes));  // behind the piece in place, if there is one
    }
  }
  void clear() noexcept {
    one_ = Bytes();
    has_one_ = false;
    items_.clear();
    first_ = 0;
  }

 private:
  // When set, `one_` is the front and every piece of `items_` comes after it.
  Bytes one_;
  bool has_one_ = false;
  std::vector<Bytes> items_;
  std::size_t first_ = 0;
};

// Told when a stream's send queue has room again (or the connection's) or the stream closed.
class StreamObserver {
 public:
  virtual void wake() noexcept = 0;

 protected:
  ~StreamObserver() = default;
};

// One request stream. Created when its HEADERS begin; the session forgets it when nghttp2 closes
// it, but a task may keep it (shared) to learn that it closed.
struct Stream {
  std::int32_t id = 0;
  RequestHead head;
  // The body gathered before the stream is served. Its bytes count against the connection's body
  // budget until the session frees them, or until the stream's task, which takes them, releases
  // them.
  std::string body;
  std::size_t body_counted = 0;  // of it, what counts towards the connection's gathered bytes
  bool request_complete = false;  // END_STREAM seen (or the head was refused and the body is ignored)
  bool dispatched = false;
  // The decoded header list (or the trailers) passed SETTINGS_MAX_HEADER_LIST_SIZE: the head and
  // body were dropped and the stream is answered 431 without reaching the application.
  bool header_list_too_large = false;
  std::size_t header_bytes = 0;   // decoded size of the head kept (names, values, 32 per field)
  bool closed = false;            // nghttp2 closed the stream (reset by either side, or finished)
  bool task_running = false;      // its task runs: it keeps its place in the connection's share
  std::uint32_t close_code = 0;
  bool head_sent = false;         // the response head was handed to nghttp2
  bool head_written = false;      // ... and its HEADERS frame has gone out
  // A reset asked for before the HEADERS frame went out: sent right after it, so that the client
  // sees the status it was going to get and then the reset.
  std::uint32_t reset_after_head = 0;
  bool reset_pending = false;
  // The request body of a stream served while it arrives: DATA received and not yet taken by
  // take_body, of which the first `in_credited` bytes (gathered before) already had their credit.
  bool body_streams = false;
  bool body_dropped = false;  // the body is not wanted any more: what comes is credited and dropped
  PieceQueue in;
  std::string in_tail;  // the newest bytes, not yet a whole piece of `in` (counted in in_size)
  std::size_t in_size = 0;
  std::size_t in_credited = 0;
  bool in_end = false;         // END_STREAM came
  bool in_end_taken = false;   // ... and take_body has handed out the end
  bool wants_body_room = false;  // among the streams waiting for the connection's body budget
  BodyWaker* body_waker = nullptr;
  // Outgoing body bytes not yet taken by nghttp2, and whether END_STREAM follows them.
  PieceQueue out;
  std::size_t out_offset = 0;  // bytes of out.front() already taken
  std::size_t out_size = 0;    // bytes queued in total (less out_offset)
  bool out_eof = false;
  bool deferred = false;       // nghttp2 was told to wait for data
  bool wants_room = false;     // among the streams waiting for the connection's queue to drain
  StreamObserver* observer = nullptr;
  StreamAccess access;  // its access record, sent once the stream is over
};

}  // namespace mervane::h2
