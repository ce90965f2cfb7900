// The HTTP/2 protocol engine of one server connection: nghttp2 in memory mode. The session owns no
// socket: a driver feeds it the bytes it read (receive) and writes what it produces (take_output).
// No asio here; the driver (h2_connection) owns the I/O, the tasks and the wake-ups.
//
// nghttp2 checks HTTP messaging (RFC 9113 section 8: field names, pseudo-header fields,
// connection-specific fields, trailers, content-length against the DATA received) and resets a
// malformed stream with PROTOCOL_ERROR before anything of it reaches the server; our own request
// checks then answer what nghttp2 lets through (no authority, an unknown method). The session
// collects each request stream's head and body and hands requests out through ready(): a small
// body whole, a large one (when the driver allows it) as it arrives, with the flow-control credit
// for its bytes given back only as the application takes them (take_body). It also bounds what a
// client can make a connection do (Limits).
//
// The stream records and their table (h2_stream.hpp, h2_stream_table.hpp), the look at raw frames
// beside nghttp2 (h2_raw_frames.hpp) and nghttp2's callbacks (h2_session_callbacks.cpp) are parts
// of the session kept apart.
//
// Not thread-safe: one session, its streams and their observers are used from one strand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/engine/body_reading.hpp"
#include "core/http/engine/http2/h2_raw_frames.hpp"
#include "core/http/engine/http2/h2_request.hpp"
#include "core/http/engine/http2/h2_stream.hpp"
#include "core/http/engine/http2/h2_stream_table.hpp"
#include "core/http/request_body.hpp"

namespace mervane::h2 {

// A stream's task waits while more than this many response bytes are queued and not yet framed:
// together with the peer's windows this bounds what one stream holds in memory.
inline constexpr std::size_t kStreamQueueLimit = 256 * 1024;

// A streamed request body is handed to the application in pieces of up to this size.
inline constexpr std::size_t kBodyPiece = 64 * 1024;

// Bounds on what one client may make a connection do, beyond the advertised settings. Crossing one
// ends the connection with GOAWAY ENHANCE_YOUR_CALM.
struct Limits {
  // CONTINUATION frames after one HEADERS frame: a 64 KiB header list fits in four frames of the
  // 16,384-byte maximum frame size, so a block that goes on longer is a flood.
  std::size_t max_continuations = 8;
  // Decoded size of one header block past which a further CONTINUATION frame ends the connection.
  // HPACK references make a few bytes decode to kilobytes, so frames alone do not bound the work.
  std::size_t max_decoded_block = 4 * 65536;
  // Streams reset by the client, or refused as malformed, as a token bucket: `reset_burst` at
  // once, then `reset_rate` more per second.
  std::uint32_t reset_burst = 1000;
  std::uint32_t reset_rate = 33;
  // Decoded header bytes that the open streams of one connection may hold together: 16 lists of
  // the advertised maximum. A stream that would go over it is refused (REFUSED_STREAM), so that
  // many streams just under the list bound cannot add up to what one stream may not hold.
  std::size_t max_held_header_bytes = 16 * 65536;
  // Header lists refused as too large (431), or streams refused for the connection's header bytes,
  // on one connection before the connection is ended.
  std::uint32_t max_oversized_header_lists = 8;
  // A request body is gathered whole (its credit given back at once) while it stays within
  // `max_gathered_body` and the bodies gathered on the connection within `max_gathered_bodies`;
  // past either, a session that streams bodies serves the stream at once and the rest of its body
  // follows as the application takes it.
  std::size_t max_gathered_body = engine::kBufferedRequestBytes;
  std::size_t max_gathered_bodies = 4 * engine::kBufferedRequestBytes;
  // Response bytes queued on all streams of a connection and not yet framed, past which a stream
  // that already has bytes queued waits for room (each stream also waits past kStreamQueueLimit).
  std::size_t max_queued_output = 1024 * 1024;
  // Request body bytes credited to the client that the connection holds for its applications:
  // bodies being gathered, bodies served whole (until their stream's task ends), and streamed
  // pieces not yet read by the application. Past it a body is served as it arrives, and the
  // client's windows stay shut until applications read: each stream's own bound (the ASGI
  // receive queue's) times the concurrent streams would be far more.
  std::size_t max_held_bodies = 16 * engine::kBufferedRequestBytes;
  // The largest response header list sent (names plus values plus 32 per field), unless the client
  // asked for less (SETTINGS_MAX_HEADER_LIST_SIZE). HTTP/1 sends any head; a bound keeps one
  // response from needing a run of CONTINUATION frames no client takes.
  std::size_t max_response_header_list = 1024 * 1024;
  // Frames the client sent on a stream before it learnt that the server had reset it are ignored
  // for this long after the reset (RFC 9113 section 5.4.2): long enough for what was in flight
  // (the windows bound it) to arrive. After it, as on any other closed stream, HEADERS or DATA
  // there ends the connection.
  std::chrono::milliseconds reset_stream_grace{10000};
};

// The connection's account of held request body bytes (Limits::max_held_bodies). The session
// counts what it credits to the client on its strand; applications give bytes back from any
// thread as they read them; a session waiting for room asks to be told (on_room). Thread-safe.
class ConnectionBodyBudget final : public BodyBudget {
 public:
  explicit ConnectionBodyBudget(std::size_t limit) noexcept : limit_(limit) {}

  std::size_t held() const noexcept { return held_.load(); }
  std::size_t room() const noexcept {
    const std::size_t h = held_.load();
    return h >= limit_ ? 0 : limit_ - h;
  }
  void hold(std::size_t bytes) noexcept { held_.fetch_add(bytes); }
  // Once room reaches a piece (or the whole budget, when smaller) after await_room, calls on_room
  // once, on the releasing thread.
  void release(std::size_t bytes) noexcept override;
  // Asks to be told when there is room; false (nothing asked) when there is some already.
  bool await_room() noexcept;
  // Sets (or, with nothing, clears) what a release that makes room calls. It must be cheap and
  // must not call back into the session: it is called under this budget's lock.
  void on_room(std::function<void()> hook);

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;  // guards hook_, and the handing out of a wake-up
  std::function<void()> hook_;
};

class Session {
 public:
  // Errors: RuntimeError "h2 handshake error: ..." when nghttp2 cannot make a session.
  static Result<std::unique_ptr<Session>> create(const Settings& settings, RequestCounter counter,
                                                 const Limits& limits = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The h2c upgrade (RFC 7540 section 3.2): `settings_payload` is the decoded HTTP2-Settings value;
  // opens stream 1 half-closed with `request` as its request. Call before the first receive.
  Result<std::shared_ptr<Stream>> upgrade(std::string_view settings_payload, bool head_request);

  // Feeds received bytes. Errors carry nghttp2's description (the driver words them). A connection
  // that this side ends with GOAWAY is not an error here: want_read() turns false and
  // connection_error() says why.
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
  // A stream the client reset in the same input is among them, already closed: skip it.
  std::vector<std::shared_ptr<Stream>>& ready() noexcept { return ready_; }

  // The largest response header list this connection sends (header_list_size, ":status"
  // included): Limits::max_response_header_list, or less when the client asked for less.
  std::size_t response_head_limit() const noexcept;
  // Sends the response head (":status" and the kept fields) with a body to follow from the stream's
  // queue. Error: the layer's description (stream gone, connection gone). A head that nghttp2 cannot
  // send after all (over response_head_limit) resets its stream with INTERNAL_ERROR.
  Result<void> submit_response(Stream& stream, std::uint16_t status,
                               std::span<const std::pair<std::string_view, std::string_view>> fields);
  // Queues body bytes (shared, not copied) and optionally END_STREAM.
  void push_data(Stream& stream, Bytes bytes, bool eof);
  // Whether a stream task may queue more body bytes now: its own queue is within kStreamQueueLimit
  // and, unless its queue is empty, the connection's within Limits::max_queued_output. A stream
  // told no is woken (its observer) when the connection's queue has drained.
  bool has_room(const std::shared_ptr<Stream>& stream);
  // Response body bytes queued on every stream and not yet framed, and the DATA bytes framed so
  // far: queued bytes whose count of framed bytes stands still are held by the peer's windows.
  std::size_t queued_output() const noexcept { return queued_out_; }
  std::uint64_t data_framed() const noexcept { return data_framed_; }

  // Serve request bodies larger than the gathering bounds as they arrive (Stream::body_streams);
  // without it (an application that must have its body whole) every body is gathered.
  void stream_bodies(bool on) noexcept { stream_bodies_ = on; }
  // The next piece of a streamed request body (RequestBodySource::take): at most `max` bytes of
  // what has arrived, its credit given back to the client's windows; the end once END_STREAM came
  // and everything was taken; nothing when more must arrive, or when the connection's body budget
  // has no room for bytes not yet credited (the stream's body waker is woken once it has).
  // ConnectionError "Client closed connection" once the stream is closed (reset by the client, or
  // the connection is gone). The bytes handed out count against the budget until released.
  Result<std::optional<RequestBodySource::Piece>> take_body(Stream& stream, std::size_t max);
  // The connection's body budget, shared with whoever releases its bytes (it may outlive the
  // session: releases then only count).
  ConnectionBodyBudget& body_budget() noexcept { return *budget_; }
  std::shared_ptr<BodyBudget> shared_body_budget() const noexcept { return budget_; }
  // The budget has room again: wakes the streams that waited for it (call on the session's strand).
  void wake_body_waiters() noexcept;
  // Resets a stream whose response cannot be finished: at once, or right after its HEADERS frame
  // when that has not gone out yet. Body bytes still queued are dropped.
  void reset(Stream& stream, std::uint32_t error_code);

  std::size_t open_streams() const noexcept { return streams_.size(); }
  // The streams that hold a place of the connection's share: the open ones and the closed ones
  // whose task still runs.
  std::size_t occupied_streams() const noexcept { return streams_.occupied(); }
  // Whether the client's bytes so far end inside a header block: a request head (or trailers)
  // still arriving. A block that comes whole in one read is never seen here.
  bool head_arriving() const noexcept { return !ended_ && scanner_.in_header_block(); }
  // The streams at work: the occupied ones, less a new stream whose head is still arriving (it is
  // no request yet). None, once the output is written, is a connection waiting for its client.
  std::size_t busy_streams() const noexcept;
  // A stream's task began, or ended. While it runs, its stream keeps its place in the connection's
  // share (Settings::max_concurrent_streams), also once the stream closed: its application holds
  // a place of the worker until it ends. A new stream beyond the share is refused.
  void task_started(Stream& stream) noexcept { streams_.task_started(stream); }
  void task_ended(Stream& stream) noexcept { streams_.task_ended(stream); }
  // The highest stream id the client has opened (0 before its first stream).
  std::int32_t last_client_stream() const noexcept { return streams_.last_client_stream(); }
  // Whether nghttp2 still keeps stream `id` (open, or closed and retained): a finished stream is
  // forgotten, so that what a long connection holds does not grow with the streams it served.
  bool protocol_holds(std::int32_t id) const noexcept;
  // The connection is over: every stream is closed and its observer told.
  void close_all() noexcept;
  // Ends the connection with GOAWAY `code` for `reason` and stops reading.
  void end_connection(std::uint32_t code, std::string_view reason);
  // The worker stops: GOAWAY NO_ERROR naming the last stream this side has taken. Those streams
  // finish; newer ones are left unprocessed (the client may send them again elsewhere), and once
  // no stream is left want_read() turns false and the connection ends. With `drop_arriving_head`,
  // a header block still arriving is not waited for: the GOAWAY names the last stream whose head
  // came whole, so that the new stream of the block is closed unprocessed as it goes out, and a
  // stream whose trailers are arriving is reset (CANCEL). Without it, such a block is taken if it
  // comes. Called again with `drop_arriving_head` after a GOAWAY that took the block, it sends a
  // second one that drops it; otherwise once only.
  void shut_down_gracefully(bool drop_arriving_head = false);

 private:
  Session() = default;
  struct Callbacks;
  friend struct Callbacks;

  // nghttp2's callbacks (h2_session_callbacks.cpp), and the reader of a response body from its
  // stream's queue.
  static void set_callbacks(nghttp2_session_callbacks* callbacks);
  static nghttp2_data_provider body_provider(Stream& stream) noexcept;

  // Whether a HEADERS or DATA frame (`frame` names it) on client stream `id` may go to nghttp2: the
  // stream is open, or a new one, or StreamTable::judge_inactive lets it pass. Otherwise ends the
  // connection: PROTOCOL_ERROR for an id the client skipped, STREAM_CLOSED for a closed stream.
  bool stream_can_carry(std::int32_t id, std::string_view frame);
  std::shared_ptr<Stream> find(std::int32_t id) const { return streams_.find(id); }
  Stream* lookup(std::int32_t id) { return streams_.lookup(id); }
  void resume(Stream& stream);
  // A request whose header list (head or trailers) passed the advertised size: dropped, to be
  // answered 431; a connection that keeps sending them is ended.
  void refuse_header_list(Stream& stream);
  // A stream whose head would take the connection's header bytes over their bound: reset with
  // REFUSED_STREAM, never served; counted like an oversized list.
  void refuse_crowded_stream(Stream& stream);
  void drop_request(Stream& stream);
  // One token of the reset bucket; false when the client has used them up.
  bool take_reset_token();
  // Serves a stream whose body is still arriving: what was gathered goes first, already credited.
  void serve_streaming(Stream& stream);
  // Forgets a stream's undelivered request body, giving the connection back the credit of what
  // was never taken, and tells whoever reads it.
  void drop_body(Stream& stream) noexcept;
  // The stream's gathered body no longer counts towards the connection's bound.
  void stop_gathering(Stream& stream) noexcept;
  // Frees a gathered body that nobody will read, giving its bytes back to the budget.
  void free_gathered(Stream& stream) noexcept;
  void forget_output(Stream& stream) noexcept;
  void wake_room_waiters() noexcept;
  nghttp2_session* session_ = nullptr;
  Limits limits_;
  std::uint32_t max_header_list_size_ = 65536;
  RequestCounter counter_;
  StreamTable streams_;
  std::vector<nghttp2_nv> nva_;  // submit_response's field array, kept to be reused
  std::vector<std::shared_ptr<Stream>> ready_;
  std::uint32_t max_streams_ = 1;
  std::size_t preface_left_ = 24;
  bool preface_seen_ = false;
  bool settings_sent_ = false;
  std::string connection_error_;
  bool ended_ = false;  // end_connection ran: the rest of the input is not processed
  bool shutting_down_ = false;  // shut_down_gracefully ran
  std::int32_t goaway_named_ = 0;  // the last stream id its GOAWAY named

  // The header block being received: its stream, the last stream whose head had come whole when
  // it began, its decoded size and CONTINUATION frames so far.
  std::int32_t block_stream_ = 0;
  std::int32_t complete_before_block_ = 0;
  bool block_dropped_ = false;  // shut_down_gracefully has dropped it
  std::size_t block_decoded_ = 0;
  std::size_t block_continuations_ = 0;
  std::uint32_t oversized_header_lists_ = 0;
  FrameScanner scanner_;  // the client's frames, for the headers of DATA frames
  std::size_t held_header_bytes_ = 0;  // header_bytes of every stream in streams_
  bool stream_bodies_ = false;
  std::size_t gathered_bytes_ = 0;  // bodies gathered by streams not yet served
  std::size_t queued_out_ = 0;      // out_size of every stream
  std::uint64_t data_framed_ = 0;
  std::vector<std::shared_ptr<Stream>> room_waiters_;  // told no by has_room for the connection's queue
  std::shared_ptr<ConnectionBodyBudget> budget_;
  std::vector<std::shared_ptr<Stream>> body_waiters_;  // found no room in the body budget
  double reset_tokens_ = 0;
  std::chrono::steady_clock::time_point reset_refill_{};
};

}  // namespace mervane::h2
