#include "core/logging/log_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mervane {

LogFile::LogFile(const std::optional<std::string>& path) {
  if (!path || path->empty()) return;
  path_ = *path;
  ends_.reserve(256);
  (void)ensure_open();  // a failure counts once there are records to lose
}

LogFile::LogFile(LogFile&& other) noexcept { *this = std::move(other); }

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    close_fd();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    ever_opened_ = other.ever_opened_;
    path_due_ = other.path_due_;
    mid_line_ = other.mid_line_;
    ends_ = std::move(other.ends_);
    losses_ = other.losses_;
  }
  return *this;
}

LogFile::~LogFile() { close_fd(); }

void LogFile::close_fd() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LogFile::still_at_path() {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) return false;
  if (!path_due_) return true;
  path_due_ = false;
  if (::stat(path_.c_str(), &st) == 0) return st.st_dev == dev_ && st.st_ino == ino_;
  // A path that cannot be looked at (no search permission, say) keeps what is open.
  return errno != ENOENT && errno != ENOTDIR;
}

int LogFile::ensure_open() {
  if (fd_ >= 0 && still_at_path()) return 0;
  close_fd();  // removed, or renamed away: its lines would reach nobody
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  fd_ = fd;
  mid_line_ = false;
  if (std::exchange(ever_opened_, true)) losses_.reopened();
  return 0;
}

void LogFile::lose(std::size_t written, int error) {
  // Records that ended within what was written reached the file whole; the rest are lost.
  const auto whole = std::upper_bound(ends_.begin(), ends_.end(), written);
  const auto lost = static_cast<std::uint64_t>(ends_.end() - whole);
  const bool on_boundary = written == 0 || (whole != ends_.begin() && *(whole - 1) == written);
  mid_line_ = mid_line_ || !on_boundary;
  losses_.lost(std::max<std::uint64_t>(lost, 1), error);
}

void LogFile::flush(std::string& buffer) {
  if (buffer.empty()) return;
  if (configured()) {
    if (const int error = ensure_open(); error != 0) {
      lose(0, error);
    } else if (mid_line_ && !write_all(fd_, "\n", 1)) {
      lose(0, errno);
    } else {
      mid_line_ = false;
      std::size_t done = 0;
      int error = 0;
      while (done < buffer.size()) {
        const ssize_t n = ::write(fd_, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? errno : EIO;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (error != 0) {
        lose(done, error);
      } else {
        losses_.written();
      }
    }
  }
  // clear() keeps the capacity, so steady traffic reuses the same storage.
  buffer.clear();
  ends_.clear();
}

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void write_without_waiting(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1 || (p.revents & POLLOUT) == 0) return;
    // A pipe that polls writable has room for PIPE_BUF bytes at least: a piece no longer than that
    // goes in whole without waiting.
    const ssize_t n = ::write(fd, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace mervane
