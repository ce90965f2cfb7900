/*
 * Finds the server named by a PID file, reports on it, and ends it on request. Each command first
 * looks for the file, then reads the pid, then asks probe_server whether that process still holds
 * the file's lock; a signal is sent only after the answer Server. Stopping then runs in a fixed
 * order: work out the wait, signal, poll until the process is gone, remove the file. A missing or
 * stale PID file is an ordinary outcome that is printed, not an error.
 */
#include "cli/pid_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cli/pid_file.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/stop_timing.hpp"
#include "core/text.hpp"

extern char** environ;

namespace mervane::cli {

namespace {

constexpr std::chrono::seconds kStopWait{30};
constexpr std::chrono::milliseconds kStopPoll{100};

// Flushed at once, so that "Stopping server" shows before a wait that can last 30 seconds or more,
// even when stdout is a pipe and fully buffered.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string pid_path(const std::optional<std::string>& given) { return given.value_or("mervane.pid"); }

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// ESRCH counts as success: the process ended between the probe and the signal, and the wait that
// follows finds it gone. Other failures, such as EPERM, are returned.
Result<void> send_signal(pid_t pid, int sig) {
  if (::kill(pid, sig) != 0 && errno != ESRCH) return fail(ServerError::io_error(errno));
  return {};
}

// Polls until the process has ended; false when it is still there after `limit`.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    // Tested after process_gone, so the process is looked at once more after the last sleep before
    // the wait is given up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
  return true;
}

const ServerError kTimeout = ServerError::custom("Timeout waiting for process to stop");

// How long server `pid` may take to stop on SIGTERM: its workers finish the requests they have
// for up to their worker_timeout, which each one's command line carries ("--timeout=N"), and the
// master kills them a little later. kStopWait when there is nothing to read.
std::chrono::milliseconds graceful_stop_wait(pid_t pid) {
  // Must run while the workers are alive, because their command lines are read from /proc. If the
  // task directory cannot be read, the loop has no rounds and this stays 0.
  std::uint64_t longest = 0;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  // The kernel lists children per thread, so every thread of the master is visited; a worker
  // started from a thread other than the main one would be missed otherwise.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
      std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Arguments in cmdline are separated by NUL bytes. The explicit length 14 keeps the trailing
      // NUL in the search text, and children without this argument are passed over.
      if (args.find(std::string("--worker-mode\0", 14)) == std::string::npos) continue;
      // The leading NUL ties the match to the start of an argument. For "\0--timeout=45\0", `at`
      // is the NUL, at + 11 is the "4", and from_chars stops at the next NUL with 45. Text without
      // digits leaves secs at 0.
      const auto at = args.find(std::string("\0--timeout=", 11));
      if (at == std::string::npos) continue;
      std::uint64_t secs = 0;
      const char* begin = args.data() + at + 11;
      std::from_chars(begin, args.data() + args.size(), secs);
      longest = std::max(longest, secs);
    }
  }
  // The slowest worker sets the wait: its clamped timeout, plus kExitMargin, plus 30 / 6 = 5
  // seconds, but never less than the 30 seconds of kStopWait.
  return std::max<std::chrono::milliseconds>(kStopWait, clamped_worker_timeout(longest) + kExitMargin + kStopWait / 6);
}

// Runs `ps` for the process and returns its standard output, or nothing when ps ended with a
// failure status. Errors: the system's error when ps cannot be started.
Result<std::optional<std::string>> ps_line(pid_t pid) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of ps; the dup2 action below gives it the write end as
  // its stdout.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ServerError::io_error(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string id = std::to_string(pid);
  char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-p"), id.data(), const_cast<char*>("-o"),
                  const_cast<char*>("pid,ppid,%cpu,%mem,etime,command"), nullptr};
  pid_t child = 0;
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  const int rc = ::posix_spawnp(&child, "ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(ServerError::io_error(rc));
  // The parent's copy has to be closed before reading: while it is open, the read loop would never
  // see end of file.
  write_end.reset();
  std::string out;
  char buf[4096];
  for (;;) {
    // Read to the end before waitpid: ps could block on a full pipe and never exit if it were
    // waited for first.
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(out)};
}

}  // namespace

Result<void> status_command(const StatusArgs& args) {
  const std::string path = pid_path(args.pid);
  const std::string shown = utf8_lossy(path);
  if (!path_exists(path)) {
    print("\u2717 Server is not running (PID file not found)\n  Expected: " + shown + "\n");
    return {};
  }
  auto pid = read_pid_file(path);
  if (!pid) return fail(pid.error());
  const std::string id = std::to_string(*pid);
  // Only Server leaves the switch; the other two states print their own advice and return success,
  // leaving the file in place.
  switch (probe_server(path, *pid)) {
    case ProcessState::Server:
      break;
    case ProcessState::Gone:
      print("\u2717 Server is not running (stale PID file)\n  PID: " + id + " (process not found)\n  PID file: " +
            shown + "\n\n  Tip: Remove the stale PID file with:\n       rm " + shown + "\n");
      return {};
    case ProcessState::Foreign:
      print("\u2717 Server is not running (stale PID file)\n  PID: " + id +
            " (now another process, not this server)\n  PID file: " + shown +
            "\n\n  Tip: Remove the stale PID file with:\n       rm " + shown + "\n");
      return {};
  }
  print("\u2713 Server is running\n  PID: " + id + "\n  PID file: " + shown + "\n");
  if (!args.verbose) return {};
  print("\nProcess Information:\n");
  auto ps = ps_line(*pid);
  if (!ps) return fail(ps.error());
  // When ps ended with a failure status, for example because the process had just exited, nothing
  // follows the heading and the command still succeeds.
  if (*ps) print(**ps + "\n");
  return {};
}

Result<void> stop_command(const StopArgs& args) {
  const std::string path = pid_path(args.pid);
  const std::string shown = utf8_lossy(path);
  if (!path_exists(path)) {
    print("\u2717 Server is not running (PID file not found)\n");
    return {};
  }
  auto pid = read_pid_file(path);
  if (!pid) return fail(pid.error());
  if (probe_server(path, *pid) != ProcessState::Server) {
    print("\u2717 Server is not running (stale PID file)\n  Removing PID file: " + shown + "\n");
    // The pid is passed along so that the file is read again: one that a new server has written
    // since then stays.
    return remove_pid_file(path, *pid);
  }
  print("Stopping server (PID: " + std::to_string(*pid) + ")...\n");
  print(args.force ? "  Force stop requested\n" : "  Graceful stop requested\n");
  // Computed before the signal, since workers that have exited no longer show their timeout.
  // SIGKILL leaves no requests to finish, so a forced stop needs only kStopWait.
  const auto wait = args.force ? kStopWait : graceful_stop_wait(*pid);
  if (auto r = send_signal(*pid, args.force ? SIGKILL : SIGTERM); !r) return r;
  // On a timeout the PID file stays, so a later stop can still find the server.
  if (!wait_for_exit(*pid, wait)) return fail(kTimeout);
  // After SIGKILL no destructor has run and the file is still there; after a clean exit it may be
  // gone already, which remove_pid_file accepts.
  if (auto r = remove_pid_file(path, *pid); !r) return r;
  print("\u2713 Server stopped\n  PID file removed: " + shown + "\n");
  return {};
}

Result<void> restart_command(const RestartArgs& args) {
  const std::string path = pid_path(args.pid);
  const std::string shown = utf8_lossy(path);
  print("Restarting server...\n");
  if (!path_exists(path)) {
    print("  No running server found\n");
  } else {
    auto pid = read_pid_file(path);
    if (!pid) return fail(pid.error());
    if (probe_server(path, *pid) != ProcessState::Server) {
      print("  \u26a0\ufe0f  Server not running (stale PID file)\n");
      if (auto r = remove_pid_file(path, *pid); !r) return r;
    } else {
      print("  Stopping current server (PID: " + std::to_string(*pid) + ")...\n");
      const auto wait = graceful_stop_wait(*pid);
      if (auto r = send_signal(*pid, SIGTERM); !r) return r;
      if (!wait_for_exit(*pid, wait)) {
        // The server had its chance to finish its requests; unless asked to be gentle, end it.
        if (args.graceful) return fail(kTimeout);
        // A second full wait follows, as even SIGKILL takes effect only once the kernel has ended
        // the process. Without --graceful the total can reach both waits added together.
        if (auto r = send_signal(*pid, SIGKILL); !r) return r;
        if (!wait_for_exit(*pid, kStopWait)) return fail(kTimeout);
      }
      print("  \u2713 Server stopped\n");
      if (auto r = remove_pid_file(path, *pid); !r) return r;
    }
  }
  // Nothing is started here: the old server's options are not known, so the user has to give them
  // again.
  print("\n  Please restart the server manually with:\n    mervane run --pid " + shown + " <options>\n");
  return {};
}

}  // namespace mervane::cli
