// The PID file of a server started with `run --pid`, and the checks that stand between a number
// read from such a file and a signal sent to it.
//
// The running master writes its own pid (decimal digits, nothing else) to a file beside the
// target and renames it into place, holding a POSIX record lock on it for its whole life. That
// lock is what tells `status`, `stop` and `restart` that the process named in the file is still
// this server: the kernel reports the lock holder's pid, which a recycled pid never matches.
//
// Thread-safety: every function may be called from any thread; a PidFile belongs to one owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/runtime/unique_fd.hpp"

namespace mervane::cli {

// Creates the missing directories of the path's parent (nothing for a bare file name or a parent
// that exists, whatever its kind), the outermost first, mode 0777 less the umask; a directory
// made meanwhile by another process is accepted. Errors: IoError of the failed creation.
Result<void> ensure_parent_dir(const std::string& path);

// The pid written in a PID file: white space around it is allowed, then an optional "+" and
// decimal digits. Errors, in this order: "cannot parse integer from empty string", "invalid digit
// found in string" (a sign "-" included), "number too large to fit in target type" (above
// 4294967295), then the refusals of check_signallable_pid.
std::expected<pid_t, std::string> parse_pid_text(std::string_view text, std::uint64_t pid_max);

// Refuses a number that must never reach kill(2): 0 (the caller's own process group), 1 (init),
// 2^31 and above (read as a negative pid: a process group, or every process for -1) and anything
// above the kernel's pid_max (no process can have it).
std::expected<pid_t, std::string> check_signallable_pid(std::uint64_t value, std::uint64_t pid_max);

// The kernel's pid_max (/proc/sys/kernel/pid_max), or 4194304 when it cannot be read.
std::uint64_t kernel_pid_max();

// Reads and checks the pid of a PID file. Errors: the system's error (IoError) or a Custom error
// "Invalid PID file {path}: {reason}".
Result<pid_t> read_pid_file(const std::string& path);

enum class ProcessState : std::uint8_t {
  Gone,     // no such process, or a zombie: it has ended
  Server,   // alive and holding the lock of this PID file: the server itself
  Foreign,  // alive, but not the server of this PID file (its pid was reused)
};

// What the process `pid` named by the PID file at `path` is. A process that exists but may not
// be signalled by this user (EPERM) counts as alive.
ProcessState probe_server(const std::string& path, pid_t pid);

// Whether the process has ended (no such process, or a zombie).
bool process_gone(pid_t pid);

// Refuses a PID file whose lock a live process holds: "PID file {} is in use by a running server
// (PID {})".
Result<void> ensure_pid_file_free(const std::string& path);

// The PID file of the running master: written whole, locked while the object lives, and removed
// on destruction when the path still holds this file. The lock is a POSIX record lock, which the
// kernel drops when the process closes any descriptor of the file: nothing else in the master may
// open the PID file.
class PidFile {
 public:
  // Writes the current pid to `path` (creating missing directories). Refused, before anything is
  // written, when a live process holds the lock of the file already there: "PID file {} is in use
  // by a running server (PID {})". Other errors: IoError.
  static Result<PidFile> create(const std::string& path);

  PidFile(PidFile&&) noexcept = default;
  PidFile& operator=(PidFile&&) noexcept = default;
  ~PidFile();

 private:
  PidFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;  // the locked file
};

// Removes `path` when it still names the file of `pid` (a new server's file is left alone); a
// missing file is no error. Errors: IoError of the removal.
Result<void> remove_pid_file(const std::string& path, pid_t pid);

}  // namespace mervane::cli
