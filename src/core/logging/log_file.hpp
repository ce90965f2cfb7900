// The daemon's output files: opened for appending, written in whole batches.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/write_losses.hpp"

namespace mervane {

// One log file: its path, the append-mode descriptor open on it, and what became of the writes
// to it (losses()). Move-only; not thread-safe.
//
// When the path no longer names the open file (removed, or renamed away), the file is opened
// again at the path, created when missing, so that lines go on reaching the file the operator
// looks at: a removed file (no name left) is noticed before every write, from the descriptor
// alone; a renamed one at the first write after look_at_path(), which the collector calls on its
// tick, so that a burst's writes cost no path lookup each. Rotation by copy and truncation keeps
// the same file and needs nothing. A file that cannot be opened (at the start or later) is tried again
// at every write; its records are lost meanwhile, like those of a write that fails, and counted.
class LogFile {
 public:
  // Opens `path` for appending (0666 less the umask); no path or an empty one gives no file,
  // whose flushes only discard the lines.
  explicit LogFile(const std::optional<std::string>& path);
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Whether a path was given; is_open(): whether a descriptor is open on it now.
  bool configured() const noexcept { return !path_.empty(); }
  bool is_open() const noexcept { return fd_ >= 0; }
  const std::string& path() const noexcept { return path_; }

  // A record of the buffer next flushed ends at byte `end` (its line feed included): what lets a
  // write that stops part-way count the records it lost.
  void record_ends(std::size_t end) {
    if (configured()) ends_.push_back(end);
  }

  // The next write first looks whether the path still names the open file.
  void look_at_path() noexcept { path_due_ = true; }

  // Writes the whole buffer to the file (short writes and interruptions are retried), then
  // empties the buffer on every path, keeping its capacity. The records a failed write did not
  // deliver whole are counted in losses(); a record cut part-way is closed with a line feed
  // before the next write, so the lines after it start on a line of their own.
  void flush(std::string& buffer);

  WriteLosses& losses() noexcept { return losses_; }

 private:
  // Opens the path when nothing is open or the open file is no longer there; 0, or the errno of
  // the failed open.
  int ensure_open();
  bool still_at_path();
  void close_fd() noexcept;
  void lose(std::size_t written, int error);

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;  // the identity of the open file
  ino_t ino_ = 0;
  bool ever_opened_ = false;
  bool path_due_ = false;
  bool mid_line_ = false;  // the last write stopped inside a record
  std::vector<std::size_t> ends_;
  WriteLosses losses_;
};

// Writes all of `data` to a descriptor, ignoring failures. Returns false when not all was written.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

// Writes `text` to `fd` as far as the descriptor takes it without waiting (pieces of at most
// PIPE_BUF bytes while it polls writable), and drops the rest: for a stream nobody may be reading,
// such as a pipe left full, which must not stop the daemon.
void write_without_waiting(int fd, std::string_view text) noexcept;

}  // namespace mervane
