#include "core/server/master_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

namespace mervane {
namespace {

// Caught and forwarded to the watcher. SIGTTOU is ignored instead (kIgnored): a caught SIGTTOU
// would make a background write to the terminal fail and be retried for ever, where an ignored
// one lets it through.
constexpr std::array<int, 6> kSignals = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGTTIN};
constexpr int kIgnored = SIGTTOU;
constexpr int kMaxWatchers = 16;
constexpr unsigned char kStopByte = 0;

// Write ends of the watchers' pipes; the handler writes to every one in use.
// Slots hold the pipe's write end plus one, so that zero-initialisation means "free".
std::array<std::atomic<int>, kMaxWatchers> g_pipes{};

std::mutex g_install_mutex;
int g_installed = 0;
std::array<struct sigaction, kSignals.size()> g_previous;
struct sigaction g_previous_ignored;

extern "C" void forward_signal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  for (auto& slot : g_pipes) {
    const int fd = slot.load(std::memory_order_relaxed) - 1;
    if (fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

// Installs the forwarding handler for every signal (first watcher only). Returns 0 or an errno.
int install_handlers() {
  if (g_installed++ > 0) return 0;
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // interrupted system calls elsewhere in the master resume
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
      const int err = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &g_previous[j], nullptr);
      --g_installed;
      return err;
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(kIgnored, &ignore, &g_previous_ignored);  // cannot fail for a valid signal
  return 0;
}

void restore_handlers() {
  if (--g_installed > 0) return;
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  ::sigaction(kIgnored, &g_previous_ignored, nullptr);
}

}  // namespace

std::unique_ptr<MasterSignals> MasterSignals::start(SharedLogHandle log, std::shared_ptr<std::atomic<bool>> shutdown,
                                                    std::shared_ptr<std::atomic<bool>> hurry) {
  std::unique_ptr<MasterSignals> w(new MasterSignals());
  w->log_ = std::move(log);
  w->shutdown_ = std::move(shutdown);
  w->hurry_ = std::move(hurry);

  auto refuse = [&](int err) {
    emit_log(w->log_, LogLevel::Error, [&] { return "[Master] Failed to create signal handler: " + os_error_text(err); });
    w->shutdown_->store(true);
    return std::move(w);
  };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return refuse(errno);
  w->read_fd_ = fds[0];
  w->write_fd_ = fds[1];
  // A signal storm must never block the handler: surplus bytes are simply dropped.
  ::fcntl(w->write_fd_, F_SETFL, ::fcntl(w->write_fd_, F_GETFL) | O_NONBLOCK);

  std::lock_guard lock(g_install_mutex);
  for (int i = 0; i < kMaxWatchers; ++i) {
    int expected = 0;
    if (g_pipes[i].compare_exchange_strong(expected, w->write_fd_ + 1)) {
      w->slot_ = i;
      break;
    }
  }
  if (w->slot_ < 0) return refuse(EBUSY);
  if (const int err = install_handlers(); err != 0) {
    g_pipes[w->slot_].store(0);
    w->slot_ = -1;
    return refuse(err);
  }
  w->thread_ = std::thread([raw = w.get()] { raw->run(); });
  return w;
}

void MasterSignals::run() {
  struct MarkFinished {
    std::atomic<bool>& flag;
    ~MarkFinished() { flag.store(true); }
  } mark{finished_};
  bool stopping = false;
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(read_fd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStopByte) return;  // the source ended: leave without a shutdown
    switch (byte) {
      case SIGHUP:
        emit_log(log_, LogLevel::Info, "[Master] Received SIGHUP (reload configuration)");
        break;
      case SIGUSR1:
        emit_log(log_, LogLevel::Info, "[Master] Received SIGUSR1 (reopen logs)");
        break;
      case SIGUSR2:
        emit_log(log_, LogLevel::Info, "[Master] Received SIGUSR2 (ignored)");
        break;
      case SIGTTIN:
        emit_log(log_, LogLevel::Info, "[Master] Received SIGTTIN (ignored)");
        break;
      case SIGTERM:
      case SIGINT:
        if (!stopping) {
          stopping = true;
          emit_log(log_, LogLevel::Info, "[Master] Received shutdown signal");
          shutdown_->store(true);
          if (!hurry_) return;
          break;
        }
        emit_log(log_, LogLevel::Info, "[Master] Received a second shutdown signal: stopping the workers now");
        hurry_->store(true);
        return;
      default:
        break;
    }
  }
}

MasterSignals::~MasterSignals() {
  if (thread_.joinable()) {
    const unsigned char stop = kStopByte;
    // The pipe end is non-blocking: when it is full, the thread still has bytes to read (or has
    // ended already), so retry until the stop byte is in or the thread is gone.
    while (!finished_.load()) {
      if (::write(write_fd_, &stop, 1) == 1) break;
      if (errno != EINTR && errno != EAGAIN) break;
      std::this_thread::yield();
    }
    thread_.join();
  }
  if (slot_ >= 0) {
    std::lock_guard lock(g_install_mutex);
    restore_handlers();
    g_pipes[slot_].store(0);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

}  // namespace mervane
