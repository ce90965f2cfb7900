#include "core/runtime/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

namespace mervane {

std::string exit_status_text(int raw) {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    std::string text = "signal: " + std::to_string(sig);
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

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(ServerError::io_error(errno));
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
