/*
 * Checks the control client over Unix sockets, mostly against a scripted peer on its own thread
 * that reads the client's hello, sends a chosen reply and then runs the test's script. Client
 * calls block on the test thread while the script answers, so the two sides advance by exchanging
 * frames, and what a script saw comes back through a promise. The parameterised suites cover
 * replies that refuse the hello and replies that break a connection already set up. The reply
 * checks run on hand-built responses without a connection, and the last test repeats the exchange
 * with a real ControlServer.
 */
#include "core/client/control_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "control/control_test_support.hpp"
#include "core/control/control_server.hpp"
#include "support/temp_dir.hpp"

namespace mervane::client {
namespace {

using namespace std::chrono_literals;
using control::ControlAction;
using control::ControlFrameType;
using control::ControlResponse;
using control::testing::frame_bytes;

std::string frame(ControlFrameType type, std::string_view payload) {
  return frame_bytes(static_cast<std::uint8_t>(type), payload);
}

std::string response_frame(const ControlResponse& r) {
  std::string payload;
  control::encode(payload, r);
  return frame(ControlFrameType::ActionResponse, payload);
}

// MSG_NOSIGNAL turns a write to a client that has already gone into an error return; without it
// SIGPIPE would end the whole test program. The result is dropped because the test judges what the
// client reports.
void send_all(int fd, std::string_view bytes) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// A master stand-in that plays a script on the one connection it accepts: `script` gets the
// connection with the client's hello already read.
class ScriptedMaster {
 public:
  using Script = std::function<void(int fd)>;
  // The default reply is a 12-byte header declaring a payload of 1 byte, then that byte. The
  // length 13 is passed explicitly because the text contains NUL bytes, at the first of which a
  // plain C string would end.
  explicit ScriptedMaster(Script script, std::string_view hello_reply = {"MRVC\x01\x02\0\0\x01\0\0\0\x01", 13})
      : dir_("mervane-control-client"), path_((dir_.path() / "m.sock").string()), listener_(control::testing::listen_unix(path_)) {
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns. The reply is copied into a string because the view's bytes need not
    // outlive the constructor call.
    thread_ = std::thread([this, script = std::move(script), reply = std::string(hello_reply)] {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      // Bounds every read on this side to 5 seconds, so a client that stays silent cannot hold up
      // the join in the destructor for ever.
      timeval tv{5, 0};
      ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto hello = control::read_control_frame(conn.get());
      if (hello) hello_ = hello->payload;
      if (reply.empty()) return;  // closes without a frame
      send_all(conn.get(), reply);
      if (script) script(conn.get());
      // Wait for the client to go, so that nothing it still reads is cut off.
      char sink[64];
      // Ends with 0 when the client closes, or with -1 after the 5-second receive time-out. Tests
      // declare the client after the master, so the client is destroyed first and this loop ends
      // before the join waits on it.
      while (::recv(conn.get(), sink, sizeof sink, 0) > 0) {
      }
    });
  }
  // If no client ever connected, the thread is still blocked in accept4; the shutdown makes that
  // call fail, and the thread leaves through its check of the descriptor.
  ~ScriptedMaster() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& path() const { return path_; }
  ControlClientOptions options() const {
    ControlClientOptions o;
    o.socket = path_;
    o.read_timeout_ms = 5000;
    return o;
  }
  // The Subscribe payload the client sent.
  const std::string& hello() const { return hello_; }

 private:
  // The order of these members matters: the path is built from the directory and the listener from
  // the path. The thread starts in the constructor body, when all of them exist, and is joined
  // before any is destroyed.
  test_support::TempDir dir_;
  std::string path_;
  UniqueFd listener_;
  // Set on the master's thread before the reply is sent, and not changed afterwards. It stays
  // empty if the hello could not be read.
  std::string hello_;
  std::thread thread_;
};

// Reads the client's next action and returns its request id.
std::uint64_t next_request_id(int fd) {
  // Gives 0 when no frame arrives or it does not decode. The client numbers its requests from 1,
  // so 0 cannot pass for a real id.
  auto f = control::read_control_frame(fd);
  if (!f) return 0;
  auto r = control::decode_request(f->payload);
  return r ? r->request_id : 0;
}

ControlResponse message_response(std::uint64_t id, std::string text) {
  return control::ok_response(id, control::MessageText{std::move(text)});
}

TEST(ControlClient, HelloCarriesTokenAndNameAndRequestIdsCount) {
  // Declared before the master, so it outlives the thread that sets it.
  std::promise<std::vector<std::uint64_t>> ids;
  ScriptedMaster m([&](int fd) {
    std::vector<std::uint64_t> seen;
    for (int i = 0; i < 2; ++i) {
      seen.push_back(next_request_id(fd));
      send_all(fd, response_frame(message_response(seen.back(), "ok")));
    }
    ids.set_value(seen);
  });
  auto options = m.options();
  options.auth_token = "tok";
  options.client_name = "cli";
  auto c = ControlClient::connect(options);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->request(ControlAction::Status, std::nullopt)->request_id, 1u);
  EXPECT_EQ(c->request(ControlAction::Workers, std::nullopt)->request_id, 2u);
  EXPECT_EQ(ids.get_future().get(), (std::vector<std::uint64_t>{1, 2}));
  // Waiting on the future above also ensures that the master's thread stored the hello before it
  // is read here.
  EXPECT_EQ(control::decode_subscribe_request(m.hello()), (control::ControlSubscribeRequest{"tok", "cli"}));
}

// An empty reply makes the master close the connection without sending anything. The error is the
// full display text, prefix included.
struct HelloCase {
  const char* name;
  std::string reply;
  std::string error;
};

class ControlClientHello : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ControlClientHello, RefusedWithItsError) {
  ScriptedMaster m(nullptr, GetParam().reply);
  auto c = ControlClient::connect(m.options());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), GetParam().error);
}

// The closed connection fails while the header is being read, whereas the empty Subscribed and the
// one-byte Error have valid headers and fail in decoding their payload. The last row repeats the
// default good reply with only the magic changed. The row names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlClientHello,
    ::testing::Values(
        HelloCase{"subscribed_any_byte_is_fine_but_empty_is_not", frame(ControlFrameType::Subscribed, ""),
                  "serialize error: unexpected end of file"},
        HelloCase{"auth_failed", frame(ControlFrameType::Error, codec::encode_error_payload("authentication_failed", "Invalid control auth token")),
                  "remote error: authentication_failed - Invalid control auth token"},
        HelloCase{"error_undecodable", frame(ControlFrameType::Error, "\x01"), "serialize error: unexpected end of file"},
        HelloCase{"action_response_first", frame(ControlFrameType::ActionResponse, ""), "protocol error: unexpected first frame"},
        HelloCase{"closed_without_frame", "", "io error: failed to fill whole buffer"},
        HelloCase{"other_magic", frame_bytes(2, "\x01", "MRVP"), "protocol error: invalid frame magic"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlClient, HelloReplyOfAnyByteSucceeds) {
  ScriptedMaster m(nullptr, frame(ControlFrameType::Subscribed, "\x07"));
  EXPECT_TRUE(ControlClient::connect(m.options()).has_value());
}

TEST(ControlClient, SilentMasterEndsTheHelloAfterItsTimeout) {
  // Accepts (the kernel does, from the backlog) but never answers.
  test_support::TempDir dir("mervane-control-silent");
  const auto path = (dir.path() / "s.sock").string();
  UniqueFd listener = control::testing::listen_unix(path);
  ControlClientOptions o;
  o.socket = path;
  o.greeting_timeout = 100ms;  // what applies when the caller sets no read time-out
  const auto begin = std::chrono::steady_clock::now();
  auto c = ControlClient::connect(o);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().display(), "io error: Resource temporarily unavailable (os error 11)");
  // Far above the 100 ms limit, to allow for a slow machine, yet low enough to catch a client that
  // ignores its greeting time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);

  // For a socket option a zero time-out means waiting without limit, so the client must reject 0
  // rather than pass it on.
  o.read_timeout_ms = 0;
  EXPECT_EQ(ControlClient::connect(o).error().display(), "io error: cannot set a 0 duration timeout");
  // The time-out is still 0 here, yet the missing path is what gets reported: the client connects
  // before it looks at the time-out.
  o.socket = (dir.path() / "none.sock").string();
  EXPECT_EQ(ControlClient::connect(o).error().display(), "io error: No such file or directory (os error 2)");
}

TEST(ControlClient, PingsAreAnsweredAndPongsSkippedOnTheWay) {
  std::promise<std::string> pong;
  ScriptedMaster m([&](int fd) {
    const auto id = next_request_id(fd);
    send_all(fd, frame(ControlFrameType::Pong, "zzzzzzzz"));
    // The payload has 13 bytes, and the pong must return only the first 8, "12345678".
    send_all(fd, frame(ControlFrameType::Ping, "12345678extra"));
    // The response is held back until the client's answer has been read, so the client has to
    // reply to the ping from within its pending request.
    auto answer = control::read_control_frame(fd);
    pong.set_value(answer && answer->type == 7 ? answer->payload : "none");
    send_all(fd, response_frame(message_response(id, "done")));
  });
  auto c = ControlClient::connect(m.options());
  ASSERT_TRUE(c.has_value());
  auto r = c->request(ControlAction::Shutdown, control::ShutdownRequest{true});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(check_action_reply(*r, "shutdown"), "done");
  EXPECT_EQ(pong.get_future().get(), "12345678");
}

// The reply is a function because it is built from the id that the client chose for its request.
struct ExchangeCase {
  const char* name;
  std::function<std::string(std::uint64_t id)> reply;
  std::string error;
};

class ControlClientExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Each failure inside an exchange fails that call and every later one: the stream is no longer
// in step with the requests.
TEST_P(ControlClientExchange, FailureBreaksTheConnection) {
  // After the script returns, the master keeps the connection open until the client goes. A
  // cut-off reply therefore ends in a time-out and not in an end of file.
  ScriptedMaster m([&](int fd) { send_all(fd, GetParam().reply(next_request_id(fd))); });
  auto options = m.options();
  options.read_timeout_ms = 200;
  auto c = ControlClient::connect(options);
  ASSERT_TRUE(c.has_value());
  auto r = c->request(ControlAction::Status, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), GetParam().error);
  EXPECT_TRUE(c->broken());
  auto again = c->request(ControlAction::Status, std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "io error: connection is broken; create a new client");
  EXPECT_EQ(c->next_request_id(), 2u) << "the failed request used its id up; the refused one sent nothing";
}

// For the first request, id 1, the first row answers with id 2. The cut reply delivers the 12-byte
// header and 8 bytes of payload before the silence. The oversized frame is a header alone,
// declaring 4294967295 bytes, so it must be refused before any payload is awaited.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlClientExchange,
    ::testing::Values(
        ExchangeCase{"other_id", [](auto id) { return response_frame(message_response(id + 1, "x")); },
                     "protocol error: mismatched action response id"},
        ExchangeCase{"subscribed_again", [](auto) { return frame(ControlFrameType::Subscribed, "\x01"); },
                     "protocol error: unexpected frame"},
        ExchangeCase{"error_frame",
                     [](auto) { return frame(ControlFrameType::Error, codec::encode_error_payload("unexpected_frame", "no")); },
                     "remote error: unexpected_frame - no"},
        ExchangeCase{"empty_response", [](auto) { return frame(ControlFrameType::ActionResponse, ""); },
                     "serialize error: unexpected end of file"},
        ExchangeCase{"short_ping", [](auto) { return frame(ControlFrameType::Ping, "1234"); },
                     "serialize error: unexpected end of file"},
        // Half a reply, then silence: the rest must not be taken for the next call's answer.
        ExchangeCase{"read_timeout_mid_reply", [](auto id) { return response_frame(message_response(id, "x")).substr(0, 20); },
                     "io error: Resource temporarily unavailable (os error 11)"},
        // A declared length is not trusted for an allocation.
        ExchangeCase{"frame_too_large", [](auto) { return std::string("MRVC\x01\x04\0\0\xff\xff\xff\xff", 12); },
                     "protocol error: frame too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlClient, ReplyChecks) {
  using control::ControlError;
  using control::ControlStatus;
  // The status decides, not the payload: a failed response that carries a message must still give
  // an error.
  const ControlResponse no_details{1, ControlStatus::Error, control::MessageText{"ignored"}, std::nullopt};
  const ControlResponse remote = control::error_response(1, "timeout", "Command timed out");
  // The reverse case: with status Ok the error details are ignored, and the missing payload is
  // what gets reported.
  const ControlResponse empty{1, ControlStatus::Ok, std::nullopt, ControlError{"ignored", "ignored"}};
  const ControlResponse status = control::ok_response(1, control::StatusSnapshot{});

  EXPECT_EQ(check_action_reply(no_details, "reload").error().display(), "protocol error: action failed without error details");
  EXPECT_EQ(check_action_reply(remote, "reload").error().display(), "remote error: timeout - Command timed out");
  EXPECT_EQ(check_action_reply(empty, "scale").error().display(), "protocol error: missing payload for scale response");
  EXPECT_EQ(check_action_reply(status, "restart").error().display(), "protocol error: unexpected payload for restart response");
  EXPECT_EQ(check_action_reply(message_response(1, "m"), "restart"), "m");

  // The template argument selects the payload type that is accepted, while the string only names
  // the reply in the error text.
  EXPECT_EQ(check_query_reply<control::StatusSnapshot>(status, "status"), control::StatusSnapshot{});
  EXPECT_EQ(check_query_reply<control::ConfigText>(status, "config").error().display(),
            "protocol error: unexpected payload for config");
  EXPECT_EQ(check_query_reply<std::vector<WorkerSnapshot>>(empty, "workers").error().display(),
            "protocol error: missing payload for workers response");
}

TEST(ControlClient, TalksToTheRealServer) {
  test_support::TempDir dir("mervane-control-real");
  // The lambda is called on the spot, so the master is built with the finished configuration. The
  // directory is declared first because the socket path lies in it.
  control::testing::FakeMaster master([&] {
    ServerConfig c = default_server_config();
    c.control_socket = (dir.path() / "c.sock").string();
    c.control_auth_token = "t";
    return c;
  }());
  auto server = control::ControlServer::start(master.state, nullptr, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(server.has_value());
  ControlClientOptions o;
  o.socket = (*server)->path();
  o.auth_token = "t";
  auto c = ControlClient::connect(o);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // The request blocks until its reply comes, and that reply is supplied by this thread on the
  // next line, so the call needs a thread of its own.
  auto pending = std::async(std::launch::async, [&] { return c->request(ControlAction::Scale, control::ScaleToRequest{3}); });
  master.answer(CommandReply{"scaled up by 1 workers", true});
  EXPECT_EQ(check_action_reply(pending.get().value(), "scale"), "scaled up by 1 workers");
  // The get() above has already ended the other thread's use of the client, so the connection is
  // free for a second request. This one gets its reply without a call to answer().
  auto status = check_query_reply<control::StatusSnapshot>(c->request(ControlAction::Status, std::nullopt).value(), "status");
  ASSERT_TRUE(status.has_value());
  // The server runs inside the test process, so the pid it reports is the test's own.
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
}  // namespace mervane::client
