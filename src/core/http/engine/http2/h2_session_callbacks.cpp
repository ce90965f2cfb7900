// The callbacks through which nghttp2 tells a session what it received and sent: the checks that
// must see every frame header, the collection of each request's head and body, and the account
// of streams as they open, close and have their frames sent.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "core/http/engine/http2/h2_session.hpp"

namespace mervane::h2 {

struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

  // Runs before nghttp2 looks at a frame: the checks that must see every frame header, including
  // those of frames that nghttp2 would drop without a word (HEADERS on a skipped stream id) and
  // of CONTINUATION frames, which reach no other callback.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Session& s = self(user);
    if (s.ended_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    switch (hd->type) {
      case NGHTTP2_HEADERS:
        s.block_stream_ = hd->stream_id;
        // nghttp2 counts a stream as processed once its HEADERS begin; its head is whole only once
        // the block has ended.
        s.complete_before_block_ = nghttp2_session_get_last_proc_stream_id(s.session_);
        s.block_dropped_ = false;
        s.block_decoded_ = 0;
        s.block_continuations_ = 0;
        // HEADERS at or below the highest stream id the client opened, on a stream that is not
        // open: nghttp2 has forgotten the stream and would drop the frame without a word, leaving
        // the client to wait for ever. (DATA never gets here: receive looks for it.)
        if (!s.stream_can_carry(hd->stream_id, "HEADERS")) return NGHTTP2_ERR_CALLBACK_FAILURE;
        s.streams_.admit(hd->stream_id);
        break;
      case NGHTTP2_CONTINUATION:
        if (++s.block_continuations_ > s.limits_.max_continuations) {
          s.end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "too many CONTINUATION frames");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        if (s.block_decoded_ > s.limits_.max_decoded_block) {
          s.end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "header block too large");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (hd->stream_id != 0 && !s.take_reset_token()) {
          // nghttp2 will not see this reset, but the client has withdrawn the stream all the same:
          // it must not be served.
          if (Stream* stream = s.lookup(hd->stream_id)) stream->closed = true;
          s.end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "too many stream resets");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Session& s = self(user);
    // A stream over the advertised limit is refused alone (RFC 9113 section 5.1.2), before any of
    // it is processed; the client may retry it, and the connection and its other streams carry
    // on. Streams closed while their task runs still count: a client that resets its streams
    // must not take more of the worker than one that keeps them open.
    if (s.streams_.occupied() >= s.max_streams_) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    s.streams_.add(std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    Session& s = self(user);
    // Every field counts towards its block, trailers included (RFC 9113 section 6.5.2).
    s.block_decoded_ += namelen + valuelen + 32;
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* stream = s.lookup(frame->hd.stream_id);
    if (!stream || stream->dispatched || stream->header_list_too_large) return 0;
    if (s.block_decoded_ > s.max_header_list_size_) {
      s.refuse_header_list(*stream);
      return 0;
    }
    // Trailer fields (a later HEADERS frame) are not read.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::size_t cost = namelen + valuelen + 32;
    if (s.held_header_bytes_ + cost > s.limits_.max_held_header_bytes) {
      s.refuse_crowded_stream(*stream);
      return 0;
    }
    stream->header_bytes += cost;
    s.held_header_bytes_ += cost;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    RequestHead& head = stream->head;
    if (!n.empty() && n.front() == ':') {
      if (n == ":method") head.method.assign(v);
      else if (n == ":path") head.path.assign(v), head.has_path = true;
      else if (n == ":scheme") head.scheme.assign(v), head.has_scheme = true;
      else if (n == ":authority") head.authority.assign(v), head.has_authority = true;
      return 0;
    }
    // nghttp2 has already reset a stream with a connection-specific field or a te other than
    // "trailers" (RFC 9113 section 8.2.2), so every field that gets here is kept.
    head.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    // nghttp2 has reset a malformed request stream: it must never be served. Such resets are
    // caused by the client, so they draw on the same bucket as the client's own resets.
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (Stream* stream = s.lookup(frame->hd.stream_id); stream && !stream->dispatched) {
      s.stop_gathering(*stream);
      s.free_gathered(*stream);
      stream->dispatched = true;
      if (!s.take_reset_token()) s.end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "too many malformed requests");
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (Stream* streaming = s.lookup(frame->hd.stream_id); streaming && streaming->body_streams) {
      if (end && !streaming->in_end) {
        streaming->in_end = true;
        if (streaming->body_waker) streaming->body_waker->wake();
      }
      return 0;
    }
    auto stream = s.find(frame->hd.stream_id);
    if (!stream || stream->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s.counter_) s.counter_->fetch_add(1, std::memory_order_relaxed);
      // A head that cannot become a request is answered at once; its body is not read.
      const bool refused = stream->header_list_too_large || (!end && !check_request_head(stream->head));
      if (!end && !refused) return 0;
    } else if (!end) {
      return 0;
    }
    s.stop_gathering(*stream);
    stream->request_complete = true;
    stream->dispatched = true;
    s.ready_.push_back(std::move(stream));
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session* ng, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    Session& s = self(user);
    Stream* stream = s.lookup(stream_id);
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    // A body that the connection's budget has no room for is served as it arrives: its bytes are
    // credited only as the budget allows.
    if (stream && !stream->dispatched && s.stream_bodies_ && s.budget_->room() < len) s.serve_streaming(*stream);
    if (stream && stream->body_streams && !stream->body_dropped) {
      // Held until the application takes it: the client's windows stay shut by as much.
      // DATA frames are gathered into pieces of up to kBodyPiece, the size the application
      // takes them in.
      if (stream->in_tail.empty()) stream->in_tail.reserve(kBodyPiece);
      stream->in_tail.append(bytes);
      if (stream->in_tail.size() >= kBodyPiece) {
        stream->in.push_back(Bytes::from_string(std::move(stream->in_tail)));
        stream->in_tail.clear();
      }
      stream->in_size += len;
      if (stream->body_waker) stream->body_waker->wake();
      return 0;
    }
    // Gathered, or not wanted: the credit goes back at once.
    nghttp2_session_consume(ng, stream_id, len);
    if (!stream || stream->dispatched) return 0;
    stream->body.append(bytes);
    stream->body_counted += len;
    s.gathered_bytes_ += len;
    s.budget_->hold(len);
    if (s.stream_bodies_ && (stream->body.size() > s.limits_.max_gathered_body ||
                             s.gathered_bytes_ > s.limits_.max_gathered_bodies))
      s.serve_streaming(*stream);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    Session& s = self(user);
    std::shared_ptr<Stream> stream = s.streams_.remove(stream_id);
    if (!stream) return 0;
    s.held_header_bytes_ -= stream->header_bytes;
    stream->header_bytes = 0;
    stream->close_code = error_code;
    s.stop_gathering(*stream);
    // A body its task has not taken (the task, when it runs, finds the stream closed).
    s.free_gathered(*stream);
    s.drop_body(*stream);
    s.forget_output(*stream);
    if (stream->observer) stream->observer->wake();
    stream->access.over();
    return 0;
  }

  static int on_frame_not_send(nghttp2_session* ng, const nghttp2_frame* frame, int, void* user) {
    // A response head nghttp2 could not send (over its block bound): the stream must not wait for
    // it. Reset it at once, alone; its body is not sent either.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Session& s = self(user);
    if (Stream* stream = s.lookup(frame->hd.stream_id)) {
      s.forget_output(*stream);
      stream->head_sent = false;
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type == NGHTTP2_DATA) {
      Stream* stream = s.lookup(frame->hd.stream_id);
      if (stream) stream->access.sent(frame->hd.length - frame->data.padlen);
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
      if (stream) stream->access.completed();
      // The response is complete while the client is still sending a body nobody will read: ask
      // it to stop (RFC 9113 section 8.1), and give back the credit of what was never taken.
      if (stream && stream->body_streams && !stream->in_end) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
        s.drop_body(*stream);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (Stream* stream = s.lookup(frame->hd.stream_id)) {
        stream->head_written = true;
        if (stream->reset_pending)
          nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, stream->id, stream->reset_after_head);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // The client may still send frames on it, until it learns of the reset.
      s.streams_.reset_sent(frame->hd.stream_id, std::chrono::steady_clock::now());
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) s.streams_.goaway_sent(frame->goaway.last_stream_id);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      if (s.connection_error_.empty()) {
        s.connection_error_ = nghttp2_http2_strerror(frame->goaway.error_code);
        if (frame->goaway.opaque_data_len > 0) {
          s.connection_error_ += ": ";
          s.connection_error_.append(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                     frame->goaway.opaque_data_len);
        }
      }
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    Session& s = self(user);
    Stream& stream = *static_cast<Stream*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !stream.out.empty()) {
      const Bytes& front = stream.out.front();
      const std::size_t n = std::min(length - copied, front.size() - stream.out_offset);
      std::memcpy(buf + copied, front.data() + stream.out_offset, n);
      copied += n;
      stream.out_offset += n;
      stream.out_size -= n;
      s.queued_out_ -= n;
      if (stream.out_offset == front.size()) {
        stream.out.pop_front();
        stream.out_offset = 0;
      }
    }
    if (stream.out.empty() && stream.out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (copied == 0) {
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    s.data_framed_ += copied;
    if (stream.observer && stream.out_size < kStreamQueueLimit) stream.observer->wake();
    if (!s.room_waiters_.empty() && s.queued_out_ <= s.limits_.max_queued_output / 2) s.wake_room_waiters();
    return static_cast<ssize_t>(copied);
  }
};

nghttp2_data_provider Session::body_provider(Stream& stream) noexcept {
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_body;
  return provider;
}

void Session::set_callbacks(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &Callbacks::on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Callbacks::on_frame_not_send);
}

}  // namespace mervane::h2
