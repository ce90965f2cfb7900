#include "core/logging/log_client.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace mervane {

// ---- encoding ---------------------------------------------------------------------------------

namespace {

void put_worker(codec::PayloadWriter& w, const std::optional<std::uint32_t>& id) {
  if (id) {
    w.some();
    w.u32(*id);
  } else {
    w.none();
  }
}

}  // namespace

void encode_log_event(const LogEvent& event, codec::PayloadWriter& w) {
  w.variant(static_cast<std::uint32_t>(event.data.index()));
  if (const auto* l = std::get_if<LogEvent::Log>(&event.data)) {
    w.u32(static_cast<std::uint32_t>(l->level));
    w.u64(l->ts_millis);
    w.u32(l->pid);
    put_worker(w, l->worker_id);
    w.str(l->message);
  } else if (const auto* a = std::get_if<LogEvent::Access>(&event.data)) {
    w.u64(a->ts_millis);
    w.u32(a->pid);
    put_worker(w, a->worker_id);
    w.str(a->remote);
    w.str(a->method);
    w.str(a->uri);
    w.str(a->version);
    w.u16(a->status);
    w.u64(a->size);
    w.u64(a->duration_micros);
    w.boolean(a->cut);
  } else {
    const auto& s = std::get<LogEvent::WorkerStats>(event.data);
    w.u64(s.ts_millis);
    w.u32(s.pid);
    w.u32(s.worker_id);
    w.u64(s.active_connections);
    w.u64(s.total_requests);
  }
}

std::string encode_log_event(const LogEvent& event) {
  codec::PayloadWriter w;
  encode_log_event(event, w);
  return w.take();
}

namespace {

Result<std::optional<std::uint32_t>> read_worker(codec::PayloadReader& r) {
  MERVANE_TRY_READ(present, r.option_tag());
  if (!present) return std::optional<std::uint32_t>{};
  MERVANE_TRY_READ(id, r.u32());
  return std::optional<std::uint32_t>{id};
}

// The record's alternative in `out`, emplaced unless `out` holds one already (its texts' room is
// then reused).
template <class T>
T& reuse(LogEvent& out) {
  if (auto* t = std::get_if<T>(&out.data)) return *t;
  return out.data.emplace<T>();
}

}  // namespace

Result<void> decode_log_event(std::string_view payload, LogEvent& out) {
  codec::PayloadReader r(payload);
  MERVANE_TRY_READ(index, r.variant(3));
  switch (index) {
    case 0: {
      LogEvent::Log& l = reuse<LogEvent::Log>(out);
      MERVANE_TRY_READ(level, r.variant(5));
      l.level = static_cast<LogLevel>(level);
      MERVANE_READ_INTO(l.ts_millis, r.u64());
      MERVANE_READ_INTO(l.pid, r.u32());
      MERVANE_READ_INTO(l.worker_id, read_worker(r));
      MERVANE_READ_INTO(l.message, r.str_view());
      return {};
    }
    case 1: {
      LogEvent::Access& a = reuse<LogEvent::Access>(out);
      MERVANE_READ_INTO(a.ts_millis, r.u64());
      MERVANE_READ_INTO(a.pid, r.u32());
      MERVANE_READ_INTO(a.worker_id, read_worker(r));
      MERVANE_READ_INTO(a.remote, r.str_view());
      MERVANE_READ_INTO(a.method, r.str_view());
      MERVANE_READ_INTO(a.uri, r.str_view());
      MERVANE_READ_INTO(a.version, r.str_view());
      MERVANE_READ_INTO(a.status, r.u16());
      MERVANE_READ_INTO(a.size, r.u64());
      MERVANE_READ_INTO(a.duration_micros, r.u64());
      a.cut = false;
      if (r.remaining() > 0) MERVANE_READ_INTO(a.cut, r.boolean());
      return {};
    }
    default: {
      LogEvent::WorkerStats& s = reuse<LogEvent::WorkerStats>(out);
      MERVANE_READ_INTO(s.ts_millis, r.u64());
      MERVANE_READ_INTO(s.pid, r.u32());
      MERVANE_READ_INTO(s.worker_id, r.u32());
      MERVANE_READ_INTO(s.active_connections, r.u64());
      MERVANE_READ_INTO(s.total_requests, r.u64());
      return {};
    }
  }
}

Result<LogEvent> decode_log_event(std::string_view payload) {
  LogEvent event;
  if (auto decoded = decode_log_event(payload, event); !decoded) return fail(std::move(decoded.error()));
  return event;
}

// ---- queue ------------------------------------------------------------------------------------

namespace detail {

using Clock = std::chrono::steady_clock;

// The most records framed into one send, and the size past which a send takes no more.
constexpr std::size_t kSendBatch = 64;
constexpr std::size_t kSendBytes = 64 << 10;
// How long the sender waits for records to pile up before it sends what it has: the most a line
// waits on its way to the logger.
constexpr std::chrono::milliseconds kSenderNap{2};
// Records waiting that end the sender's nap at once: a burst is sent before it could fill the queue.
constexpr std::size_t kNapCut = kLogQueueCapacity / 2;

// Bounded FIFO, many producers and one consumer. Offering moves a record onto the end of the
// waiting list under a short lock and never waits for space; the sender takes the whole list at
// once by swapping it with its own emptied one, so the lock is never held while records are moved
// out, and once both lists have grown to the load nothing is allocated. The records the sender
// holds count against the capacity until it settles them.
//
// It also keeps the count of records lost since the sender last reported a loss: those refused
// because the queue was full, and those the sender could not deliver (a failed send). The sender
// reports the count itself (see run_log_sender), so the report never waits in this queue.
class LogQueue {
 public:
  bool offer(LogEvent&& e) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || waiting_.size() + taken_ >= kLogQueueCapacity) {
        ++dropped_;
        return false;
      }
      waiting_.push_back(std::move(e));
      ++offered_;
      // The sender is woken for the first record after a quiet spell, and during its nap only
      // when a burst would otherwise fill the queue: under load the request threads make no
      // system call here.
      wake = sender_ == SenderState::Sleeping || (sender_ == SenderState::Napping && waiting_.size() == kNapCut);
    }
    if (wake) cv_.notify_one();
    return true;
  }

  // The sender thread reports the records it is done with: `n` of them, `lost` of those lost (with
  // a failed connection, or because they cannot be framed) and the others written.
  void settle(std::size_t n, std::size_t lost) {
    {
      std::lock_guard lock(mu_);
      settled_ += n;
      taken_ -= std::min(n, taken_);
      ++progress_;
      dropped_ += lost;
    }
    drained_cv_.notify_all();
  }

  void set_connected(bool connected) {
    {
      std::lock_guard lock(mu_);
      connected_ = connected;
      ++progress_;  // a new connection is progress too: the stall clock starts again
    }
    drained_cv_.notify_all();
  }

  // The loss count to report now, or 0: a count is reported once `due` has come, and at once
  // while a flush waits or once the queue is closed (the process is about to end).
  std::uint64_t drops_to_report(Clock::time_point due) {
    std::lock_guard lock(mu_);
    return report_ready(due) ? dropped_ : 0;
  }

  // `n` of the lost records have been reported.
  void drops_reported(std::uint64_t n) {
    {
      std::lock_guard lock(mu_);
      dropped_ -= std::min(n, dropped_);
      ++progress_;
    }
    drained_cv_.notify_all();
  }

  // Waits until every record offered so far is settled and every loss reported, or `limit`
  // passes, or the sender is connected and `stall` passes without a record going out (the logger
  // reads nothing); true when everything went. A sender waiting out its back-off is woken to try
  // at once, and retries at its shortest pause while the flush lasts: a process that ends while its
  // logger is (re)starting still delivers its last lines once the logger listens.
  bool wait_settled(std::chrono::milliseconds limit, std::chrono::milliseconds stall) {
    std::unique_lock lock(mu_);
    const std::uint64_t target = offered_;
    auto done = [&] { return settled_ >= target && dropped_ == 0; };
    if (done()) return true;
    ++flushing_;
    wake_to_flush_ = true;
    cv_.notify_all();
    const auto deadline = Clock::now() + limit;
    std::uint64_t seen = progress_;
    auto last_progress = Clock::now();
    while (!done()) {
      const auto now = Clock::now();
      if (progress_ != seen) {
        seen = progress_;
        last_progress = now;
      }
      if (now >= deadline || (connected_ && now - last_progress >= stall)) break;
      const auto wake = connected_ ? std::min(deadline, last_progress + stall) : deadline;
      drained_cv_.wait_until(lock, wake, [&] { return done() || progress_ != seen; });
    }
    --flushing_;
    return done();
  }

  // Waits for a record, then takes every record waiting into `out` (empty on entry; its room is
  // handed back to the producers); leaves `out` empty once the queue is closed and empty, or when
  // a loss report falls due (drops_to_report) before a record comes.
  //
  // It naps first (kSenderNap at the most) while more records come, so that under load a send
  // carries many records and the request threads need not wake it; a flush, the close, a loss
  // report due or kNapCut records waiting end the nap at once.
  void take_all(std::vector<LogEvent>& out, Clock::time_point report_due) {
    std::unique_lock lock(mu_);
    auto urgent = [&] { return closed_ || flushing_ > 0 || report_ready(report_due); };
    for (;;) {
      if (!waiting_.empty() && (waiting_.size() >= kNapCut || urgent())) break;
      if (!waiting_.empty()) {
        sender_ = SenderState::Napping;
        cv_.wait_for(lock, kSenderNap, [&] { return waiting_.size() >= kNapCut || urgent(); });
        break;
      }
      if (closed_ || report_ready(report_due)) break;
      sender_ = SenderState::Sleeping;
      if (dropped_ > 0) {
        cv_.wait_until(lock, report_due);
      } else {
        cv_.wait(lock);
      }
    }
    sender_ = SenderState::Busy;
    out.swap(waiting_);
    taken_ += out.size();
  }

  bool finished() {
    std::lock_guard lock(mu_);
    return closed_ && waiting_.empty();
  }

  // Sleeps for the back-off `d` (resuming after spurious wake-ups) unless the queue is closed with
  // nothing left to deliver; returns true in that case. While a flush waits the pause is
  // `shortest`, and a flush that begins ends the pause at once.
  bool sleep_unless_finished(std::chrono::milliseconds d, std::chrono::milliseconds shortest) {
    std::unique_lock lock(mu_);
    auto finished = [&] { return closed_ && waiting_.empty(); };
    if (flushing_ > 0) d = std::min(d, shortest);
    wake_to_flush_ = false;
    cv_.wait_for(lock, d, [&] { return finished() || wake_to_flush_; });
    return finished();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool report_ready(Clock::time_point due) const {
    return dropped_ > 0 && (closed_ || flushing_ > 0 || Clock::now() >= due);
  }

  // Where the sender thread is, for offer() to tell whether to wake it.
  enum class SenderState { Busy, Napping, Sleeping };

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_cv_;  // flushers only: never steals the sender's wake-ups
  std::vector<LogEvent> waiting_;
  std::size_t taken_ = 0;  // records the sender holds, not settled yet
  std::uint64_t offered_ = 0;
  std::uint64_t settled_ = 0;
  std::uint64_t dropped_ = 0;    // lost and not reported yet
  std::uint64_t progress_ = 0;   // records settled, losses reported, connections made
  std::uint32_t flushing_ = 0;   // flush calls waiting
  SenderState sender_ = SenderState::Busy;
  bool connected_ = false;
  bool wake_to_flush_ = false;   // a flush began since the sender last went to sleep
  bool closed_ = false;
};

}  // namespace detail

struct LogSender::Guard {
  std::shared_ptr<detail::LogQueue> queue;
  ~Guard() {
    if (queue) queue->close();
  }
};

bool LogSender::offer(LogEvent&& event) const {
  if (!guard_) return false;
  return guard_->queue->offer(std::move(event));
}

bool LogSender::flush(std::chrono::milliseconds limit) const { return flush(limit, limit); }

bool LogSender::flush(std::chrono::milliseconds limit, std::chrono::milliseconds stall) const {
  if (!guard_) return true;
  return guard_->queue->wait_settled(limit, stall);
}

std::string dropped_records_message(std::uint64_t count) {
  return std::to_string(count) + " log record" + (count == 1 ? "" : "s") +
         " dropped: the logger was not keeping up or could not be reached, so these logs are incomplete";
}

// ---- sender thread ----------------------------------------------------------------------------

namespace {

constexpr std::chrono::milliseconds kInitialBackoff{50};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// A connected socket, or -1.
int connect_log_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that does not fit sun_path with its terminator, or holds a NUL, cannot be addressed.
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, const std::string& frame) {
  std::size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the frame of `event` to `frames` (reused: no allocation once warm); false, with
// `frames` as it was, when it cannot be framed.
bool append_frame(const LogEvent& event, std::string& frames) {
  const std::size_t start = frames.size();
  frames.append(4, '\0');
  codec::PayloadWriter w(frames);
  encode_log_event(event, w);
  const std::size_t len = frames.size() - start - 4;
  if (len > std::numeric_limits<std::uint32_t>::max()) {
    frames.resize(start);
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) frames[start + i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return true;
}

LogEvent drop_report(std::uint64_t count, std::optional<std::uint32_t> worker_id) {
  LogEvent::Log l;
  l.level = LogLevel::Warn;
  l.ts_millis = now_ms();
  l.pid = process_id();
  l.worker_id = worker_id;
  l.message = dropped_records_message(count);
  return LogEvent{std::move(l)};
}

// Losses are reported by this thread, ahead of the queued records and straight onto the socket:
// the report of a full queue cannot itself be refused by that queue, and one whose send fails
// leaves the count standing for the next connection. While records keep being lost the report
// comes at most once per kDropReportInterval, with the count since the last one.
//
// Records go out in batches of what has piled up since the last send (see LogQueue::take_all),
// a send per kSendBatch of them (fewer when they are large): under load a record costs the sender
// a share of a system call, not a whole one.
void run_log_sender(std::string path, std::shared_ptr<detail::LogQueue> queue,
                    std::optional<std::uint32_t> worker_id) {
  std::string frame;
  std::vector<LogEvent> batch;
  auto backoff = kInitialBackoff;
  auto report_due = detail::Clock::now();
  for (;;) {
    int fd = connect_log_socket(path);
    if (fd < 0) {
      // Nobody is left to offer records and nothing waits to be delivered: stop retrying.
      if (queue->sleep_unless_finished(backoff, kInitialBackoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = kInitialBackoff;
    queue->set_connected(true);
    for (;;) {
      if (const std::uint64_t lost = queue->drops_to_report(report_due)) {
        frame.clear();
        if (!append_frame(drop_report(lost, worker_id), frame) || !send_all(fd, frame)) break;
        queue->drops_reported(lost);
        report_due = detail::Clock::now() + kDropReportInterval;
        continue;
      }
      queue->take_all(batch, report_due);
      if (batch.empty()) {
        if (!queue->finished()) continue;  // a report fell due
        queue->set_connected(false);
        ::close(fd);
        return;
      }
      // A send per kSendBatch records or kSendBytes at the most, each settled as it goes: a flush
      // sees the progress of a logger that reads slowly.
      bool sent = true;
      for (std::size_t at = 0; at < batch.size();) {
        if (!sent) {
          queue->settle(batch.size() - at, batch.size() - at);  // lost with the connection
          break;
        }
        frame.clear();
        std::size_t n = 0;
        std::size_t unframed = 0;  // records that cannot be framed are lost
        while (at + n < batch.size() && n < detail::kSendBatch && frame.size() < detail::kSendBytes) {
          unframed += append_frame(batch[at + n], frame) ? 0 : 1;
          ++n;
        }
        sent = frame.empty() || send_all(fd, frame);
        queue->settle(n, sent ? unframed : n);
        at += n;
      }
      batch.clear();  // the records' texts go now
      if (!sent) break;  // the rest of the batch is lost; reconnect at once
      if (frame.capacity() > 1 << 20) std::string().swap(frame);  // don't pin a huge buffer
    }
    queue->set_connected(false);
    ::close(fd);
  }
}

}  // namespace

LogSender new_log_client(std::string_view socket_path, std::optional<std::uint32_t> worker_id) {
  auto queue = std::make_shared<detail::LogQueue>();
  try {
    std::thread(run_log_sender, std::string(socket_path), queue, worker_id).detach();
  } catch (const std::system_error&) {
    return LogSender{};  // no thread: every record is dropped
  }
  LogSender s;
  s.guard_ = std::make_shared<LogSender::Guard>();
  s.guard_->queue = std::move(queue);
  return s;
}

std::optional<std::string> configured_log_socket() {
  const char* v = std::getenv(kLogSocketEnv);
  if (v != nullptr && is_valid_utf8(v)) return std::string(v);
  return std::nullopt;
}

std::string log_socket_path() { return configured_log_socket().value_or(std::string(kDefaultLogSocket)); }

std::string master_log_socket_path(std::int64_t master_pid) {
  if (auto given = configured_log_socket()) return std::move(*given);
  return "/tmp/mervane-logger-" + std::to_string(master_pid) + ".sock";
}

namespace {
std::atomic<std::uint32_t> g_pid{0};
void forget_pid() noexcept { g_pid.store(0, std::memory_order_relaxed); }
}  // namespace

std::uint32_t process_id() noexcept {
  std::uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) [[unlikely]] {
    static const bool forgotten_at_fork = ::pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    (void)forgotten_at_fork;
    pid = static_cast<std::uint32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint64_t now_ms() noexcept {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SharedLogHandle make_log_handle(LogSender sender, std::optional<std::uint32_t> worker_id, bool log_stdout,
                                bool output, LogLevel threshold) {
  auto h = std::make_shared<LogHandle>();
  h->sender = std::move(sender);
  h->worker_id = worker_id;
  h->log_stdout = log_stdout;
  h->output = output;
  h->error_lines = output;
  h->threshold = threshold;
  return h;
}

SharedLogHandle make_log_handle(const ServerConfig& config, std::optional<std::uint32_t> worker_id) {
  return make_log_handle(config, worker_id, log_socket_path());
}

SharedLogHandle make_log_handle(const ServerConfig& config, std::optional<std::uint32_t> worker_id,
                                std::string_view socket_path) {
  bool active = logging_active(config);
  LogSender sender = active ? new_log_client(socket_path, worker_id) : LogSender{};
  auto h = make_log_handle(std::move(sender), worker_id, config.log_stdout, active, parse_log_level(config.log_level));
  h->error_lines = config.log_stdout || (config.error_log && !trim_unicode(*config.error_log).empty());
  return h;
}

void emit_log(const LogHandle& handle, LogLevel level, std::string message) {
  if (!handle.enabled(level)) return;
  LogEvent::Log l;
  l.level = level;
  l.ts_millis = now_ms();
  l.pid = process_id();
  l.worker_id = handle.worker_id;
  l.message = std::move(message);
  handle.sender.offer(LogEvent{std::move(l)});
}

void offer_event(const LogHandle& handle, LogEvent event) { handle.sender.offer(std::move(event)); }

namespace {
std::mutex g_process_log_mutex;
SharedLogHandle g_process_log;
}  // namespace

void set_process_log(SharedLogHandle handle) {
  std::lock_guard lock(g_process_log_mutex);
  g_process_log = std::move(handle);
}

SharedLogHandle process_log() {
  std::lock_guard lock(g_process_log_mutex);
  return g_process_log;
}

void report_error(std::string message) { report_error(process_log(), std::move(message)); }

void report_error(const SharedLogHandle& log, std::string message) {
  if (log && log->output) {
    if (log->error_lines) {
      emit_log(*log, LogLevel::Error, std::move(message));
      return;
    }
    emit_log(*log, LogLevel::Error, message);  // for an event bus's subscribers
  }
  message.push_back('\n');
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mervane
