#include "core/runtime/logger_supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;
using mervane::testing::eventually;
using mervane::testing::process_running;

namespace {

constexpr LoggerSupervisorTiming kQuick{.poll = 10ms, .first_pause = 40ms, .longest_pause = 80ms, .settled = 60s};

// Counts the lines of `text` that hold `part`.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LoggerSupervisor, AKilledDaemonIsReportedAndReplacedAndTheLastOneOutlivesTheSupervisor) {
  pid_t last = -1;
  ::testing::internal::CaptureStderr();
  {
    LoggerSupervisor keeper({"sleep", "30"}, SpawnOptions{}, 4242, nullptr, kQuick);
    const pid_t first = keeper.pid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return keeper.pid() > 0 && keeper.pid() != first; }));
    last = keeper.pid();
    EXPECT_FALSE(process_running(first)) << "the dead daemon was reaped";
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Master 4242] Logger daemon (PID "), std::string::npos) << err;
  EXPECT_NE(err.find(") exited with signal: 9 (SIGKILL); starting a new one in 40 ms\n"), std::string::npos) << err;
  // The master's end does not stop its daemon: the daemon ends by itself, after writing out.
  EXPECT_TRUE(process_running(last));
  ::kill(last, SIGKILL);
  ::waitpid(last, nullptr, 0);
}

TEST(LoggerSupervisor, ADaemonThatCannotRunIsRetriedAfterGrowingPauses) {
  // Each start of the quickly exiting daemon leaves a line in `starts`: the test waits for the
  // third start rather than for a time a loaded machine may not keep.
  char dir_template[] = "/tmp/mv-supervisor-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string starts = dir + "/starts";
  auto start_count = [&] {
    std::ifstream in(starts);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  const auto begun = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  {
    LoggerSupervisor quick_exit({"sh", "-c", "echo >> " + starts + "; exit 1"}, SpawnOptions{}, 1, nullptr, kQuick);
    LoggerSupervisor missing({"/nonexistent/mervane-daemon"}, SpawnOptions{}, 2, nullptr, kQuick);
    EXPECT_TRUE(eventually([&] { return start_count() >= 3; }, 20s));
  }
  const auto elapsed = std::chrono::steady_clock::now() - begun;
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(dir);
  EXPECT_NE(err.find("exited with exit status: 1; starting a new one in 40 ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find("exited with exit status: 1; starting a new one in 80 ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[Master 2] Logger daemon could not be started: "), std::string::npos) << err;
  // Paused, not spinning: at most one line per pause of at least 40 ms, and the first at once.
  const std::size_t most = static_cast<std::size_t>(elapsed / 40ms) + 2;
  EXPECT_LE(count_of(err, "[Master 1] "), most) << err;
  EXPECT_LE(count_of(err, "[Master 2] "), most) << err;
}

// What the master waits for before its port answers: the first daemon's word that its sockets
// accept, or its end without that word, or the limit, whichever comes first.
TEST(LoggerSupervisor, WaitReadyEndsOnTheDaemonsWordItsEndOrTheLimit) {
  struct Row {
    const char* name;
    const char* script;
    bool ready;
    std::chrono::milliseconds below;
  } rows[] = {
      {"says-ready", "sleep 0.2; printf R >&$MERVANE_LOGGER_READY_FD; exec sleep 30", true, 3s},
      {"ends-first", "exit 3", false, 3s},
      {"silent", "exec sleep 30", false, 3s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::testing::internal::CaptureStderr();
    pid_t pid = -1;
    {
      LoggerSupervisor keeper({"sh", "-c", r.script}, SpawnOptions{}, 1, nullptr, kQuick);
      pid = keeper.pid();
      const auto begin = std::chrono::steady_clock::now();
      EXPECT_EQ(keeper.wait_ready(1s), r.ready);
      EXPECT_LT(std::chrono::steady_clock::now() - begin, r.below);
      EXPECT_FALSE(keeper.wait_ready(1ms)) << "only the first daemon is waited for, once";
    }
    (void)::testing::internal::GetCapturedStderr();
    if (pid > 0 && process_running(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}
