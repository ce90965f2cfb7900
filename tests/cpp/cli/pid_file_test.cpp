/*
 * Checks how a server's pid is stored, read back and trusted. Text is turned into a pid or
 * refused, PidFile creates the file and removes it when it goes out of scope, and the probes tell
 * whether a process has ended and whether it is the server that owns the file. The file tests work
 * in a fresh temporary directory; the probe tests fork children, because ended processes, missing
 * privileges and lock conflicts can only be seen between processes. Children report through their
 * exit status, and the parent reaps them.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/pid_file.hpp"

using namespace mervane;
using namespace mervane::cli;

namespace {

namespace fs = std::filesystem;

// Owns a unique directory for one test and deletes it with its contents at scope end. Declare it
// before any PidFile that lives inside it, so that the PidFile is destroyed first.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/mv-pid-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PidRow {
  const char* text;
  // Wider than a 32-bit pid, so that -1 can mark a refusal without clashing with an accepted
  // value.
  std::int64_t pid;      // expected pid, or -1 when refused
  const char* fragment;  // in the refusal
};

TEST(PidText, ParsesDigitsAndRefusesEveryPidThatMustNotBeSignalled) {
  // A fixed limit instead of the running kernel's, so the boundary rows 32768 and 32769 give the
  // same answer on every machine.
  constexpr std::uint64_t kPidMax = 32768;
  // The refusals matter because kill gives some numbers a special meaning: 0 addresses the
  // caller's process group and -1 every process it may signal. 4294967295 fits in 32 unsigned bits
  // but would turn into -1 as a signed pid, so it is refused by range, while 4294967296 already
  // fails to convert. White space around the number is dropped, but not inside it.
  const PidRow rows[] = {
      {"4242", 4242, ""},
      {" \t4242\n  ", 4242, ""},
      {"+77", 77, ""},
      {"32768", 32768, ""},
      {"", -1, "cannot parse integer from empty string"},
      {" \n", -1, "cannot parse integer from empty string"},
      {"+", -1, "invalid digit found in string"},
      {"-5", -1, "invalid digit found in string"},
      {"-1", -1, "invalid digit found in string"},
      {"12 34", -1, "invalid digit found in string"},
      {"0x10", -1, "invalid digit found in string"},
      {"4294967296", -1, "number too large to fit in target type"},
      {"0", -1, "0 is not a process id"},
      {"00", -1, "0 is not a process id"},
      {"1", -1, "1 is the init process"},
      {"2147483648", -1, "outside the range of process ids"},
      {"4294967295", -1, "outside the range of process ids"},
      {"32769", -1, "above the kernel's largest process id (32768)"},
  };
  for (const PidRow& row : rows) {
    auto pid = parse_pid_text(row.text, kPidMax);
    if (row.pid >= 0) {
      ASSERT_TRUE(pid.has_value()) << row.text << ": " << pid.error();
      EXPECT_EQ(*pid, row.pid) << row.text;
    } else {
      ASSERT_FALSE(pid.has_value()) << row.text;
      EXPECT_NE(pid.error().find(row.fragment), std::string::npos) << row.text << ": " << pid.error();
    }
  }
}

// Only the directories above the file are created, never the file. A name without a directory part
// has nothing to create and succeeds.
TEST(PidFile, EnsureParentDirCreatesMissingDirectoriesOnly) {
  TempDir dir;
  const fs::path nested = dir.path / "run/x/y/server.pid";
  ASSERT_TRUE(ensure_parent_dir(nested.string()).has_value());
  EXPECT_TRUE(fs::is_directory(dir.path / "run/x/y"));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(ensure_parent_dir("bare.pid").has_value());
  EXPECT_FALSE(fs::exists("bare.pid"));

  std::ofstream(dir.path / "file").put('x');
  // A parent that exists, whatever its kind, is left for the write to refuse.
  EXPECT_TRUE(ensure_parent_dir((dir.path / "file/x.pid").string()).has_value());
  // Here a directory would have to be made below a regular file. That cannot work, and the
  // system's ENOTDIR must reach the caller.
  auto under_file = ensure_parent_dir((dir.path / "file/sub/x.pid").string());
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().os_errno(), ENOTDIR);
}

TEST(PidFile, IsWrittenWholeAndRemovedOnlyWhileItIsStillOurs) {
  TempDir dir;
  const std::string path = (dir.path / "a/b/m.pid").string();
  {
    // The missing directories a/b are created on the way, so callers need not call
    // ensure_parent_dir first.
    auto file = PidFile::create(path);
    ASSERT_TRUE(file.has_value()) << file.error().to_string();
    EXPECT_EQ(read_all(path), std::to_string(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
    // usual mask of 022 the expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "created with 0666 less the umask";
    auto pid = read_pid_file(path);
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(*pid, ::getpid());
  }
  EXPECT_FALSE(fs::exists(path)) << "an orderly end removes the file";

  {
    // The path is free again after the first block, so a second create succeeds; the object must
    // now notice that the name no longer leads to its own file.
    auto file = PidFile::create(path);
    ASSERT_TRUE(file.has_value());
    const fs::path other = dir.path / "a/b/other";
    std::ofstream(other) << "4242";
    // rename replaces the name in one step, leaving the PidFile holding a file that no longer has
    // this path. Its destructor must compare before it deletes, or it would remove the newcomer's
    // pid file.
    fs::rename(other, path);  // a new server's file took the name: no longer ours
  }
  EXPECT_EQ(read_all(path), "4242");

  // remove_pid_file leaves a file that names another process, and a missing file is no error.
  EXPECT_TRUE(remove_pid_file(path, 4243).has_value());
  // The file holds 4242, so a call for 4243 reports success but deletes nothing. The next call
  // names the right pid and does delete it.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(remove_pid_file(path, 4242).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(remove_pid_file(path, 4242).has_value());

  // Makes m.pid a regular file so that the path below it uses a file as a directory.
  std::ofstream(path) << "1";
  auto refused = PidFile::create((dir.path / "a/b/m.pid/x").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().os_errno(), ENOTDIR);
}

TEST(PidFile, ReadErrorsNameTheFile) {
  TempDir dir;
  const fs::path p = dir.path / "junk.pid";
  std::ofstream(p) << "12abc";
  auto r = read_pid_file(p.string());
  ASSERT_FALSE(r.has_value());
  // The full text is compared, because a user who sees only "invalid digit" would not know which
  // file to look at.
  EXPECT_EQ(r.error().to_string(), "Invalid PID file " + p.string() + ": invalid digit found in string");
  auto missing = read_pid_file((dir.path / "none.pid").string());
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps its errno, so callers can tell "no pid file" from "a pid file with bad
  // content".
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
}

TEST(ProcessProbe, AZombieHasEndedAndAProcessWeMayNotSignalIsAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the test framework's cleanup and buffered output, which the child inherited and
  // must not run or print a second time. The loop below waits up to 200 times 10 ms, about two
  // seconds, for the child to end.
  if (child == 0) ::_exit(0);
  // Not reaped yet: kill(2) still finds it.
  for (int i = 0; i < 200 && !process_gone(child); ++i) ::usleep(10'000);
  EXPECT_TRUE(process_gone(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // After waitpid the pid is free, so this covers the plain case of no such process, next to the
  // zombie above.
  EXPECT_TRUE(process_gone(child));
  EXPECT_FALSE(process_gone(::getpid()));

  // EPERM: the process exists but belongs to another user. As root, probe from a child that
  // gave its privileges up.
  const pid_t target = ::getpid();
  const pid_t prober = ::fork();
  ASSERT_GE(prober, 0);
  if (prober == 0) {
    // Exit codes keep the outcomes apart: 2 when privileges could not be dropped, 3 when the probe
    // did not give EPERM, 1 when process_gone wrongly said the process had ended, 0 for success.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    // Signal 0 delivers nothing and only checks existence and permission. The check comes first so
    // that the verdict of process_gone is judged only when EPERM really is the answer.
    const bool eperm = ::kill(::geteuid() == 0 ? target : 1, 0) != 0 && errno == EPERM;
    ::_exit(eperm ? (process_gone(::geteuid() == 0 ? target : 1) ? 1 : 0) : 3);
  }
  ASSERT_EQ(::waitpid(prober, &status, 0), prober);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: EPERM taken for an ended process; 2/3: the set-up failed";
}

TEST(ProcessProbe, OnlyTheHolderOfTheFilesLockIsTheServer) {
  TempDir dir;
  const std::string path = (dir.path / "s.pid").string();
  // Held for the whole test: the lock it takes is what the children run into.
  auto file = PidFile::create(path);
  ASSERT_TRUE(file.has_value());
  // Probed from other processes: a process never sees its own lock as a conflict.
  auto probe_in_child = [&](pid_t named) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The state and the refusal travel in one exit status, state * 2 plus 1 if create was
      // refused, so an odd result means the file could not be taken.
      const auto state = probe_server(path, named);
      const bool refused = !PidFile::create(path).has_value();
      ::_exit(static_cast<int>(state) * 2 + (refused ? 1 : 0));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // -1 cannot equal an expected status, so a child that was killed by a signal fails the
    // comparison.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(probe_in_child(::getpid()), static_cast<int>(ProcessState::Server) * 2 + 1)
      << "the lock holder is the server, and a second server cannot take its file";
  // A live process that does not hold the lock is never taken for the server, although the file
  // names it: its pid was reused.
  const pid_t sleeper = ::fork();
  // The child only has to be alive, so it sleeps until the parent kills it. SIGKILL and waitpid at
  // the end keep it from outliving the test.
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  // The file still names the test process. Passing the sleeper's pid shows that the lock holder,
  // and not mere existence, decides; create is refused as before because the test process still
  // holds the file.
  EXPECT_EQ(probe_in_child(sleeper), static_cast<int>(ProcessState::Foreign) * 2 + 1);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
