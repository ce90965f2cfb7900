#include "core/http/engine/http2/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mervane::h2 {
namespace {

std::string describe(int code) { return nghttp2_strerror(code); }

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const noexcept { nghttp2_session_callbacks_del(c); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* o) const noexcept { nghttp2_option_del(o); }
};

}  // namespace

Result<std::unique_ptr<Session>> Session::create(const Settings& settings, RequestCounter counter,
                                                 const Limits& limits) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  set_callbacks(raw_callbacks);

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
  s->streams_.set_reset_grace(limits.reset_stream_grace);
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
  auto streams = streams_.take_all();
  held_header_bytes_ = 0;
  gathered_bytes_ = 0;
  room_waiters_.clear();
  body_waiters_.clear();
  for (auto& [id, stream] : streams) {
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
    stream->access.over();
  }
  queued_out_ = 0;
}

Result<std::shared_ptr<Stream>> Session::upgrade(std::string_view settings_payload, bool head_request) {
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), head_request ? 1 : 0, nullptr);
  if (rv != 0) return fail(ServerError::runtime_error(describe(rv)));
  streams_.admit(1);
  auto stream = std::make_shared<Stream>();
  stream->id = 1;
  stream->request_complete = true;
  stream->dispatched = true;
  streams_.add(stream);
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
  return stream;
}

Result<void> Session::receive(std::string_view bytes) {
  if (ended_) return {};
  // nghttp2 drops DATA on a stream it has forgotten without a callback. So the input goes to it in
  // pieces that end with each DATA frame's header: once what comes before the frame has been taken
  // (it may close the stream), DATA on a stream that can carry none (stream_can_carry) ends the
  // connection.
  std::size_t at = 0, fed = 0;
  ssize_t rv = 0;
  auto feed = [&](std::size_t to) {
    if (to > fed) rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data() + fed), to - fed);
    fed = to;
  };
  const std::uint32_t max_frame = nghttp2_session_get_local_settings(session_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE);
  while (auto data_stream = scanner_.next_data_frame(bytes, at, max_frame)) {
    feed(at);
    if (ended_ || rv < 0) break;
    if (!stream_can_carry(*data_stream, "DATA")) break;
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
    // nghttp2 is not told the stream limit (see create): it goes into the first frame here.
    insert_stream_limit(out, start, max_streams_);
  }
  return any;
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

void Session::shut_down_gracefully(bool drop_arriving_head) {
  if (ended_) return;
  const bool drop = drop_arriving_head && head_arriving();
  const std::int32_t last = drop ? complete_before_block_ : nghttp2_session_get_last_proc_stream_id(session_);
  if (!shutting_down_ || last < goaway_named_) {
    shutting_down_ = true;
    goaway_named_ = last;
    // NO_ERROR, as for any graceful end: a stalled head breaks no rule of the protocol, and its
    // stream, beyond the last one named, is known to the client as unprocessed (RFC 9113 section
    // 6.8), so it may send it again on a new connection, as it would after an HTTP/1 connection
    // closed before its request was read. An error code would tell it that it misbehaved.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  // Trailers arriving on a stream already taken: the stream cannot end without them.
  if (drop && !block_dropped_) {
    block_dropped_ = true;
    if (block_stream_ <= last)
      if (Stream* stream = lookup(block_stream_)) reset(*stream, NGHTTP2_CANCEL);
  }
}

std::size_t Session::busy_streams() const noexcept {
  const std::size_t occupied = streams_.occupied();
  if (occupied == 0 || !head_arriving() || block_stream_ <= complete_before_block_) return occupied;
  return streams_.find(block_stream_) ? occupied - 1 : occupied;
}

std::size_t Session::response_head_limit() const noexcept {
  const std::uint32_t peer = nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  return std::min<std::size_t>(limits_.max_response_header_list, peer);
}

bool Session::stream_can_carry(std::int32_t id, std::string_view frame) {
  if (id <= 0 || id > streams_.last_client_stream() || streams_.lookup(id) || protocol_holds(id)) return true;
  switch (streams_.judge_inactive(id, std::chrono::steady_clock::now())) {
    case StreamTable::Inactive::Pass:
      return true;
    case StreamTable::Inactive::NeverOpened:
      end_connection(NGHTTP2_PROTOCOL_ERROR, std::string(frame) + " on a stream id the client skipped");
      return false;
    case StreamTable::Inactive::Closed:
      break;
  }
  end_connection(NGHTTP2_STREAM_CLOSED, std::string(frame) + " on a closed stream");
  return false;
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
  nghttp2_data_provider provider = body_provider(stream);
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
