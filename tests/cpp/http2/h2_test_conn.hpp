// A server session driven by hand for the HTTP/2 session tests: it has read the client's preface
// and written its SETTINGS; the test feeds it bytes and reads its output back as frames.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/http/engine/http2/h2_session.hpp"
#include "http2/h2_wire.hpp"

namespace mervane::h2 {

inline Settings test_settings(std::uint32_t streams = 100) {
  Settings s;
  s.max_concurrent_streams = streams;
  return s;
}

// Not thread-safe, as the session is not.
class Conn {
 public:
  explicit Conn(const Limits& limits = {}, const Settings& settings = test_settings()) {
    auto created = Session::create(settings, nullptr, limits);
    EXPECT_TRUE(created);
    session = std::move(*created);
    EXPECT_TRUE(session->receive(wire::client_start()));
    first_frames = drain();
  }

  // Feeds `bytes` whole, or one byte at a time.
  void feed(std::string_view bytes, bool bytewise = false) {
    if (!bytewise) {
      EXPECT_TRUE(session->receive(bytes));
      return;
    }
    for (char c : bytes) EXPECT_TRUE(session->receive(std::string_view(&c, 1)));
  }

  std::vector<wire::Frame> drain() {
    std::string out;
    EXPECT_TRUE(session->take_output(out, 1 << 22));
    return wire::parse_frames(out);
  }

  // The streams handed out for serving that are still open (a reset one is skipped by the driver).
  std::vector<std::shared_ptr<Stream>> served() {
    std::vector<std::shared_ptr<Stream>> open;
    for (auto& s : session->ready())
      if (!s->closed) open.push_back(s);
    session->ready().clear();
    return open;
  }

  std::unique_ptr<Session> session;
  std::vector<wire::Frame> first_frames;
};

// The first frame of `type` (on `stream`, unless -1), or null.
inline const wire::Frame* find_frame(const std::vector<wire::Frame>& frames, std::uint8_t type,
                                     std::int32_t stream = -1) {
  for (const wire::Frame& f : frames)
    if (f.type == type && (stream < 0 || f.stream == stream)) return &f;
  return nullptr;
}

}  // namespace mervane::h2
