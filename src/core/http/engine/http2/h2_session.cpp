#include "core/http/engine/http2/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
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

struct Session::Callbacks {
  static Session& self(void* user) { return *static_cast<Session*>(user); }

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
    // Trailer fields (a later HEADERS frame) are not read.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = self(user).find(frame->hd.stream_id);
    if (!stream) return 0;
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
    if (filter_h2_headers(n, v)) head.headers.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = s.find(frame->hd.stream_id);
    if (!stream || stream->dispatched) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s.counter_) s.counter_->fetch_add(1, std::memory_order_relaxed);
      // A head that cannot become a request is answered at once; its body is not read.
      if (!end && !check_request_head(stream->head)) {
        stream->request_complete = true;
        stream->dispatched = true;
        s.ready_.push_back(stream);
        return 0;
      }
    }
    if (end) {
      stream->request_complete = true;
      stream->dispatched = true;
      s.ready_.push_back(std::move(stream));
    }
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto stream = self(user).find(stream_id);
    if (stream && !stream->dispatched) stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    Session& s = self(user);
    auto it = s.streams_.find(stream_id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<Stream> stream = std::move(it->second);
    s.streams_.erase(it);
    stream->closed = true;
    stream->close_code = error_code;
    stream->out.clear();
    stream->out_size = 0;
    if (stream->observer) stream->observer->wake();
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      Session& s = self(user);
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
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    std::size_t copied = 0;
    while (copied < length && !stream.out.empty()) {
      const Bytes& front = stream.out.front();
      const std::size_t n = std::min(length - copied, front.size() - stream.out_offset);
      std::memcpy(buf + copied, front.data() + stream.out_offset, n);
      copied += n;
      stream.out_offset += n;
      stream.out_size -= n;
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
    if (stream.observer && stream.out_size < kStreamQueueLimit) stream.observer->wake();
    return static_cast<ssize_t>(copied);
  }
};

Result<std::unique_ptr<Session>> Session::create(const Settings& settings, RequestCounter counter) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(raw_callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, &Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, &Callbacks::on_frame_send);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  // Our own request checks see every stream, malformed ones included.
  nghttp2_option_set_no_http_messaging(raw_option, 1);

  std::unique_ptr<Session> s(new Session());
  s->counter_ = std::move(counter);
  s->max_streams_ = settings.max_concurrent_streams;
  if (int rv = nghttp2_session_server_new2(&s->session_, raw_callbacks, s.get(), raw_option); rv != 0)
    return fail(ServerError::runtime_error("h2 handshake error: " + describe(rv)));

  // The SETTINGS frame carries exactly two settings; everything else keeps the protocol defaults.
  // nghttp2 answers a stream beyond its own acknowledged SETTINGS_MAX_CONCURRENT_STREAMS with a
  // connection error, taking every other stream down with it. So nghttp2 is given only the window,
  // keeps its unlimited default, and the limit is added to the frame on its way out (take_output);
  // on_begin_headers enforces it by refusing the one stream (REFUSED_STREAM).
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.stream_window},
  };
  if (int rv = nghttp2_submit_settings(s->session_, NGHTTP2_FLAG_NONE, entries, 1); rv != 0)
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
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    stream->out.clear();
    stream->out_size = 0;
    if (stream->observer) stream->observer->wake();
  }
}

std::shared_ptr<Stream> Session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Stream>> Session::upgrade(std::string_view settings_payload, bool head_request) {
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), head_request ? 1 : 0, nullptr);
  if (rv != 0) return fail(ServerError::runtime_error(describe(rv)));
  auto stream = std::make_shared<Stream>();
  stream->id = 1;
  stream->request_complete = true;
  stream->dispatched = true;
  streams_.emplace(1, stream);
  if (counter_) counter_->fetch_add(1, std::memory_order_relaxed);
  return stream;
}

Result<void> Session::receive(std::string_view bytes) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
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
  // The server's first frame is its SETTINGS frame with the one window entry: a 9-byte frame
  // header (length 6, type SETTINGS, no flags, stream 0) and the 6-byte entry.
  static constexpr unsigned char kExpected[] = {0, 0, 6, NGHTTP2_SETTINGS, 0, 0, 0, 0, 0,
                                                0, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE};
  if (out.size() - at < 15 || std::memcmp(out.data() + at, kExpected, sizeof kExpected) != 0) return;
  out[at + 2] = 12;
  const std::uint32_t v = max_streams_;
  const char entry[6] = {0, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<char>(v >> 24),
                         static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.insert(at + 15, entry, sizeof entry);
}

bool Session::want_read() const noexcept { return nghttp2_session_want_read(session_) != 0; }
bool Session::want_write() const noexcept { return nghttp2_session_want_write(session_) != 0; }

Result<void> Session::submit_response(Stream& stream,
                                      std::uint16_t status,
                                      const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  if (stream.closed) return fail(ServerError::runtime_error("stream closed"));
  char code[8];
  const int len = std::snprintf(code, sizeof code, "%u", static_cast<unsigned>(status));
  std::vector<nghttp2_nv> nva;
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
  if (stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

}  // namespace mervane::h2
