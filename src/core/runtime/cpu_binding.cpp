/*
 * Pins the calling thread to one CPU, then compares successive scheduler totals, summed over the
 * process's threads, to decide whether to give that CPU up. bind saves the old affinity mask and
 * takes a first reading; check measures against the previous reading and then replaces it; release
 * hands the saved mask back. cpu_ marks the bound state, and without it check and release do
 * nothing.
 */
#include "core/runtime/cpu_binding.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mervane {
namespace {

// Calls `each(tid)` for every thread of the current process.
template <typename F>
void for_each_thread(F&& each) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;  // "." and ".."
    each(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
}

// The first two fields of a thread's schedstat: time run and time waited on a run queue.
bool read_thread_usage(pid_t tid, CpuBinding::Usage& into) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // a thread that just ended
  char text[96];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  unsigned long long run = 0, wait = 0;
  if (std::sscanf(text, "%llu %llu", &run, &wait) != 2) return false;
  into.run_ns += run;
  into.wait_ns += wait;
  return true;
}

}  // namespace

std::vector<int> cpus_in(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

std::optional<int> CpuBinding::cpu_for(std::span<const int> allowed, std::uint64_t workers, std::uint64_t id) noexcept {
  // The empty test also keeps the modulo below from dividing by zero. With CPUs {2, 5} and four
  // workers, id 3 gives index 3 % 2 = 1, CPU 5; three CPUs for two workers give none.
  if (allowed.empty() || allowed.size() > (workers == 0 ? 1 : workers)) return std::nullopt;
  return allowed[id % allowed.size()];
}

bool CpuBinding::crowded(Usage before, Usage after, std::chrono::nanoseconds interval) noexcept {
  const auto span = static_cast<std::uint64_t>(interval.count());
  if (span == 0) return false;
  // Threads end between readings, taking their sums with them: a sum that fell says nothing.
  if (after.run_ns < before.run_ns || after.wait_ns < before.wait_ns) return false;
  const std::uint64_t ran = after.run_ns - before.run_ns;
  const std::uint64_t waited = after.wait_ns - before.wait_ns;
  // Multiplying instead of dividing keeps the quarters exact. Over 1000 ms, 300 waited and 600 run
  // is crowded (1200 > 1000, 2400 < 3000); with 800 run it is not (3200).
  return waited * 4 > span && ran * 4 < span * 3;
}

std::optional<CpuBinding::Usage> CpuBinding::read_usage() {
  Usage total;
  bool any = false;
  // The read stands left of the ||, so it runs for every thread; the other way round, the sum
  // would stop at the first success.
  for_each_thread([&](pid_t tid) { any = read_thread_usage(tid, total) || any; });
  if (!any) return std::nullopt;
  return total;
}

bool CpuBinding::bind(std::uint64_t workers, std::uint64_t id) {
  if (cpu_) return true;
  if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return false;
  const std::vector<int> allowed = cpus_in(before_);
  const std::optional<int> cpu = cpu_for(allowed, workers, id);
  if (!cpu || allowed.size() == 1) return false;  // nothing to choose: already where it runs
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(*cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  cpu_ = cpu;
  last_ = read_usage();
  last_at_ = std::chrono::steady_clock::now();
  return true;
}

bool CpuBinding::check() {
  if (!cpu_) return false;
  const auto now = std::chrono::steady_clock::now();
  const std::optional<Usage> usage = read_usage();
  const bool crowd = usage && last_ && crowded(*last_, *usage, now - last_at_);
  // Stored even when the reading failed: the next check then has nothing to compare with, reports
  // no crowding and only sets a new baseline.
  last_ = usage;
  last_at_ = now;
  if (!crowd) return false;
  release();
  return true;
}

void CpuBinding::release() {
  if (!cpu_) return;
  const int cpu = *cpu_;
  // Threads started since bind inherited the one-CPU mask, so resetting the calling thread alone
  // would leave them pinned.
  for_each_thread([&](pid_t tid) {
    cpu_set_t now;
    if (::sched_getaffinity(tid, sizeof now, &now) != 0) return;
    if (CPU_COUNT(&now) == 1 && CPU_ISSET(cpu, &now)) (void)::sched_setaffinity(tid, sizeof before_, &before_);
  });
  cpu_.reset();
  last_.reset();
}

}  // namespace mervane
