/*
 * Checks that thread names are cut to the 15 bytes Linux allows besides the terminating null,
 * first on plain strings, then by naming a real thread and reading the name back.
 */
#include "core/runtime/thread_name.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace mervane {
namespace {

TEST(ThreadName, TruncatesToFifteenBytesOnCharacterBoundary) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"mervane-sync-12-345", "mervane-sync-12"},
      // 14 ASCII bytes then a two-byte character: cutting at 15 would split it.
      {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(truncate_thread_name(r.in), r.out);
  }
}

TEST(ThreadName, LongNamesAreAppliedTruncated) {
  std::string seen;
  // A thread of its own keeps the test runner's name unchanged; join() makes `seen` safe to read.
  std::thread([&] {
    set_current_thread_name("mervane-sync-3-11");
    seen = current_thread_name();
  }).join();
  EXPECT_EQ(seen, "mervane-sync-3-");
}

}  // namespace
}  // namespace mervane
