// The HTTP/2 protocol engine of one server connection: nghttp2 in memory mode. The session owns no
// socket: a driver feeds it the bytes it read (receive) and writes what it produces (take_output).
// No asio here; the driver (h2_connection) owns the I/O, the tasks and the wake-ups.
//
// nghttp2 runs with no_http_messaging, so every stream reaches our own request checks; the session
// collects each request stream's head and body and hands complete requests out through ready().
//
// Not thread-safe: one session, its streams and their observers are used from one strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/engine/http2/h2_request.hpp"

struct nghttp2_session;

namespace mervane::h2 {

// A stream's task waits while more than this many response bytes are queued and not yet framed:
// together with the peer's windows this bounds what one stream holds in memory.
inline constexpr std::size_t kStreamQueueLimit = 256 * 1024;

// Told when a stream's send queue has room again or the stream closed.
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
  std::string body;
  bool request_complete = false;  // END_STREAM seen (or the head was refused and the body is ignored)
  bool dispatched = false;
  bool closed = false;            // nghttp2 closed the stream (reset by either side, or finished)
  std::uint32_t close_code = 0;
  bool head_sent = false;
  // Outgoing body bytes not yet taken by nghttp2, and whether END_STREAM follows them.
  std::deque<Bytes> out;
  std::size_t out_offset = 0;  // bytes of out.front() already taken
  std::size_t out_size = 0;    // bytes queued in total (less out_offset)
  bool out_eof = false;
  bool deferred = false;       // nghttp2 was told to wait for data
  StreamObserver* observer = nullptr;
};

class Session {
 public:
  // Errors: RuntimeError "h2 handshake error: ..." when nghttp2 cannot make a session.
  static Result<std::unique_ptr<Session>> create(const Settings& settings, RequestCounter counter);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The h2c upgrade (RFC 7540 section 3.2): `settings_payload` is the decoded HTTP2-Settings value;
  // opens stream 1 half-closed with `request` as its request. Call before the first receive.
  Result<std::shared_ptr<Stream>> upgrade(std::string_view settings_payload, bool head_request);

  // Feeds received bytes. Errors carry nghttp2's description (the driver words them).
  Result<void> receive(std::string_view bytes);
  // Appends pending frames to `out`, up to about `limit` bytes. Returns whether anything was added.
  // Errors carry nghttp2's description.
  Result<bool> take_output(std::string& out, std::size_t limit);

  bool want_read() const noexcept;
  bool want_write() const noexcept;
  // True once the client's connection preface has been consumed whole.
  bool handshake_done() const noexcept { return preface_seen_; }
  // A GOAWAY with an error code that this side sent (a connection error caused by the peer): its
  // description, else empty.
  const std::string& connection_error() const noexcept { return connection_error_; }

  // Request streams complete since the last call (their requests can be served), in arrival order.
  std::vector<std::shared_ptr<Stream>>& ready() noexcept { return ready_; }

  // Sends the response head (":status" and the kept fields) with a body to follow from the stream's
  // queue. Error: the layer's description (stream gone, connection gone).
  Result<void> submit_response(Stream& stream, std::uint16_t status,
                               const std::vector<std::pair<std::string_view, std::string_view>>& fields);
  // Queues body bytes (shared, not copied) and optionally END_STREAM.
  void push_data(Stream& stream, Bytes bytes, bool eof);
  // Resets a stream whose response cannot be finished.
  void reset(Stream& stream, std::uint32_t error_code);

  std::size_t open_streams() const noexcept { return streams_.size(); }
  // The connection is over: every stream is closed and its observer told.
  void close_all() noexcept;

 private:
  Session() = default;
  struct Callbacks;
  friend struct Callbacks;

  std::shared_ptr<Stream> find(std::int32_t id) const;
  void resume(Stream& stream);
  void add_stream_limit(std::string& out, std::size_t at) const;

  nghttp2_session* session_ = nullptr;
  RequestCounter counter_;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;
  std::uint32_t max_streams_ = 1;
  std::size_t preface_left_ = 24;
  bool preface_seen_ = false;
  bool settings_sent_ = false;
  std::string connection_error_;
};

}  // namespace mervane::h2
