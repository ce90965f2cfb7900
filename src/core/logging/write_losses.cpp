/*
 * Counts the records a log file failed to take and turns the counts into spaced-out notices and
 * their text. Write results only update state; take_notice() later picks a notice from that state
 * and clears what it reports. The two counters rise together but are cleared apart, which allows
 * both running reports and a final total.
 */
#include "core/logging/write_losses.hpp"

#include <cstring>

namespace mervane {

void WriteLosses::lost(std::uint64_t records, int error) noexcept {
  failing_ = true;
  unsaid_ += records;
  outage_ += records;
  error_ = error;
}

void WriteLosses::written() noexcept { failing_ = false; }

// After 3 losses, Dropped says 3; if 2 more follow and a write then succeeds within the interval,
// the next notice due is Resumed with 5, since outage_ was kept.
std::optional<WriteNotice> WriteLosses::take_notice(Clock::time_point now) noexcept {
  if (next_notice_ && now < *next_notice_) return std::nullopt;
  std::optional<WriteNotice> notice;
  if (failing_ && unsaid_ > 0) {
    notice = WriteNotice{WriteNotice::Kind::Dropped, unsaid_, error_};
    unsaid_ = 0;
  } else if (!failing_ && outage_ > 0) {
    notice = WriteNotice{WriteNotice::Kind::Resumed, outage_, error_};
    unsaid_ = outage_ = 0;
    reopened_ = false;  // writing again says all there is to say about it
  } else if (!failing_ && reopened_) {
    notice = WriteNotice{WriteNotice::Kind::Reopened, 0, 0};
    reopened_ = false;
  }
  // Only a notice actually given starts the interval, so a call with nothing to say delays
  // nothing.
  if (notice) next_notice_ = now + kWriteNoticeInterval;
  return notice;
}

std::string write_notice_message(const WriteNotice& notice, std::string_view path) {
  const std::string records = std::to_string(notice.records) + " log record" + (notice.records == 1 ? "" : "s");
  char buf[256];
  // Uses the strerror_r that returns a pointer, which may not point into buf: read the result, not
  // buf.
  const std::string error = notice.error != 0 ? strerror_r(notice.error, buf, sizeof buf) : "";
  switch (notice.kind) {
    case WriteNotice::Kind::Dropped:
      return records + " dropped: the logger could not write " + std::string(path) + " (" + error +
             "), so that log is incomplete";
    case WriteNotice::Kind::Resumed:
      return "Writing " + std::string(path) + " again: " + records + (notice.records == 1 ? " was" : " were") +
             " dropped while it could not be written (" + error + "), so that log is incomplete";
    case WriteNotice::Kind::Reopened:
      return "Reopened " + std::string(path) + ": the path no longer named the file being written (removed or renamed)";
  }
  return {};
}

}  // namespace mervane
