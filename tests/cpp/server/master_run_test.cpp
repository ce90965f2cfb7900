/*
 * Runs a master over scripted worker processes inside the test process and steers it with real
 * signals. A test sends them to its own pid, or to a worker's pid, and then polls until the master
 * has reacted, as nothing tells it directly. The master runs on a thread of its own, so the test
 * body can watch it meanwhile. ScriptedWorkers is declared before the master, so it outlives it
 * when both go out of scope.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "core/server/server.hpp"
#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;
using mervane::testing::eventually;
using mervane::testing::process_running;
using mervane::testing::ScriptedWorkers;

namespace {

// Runs a master of `n` scripted workers on a thread of the test process.
class MasterThread {
 public:
  explicit MasterThread(std::uint64_t n, MonitorTiming timing = MonitorTiming{50ms, 20ms, 2000ms}) {
    ServerConfig c = default_server_config();
    c.workers = n;
    c.port = mervane::testing::free_port();
    auto s = new_master_server(std::move(c));
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_.timing = timing;
    // The thread uses `this`, so the object must stay where it is until the join. It starts in the
    // constructor's body, once all members exist, and writes result_ before done_, so a true
    // done() means the result is there.
    thread_ = std::thread([this] {
      result_ = run_server(server_);
      done_ = true;
    });
  }
  // An ASSERT that fails returns from the test with the master still running. The shared flag then
  // asks it to stop, and the join is needed because destroying a joinable std::thread ends the
  // process. After join() nothing is left to do here.
  ~MasterThread() {
    if (thread_.joinable()) {
      server_.shutdown->store(true);
      thread_.join();
    }
  }
  bool done() const { return done_; }
  // Blocks until the run has ended and may be called once, as a second join throws. Reading
  // result_ after it needs no lock.
  Result<void> join() {
    thread_.join();
    return result_;
  }

 private:
  Server server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Result<void> result_;
};

}  // namespace

class MasterSignal : public ::testing::TestWithParam<int> {};

TEST_P(MasterSignal, StopsTheMasterAndItsWorkers) {
  ScriptedWorkers workers;
  MasterThread master(2);
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));

  // SIGHUP and SIGUSR1 are only logged.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  // A stop that must not happen cannot be polled for, so a wrong one gets 200 ms to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(master.done());
  EXPECT_EQ(workers.alive(), 2);

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(eventually([&] { return master.done(); }, 5s));
  // Workers that end on TERM are not waited for the 5 s a worker that ignores it is given (a
  // loaded machine can take a second or two to run the scripted workers' ends).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  EXPECT_TRUE(master.join());
  for (std::uint32_t id : {0u, 1u}) {
    ASSERT_EQ(workers.starts(id).size(), 1u);
    EXPECT_FALSE(process_running(workers.starts(id)[0]));
    // Compares the whole list, so a second TERM to the same worker fails here too.
    EXPECT_EQ(workers.signals(workers.starts(id)[0]), std::vector<std::string>{"TERM"}) << "one stop each";
  }
  // The process's own handling of the signal is back once the master has ended.
  struct sigaction now {};
  ::sigaction(GetParam(), nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_P(MasterSignal, ASecondOneEndsTheWorkersDrainAtOnce) {
  ScriptedWorkers workers("ignore-term");  // requests that would run for the whole worker_timeout
  MasterThread master(2, MonitorTiming{50ms, 20ms, 60000ms});
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  // The second signal waits until both workers are stopping, since two equal signals that are
  // pending together are delivered as one.
  ASSERT_TRUE(eventually([&] {
    return workers.stopping(workers.starts(0)[0]) && workers.stopping(workers.starts(1)[0]);
  }));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  ASSERT_TRUE(eventually([&] { return master.done(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - second, 3s);
  EXPECT_TRUE(master.join());
  for (std::uint32_t id : {0u, 1u}) EXPECT_FALSE(process_running(workers.starts(id)[0]));
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, MasterSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(MasterRun, WorkerThatCannotBeStartedAgainEndsTheRunWithAnError) {
  ScriptedWorkers workers;
  MasterThread master(2);
  ASSERT_TRUE(eventually([&] { return workers.alive() == 2; }));
  // The running workers are not touched by the rename, but the next start finds no file and fails
  // with error 2.
  std::filesystem::rename(workers.dir() / "worker.sh", workers.dir() / "gone.sh");
  ASSERT_EQ(::kill(workers.starts(0)[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return master.done(); }, 5s));
  auto r = master.join();
  ASSERT_FALSE(r.has_value()) << "a master that lost a worker must not report success";
  EXPECT_EQ(r.error().to_string(), "Runtime error: Failed to spawn worker 0: No such file or directory (os error 2)");
  EXPECT_FALSE(process_running(workers.starts(1)[0])) << "the other worker was stopped";
}

TEST(MasterRun, StartFailureReturnsTheSpawnError) {
  ScriptedWorkers workers;
  ::setenv("MERVANE_BIN_PATH", (workers.dir() / "missing").c_str(), 1);
  ServerConfig c = default_server_config();
  c.workers = 2;
  c.port = mervane::testing::free_port();
  // Called on the test's own thread, as the first failed spawn makes it return.
  auto r = run_master(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Runtime error: Failed to spawn worker 0: No such file or directory (os error 2)");
}
