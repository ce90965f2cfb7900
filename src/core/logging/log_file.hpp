// The daemon's output files: opened for appending once, written in whole batches.
#pragma once

#include <optional>
#include <string>

namespace mervane {

// Owns an append-mode file descriptor, or nothing. Move-only; not thread-safe.
class LogFile {
 public:
  LogFile() = default;
  explicit LogFile(int fd) noexcept : fd_(fd) {}
  LogFile(LogFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Opens `path` for appending, creating it (0666 less the umask). No path, or any failure
// (missing directory, no permission), gives a closed LogFile: the daemon reports nothing about
// itself, and lines for a file that did not open are discarded.
LogFile open_log_file(const std::optional<std::string>& path);

// Writes the whole buffer to the file (retrying short writes and interruptions), then empties the
// buffer on every path: without a file, or when the write fails, its lines are dropped.
void flush_log_buffer(const LogFile& file, std::string& buffer);

// Writes all of `data` to a descriptor, ignoring failures. Returns false when not all was written.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

}  // namespace mervane
