// What a master hands each worker beside its command line, and what a worker tells its master.
//
// Four environment variables carry the link into a worker process:
//   - MERVANE_MASTER_PID: the master's pid. A worker ends when that process does.
//   - MERVANE_LISTEN_FD: the listening socket of the worker's slot. The master binds one socket
//     per worker id (SO_REUSEPORT, so the kernel still spreads connections over the slots) and
//     keeps it open while the slot lives; each process serving the slot inherits it instead of
//     binding its own. At the server's start the master makes the sockets listen only once every
//     worker is spawned (so that once the port answers, every worker is listed), and a worker
//     waits for that before it serves. A worker that stops accepting therefore leaves its waiting connections
//     to its successor instead of resetting them, and nothing is refused while the successor
//     starts.
//   - MERVANE_NOTIFY_FD: the worker's end of the master's notice channel, a Unix datagram socket
//     pair. Workers send it what the master cannot see from outside: that a worker accepts
//     (ready), that it has reached its request limit (retiring), the error that stops it
//     before it serves (failed), or how many requests its stop's deadline cut (cut, just before
//     it exits with kForcedExitStatus). A retiring worker goes on accepting, closing each
//     connection after its response, while the master starts its successor; once the successor
//     is ready the master sends the retiring worker the replace notice (replace_notice.hpp). So
//     the slot never goes without a worker that accepts, and the successor's start-up costs no
//     waiting.
//   - MERVANE_WORKER_COUNT: how many workers the master runs, as the worker was started. A worker
//     shares the CPUs with the others and sizes what it spreads over threads by it.
// A worker started without them (by hand, or by a test) binds its own socket and sends nothing.
//
// Thread-safety: NoticeChannel belongs to the master's thread; the worker-side functions may be
// called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane {

inline constexpr const char* kMasterPidEnv = "MERVANE_MASTER_PID";
inline constexpr const char* kListenFdEnv = "MERVANE_LISTEN_FD";
inline constexpr const char* kNotifyFdEnv = "MERVANE_NOTIFY_FD";
inline constexpr const char* kWorkerCountEnv = "MERVANE_WORKER_COUNT";
// The C library's allocator settings, which the master sets for its workers' own start
// (worker_allocator_env), and the operator's own value of them, which a worker puts back before
// its application loads (restore_operator_tunables).
inline constexpr const char* kMallocTunablesEnv = "GLIBC_TUNABLES";
inline constexpr const char* kOperatorTunablesEnv = "MERVANE_OPERATOR_GLIBC_TUNABLES";

struct WorkerNotice {
  enum class Kind { Ready, Retiring, Failed, Cut };
  Kind kind = Kind::Retiring;
  pid_t pid = 0;            // the sending worker
  std::string text;         // Failed: the error's text
  std::uint64_t count = 0;  // Cut: the requests cut
  friend bool operator==(const WorkerNotice&, const WorkerNotice&) = default;
};

// One datagram: "ready {pid}", "retiring {pid}", "failed {pid} {text}" or "cut {pid} {count}". A
// text longer than 16 KiB is cut. parse_worker_notice returns nothing for anything else.
std::string encode_worker_notice(const WorkerNotice& notice);
std::optional<WorkerNotice> parse_worker_notice(std::string_view datagram);

// The master's end of the notice channel.
class NoticeChannel {
 public:
  // Errors: IoError of socketpair.
  static Result<NoticeChannel> open();

  // The end every worker inherits (close-on-exec here: name it in SpawnOptions::inherit_fds).
  int worker_end() const noexcept { return worker_.get(); }
  // Waits at most `timeout` for a notice; true when one is waiting (an interrupted wait counts as
  // woken, without one).
  bool wait(std::chrono::milliseconds timeout) const;
  // Readable while notices wait: for a wait on it beside other descriptors.
  int fd() const noexcept { return master_.get(); }
  // Every notice waiting now, in arrival order; never blocks. Malformed datagrams are dropped.
  std::vector<WorkerNotice> take() const;

 private:
  UniqueFd master_;
  UniqueFd worker_;
};

// --- worker side ---

// What this process inherited from its master, read from the environment. The descriptors are
// made close-on-exec again, so the application's own child processes do not inherit them. A
// variable that names no open descriptor of the right kind (a bound TCP socket, a datagram
// socket) counts as absent. A socket that does not listen yet is waited for (the master is about
// to make it listen; after 10 s the worker does so itself, with `backlog`). Call once, at the
// worker's start; the notice channel is remembered for notify_master.
struct InheritedLink {
  UniqueFd listener;               // empty: bind a socket of the worker's own
  std::optional<pid_t> master_pid;  // the master to outlive not
};
InheritedLink adopt_inherited_link(std::uint32_t backlog);

// Ends this worker as SIGTERM would (it finishes what it has, then exits) once process `master`
// has ended, watched from a thread of its own; at once when it is gone already. A master killed
// outright cannot stop its workers, and they must not serve on unsupervised.
void stop_when_master_exits(pid_t master);

// MERVANE_WORKER_COUNT, when it holds a count above 0.
std::optional<std::uint64_t> inherited_worker_count();

// Sends a notice with this process's pid to the master (`text` for Failed, `count` for Cut).
// Returns false when there is no channel or the notice cannot be sent at once (it is then
// dropped; the master still sees the worker's exit): a retiring worker that could not say so must
// stop accepting by itself.
bool notify_master(WorkerNotice::Kind kind, std::string_view text = {}, std::uint64_t count = 0);

}  // namespace mervane
