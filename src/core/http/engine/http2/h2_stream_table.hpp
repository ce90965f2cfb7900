// The streams of one HTTP/2 server connection as the session keeps account of them: the request
// streams open now, by id, and what the client has done with its stream ids (the highest it
// opened, the ids it skipped, the streams it closed), so that a frame on a stream that can carry
// none any more is told apart from one the protocol lets pass. No nghttp2 here. Not thread-safe:
// used from the connection's strand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/http/engine/http2/h2_stream.hpp"

namespace mervane::h2 {

class StreamTable {
 public:
  using Map = std::unordered_map<std::int32_t, std::shared_ptr<Stream>>;

  // The request streams open now.
  std::size_t size() const noexcept { return open_.size(); }
  // The streams that take a place of the connection's share: the open ones, and the closed ones
  // whose task still runs (its application holds a place of the worker until it ends).
  std::size_t occupied() const noexcept { return open_.size() + lingering_; }
  void task_started(Stream& stream) noexcept { stream.task_running = true; }
  void task_ended(Stream& stream) noexcept;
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

  // Checks a client's HEADERS stream id against the ids it skipped; false for a stream id that
  // can no longer be opened (RFC 9113 section 5.1.1). A higher id than any before becomes the
  // highest opened.
  bool admit(std::int32_t id);
  // The highest stream id the client has opened (0 before its first stream).
  std::int32_t last_client_stream() const noexcept { return last_stream_id_; }

  // The streams most recently closed whose client side had ended: a later DATA or HEADERS frame on
  // one is a connection error (STREAM_CLOSED). nghttp2 forgets a closed stream at once (it would
  // otherwise keep every one for the priority tree, without a bound), so the table keeps these
  // few ids; a frame on a stream closed longer ago is ignored, as for one the server reset.
  void remember_closed(std::int32_t id) noexcept;
  bool closed_by_client(std::int32_t id) const noexcept;

 private:
  Map open_;
  Stream* last_found_ = nullptr;  // lookup's last answer, an element of open_
  std::size_t lingering_ = 0;      // closed streams whose task runs
  // The highest client stream id seen, and the ranges of odd ids below it that the client skipped
  // (never opened, so HEADERS on them is a protocol error). At most kMaxGaps ranges are kept.
  static constexpr std::size_t kMaxGaps = 16;
  std::int32_t last_stream_id_ = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> gaps_;
  std::array<std::int32_t, 32> closed_ids_{};
  std::size_t closed_next_ = 0;
};

}  // namespace mervane::h2
