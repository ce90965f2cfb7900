// A log file's writes: what a failed one loses, and following the path when the file goes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "core/logging/log_file.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using Kind = WriteNotice::Kind;
const WriteLosses::Clock::time_point T0{100s};

// Appends each line (with its line feed) to `buffer` as one record of `file`.
void add(LogFile& file, std::string& buffer, std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) {
    buffer += line + "\n";
    file.record_ends(buffer.size());
  }
}

TEST(LogFileTest, AFullDeviceLosesEveryRecordOfTheWrite) {
  LogFile f(std::string("/dev/full"));
  std::string buffer;
  add(f, buffer, {"one", "two\nwith a second line", "three"});
  f.flush(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(f.losses().failing());
  EXPECT_EQ(f.losses().take_notice(T0), (WriteNotice{Kind::Dropped, 3, ENOSPC}));
}

// Lowers this process's file size limit for the scope, with SIGXFSZ ignored so that a write past
// it fails with EFBIG as in the daemon.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  void set(rlim_t bytes) {
    rlimit lower = old_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST(LogFileTest, AWriteCutShortLosesTheRecordsNotWhollyWrittenAndClosesTheCutLine) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  LogFile f(path);
  std::string buffer;
  {
    FileSizeLimit limit(10);
    // 4 + 4 bytes go whole, the third record is cut after 2 of its bytes, the fourth is lost.
    add(f, buffer, {"aaa", "bbb", "cccc", "ddd"});
    f.flush(buffer);
    EXPECT_EQ(f.losses().take_notice(T0), (WriteNotice{Kind::Dropped, 2, EFBIG}));
    add(f, buffer, {"eee"});  // nothing fits any more
    f.flush(buffer);
    EXPECT_EQ(read_file(path), "aaa\nbbb\ncc");
    limit.set(RLIM_INFINITY);
    add(f, buffer, {"fff"});
    f.flush(buffer);
  }
  EXPECT_EQ(read_file(path), "aaa\nbbb\ncc\nfff\n");
  EXPECT_EQ(f.losses().take_notice(T0 + 1s), (WriteNotice{Kind::Resumed, 3, EFBIG}));
}

struct PathChange {
  const char* name;
  void (*change)(const std::string& path);
  const char* old_file_keeps;  // what the file first written ends with, where it still exists
  const char* path_holds;      // what the path names afterwards
  bool reopened;
  bool seen_at_tick;  // noticed once the path is looked at (the collector's tick), not at any write
};

class LogFilePathChange : public ::testing::TestWithParam<PathChange> {};

TEST_P(LogFilePathChange, LinesFollowThePath) {
  const PathChange& row = GetParam();
  TempDir dir;
  const std::string path = dir.file("access.log");
  LogFile f(path);
  std::string buffer;
  add(f, buffer, {"before"});
  f.flush(buffer);
  row.change(path);
  if (row.seen_at_tick) f.look_at_path();
  add(f, buffer, {"after"});
  f.flush(buffer);
  EXPECT_EQ(read_file(path), row.path_holds);
  if (std::filesystem::exists(path + ".1")) {
    EXPECT_EQ(read_file(path + ".1"), row.old_file_keeps);
  }
  EXPECT_FALSE(f.losses().failing());
  const auto notice = f.losses().take_notice(T0);
  EXPECT_EQ(notice, row.reopened ? std::optional(WriteNotice{Kind::Reopened, 0, 0}) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LogFilePathChange,
    ::testing::Values(
        PathChange{"removed", [](const std::string& p) { ::unlink(p.c_str()); }, "", "after\n", true, false},
        PathChange{"renamed_and_replaced",
                   [](const std::string& p) {
                     std::filesystem::rename(p, p + ".1");
                     std::FILE* created = std::fopen(p.c_str(), "w");
                     std::fclose(created);
                   },
                   "before\n", "after\n", true, true},
        PathChange{"renamed_only", [](const std::string& p) { std::filesystem::rename(p, p + ".1"); }, "before\n",
                   "after\n", true, true},
        // Rotation by copy and truncation: the same file, written from its new end.
        PathChange{"truncated", [](const std::string& p) { ::truncate(p.c_str(), 0); }, "", "after\n", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFileTest, AFileThatCannotBeOpenedIsTriedAgainAtEveryWrite) {
  TempDir dir;
  const std::string path = dir.file("logs/access.log");
  LogFile f(path);  // its directory does not exist yet
  EXPECT_FALSE(f.is_open());
  std::string buffer;
  add(f, buffer, {"lost", "lost too"});
  f.flush(buffer);
  EXPECT_EQ(f.losses().take_notice(T0), (WriteNotice{Kind::Dropped, 2, ENOENT}));
  std::filesystem::create_directory(dir.file("logs"));
  add(f, buffer, {"kept"});
  f.flush(buffer);
  EXPECT_EQ(read_file(path), "kept\n");
  EXPECT_EQ(f.losses().take_notice(T0 + 1s), (WriteNotice{Kind::Resumed, 2, ENOENT}));
}

TEST(LogFileTest, WithoutAPathLinesAreOnlyDiscarded) {
  LogFile f(std::nullopt);
  std::string buffer;
  add(f, buffer, {"gone"});
  f.flush(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(f.losses().failing());
  EXPECT_EQ(f.losses().take_notice(T0), std::nullopt);
}

}  // namespace
}  // namespace mervane
