// A fake application for engine tests: implements AppContext without Python.
//
// Configure the answer (status, headers, body kind and bytes) or a failure, then hand it to the
// engine inside a HandlerContext. It records how many calls it got and what it last saw.
// Thread-safe: the configuration is read and the counters are written under a mutex, so loops
// running on several threads may share one instance.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/http/app_bridge.hpp"
#include "core/http/request.hpp"
#include "core/http/response.hpp"

namespace mervane::testing {

class FakeApp : public AppContext {
 public:
  enum class BodyMode { Full, Stream, AsyncStream, Empty };

  struct Answer {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "text/plain"}};
    BodyMode mode = BodyMode::Full;
    // The body; Stream and AsyncStream hand it out as these chunks in order.
    std::vector<std::string> chunks{"Hello, World!"};
    // Echo the request body back (Full) instead of `chunks`.
    bool echo_body = false;
    std::optional<ServerError> failure;
  };

  FakeApp() = default;
  explicit FakeApp(Answer answer) : answer_(std::move(answer)) {}

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  std::size_t wsgi_calls() const { return wsgi_calls_.load(); }
  std::size_t asgi_calls() const { return asgi_calls_.load(); }
  // The target and body of the last request seen.
  std::string last_path() const {
    std::lock_guard lock(mutex_);
    return last_path_;
  }
  std::string last_body() const {
    std::lock_guard lock(mutex_);
    return last_body_;
  }

  Result<HttpResponse> call_wsgi_app(const HttpRequest& request) override {
    ++wsgi_calls_;
    return respond(request);
  }

  asio::awaitable<Result<HttpResponse>> call_asgi_app(const HttpRequest& request) override {
    ++asgi_calls_;
    co_return respond(request);
  }

  // Shortcuts for building the context an engine expects.
  static HandlerContext context(std::shared_ptr<FakeApp> app, bool is_asgi = false, bool strict = false) {
    return HandlerContext{std::move(app), is_asgi, strict};
  }

 private:
  class ChunkReader : public BodyReader {
   public:
    explicit ChunkReader(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    Result<std::size_t> read(std::span<char> out) override {
      while (index_ < chunks_.size() && offset_ == chunks_[index_].size()) {
        ++index_;
        offset_ = 0;
      }
      if (index_ == chunks_.size() || out.empty()) return 0;
      const std::string& c = chunks_[index_];
      std::size_t n = std::min(out.size(), c.size() - offset_);
      std::copy_n(c.data() + offset_, n, out.data());
      offset_ += n;
      return n;
    }

   private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0, offset_ = 0;
  };

  class ChunkStream : public AsyncBodyStream {
   public:
    explicit ChunkStream(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
    asio::awaitable<Result<std::optional<Bytes>>> next() override {
      if (index_ == chunks_.size()) co_return std::optional<Bytes>();
      co_return std::optional<Bytes>(Bytes::copy_of(chunks_[index_++]));
    }
    std::optional<std::size_t> remaining() const override { return chunks_.size() - index_; }

   private:
    std::vector<std::string> chunks_;
    std::size_t index_ = 0;
  };

  Result<HttpResponse> respond(const HttpRequest& request) {
    Answer a;
    {
      std::lock_guard lock(mutex_);
      last_path_ = std::string(request.path);
      last_body_ = request.body ? std::string(request.body->view()) : std::string();
      a = answer_;
    }
    if (a.failure) return fail(*a.failure);
    HttpResponse response(a.status);
    for (const auto& [name, value] : a.headers)
      if (auto r = response.append_header(name, value); !r) return fail(std::move(r.error()));
    switch (a.mode) {
      case BodyMode::Empty: break;
      case BodyMode::Full: {
        std::string body;
        if (a.echo_body) body = request.body ? std::string(request.body->view()) : std::string();
        else for (const auto& c : a.chunks) body += c;
        response.set_text_body(Bytes::from_string(std::move(body)));
        break;
      }
      case BodyMode::Stream: response.body = StreamBody{std::make_unique<ChunkReader>(a.chunks)}; break;
      case BodyMode::AsyncStream: response.body = AsyncStreamBody{std::make_unique<ChunkStream>(a.chunks)}; break;
    }
    return response;
  }

  mutable std::mutex mutex_;
  Answer answer_;
  std::string last_path_, last_body_;
  std::atomic<std::size_t> wsgi_calls_{0}, asgi_calls_{0};
};

}  // namespace mervane::testing
