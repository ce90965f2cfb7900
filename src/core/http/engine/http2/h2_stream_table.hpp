// The streams of one HTTP/2 server connection as the session keeps account of them: the request
// streams open now, by id, and the place each takes of the connection's share; what the client
// has done with its stream ids (the highest it opened, the ids it skipped) and which streams the
// server reset, so that a frame on a stream that can carry none any more is told apart from one
// the protocol lets pass. No nghttp2 here. Not thread-safe: used from the connection's strand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/engine/http2/h2_stream.hpp"

namespace mervane::h2 {

class StreamTable {
 public:
  using Map = std::unordered_map<std::int32_t, std::shared_ptr<Stream>>;

  // The request streams open now, and one of them by id.
  std::size_t size() const noexcept { return open_.size(); }
  std::shared_ptr<Stream> find(std::int32_t id) const;
  // The same, borrowed (valid while the stream is open): the callbacks of one header block or one
  // DATA frame ask for the same stream again and again, so the last one found is kept at hand.
  Stream* lookup(std::int32_t id);
  void add(std::shared_ptr<Stream> stream);
  // Takes stream `id` out of the open streams and marks it closed; nothing when it was not among
  // them.
  std::shared_ptr<Stream> remove(std::int32_t id);
  // Takes every open stream out, each marked closed: the connection is over.
  Map take_all() noexcept;

  // The streams that take a place of the connection's share: the open ones, and the closed ones
  // whose task still runs (its application holds a place of the worker until it ends).
  std::size_t occupied() const noexcept { return open_.size() + lingering_; }
  void task_started(Stream& stream) noexcept { stream.task_running = true; }
  void task_ended(Stream& stream) noexcept;

  // Takes a client's HEADERS stream id into account: a higher id than any before becomes the
  // highest opened, and the odd ids it jumped over are remembered as skipped.
  void admit(std::int32_t id);
  // The highest stream id the client has opened (0 before its first stream).
  std::int32_t last_client_stream() const noexcept { return last_stream_id_; }

  // What a HEADERS or DATA frame on client stream `id` means when the stream is not open (nghttp2
  // forgets a closed stream at once: it would otherwise keep every one for the priority tree,
  // without a bound). `Pass`: nghttp2's to judge: a new stream or an even id, a stream the server
  // reset less than the grace ago (frames the client sent before it learnt of the reset are
  // ignored, RFC 9113 section 5.4.2), or one beyond the server's GOAWAY (section 6.8). Otherwise
  // the stream can carry no frame: `NeverOpened` for an id the client skipped (section 5.1.1),
  // `Closed` for any other, however long ago it closed.
  enum class Inactive { Pass, Closed, NeverOpened };
  using Clock = std::chrono::steady_clock;
  Inactive judge_inactive(std::int32_t id, Clock::time_point now) const noexcept;
  // How long frames on a stream the server reset are ignored.
  void set_reset_grace(Clock::duration grace) noexcept { reset_grace_ = grace; }
  // The server sent RST_STREAM on stream `id`, or a GOAWAY naming `last_id` the last stream it
  // processes.
  void reset_sent(std::int32_t id, Clock::time_point now);
  void goaway_sent(std::int32_t last_id) noexcept { goaway_last_ = std::min(goaway_last_, last_id); }

 private:
  Map open_;
  Stream* last_found_ = nullptr;  // lookup's last answer, an element of open_
  std::size_t lingering_ = 0;      // closed streams whose task runs
  // The highest client stream id seen, and the ranges of odd ids below it that the client skipped
  // (never opened, so HEADERS on them is a protocol error). At most kMaxGaps ranges are kept.
  static constexpr std::size_t kMaxGaps = 16;
  std::int32_t last_stream_id_ = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> gaps_;
  // Client streams the server reset, as ranges of consecutive odd ids (a burst of refused streams
  // is one), oldest first; at most kMaxResets ranges, and none older than the grace once a new
  // one comes. `at` is the newest reset of the range. Resets far apart (streams refused while
  // others finish, or answered early while their bodies came) each take a range: when one more is
  // needed and none has expired, the two oldest become one range spanning both, newest time of
  // the two, rather than the oldest being forgotten inside its grace. The oldest range is thus a
  // floor: every id it spans passes for as long as its newest reset is recent, a stream between
  // two resets included (a frame there is ignored rather than ending the connection). Memory stays
  // bounded, and no reset id is judged closed before its grace has passed.
  struct Resets {
    std::int32_t low, high;
    Clock::time_point at;
  };
  static constexpr std::size_t kMaxResets = 64;
  std::vector<Resets> resets_;
  Clock::duration reset_grace_ = std::chrono::seconds(10);
  std::int32_t goaway_last_ = std::numeric_limits<std::int32_t>::max();
};

}  // namespace mervane::h2
