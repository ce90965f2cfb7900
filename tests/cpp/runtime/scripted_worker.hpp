// A scripted stand-in for a worker process, reached through MERVANE_BIN_PATH.
//
// The script finds its --worker-id, appends its pid to "started-<id>" and its id to "order", writes
// its arguments to "args-<id>", and creates "alive-<pid>" while it serves. Its behaviour comes from
// the file "mode" in the fixture directory, read at start: "serve" (default; on its first stop,
// SIGTERM or the replace notice, it removes its alive file, lingers `linger` seconds as a draining
// worker would, and exits 0), "crash" (exits 3 at once), "crash-late" (exits 3 after `linger`
// seconds), "recycle" (exits 0 after `linger` seconds, as a worker at its request limit does),
// "report" (sends the master the error "No module named 'nope'" on the notice channel and exits 1,
// as a worker that cannot load its application does), "retire" (says on the notice channel that
// it is ready, then that it is retiring, as a worker at its request limit does, and serves on for
// `linger` seconds or until its first stop), "ignore-term" (never ends on a stop; only SIGKILL
// ends it) or "forced" (as "serve", but says it cut three requests and exits with
// kForcedExitStatus, as a worker whose stop's deadline cut it does). A file "mode-<id>" sets the mode of one worker id. The modes that serve
// also say on the notice channel that they are ready, as a worker does once it accepts; "unready"
// serves as "serve" does but never says so. The processes that serve record every stop they get
// in "signals-<pid>", one line each: "TERM" or "USR2 <value>".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mervane::testing {

class ScriptedWorkers {
 public:
  explicit ScriptedWorkers(const std::string& mode = "serve", const std::string& linger = "0.2") {
    dir_ = std::filesystem::temp_directory_path() /
           ("mervane-workers-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    set_mode(mode);
    // What serves: blocks the stop signals and takes them with sigtimedwait, which (unlike a
    // shell's trap) sees the value the replace notice carries.
    std::ofstream(dir_ / "stand_in.py") << R"(import ctypes, os, socket, sys, time
d, mode, linger = sys.argv[1], sys.argv[2], float(sys.argv[3])
pid = os.getpid()
libc = ctypes.CDLL(None, use_errno=True)

class SigInfo(ctypes.Structure):
    _fields_ = [("signo", ctypes.c_int), ("errno", ctypes.c_int), ("code", ctypes.c_int), ("pad", ctypes.c_int),
                ("pid", ctypes.c_int), ("uid", ctypes.c_uint), ("value", ctypes.c_int), ("rest", ctypes.c_byte * 100)]

class TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]

stops = (ctypes.c_ulong * 16)()
libc.sigemptyset(ctypes.byref(stops))
for signo in (15, 12):
    libc.sigaddset(ctypes.byref(stops), signo)
libc.pthread_sigmask(0, ctypes.byref(stops), None)

def notify(what, rest=b""):
    if "MERVANE_NOTIFY_FD" in os.environ:
        s = socket.socket(fileno=int(os.environ["MERVANE_NOTIFY_FD"]))
        s.send(b"%s %d%s" % (what, pid, rest))
        s.detach()

def take_stop(until):
    info = SigInfo()
    left = None if until is None else max(0.0, until - time.monotonic())
    ts = None if left is None else ctypes.byref(TimeSpec(int(left), int(left % 1 * 1e9)))
    if libc.sigtimedwait(ctypes.byref(stops), ctypes.byref(info), ts) <= 0:
        return False
    with open(os.path.join(d, "signals-%d" % pid), "a") as f:
        f.write("TERM\n" if info.signo == 15 else "USR2 %d\n" % info.value)
    return True

open(os.path.join(d, "alive-%d" % pid), "w").close()
if mode != "unready":
    notify(b"ready")
if mode == "retire":
    notify(b"retiring")
    take_stop(time.monotonic() + linger)
    sys.exit(0)
while not take_stop(None) or mode == "ignore-term":
    pass
os.unlink(os.path.join(d, "alive-%d" % pid))
until = time.monotonic() + linger
while time.monotonic() < until:
    take_stop(until)
if mode == "forced":
    notify(b"cut", b" 3")  # as a worker that named three requests it cut
sys.exit(124 if mode == "forced" else 0)
)";
    const auto script = dir_ / "worker.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "dir='" << dir_.string() << "'\n"
                             "id=''; prev=''\n"
                             "for a in \"$@\"; do [ \"$prev\" = --worker-id ] && id=$a; prev=$a; done\n"
                             "echo $$ >> \"$dir/started-$id\"\n"
                             "echo $id >> \"$dir/order\"\n"
                             "echo \"$*\" > \"$dir/args-$id\"\n"
                             "mode=$(cat \"$dir/mode-$id\" 2>/dev/null || cat \"$dir/mode\")\n"
                             "case \"$mode\" in\n"
                             "  crash) exit 3 ;;\n"
                             "  crash-late) sleep " << linger << "; exit 3 ;;\n"
                             "  recycle) sleep " << linger << "; exit 0 ;;\n"
                             "  report) exec python3 -c 'import os, socket; s = socket.socket(fileno=int(os.environ[\"MERVANE_NOTIFY_FD\"])); "
                             "s.send(b\"failed %d Python import error: No module named nope\" % os.getpid()); os._exit(1)' ;;\n"
                             "esac\n"
                             "exec python3 \"$dir/stand_in.py\" \"$dir\" \"$mode\" " << linger << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ::setenv("MERVANE_BIN_PATH", script.c_str(), 1);
  }
  ~ScriptedWorkers() {
    ::unsetenv("MERVANE_BIN_PATH");
    // A worker told to stop may still write its last file here while the directory goes (on a
    // loaded machine it runs late): removal is tried again until it holds, for a few seconds at
    // most, and a destructor never throws.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::filesystem::remove_all(dir_, ec), ec && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void set_mode(const std::string& mode) const { std::ofstream(dir_ / "mode") << mode; }
  // The mode of worker `id` alone, over the common one.
  void set_mode(std::uint32_t id, const std::string& mode) const {
    std::ofstream(dir_ / ("mode-" + std::to_string(id))) << mode;
  }
  const std::filesystem::path& dir() const { return dir_; }

  // Pids that worker `id` started with, in order.
  std::vector<pid_t> starts(std::uint32_t id) const {
    std::ifstream in(dir_ / ("started-" + std::to_string(id)));
    std::vector<pid_t> pids;
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  // The arguments of the latest process of worker `id`, joined by blanks.
  std::string args(std::uint32_t id) const {
    std::ifstream in(dir_ / ("args-" + std::to_string(id)));
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Worker ids in the order their processes started.
  std::vector<std::uint32_t> start_order() const {
    std::ifstream in(dir_ / "order");
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id; in >> id;) ids.push_back(id);
    return ids;
  }
  // Workers that are up and not stopping (a killed worker leaves its file behind: check the pid).
  int alive() const;
  // The stops process `pid` has taken, in order: "TERM", or "USR2 <value>" for the replace notice.
  std::vector<std::string> signals(pid_t pid) const {
    std::ifstream in(dir_ / ("signals-" + std::to_string(pid)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether process `pid` has taken a stop.
  bool stopping(pid_t pid) const { return !signals(pid).empty(); }

 private:
  std::filesystem::path dir_;
};

// Polls `cond` every 10 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts TCP connections on 127.0.0.1:`port`.
inline bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// True while `pid` exists and is not a zombie.
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

inline int ScriptedWorkers::alive() const {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("alive-") && process_running(std::stoi(name.substr(6)))) ++n;
  }
  return n;
}

}  // namespace mervane::testing
