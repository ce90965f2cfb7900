#include "core/runtime/worker_manager.hpp"

#include "core/config/flat_toml.hpp"
#include "core/runtime/listen_socket.hpp"
#include "core/runtime/master_link.hpp"
#include "core/runtime/memory_return.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "runtime/fake_log_socket.hpp"
#include "runtime/monitor_fixture.hpp"
#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;
using mervane::testing::eventually;
using mervane::testing::free_port;
using mervane::testing::Monitor;
using mervane::testing::process_running;
using mervane::testing::quiet_log;
using mervane::testing::ScriptedWorkers;


// The round trip through the worker's own parsing is tested with the command line; here, the form.
TEST(WorkerArguments, ValuesJoinTheirOptionAndSwitchesGiveOneOfTheirForms) {
  ServerConfig c = default_server_config();
  c.strict_http = true;
  c.access_log_format = "";
  c.pythonpath = {"/a", "/b"};
  c.workers = 9;
  const auto a = worker_arguments(c, 7);
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ((std::vector<std::string>(a.begin(), a.begin() + 4)),
            (std::vector<std::string>{"run", "--worker-id", "7", "--worker-mode"}));
  // Demands exactly one occurrence, so an option passed twice fails as well as one left out.
  auto has = [&](const std::string& arg) { return std::count(a.begin(), a.end(), arg) == 1; };
  EXPECT_TRUE(has("--strict-http")) << "strict_http reaches the workers";
  // A switch that is off is passed in its negative form instead of being omitted, which leaves the
  // worker nothing to assume.
  EXPECT_TRUE(has("--no-h2c"));
  EXPECT_TRUE(has("--timeout=30"));
  EXPECT_TRUE(has("--app-module=app"));
  const auto format = std::find(a.begin(), a.end(), "--access-log-format");
  ASSERT_NE(format, a.end()) << "an empty text is still passed, as two words";
  EXPECT_EQ(*(format + 1), "");
  // A list gives one option per entry rather than one joined value.
  EXPECT_TRUE(has("--pythonpath=/a") && has("--pythonpath=/b"));
  for (const std::string& arg : a) {
    // These are compared as prefixes. "--control-" covers a whole family of options, and
    // "--access-log=" keeps its equals sign so that "--access-log-format", which must be present,
    // does not match. "--workers" likewise leaves "--worker-id" alone.
    for (const char* absent : {"--workers", "--control-", "--plugin-auth-token", "--config", "--access-log="}) {
      EXPECT_FALSE(arg.starts_with(absent)) << arg;
    }
  }
}

struct StatusRow {
  const char* name;
  // A status as waitpid() delivers it: the exit code sits in the second byte, so exit 3 is 3 << 8
  // = 768, a terminating signal sits in the low seven bits, and 0x80 marks a core dump.
  int raw;
  const char* text;
  bool planned;  // not a crash: never counted towards giving a worker up
};
class ExitStatus : public ::testing::TestWithParam<StatusRow> {};
TEST_P(ExitStatus, TextAndWhetherItWasPlanned) {
  EXPECT_EQ(exit_status_text(GetParam().raw), GetParam().text);
  EXPECT_EQ(is_planned_exit(GetParam().raw), GetParam().planned);
}
// The last argument names each case after its row; GoogleTest accepts only letters, digits and
// underscores there, which restricts what `name` may hold.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExitStatus,
    ::testing::Values(StatusRow{"exit0", 0, "exit status: 0", true}, StatusRow{"exit3", 3 << 8, "exit status: 3", false},
                      StatusRow{"forced", 124 << 8, "exit status: 124", true},
                      StatusRow{"term", SIGTERM, "signal: 15 (SIGTERM)", true},
                      StatusRow{"kill", SIGKILL, "signal: 9 (SIGKILL)", false},
                      StatusRow{"segv_core", SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcessHandle, CollectedProcessIsNeverSignalledAgain) {
  auto pid = spawn_process({"true"});
  ASSERT_TRUE(pid.has_value());
  ChildProcess child(*pid);
  // An error from try_wait() is turned into "no status yet", so the poll simply goes on until a
  // status is there or the time is up.
  ASSERT_TRUE(eventually([&] { return child.try_wait().value_or(std::nullopt).has_value(); }));
  // The kernel hands out an exit status once only, so this second call and the wait() after it can
  // succeed only from the stored value.
  EXPECT_EQ(*child.try_wait().value(), 0) << "the status is kept";
  EXPECT_EQ(*child.wait(), 0);
  // The pid may now belong to any process: refuse instead of calling kill().
  auto r = child.send_signal(SIGTERM);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno(), ESRCH);
}

TEST(SpawnWorker, MissingProgramFailsAndRecordsNothing) {
  // Built for its directory: the variable that names the worker program is then pointed at a file
  // that does not exist there.
  ScriptedWorkers workers;
  ::setenv("MERVANE_BIN_PATH", (workers.dir() / "missing").c_str(), 1);
  Monitor mon;
  auto r = spawn_worker(mon.manager(), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Runtime error: Failed to spawn worker 0: No such file or directory (os error 2)");
  // A failed spawn must leave neither an entry nor a row, or the table would list a worker that
  // has no process.
  EXPECT_TRUE(mon.manager().workers.empty());
  EXPECT_TRUE(mon.rows().empty());
}

TEST(SpawnWorker, StartFailureStopsWorkersAlreadyStarted) {
  ScriptedWorkers workers;
  Monitor mon;
  // Static so that the lambda can use it without a capture, and reset below because its value
  // would otherwise survive into a repeated run of the test.
  static int calls;
  calls = 0;
  mon.manager().spawn = [](const std::vector<std::string>& argv, const SpawnOptions& o) -> Result<pid_t> {
    // Calls 1 and 2 start workers 0 and 1 for real; call 3 fails for worker 2. Hence the id in the
    // message below and the two entries left in the table.
    if (++calls == 3) return fail(ServerError::io_error(EAGAIN));
    return spawn_process(argv, o);
  };
  auto r = start_workers(mon.manager(), 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Runtime error: Failed to spawn worker 2: Resource temporarily unavailable (os error 11)");
  ASSERT_EQ(mon.manager().workers.size(), 2u);
  for (auto& [id, e] : mon.manager().workers) {
    // A collected child has been waited for, not just signalled, so no zombie remains either.
    EXPECT_TRUE(e.child->collected()) << "worker " << id << " was left running";
  }
}

TEST(SpawnWorker, ThePortAnswersOnlyOnceEveryWorkerOfTheStartIsListed) {
  // A client that connects the moment the port answers must find every worker in the rows the
  // control socket serves: the slots' sockets listen only once all of them are spawned.
  ScriptedWorkers workers;
  Monitor mon;
  static std::vector<int> listening_at_spawn;
  listening_at_spawn.clear();
  // Gets one inner list per spawn, holding only the allocator variables from that worker's
  // environment, so that three starts can be compared with three copies of the expected list.
  static std::vector<std::vector<std::pair<std::string, std::string>>> allocator_at_spawn;
  allocator_at_spawn.clear();
  // The hook runs in the master just before the process is created, which is the moment at which
  // the state of the socket matters. It then spawns as usual, so the rest of the start goes on
  // undisturbed.
  mon.manager().spawn = [](const std::vector<std::string>& argv, const SpawnOptions& o) -> Result<pid_t> {
    allocator_at_spawn.emplace_back();
    for (const auto& [name, value] : o.env) {
      if (name == kMallocTunablesEnv || name == kOperatorTunablesEnv) allocator_at_spawn.back().emplace_back(name, value);
      if (name != kListenFdEnv) continue;
      // Starts at -1 so that a failed getsockopt() is not mistaken for 0, a socket that does not
      // listen.
      int on = -1;
      socklen_t len = sizeof on;
      ::getsockopt(std::stoi(value), SOL_SOCKET, SO_ACCEPTCONN, &on, &len);
      listening_at_spawn.push_back(on);
    }
    return spawn_process(argv, o);
  };
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  EXPECT_EQ(listening_at_spawn, (std::vector<int>{0, 0, 0}));
  // Every worker starts with the allocator's thread cache deepened, and with the master's own
  // setting to put back before its application loads.
  EXPECT_EQ(allocator_at_spawn, decltype(allocator_at_spawn)(3, worker_allocator_env(std::getenv(kMallocTunablesEnv))));
  EXPECT_EQ(mon.rows().size(), 3u);
  // The descriptors looked at here are the master's own, read after start_workers() has returned:
  // the same sockets that gave 0 at each spawn must now give 1.
  for (auto& [id, slot] : mon.manager().slots) {
    int on = 0;
    socklen_t len = sizeof on;
    ::getsockopt(slot.listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len);
    EXPECT_EQ(on, 1) << "slot " << id;
  }
  // Once the server is up, a worker of a scale-up gets a socket that listens already.
  listening_at_spawn.clear();
  // Ids 0 to 2 are taken, so this is a fourth worker. The list was cleared just before and
  // therefore holds this spawn's reading alone.
  ASSERT_TRUE(spawn_worker(mon.manager(), 3));
  EXPECT_EQ(listening_at_spawn, (std::vector<int>{1}));
  // run() was never called, so no loop is there to stop these workers and the test does it
  // directly.
  shutdown_workers(mon.manager(), false);
}

TEST(SpawnWorker, AWorkerThatCannotStartLeavesNoSocketOpenForItsId) {
  // A socket no process holds would take its share of the connections and never answer them.
  Monitor mon;
  mon.manager().spawn = [](const std::vector<std::string>&, const SpawnOptions&) -> Result<pid_t> {
    return fail(ServerError::io_error(EAGAIN));
  };
  ASSERT_FALSE(spawn_worker(mon.manager(), 3).has_value());
  EXPECT_FALSE(mon.manager().slots[3].listener);
}

TEST(Monitor, CrashingWorkerRestartsUnderItsIdUntilTheTenthExit) {
  ScriptedWorkers workers;
  workers.set_mode(0, "crash");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  // Read while worker 0 still has its socket, since giving the worker up closes it and the number
  // could no longer be asked for.
  const std::uint16_t port = bound_port(mon.manager().slots.at(0).listener.get());
  mon.run();
  ASSERT_TRUE(eventually([&] { return mon.row(0) && mon.row(0)->state == "failed"; }));
  // The numbers fit together as one first start plus nine restarts, which makes ten processes and
  // ten crashes. The tenth crash is counted but no start follows it, so the row says 10 and the
  // recorded starts are 10 as well.
  EXPECT_EQ(mon.row(0)->restarts, 10u);
  // Let several more cycles pass: a failed worker is neither started nor counted again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(workers.starts(0).size(), 10u);
  EXPECT_EQ(mon.row(0)->restarts, 10u);
  EXPECT_EQ(mon.row(0)->state, "failed");
  EXPECT_EQ(mon.row(1)->state, "running") << "the other worker goes on";
  // Nothing accepts for a failed worker: its socket is closed rather than left to queue clients.
  EXPECT_FALSE(mervane::testing::accepts_connections(port));
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, WhenEveryWorkerFailsTheLoopEndsNamingTheCause) {
  ScriptedWorkers workers("report");
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon;
  // Set before the workers start, so that the messages of the loop reach the fake socket, where
  // they can be counted.
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  // Nobody asks for a stop here: the loop has to end by itself once no worker is left that could
  // still succeed.
  ASSERT_TRUE(eventually([&] { return mon.done(); }, 20s));
  EXPECT_TRUE(mon.manager().gave_up);
  // No worker ever accepted: the application cannot be loaded, and trying each worker ten times
  // would only make the operator wait for the same error.
  EXPECT_EQ(workers.starts(0).size(), 1u);
  EXPECT_EQ(workers.starts(1).size(), 1u);
  // stop() hands back the result of the loop, so the error that ended it can still be read
  // afterwards.
  auto r = mon.stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Runtime error: All workers failed: Python import error: No module named nope");
  const std::string line = "[Master " + std::to_string(::getpid()) +
                           "] All 2 workers failed, shutting down: Python import error: No module named nope";
  // Polled because the message travels through a socket and may arrive after the loop has ended.
  EXPECT_TRUE(eventually([&] { return logger.count(line) == 1; }));
}

TEST(Monitor, AWorkerThatCouldNotStartWaitsForAnotherToAcceptAndStartsAgainThen) {
  ScriptedWorkers workers;
  workers.set_mode(0, "report");
  workers.set_mode(1, "unready");  // the test says when it accepts
  Monitor mon;
  bool started = false;
  mon.manager().on_ready = [&] { started = true; };
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return mon.row(0) && mon.row(0)->state == "failed"; }));
  // One worker has failed and the other has neither failed nor accepted, so the loop must not yet
  // conclude that the application cannot be loaded.
  EXPECT_FALSE(mon.done()) << "worker 1 may still get past what stopped worker 0";
  EXPECT_FALSE(started);
  // Only worker 1 is left alive, and its start is now recorded, which the lookup of its pid below
  // relies on.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  // Worker 1 says it accepts: the server is up, and worker 0 gets its next try.
  workers.set_mode(0, "serve");
  // The test speaks for worker 1: it sends the datagram "ready <pid>" into the workers' end of the
  // notice channel, and the pid tells the master which process is meant.
  const std::string ready = "ready " + std::to_string(workers.starts(1)[0]);
  ASSERT_EQ(::send(mon.manager().notices->worker_end(), ready.data(), ready.size(), 0), ssize_t(ready.size()));
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  // One start that failed and one after worker 1 accepted; there were no tries in between.
  EXPECT_EQ(workers.starts(0).size(), 2u);
  EXPECT_EQ(mon.row(0)->state, "running");
  EXPECT_TRUE(started);
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, PlannedExitsAreNotCrashes) {
  // A worker that keeps reaching its request limit exits 0 every time: it is started again for as
  // long as the server runs, and none of these exits counts towards giving it up.
  ScriptedWorkers workers("recycle", "0.02");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  // Fourteen starts mean at least thirteen exits, more than the ten after which a crashing worker
  // is given up.
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() >= 14; }, 10s));
  ASSERT_TRUE(mon.row(0));
  EXPECT_NE(mon.row(0)->state, "failed");
  EXPECT_EQ(mon.row(0)->restarts, 0u);
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, CrashesFarApartNeverAddUpToGivingUp) {
  // Each process crashes after 0.25 s; a crash window of 0.2 s makes every crash the first of a
  // new run, so the worker is never given up, while its row still counts every crash.
  ScriptedWorkers workers("crash-late", "0.25");
  // The last value is the crash window. Each process lives for 250 ms, longer than the 200 ms
  // window, so two crashes in a row never fall into the same one.
  Monitor mon({30ms, 20ms, 1000ms, 200ms});
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  // Waits for one crash more than the limit: had the crashes been added up, the worker would have
  // been given up before the row could get this far.
  ASSERT_TRUE(eventually([&] { return mon.row(0) && mon.row(0)->restarts >= kMaxWorkerRestarts + 1; }, 15s));
  EXPECT_NE(mon.row(0)->state, "failed");
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, ARetiringWorkerServesUntilItsSuccessorIsReady) {
  // Every process says it is ready, then that it is retiring, and would serve on for 30 s: the
  // master starts each successor on the announcement and stops the predecessor (SIGTERM) only once
  // the successor says it is ready, so the slot always has a process that accepts.
  ScriptedWorkers workers("retire", "30");
  Monitor mon({200ms, 20ms, 2000ms});
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  // Three starts show that the hand-over repeats: the first successor was accepted as ready,
  // announced its own retirement and got a successor in turn.
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() >= 3; }));
  const pid_t first = workers.starts(0)[0];
  EXPECT_TRUE(eventually([&] { return !process_running(first); })) << "stopped once its successor was ready";
  // A planned hand-over is no crash, so the count stays at zero however many processes the slot
  // goes through.
  EXPECT_EQ(mon.row(0)->restarts, 0u);
  EXPECT_EQ(mon.row(0)->state, "running");
  EXPECT_TRUE(mon.stop());
  for (pid_t pid : workers.starts(0)) EXPECT_FALSE(process_running(pid)) << "the shutdown stops retiring workers too";
}

TEST(WorkerNotice, Datagrams) {
  // An empty `notice` marks a datagram that must be refused. The count of a cut notice is an
  // unsigned 64-bit number: 18446744073709551615 is the largest that fits, and one more is refused
  // instead of wrapping round to 0. A sign is refused even in "+3", and so are trailing words.
  struct Row {
    const char* datagram;
    std::optional<WorkerNotice> notice;
  } rows[] = {
      {"ready 42", WorkerNotice{WorkerNotice::Kind::Ready, 42, ""}},
      {"retiring 42", WorkerNotice{WorkerNotice::Kind::Retiring, 42, ""}},
      {"failed 42 Python import error: x", WorkerNotice{WorkerNotice::Kind::Failed, 42, "Python import error: x"}},
      {"failed 42 ", WorkerNotice{WorkerNotice::Kind::Failed, 42, ""}},
      {"retiring 42 now", std::nullopt},
      {"retiring -1", std::nullopt},
      {"failed 42", std::nullopt},
      {"cut 42 3", WorkerNotice{WorkerNotice::Kind::Cut, 42, "", 3}},
      {"cut 42 18446744073709551615", WorkerNotice{WorkerNotice::Kind::Cut, 42, "", 18446744073709551615u}},
      {"cut 42", std::nullopt},
      {"cut 42 ", std::nullopt},
      {"cut 42 3 more", std::nullopt},
      {"cut 42 -3", std::nullopt},
      {"cut 42 +3", std::nullopt},
      {"cut 42 18446744073709551616", std::nullopt},
      {"hello 42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.datagram);
    EXPECT_EQ(parse_worker_notice(r.datagram), r.notice);
    // An accepted datagram must encode back to the same bytes, so the parser and the encoder
    // cannot drift apart unnoticed.
    if (r.notice) {
      EXPECT_EQ(encode_worker_notice(*r.notice), r.datagram);
    }
  }
  // "failed 1 " takes 9 bytes, and of the 20000 bytes of text 16384 are kept.
  EXPECT_EQ(encode_worker_notice({WorkerNotice::Kind::Failed, 1, std::string(20000, 'x')}).size(), 16384u + 9u)
      << "a long error is cut";
}

TEST(Monitor, KilledWorkerComesBackUnderItsId) {
  ScriptedWorkers workers;
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  // Waits until both starts are recorded: a process killed before its script ran would be missing
  // from starts(1) below.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  const pid_t first = static_cast<pid_t>(*mon.row(1)->pid);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The new pid has to be part of the condition, since the row goes on saying "running" for the
  // old process until the master notices its death.
  ASSERT_TRUE(eventually([&] { return mon.row(1) && mon.row(1)->pid != std::uint32_t(first) && mon.row(1)->state == "running"; }));
  const pid_t second = static_cast<pid_t>(*mon.row(1)->pid);
  // The row is up from the spawn on; the stand-in records its start only once its script runs.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  // SIGKILL from outside is not a planned exit, so it counts as one crash, and only for the worker
  // it hit.
  EXPECT_EQ(mon.row(1)->restarts, 1u);
  EXPECT_EQ(mon.row(0)->restarts, 0u);
  EXPECT_EQ(workers.starts(1), (std::vector<pid_t>{first, second}))
      << "worker 1 was started exactly twice, the second time as the process in its row";
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, ScaleUpFillsGapsAndScaleDownRetiresHighestIds) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon;
  // Leaves id 2 free on purpose, so that the scale-up has a gap to fill.
  for (std::uint32_t id : {0u, 1u, 3u}) ASSERT_TRUE(spawn_worker(mon.manager(), id));
  mon.run();

  // What counts is the number of workers, not the highest id: 0, 1 and 3 are already three.
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{3}), (CommandReply{"worker count unchanged", true}));
  // Answered once the first new worker is started; the others follow.
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{5}), (CommandReply{"scaled up by 2 workers", true}));
  // The two new workers take the free id 2 first and then 4, the next one after the highest.
  EXPECT_TRUE(eventually([&] { return mon.ids() == std::vector<std::uint32_t>{0, 1, 2, 3, 4}; }));
  // A stand-in told to stop before its script has run dies without recording its start.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 5; }));

  // The four highest ids go and 0 stays. Their rows disappear, unlike those of a shutdown, which
  // remain as "stopped".
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{1}), (CommandReply{"scale down initiated for 4 workers", true}));
  ASSERT_TRUE(eventually([&] { return mon.ids() == std::vector<std::uint32_t>{0}; }));
  EXPECT_EQ(workers.starts(1).size(), 1u) << "a retired worker is not started again";

  // Zero is a valid target: the table becomes empty, yet the loop goes on and can scale up again,
  // as the next command shows.
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{0}), (CommandReply{"scale down initiated for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return mon.rows().empty(); }));
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{2}), (CommandReply{"scaled up by 2 workers", true}));
  ASSERT_TRUE(eventually([&] { return mon.rows().size() == 2; }));
  // A worker started anew under a used id begins with a fresh count.
  EXPECT_EQ(mon.row(0)->restarts, 0u);
  EXPECT_EQ(mon.row(1)->restarts, 0u);

  // 257 is the first target above the bound, and ~0 is the largest 64-bit value, so the bound has
  // to be checked before the target takes part in any sum or is narrowed to a worker id.
  for (std::uint64_t target : {std::uint64_t{257}, ~std::uint64_t{0}}) {
    EXPECT_EQ(mon.command(MasterCommand::ScaleTo{target}),
              (CommandReply{"Runtime error: Cannot scale to " + std::to_string(target) +
                                " workers: at most 256 (configure `workers` for more)",
                            false}));
  }
  EXPECT_EQ(mon.rows().size(), 2u) << "a target above the bound starts nothing";
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, RestartCommands) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; }));

  // Not graceful: SIGKILL; the worker comes back under its id, its restart count untouched.
  const auto before = *mon.row(1)->pid;
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{1, false}), (CommandReply{"restart scheduled for 1 workers", true}));
  // Both parts are needed: the pid shows that the process was replaced, the state that its
  // successor is in place.
  ASSERT_TRUE(eventually([&] { return mon.row(1)->pid != before && mon.row(1)->state == "running"; }));
  // The exit by SIGKILL would count as a crash by its status alone; it does not here because the
  // restart was asked for.
  EXPECT_EQ(mon.row(1)->restarts, 0u);
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; })) << "the new worker 1 is up before it is restarted";

  // An unknown id is no error: the command succeeds and reports that it applies to no worker.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{42, true}), (CommandReply{"restart scheduled for 0 workers", true}));
  // No id means every worker.
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{std::nullopt, true}),
            (CommandReply{"restart scheduled for 3 workers", true}));
  ASSERT_TRUE(eventually([&] {
    // Worker 1 has been started three times, at first, by the forced restart and now; the other
    // two have skipped the forced one. Three alive in total means that the predecessors are gone
    // as well.
    return workers.starts(0).size() == 2 && workers.starts(1).size() == 3 && workers.starts(2).size() == 2 &&
           workers.alive() == 3;
  }));
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, RestartRequestRevivesAFailedWorker) {
  ScriptedWorkers workers;
  workers.set_mode(0, "crash");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return mon.row(0) && mon.row(0)->state == "failed"; }));
  // Changed before the command, so that the process it starts already finds the new mode.
  workers.set_mode(0, "serve");
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return mon.row(0)->state == "running" && workers.alive() == 2; }));
  // Ten starts that crashed and the one that was asked for.
  EXPECT_EQ(workers.starts(0).size(), 11u);
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, AGracefulRestartKeepsTheWorkerAcceptingUntilItsSuccessorDoes) {
  ScriptedWorkers workers("unready");  // the test says when a process accepts
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const pid_t old = workers.starts(0)[0];
  EXPECT_EQ(mon.command(MasterCommand::RestartWorker{0, true}), (CommandReply{"restart scheduled for 1 workers", true}));
  // Two processes for one slot: the old one still accepts, the new one has not said that it does.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; })) << "the successor starts beside it";
  const pid_t successor = workers.starts(0)[1];
  // The row names the successor from its spawn on, even while the old process still does the
  // serving.
  EXPECT_EQ(mon.row(0)->pid, std::optional<std::uint32_t>(successor));
  EXPECT_FALSE(workers.stopping(old)) << "it accepts until the successor does";
  const std::string ready = "ready " + std::to_string(successor);
  ASSERT_EQ(::send(mon.manager().notices->worker_end(), ready.data(), ready.size(), 0), ssize_t(ready.size()));
  // Only the notice sent above allows this step: the old process is first told to stop and then
  // goes away.
  EXPECT_TRUE(eventually([&] { return workers.stopping(old) && !process_running(old); }));
  EXPECT_EQ(mon.row(0)->restarts, 0u);
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, AShutdownIsAnsweredBeforeTheDrainAndCommandsDuringItAreAnswered) {
  ScriptedWorkers workers("serve", "3");  // each worker drains for 3 s after SIGTERM
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(mon.command(MasterCommand::Shutdown{true}), (CommandReply{"shutdown initiated", true}));
  // The limit of 2 s lies below the 3 s drain, so an answer held back until the worker had gone
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "the answer does not wait for the drain";
  // Shows that the drain is still under way, so the two commands that follow really arrive in the
  // middle of it.
  EXPECT_TRUE(process_running(workers.starts(0)[0]));
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{4}), (CommandReply{"Runtime error: The server is shutting down", false}));
  // Asking twice is harmless: the second request gets the answer of the first, whereas a scale-up
  // at this point is refused.
  EXPECT_EQ(mon.command(MasterCommand::Shutdown{true}), (CommandReply{"shutdown initiated", true}));
  EXPECT_TRUE(mon.stop());
  EXPECT_FALSE(process_running(workers.starts(0)[0]));
}

TEST(Monitor, ShutdownCommandStopsEveryWorkerAndEndsTheLoop) {
  ScriptedWorkers workers;
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  EXPECT_EQ(mon.command(MasterCommand::Shutdown{true}), (CommandReply{"shutdown initiated", true}));
  EXPECT_TRUE(mon.stop());
  for (std::uint32_t id : {0u, 1u}) {
    for (pid_t pid : workers.starts(id)) EXPECT_FALSE(process_running(pid));
    EXPECT_EQ(workers.starts(id).size(), 1u) << "nothing is restarted during shutdown";
  }
  // The rows outlive their processes, so the final state of each worker can still be read after
  // the loop has ended.
  for (const auto& r : mon.rows()) EXPECT_EQ(r.state, "stopped");
}

// Workers that ignore SIGTERM stand for workers whose requests never end: a graceful stop gives
// them worker_timeout (and kExitMargin), or less once `hurry` is set, then kills them.
struct GracefulRow {
  const char* name;
  bool hurry;
  // Limits for the time the stop takes: the lower one shows that the workers were given their
  // time, the upper one that the kill came without further delay.
  std::chrono::milliseconds at_least, below;
};
class GracefulLimit : public ::testing::TestWithParam<GracefulRow> {};
TEST_P(GracefulLimit, WorkersStillRunningAreKilled) {
  ScriptedWorkers workers("ignore-term");
  Monitor mon(MonitorTiming{});  // production clocks
  // The lambda is called on the spot to build the configuration in a single expression. It goes in
  // before start_workers(), with worker_timeout at 1 s to keep the test short.
  mon.manager().config->replace([] {
    ServerConfig c = default_server_config();
    c.port = 0;
    c.worker_timeout = 1;
    return c;
  }());
  // The test provides the flag itself, as no signal handling runs here that would set it.
  mon.manager().hurry = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  std::thread second_signal;
  if (GetParam().hurry) {
    // Needs its own thread because shutdown_workers() blocks this one. The flag goes up 300 ms
    // after the thread starts, while the stop is still waiting for the workers.
    second_signal = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      mon.manager().hurry->store(true);
    });
  }
  const auto begin = std::chrono::steady_clock::now();
  shutdown_workers(mon.manager(), true);
  const auto took = std::chrono::steady_clock::now() - begin;
  // A std::thread that is still joinable when destroyed ends the whole program, and the case
  // without `hurry` never starts one.
  if (second_signal.joinable()) second_signal.join();
  EXPECT_GE(took, GetParam().at_least);
  EXPECT_LT(took, GetParam().below);
  EXPECT_TRUE(mon.manager().shutdown->load());
  for (auto& [id, e] : mon.manager().workers) {
    EXPECT_TRUE(e.child->collected());
    // SIGTERM is ignored by these workers, so SIGKILL must be what ended them.
    EXPECT_EQ(exit_status_text(*e.child->status()), "signal: 9 (SIGKILL)");
  }
  for (const auto& r : mon.rows()) EXPECT_EQ(r.state, "stopped");
}
// The first case has to wait for the full second plus the margin. The second one may end as soon
// as the flag is set at about 300 ms and must be done within 1.5 s.
INSTANTIATE_TEST_SUITE_P(Shutdown, GracefulLimit,
                         ::testing::Values(GracefulRow{"worker_timeout", false, 1s + kExitMargin, 4500ms},
                                           GracefulRow{"second_signal", true, 300ms, 1500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Shutdown, NotGracefulKillsAtOnceAndRunsTwiceSafely) {
  ScriptedWorkers workers("ignore-term");
  Monitor mon(MonitorTiming{});
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  const auto begin = std::chrono::steady_clock::now();
  const StopSummary first = shutdown_workers(mon.manager(), false);
  // These workers ignore SIGTERM, so a stop that waited for them politely would have nothing to
  // show for it; the limit leaves room only for an immediate kill.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(first.killed);
  EXPECT_FALSE(first.graceful());
  for (auto& [id, e] : mon.manager().workers) EXPECT_TRUE(e.child->collected());
  // A second call (the monitor loop stops the workers, then the master's end asks again)
  // signals nobody, does not wait and says what the first one did.
  const StopSummary second = shutdown_workers(mon.manager(), true);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(second.killed);
}

TEST(Shutdown, EmptyTableReturnsAtOnce) {
  Monitor mon(MonitorTiming{});
  const auto begin = std::chrono::steady_clock::now();
  shutdown_workers(mon.manager(), true);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms);
  // The flag is raised even when there is nothing to stop.
  EXPECT_TRUE(mon.manager().shutdown->load());
}

TEST(Monitor, RollingRestartKeepsEveryWorkerServingAndReplacesOneAfterAnother) {
  ScriptedWorkers workers("serve", "0.15");  // each worker drains for a while after SIGTERM
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 3));
  ASSERT_TRUE(eventually([&] { return workers.alive() == 3; }));
  // Filled before run(), so that the test does not touch the queue while the loop is working
  // through it.
  mon.manager().rolling_queue = {0, 1, 2};  // what a rolling reload queues
  mon.run();
  // A process serves from its start until it is told to stop: a successor says it accepts only
  // once it serves, and its predecessor is stopped only then.
  int fewest = 3;
  ASSERT_TRUE(eventually([&] {
    // Samples the number of live processes on every poll and keeps the lowest, so that a gap
    // during the replacement counts even if it has closed again by the end.
    fewest = std::min(fewest, workers.alive());
    // Six starts alone are not the end: the predecessor of worker 2 may still be draining, so its
    // exit is awaited too.
    return workers.starts(0).size() == 2 && workers.starts(1).size() == 2 && workers.starts(2).size() == 2 &&
           workers.alive() == 3 && !process_running(workers.starts(2)[0]);
  }));
  EXPECT_EQ(fewest, 3) << "the port is served by every slot throughout";
  // One at a time, in id order: each worker's successor accepted before the next one started.
  const auto order = workers.start_order();  // the first three started together, in any order
  ASSERT_EQ(order.size(), 6u);
  // The first three entries are the original starts; the replacements begin at index 3.
  EXPECT_EQ(std::vector<std::uint32_t>(order.begin() + 3, order.end()), (std::vector<std::uint32_t>{0, 1, 2}));
  for (std::uint32_t id : {0u, 1u, 2u}) EXPECT_EQ(mon.row(id)->restarts, 0u);
  EXPECT_TRUE(mon.stop());
}

namespace {
// The temporary stream is closed at the end of its statement, so the file is complete before the
// path is returned and a command can name it.
std::string write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path.string();
}
}  // namespace

TEST(Monitor, ReloadRefusalsLeaveConfigurationAndWorkersAlone) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ServerConfig invalid = default_server_config();
  // The text written from this configuration is well-formed, so the refusal has to come from
  // validation. With the other two rows, each stage of a reload fails once: reading, parsing and
  // validating.
  invalid.worker_class = WorkerClass::Async;  // WSGI needs the sync worker class
  struct Row {
    std::string path;
    // Only the beginning is compared, because what follows may hold details of the parser or the
    // validator.
    std::string reply_starts_with;
  } rows[] = {
      {(workers.dir() / "missing.toml").string(),
       "Configuration error: Failed to read config: No such file or directory (os error 2)"},
      {write_file(workers.dir() / "sectioned.toml", "[server]\nhost = \"0.0.0.0\"\n"), "Configuration error: Invalid TOML: "},
      {write_file(workers.dir() / "invalid.toml", *write_flat_config(invalid)),
       "Invalid configuration: WSGI Interface requires sync worker class"},
  };
  // Copied before the first refusal, so that a change made by any of the three reloads shows up in
  // the comparison.
  const ServerConfig before = mon.manager().config->copy();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto reply = mon.command(MasterCommand::ReloadConfig{row.path, true});
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.message.starts_with(row.reply_starts_with)) << reply.message;
  }
  // Gives the loop time for more cycles, in which a restart queued by mistake would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mon.manager().config->copy(), before);
  EXPECT_EQ(workers.start_order().size(), 2u) << "no worker was restarted";
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, ReloadReplacesTheConfigurationAndRestartsWorkers) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ServerConfig next = default_server_config();
  const std::uint16_t first_port = free_port();
  next.port = first_port;
  const auto path = write_file(workers.dir() / "next.toml", *write_flat_config(next));
  // A stand-in told to stop before its script has run dies without recording its start.
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));

  // Each slot has been replaced `n` times over, by processes that carry `port`, and only the
  // latest of them is left.
  auto replaced = [&](std::size_t n, std::uint16_t port) {
    for (std::uint32_t id : {0u, 1u}) {
      const auto pids = workers.starts(id);
      // After n replacements a slot has n + 1 starts. The space after the port number keeps one
      // port from matching the beginning of a longer one, such as 5000 in 50001.
      if (pids.size() != n + 1 || workers.args(id).find("--port=" + std::to_string(port) + " ") == std::string::npos)
        return false;
      // The first n processes have to be gone; only the last one may still run.
      for (std::size_t i = 0; i < n; ++i) {
        if (process_running(pids[i])) return false;
      }
    }
    return workers.alive() == 2;
  };
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{path, true}),
            (CommandReply{"config reloaded; rolling restart initiated", true}));
  // The path given with the command becomes part of the configuration in use.
  EXPECT_EQ(mon.manager().config->read([](const ServerConfig& c) { return c.config_path; }), path);
  // The first round must be over before the second begins, or the counts of the two would mix.
  ASSERT_TRUE(eventually([&] { return replaced(1, first_port); }));

  const std::uint16_t second_port = free_port();
  // A different port lets the arguments show that the second round read the file again.
  next.port = second_port;
  write_file(workers.dir() / "next.toml", *write_flat_config(next));
  // Without the rolling flag the reply differs, but the end is the same: two latest processes that
  // carry the new port.
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{path, false}), (CommandReply{"config reloaded; restart initiated", true}));
  ASSERT_TRUE(eventually([&] { return replaced(2, second_port); }));
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, ScalingDownAFailedWorkerRemovesItsRow) {
  ScriptedWorkers workers("serve", "0");
  workers.set_mode(1, "crash");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return mon.row(1) && mon.row(1)->state == "failed"; }));
  // Worker 1 has no process any more, so no exit will come along to have its row removed; the
  // scale-down has to do that itself.
  EXPECT_EQ(mon.command(MasterCommand::ScaleTo{1}), (CommandReply{"scale down initiated for 1 workers", true}));
  ASSERT_TRUE(eventually([&] { return mon.ids() == std::vector<std::uint32_t>{0}; }))
      << "the failed row must not stay \"stopping\"";

  // Nothing is left stopping, so a rolling reload goes through.
  const auto path = write_file(workers.dir() / "next.toml", *write_flat_config(default_server_config()));
  EXPECT_EQ(mon.command(MasterCommand::ReloadConfig{path, true}),
            (CommandReply{"config reloaded; rolling restart initiated", true}));
  // The surviving worker is replaced once, which proves that the reload was carried out and not
  // just accepted.
  ASSERT_TRUE(eventually([&] { return workers.starts(0).size() == 2 && workers.alive() == 1; }));
  EXPECT_TRUE(mon.stop());
}

TEST(Monitor, LogsTheLifecycleOfAWorker) {
  ScriptedWorkers workers;
  mervane::testing::FakeLogSocket logger((workers.dir() / "log.sock").string());
  ASSERT_TRUE(logger.ok());
  Monitor mon;
  mon.manager().log = make_log_handle(new_log_client(logger.path()), std::nullopt, false, true, LogLevel::Info);
  const std::string p = "[Master " + std::to_string(::getpid()) + "] ";
  ASSERT_TRUE(start_workers(mon.manager(), 2));
  mon.run();
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  const pid_t first = workers.starts(0)[0];
  // Switched before the kill, so that the successor and those after it crash. The SIGKILL is then
  // the first of the ten counted exits and the script accounts for the other nine.
  workers.set_mode(0, "crash");
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return mon.row(0) && mon.row(0)->state == "failed"; }));
  std::this_thread::sleep_for(150ms);  // more cycles: the failed worker is not reported again
  EXPECT_TRUE(mon.stop());

  const std::string give_up = p + "Worker 0 has crashed too many times, not restarting";
  // Waited for before the counting starts, as this message belongs to the end of the shutdown and
  // the others come before it.
  ASSERT_TRUE(eventually([&] { return logger.count(p + "\u2713 All workers stopped gracefully") > 0; }));
  EXPECT_EQ(logger.count(p + "Spawned worker 0 with PID " + std::to_string(first)), 1u);
  EXPECT_EQ(logger.count(p + "Worker 0 (PID " + std::to_string(first) + ") exited with status: signal: 9 (SIGKILL)"), 1u);
  EXPECT_EQ(logger.count(p + "Restarting worker 0 (restart #1)"), 1u);
  // Nine restarts are the most there can be: the tenth exit leads to giving up instead.
  EXPECT_EQ(logger.count(p + "Restarting worker 0 (restart #9)"), 1u);
  // Index 9 is the tenth and last process, whose exit still has to be logged although no restart
  // follows it.
  EXPECT_EQ(logger.count(p + "Worker 0 (PID " + std::to_string(workers.starts(0)[9]) + ") exited with status: exit status: 3"), 1u);
  EXPECT_EQ(logger.count(give_up), 1u);
  EXPECT_EQ(logger.count(p + "Starting worker monitoring loop"), 1u);
  // The count includes worker 0, which has been given up but still has its entry.
  EXPECT_EQ(logger.count(p + "Shutting down 2 workers (graceful: true)"), 1u);
}

TEST(Monitor, AScaleUpAfterAShutdownInTheSameBatchStartsNothing) {
  ScriptedWorkers workers("serve", "0");
  Monitor mon;
  ASSERT_TRUE(start_workers(mon.manager(), 1));
  auto [shutdown_tx, shutdown_rx] = make_reply_channel();
  auto [scale_tx, scale_rx] = make_reply_channel();
  // Both commands are queued before the loop runs, so it finds them together, with the shutdown
  // first.
  mon.manager().commands->push(MasterCommand{MasterCommand::Shutdown{true}, std::move(shutdown_tx)});
  mon.manager().commands->push(MasterCommand{MasterCommand::ScaleTo{3}, std::move(scale_tx)});
  mon.run();
  EXPECT_EQ(shutdown_rx.wait_for(10s), (CommandReply{"shutdown initiated", true}));
  // Unlike a command sent during the drain, this one is not refused: it succeeds but starts
  // nothing.
  EXPECT_EQ(scale_rx.wait_for(10s), (CommandReply{"scaled up by 0 workers", true}));
  EXPECT_TRUE(mon.stop());
  // Only the original worker is in the table, so the scale-up added no entry that would need
  // stopping.
  ASSERT_EQ(mon.manager().workers.size(), 1u);
  for (auto& [id, e] : mon.manager().workers) {
    EXPECT_TRUE(e.child->collected()) << "worker " << id << " outlived the shutdown";
  }
}
