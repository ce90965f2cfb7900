#include "core/runtime/stop_deadline.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "runtime/scripted_worker.hpp"

using namespace mervane;
using namespace std::chrono_literals;

namespace {

// Runs `body` in a child process (the deadline is one per process) and returns its waitpid
// status, or -1 when it has not ended within 10 s (it is then killed).
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int raw = -1;
  if (!mervane::testing::eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 10s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return raw;
}

}  // namespace

TEST(StopDeadline, AProcessStillBusyAtItsDeadlineExitsAsForced) {
  // The master tells such a worker from one that finished in time by its status.
  const int raw = in_child([] {
    StopDeadline::begin(0, nullptr, "");
    for (;;) std::this_thread::sleep_for(1s);  // an application call that does not return
  });
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), kForcedExitStatus);
}

TEST(StopDeadline, AProcessOnItsWayOutIsLeftToFinish) {
  const int raw = in_child([] {
    StopDeadline::begin(0, nullptr, "");
    StopDeadline::finishing();
    std::this_thread::sleep_for(600ms);  // past the deadline and its leeway
  });
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 0);
}
