// What bounds a replaced worker: the deadline its replace notice starts, the stop that reaches it,
// one finishing process per slot, a rolling restart that hands over one slot at a time, a
// scale-down that a restart does not undo, and commands taken as they come.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/config/flat_toml.hpp"
#include "core/runtime/worker_manager.hpp"
#include "runtime/fake_log_socket.hpp"
#include "runtime/monitor_fixture.hpp"
#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;
using mervane::testing::eventually;
using mervane::testing::Monitor;
using mervane::testing::process_running;
using mervane::testing::ScriptedWorkers;

namespace {

using Signals = std::vector<std::string>;

std::string prefix() { return "[Master " + std::to_string(::getpid()) + "] "; }

// How many of the processes the workers started are running now.
int running_processes(const ScriptedWorkers& workers, std::uint32_t slots) {
  int n = 0;
  for (std::uint32_t id = 0; id < slots; ++id) {
    for (pid_t pid : workers.starts(id)) n += process_running(pid) ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(ReplacedWorker, OneThatNeverEndsIsKilledAtItsDeadlineAndLoggedAsForced) {
  ScriptedWorkers workers("serve", "0.2");
  workers.set_mode(0, "ignore-term");  // an application thread that never ends keeps it there
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon({30ms, 20ms, 1500ms});  // the deadline and the exit margin, shortened
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const pid_t old = workers.starts(0)[0];
  workers.set_mode(0, "serve");  // the successor ends as it is told

  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(old) == Signals{"USR2 1"}; }));
  const auto noticed = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !process_running(old); }, 10s)) << "the replaced process is never left behind";
  EXPECT_GE(std::chrono::steady_clock::now() - noticed, 1s) << "not before its deadline";
  const std::string forced = prefix() + "Worker 0 (PID " + std::to_string(old) + ") was forced to exit: still running ";
  ASSERT_TRUE(eventually([&] {
    const auto lines = logger.messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(forced) && line.find(" s after its replace notice (worker_timeout: 30 s), killed; it still held ") !=
                                             std::string::npos &&
             line.find(" MiB of memory") != std::string::npos;
    });
  }));
  EXPECT_TRUE(process_running(workers.starts(0)[1])) << "the successor serves on";
  EXPECT_EQ(mon.row(0)->pid, std::optional<std::uint32_t>(workers.starts(0)[1]));
  EXPECT_TRUE(mon.stop());
}

TEST(ReplacedWorker, ASlotReplacedAgainStopsTheProcessStillFinishing) {
  ScriptedWorkers workers("serve", "30");  // each drains its idle connections for a long while
  Monitor mon({30ms, 20ms, 60000ms});
  mon.manager().hurry = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const pid_t first = workers.starts(0)[0];
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(first) == Signals{"USR2 1"}; }));
  const pid_t second = workers.starts(0)[1];

  // The second restart: the first process keeps only its requests in flight.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  EXPECT_TRUE(eventually([&] { return workers.signals(first) == Signals{"USR2 1", "TERM"}; }));
  EXPECT_TRUE(eventually([&] { return workers.signals(second) == Signals{"USR2 1"}; }));
  mon.manager().hurry->store(true);  // the drains would last 30 s
  EXPECT_TRUE(mon.stop());
  EXPECT_EQ(workers.signals(first), (Signals{"USR2 1", "TERM"})) << "each step once";
}

TEST(ReplacedWorker, ARollingRestartHandsOverOneSlotAtATime) {
  ScriptedWorkers workers("serve", "0.6");  // each old process finishes for a while
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; }));
  const auto path = workers.dir() / "next.toml";
  std::ofstream(path) << *write_flat_config(default_server_config());
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{path.string(), true}),
            (CommandReply{"config reloaded; rolling restart initiated", true}));
  int most = 0;
  ASSERT_TRUE(eventually(
      [&] {
        most = std::max(most, running_processes(workers, 3));
        return workers.starts(2).size() == 2 && running_processes(workers, 3) == 3 &&
               !process_running(workers.starts(2)[0]);
      },
      20s));
  EXPECT_LE(most, 4) << "never more than one slot in hand-over";
  EXPECT_TRUE(mon.stop());
}

TEST(ReplacedWorker, ARestartWhileAScaleDownFinishesLeavesTheRetiredSlotRetired) {
  ScriptedWorkers workers("serve", "1.5");
  Monitor mon({30ms, 20ms, 10000ms});
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{1}), (CommandReply{"scale down initiated for 1 workers", true}));
  // The retired worker still finishes: a restart of all restarts the one that remains, and one
  // naming the retired worker is refused.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{std::nullopt, true}),
            (CommandReply{"restart scheduled for 1 workers", true}));
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{1, true}),
            (CommandReply{"Runtime error: Worker 1 is being retired by a scale-down", false}));
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{1}), (CommandReply{"worker count unchanged", true}));
  ASSERT_TRUE(eventually([&] { return mon.ids() == std::vector<std::uint32_t>{0}; }, 10s));
  EXPECT_EQ(workers.starts(1).size(), 1u) << "the retired slot did not come back";
  EXPECT_TRUE(eventually([&] { return workers.starts(0).size() == 2; }));
  EXPECT_TRUE(mon.stop());
}

TEST(Commands, AreTakenAsTheyComeNotAtTheEndOfTheCycle) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon({5000ms, 20ms, 1000ms});
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  for (int i = 0; i < 3; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(mon.command(MasterCommand::ScaleTo{1}), (CommandReply{"worker count unchanged", true}));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  }
  EXPECT_TRUE(mon.stop());
}
