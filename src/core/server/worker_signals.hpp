// A worker's signals and what they ask of it, for both worker classes.
//
// A worker run by a master (MERVANE_MASTER_PID) hears of its stop and of its replacement from the
// master, and may hear of the same stop again from elsewhere: `systemctl stop` signals every
// process of the unit, and a terminal's Ctrl-C the whole foreground group.
//   - Its first SIGTERM (SIGQUIT likewise), from anyone, is the whole server's stop: it stops
//     accepting, closes the connections that have nothing in flight and finishes the rest within
//     worker_timeout. A worker being replaced switches to that stop and keeps its deadline.
//   - It ignores SIGINT and every SIGTERM or SIGQUIT after its first: counting the group's signal
//     and the master's as two would cut the requests in flight short. Only the master ends a stop
//     early, by killing its workers.
//   - SIGUSR2 sent by its master with sigqueue replaces it: it stops accepting and finishes its
//     kept-alive connections, each closed after its next response or at its keep-alive time-out.
//     The signal's value is 1 when a successor accepts on the worker's socket (the clients still
//     queued there are left to it), 0 when none does (they are served here). A SIGUSR2 from any
//     other process is ignored, and so is one that comes once the worker stops.
// A worker run without a master stops on its first SIGTERM, SIGINT or SIGQUIT, and a second one
// cuts the stop short; it ignores SIGUSR2.
//
// The signal handler only writes what it received (number, sender, value) to a pipe; a thread of
// WorkerSignalWatch reads it, decides by WorkerSignalRules and hands the decision on.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/logging/log_client.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane {

struct WorkerSignal {
  int signo = 0;
  pid_t sender = 0;  // si_pid: 0 when the kernel sent it
  int value = 0;     // si_value of a sigqueue, else 0
};

struct WorkerSignalDecision {
  enum class Action {
    Ignore,
    Stop,     // the whole server's stop
    Hurry,    // the stop's deadline is now (no master only)
    Replace,  // finish the kept connections and end
  };
  Action action = Action::Ignore;
  bool successor = false;  // Replace: a successor accepts on the worker's socket
  std::string text;        // what the worker logs about it (INFO, WARN for a foreign SIGUSR2)
  bool warn = false;
};

// The rules above as a state machine over the signals a worker receives; pure, one per worker.
class WorkerSignalRules {
 public:
  explicit WorkerSignalRules(std::optional<pid_t> master) noexcept : master_(master) {}
  WorkerSignalDecision on(const WorkerSignal& signal);

 private:
  std::optional<pid_t> master_;
  bool stopping_ = false;
  bool replaced_ = false;
};

// Makes the process's signal pipe and catches SIGUSR2 into it, before the application loads: a
// replacement that comes meanwhile waits there for the worker to serve (SIGUSR2's default action
// would end the process). Once per process; later calls change nothing. Errors: IoError.
Result<void> prepare_worker_signals();

// Watches the worker's signals on a thread of its own (see the rules above).
class WorkerSignalWatch {
 public:
  using Act = std::function<void(const WorkerSignalDecision&)>;

  // Catches SIGTERM, SIGINT, SIGQUIT and SIGUSR2 (the handlers stay for the process's life) and
  // starts the thread, which logs every decision through `log` with `prefix` and hands each one
  // that is not Ignore to `act`, on that thread. Errors: IoError when the pipe or the handlers
  // cannot be made (nothing is started then).
  static Result<std::unique_ptr<WorkerSignalWatch>> start(std::optional<pid_t> master, SharedLogHandle log,
                                                          std::string prefix, Act act);
  // Stops the thread; `act` is not called after this returns.
  ~WorkerSignalWatch();
  WorkerSignalWatch(const WorkerSignalWatch&) = delete;
  WorkerSignalWatch& operator=(const WorkerSignalWatch&) = delete;

 private:
  WorkerSignalWatch() = default;
  void run(int pipe_fd);

  WorkerSignalRules rules_{std::nullopt};
  SharedLogHandle log_;
  std::string prefix_;
  Act act_;
  UniqueFd done_;  // eventfd: the thread ends when it is set
  std::thread thread_;
};

}  // namespace mervane
