// The event-bus server over a real Unix socket: subscriptions, refusals, heartbeats, back-pressure
// and the client limit, seen by the event-bus client and, where it cannot reach a case, by raw frames.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/client/event_bus_client.hpp"
#include "core/codec/socket_frame.hpp"
#include "core/logging/bus_publisher.hpp"
#include "core/logging/event_bus.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;
using asio::local::stream_protocol;
using client::ClientError;
using client::ClientSocket;
using client::EventBusClient;
using client::EventBusClientOptions;
using testing_support::TempDir;

// serve_event_bus on its own thread, as the daemon runs it.
class BusServer {
 public:
  // Starts nothing yet: a test may still change `settings` until start(), which reads them to size
  // the bus and hands them to the server.
  explicit BusServer(PluginIpcSettings s = {}) : settings(std::move(s)) {}
  // The server keeps waiting for clients, so run() has to be stopped before the join can finish. A
  // server that was not started has no thread to join.
  ~BusServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    bus_.emplace(settings.bus_capacity);
    acceptor_.open(stream_protocol());
    acceptor_.bind(stream_protocol::endpoint(path));
    // The socket listens before the thread exists, so a client can connect as soon as start() has
    // returned, even if nothing accepts it yet.
    acceptor_.listen(8);
    asio::co_spawn(io_, serve_event_bus(acceptor_, *bus_, settings, stats, failures), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // Runs `f` on the daemon's thread and waits for it.
  template <class F>
  void on_bus(F f) {
    // The posted function uses `f` and `done` by reference, which holds because this call does not
    // return before it has run. Called from the bus thread itself it would wait forever, as that
    // thread is the one that must run it.
    std::promise<void> done;
    asio::post(io_, [&] {
      f(*bus_);
      done.set_value();
    });
    done.get_future().wait();
  }
  // The whole batch goes out in one posted function. With a single thread on io_, no session can
  // read between two of its events, so a batch larger than the bus is sure to make a subscriber
  // lag.
  void publish(std::vector<PluginEvent> events) {
    on_bus([&](EventBroadcast& bus) {
      for (const auto& e : events) publish_event(bus, e);
    });
  }

  EventBusClientOptions options(std::uint8_t mask = kFilterAll) const {
    EventBusClientOptions o;
    o.socket = path;
    o.filter_mask = mask;
    o.read_timeout_ms = 10'000;  // a broken test fails instead of hanging
    return o;
  }

  // Declared before `path`, whose initialiser takes the file name from it.
  TempDir dir;
  std::string path = dir.file("bus.sock");
  PluginIpcSettings settings;
  PluginIpcStats stats;
  AuthFailureTable failures;

 private:
  std::optional<EventBroadcast> bus_;
  // Stands after bus_ and before acceptor_: the acceptor needs it for its whole life, and
  // coroutines still suspended at the end are destroyed with io_, while the bus they were given
  // still exists.
  asio::io_context io_;
  stream_protocol::acceptor acceptor_{io_};
  std::thread thread_;
};

// Polls `cond` every 5 ms, for state that the server changes on its own thread. The condition is
// tested before the clock, so one that already holds succeeds without a sleep, and one that comes
// true during the last sleep still counts.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// These three helpers set just the field that describe() prints, which is how a received event is
// matched to the one published.
PluginEvent log_event(std::string message) { return PluginLogEvent{.message = std::move(message)}; }
PluginEvent access_event(std::string uri) { return PluginAccessEvent{.uri = std::move(uri)}; }
PluginEvent metrics_event(std::uint64_t total) { return PluginMetricsEvent{.total_requests = total}; }

std::string describe(const PluginEvent& e) {
  if (const auto* l = std::get_if<PluginLogEvent>(&e)) return "log " + l->message;
  if (const auto* a = std::get_if<PluginAccessEvent>(&e)) return "access " + a->uri;
  return "metrics " + std::to_string(std::get<PluginMetricsEvent>(e).total_requests);
}

// Waits for one event and gives its description, or the error's text if the read fails, so a row
// can list a disconnect after or instead of events.
std::string next(EventBusClient& c) {
  auto e = c.next_event();
  return e ? describe(*e) : e.error().display();
}

// A client that was accepted is dropped on return, so "subscribed" also means that its connection
// does not last beyond this call.
std::string subscribe_error(const EventBusClientOptions& o) {
  auto c = EventBusClient::subscribe(o);
  return c ? "subscribed" : c.error().display();
}

// `requested` is the mask as the client sends it, `seen` the descriptions in the order of
// publishing.
struct MaskRow {
  const char* name;
  std::uint8_t requested;
  std::vector<std::string> seen;
};

class FilterMaskTest : public ::testing::TestWithParam<MaskRow> {};

TEST_P(FilterMaskTest, OnlyTheMaskedKindsArrive) {
  BusServer server;
  server.start();
  auto c = EventBusClient::subscribe(server.options(GetParam().requested));
  ASSERT_TRUE(c) << c.error().display();
  // Published after the subscription, because the bus keeps nothing for receivers that come later.
  // The kinds alternate, so an unwanted event that got through between two wanted ones would take
  // the place of an expected entry.
  server.publish({log_event("1"), access_event("/1"), metrics_event(1), log_event("2"), access_event("/2"),
                  metrics_event(2)});
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < GetParam().seen.size(); ++i) seen.push_back(next(*c));
  EXPECT_EQ(seen, GetParam().seen);
}

// The bits are 1 for log, 2 for access and 4 for metrics. 0x82 keeps 2 of these, which is access
// alone; 8 keeps none, and so becomes all three.
INSTANTIATE_TEST_SUITE_P(
    Masks, FilterMaskTest,
    ::testing::Values(MaskRow{"Log", 1, {"log 1", "log 2"}}, MaskRow{"Access", 2, {"access /1", "access /2"}},
                      MaskRow{"Metrics", 4, {"metrics 1", "metrics 2"}},
                      MaskRow{"LogAndMetrics", 5, {"log 1", "metrics 1", "log 2", "metrics 2"}},
                      // No known bit means everything; bits above the three are ignored.
                      MaskRow{"NoneIsAll", 8,
                              {"log 1", "access /1", "metrics 1", "log 2", "access /2", "metrics 2"}},
                      MaskRow{"HighBitsIgnored", 0x82, {"access /1", "access /2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// `outcome` is the complete text from subscribe_error, so the rows also fix the error code and
// message that a client sees.
struct TokenRow {
  const char* name;
  std::optional<std::string> configured;
  std::optional<std::string> sent;
  const char* outcome;
};

class TokenTest : public ::testing::TestWithParam<TokenRow> {};

TEST_P(TokenTest, ChecksTheToken) {
  BusServer server;
  server.settings.auth_token = GetParam().configured;
  server.start();
  auto o = server.options();
  o.auth_token = GetParam().sent;
  EXPECT_EQ(subscribe_error(o), GetParam().outcome);
  // A missing token counts as a failed authentication just as a wrong one does.
  EXPECT_EQ(server.stats.auth_failed_total, std::string(GetParam().outcome) == "subscribed" ? 0u : 1u);
}

// The wrong token is the right one without its last letter, so a comparison that stopped at the
// shorter length would let it in. With no token configured, whatever the client sends is accepted.
INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenTest,
    ::testing::Values(
        TokenRow{"NoneConfigured", std::nullopt, "anything", "subscribed"},
        TokenRow{"Right", "s3cret", "s3cret", "subscribed"},
        TokenRow{"Wrong", "s3cret", "s3cre", "remote error: authentication_failed - Runtime error: Invalid plugin auth token"},
        TokenRow{"Missing", "s3cret", std::nullopt,
                 "remote error: authentication_failed - Runtime error: Missing auth token in plugin subscribe request"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventBusTest, RepeatedTokenFailuresAreRateLimitedForTheWindow) {
  PluginIpcSettings s;
  s.auth_token = "right";
  s.auth_fail_max_attempts = 2;
  s.auth_fail_window_secs = 1;
  BusServer server(s);
  server.start();
  auto wrong = server.options();
  wrong.auth_token = "wrong";
  auto right = server.options();
  right.auth_token = "right";
  const std::string limited = "remote error: auth_rate_limited - Too many failed authentication attempts; retry later";

  // The limit is two, and the attempts that reach it still get the ordinary token error; the limit
  // shows from the third attempt on, even with the right token.
  EXPECT_NE(subscribe_error(wrong), limited);
  EXPECT_NE(subscribe_error(wrong), limited);
  // Refused before the token is even read.
  EXPECT_EQ(subscribe_error(right), limited);
  // Read before the polling below, where attempts refused during the rest of the window may add to
  // this count.
  EXPECT_EQ(server.stats.auth_rate_limited_total, 1u);
  // Once the failures are older than the window the user is served again, and a success clears
  // what is left: one more failure is not yet a limit.
  EXPECT_TRUE(eventually([&] { return subscribe_error(right) == "subscribed"; }, 5s));
  EXPECT_NE(subscribe_error(wrong), limited);
  EXPECT_EQ(subscribe_error(right), "subscribed");
  // Two failures before the window passed and one after it; attempts turned away by the rate limit
  // are not counted here.
  EXPECT_EQ(server.stats.auth_failed_total, 3u);
}

// ---- raw frames ----------------------------------------------------------------------------------

std::string frame(PluginFrameType type, std::string_view payload, std::string_view magic = kPluginMagic) {
  // The length in the header is taken from the payload, so a frame built here is malformed just in
  // its magic, type or content, as the test chooses.
  std::string out;
  codec::append_frame_header(out, magic, static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// A raw connection to the bus.
struct Raw {
  explicit Raw(const std::string& path) {
    auto s = ClientSocket::connect(path, 5s);
    EXPECT_TRUE(s) << s.error().display();
    socket.emplace(std::move(*s));
    (void)socket->set_receive_timeout(10'000);
  }
  // MSG_NOSIGNAL makes a send to a connection the bus has closed fail with an error that the
  // assertion reports; otherwise SIGPIPE would end the test process. The bytes must go out in a
  // single call.
  void send(const std::string& bytes) const { ASSERT_EQ(::send(socket->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // Takes the reply off the socket too, so that the next read begins with what the bus sends after
  // the handshake.
  void subscribe() {
    send(frame(PluginFrameType::Subscribe, encode_subscribe_request({})));
    auto reply = socket->read_frame(kPluginMagic);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->type, static_cast<std::uint8_t>(PluginFrameType::Subscribed));
  }
  // The next frame that is not one of the bus's pings.
  client::ClientResult<client::ClientFrame> next_not_ping() {
    // A failed read is returned like a frame, so the loop also ends when the connection closes or
    // the receive timeout passes.
    for (;;) {
      auto f = socket->read_frame(kPluginMagic);
      if (!f || f->type != static_cast<std::uint8_t>(PluginFrameType::Ping)) return f;
    }
  }
  // "code: message" of the Error frame that ends the connection (pings and pongs skipped).
  std::string error_frame() {
    // Does not answer the pings it passes over, which the heartbeat test depends on. If something
    // other than an Error frame comes, the text says what it was, and the failed comparison shows
    // it.
    auto f = next_not_ping();
    while (f && f->type == static_cast<std::uint8_t>(PluginFrameType::Pong)) f = next_not_ping();
    if (!f) return f.error().display();
    if (f->type != static_cast<std::uint8_t>(PluginFrameType::Error)) return "frame type " + std::to_string(f->type);
    auto e = codec::decode_error_payload(f->payload);
    return e ? e->code + ": " + e->message : "undecodable";
  }
  std::optional<ClientSocket> socket;
};

// An empty `sent` means that the client connects and stays silent, which leads to the subscribe
// timeout.
struct HandshakeRow {
  const char* name;
  std::string sent;
  const char* error;
};

class HandshakeTest : public ::testing::TestWithParam<HandshakeRow> {};

TEST_P(HandshakeTest, AFirstFrameThatIsNoSubscriptionIsRefused) {
  PluginIpcSettings s;
  // Short, so that the silent row ends soon; the other rows send their frame right after
  // connecting.
  s.subscribe_timeout = 100ms;
  BusServer server(s);
  server.start();
  Raw raw(server.path);
  if (!GetParam().sent.empty()) raw.send(GetParam().sent);
  EXPECT_EQ(raw.error_frame(), GetParam().error);
  const bool timed_out = GetParam().sent.empty();
  // The error frame reaches the client before the session has necessarily ended, so the counters
  // are read once no client is active.
  EXPECT_TRUE(eventually([&] { return server.stats.active_clients == 0; }));
  EXPECT_EQ(server.stats.subscribe_timeout_total, timed_out ? 1u : 0u);
  EXPECT_EQ(server.stats.subscribe_invalid_total, timed_out ? 0u : 1u);
}

// ShortPayload stops after the mask byte, where the option tag is due, and BadTag has a 5 in that
// place. BadMagic and PingFirst are refused for their header, whatever the payload holds.
INSTANTIATE_TEST_SUITE_P(
    Frames, HandshakeTest,
    ::testing::Values(
        HandshakeRow{"Nothing", "", "invalid_subscription: Runtime error: Plugin subscribe timeout"},
        HandshakeRow{"BadMagic", frame(PluginFrameType::Subscribe, "\x07\0\0", "MRVC"),
                     "invalid_subscription: Runtime error: Invalid plugin frame magic"},
        HandshakeRow{"PingFirst", frame(PluginFrameType::Ping, "12345678"),
                     "invalid_subscription: Runtime error: Expected subscribe frame as first plugin message"},
        HandshakeRow{"ShortPayload", frame(PluginFrameType::Subscribe, "\x07"),
                     "invalid_subscription: Runtime error: Invalid subscribe payload: unexpected end of file"},
        HandshakeRow{"BadTag", frame(PluginFrameType::Subscribe, "\x07\x05\0"),
                     "invalid_subscription: Runtime error: Invalid subscribe payload: invalid option tag 5, expected 0 or 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventBusTest, AClientThatLeavesAtOnceCountsAsAnInvalidSubscription) {
  BusServer server;
  server.start();
  { Raw raw(server.path); }
  // The close arrives in place of a first frame and is counted as an invalid subscription, not as
  // a timeout. Accepting and counting happen on the server's thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return server.stats.subscribe_invalid_total == 1; }));
  EXPECT_TRUE(eventually([&] { return server.stats.active_clients == 0; }));
  EXPECT_EQ(server.stats.accepted_total, 1u);
}

TEST(EventBusTest, ASubscriptionSentInTwoWritesIsReadWhole) {
  BusServer server;
  server.start();
  Raw raw(server.path);
  std::string f = frame(PluginFrameType::Subscribe, encode_subscribe_request({.filter_mask = 2}));
  // The first write ends inside the frame header. The pause after it gives the server time to read
  // that part alone; sent back to back, both parts could arrive in one read.
  raw.send(f.substr(0, 5));
  std::this_thread::sleep_for(20ms);
  raw.send(f.substr(5));
  auto reply = raw.socket->read_frame(kPluginMagic);
  ASSERT_TRUE(reply);
  auto subscribed = decode_subscribed_reply(reply->payload);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(*subscribed, (PluginSubscribed{.version = 1, .filter_mask = 2}));
}

TEST(EventBusTest, PingsAreAnsweredAndBadFramesEndTheSubscription) {
  BusServer server;
  server.start();
  {
    Raw raw(server.path);
    raw.subscribe();
    // A longer ping is answered with its first 8 bytes.
    raw.send(frame(PluginFrameType::Ping, "ABCDEFGHijkl"));
    auto pong = raw.next_not_ping();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, static_cast<std::uint8_t>(PluginFrameType::Pong));
    EXPECT_EQ(pong->payload, "ABCDEFGH");
    // Seven bytes, one short of the eight a ping needs.
    raw.send(frame(PluginFrameType::Ping, "1234567"));
    EXPECT_EQ(raw.error_frame(), "invalid_ping: Invalid ping payload");
  }
  for (auto [sent, error] : {std::pair{frame(PluginFrameType::Pong, "1234567"), "invalid_pong: Invalid pong payload"},
                             std::pair{frame(PluginFrameType::Subscribe, encode_subscribe_request({})),
                                       "unexpected_frame: Only ping/pong frames are accepted after subscribe"}}) {
    // A bad frame ends its connection, so each case gets a new one.
    Raw raw(server.path);
    raw.subscribe();
    raw.send(sent);
    EXPECT_EQ(raw.error_frame(), error);
  }
}

PluginIpcSettings heartbeat(std::chrono::milliseconds ping_interval, std::chrono::milliseconds timeout) {
  PluginIpcSettings s;
  s.ping_interval = ping_interval;
  s.heartbeat_timeout = timeout;
  return s;
}

TEST(EventBusTest, HeartbeatTimeoutEndsASilentSubscriber) {
  BusServer server(heartbeat(50ms, 200ms));
  server.start();
  Raw raw(server.path);
  raw.subscribe();
  // Its own pings do not count as answers to the bus's.
  raw.send(frame(PluginFrameType::Ping, "12345678"));
  // The client reads on but answers no ping, so the 200 ms run out after a few pings at 50 ms; the
  // pong to its own ping is skipped on the way to the error.
  EXPECT_EQ(raw.error_frame(), "heartbeat_timeout: Plugin client did not respond to ping");
  EXPECT_EQ(server.stats.heartbeat_timeout_total, 1u);
}

TEST(EventBusTest, ASubscriberThatAnswersPingsStays) {
  BusServer server(heartbeat(50ms, 1s));
  server.start();
  auto c = EventBusClient::subscribe(server.options());
  ASSERT_TRUE(c);
  // next_event answers the pings while it waits; the event comes after several heartbeat spans.
  std::thread later([&] {
    std::this_thread::sleep_for(2500ms);
    server.publish({log_event("still here")});
  });
  // The event comes after 2.5 s, well past the 1 s timeout, so the subscription lasts just because
  // pings are answered during this wait. That is why another thread does the publishing.
  EXPECT_EQ(next(*c), "log still here");
  later.join();
  EXPECT_EQ(server.stats.heartbeat_timeout_total, 0u);
}

// `max_lagged` is the number of lost events that DropOldest puts up with, and `seen` is what the
// client reads, ending in kSlow if it is cut off.
struct LagRow {
  const char* name;
  PluginDropPolicy policy;
  std::uint64_t max_lagged;
  std::size_t published;  // at once, into a bus of 4 slots
  std::vector<std::string> seen;
};

class SlowConsumerTest : public ::testing::TestWithParam<LagRow> {};

TEST_P(SlowConsumerTest, LagIsToleratedOrEndsTheSubscription) {
  PluginIpcSettings s;
  s.bus_capacity = 4;
  s.drop_policy = GetParam().policy;
  s.max_lagged_events = GetParam().max_lagged;
  BusServer server(s);
  server.start();
  auto c = EventBusClient::subscribe(server.options());
  ASSERT_TRUE(c);
  std::vector<PluginEvent> events;
  for (std::size_t i = 0; i < GetParam().published; ++i) events.push_back(log_event(std::to_string(i)));
  // Must be one batch: published singly, the events could be read in between and nothing would be
  // lost.
  server.publish(events);
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < GetParam().seen.size(); ++i) seen.push_back(next(*c));
  EXPECT_EQ(seen, GetParam().seen);
  // A cut-off shows as the last entry, the one text that starts with "remote"; the rows must
  // therefore list at least one entry.
  const bool dropped = GetParam().seen.back().starts_with("remote");
  EXPECT_EQ(server.stats.slow_consumer_disconnect_total, dropped ? 1u : 0u);
}

const std::string kSlow = "remote error: slow_consumer - Plugin client lagged too much behind the event stream";

// Seven events into four slots lose three: a limit of 3 allows that and the client goes on with 3
// to 6, a limit of 2 does not. Five events lose one, which is enough for Disconnect despite its
// limit of 2048.
INSTANTIATE_TEST_SUITE_P(
    Policies, SlowConsumerTest,
    ::testing::Values(LagRow{"DisconnectAtTheFirstLoss", PluginDropPolicy::Disconnect, 2048, 5, {kSlow}},
                      LagRow{"DropOldestWithinTheLimit", PluginDropPolicy::DropOldest, 3, 7,
                             {"log 3", "log 4", "log 5", "log 6"}},
                      LagRow{"DropOldestPastTheLimit", PluginDropPolicy::DropOldest, 2, 7, {kSlow}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventBusTest, AnOversizedEventIsSkippedAndCountedNotFatal) {
  BusServer server;
  server.start();
  auto c = EventBusClient::subscribe(server.options(kFilterLog));
  ASSERT_TRUE(c);
  // The first message alone is as long as the largest frame payload, so with the event's other
  // fields it no longer fits. The access event is masked out and must not add to the oversized
  // count.
  server.publish({log_event(std::string(codec::kMaxFramePayload, 'x')), access_event("/unwanted"), log_event("after")});
  EXPECT_EQ(next(*c), "log after");
  EXPECT_EQ(server.stats.oversized_event_total, 1u);
}

TEST(EventBusTest, ClientsBeyondTheLimitWaitUntilASlotFrees) {
  PluginIpcSettings s;
  s.max_clients = 1;
  BusServer server(s);
  server.start();
  // Outlives the block below, so the moved client keeps the single slot until reset() gives it up.
  std::optional<EventBusClient> first;
  {
    auto c = EventBusClient::subscribe(server.options());
    ASSERT_TRUE(c);
    first.emplace(std::move(*c));
  }
  auto waiting = server.options();
  // The reply is not going to come, so a short timeout replaces the usual 10 s; its expiry is the
  // "temporarily unavailable" error expected below.
  waiting.read_timeout_ms = 300;
  // Accepted and counted, but not served: the subscription reply never comes.
  EXPECT_EQ(subscribe_error(waiting), "io error: Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(eventually([&] { return server.stats.accepted_total == 2; }));
  EXPECT_EQ(server.stats.active_clients, 1u);
  first.reset();
  // This client has the usual 10 s again, time enough for the server to notice that the slot is
  // free.
  EXPECT_EQ(subscribe_error(server.options()), "subscribed");
}

TEST(EventBusTest, SameUserAclRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  BusServer server;
  server.start();
  // The other user must be able to reach the socket at all.
  ::chmod(std::filesystem::path(server.path).parent_path().c_str(), 0755);
  ::chmod(server.path.c_str(), 0777);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  // The server's thread stays in the parent, and the child is just a client of it. The child
  // leaves through _exit, so it runs neither the server's destructor nor the rest of the tests,
  // and its result travels back through the pipe.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(result[0]);
    std::string text = "setuid failed";
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      Raw raw(server.path);
      // Nothing is sent before this read: the refusal comes from the peer's user id alone, ahead
      // of any subscription.
      text = raw.error_frame();
    }
    (void)!::write(result[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(result[1]);
  std::string text;
  char buf[256];
  // Reads until end of file, which comes when the child exits, since the parent has closed its own
  // write end by then.
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(text, "acl_denied: Runtime error: ACL denied: peer uid 65534 does not match server uid 0");
  EXPECT_EQ(server.stats.acl_denied_total, 1u);
}

}  // namespace
}  // namespace mervane
