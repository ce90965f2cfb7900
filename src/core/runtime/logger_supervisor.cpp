/*
 * Runs one logger daemon as a child process and replaces it whenever it exits. The constructor
 * makes the first launch itself, then hands child_ and started_ to the thread that loops in run(),
 * so neither needs a lock. That thread sleeps only in pause(), where the destructor can wake it
 * early. The readiness pipe belongs to the first launch alone and is read outside the thread by
 * wait_ready(), which must not overlap the destructor.
 */
#include "core/runtime/logger_supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/logging/daemon.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane {

LoggerSupervisor::LoggerSupervisor(std::vector<std::string> argv, SpawnOptions options, std::int64_t master_pid,
                                   SharedLogHandle log, LoggerSupervisorTiming timing)
    : argv_(std::move(argv)),
      options_(std::move(options)),
      prefix_("[Master " + std::to_string(master_pid) + "] "),
      log_(std::move(log)),
      timing_(timing) {
  // The first start happens here, before the caller goes on to start workers that log into it.
  const bool started = launch(timing_.first_pause, true);
  // After a failed first launch the thread first sits out the pause that launch() announced, then
  // run() tries again.
  thread_ = std::thread([this, started] {
    if (!started && pause(timing_.first_pause)) return;
    run();
  });
}

LoggerSupervisor::~LoggerSupervisor() {
  if (ready_fd_ >= 0) ::close(ready_fd_);
  {
    // Setting stop_ under the mutex keeps pause() from missing the wake-up between testing stop_
    // and going to sleep.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LoggerSupervisor::report(const std::string& line) const {
  const std::string text = prefix_ + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool LoggerSupervisor::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, d, [this] { return stop_; });
}

bool LoggerSupervisor::wait_ready(std::chrono::milliseconds limit) {
  if (ready_fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char byte = 0;
  for (;;) {
    // Recomputed on each pass, so interrupting signals cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{ready_fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    // A pipe that ends without the byte: the daemon is gone (the supervisor starts another).
    const bool ready = n > 0 && ::read(ready_fd_, &byte, 1) == 1;
    ::close(ready_fd_);
    // A timeout gives up the pipe too, so a later call returns false at once.
    ready_fd_ = -1;
    return ready;
  }
}

bool LoggerSupervisor::launch(std::chrono::milliseconds retry_in, bool ready_pipe) {
  SpawnOptions options = options_;
  UniqueFd write_end;
  if (ready_pipe) {
    int fds[2];
    // Without a pipe the daemon still starts, and wait_ready() then returns false.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      ready_fd_ = fds[0];
      write_end.reset(fds[1]);
      options.inherit_fds.push_back(fds[1]);
      options.env.emplace_back(kLoggerReadyFdEnv, std::to_string(fds[1]));
    }
  }
  // write_end closes when this function returns, leaving the daemon's copy as the last one. Were
  // it kept open, a daemon that died early would not end the pipe and wait_ready() would sit out
  // its whole limit.
  auto pid = spawn_process(argv_, options);
  if (!pid) {
    report("Logger daemon could not be started: " + pid.error().to_string() + "; trying again in " +
           std::to_string(retry_in.count()) + " ms");
    return false;
  }
  child_.emplace(*pid);
  started_ = std::chrono::steady_clock::now();
  pid_.store(*pid);
  return true;
}

void LoggerSupervisor::run() {
  std::chrono::milliseconds wait{0};
  // With the default timing the pauses run 500, 1000, 2000, 4000, 8000, 16000 and then 30000 ms.
  auto longer = [this](std::chrono::milliseconds w) {
    return w.count() == 0 ? timing_.first_pause : std::min(w * 2, timing_.longest_pause);
  };
  // How the previous daemon ended, for the log line of its successor.
  std::string last_exit = "Logger daemon was not running";
  for (;;) {
    if (!child_) {
      if (wait.count() > 0 && pause(wait)) return;
      if (!launch(longer(wait))) {
        wait = longer(wait);
        continue;
      }
      emit_log(log_, LogLevel::Warn, [&] {
        return prefix_ + last_exit + "; started a new logger daemon (PID " + std::to_string(child_->pid()) + ")";
      });
    }
    if (pause(timing_.poll)) return;
    auto status = child_->try_wait();
    // A status without a value inside means the daemon is still running.
    if (status && !status->has_value()) continue;
    const auto ran = std::chrono::steady_clock::now() - started_;
    // ECHILD (something else in the process reaped it) means it is gone all the same.
    last_exit = "Logger daemon (PID " + std::to_string(child_->pid()) + ") " +
                (status ? "exited with " + exit_status_text(**status) : "is gone (" + status.error().to_string() + ")");
    child_.reset();
    pid_.store(-1);
    wait = ran >= timing_.settled ? std::chrono::milliseconds{0} : longer(wait);
    report(last_exit + "; starting a new one" + (wait.count() > 0 ? " in " + std::to_string(wait.count()) + " ms" : ""));
  }
}

}  // namespace mervane
