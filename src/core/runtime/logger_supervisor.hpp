// LoggerSupervisor: keeps a master's logger daemon running for as long as the master runs.
//
// Without it a daemon that dies (killed, crashed) ends the server's logging for good while the
// server looks healthy. The supervisor starts the daemon, reaps it when it exits, says so on the
// master's standard error and starts a new one on the same log socket, where the log clients of
// the master and the workers reconnect by themselves. A daemon that keeps dying soon after its
// start is started again after a growing pause, so a daemon that cannot run (its socket path
// cannot be bound, say) costs one line now and then rather than a stream of them.
//
// The supervisor never stops the daemon: the daemon ends by itself once its master is gone,
// after writing out what it holds, so the master's last lines still reach the log.
//
// Thread-safety: the supervisor's own thread does the work; pid() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_client.hpp"
#include "core/runtime/child_process.hpp"
#include "core/runtime/self_launch.hpp"

namespace mervane {

struct LoggerSupervisorTiming {
  std::chrono::milliseconds poll{200};            // how often the daemon's exit is looked for
  std::chrono::milliseconds first_pause{500};     // pause before a restart after a quick exit
  std::chrono::milliseconds longest_pause{30000};  // the pause doubles up to this
  std::chrono::milliseconds settled{60000};       // a daemon that ran this long restarts at once
};

class LoggerSupervisor {
 public:
  // Starts the daemon at once (`argv` whole, launch prefix included, with `options`) and the
  // thread that keeps it running. A failed start is reported on standard error and retried like
  // a quick exit. `log` (may be null) also receives a WARN line for every restart, so the log
  // files say where a gap in them comes from.
  LoggerSupervisor(std::vector<std::string> argv, SpawnOptions options, std::int64_t master_pid,
                   SharedLogHandle log, LoggerSupervisorTiming timing = {});
  // Stops watching and joins the thread; the daemon is left to end by itself.
  ~LoggerSupervisor();
  LoggerSupervisor(const LoggerSupervisor&) = delete;
  LoggerSupervisor& operator=(const LoggerSupervisor&) = delete;

  // The running daemon's pid, or -1 while none runs.
  pid_t pid() const noexcept { return pid_.load(); }

  // Waits at most `limit` for the first daemon to say that its sockets accept (through the pipe
  // named by kLoggerReadyFdEnv); returns at once once it has, or once it has ended without
  // saying so. True when it said so. Call from one thread.
  bool wait_ready(std::chrono::milliseconds limit);

 private:
  void run();
  // Starts a daemon; false (after reporting) when the system refuses.
  // `ready_pipe`: hand the daemon a readiness pipe (the first start only).
  bool launch(std::chrono::milliseconds retry_in, bool ready_pipe = false);
  // Waits `d` unless a stop is requested first; true when stopping.
  bool pause(std::chrono::milliseconds d);
  void report(const std::string& line) const;

  const std::vector<std::string> argv_;
  const SpawnOptions options_;
  const std::string prefix_;  // "[Master {pid}] "
  const SharedLogHandle log_;
  const LoggerSupervisorTiming timing_;

  std::optional<ChildProcess> child_;  // the supervisor thread's own once it runs
  int ready_fd_ = -1;                  // the first daemon's readiness pipe, until wait_ready
  std::chrono::steady_clock::time_point started_;
  std::atomic<pid_t> pid_{-1};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mervane
