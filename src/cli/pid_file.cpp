/*
 * Ties a pid in a file to a living server through a record lock. PidFile::create writes the pid to
 * a temporary file, locks it and renames it into place; the lock then lasts as long as the object.
 * Readers go the other way: read_pid_file turns the text into a checked pid, and probe_server
 * compares it with the lock holder the kernel reports. The lock is the proof of identity, and the
 * number alone is not enough, since pids are reused.
 */
#include "cli/pid_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/file_write.hpp"
#include "core/text.hpp"

namespace mervane::cli {

namespace {

constexpr std::uint64_t kDefaultPidMax = 4194304;  // the kernel's upper limit on 64-bit systems
constexpr std::size_t kPidFileReadLimit = 4096;     // far more than digits and white space need

// The pid of the process holding a write-conflicting record lock on the open file, or 0.
pid_t lock_holder(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // F_GETLK overwrites fl with a conflicting lock, or sets F_UNLCK when there is none. A process's
  // own locks do not conflict, so the holder gets 0 when it asks about its own file.
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

// Must not be called in the process that holds the lock: closing this descriptor would drop it. A
// file that cannot be opened counts as having no holder.
pid_t lock_holder_of(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return 0;
  return lock_holder(fd.get());
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<void> ensure_parent_dir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // "mervane.pid" has an empty parent, and "/" is its own parent; neither leaves anything to
  // create.
  if (parent.empty() || parent == std::filesystem::path(path)) return {};
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);  // existing directories on the way are fine
  if (ec) return fail(ServerError::io_error(ec));
  return {};
}

std::expected<pid_t, std::string> check_signallable_pid(std::uint64_t value, std::uint64_t pid_max) {
  if (value == 0) return std::unexpected("0 is not a process id (it would signal the caller's own process group)");
  if (value == 1) return std::unexpected("1 is the init process, never a server");
  // Has to come before the cast: 2147483648 would become a negative pid, which kill(2) takes as a
  // process group.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::unexpected(std::to_string(value) + " is outside the range of process ids");
  }
  if (value > pid_max) {
    return std::unexpected(std::to_string(value) + " is above the kernel's largest process id (" +
                           std::to_string(pid_max) + ")");
  }
  return static_cast<pid_t>(value);
}

std::expected<pid_t, std::string> parse_pid_text(std::string_view text, std::uint64_t pid_max) {
  text = trim_unicode(text);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  // from_chars does not accept a plus sign. Only one is removed, so "+12" gives 12 while "++12"
  // fails on the digit check.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("invalid digit found in string");
  std::uint32_t value = 0;
  for (char c : text) {
    // The whole text is checked first, because from_chars would stop early and read "12x" as 12.
    // It also means that an overlong number with a letter in it is reported as an invalid digit,
    // not as too large.
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
  return check_signallable_pid(value, pid_max);
}

std::uint64_t kernel_pid_max() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::uint64_t v = 0;
  if (in >> v && v > 1) return v;
  return kDefaultPidMax;
}

Result<pid_t> read_pid_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(ServerError::io_error(errno));
  // One byte above the limit: 4096 bytes are accepted, and a 4097th proves the file too large
  // without reading the rest.
  std::string text(kPidFileReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ServerError::io_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string shown = utf8_lossy(path);
  if (got > kPidFileReadLimit) return fail(ServerError::custom("Invalid PID file " + shown + ": the file is too large"));
  text.resize(got);
  auto pid = parse_pid_text(text, kernel_pid_max());
  if (!pid) return fail(ServerError::custom("Invalid PID file " + shown + ": " + pid.error()));
  return *pid;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // kill(2) still finds a zombie: it has ended and only waits for its parent to reap it.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string stat = buf.str();
  // The process name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // is the one that counts. In "77 (a) b) Z 1" it is at index 8, and the state "Z" at index 10.
  const auto close = stat.rfind(')');
  // Without a readable state the process counts as still there; a caller that polls gets ESRCH on
  // a later round.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

ProcessState probe_server(const std::string& path, pid_t pid) {
  if (process_gone(pid)) return ProcessState::Gone;
  // With no holder the result is 0, which never equals a pid from read_pid_file, since those start
  // at 2.
  return lock_holder_of(path) == pid ? ProcessState::Server : ProcessState::Foreign;
}

Result<void> ensure_pid_file_free(const std::string& path) {
  if (const pid_t holder = lock_holder_of(path); holder != 0) {
    return fail(ServerError::custom("PID file " + utf8_lossy(path) + " is in use by a running server (PID " +
                                    std::to_string(holder) + ")"));
  }
  return {};
}

Result<PidFile> PidFile::create(const std::string& path) {
  if (auto r = ensure_parent_dir(path); !r) return fail(r.error());
  if (auto r = ensure_pid_file_free(path); !r) return fail(r.error());
  std::filesystem::path temp;
  const int raw = create_sibling(path, temp);
  if (raw < 0) return fail(ServerError::io_error(-raw));
  UniqueFd fd(raw);
  // From here on the first error is kept in err and the later steps are skipped, so one place
  // below removes the temporary file. The pid and the lock belong to the calling process, and a
  // forked child does not inherit the lock: call this in the process that stays the master.
  int err = write_all(fd.get(), std::to_string(::getpid()));
  if (err == 0) {
    // Locked before it takes the name, so that nobody sees the file without its lock.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_SETLK, &fl) != 0) err = errno;
  }
  // A rename keeps the same inode, so the lock taken under the temporary name still holds under
  // the final one.
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(ServerError::io_error(err));
  }
  return PidFile(path, std::move(fd));
}

PidFile::~PidFile() {
  if (!fd_) return;
  struct stat mine {};
  struct stat named {};
  // Compares device and inode, not the name, so a file that another server has since put at this
  // path stays. The members are destroyed after this body, so the lock is still held during the
  // unlink.
  if (::fstat(fd_.get(), &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && same_file(mine, named)) {
    ::unlink(path_.c_str());
  }
}

Result<void> remove_pid_file(const std::string& path, pid_t pid) {
  auto current = read_pid_file(path);
  if (!current && current.error().os_errno() == ENOENT) return {};  // the server removed it on its way out
  // A Custom error passes this line: a file whose content is no valid pid belongs to no server and
  // is removed below.
  if (!current && current.error().kind() == ServerError::Kind::IoError) return fail(current.error());
  if (current && *current != pid) return {};  // a new server wrote its own file meanwhile
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(ServerError::io_error(errno));
  return {};
}

}  // namespace mervane::cli
