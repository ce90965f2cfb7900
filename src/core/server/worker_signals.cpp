/*
 * Turns the process's signals into decisions for a worker. The signal handler only writes a record
 * to a pipe; a watch's thread reads it, asks the rules, logs the answer and passes everything but
 * Ignore to the callback. The pipe and the handlers belong to the whole process and are set up
 * once, while the rules' state belongs to one watch. The replace signal can be caught before a
 * watch exists, and its record then waits in the pipe.
 */
#include "core/server/worker_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>

#include "core/runtime/replace_notice.hpp"

namespace mervane {
namespace {

// The process's signal pipe: the handler writes whole records (far below PIPE_BUF, so each write
// is atomic and a read of one record's size takes one whole record).
int g_pipe[2] = {-1, -1};

extern "C" void on_worker_signal(int signo, siginfo_t* info, void*) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  WorkerSignal s;
  s.signo = signo;
  if (info != nullptr) {
    s.sender = info->si_pid;
    // Only a queued signal carries a value; one sent with a plain kill leaves the record's initial
    // value in place.
    if (info->si_code == SI_QUEUE) s.value = info->si_value.sival_int;
  }
  (void)!::write(g_pipe[1], &s, sizeof s);
  errno = saved;
}

// Returns 0 or the errno of the first failure; signals handled before that one stay caught.
int catch_signals(std::initializer_list<int> signals) {
  struct sigaction sa {};
  sa.sa_sigaction = on_worker_signal;
  // Interrupted calls of the other threads go on.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int signo : signals)
    if (::sigaction(signo, &sa, nullptr) != 0) return errno;
  return 0;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR2: return "SIGUSR2";
    default: return "a signal";
  }
}

using Action = WorkerSignalDecision::Action;

WorkerSignalDecision decided(Action action, std::string text, bool warn = false) {
  WorkerSignalDecision d;
  d.action = action;
  d.text = std::move(text);
  d.warn = warn;
  return d;
}

}  // namespace

// Each call may change the state, so a record must be judged once, in order of arrival. Under a
// master, SIGTERM twice gives Stop, then Ignore; without one it gives Stop, then Hurry.
WorkerSignalDecision WorkerSignalRules::on(const WorkerSignal& s) {
  const std::string name = signal_name(s.signo);
  if (s.signo == kReplaceSignal) {
    if (!master_) return decided(Action::Ignore, "Received SIGUSR2: ignored (no master replaces this worker)");
    if (s.sender != *master_)
      return decided(Action::Ignore,
                     "Ignored SIGUSR2 from PID " + std::to_string(s.sender) + ": only the master replaces a worker",
                     true);
    if (stopping_ || replaced_) return decided(Action::Ignore, "Received SIGUSR2: ignored (already stopping)");
    // Kept apart from stopping_, so a SIGTERM from the master after a replacement still yields
    // Stop.
    replaced_ = true;
    // Any other value counts as no successor: serving the queued clients here loses none.
    const bool successor = s.value == kSuccessorAccepts;
    WorkerSignalDecision d =
        decided(Action::Replace, successor ? "Replaced: finishing the kept connections (the successor takes "
                                                "the queued ones)"
                                              : "Retired: finishing the kept connections and the queued ones");
    d.successor = successor;
    return d;
  }
  if (master_) {
    // A Ctrl-C in a terminal reaches the whole foreground process group, workers as well as
    // master.
    if (s.signo == SIGINT) return decided(Action::Ignore, "Received SIGINT: ignored (the master stops the server)");
    if (stopping_) return decided(Action::Ignore, "Received " + name + ": ignored (the stop is under way)");
    stopping_ = true;
    return decided(Action::Stop, "Received " + name);
  }
  if (stopping_) return decided(Action::Hurry, "Received " + name + ": cutting the stop short");
  stopping_ = true;
  return decided(Action::Stop, "Received " + name);
}

// The outcome is kept in a static, so later calls repeat the first result without trying again.
Result<void> prepare_worker_signals() {
  static std::once_flag once;
  static int error = 0;
  std::call_once(once, [] {
    // Non-blocking: a storm of signals must never block the handler; surplus records are dropped.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      error = errno;
      return;
    }
    // Must follow the pipe's creation, because the handler writes to it from the first signal on.
    error = catch_signals({kReplaceSignal});
  });
  if (error != 0) return fail(ServerError::io_error(error));
  return {};
}

Result<std::unique_ptr<WorkerSignalWatch>> WorkerSignalWatch::start(std::optional<pid_t> master, SharedLogHandle log,
                                                                   std::string prefix, Act act) {
  if (auto prepared = prepare_worker_signals(); !prepared) return fail(std::move(prepared.error()));
  static std::once_flag once;
  static int error = 0;
  // Until the first watch starts, these three keep their earlier disposition, so a worker still
  // loading is not held up by a handler nobody serves.
  std::call_once(once, [] { error = catch_signals({SIGTERM, SIGINT, SIGQUIT}); });
  if (error != 0) return fail(ServerError::io_error(error));
  std::unique_ptr<WorkerSignalWatch> w(new WorkerSignalWatch());
  w->done_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->done_) return fail(ServerError::io_error(errno));
  w->rules_ = WorkerSignalRules(master);
  w->log_ = std::move(log);
  w->prefix_ = std::move(prefix);
  w->act_ = std::move(act);
  try {
    // Started last, since the thread uses the fields set above without a lock. The raw pointer
    // stays valid when the unique_ptr moves, and the destructor joins before the fields go.
    w->thread_ = std::thread([raw = w.get()] { raw->run(g_pipe[0]); });
  } catch (const std::system_error& e) {
    return fail(ServerError::io_error(e.code().value()));
  }
  return w;
}

// Wakes the thread through the eventfd and waits for it, including a callback in progress, so the
// callback must not destroy its own watch.
WorkerSignalWatch::~WorkerSignalWatch() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(done_.get(), &one, sizeof one);
  thread_.join();
}

void WorkerSignalWatch::run(int pipe_fd) {
  pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {done_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the pipe, so a finished watch leaves unread records there.
    if (fds[1].revents != 0) return;
    WorkerSignal s;
    if (::read(pipe_fd, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) continue;  // another worker's thread took it
    const WorkerSignalDecision d = rules_.on(s);
    emit_log(log_, d.warn ? LogLevel::Warn : LogLevel::Info, prefix_ + d.text);
    // Runs on this thread: later signals wait in the pipe until the callback returns.
    if (d.action != WorkerSignalDecision::Action::Ignore) act_(d);
  }
}

}  // namespace mervane
