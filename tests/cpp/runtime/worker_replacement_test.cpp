// The master's rules for stopping and replacing workers: each step of a process's end once, the
// replace notice's value, a second shutdown signal, successors that fail, restart commands whose
// spawn fails, and what bounds a replaced worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/config/flat_toml.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/worker_manager.hpp"
#include "runtime/fake_log_socket.hpp"
#include "runtime/monitor_fixture.hpp"
#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;
using mervane::testing::accepts_connections;
using mervane::testing::eventually;
using mervane::testing::Monitor;
using mervane::testing::process_running;
using mervane::testing::ScriptedWorkers;

namespace {

using Signals = std::vector<std::string>;

std::string prefix() { return "[Master " + std::to_string(::getpid()) + "] "; }

// Lines of `logger` that start with `start`.
std::size_t lines_starting(const mervane::testing::FakeLogSocket& logger, const std::string& start) {
  std::size_t n = 0;
  for (const auto& line : logger.messages()) n += line.starts_with(start) ? 1 : 0;
  return n;
}

// How many of the processes the workers started are running now.
int running_processes(const ScriptedWorkers& workers, std::uint32_t slots) {
  int n = 0;
  for (std::uint32_t id = 0; id < slots; ++id) {
    for (pid_t pid : workers.starts(id)) n += process_running(pid) ? 1 : 0;
  }
  return n;
}

std::string reload_file(const ScriptedWorkers& workers) {
  const auto path = workers.dir() / "next.toml";
  std::ofstream(path) << *write_flat_config(default_server_config());
  return path.string();
}

}  // namespace

TEST(Replacement, EachStepOnceAndTheNoticeSaysWhetherASuccessorAccepts) {
  ScriptedWorkers workers("serve", "3");  // each process drains for 3 s after its stop
  Monitor mon({30ms, 20ms, 20000ms});
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; }));
  const pid_t replaced = workers.starts(0)[0], kept = workers.starts(1)[0], retired = workers.starts(2)[0];

  // A graceful restart: the old process hears of it once its successor accepts, which takes the
  // connections still queued on the slot's socket.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(replaced) == Signals{"USR2 1"}; }));
  // A scale-down: nothing takes over the slot's socket, so the worker serves what is queued there.
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{2}), (CommandReply{"scale down initiated for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(retired) == Signals{"USR2 0"}; }));
  const pid_t successor = workers.starts(0)[1];

  // The whole server stops while both still drain: SIGTERM to every process, those finishing
  // after their notice included (they close their idle connections at once), and no more.
  EXPECT_TRUE(mon.stop());
  EXPECT_EQ(workers.signals(replaced), (Signals{"USR2 1", "TERM"}));
  EXPECT_EQ(workers.signals(retired), (Signals{"USR2 0", "TERM"}));
  EXPECT_EQ(workers.signals(successor), Signals{"TERM"});
  EXPECT_EQ(workers.signals(kept), Signals{"TERM"});
  for (pid_t pid : {replaced, kept, retired, successor}) EXPECT_FALSE(process_running(pid));
}

TEST(Replacement, ASecondShutdownSignalKillsEveryProcessRetiringOnesToo) {
  ScriptedWorkers workers("serve", "30");
  Monitor mon(MonitorTiming{30ms, 20ms, 60000ms});  // only the second signal ends the wait
  mon.manager().hurry = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const pid_t old = workers.starts(0)[0];
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(old) == Signals{"USR2 1"}; }));
  const pid_t successor = workers.starts(0)[1];

  std::thread stopping([&] { EXPECT_TRUE(mon.stop()); });
  // The stop reaches both; a stand-in writes down a signal only once it runs, which on a loaded
  // machine may be a while after the master sent it, so the second signal waits for both lines.
  EXPECT_TRUE(eventually([&] {
    return workers.signals(successor) == Signals{"TERM"} && workers.signals(old) == Signals{"USR2 1", "TERM"};
  }));
  const auto second = std::chrono::steady_clock::now();
  mon.manager().hurry->store(true);
  stopping.join();
  EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);
  EXPECT_FALSE(process_running(old)) << "the draining predecessor is killed too";
  EXPECT_FALSE(process_running(successor));
}

// A successor that cannot serve leaves the slot to the process it was to replace.
struct FailedSuccessorRow {
  const char* name;
  const char* mode;   // of the successor
  const char* cause;  // how the log line ends
};
class FailedSuccessor : public ::testing::TestWithParam<FailedSuccessorRow> {};
TEST_P(FailedSuccessor, TheOldWorkerServesOnAndKeepsItsSlot) {
  ScriptedWorkers workers("serve", "0.2");
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  // A successor limit long enough for a stand-in to start on a loaded machine.
  Monitor mon({30ms, 20ms, 1000ms, 60000ms, 3000ms});
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  const std::uint16_t port = bound_port(mon.manager().slots.at(0).listener.get());
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  const pid_t old = workers.starts(0)[0];

  workers.set_mode(0, GetParam().mode);
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() == 2 && !process_running(workers.starts(0)[1]); }, 10s));
  const pid_t successor = workers.starts(0)[1];
  ASSERT_TRUE(eventually([&] { return mon.row(0)->pid == std::optional<std::uint32_t>(old); }));
  mon.a_cycle_passes();
  mon.a_cycle_passes();
  EXPECT_EQ(workers.starts(0).size(), 2u) << "no new attempt, no crash loop";
  EXPECT_TRUE(process_running(old));
  EXPECT_EQ(workers.signals(old), Signals{});
  EXPECT_EQ(mon.row(0)->state, "running");
  EXPECT_EQ(mon.row(0)->restarts, 0u) << "a successor that cannot start is not a crash of the slot";
  EXPECT_TRUE(accepts_connections(port)) << "the slot's socket stays open for the old worker";
  EXPECT_FALSE(mon.done());
  const std::string serves_on = prefix() + "Worker 0 (PID " + std::to_string(old) + ") serves on: its successor (PID " +
                                std::to_string(successor) + ") " + GetParam().cause;
  EXPECT_TRUE(eventually([&] { return logger.count(serves_on) == 1; })) << serves_on;

  // Once the application loads again, the same command replaces it.
  workers.set_mode(0, "serve");
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  EXPECT_TRUE(eventually([&] { return workers.signals(old) == Signals{"USR2 1"} && !process_running(old); }));
  EXPECT_TRUE(mon.stop());
}
INSTANTIATE_TEST_SUITE_P(
    Replacement, FailedSuccessor,
    ::testing::Values(
        FailedSuccessorRow{"reports_an_error", "report",
                           "could not start (exit status: 1): Python import error: No module named nope"},
        FailedSuccessorRow{"ends_before_it_accepts", "crash", "ended before it accepted (exit status: 3)"},
        FailedSuccessorRow{"never_accepts", "unready", "did not accept within 3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replacement, OnceTheOldWorkerIsToldToGoTheSuccessorsCrashesCount) {
  // The old worker drains and no longer serves the slot: a crash of its successor is the slot's,
  // started again and counted towards giving the slot up.
  ScriptedWorkers workers("serve", "8");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const pid_t old = workers.starts(0)[0];
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return workers.signals(old) == Signals{"USR2 1"}; }));
  ASSERT_EQ(::kill(workers.starts(0)[1], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() == 3 && mon.row(0)->restarts == 1; }));
  EXPECT_NE(mon.row(0)->pid, std::optional<std::uint32_t>(old));
  EXPECT_EQ(workers.signals(old), Signals{"USR2 1"});
  EXPECT_TRUE(mon.stop());
}

TEST(Replacement, ARollingRestartStopsAtTheFirstSlotWhoseSuccessorFails) {
  ScriptedWorkers workers("serve", "0.2");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; }));
  workers.set_mode("report");  // the deployed code cannot be imported
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{reload_file(workers), true}),
            (CommandReply{"config reloaded; rolling restart initiated", true}));
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() == 2 && !process_running(workers.starts(0)[1]); }));
  ASSERT_TRUE(eventually([&] { return mon.row(0)->pid == std::optional<std::uint32_t>(workers.starts(0)[0]); }));
  mon.a_cycle_passes();
  mon.a_cycle_passes();
  for (std::uint32_t id : {1u, 2u}) EXPECT_EQ(workers.starts(id).size(), 1u) << "worker " << id << " was replaced";
  for (std::uint32_t id : {0u, 1u, 2u}) {
    EXPECT_TRUE(process_running(workers.starts(id)[0]));
    EXPECT_EQ(workers.signals(workers.starts(id)[0]), Signals{});
  }
  EXPECT_TRUE(mon.stop());
}

TEST(Replacement, SuccessorsThatFailAlikeReportTheirErrorOnce) {
  ScriptedWorkers workers("serve", "0.2");
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon;
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  workers.set_mode("report");
  auto both_serve_on = [&] {
    return lines_starting(logger, prefix() + "Worker 0 (PID " + std::to_string(workers.starts(0)[0]) + ") serves on") ==
               1 &&
           lines_starting(logger, prefix() + "Worker 1 (PID " + std::to_string(workers.starts(1)[0]) + ") serves on") == 1;
  };
  auto reported = [&] {
    return lines_starting(logger, prefix() + "Worker 0 failed to start: Python import error") +
           lines_starting(logger, prefix() + "Worker 1 failed to start: Python import error");
  };
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{std::nullopt, true}),
            (CommandReply{"restart scheduled for 2 workers", true}));
  ASSERT_TRUE(eventually(both_serve_on));
  EXPECT_EQ(reported(), 1u);
  // A new attempt is news: its error is reported again.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  EXPECT_TRUE(eventually([&] { return reported() == 2; }));
  EXPECT_TRUE(mon.stop());
}

// A restart answers once its first successor is spawned: a spawn that fails is its error, and
// nothing is stopped.
struct SpawnFailureRow {
  const char* name;
  decltype(MasterCommand::action) action;
};
class RestartSpawnFailure : public ::testing::TestWithParam<SpawnFailureRow> {};
std::atomic<bool> g_spawn_fails{false};
TEST_P(RestartSpawnFailure, IsTheCommandsErrorAndStopsNothing) {
  ScriptedWorkers workers;
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon;
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  g_spawn_fails = false;
  mon.manager().spawn = [](const std::vector<std::string>& argv, const SpawnOptions& o) -> Result<pid_t> {
    if (g_spawn_fails) return fail(ServerError::io_error(EAGAIN));
    return spawn_process(argv, o);
  };
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  g_spawn_fails = true;
  auto action = GetParam().action;
  if (auto* reload = std::get_if<MasterCommand::ReloadConfig>(&action)) reload->path = reload_file(workers);
  const std::string error = "Runtime error: Failed to spawn worker 0: Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(mon.command(action), (CommandReply{error, false}));
  // Said in the log as well, once: a script may drop the command's error.
  EXPECT_TRUE(eventually([&] { return logger.count(prefix() + error) == 1; }));
  g_spawn_fails = false;
  mon.a_cycle_passes();  // a rolling restart does not go on with the next worker either
  for (std::uint32_t id : {0u, 1u}) {
    ASSERT_EQ(workers.starts(id).size(), 1u);
    EXPECT_TRUE(process_running(workers.starts(id)[0]));
    EXPECT_EQ(workers.signals(workers.starts(id)[0]), Signals{});
    EXPECT_EQ(mon.row(id)->pid, std::optional<std::uint32_t>(workers.starts(id)[0]));
  }
  EXPECT_TRUE(mon.stop());
}
INSTANTIATE_TEST_SUITE_P(
    Replacement, RestartSpawnFailure,
    ::testing::Values(SpawnFailureRow{"graceful_restart", MasterCommand::RestartWorker{std::nullopt, true}},
                      SpawnFailureRow{"restart_at_once", MasterCommand::RestartWorker{std::nullopt, false}},
                      SpawnFailureRow{"reload", MasterCommand::ReloadConfig{"", false}},
                      SpawnFailureRow{"rolling_reload", MasterCommand::ReloadConfig{"", true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replacement, AWorkerItsStopsDeadlineEndedIsLoggedAsForced) {
  ScriptedWorkers workers("forced", "0.1");
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon;
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const StopSummary stop = shutdown_workers(mon.manager(), true);
  EXPECT_EQ(stop.forced, 1u);
  EXPECT_EQ(stop.cut_requests, 3u);
  EXPECT_FALSE(stop.graceful());
  const pid_t pid = workers.starts(0)[0];
  EXPECT_TRUE(eventually([&] {
    return logger.count(prefix() + "Worker 0 (PID " + std::to_string(pid) +
                        ") was forced to exit at the end of its stop's worker_timeout (exit status: 124)") == 1 &&
           logger.count(prefix() + "All workers stopped; 3 requests cut and 1 forced to exit at the end of worker_timeout") ==
               1;
  }));
  EXPECT_EQ(logger.count(prefix() + "\u2713 All workers stopped gracefully"), 0u);
}

// What bounds a replaced worker: the deadline its replace notice starts, one finishing process per
// slot, a rolling restart that hands over one slot at a time, a scale-down that a restart does not
// undo, and commands taken as they come.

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
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{reload_file(workers), true}),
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
