/*
 * Runs a real ControlServer on a socket in a temporary directory and talks to it with raw frame
 * clients, while a fake master supplies the shared state. The tests follow a connection through
 * its life: the peer check, the subscription, the exchange of frames and the close. They also
 * cover what surrounds it, namely binding and stale files, the connection limit, the shutdown flag
 * and destruction. Server threads work in the background, so effects without a frame to wait for
 * are polled with eventually().
 */
#include "core/control/control_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fstream>
#include <future>

#include "control/control_test_support.hpp"
#include "runtime/fake_log_socket.hpp"
#include "runtime/scripted_worker.hpp"
#include "support/temp_dir.hpp"

namespace mervane::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeMaster;
using testing::RawClient;

SharedLogHandle quiet_log() { return make_log_handle(LogSender{}, std::nullopt, false, false, LogLevel::Info); }

// Where the result goes to Served, the path is replaced by one in its own directory and just the
// other settings count.
ServerConfig config_for(const std::string& path, std::optional<std::string> token = std::nullopt) {
  ServerConfig c = default_server_config();
  c.control_socket = path;
  c.control_auth_token = std::move(token);
  return c;
}

// A control server over a fake master's state in a directory of its own.
class Served {
 public:
  explicit Served(ServerConfig c = default_server_config(), ControlTiming timing = {})
      : dir_("mervane-control"), path_((dir_.path() / "c.sock").string()) {
    c.control_socket = path_;
    master_ = std::make_unique<FakeMaster>(std::move(c));
    auto s = ControlServer::start(master_->state, log_, shutdown_, timing);
    // A constructor cannot use ASSERT, so a failed start is recorded here and server_ stays null.
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    if (s) server_ = std::move(*s);
  }
  const std::string& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  FakeMaster& master() { return *master_; }
  ShutdownFlag shutdown() { return shutdown_; }
  void set_log(SharedLogHandle log) { log_ = std::move(log); }
  // Hands out the owning pointer itself, so that a test can reset() it and run the server's
  // destructor while the directory and the master remain.
  std::unique_ptr<ControlServer>& server() { return server_; }
  // The other server gets a master and a shutdown flag of its own, so setting shutdown() does not
  // reach it.
  Result<std::unique_ptr<ControlServer>> start_another(ServerConfig c) {
    return ControlServer::start(FakeMaster(std::move(c)).state, quiet_log(), std::make_shared<std::atomic<bool>>(false));
  }

 private:
  // The order of these members matters. The log handle and the flag are initialized before the
  // constructor body passes them to start(). Destruction runs backwards, so the server stops first
  // and the directory, which holds its socket, goes last.
  test_support::TempDir dir_;
  std::string path_;
  SharedLogHandle log_ = quiet_log();
  ShutdownFlag shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<FakeMaster> master_;
  std::unique_ptr<ControlServer> server_;
};

ControlRequest status_request(std::uint64_t id) { return ControlRequest{id, ControlAction::Status, std::nullopt}; }

TEST(ControlServer, TokenDecidesTheSubscription) {
  Served s(config_for("", "secret"));
  {
    // An absent token and a wrong one are told apart: the first ends the connection silently, the
    // second gets an Error frame before the close.
    RawClient c(s.path());
    c.subscribe(std::nullopt);
    EXPECT_TRUE(c.closed()) << "no token: closed without a frame";
  }
  // One token differs in the case of its last letter and one has a letter too many, so a
  // comparison that ignored case or stopped at the end of the real token would be caught.
  for (const char* wrong : {"secreT", "secrett", ""}) {
    SCOPED_TRACE(wrong);
    RawClient c(s.path());
    c.subscribe(wrong);
    EXPECT_EQ(testing::error_frame(c.read()), (ControlError{"authentication_failed", "Invalid control auth token"}));
    EXPECT_TRUE(c.closed());
  }
  RawClient ok(s.path());
  EXPECT_TRUE(ok.subscribed("secret"));
  EXPECT_EQ(ok.request(status_request(5)).value().request_id, 5u);

  Served open;  // no token configured: any token, or none, is accepted
  EXPECT_TRUE(RawClient(open.path()).subscribed("anything"));
  EXPECT_TRUE(RawClient(open.path()).subscribed());
}

TEST(ControlServer, FirstFrameMustBeAValidSubscribe) {
  Served s;
  {
    RawClient c(s.path());
    std::string action;
    encode(action, status_request(1));
    // The request itself is valid and would be answered after a subscription; it is refused for
    // coming first.
    c.send(ControlFrameType::Action, action);
    EXPECT_EQ(testing::error_frame(c.read()),
              (ControlError{"invalid_subscription", "Expected subscribe frame as first control message"}));
    EXPECT_TRUE(c.closed());
  }
  RawClient undecodable(s.path());
  // The payload opens with the token's option tag, and 2 is neither absent nor present. The frame
  // type is right but the content does not decode, so no Error frame is sent.
  undecodable.send(ControlFrameType::Subscribe, "\x02");
  EXPECT_TRUE(undecodable.closed());
}

// Frames after the subscription that end the connection, and whether an Error frame comes first.
struct Breaking {
  const char* name;
  std::string bytes;
  bool unexpected_frame;
};

class ControlServerBreaking : public ::testing::TestWithParam<Breaking> {};

TEST_P(ControlServerBreaking, ClosesOnlyThatConnection) {
  Served s;
  // Subscribed before the breaking client arrives, to show that an established connection outlives
  // the failure of another.
  RawClient other(s.path());
  ASSERT_TRUE(other.subscribed());

  RawClient c(s.path());
  ASSERT_TRUE(c.subscribed());
  c.send_raw(GetParam().bytes);
  if (GetParam().unexpected_frame) {
    EXPECT_EQ(testing::error_frame(c.read()),
              (ControlError{"unexpected_frame", "Only action/ping/pong frames are accepted after subscribe"}));
  }
  // An Error frame would count as a frame here and make closed() false, so this also proves that
  // the cases without unexpected_frame end silently.
  EXPECT_TRUE(c.closed());

  // The server and its other clients go on.
  EXPECT_TRUE(other.request(status_request(2)).has_value());
  RawClient later(s.path());
  EXPECT_TRUE(later.subscribed());
}

// The garbage is 18 bytes, more than a 12-byte header, so the server can judge the magic without
// waiting for more. The short ping has 4 of the 8 bytes a pong echoes. The action decodes up to
// its index, 9, which is out of range. The last two are well-formed frames of known types that a
// client may not send at this point.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlServerBreaking,
    ::testing::Values(Breaking{"garbage", "GET / HTTP/1.1\r\n\r\n", false},
                      Breaking{"short_ping", testing::frame_bytes(6, "1234"), false},
                      Breaking{"undecodable_action", testing::frame_bytes(3, std::string("\x01\0\0\0\0\0\0\0\x09\0\0\0\0", 13)), false},
                      Breaking{"second_subscribe", testing::frame_bytes(1, std::string("\0\0", 2)), true},
                      Breaking{"server_frame_type", testing::frame_bytes(4, ""), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlServer, PingIsAnsweredAndPongIgnored) {
  Served s;
  RawClient c(s.path());
  ASSERT_TRUE(c.subscribed());
  // The second ping is three bytes longer, yet its answer is the same: the extra bytes are
  // dropped.
  for (std::string ping : {std::string("abcdefgh"), std::string("abcdefghXYZ")}) {
    c.send(ControlFrameType::Ping, ping);
    auto pong = c.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, 7);
    EXPECT_EQ(pong->payload, "abcdefgh");
  }
  // Had the pong been answered, request() would read that answer instead of the ActionResponse and
  // return nothing.
  c.send(ControlFrameType::Pong, "abcdefgh");
  EXPECT_EQ(c.request(status_request(9)).value().request_id, 9u) << "the next frame is the action's answer";
}

TEST(ControlServer, SilentClientIsDroppedAfterTheSubscribeTimeout) {
  test_support::TempDir logdir("mervane-control-log");
  mervane::testing::FakeLogSocket logger((logdir.path() / "log.sock").string());
  ControlTiming timing;
  timing.subscribe_timeout = 100ms;
  Served s(default_server_config(), timing);
  // The log handle is read at start; restart with one that ships to the fake logger.
  s.server().reset();
  auto restarted = ControlServer::start(s.master().state,
                                        make_log_handle(new_log_client(logger.path()), std::nullopt, false, true,
                                                        LogLevel::Info),
                                        s.shutdown(), timing);
  ASSERT_TRUE(restarted.has_value());
  RawClient c(s.path());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed());
  // closed() is also true when the client's own 5 s receive timeout runs out. Staying under 4 s
  // shows that the server ended the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  // The log line travels separately from the close, so it may arrive later. Error 11 is what a
  // receive timeout on a Linux socket reports.
  EXPECT_TRUE(mervane::testing::eventually([&] {
    return logger.count("[Control] Client closed: IO error: Resource temporarily unavailable (os error 11)") == 1;
  }));
  // The first server logged through the quiet handle, so the one line here is from the restarted
  // server.
  EXPECT_EQ(logger.count("[Control] Listening on " + s.path()), 1u);
}

TEST(ControlServer, OneServerPerPath) {
  Served s;
  auto second = s.start_another(config_for(s.path()));
  ASSERT_FALSE(second.has_value());
  // Both servers live in this process, so the PID named is the test's own, and the check has to
  // work within one process too.
  EXPECT_EQ(second.error().to_string(), "Runtime error: Control IPC bind error: " + s.path() +
                                            " is in use by another running server (PID " + std::to_string(::getpid()) +
                                            ")");
  RawClient first(s.path());
  EXPECT_TRUE(first.subscribed()) << "the running server keeps its socket";

  // A server that stops takes its files with it: no client finds a socket nobody serves.
  s.server().reset();
  EXPECT_FALSE(std::filesystem::exists(s.path()));
  EXPECT_FALSE(std::filesystem::exists(s.path() + ".lock"));

  // A socket file whose server was killed is stale, and the next server replaces it.
  {
    // Closing a bound Unix socket does not delete its file. When this descriptor goes out of
    // scope, the path stays behind with nobody listening, as after a kill.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed array supplies it, provided the path is shorter than
    // sun_path.
    s.path().copy(addr.sun_path, s.path().size());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto next = s.start_another(config_for(s.path()));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(RawClient(s.path()).subscribed());

  // A file that is not a socket is never removed.
  const auto file = (s.dir() / "notes.txt").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // server looks at the path.
  std::ofstream(file) << "keep";
  auto refused = s.start_another(config_for(file));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Runtime error: Control IPC bind error: " + file + " exists and is not a socket");
  // Reading back the first letter of "keep" shows that the file was neither removed nor emptied.
  EXPECT_EQ(std::ifstream(file).rdbuf()->sgetc(), 'k');
}

TEST(ControlServer, SocketModeAndBindErrors) {
  test_support::TempDir dir("mervane-control-mode");
  ServerConfig c = config_for((dir.path() / "m.sock").string());
  c.control_socket_mode = 01640;  // bits above 0777 are dropped for the file
  FakeMaster m(c);
  auto s = ControlServer::start(m.state, quiet_log(), std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(s.has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "m.sock").c_str(), &st), 0);
  // The mask keeps the bits above 0777 as well, so a sticky bit left over from 01640 would show up
  // as 01640 and fail.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A name of 120 characters exceeds the 108 bytes Linux has for a socket path, whatever the
  // directory.
  auto too_long = ControlServer::start(FakeMaster(config_for((dir.path() / std::string(120, 'x')).string())).state,
                                       quiet_log(), std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().to_string(), "Runtime error: Control IPC bind error: File name too long (os error 36)");

  ServerConfig acl = config_for((dir.path() / "a.sock").string());
  // The mode is matched with regard to case, and the message quotes the value as it was
  // configured.
  acl.control_acl_mode = "Same_User";
  auto bad_acl = ControlServer::start(FakeMaster(acl).state, quiet_log(), std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(bad_acl.has_value());
  EXPECT_EQ(bad_acl.error().to_string(),
            "Runtime error: Invalid control_acl_mode 'Same_User': expected 'off' or 'same_user'");
}

TEST(ControlServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  ControlTiming timing;
  timing.max_connections = 2;
  Served s(default_server_config(), timing);
  // Held by pointer so that this connection can be closed in the middle of the test.
  auto first = std::make_unique<RawClient>(s.path());
  ASSERT_TRUE(first->subscribed());
  RawClient second(s.path());
  ASSERT_TRUE(second.subscribed());
  RawClient third(s.path());
  EXPECT_TRUE(third.closed());
  EXPECT_TRUE(second.request(status_request(1)).has_value()) << "the open ones are served";
  first.reset();  // a slot frees up once its thread has ended
  // The slot is released on the server's side some time after the close. Each attempt is a new
  // connection, because one that was turned away stays closed.
  EXPECT_TRUE(mervane::testing::eventually([&] { return RawClient(s.path()).subscribed(); }));
}

TEST(ControlServer, ShutdownFlagStopsAcceptingButNotServing) {
  Served s;
  RawClient c(s.path());
  ASSERT_TRUE(c.subscribed());
  s.shutdown()->store(true);
  // The server needs a moment to notice the flag; after that, connecting itself fails. The client
  // subscribed earlier is still answered.
  EXPECT_TRUE(mervane::testing::eventually([&] { return !RawClient(s.path()).connected(); }));
  EXPECT_TRUE(c.request(status_request(3)).has_value());
}

TEST(ControlServer, DestructionLetsTheExchangeInProgressFinish) {
  Served s;
  s.master().state.reply_wait = 300ms;  // nobody answers: the action ends in a timeout response
  RawClient idle(s.path());
  ASSERT_TRUE(idle.subscribed());
  RawClient busy(s.path());
  ASSERT_TRUE(busy.subscribed());
  std::string action;
  encode(action, ControlRequest{4, ControlAction::Shutdown, ShutdownRequest{true}});
  busy.send(ControlFrameType::Action, action);
  // Seeing the command in the queue proves that the exchange has begun; without this wait the
  // server might be destroyed before it had read the frame. Taking the command out also leaves
  // nobody to reply to it.
  ASSERT_TRUE(mervane::testing::eventually([&] { return !s.master().state.commands->take_all().empty(); }));

  s.server().reset();
  // Read after the server object is gone: the answer must arrive although the stop came in the
  // middle of the wait, and then the connection ends.
  auto answer = busy.read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(decode_response(answer->payload).value(), error_response(4, kTimeout, "Command timed out"));
  EXPECT_TRUE(busy.closed());
  EXPECT_TRUE(idle.closed());
}

// Runs `probe` as user nobody in a child process; its exit code is the result.
int as_other_user(const std::function<int()>& probe) {
  // The child inherits the test's objects, the temporary directory among them. It leaves through
  // _exit, which runs no destructors or exit handlers, so it cannot remove what the parent still
  // uses.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the user is no longer root, setgid would be refused.
    // Exit code 99 means that the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(probe());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 98 stands for a child that did not exit normally, for example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST(ControlServer, PeerCheckRefusesOtherUsersUnlessOff) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (const char* mode : {"same_user", "off"}) {
    SCOPED_TRACE(mode);
    ServerConfig c = default_server_config();
    c.control_acl_mode = mode;
    // File permissions let everyone in, as do those of the directory below, so a refusal can come
    // from the peer check alone.
    c.control_socket_mode = 0666;
    Served s(c);
    std::filesystem::permissions(s.dir(), std::filesystem::perms::all);
    // 2 means that the connection failed, 1 that it was made but not subscribed, and 0 that it was
    // subscribed.
    const int got = as_other_user([&] {
      RawClient client(s.path());
      if (!client.connected()) return 2;
      return client.subscribed() ? 0 : 1;
    });
    // Under same_user the expected result is 1, not 2: the other user does get connected, and the
    // server then turns the connection away.
    EXPECT_EQ(got, std::string(mode) == "off" ? 0 : 1);
    EXPECT_TRUE(RawClient(s.path()).subscribed()) << "the server's own user is served either way";
  }
}

}  // namespace
}  // namespace mervane::control
