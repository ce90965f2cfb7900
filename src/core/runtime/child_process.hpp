// ChildProcess: the master's handle on one child process it spawned.
//
// The handle remembers the exit status once it has been collected, so asking again returns the
// same status at once. After collection the process id may already belong to another process, so
// the handle refuses to signal it. Releasing a handle neither signals nor waits for the process.
//
// Not thread-safe: one thread (the master's) owns each handle.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace mervane {

// "exit status: {code}" for a normal exit; "signal: {n} ({NAME})" for a signalled one, followed
// by " (core dumped)" when a core was written. `raw` is a waitpid status.
std::string exit_status_text(int raw);

// What process `pid` holds now, in a log line's words: "3 threads and 41 MiB of memory" (its
// threads and resident memory, from /proc); empty when that cannot be read (the process is gone).
std::string process_holdings(pid_t pid);

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}

  pid_t pid() const noexcept { return pid_; }
  // True once the exit status has been collected.
  bool collected() const noexcept { return status_.has_value(); }
  // The collected waitpid status, if any.
  std::optional<int> status() const noexcept { return status_; }

  // Asks without waiting whether the process has exited: the status when it has (collected now or
  // earlier), nullopt while it runs. Errors: IoError of waitpid (e.g. ECHILD).
  Result<std::optional<int>> try_wait();
  // Waits until the process has exited (interrupted waits resume). Errors: IoError of waitpid.
  Result<int> wait();
  // Sends `sig`. Errors: IoError of kill, or ESRCH once the exit was collected (the pid may have
  // been reused by an unrelated process, which must not be signalled).
  Result<void> send_signal(int sig) const;
  // Sends `sig` with `value` (sigqueue(3)), which the process reads as si_value.sival_int; the
  // same errors as send_signal.
  Result<void> queue_signal(int sig, int value) const;

 private:
  pid_t pid_;
  std::optional<int> status_;
};

}  // namespace mervane
