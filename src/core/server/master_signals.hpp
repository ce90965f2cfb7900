// The master's signal thread.
//
// SIGTERM and SIGINT end the master (they set the shutdown flag that the monitor loop watches; a
// second one sets the hurry flag, on which the master kills every worker still draining, retiring
// ones too); SIGHUP, SIGUSR1, SIGUSR2 and SIGTTIN are only logged, and SIGTTOU is ignored, so that
// no stray signal (a job control signal of the shell that started the master in the background,
// say) stops the master while its workers serve on unsupervised. The process-wide handlers do
// nothing but write the signal number to a pipe; a thread of the watcher reads the pipe and acts,
// so nothing but a write(2) runs in signal context. The handlers stay installed while a watcher
// exists and the previous dispositions are restored when the last one goes (a Python program that
// ran a master gets its own SIGINT handling back).
//
// Thread-safety: start and destroy watchers from any thread; several may exist at once.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "core/logging/log_client.hpp"

namespace mervane {

class MasterSignals {
 public:
  // Installs the handlers and starts the watching thread. When the handlers cannot be installed
  // it logs ERROR "[Master] Failed to create signal handler: {error}" and sets `shutdown` at once,
  // so the master stops as if it had received SIGTERM; the returned watcher then does nothing.
  // `hurry` (optional) is set by the second SIGTERM or SIGINT.
  static std::unique_ptr<MasterSignals> start(SharedLogHandle log, std::shared_ptr<std::atomic<bool>> shutdown,
                                              std::shared_ptr<std::atomic<bool>> hurry = nullptr);

  // Stops the watching thread and, with the last watcher, restores the previous handlers.
  ~MasterSignals();
  MasterSignals(const MasterSignals&) = delete;
  MasterSignals& operator=(const MasterSignals&) = delete;

 private:
  MasterSignals() = default;
  void run();

  SharedLogHandle log_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::shared_ptr<std::atomic<bool>> hurry_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  int slot_ = -1;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace mervane
