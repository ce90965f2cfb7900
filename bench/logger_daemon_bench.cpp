// Records per second through the logger daemon: a daemon process, several writer processes each
// sending pre-encoded access records over its own connection, timed from the first byte until the
// access log holds every line. Bounded: a fixed record count and a 60 s cap.
//
// With subscribers, the daemon also has an event bus and each subscriber (a thread of this process)
// takes every access event: the difference in records per second is what the bus costs the
// daemon, and each subscriber reports the events it received and how fast.
//
//   logger_daemon_bench [records_per_writer=200000] [writers=4] [subscribers=0]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/client/event_bus_client.hpp"
#include "core/logging/daemon.hpp"
#include "core/logging/log_client.hpp"

using namespace mervane;

namespace {

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string framed(const LogEvent& e) {
  std::string body = encode_log_event(e);
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                  static_cast<char>(n >> 24)};
  return out + body;
}

// CPU time (user + system) the process has used so far, in microseconds.
double cpu_micros(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  unsigned long user = 0, system = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
    return 0;
  }
  return static_cast<double>(user + system) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  long per_writer = argc > 1 ? std::atol(argv[1]) : 200000;
  int writers = argc > 2 ? std::atoi(argv[2]) : 4;
  int subscribers = argc > 3 ? std::atoi(argv[3]) : 0;
  char dir_template[] = "/tmp/mervane-logbench-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  LoggerDaemonSettings s;
  s.socket = dir + "/log.sock";
  s.access_log = dir + "/access.log";
  if (subscribers > 0) {
    s.plugin_socket = dir + "/bus.sock";
    // A flood outruns any subscriber: keep it subscribed and count what it missed.
    s.plugin_max_lagged_events = UINT64_MAX;
  }

  pid_t daemon = ::fork();
  if (daemon == 0) {
    auto r = run_logger_daemon(s);
    std::fprintf(stderr, "daemon: %s\n", r ? "returned" : r.error().to_string().c_str());
    ::_exit(1);
  }
  for (int i = 0; i < 500 && ::access(s.socket.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Subscribed before the first record is sent; each counts events until it has them all or the
  // bus has been quiet for two seconds.
  const long total = per_writer * writers;
  struct Delivery {
    long events = 0;
    double seconds = 0;
    std::string ended = "complete";
  };
  std::vector<Delivery> deliveries(static_cast<std::size_t>(subscribers));
  std::vector<client::EventBusClient> clients;
  for (int i = 0; i < subscribers; ++i) {
    client::EventBusClientOptions o;
    o.socket = *s.plugin_socket;
    o.filter_mask = kFilterAccess;
    o.read_timeout_ms = 2000;
    auto c = client::EventBusClient::subscribe(o);
    for (int tries = 0; !c && tries < 500; ++tries) {  // the bus socket comes just after the log socket
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c = client::EventBusClient::subscribe(o);
    }
    if (!c) {
      std::fprintf(stderr, "subscribe: %s\n", c.error().display().c_str());
      return 1;
    }
    clients.push_back(std::move(*c));
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < subscribers; ++i) {
    readers.emplace_back([&, i] {
      Delivery& d = deliveries[static_cast<std::size_t>(i)];
      std::chrono::steady_clock::time_point first{}, last{};
      while (d.events < total) {
        auto e = clients[static_cast<std::size_t>(i)].next_event();
        if (!e) {
          if (e.error().text.find("Resource temporarily unavailable") == std::string::npos) d.ended = e.error().display();
          else d.ended = "quiet for 2 s";
          break;
        }
        last = std::chrono::steady_clock::now();
        if (d.events++ == 0) first = last;
      }
      d.seconds = std::chrono::duration<double>(last - first).count();
    });
  }

  // A typical access record (default format: about 80 bytes of line per record).
  std::string one = framed(LogEvent{LogEvent::Access{1765500000000ull, 4242, 1, "127.0.0.1", "GET",
                                                     "/api/items?page=2", "HTTP/1.1", 200, 1234, 250}});
  std::string batch;
  for (int i = 0; i < 256; ++i) batch += one;

  std::size_t line_bytes = 0;
  const double cpu_before = cpu_micros(daemon);
  auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = connect_unix(s.socket);
      if (fd < 0) ::_exit(1);
      for (long sent = 0; sent < per_writer; sent += 256) {
        std::size_t n = std::min<long>(256, per_writer - sent) * one.size();
        for (std::size_t off = 0; off < n;) {
          ssize_t k = ::write(fd, batch.data() + off, n - off);
          if (k <= 0) ::_exit(1);
          off += static_cast<std::size_t>(k);
        }
      }
      ::close(fd);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);

  // Line length of the rendered record: measure the first line once the file has one.
  auto deadline = start + std::chrono::seconds(60);
  std::uintmax_t size = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    size = std::filesystem::file_size(*s.access_log, ec);
    if (!ec && size > 0 && line_bytes == 0) {
      FILE* f = std::fopen(s.access_log->c_str(), "r");
      char buf[512];
      if (f && std::fgets(buf, sizeof buf, f)) line_bytes = std::strlen(buf);
      if (f) std::fclose(f);
    }
    if (line_bytes > 0 && size >= line_bytes * static_cast<std::uintmax_t>(total)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_used = cpu_micros(daemon) - cpu_before;
  for (auto& t : readers) t.join();
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(dir);

  long written = line_bytes ? static_cast<long>(size / line_bytes) : 0;
  std::printf("logger daemon: %ld records from %d writers in %.3f s: %.0f records/s, %.3f us CPU per record "
              "(%ld lines written, %d subscribers)\n",
              total, writers, elapsed, written / elapsed, cpu_used / static_cast<double>(total), written, subscribers);
  for (int i = 0; i < subscribers; ++i) {
    const Delivery& d = deliveries[static_cast<std::size_t>(i)];
    std::printf("subscriber %d: %ld of %ld access events, %.0f events/s (%s)\n", i, d.events, total,
                d.seconds > 0 ? static_cast<double>(d.events) / d.seconds : 0.0, d.ended.c_str());
  }
  return written == total ? 0 : 1;
}
