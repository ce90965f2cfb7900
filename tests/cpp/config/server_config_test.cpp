/*
 * Pins the core defaults, the order of the key table, the parsers from text to enumeration, the
 * Unicode helpers and the rule for when logging is active. The CPU count is tested twice over:
 * CpuCount hands compute_usable_cpu_count a fake root directory with /proc and cgroup files plus
 * chosen fallback numbers, while UsableCpuCount calls the real function on this process. The
 * latter narrows the affinity mask of the calling thread and must put it back, as later tests run
 * under the same mask.
 */
#include "core/config/config_keys.hpp"
#include "core/config/server_config.hpp"
#include "core/text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>

using namespace mervane;

TEST(ServerConfigDefaults, CoreValues) {
  ServerConfig c = default_server_config();
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 8000);
  EXPECT_EQ(c.backlog, 2048u);
  EXPECT_FALSE(c.workers.has_value());
  EXPECT_EQ(c.access_log_format, R"(%(h)s %(l)s %(u)s %(t)s "%(r)s" %(s)s %(b)s)");
  // Seven fields of 5 characters, six spaces and two quotes make 43, which guards the quoting of
  // the literal.
  EXPECT_EQ(c.access_log_format.size(), 43u);
  EXPECT_EQ(c.control_socket, "/tmp/mervane-control.sock");
  // 432 is 0660 in octal: read and write for owner and group.
  EXPECT_EQ(c.plugin_socket_mode, 432u);
  // The default may vary with the machine, so only its bounds of 2 and 8 are checked.
  EXPECT_GE(c.sync_handler_threads, 2u);
  EXPECT_LE(c.sync_handler_threads, 8u);
}

TEST(ServerConfigDefaults, CopyIsDeep) {
  ServerConfig a = default_server_config();
  ServerConfig b = clone_server_config(a);
  b.pythonpath.push_back("/x");
  b.config_path = "/etc/m.toml";
  EXPECT_TRUE(a.pythonpath.empty());
  EXPECT_FALSE(a.config_path.has_value());
}

TEST(ConfigKeys, FixedOrderAndLookup) {
  EXPECT_EQ(kConfigKeys.front().name, "host");
  // A position in the middle is pinned as well, so a key inserted or moved ahead of it is noticed
  // even if both ends stay the same.
  EXPECT_EQ(kConfigKeys[21].name, "pythonpath");
  EXPECT_EQ(kConfigKeys.back().name, "ssl_keyfile");
  ASSERT_NE(find_config_key("max_connections"), nullptr);
  EXPECT_EQ(find_config_key("config_path"), nullptr);  // not a key of either layout
}

TEST(Parsers, WorkerClassProtocolLogLevel) {
  EXPECT_EQ(parse_worker_class("ASYNC").value(), WorkerClass::Async);
  auto bad = parse_worker_class(" sync");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), " sync");  // no trimming
  // The message shows the name after Unicode lower-casing, É included, whereas the protocol error
  // below repeats the name as it was typed.
  auto upper = parse_worker_class("SYNCÉ");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().to_string(), "Invalid worker class: syncé. Must be 'sync' or 'async'");

  EXPECT_EQ(parse_protocol("ASGI").value(), ProtocolType::Asgi);
  auto http = parse_protocol("HTTP");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().to_string(), "Configuration error: Unknown protocol type: HTTP");

  EXPECT_EQ(parse_log_level("warn"), LogLevel::Warn);
  // An unknown name falls back to Info instead of failing, and "WARNING" is such a name. Refusing
  // a bad level is the job of validate_config.
  EXPECT_EQ(parse_log_level("WARNING"), LogLevel::Info);
  EXPECT_EQ(parse_log_level(""), LogLevel::Info);
  EXPECT_EQ(parse_log_level("tRaCe"), LogLevel::Trace);
}

TEST(TextHelpers, UnicodeCaseAndTrim) {
  // Kelvin sign (U+212A) lower-cases to ASCII k, so "\u212Async" reads as "ksync".
  EXPECT_EQ(unicode_lower("\u212A"), "k");
  // Case mapping can change the number of characters: one ß becomes two letters.
  EXPECT_EQ(unicode_upper("straße"), "STRASSE");
  EXPECT_EQ(unicode_lower("SYNCÉ"), "syncé");
  // No-break, em and ideographic spaces are trimmed like ASCII blanks.
  EXPECT_EQ(trim_unicode("\u00a0\u2003 value\t\u3000"), "value");
  EXPECT_EQ(trim_unicode(" \t\n"), "");
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  // The bytes EF BF BD are U+FFFD, the replacement character, put in for the invalid byte while
  // its neighbours stay.
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
}

TEST(LoggingActive, SharedPredicate) {
  ServerConfig c = default_server_config();
  EXPECT_FALSE(logging_active(c));
  // A path of blanks counts as no path, so it does not switch logging on.
  c.error_log = "  ";
  EXPECT_FALSE(logging_active(c));
  c.error_log = "/tmp/err.log";
  EXPECT_TRUE(logging_active(c));
  // Start afresh, or the error_log set above would make the log_stdout check pass by itself.
  c = default_server_config();
  c.log_stdout = true;
  EXPECT_TRUE(logging_active(c));
}

// --- usable_cpu_count over fake /proc and cgroup files ---------------------------------------

class CpuCount : public ::testing::Test {
 protected:
  // Only the directory is made, so a test that writes nothing sees missing cgroup files.
  void SetUp() override { std::filesystem::create_directories(root_ / "proc/self"); }
  // Takes a path without a leading slash, since joining an absolute path would drop root_. An
  // existing file is truncated, which lets a test change a quota and count again.
  void write(const std::string& rel, const std::string& text) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // An affinity of 0 stands for a mask that could not be read; online is then the next source.
  std::uint64_t count(std::uint64_t affinity, std::int64_t online = 8) {
    return compute_usable_cpu_count({root_, affinity, online});
  }
  test_support::TempDir temp_{"mervane-cpu"};
  // Must stay below temp_: members are initialised in the order of declaration and this one refers
  // into temp_.
  const std::filesystem::path& root_ = temp_.path();
};

TEST_F(CpuCount, CgroupV2QuotaRoundsUpAndCaps) {
  // The limit file is found by joining the mount point from mountinfo with the group path from
  // here: /sys/fs/cgroup plus /app.slice.
  write("proc/self/cgroup", "0::/app.slice\n");
  write("proc/self/mountinfo", "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
  write("sys/fs/cgroup/app.slice/cpu.max", "150000 100000\n");
  EXPECT_EQ(count(8), 2u);  // 1.5 CPUs -> 2
  // 1600000 / 100000 is 16 CPUs, more than the 8 the mask allows.
  write("sys/fs/cgroup/app.slice/cpu.max", "1600000 100000\n");
  EXPECT_EQ(count(8), 8u);  // capped at the affinity count
  // "max" means no quota, so the affinity count stands.
  write("sys/fs/cgroup/app.slice/cpu.max", "max 100000\n");
  EXPECT_EQ(count(6), 6u);
}

TEST_F(CpuCount, CgroupV1Quota) {
  // Version 1 lists one line per hierarchy; the one with the cpu controller supplies the path, not
  // the systemd one.
  write("proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n");
  write("proc/self/mountinfo",
        "40 30 0:35 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n");
  write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(count(8), 3u);
  // -1 is the version 1 way to say no quota; before, 300000 / 100000 gave 3.
  write("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(count(8), 8u);
}

// A process whose affinity mask changes after start (taskset -p, os.sched_setaffinity) must see
// the new count: the worker count defaults to it.
TEST(UsableCpuCount, FollowsTheAffinityMaskAtEachCall) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const std::uint64_t full = usable_cpu_count();
  // CPU 0 may be outside the allowed mask, so take the first CPU that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::uint64_t narrowed = usable_cpu_count();
  // Restored before the result is checked, so a wrong count does not leave the process on one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usable_cpu_count(), full);
}

TEST_F(CpuCount, FallsBackToAffinityThenOnline) {
  EXPECT_EQ(count(4), 4u);            // no cgroup files at all
  EXPECT_EQ(count(0, 12), 12u);       // affinity unreadable
  EXPECT_EQ(count(0, -1), 1u);        // sysconf failed
}
