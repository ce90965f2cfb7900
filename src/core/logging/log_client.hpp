// The log client: how the master and every worker ship log lines, access records and worker
// counters to the logger daemon over the log socket.
//
// Producers offer LogEvent records through a shared LogHandle; offering never waits for the
// socket. A bounded queue of kLogQueueCapacity records sits between the producers and one
// detached sender thread, which frames each record as a u32 little-endian byte count followed by
// the encoded record and writes it to the Unix socket. When the logger is slow, absent or gone,
// the queue fills and further records are dropped: request handling never stalls on logging.
// Dropped records are counted, and the sender reports the count in a WARN record of its own
// (dropped_records_message), so that the logs say they are incomplete and by how much.
//
// Thread-safety: LogSender and LogHandle may be used from any number of threads at once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/codec/payload.hpp"
#include "core/config/server_config.hpp"
#include "core/error.hpp"

namespace mervane {

inline constexpr std::size_t kLogQueueCapacity = 4096;
// While records keep being lost, their count is reported at most this often.
inline constexpr std::chrono::milliseconds kDropReportInterval{1000};

namespace log_event {
struct Log {
  LogLevel level = LogLevel::Info;
  std::uint64_t ts_millis = 0;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> worker_id;
  std::string message;
  friend bool operator==(const Log&, const Log&) = default;
};
struct Access {
  std::uint64_t ts_millis = 0;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> worker_id;
  std::string remote;
  std::string method;
  std::string uri;
  std::string version;
  std::uint16_t status = 0;
  std::uint64_t size = 0;
  std::uint64_t duration_micros = 0;
  // The response was cut short: its body broke the length that framed it, and the client could
  // not complete it. Counted as a failure whatever its status. The one byte after the fields
  // above; a record that ends before it was not cut.
  bool cut = false;
  friend bool operator==(const Access&, const Access&) = default;
};
struct WorkerStats {
  std::uint64_t ts_millis = 0;
  std::uint32_t pid = 0;
  std::uint32_t worker_id = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  friend bool operator==(const WorkerStats&, const WorkerStats&) = default;
};
}  // namespace log_event

// One record on the log socket. The order of the variants fixes their index on the wire.
struct LogEvent {
  using Log = log_event::Log;
  using Access = log_event::Access;
  using WorkerStats = log_event::WorkerStats;

  std::variant<Log, Access, WorkerStats> data;

  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

// Appends the record's payload (no length prefix). Cannot fail.
void encode_log_event(const LogEvent& event, codec::PayloadWriter& out);
std::string encode_log_event(const LogEvent& event);
// Decodes one record; bytes after it are ignored. Fails (SerializationError with a decode text)
// on short data, a variant index of 3 or more, a level above 4, a bad option tag or bad UTF-8.
Result<LogEvent> decode_log_event(std::string_view payload);
// The same into `out`, reusing the room its texts have when it holds a record of the same kind
// (a reader that decodes record after record into one slot allocates nothing for short texts).
// On failure `out` may hold part of the record.
Result<void> decode_log_event(std::string_view payload, LogEvent& out);

namespace detail {
class LogQueue;
}

// The sending end of a log client's queue. Copies share one end; the queue closes once the last
// copy is gone, and the sender thread then delivers what is queued and ends. A default-constructed
// sender has no queue and drops everything it is offered.
class LogSender {
 public:
  LogSender() = default;
  // Offers without waiting; returns false (and destroys the record) when full or closed.
  bool offer(LogEvent&& event) const;
  // Waits until every record offered before the call has been written to the log socket (and
  // every loss reported), or `limit` passes, or the sender is connected and `stall` passes without
  // a record going out: a logger that reads nothing is not waited for to the limit. A sender that
  // is not connected tries at once, and again at its shortest pause while the flush lasts, so a
  // logger that is starting (or being restarted) still gets them. A process that is about to exit
  // calls it so that its last records are not lost with its sender thread (see
  // flush_log_before_exit). True when everything offered went out (always, for a sender without
  // a queue).
  bool flush(std::chrono::milliseconds limit) const;
  bool flush(std::chrono::milliseconds limit, std::chrono::milliseconds stall) const;

  struct Guard;  // closes the queue when the last sending end goes

 private:
  friend LogSender new_log_client(std::string_view socket_path, std::optional<std::uint32_t> worker_id);
  std::shared_ptr<Guard> guard_;
};

// Creates the queue and starts its detached sender thread, which connects to `socket_path`
// (retrying with a back-off of 50 ms doubling to 1 s) and ships every record offered to the
// returned sending end. Does not wait for a connection. If the thread cannot be started the
// returned sender drops everything. `worker_id` stamps the sender's own loss reports.
LogSender new_log_client(std::string_view socket_path, std::optional<std::uint32_t> worker_id = std::nullopt);

// The message of the WARN record that reports `count` records lost since the previous report
// (refused by a full queue, or lost with a failed connection).
std::string dropped_records_message(std::uint64_t count);

// The variable naming the log socket. An operator may set it; a master sets it in the environment
// of every worker it starts to the socket of its own logger daemon.
inline constexpr const char* kLogSocketEnv = "MERVANE_LOG_SOCKET";

// MERVANE_LOG_SOCKET when set and valid UTF-8 (an empty value included), else kDefaultLogSocket:
// where a worker (told by its master) or a process started by hand sends its records.
std::string log_socket_path();

// The log socket of a master that starts a logger daemon of its own (the `run` command), whose pid
// is `master_pid`, for itself, its workers and its logger daemon: MERVANE_LOG_SOCKET when set and valid UTF-8 (an explicit path is used as it is), else
// "/tmp/mervane-logger-{pid}.sock". A path of its own per master keeps two servers on one host
// from sharing one socket: the second daemon would take it over, and the first server's records
// would land in the second server's files.
std::string master_log_socket_path(std::int64_t master_pid);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms() noexcept;

// This process's pid, as records are stamped with it: read from the system once (getpid is a
// system call, a measurable part of a small request), and again in a child made by fork.
std::uint32_t process_id() noexcept;

// A process's handle onto its log client. Fields never change after construction.
struct LogHandle {
  LogSender sender;
  std::optional<std::uint32_t> worker_id;  // absent in the master
  bool log_stdout = false;
  // Whether logging is active for this process (logging_active()): gates Access records.
  bool output = false;
  // Whether its ERROR lines reach a file or standard output (error_log, log_stdout): with an
  // access log or an event bus alone they do not.
  bool error_lines = false;
  LogLevel threshold = LogLevel::Info;

  // The one comparison a record below the threshold costs.
  bool enabled(LogLevel level) const noexcept {
    return static_cast<int>(level) >= static_cast<int>(threshold);
  }
};
using SharedLogHandle = std::shared_ptr<LogHandle>;

// Builds the process's handle from its configuration. When logging is active the handle ships
// to a new log client on `socket_path` (log_socket_path() in the first form); otherwise nothing
// runs a logger for this process and the handle drops every record without starting a sender
// thread.
SharedLogHandle make_log_handle(const ServerConfig& config, std::optional<std::uint32_t> worker_id);
SharedLogHandle make_log_handle(const ServerConfig& config, std::optional<std::uint32_t> worker_id,
                                std::string_view socket_path);
// A handle with the given sender and fields (tests, and processes that build their own client).
SharedLogHandle make_log_handle(LogSender sender, std::optional<std::uint32_t> worker_id,
                                bool log_stdout, bool output, LogLevel threshold);

// Builds and offers a Log record stamped with now_ms(), this process's pid and the handle's worker
// id, when `level` reaches the handle's threshold.
void emit_log(const LogHandle& handle, LogLevel level, std::string message);
// Lazy form: `build` (returning the message text) runs only when the level reaches the threshold,
// so a message below it is never formatted.
template <class Build>
  requires std::invocable<Build&> && std::convertible_to<std::invoke_result_t<Build&>, std::string>
void emit_log(const LogHandle& handle, LogLevel level, Build&& build) {
  if (handle.enabled(level)) emit_log(handle, level, std::string(build()));
}
inline void emit_log(const SharedLogHandle& handle, LogLevel level, std::string message) {
  if (handle) emit_log(*handle, level, std::move(message));
}
template <class Build>
  requires std::invocable<Build&> && std::convertible_to<std::invoke_result_t<Build&>, std::string>
void emit_log(const SharedLogHandle& handle, LogLevel level, Build&& build) {
  if (handle && handle->enabled(level)) emit_log(*handle, level, std::string(build()));
}

// Offers any record without waiting; a full or closed queue drops it silently.
void offer_event(const LogHandle& handle, LogEvent event);

// The handle of this process's log client, for code that serves the process as a whole without a
// handle of its own (the application bridge). A worker sets it once its handle is made; null
// before. Thread-safe.
void set_process_log(SharedLogHandle handle);
SharedLogHandle process_log();

// Reports a failure that must not go unseen: at ERROR through `log` (the process's log in the
// first form) when logging is active, and on standard error, the one place left, when its ERROR
// lines reach no file or standard output. Thread-safe; never waits for the logger.
void report_error(std::string message);
void report_error(const SharedLogHandle& log, std::string message);

}  // namespace mervane
