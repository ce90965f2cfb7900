// Counting the records a log file could not take, and pacing what is said about them.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/logging/write_losses.hpp"

namespace mervane {
namespace {

using namespace std::chrono_literals;
using Kind = WriteNotice::Kind;
const WriteLosses::Clock::time_point T0{100s};

TEST(WriteLossesTest, LossesAreSaidAtOnceThenAtMostOnceASecondWithTheCountSince) {
  WriteLosses w;
  EXPECT_EQ(w.take_notice(T0), std::nullopt);  // nothing lost, nothing to say
  w.lost(3, ENOSPC);
  EXPECT_TRUE(w.failing());
  EXPECT_EQ(w.take_notice(T0), (WriteNotice{Kind::Dropped, 3, ENOSPC}));
  w.lost(2, ENOSPC);
  w.lost(4, EIO);
  EXPECT_EQ(w.take_notice(T0 + 999ms), std::nullopt);
  EXPECT_EQ(w.take_notice(T0 + 1s), (WriteNotice{Kind::Dropped, 6, EIO}));  // the last error
  // Failing with nothing lost since (no records came): silence.
  EXPECT_EQ(w.take_notice(T0 + 5s), std::nullopt);
}

TEST(WriteLossesTest, TheEndOfAnOutageGivesItsWholeCountOnce) {
  WriteLosses w;
  w.lost(3, ENOSPC);
  ASSERT_TRUE(w.take_notice(T0));
  w.lost(5, ENOSPC);
  w.written();
  EXPECT_FALSE(w.failing());
  // Paced like the losses: not before a second has passed since the last notice.
  EXPECT_EQ(w.take_notice(T0 + 500ms), std::nullopt);
  EXPECT_EQ(w.take_notice(T0 + 1s), (WriteNotice{Kind::Resumed, 8, ENOSPC}));
  w.written();
  EXPECT_EQ(w.take_notice(T0 + 10s), std::nullopt);
  // A new outage counts from zero.
  w.lost(1, EFBIG);
  EXPECT_EQ(w.take_notice(T0 + 11s), (WriteNotice{Kind::Dropped, 1, EFBIG}));
}

TEST(WriteLossesTest, AReopeningIsSaidUnlessAnOutageEndsWithIt) {
  WriteLosses alone;
  alone.reopened();
  alone.written();
  EXPECT_EQ(alone.take_notice(T0), (WriteNotice{Kind::Reopened, 0, 0}));
  EXPECT_EQ(alone.take_notice(T0 + 5s), std::nullopt);

  WriteLosses outage;  // the directory was removed, then made again
  outage.lost(2, ENOENT);
  outage.reopened();
  outage.written();
  EXPECT_EQ(outage.take_notice(T0), (WriteNotice{Kind::Resumed, 2, ENOENT}));
  EXPECT_EQ(outage.take_notice(T0 + 5s), std::nullopt);

  WriteLosses failing_again;  // reopened, and the new file fails too: the losses first
  failing_again.reopened();
  failing_again.lost(1, ENOSPC);
  EXPECT_EQ(failing_again.take_notice(T0), (WriteNotice{Kind::Dropped, 1, ENOSPC}));
  EXPECT_EQ(failing_again.take_notice(T0 + 5s), std::nullopt);
}

TEST(WriteLossesTest, NoticeTexts) {
  struct Row {
    WriteNotice notice;
    const char* text;
  };
  const Row rows[] = {
      {{Kind::Dropped, 812, ENOSPC},
       "812 log records dropped: the logger could not write /var/log/a.log (No space left on device), so that log "
       "is incomplete"},
      {{Kind::Dropped, 1, EIO},
       "1 log record dropped: the logger could not write /var/log/a.log (Input/output error), so that log is "
       "incomplete"},
      {{Kind::Resumed, 4198, ENOSPC},
       "Writing /var/log/a.log again: 4198 log records were dropped while it could not be written (No space left "
       "on device), so that log is incomplete"},
      {{Kind::Resumed, 1, EFBIG},
       "Writing /var/log/a.log again: 1 log record was dropped while it could not be written (File too large), so "
       "that log is incomplete"},
      {{Kind::Reopened, 0, 0},
       "Reopened /var/log/a.log: the path no longer named the file being written (removed or renamed)"},
  };
  for (const Row& row : rows) EXPECT_EQ(write_notice_message(row.notice, "/var/log/a.log"), row.text);
}

}  // namespace
}  // namespace mervane
