// A small routing application for the end-to-end tests of the connection loops: each path
// produces one kind of response body, so one server covers every body kind and failure path.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/app_bridge.hpp"
#include "core/http/request.hpp"
#include "core/http/request_body.hpp"
#include "core/http/response.hpp"

namespace mervane::testing {

// Returns the value of the first matching key, undecoded, as a view into the request's query. For
// "cl=5&path=/x" and "path", the first pair doesn't match, five characters are dropped, and "/x"
// is returned. A missing key, a bare key and an empty value all give an empty view, so callers
// can't tell them apart.
inline std::string_view query_param(const HttpRequest& request, std::string_view key) {
  if (!request.query) return {};
  std::string_view q = *request.query;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    // Without a further "&" the position is npos and substr takes the rest. The key comparison
    // below relies on the same for a pair without "=".
    std::string_view pair = q.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

inline std::uint64_t query_number(const HttpRequest& request, std::string_view key, std::uint64_t fallback) {
  std::string_view v = query_param(request, key);
  std::uint64_t out = fallback;
  // from_chars leaves `out` untouched when there is no number or it overflows, so the fallback
  // survives. It stops at the first non-digit, so "12x" gives 12.
  if (!v.empty()) std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

// Each read hands out one part, so a part must fit in the caller's buffer and must not be empty,
// as zero means the end. The parts used by the routes have five or six bytes.
class PartsReader : public BodyReader {
 public:
  explicit PartsReader(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  Result<std::size_t> read(std::span<char> out) override {
    if (next_ == parts_.size()) return std::size_t{0};
    const std::string& p = parts_[next_++];
    std::size_t n = std::min(out.size(), p.size());
    std::copy_n(p.data(), n, out.data());
    return n;
  }

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
};

class PartsStream : public AsyncBodyStream {
 public:
  PartsStream(std::vector<std::string> parts, bool fail_at_end) : parts_(std::move(parts)), fail_(fail_at_end) {}
  // An empty part is returned as a block that is present but empty, which differs from the nullopt
  // that ends the stream. With fail_ set, an error takes the place of that end.
  asio::awaitable<Result<std::optional<Bytes>>> next() override {
    if (next_ < parts_.size()) co_return std::optional<Bytes>(Bytes::copy_of(parts_[next_++]));
    if (fail_) co_return fail(ServerError::runtime_error("stream failed"));
    co_return std::optional<Bytes>{};
  }

 private:
  std::vector<std::string> parts_;
  std::size_t next_ = 0;
  bool fail_;
};

// Every route looks at the body whole: a body still arriving is gathered first, from the sync
// loop's reader or the async loop's source.
class RouterApp : public AppContext {
 public:
  Result<HttpResponse> call_wsgi_app(const HttpRequest& request) override {
    // Without a reader the request already has whatever body it will get, so no copy is made.
    if (!request.body_reader) return route(request);
    std::string body;
    char block[65536];
    for (;;) {
      auto n = request.body_reader->read(block);
      // A body that breaks off fails the call, and no route sees the part that arrived.
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) break;
      body.append(block, *n);
    }
    return route(whole(request, std::move(body)));
  }

  asio::awaitable<Result<HttpResponse>> call_asgi_app(const HttpRequest& request) override {
    if (!request.body_source) co_return route(request);
    // Waking cancels the timer the coroutine waits on, which makes the loop ask for the next
    // piece.
    struct Waker final : BodyWaker {
      asio::steady_timer* timer;
      void wake() noexcept override { timer->cancel(); }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Waker waker;
    waker.timer = &timer;
    std::string body;
    for (;;) {
      // There are three outcomes: an error, a piece that may be marked as the last, or nothing
      // yet, in which case the loop waits.
      auto piece = request.body_source->take(65536);
      if (!piece) {
        // The waker and its timer live in this coroutine's frame, so the source must forget them
        // before the coroutine ends. The normal exit does the same.
        request.body_source->notify(nullptr);
        co_return fail(std::move(piece.error()));
      }
      if (*piece) {
        body.append((*piece)->bytes.view());
        if ((*piece)->end) break;
        continue;
      }
      request.body_source->notify(&waker);
      // The timer never expires in practice, so it is the waker that ends the wait.
      timer.expires_at(asio::steady_timer::time_point::max());
      // Cancelling completes the wait with an error. It is caught here so that it doesn't throw,
      // and it needs no check because the loop simply tries again.
      asio::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    request.body_source->notify(nullptr);
    co_return route(whole(request, std::move(body)));
  }

  // Both pointers are cleared in the copy, so a route sees only the gathered body. An empty one is
  // not attached, and /seen then reports whatever body the original request had.
  static HttpRequest whole(const HttpRequest& request, std::string body) {
    HttpRequest r = request;
    r.body_reader = nullptr;
    r.body_source = nullptr;
    if (!body.empty()) r.body = Bytes::from_string(std::move(body));
    return r;
  }

  static Result<HttpResponse> route(const HttpRequest& request) {
    const std::string_view path = request.path;
    HttpResponse r;
    r.set_header("content-type", "text/plain");
    // Any route may declare a content-length of its own (?cl=N), true or not.
    if (auto cl = query_param(request, "cl"); !cl.empty()) r.set_header("content-length", cl);
    // Tested before the paths, so a CONNECT gets this answer whatever its target is.
    if (request.method == HttpMethod::CONNECT) {
      // An application that accepts the tunnel, and says how long its answer is.
      r.body = FullBody{Bytes::copy_of("connected\n")};
      r.set_header("content-length", "10");
    } else if (path == "/" || path == "/hello") {
      r.body = FullBody{Bytes::copy_of("hello world\n")};
    } else if (path == "/echo") {
      if (request.body) r.body = FullBody{*request.body};
      r.set_header("x-body-length", std::to_string(request.body ? request.body->size() : 0));
    } else if (path == "/stream" || path == "/stream-cl") {
      r.body = StreamBody{std::make_unique<PartsReader>(std::vector<std::string>{"alpha-", "beta-", "gamma"})};
      // The parts add up to 16 bytes, so the declared 999 is deliberately untrue.
      if (path == "/stream-cl") r.set_header("content-length", "999");
    } else if (path == "/astream" || path == "/astream-error") {
      // The empty block in the middle must not be taken for the end of the stream: the 255 bytes
      // after it still have to arrive.
      std::vector<std::string> parts{"one-", "", std::string(255, 'z')};
      r.body = AsyncStreamBody{std::make_unique<PartsStream>(std::move(parts), path == "/astream-error")};
    } else if (path == "/file") {
      FileBody f;
      f.path = std::string(query_param(request, "path"));
      f.offset = query_number(request, "offset", 0);
      // Set only when the query gives a length, so "len=0" differs from no length at all.
      if (!query_param(request, "len").empty()) f.len = query_number(request, "len", 0);
      r.body = std::move(f);
    } else if (path == "/empty") {
    } else if (path == "/empty-chunked") {
      r.set_header("transfer-encoding", "chunked");
    } else if (path == "/status") {
      r.status = static_cast<std::uint16_t>(query_number(request, "code", 200));
    } else if (path == "/big") {
      r.body = FullBody{Bytes::from_string(std::string(query_number(request, "n", 0), 'x'))};
    } else if (path == "/conn-close") {
      r.set_header("connection", "close");
      r.body = FullBody{Bytes::copy_of("bye\n")};
    } else if (path == "/seen" || path == "*") {
      // What the application was given: method, path, query ("-" for none), body length (also
      // for the "*" of OPTIONS).
      std::string seen(method_name(request.method));
      seen += ' ';
      seen += path;
      seen += ' ';
      seen += request.query ? std::string(*request.query) : std::string("-");
      seen += ' ';
      seen += std::to_string(request.body ? request.body->size() : 0);
      r.body = FullBody{Bytes::from_string(std::move(seen))};
      // And the host it was given, when it was given one.
      if (auto host = request.get_header("host")) r.set_header("x-seen-host", *host);
    } else if (path == "/fail") {
      return fail(ServerError::runtime_error("boom \"quoted\""));
    } else {
      r.status = 404;
      r.body = FullBody{Bytes::copy_of("not found\n")};
    }
    return r;
  }
};

}  // namespace mervane::testing
