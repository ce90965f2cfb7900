#include "core/http/engine/http2/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mervane::h2 {
namespace {

std::string describe(int code) { return nghttp2_strerror(code); }

constexpr std::size_t kBodyPiece = 64 * 1024;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const noexcept { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};

}  // namespace

struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

  // Runs before nghttp2 looks at a frame: the checks that must see every frame header, including
  // those of frames that nghttp2 would drop without a word (HEADERS on a skipped stream id) and
  // of CONTINUATION frames, which reach no other callback.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
    Session& s = self(user);
    if (s.ended_) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // A stream the client had closed its side of (END_STREAM or RST_STREAM) takes no more HEADERS
    // (RFC 9113 section 5.1); nghttp2 has forgotten it, the session remembers it. (DATA on it never
    // gets here: receive looks for it.)
    if (hd->type == NGHTTP2_HEADERS && s.closed_by_client(hd->stream_id)) {
      s.end_connection(NGHTTP2_STREAM_CLOSED, "HEADERS on a closed stream");
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    switch (hd->type) {
      case NGHTTP2_HEADERS:
        s.block_stream_ = hd->stream_id;
        s.block_decoded_ = 0;
        s.block_continuations_ = 0;
        if (!s.admit_stream_id(hd->stream_id)) {
          s.end_connection(NGHTTP2_PROTOCOL_ERROR, "HEADERS on a stream id lower than one already opened");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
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
    // A stream over the advertised limit is refused alone (RFC 9113 section 5.1.2); the client
    // may retry it, and the connection and its other streams carry on.
    if (s.streams_.size() >= s.max_streams_) {
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    s.streams_.emplace(stream->id, std::move(stream));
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
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      if (Stream* stream = s.lookup(frame->hd.stream_id)) stream->client_closed = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (end)
      if (Stream* stream = s.lookup(frame->hd.stream_id)) stream->client_closed = true;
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
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<Stream> stream = std::move(it->second);
    s.streams_.erase(it);
    if (s.last_found_ == stream.get()) s.last_found_ = nullptr;
    if (stream->client_closed) s.remember_closed(stream_id);
    s.held_header_bytes_ -= stream->header_bytes;
    stream->header_bytes = 0;
    stream->closed = true;
    stream->close_code = error_code;
    s.stop_gathering(*stream);
    // A body its task has not taken (the task, when it runs, finds the stream closed).
    s.free_gathered(*stream);
    s.drop_body(*stream);
    s.forget_output(*stream);
    if (stream->observer) stream->observer->wake();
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
    if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // The response is complete while the client is still sending a body nobody will read: ask
      // it to stop (RFC 9113 section 8.1), and give back the credit of what was never taken.
      Stream* stream = s.lookup(frame->hd.stream_id);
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

Result<std::unique_ptr<Session>> Session::create(const Settings& settings, RequestCounter counter,
                                                 const Limits& limits) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(raw_callbacks, &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(raw_callbacks, &Callbacks::on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(raw_callbacks, &Callbacks::on_frame_not_send);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // nghttp2's own bounds stay as a backstop behind ours (Limits), which end the connection with
  // ENHANCE_YOUR_CALM first.
  nghttp2_option_set_max_continuations(raw_option, limits.max_continuations * 2 + 1);
  // Credit for received DATA is given back by the session (take_body), not by nghttp2 on receipt.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);
  nghttp2_option_set_stream_reset_rate_limit(raw_option, std::uint64_t{limits.reset_burst} * 2 + 1,
                                             std::uint64_t{limits.reset_rate} * 2 + 1);
  // nghttp2 sends header blocks of 64 KiB at most, and drops a larger response head without a
  // word (the stream then waits for ever). Its estimate of a block counts at most 12 bytes per
  // field beside the name and value, less than the 32 of a header list: a list within our bound
  // always fits, and send_h2_response answers a larger one itself.
  nghttp2_option_set_max_send_header_block_length(raw_option, limits.max_response_header_list + 1024);
  // A server session of nghttp2 keeps every closed stream for the priority tree, up to its own
  // stream limit, which stays unlimited here (see below): a long connection held all the streams it
  // ever served (hundreds of bytes each), and every stream lookup went through a map of them.
  nghttp2_option_set_no_closed_streams(raw_option, 1);

  std::unique_ptr<Session> s(new Session());
  s->counter_ = std::move(counter);
  s->max_streams_ = settings.max_concurrent_streams;
  s->max_header_list_size_ = settings.max_header_list_size;
  s->limits_ = limits;
  s->reset_tokens_ = limits.reset_burst;
  s->budget_ = std::make_shared<ConnectionBodyBudget>(limits.max_held_bodies);
  s->reset_refill_ = std::chrono::steady_clock::now();
  if (int rv = nghttp2_session_server_new2(&s->session_, raw_callbacks, s.get(), raw_option); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));

  // The SETTINGS frame carries exactly three settings; everything else keeps the protocol
  // defaults. nghttp2 answers a stream beyond its own acknowledged SETTINGS_MAX_CONCURRENT_STREAMS
  // with a connection error, taking every other stream down with it. So nghttp2 is given the
  // window and the header list size, keeps its unlimited stream default, and the limit is added
  // to the frame on its way out (take_output); on_begin_headers enforces it by refusing the one
  // stream (REFUSED_STREAM).
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.max_header_list_size},
  };
  if (int rv = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, entries, 2); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  // The connection window starts at the protocol's 65,535; raise it once (a WINDOW_UPDATE).
  if (int rv = nghttp2_session_set_local_window_size(s->session_, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(settings.connection_window));
      rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  return s;
}

Session::~Session() {
  close_all();
  if (session_) nghttp2_session_del(session_);
}

void Session::close_all() noexcept {
  auto streams = std::move(streams_);
  streams_.clear();
  last_found_ = nullptr;
  held_header_bytes_ = 0;
  gathered_bytes_ = 0;
  room_waiters_.clear();
  body_waiters_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    stream->body_counted = 0;
    free_gathered(*stream);
    budget_->release(stream->in_credited);
    stream->in.clear();
    std::string().swap(stream->in_tail);
    stream->in_size = stream->in_credited = 0;
    if (stream->body_waker) stream->body_waker->wake();
    stream->out.clear();
    stream->out_size = 0;
    if (stream->observer) stream->observer->wake();
  }
  queued_out_ = 0;
}

Stream* Session::lookup(std::int32_t id) {
  if (last_found_ && last_found_->id == id) return last_found_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  last_found_ = it->second.get();
  return last_found_;
}

std::shared_ptr<Stream> Session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Stream>> Session::upgrade(std::string_view settings_payload, bool head_request) {
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), head_request ? 1 : 0, nullptr);
  if (rv != 0) return fail(ServerError::runtime_error(describe(rv)));
  last_stream_id_ = 1;
  auto stream = std::make_shared<Stream>();
  stream->id = 1;
  stream->request_complete = true;
  stream->dispatched = true;
  streams_.emplace(1, stream);
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
  return stream;
}

std::optional<std::int32_t> Session::next_data_frame(std::string_view bytes, std::size_t& at) noexcept {
  while (at < bytes.size()) {
    if (scan_skip_ > 0) {
      const std::size_t n = std::min(scan_skip_, bytes.size() - at);
      scan_skip_ -= n;
      at += n;
      continue;
    }
    const std::size_t n = std::min(sizeof scan_head_ - scan_have_, bytes.size() - at);
    std::memcpy(scan_head_ + scan_have_, bytes.data() + at, n);
    scan_have_ += n;
    at += n;
    if (scan_have_ < sizeof scan_head_) break;
    scan_have_ = 0;
    const auto* h = scan_head_;
    scan_skip_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    // A frame over the maximum size is nghttp2's to answer (FRAME_SIZE_ERROR), whatever its stream.
    if (h[3] != NGHTTP2_DATA ||
        scan_skip_ > nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE))
      continue;
    return static_cast<std::int32_t>(((std::uint32_t{h[5]} << 24) | (std::uint32_t{h[6]} << 16) |
                                      (std::uint32_t{h[7]} << 8) | h[8]) & 0x7fffffffu);
  }
  return std::nullopt;
}

Result<void> Session::receive(std::string_view bytes) {
  if (ended_) return {};
  // nghttp2 drops DATA on a stream it has forgotten without a callback. So the input goes to it in
  // pieces that end with each DATA frame's header: once what comes before the frame has been taken
  // (it may close the stream), DATA on a stream the client had closed its side of (RFC 9113
  // section 5.1) ends the connection.
  std::size_t at = 0, fed = 0;
  ssize_t rv = 0;
  auto feed = [&](std::size_t to) {
    if (to > fed) rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data() + fed), to - fed);
    fed = to;
  };
  while (auto data_stream = next_data_frame(bytes, at)) {
    feed(at);
    if (ended_ || rv < 0) break;
    if (closed_by_client(*data_stream)) {
      end_connection(NGHTTP2_STREAM_CLOSED, "DATA on a closed stream");
      break;
    }
  }
  if (!ended_ && rv >= 0) feed(bytes.size());
  // A callback that ended the connection stops nghttp2 at once; the GOAWAY is already queued.
  if (ended_) return {};
  if (rv < 0) return fail(ServerError::runtime_error(describe(static_cast<int>(rv))));
  if (!preface_seen_) {
    const std::size_t n = std::min(preface_left_, bytes.size());
    preface_left_ -= n;
    preface_seen_ = preface_left_ == 0;
  }
  return {};
}

Result<bool> Session::take_output(std::string& out, std::size_t limit) {
  bool any = false;
  const std::size_t start = out.size();
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return fail(ServerError::runtime_error(describe(static_cast<int>(n))));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    any = true;
  }
  if (any && !settings_sent_) {
    settings_sent_ = true;
    add_stream_limit(out, start);
  }
  return any;
}

void Session::add_stream_limit(std::string& out, std::size_t at) const {
  // The server's first frame is its SETTINGS frame with the two entries given to nghttp2: a 9-byte
  // frame header (length 12, type SETTINGS, no flags, stream 0), the window entry, then the header
  // list size entry. The stream limit goes between them.
  static constexpr unsigned char kExpected[] = {0, 0, 12, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0,
                                                0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE};
  if (out.size() - at < 21 || std::memcmp(out.data() + at, kExpected, sizeof kExpected) != 0) return;
  out[at + 2] = 18;
  const std::uint32_t v = max_streams_;
  const char entry[6] = {0, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<char>(v >> 24),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.insert(at + 15, entry, sizeof entry);
}

bool Session::admit_stream_id(std::int32_t id) {
  if (id % 2 == 0) return true;  // not a client stream: nghttp2 answers it
  if (id > last_stream_id_) {
    // Remember the odd ids the client jumped over: it can never open them now. The first client
    // stream may be 1, so a first stream above it skipped 1.
    const std::int32_t next = last_stream_id_ == 0 ? 1 : last_stream_id_ + 2;
    if (id > next) {
      if (gaps_.size() == kMaxGaps) gaps_.erase(gaps_.begin());
      gaps_.emplace_back(next, id - 2);
    }
    last_stream_id_ = id;
    return true;
  }
  // A lower id is trailers or a late frame for a stream that was opened (nghttp2 judges those),
  // or a new stream on an id that was skipped: a protocol error.
  for (const auto& [low, high] : gaps_)
    if (id >= low && id <= high) return false;
  return true;
}

void Session::drop_request(Stream& stream) {
  stop_gathering(stream);
  held_header_bytes_ -= stream.header_bytes;
  stream.header_bytes = 0;
  stream.head = RequestHead{};
  free_gathered(stream);
  if (++oversized_header_lists_ > limits_.max_oversized_header_lists)
    end_connection(NGHTTP2_ENHANCE_YOUR_CALM, "too many oversized header lists");
}

void Session::refuse_header_list(Stream& stream) {
  // Keep nothing more of the request: it is answered 431 once its block ends.
  stream.header_list_too_large = true;
  drop_request(stream);
}

void Session::refuse_crowded_stream(Stream& stream) {
  // Each head may be within the bound, but together the open streams hold too much: this one is
  // refused in a way the client may retry once others have finished (RFC 9113 section 8.7).
  stream.dispatched = true;
  drop_request(stream);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
}

bool Session::take_reset_token() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - reset_refill_).count();
  reset_refill_ = now;
  reset_tokens_ = std::min<double>(limits_.reset_burst, reset_tokens_ + seconds * limits_.reset_rate);
  if (reset_tokens_ < 1) return false;
  reset_tokens_ -= 1;
  return true;
}

void Session::end_connection(std::uint32_t code, std::string_view reason) {
  if (ended_) return;
  ended_ = true;
  if (connection_error_.empty()) {
    connection_error_ = nghttp2_http2_strerror(code);
    connection_error_ += ": ";
    connection_error_ += reason;
  }
  nghttp2_session_terminate_session(session_, code);
}

std::size_t Session::response_head_limit() const noexcept {
  const std::uint32_t peer = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  return std::min<std::size_t>(limits_.max_response_header_list, peer);
}

void Session::remember_closed(std::int32_t id) noexcept {
  closed_ids_[closed_next_] = id;
  closed_next_ = (closed_next_ + 1) % closed_ids_.size();
}

bool Session::closed_by_client(std::int32_t id) const noexcept {
  if (id == 0) return false;
  return std::find(closed_ids_.begin(), closed_ids_.end(), id) != closed_ids_.end();
}

bool Session::protocol_holds(std::int32_t id) const noexcept {
  return nghttp2_session_find_stream(session_, id) != nullptr;
}

bool Session::want_read() const noexcept { return !ended_ && nghttp2_session_want_read(session_) != 0; }
bool Session::want_write() const noexcept { return nghttp2_session_want_write(session_) != 0; }

Result<void> Session::submit_response(Stream& stream,
                                      std::uint16_t status,
                                      std::span<const std::pair<std::string_view, std::string_view>> fields) {
  if (stream.closed) return fail(ServerError::runtime_error("stream closed"));
  char code[8];
  const auto len = std::to_chars(code, code + sizeof code, status).ptr - code;
  std::vector<nghttp2_nv>& nva = nva_;  // nghttp2 copies the fields: the array is reused
  nva.clear();
  nva.reserve(fields.size() + 1);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", std::string_view(code, static_cast<std::size_t>(len))));
  for (const auto& [name, value] : fields) nva.push_back(nv(name, value));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_body;
  if (int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider); rv != 0)
    return fail(ServerError::runtime_error(describe(rv)));
  stream.head_sent = true;
  return {};
}

void Session::push_data(Stream& stream, Bytes bytes, bool eof) {
  if (stream.closed) return;
  if (!bytes.empty()) {
    stream.out_size += bytes.size();
    queued_out_ += bytes.size();
    stream.out.push_back(std::move(bytes));
  }
  if (eof) stream.out_eof = true;
  resume(stream);
}

void Session::resume(Stream& stream) {
  if (!stream.deferred) return;
  stream.deferred = false;
  nghttp2_session_resume_data(session_, stream.id);
}

void Session::reset(Stream& stream, std::uint32_t error_code) {
  if (stream.closed || stream.reset_pending) return;
  forget_output(stream);
  if (stream.head_sent && !stream.head_written) {
    // nghttp2 drops a response HEADERS frame that is still queued once its stream is reset.
    stream.reset_pending = true;
    stream.reset_after_head = error_code;
    return;
  }
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

void Session::forget_output(Stream& stream) noexcept {
  queued_out_ -= stream.out_size;
  stream.out.clear();
  stream.out_offset = 0;
  stream.out_size = 0;
  if (!room_waiters_.empty() && queued_out_ <= limits_.max_queued_output / 2) wake_room_waiters();
}

bool Session::has_room(const std::shared_ptr<Stream>& stream) {
  if (stream->out_size > kStreamQueueLimit) return false;
  if (stream->out_size == 0 || queued_out_ <= limits_.max_queued_output) return true;
  if (!stream->wants_room) {
    stream->wants_room = true;
    room_waiters_.push_back(stream);
  }
  return false;
}

void Session::wake_room_waiters() noexcept {
  auto waiters = std::move(room_waiters_);
  room_waiters_.clear();
  for (auto& s : waiters) {
    s->wants_room = false;
    if (s->observer) s->observer->wake();
  }
}

void Session::stop_gathering(Stream& stream) noexcept {
  gathered_bytes_ -= stream.body_counted;
  stream.body_counted = 0;
}

void Session::free_gathered(Stream& stream) noexcept {
  budget_->release(stream.body.size());
  std::string().swap(stream.body);
}

void Session::serve_streaming(Stream& stream) {
  stop_gathering(stream);
  stream.dispatched = true;
  stream.body_streams = true;
  stream.in_credited = stream.in_size = stream.body.size();
  if (!stream.body.empty()) stream.in.push_back(Bytes::from_string(std::move(stream.body)));
  std::string().swap(stream.body);
  ready_.push_back(find(stream.id));
}

void Session::drop_body(Stream& stream) noexcept {
  if (!stream.body_streams || stream.body_dropped) return;
  // Bytes received and never taken still hold the connection's window: give that credit back
  // (the stream's own window no longer matters).
  if (const std::size_t owed = stream.in_size - stream.in_credited; owed > 0 && !ended_)
    nghttp2_session_consume_connection(session_, owed);
  budget_->release(stream.in_credited);
  stream.in.clear();
  std::string().swap(stream.in_tail);
  stream.in_size = stream.in_credited = 0;
  stream.body_dropped = true;
  if (stream.body_waker) stream.body_waker->wake();
}

Result<std::optional<RequestBodySource::Piece>> Session::take_body(Stream& stream, std::size_t max) {
  using Piece = RequestBodySource::Piece;
  if (stream.in_size > 0) {
    std::size_t allowed = std::max<std::size_t>(max, 1);
    if (stream.in_credited < allowed) {
      // Bytes beyond those credited already are credited now, as far as the budget has room; with
      // none, the stream waits for the applications of the connection to read.
      std::size_t room = budget_->room();
      if (room == 0 && stream.in_credited == 0) {
        if (auto shared = find(stream.id); shared && !stream.wants_body_room) {
          stream.wants_body_room = true;
          body_waiters_.push_back(std::move(shared));
        }
        if (budget_->await_room()) return std::optional<Piece>();
        room = budget_->room();
      }
      allowed = std::min(allowed, stream.in_credited + room);
    }
    if (stream.in.empty()) {
      stream.in.push_back(Bytes::from_string(std::move(stream.in_tail)));
      stream.in_tail.clear();
    }
    Bytes& front = stream.in.front();
    const std::size_t n = std::min(allowed, front.size());
    Bytes piece = front.slice(0, n);
    if (n == front.size()) stream.in.pop_front();
    else front = front.slice(n, front.size() - n);
    stream.in_size -= n;
    const std::size_t credited = std::min(n, stream.in_credited);
    stream.in_credited -= credited;
    if (n > credited) {
      budget_->hold(n - credited);
      nghttp2_session_consume(session_, stream.id, n - credited);
    }
    const bool end = stream.in_end && stream.in_size == 0;
    stream.in_end_taken = end;
    return std::optional<Piece>(Piece{std::move(piece), end});
  }
  if (stream.closed || stream.body_dropped) return fail(ServerError::connection_error("Client closed connection"));
  if (stream.in_end && !stream.in_end_taken) {
    stream.in_end_taken = true;
    return std::optional<Piece>(Piece{Bytes(), true});
  }
  return std::optional<Piece>();
}

}  // namespace mervane::h2

namespace mervane::h2 {

void Session::wake_body_waiters() noexcept {
  auto waiters = std::move(body_waiters_);
  body_waiters_.clear();
  for (auto& stream : waiters) {
    stream->wants_body_room = false;
    if (stream->body_waker) stream->body_waker->wake();
  }
}

void ConnectionBodyBudget::release(std::size_t bytes) noexcept {
  if (bytes == 0) return;
  const std::size_t left = held_.fetch_sub(bytes) - bytes;
  if (!waiting_.load()) return;
  // Wake the waiting streams for a piece's worth of room, not for every byte read.
  if (left + std::min<std::size_t>(kBodyPiece, limit_) > limit_) return;
  std::lock_guard lk(mutex_);
  if (!waiting_.exchange(false)) return;
  if (hook_) hook_();
}

bool ConnectionBodyBudget::await_room() noexcept {
  std::lock_guard lk(mutex_);
  waiting_.store(true);
  // A release between the caller's look and the flag has made room: no wake-up will come for it.
  if (room() == 0) return true;
  waiting_.store(false);
  return false;
}

void ConnectionBodyBudget::on_room(std::function<void()> hook) {
  std::lock_guard lk(mutex_);
  hook_ = std::move(hook);
}

}  // namespace mervane::h2
