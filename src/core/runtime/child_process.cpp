/*
 * Turns wait statuses and /proc text into log wording, and carries out the waits and signals for
 * one child. Both waits keep the raw status in status_ only once waitpid has returned the child;
 * from then on waits answer from it and both signal calls fail with ESRCH without reaching the
 * kernel. A failed wait stores nothing, so a later call asks the kernel again.
 */
#include "core/runtime/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace mervane {

std::string exit_status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
    // A signal without an abbreviation, such as a real-time one, keeps the bare number; signal 9
    // reads "signal: 9 (SIGKILL)".
    if (const char* abbrev = sigabbrev_np(sig)) {
      text += " (SIG";
      text += abbrev;
      text += ")";
    }
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return "unknown status: " + std::to_string(raw);
}

std::string process_holdings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::optional<unsigned long> threads, rss_kib;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> std::optional<unsigned long> {
      if (!line.starts_with(key)) return std::nullopt;
      // strtoul skips the blanks after the key and stops at the " kB" that follows the number.
      return std::strtoul(line.c_str() + key.size(), nullptr, 10);
    };
    if (auto v = value("Threads:")) threads = v;
    if (auto v = value("VmRSS:")) rss_kib = v;
  }
  if (!threads) return {};
  std::string text = std::to_string(*threads) + (*threads == 1 ? " thread" : " threads");
  // Adding 512 rounds to the nearest MiB: 1535 KiB gives 1, 1536 KiB gives 2.
  if (rss_kib) text += " and " + std::to_string((*rss_kib + 512) / 1024) + " MiB of memory";
  return text;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ServerError::io_error(errno));
  // With WNOHANG, 0 means the child has not exited; status_ stays empty, so the next call asks
  // again.
  if (r == 0) return std::optional<int>{};
  status_ = raw;
  return status_;
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ServerError::io_error(errno));
  status_ = raw;
  return raw;
}

Result<void> ChildProcess::send_signal(int sig) const {
  if (status_) return fail(ServerError::io_error(ESRCH));
  // kill() with 0 or a negative id addresses a whole process group: never do that by accident.
  if (pid_ <= 0) return fail(ServerError::io_error(EINVAL));
  if (::kill(pid_, sig) != 0) return fail(ServerError::io_error(errno));
  return {};
}

Result<void> ChildProcess::queue_signal(int sig, int value) const {
  if (status_) return fail(ServerError::io_error(ESRCH));
  if (pid_ <= 0) return fail(ServerError::io_error(EINVAL));
  sigval v{};
  v.sival_int = value;
  if (::sigqueue(pid_, sig, v) != 0) return fail(ServerError::io_error(errno));
  return {};
}

}  // namespace mervane
