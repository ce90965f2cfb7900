/*
 * Drives execute_control_action against the shared state of a FakeMaster and checks the response a
 * control client would get. Queries are answered at once from the stored snapshots and
 * configuration. Commands are put in a queue, and the caller waits for the master's reply for at
 * most reply_wait. A test that supplies a reply therefore runs the request on a second thread and
 * answers it from the first, while the others shorten the wait and inspect the queue afterwards.
 */
#include "core/control/control_actions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "control/control_test_support.hpp"
#include "core/config/flat_toml.hpp"
#include "support/temp_dir.hpp"

namespace mervane::control {
namespace {

using namespace std::chrono_literals;
using testing::FakeMaster;

// Every request carries the id 11, which each expected response must repeat. For a command this
// call blocks until a reply comes or reply_wait is over.
ControlResponse run(FakeMaster& m, ControlAction action, std::optional<ControlRequestPayload> payload = std::nullopt) {
  return execute_control_action(ControlRequest{11, action, std::move(payload)}, m.state);
}

TEST(ControlActions, StatusWorkersAndConfigComeFromSharedState) {
  ServerConfig c = default_server_config();
  c.host = "0.0.0.0";
  c.port = 9001;
  c.worker_class = WorkerClass::Async;
  c.app_module = "site";
  c.control_auth_token = "secret-token";
  c.plugin_socket = "/tmp/bus.sock";
  c.plugin_auth_token = "bus-token";
  FakeMaster m(c);
  // Moving the start back makes the uptime read 3 seconds without sleeping.
  m.state.started -= 3s;
  // The rows are out of order and one lacks its second value; the Workers query must return them
  // just as they are stored.
  const std::vector<WorkerSnapshot> rows = {{1, 200, "running", 0, 4}, {0, std::nullopt, "failed", 10, 0}};
  m.state.snapshots->replace(rows);

  // A payload on a query is ignored.
  const ControlResponse status = run(m, ControlAction::Status, ScaleToRequest{1});
  // The 2 matches the stored rows, one of which is failed. The request's ScaleTo payload of 1 must
  // not influence it.
  const StatusSnapshot expected{"0.1.0", static_cast<std::uint32_t>(::getpid()), "0.0.0.0:9001", 2, "async", "site",
                                "application", 3};
  EXPECT_EQ(status, ok_response(11, expected));

  EXPECT_EQ(run(m, ControlAction::Workers), ok_response(11, rows));

  const auto config = run(m, ControlAction::Config);
  ASSERT_TRUE(config.payload);
  const std::string& text = std::get<ConfigText>(*config.payload).text;
  // Every setting as it runs, but no token: a client that may read the settings may not thereby
  // subscribe to the event bus or come back with another client's rights.
  EXPECT_EQ(text, write_flat_config(with_secrets_masked(c)).value());
  EXPECT_NE(text.find("control_auth_token = \"***\"\n"), std::string::npos);
  EXPECT_NE(text.find("plugin_auth_token = \"***\"\n"), std::string::npos);
  // The comparison above uses with_secrets_masked on its expected side too and would still pass if
  // that function masked nothing. Searching for the raw tokens closes that gap.
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find("bus-token"), std::string::npos);

  m.state.config->replace([&] {
    ServerConfig big = c;
    // 2^63 is one more than a signed 64-bit integer can hold, so the flat writer cannot express
    // it. The query still succeeds, with a fixed text in place of the settings.
    big.max_requests = std::uint64_t{1} << 63;
    return big;
  }());
  EXPECT_EQ(run(m, ControlAction::Config), ok_response(11, ConfigText{"<failed_to_serialize>"}));
}

// One command sent with no payload, or with the payload that belongs to another command.
struct MissingCase {
  const char* name;
  ControlAction action;
  std::optional<ControlRequestPayload> payload;
  const char* message;
};

class ControlActionsMissingPayload : public ::testing::TestWithParam<MissingCase> {};

// A payload of the wrong kind is treated like a missing one. The refusal comes before anything is
// queued, so no reply is awaited and the default wait does not slow the test.
TEST_P(ControlActionsMissingPayload, AnswersWithoutQueueing) {
  FakeMaster m;
  const auto& c = GetParam();
  EXPECT_EQ(run(m, c.action, c.payload), error_response(11, kMissingPayload, c.message));
  EXPECT_TRUE(m.state.commands->take_all().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlActionsMissingPayload,
    ::testing::Values(MissingCase{"reload_none", ControlAction::Reload, std::nullopt, "ReloadConfig payload required"},
                      MissingCase{"scale_with_restart", ControlAction::Scale, RestartWorkerRequest{},
                                  "ScaleTo payload required"},
                      MissingCase{"restart_with_shutdown", ControlAction::Restart, ShutdownRequest{},
                                  "RestartWorker payload required"},
                      MissingCase{"shutdown_with_reload", ControlAction::Shutdown, ReloadConfigRequest{},
                                  "Shutdown payload required"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlActions, CommandsCarryTheRequestAndTheMastersAnswer) {
  FakeMaster m;
  // The request blocks until it is answered, so it needs a thread of its own. Without
  // std::launch::async it might be deferred until get, and answer below would have no command to
  // reply to.
  auto pending = std::async(std::launch::async, [&] {
    return run(m, ControlAction::Restart, RestartWorkerRequest{3, false});
  });
  // Plays the master: replies to what is queued and returns those commands for inspection.
  auto seen = m.answer(CommandReply{"restart scheduled for 1 workers", true});
  ASSERT_EQ(seen.size(), 1u);
  const auto& restart = std::get<MasterCommand::RestartWorker>(seen[0].action);
  EXPECT_EQ(restart.id, 3u);
  EXPECT_FALSE(restart.graceful);
  EXPECT_EQ(pending.get(), ok_response(11, MessageText{"restart scheduled for 1 workers"}));

  pending = std::async(std::launch::async, [&] { return run(m, ControlAction::Scale, ScaleToRequest{4}); });
  // The flag in the reply decides the kind of response: true gave an ok response with the text,
  // false gives kCommandFailed with the text unchanged.
  seen = m.answer(CommandReply{"Runtime error: Failed to spawn worker 2: denied", false});
  EXPECT_EQ(std::get<MasterCommand::ScaleTo>(seen.at(0).action).workers, 4u);
  EXPECT_EQ(pending.get(), error_response(11, kCommandFailed, "Runtime error: Failed to spawn worker 2: denied"));
}

TEST(ControlActions, NoReplyInTimeAnswersTimeout) {
  FakeMaster m;
  // Nobody answers in this test, so the wait is cut to keep it short.
  m.state.reply_wait = 50ms;
  EXPECT_EQ(run(m, ControlAction::Shutdown, ShutdownRequest{true}),
            error_response(11, kTimeout, "Command timed out"));
  // The command stays queued: the monitor loop still carries it out later.
  EXPECT_EQ(m.state.commands->take_all().size(), 1u);
}

TEST(ControlActions, ReloadWithoutPathUsesOnlyAFileAReloadCanRead) {
  test_support::TempDir dir("mervane-control-reload");
  const auto sectioned = (dir.path() / "sectioned.toml").string();
  std::ofstream(sectioned) << "[server]\nport = 9000\n[workers]\ncount = 2\n";
  const auto flat = (dir.path() / "flat.toml").string();
  // Written by the flat writer itself, so the file has the layout a reload can read.
  std::ofstream(flat) << write_flat_config(default_server_config()).value();

  FakeMaster m;
  // Only the accepted reloads at the end run into this wait; the refusals return before queueing.
  m.state.reply_wait = 50ms;
  // The default configuration has no config_path, so there is nothing to fall back on.
  EXPECT_EQ(run(m, ControlAction::Reload, ReloadConfigRequest{std::nullopt, true}),
            error_response(11, kMissingConfigPath, "No config path available; provide a path"));

  // Started from the sectioned file `run --config` reads: reading it as flat would only fail.
  m.state.config->replace([&] {
    ServerConfig c = default_server_config();
    c.config_path = sectioned;
    return c;
  }());
  const auto refused = run(m, ControlAction::Reload, ReloadConfigRequest{std::nullopt, true});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, kMissingConfigPath);
  EXPECT_EQ(refused.error->message, "No config path available; provide a path: the server was started from the "
                                    "sectioned file " + sectioned + ", which a reload cannot read");
  // Covers both refusals above, as the queue has not been emptied since the start.
  EXPECT_TRUE(m.state.commands->take_all().empty());

  // A flat file, and a path the client names, go to the master as they are.
  m.state.config->replace([&] {
    ServerConfig c = default_server_config();
    c.config_path = flat;
    return c;
  }());
  // First no path is given and the configured flat file is sent. Then the client names a file that
  // does not exist, and it is passed on unchecked, since the check on the layout concerns only the
  // fallback path.
  for (auto [given, sent] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, flat},
                             {"/no/such.toml", "/no/such.toml"}}) {
    (void)run(m, ControlAction::Reload, ReloadConfigRequest{given, false});
    // Taking the commands also empties the queue, so the second round again finds exactly one. The
    // responses are ignored because no master replies.
    auto queued = m.state.commands->take_all();
    ASSERT_EQ(queued.size(), 1u);
    const auto& reload = std::get<MasterCommand::ReloadConfig>(queued[0].action);
    EXPECT_EQ(reload.path, sent);
    EXPECT_FALSE(reload.rolling);
  }
}

}  // namespace
}  // namespace mervane::control
