#include "core/runtime/stop_deadline.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/master_link.hpp"
#include "core/runtime/requests_in_flight.hpp"
#include "runtime/fake_log_socket.hpp"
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

TEST(StopDeadline, AProcessEndedAtItsDeadlineNamesTheRequestsItCutsAndTellsItsMaster) {
  testing_support::TempDir dir;
  const std::string log_socket = dir.file("log.sock");
  int notices[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, notices), 0);
  // Forked before this process starts a thread: a lock another thread holds at the fork would
  // stay held in the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kNotifyFdEnv, std::to_string(notices[1]).c_str(), 1);
    (void)adopt_inherited_link(16);
    // Twelve requests whose application calls do not return.
    std::vector<std::unique_ptr<RequestInFlight>> requests;
    for (int i = 0; i < 12; ++i)
      requests.push_back(std::make_unique<RequestInFlight>("GET", "/r", RequestInFlight::Clock::now()));
    StopDeadline::begin(1, make_log_handle(new_log_client(log_socket, 7), 7, false, false, LogLevel::Info),
                        "[Worker 7] ");
    for (;;) std::this_thread::sleep_for(1s);
  }
  // The child's log client looks for the socket until its last flush.
  mervane::testing::FakeLogSocket logger(log_socket);
  int raw = -1;
  const bool exited = mervane::testing::eventually([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 10s);
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), kForcedExitStatus);

  const std::string named = "[Worker 7] Request cut at the end of the stop's worker_timeout: GET /r (ran 1.";
  auto count_named = [&] {
    std::size_t n = 0;
    for (const auto& m : logger.messages()) n += m.starts_with(named) ? 1 : 0;
    return n;
  };
  const std::string last = "[Worker 7] Still busy at the end of the stop's worker_timeout: exiting now";
  EXPECT_TRUE(mervane::testing::eventually([&] { return logger.count(last) == 1; }));
  EXPECT_EQ(count_named(), 10u) << "ten named";
  EXPECT_EQ(logger.count("[Worker 7] 2 more requests cut at the end of the stop's worker_timeout"), 1u);
  EXPECT_EQ(logger.messages().back(), last) << "after every request's line";

  char datagram[64];
  const ssize_t n = ::recv(notices[0], datagram, sizeof datagram, MSG_DONTWAIT);
  ASSERT_GT(n, 0) << "the master hears of the cut";
  EXPECT_EQ(parse_worker_notice(std::string_view(datagram, static_cast<std::size_t>(n))),
            (WorkerNotice{WorkerNotice::Kind::Cut, pid, "", 12}));
  ::close(notices[0]);
  ::close(notices[1]);
}
