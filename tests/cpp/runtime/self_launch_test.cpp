/*
 * Checks how the program finds the command that starts another copy of itself, and what a spawned
 * child inherits. The command comes from process-wide state, an environment variable and a
 * registered prefix, which the fixture clears before and after each test. The spawn tests mostly
 * run small shell scripts that inspect their own process, and report through an exit status or a
 * file that is read after waitpid.
 */
#include "core/runtime/self_launch.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace mervane;

namespace {

// Waits again when a signal interrupts the call. A child killed by a signal gives -1, which cannot
// be mistaken for an exit code.
int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SelfLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("MERVANE_BIN_PATH");
    set_self_launch_prefix({});
    dir_ = std::filesystem::temp_directory_path() /
           ("mervane-self-launch-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("MERVANE_BIN_PATH");
    set_self_launch_prefix({});
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(SelfLaunch, PrefixPrecedence) {
  // Nothing registered: the running executable.
  auto exe = self_launch_prefix();
  ASSERT_TRUE(exe.has_value());
  ASSERT_EQ(exe->size(), 1u);
  EXPECT_EQ((*exe)[0], std::filesystem::read_symlink("/proc/self/exe").string());

  // The interpreter prefix registered by the Python module wins over the executable...
  set_self_launch_prefix({"/venv/bin/python", "-m", "mervane"});
  EXPECT_EQ(*self_launch_prefix(), (std::vector<std::string>{"/venv/bin/python", "-m", "mervane"}));

  // ...and MERVANE_BIN_PATH wins over both, used unchanged.
  ::setenv("MERVANE_BIN_PATH", "my-mervane", 1);
  EXPECT_EQ(*self_launch_prefix(), std::vector<std::string>{"my-mervane"});

  // A value that is not UTF-8 counts as unset.
  ::setenv("MERVANE_BIN_PATH", "\xff\xfe", 1);
  // Three parts show the fall back to the registered prefix; the executable alone would give one.
  EXPECT_EQ(self_launch_prefix()->size(), 3u);
}

TEST_F(SelfLaunch, ChildGetsArgsEnvAndEmptySignalMask) {
  // The spawning thread blocks what a signal thread would wait for; the child must not inherit it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  ::setenv("MERVANE_SELF_LAUNCH_KEEP", "kept", 1);
  ::setenv("MERVANE_SELF_LAUNCH_REPLACE", "old", 1);

  const auto out = dir_ / "out";
  // After the script, sh takes the next argument as $0, so "arg one" is $1 and the output path $2.
  // The space in it shows that arguments are not split again. KEEP is absent from the options and
  // must come from the parent, while REPLACE must be overridden.
  auto pid = spawn_process(
      {"sh", "-c",
       "printf '%s|%s|%s|%s\\n' \"$1\" \"$MERVANE_SELF_LAUNCH_KEEP\" \"$MERVANE_SELF_LAUNCH_REPLACE\" "
       "\"$(grep SigBlk /proc/self/status | tr -d ' \\t')\" > \"$2\"",
       "sh", "arg one", out.string()},
      SpawnOptions{.env = {{"MERVANE_SELF_LAUNCH_REPLACE", "new"}}});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // signals blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::unsetenv("MERVANE_SELF_LAUNCH_KEEP");
  ::unsetenv("MERVANE_SELF_LAUNCH_REPLACE");
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  EXPECT_EQ(wait_exit_code(*pid), 0);
  EXPECT_EQ(slurp(out), "arg one|kept|new|SigBlk:0000000000000000\n");
}

TEST_F(SelfLaunch, NullStdioAndSpawnErrors) {
  // $$ names the shell even inside the command substitution, where readlink's own output is a
  // pipe.
  auto pid = spawn_process({"sh", "-c",
                            "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done"},
                           SpawnOptions{.env = {}, .null_stdio = true});
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(wait_exit_code(*pid), 0);

  auto missing = spawn_process({(dir_ / "no-such-program").string()});
  ASSERT_FALSE(missing.has_value());
  // A program that cannot be executed is an error of the spawn call itself, with its errno, not a
  // child that exits with some status.
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_FALSE(spawn_process({}).has_value());
}

TEST_F(SelfLaunch, OnlyTheNamedDescriptorsAreInherited) {
  // Both ends are close-on-exec, as every descriptor of the master is; only the named one crosses.
  int given[2];
  ASSERT_EQ(::pipe2(given, O_CLOEXEC), 0);
  int kept_back[2];
  ASSERT_EQ(::pipe2(kept_back, O_CLOEXEC), 0);
  // The script exits 0 only when the first descriptor is open and the second is not. It looks for
  // the parent's number, so the descriptor must keep that number in the child.
  const std::string script = "[ -e /proc/$$/fd/" + std::to_string(given[1]) + " ] && ! [ -e /proc/$$/fd/" +
                             std::to_string(kept_back[1]) + " ]";
  auto pid = spawn_process({"sh", "-c", script}, SpawnOptions{.inherit_fds = {given[1]}});
  ASSERT_TRUE(pid.has_value()) << pid.error().to_string();
  EXPECT_EQ(wait_exit_code(*pid), 0);
  EXPECT_TRUE(::fcntl(given[1], F_GETFD) & FD_CLOEXEC) << "the parent's descriptor is left as it was";
  for (int fd : {given[0], given[1], kept_back[0], kept_back[1]}) ::close(fd);
}
