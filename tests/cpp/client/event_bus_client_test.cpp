// The event-bus client against a scripted peer: replies the bus never sends, bounds, time-outs and
// what the client does after a failure.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/client/event_bus_client.hpp"
#include "core/codec/socket_frame.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane::client {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

std::string frame(PluginFrameType type, std::string_view payload, std::string_view magic = kPluginMagic) {
  std::string out;
  codec::append_frame_header(out, magic, static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string subscribed() { return frame(PluginFrameType::Subscribed, encode_subscribed({})); }

std::string event(const PluginEvent& e) {
  codec::PayloadWriter w;
  encode_plugin_event(e, w);
  return frame(PluginFrameType::Event, w.buffer());
}

// One connection, served by `script` on its own thread with the accepted descriptor.
class ScriptedPeer {
 public:
  using Script = std::function<void(int)>;
  // The socket listens before the thread starts, so a client can connect as soon as the
  // constructor returns. The connection closes when the script returns, so a script that wants it
  // open must block.
  explicit ScriptedPeer(Script script) {
    listen_fd_ = testing_support::listen_unix(path);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // The shutdown releases a thread still waiting in accept. The descriptor is closed only after
  // the join, since until then the thread may still use it.
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  EventBusClientOptions options() const {
    EventBusClientOptions o;
    o.socket = path;
    o.read_timeout_ms = 10'000;
    return o;
  }

  // Must stay before the path, whose initialiser asks it for a file name.
  TempDir dir;
  std::string path = dir.file("peer.sock");

 private:
  int listen_fd_ = -1;
  std::thread thread_;
};

void send_all(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Reads one whole frame the client sent; its payload, or "" when the stream ends.
std::string read_frame(int fd) {
  char header[12];
  // MSG_WAITALL keeps reading until all 12 header bytes are there, even if they arrive in pieces.
  if (::recv(fd, header, 12, MSG_WAITALL) != 12) return "";
  auto h = codec::parse_frame_header(header);
  std::string payload(h.length, '\0');
  if (h.length > 0 && ::recv(fd, payload.data(), h.length, MSG_WAITALL) != static_cast<ssize_t>(h.length)) return "";
  // The frame type goes in front as one digit, so a type 6 frame carrying "AB" gives "6AB". This
  // holds for types 0 to 9.
  return std::string(1, static_cast<char>('0' + h.type)) + payload;
}

// Accepts the subscription, then sends `after`.
ScriptedPeer::Script then_send(std::string after) {
  return [after = std::move(after)](int fd) {
    read_frame(fd);
    // Everything goes out in one send, so the client may receive later frames together with the
    // greeting and must not lose them.
    send_all(fd, subscribed() + after);
    char b;
    ::recv(fd, &b, 1, 0);  // until the client goes
  };
}

// The outcome is "subscribed" for success, otherwise the full error text.
struct FirstReplyRow {
  const char* name;
  std::string reply;
  const char* outcome;
};

class FirstReplyTest : public ::testing::TestWithParam<FirstReplyRow> {};

TEST_P(FirstReplyTest, JudgesTheReplyToTheSubscription) {
  ScriptedPeer peer([&](int fd) {
    // Read before the connection closes: on Linux, closing a Unix socket with unread input resets
    // the peer, and the row without a reply would then report a different error from end of file.
    read_frame(fd);
    send_all(fd, GetParam().reply);
  });
  auto c = EventBusClient::subscribe(peer.options());
  EXPECT_EQ(c ? std::string("subscribed") : c.error().display(), GetParam().outcome);
}

// The encoded greeting is 18 bytes, and two spare ones are added so that it can be cut to any size
// up to 20. The version overwrites the first byte.
std::string subscribed_of(std::size_t size, char version) {
  std::string p = encode_subscribed({}) + "xy";
  p[0] = version;
  return frame(PluginFrameType::Subscribed, p.substr(0, size));
}

// The size rows fix the rule: 17 bytes are too few, 18 are enough and extra ones are ignored. The
// empty reply sends nothing, so the client sees only the close.
INSTANTIATE_TEST_SUITE_P(
    Replies, FirstReplyTest,
    ::testing::Values(
        FirstReplyRow{"Exact", subscribed_of(18, 2), "subscribed"},  // no value is checked
        FirstReplyRow{"Longer", subscribed_of(20, 1), "subscribed"},
        FirstReplyRow{"Short", subscribed_of(17, 1), "serialize error: unexpected end of file"},
        FirstReplyRow{"AnEvent", event(PluginLogEvent{}), "protocol error: unexpected first frame"},
        FirstReplyRow{"Refused", frame(PluginFrameType::Error, codec::encode_error_payload("acl_denied", "no")),
                      "remote error: acl_denied - no"},
        FirstReplyRow{"BadError", frame(PluginFrameType::Error, "x"), "serialize error: unexpected end of file"},
        FirstReplyRow{"OtherMagic", frame(PluginFrameType::Subscribed, encode_subscribed({}), "MRVC"),
                      "protocol error: invalid frame magic"},
        FirstReplyRow{"Nothing", "", "io error: failed to fill whole buffer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventBusClientTest, SendsTheSubscriptionAsGiven) {
  std::string seen;
  ScriptedPeer peer([&](int fd) {
    // Filled before the reply goes out, and subscribe returns only once it has that reply, so the
    // comparison below sees the finished value.
    seen = read_frame(fd);
    send_all(fd, subscribed());
  });
  auto o = peer.options();
  // An explicit 0 must reach the peer as it is, not be replaced by a default.
  o.filter_mask = 0;
  o.auth_token = "tok";
  ASSERT_TRUE(EventBusClient::subscribe(o));
  EXPECT_EQ(seen, "1" + encode_subscribe_request({.filter_mask = 0, .auth_token = "tok"}));
}

TEST(EventBusClientTest, AnswersPingsOnTheWayToTheNextEvent) {
  // Lives outside the block because it is read only after the peer's destructor has joined the
  // thread that writes it.
  std::string pong;
  {
    ScriptedPeer peer([&](int fd) {
      read_frame(fd);
      // The ping carries 12 bytes, of which the pong returns the first 8. The event follows at
      // once, so a single next_event call must both answer the ping and deliver the event.
      send_all(fd, subscribed() + frame(PluginFrameType::Ping, "ABCDEFGHijkl") + event(PluginLogEvent{.message = "m"}));
      pong = read_frame(fd);
    });
    auto c = EventBusClient::subscribe(peer.options());
    ASSERT_TRUE(c);
    auto e = c->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<PluginLogEvent>(*e).message, "m");
  }  // the peer has read what the client sent
  EXPECT_EQ(pong, "6ABCDEFGH");
}

TEST(EventBusClientTest, AFailedFrameIsConsumedAndTheNextOneIsRead) {
  // The payload is a little-endian variant index of 3, while the valid ones are 0 to 2.
  std::string bad_event = frame(PluginFrameType::Event, std::string("\x03\0\0\0", 4));
  ScriptedPeer peer(then_send(bad_event + frame(PluginFrameType::Ping, "1234567") + frame(PluginFrameType::Pong, "12345678") +
                              event(PluginAccessEvent{.uri = "/ok"})));
  auto c = EventBusClient::subscribe(peer.options());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_event().error().display(), "serialize error: invalid variant index 3, expected below 3");
  EXPECT_EQ(c->next_event().error().display(), "serialize error: unexpected end of file");  // a 7-byte ping
  // An unrequested pong is an error here, whereas the control client skips it.
  EXPECT_EQ(c->next_event().error().display(), "protocol error: unexpected frame");
  auto e = c->next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<PluginAccessEvent>(*e).uri, "/ok");
}

TEST(EventBusClientTest, AnOversizedFrameIsRefusedAndBreaksTheConnection) {
  // Bytes 8 to 11 of the header hold the length, lowest byte first. The new value is 0x00200001,
  // or 2097153, one more than 2 MiB, and no payload follows.
  std::string huge = frame(PluginFrameType::Event, "");
  huge.replace(8, 4, std::string("\x01\x00\x20\x00", 4));  // 2 MiB declared
  ScriptedPeer peer(then_send(huge));
  auto c = EventBusClient::subscribe(peer.options());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_event().error().display(), "protocol error: frame too large");
  // Unlike a frame that merely fails to decode, this one ends the connection: its payload was
  // never read, so the start of the next frame is unknown.
  EXPECT_EQ(c->next_event().error().display(), "io error: connection is broken; create a new client");
}

TEST(EventBusClientTest, AReceiveTimeOutInsideAFrameLosesNothing) {
  std::string e = event(PluginLogEvent{.message = "split"});
  ScriptedPeer peer([&](int fd) {
    read_frame(fd);
    // The first part holds the event's 12-byte header and 8 bytes of its payload, so the time-out
    // strikes in the middle of a frame.
    send_all(fd, subscribed() + e.substr(0, 20));
    std::this_thread::sleep_for(300ms);
    send_all(fd, e.substr(20));
    char b;
    ::recv(fd, &b, 1, 0);
  });
  auto o = peer.options();
  o.read_timeout_ms = 100;
  auto c = EventBusClient::subscribe(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next_event().error().display(), "io error: Resource temporarily unavailable (os error 11)");
  // The first call gives up after about 100 ms and the rest is sent after about 300 ms. Waiting
  // another 300 ms puts the second call at about 400 ms, when it can join the new bytes to the 20
  // already received.
  std::this_thread::sleep_for(300ms);
  auto got = c->next_event();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::get<PluginLogEvent>(*got).message, "split");
}

TEST(EventBusClientTest, WithoutTimeOutsTheSubscriptionStillGivesUp) {
  // A socket that never answers a subscription (the log socket, say).
  ScriptedPeer peer([](int fd) {
    // One byte is enough to end this read, so it returns when the subscription arrives. The sleep
    // then holds the connection open well past the 100 ms limit, so the client meets a time-out
    // and not an end of file.
    char b;
    ::recv(fd, &b, 1, MSG_WAITALL);
    std::this_thread::sleep_for(1s);
  });
  auto o = peer.options();
  o.read_timeout_ms.reset();
  o.greeting_timeout = 100ms;
  EXPECT_EQ(EventBusClient::subscribe(o).error().display(), "io error: Resource temporarily unavailable (os error 11)");
}

TEST(EventBusClientTest, RefusesBadPathsAndZeroTimeOuts) {
  EventBusClientOptions o;
  // A Unix socket address on Linux has room for 108 bytes including the closing NUL, so 108
  // characters are one too many.
  o.socket = std::string(108, 'p');
  EXPECT_EQ(EventBusClient::subscribe(o).error().display(), "io error: socket path is longer than 107 bytes");
  // The explicit length keeps the NUL inside the string; without it the path would be just "a".
  o.socket = std::string("a\0b", 3);
  EXPECT_EQ(EventBusClient::subscribe(o).error().display(), "io error: socket path contains a NUL byte");
  // Gives the client a socket it can connect to, so that the zero time-out is the only thing left
  // to refuse.
  ScriptedPeer peer([](int) {});
  o = peer.options();
  o.read_timeout_ms = 0;
  EXPECT_EQ(EventBusClient::subscribe(o).error().display(), "io error: cannot set a 0 duration timeout");
}

}  // namespace
}  // namespace mervane::client
